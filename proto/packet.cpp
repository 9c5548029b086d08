/*
 * Turns message lists into packets and packets back into payloads for one cluster label. seal
 * first runs measure to check the messages and size the payload, then writes the header and the
 * payload. The header is magic, version and flags, followed by either the key id and nonce or the
 * label hash. A keyed codec then encrypts the payload in place with XChaCha20-Poly1305, using the
 * 32-byte header plus the label as associated data. Both opens run check_header, and a keyed open
 * walks candidate keys through try_ring before Payload::parse. The ring methods edit
 * security_.ring_ and call Keys::changed after every edit, so ids stay in ring order and ids[0]
 * stays the primary's id.
 */
#include "proto/packet.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/blake3.hpp"

namespace vostrel_proto::packet {

namespace {

using AdBuffer = std::array<std::uint8_t, KEYED_HEADER + MAX_LABEL>;
// Room for the full 32-byte keyed header followed by the longest label create accepts (32 + 255).
static_assert(sizeof(AdBuffer) == 287);

// Lays out the associated data as header then label and returns its length. The label fits because
// create refuses labels over MAX_LABEL. For example, a 5-byte label gives adlen 37.
std::size_t build_ad(AdBuffer& ad, const std::uint8_t* header, std::string_view label) {
    std::memcpy(ad.data(), header, KEYED_HEADER);
    std::memcpy(ad.data() + KEYED_HEADER, label.data(), label.size());
    return KEYED_HEADER + label.size();
}

// Magic, version, reserved flags and the stream bit, shared by open and the
// header check. Needs at least 4 bytes.
expected<void, DecodeError> check_common(const std::uint8_t* p, bool stream) {
    // Checks run in order, so a packet with bad magic is reported as BadMagic even if its version
    // and flags are also wrong.
    if (p[0] != MAGIC[0] || p[1] != MAGIC[1]) return unexpected(DecodeError::BadMagic);
    if (p[2] != WIRE_VERSION) return unexpected(DecodeError::unsupported_version(p[2]));
    // Any bit above the two known flags makes the byte exceed 0x03, so this one comparison catches
    // every reserved bit.
    if (p[3] > (FLAG_ENCRYPTED | FLAG_STREAM)) return unexpected(DecodeError::ReservedFlags);
    // A datagram packet arriving on a stream, or the reverse, is refused even when everything else
    // is valid.
    if (((p[3] & FLAG_STREAM) != 0) != stream) return unexpected(DecodeError::StreamFlagMismatch);
    return {};
}

// Checks the XChaCha20-Poly1305 tag without touching the ciphertext.
// libsodium's in-place decrypt zeroes its output when the tag is wrong, which
// would leave nothing for the next key with the same id. So the tag is
// recomputed from libsodium's public primitives (Poly1305 keyed by the first
// 32 keystream bytes, over ad, pad, ciphertext, pad, both lengths as u64 LE)
// and the bytes are decrypted only once it matched.
bool tag_matches(const std::uint8_t* c, std::size_t clen, const std::uint8_t* tag, const std::uint8_t* ad,
                 std::size_t adlen, const std::uint8_t* nonce, const std::uint8_t* key) {
    static constexpr std::uint8_t ZEROS[16] = {};
    std::uint8_t one_time_key[crypto_onetimeauth_poly1305_KEYBYTES];
    // The first 32 keystream bytes at counter 0 are the Poly1305 one-time key; the payload
    // keystream starts at block 1.
    crypto_stream_xchacha20(one_time_key, sizeof one_time_key, nonce, key);
    crypto_onetimeauth_poly1305_state state;
    crypto_onetimeauth_poly1305_init(&state, one_time_key);
    sodium_memzero(one_time_key, sizeof one_time_key);
    crypto_onetimeauth_poly1305_update(&state, ad, adlen);
    // Pads the associated data to a 16-byte boundary. With adlen 37 this is (16 - 5) % 16 = 11
    // zero bytes; a length that is already a multiple of 16 gives (16 - 0) % 16 = 0.
    crypto_onetimeauth_poly1305_update(&state, ZEROS, (16 - adlen % 16) % 16);
    crypto_onetimeauth_poly1305_update(&state, c, clen);
    crypto_onetimeauth_poly1305_update(&state, ZEROS, (16 - clen % 16) % 16);
    std::uint8_t lengths[16];
    // Writes both lengths as 64-bit little-endian values: the ad length in bytes 0 to 7, then the
    // ciphertext length in bytes 8 to 15.
    for (int i = 0; i < 8; ++i) {
        lengths[i] = static_cast<std::uint8_t>(std::uint64_t(adlen) >> (8 * i));
        lengths[8 + i] = static_cast<std::uint8_t>(std::uint64_t(clen) >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&state, lengths, sizeof lengths);
    std::uint8_t computed[crypto_onetimeauth_poly1305_BYTES];
    crypto_onetimeauth_poly1305_final(&state, computed);
    sodium_memzero(&state, sizeof state);
    // The comparison takes constant time, and the computed tag is wiped before returning whatever
    // the outcome.
    const bool ok = crypto_verify_16(computed, tag) == 0;
    sodium_memzero(computed, sizeof computed);
    return ok;
}

// The AEAD's keystream for the payload starts at block 1 (block 0 keyed the
// tag); XChaCha20 with a 64-bit counter gives the same blocks.
void decrypt_in_place(std::uint8_t* c, std::size_t clen, const std::uint8_t* nonce, const std::uint8_t* key) {
    // Only called after tag_matches succeeded for this key, so a wrong key never alters the
    // ciphertext.
    crypto_stream_xchacha20_xor_ic(c, c, clen, nonce, 1, key);
}

}  // namespace

expected<void, DecodeError> HeaderCheck::check(bool stream, std::span<const std::uint8_t> header8) const {
    // Only the first 8 bytes are read: 4 common bytes plus either the key id or the first 4 bytes
    // of the label hash.
    if (header8.size() < 8) return unexpected(DecodeError::EndOfInput);
    const std::uint8_t* p = header8.data();
    if (auto r = check_common(p, stream); !r) return r;
    const bool encrypted = (p[3] & FLAG_ENCRYPTED) != 0;
    // No ids means a plaintext node, so an encrypted frame is a mismatch and only the label-hash
    // prefix is compared.
    if (!ids) {
        if (encrypted) return unexpected(DecodeError::EncryptionMismatch);
        if (std::memcmp(p + 4, label_hash.data(), label_hash.size()) != 0)
            return unexpected(DecodeError::LabelHashMismatch);
        return {};
    }
    if (!encrypted) return unexpected(DecodeError::EncryptionMismatch);
    const KeyId id{wire::Reader::load_u32(p + 4)};
    // Each ring id is accepted here, not just the primary's, so a peer still sealing with an older
    // installed key passes this check.
    if (std::find(ids->begin(), ids->end(), id) == ids->end())
        return unexpected(DecodeError::unknown_key_id(id.value));
    return {};
}

expected<Codec, CodecError> Codec::create(std::string_view label, const Limits& limits, Security security) {
    // Checked first, so build_ad never writes past AdBuffer.
    if (label.size() > MAX_LABEL) return unexpected(CodecError::LabelTooLong);
    const std::uint64_t overhead = security.is_keyed() ? KEYED_OVERHEAD : PLAINTEXT_OVERHEAD;
    const std::uint64_t min = overhead + MIN_PAYLOAD;
    // Every limit must hold the overhead plus the smallest payload. For example, keyed needs at
    // least 48 + 3 = 51. seal relies on this so that limit - overhead() cannot wrap.
    if (limits.datagram < min || limits.stream < min) return unexpected(CodecError::LimitsTooSmall);
    // libsodium must be initialised before any of its primitives are used; an init failure throws
    // rather than returning a CodecError.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    Codec c;
    c.label_ = std::string(label);
    c.limits_ = limits;
    const auto digest = vostrel_platform::blake3::hash(wire::as_bytes(label));
    // Keeps only the first label_hash_.size() bytes of the BLAKE3 digest.
    std::copy_n(digest.begin(), c.label_hash_.size(), c.label_hash_.begin());
    c.security_ = std::move(security);
    return c;
}

std::span<const KeyId> Codec::key_ids() const noexcept {
    if (const Keys* k = security_.keys()) return k->ids;
    return {};
}

HeaderCheck Codec::header_check() const {
    HeaderCheck h;
    // Plaintext codecs leave ids empty; HeaderCheck::check treats that as plaintext.
    if (const Keys* k = security_.keys()) h.ids = k->ids;
    std::copy_n(label_hash_.begin(), h.label_hash.size(), h.label_hash.begin());
    return h;
}

expected<std::uint64_t, SealError> Codec::measure(std::span<const Message> messages, std::uint64_t* bodies,
                                                  std::size_t remembered) const {
    // An empty list is refused, so every packet carries at least one message.
    if (messages.empty()) return unexpected(SealError::NoMessages);
    auto check_alive = [&](const message::Alive& a) -> expected<void, SealError> {
        if (a.meta.size() > limits_.meta) return unexpected(SealError::MetaTooLarge);
        if (!a.versions_valid()) return unexpected(SealError::BadVersionRange);
        return {};
    };
    // The payload is a count varint followed by, for each message, a type byte, a body-length
    // varint and the body.
    std::uint64_t payload = wire::varint_size(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& m = messages[i];
        std::uint64_t body;
        if (const auto* a = std::get_if<message::Alive>(&m)) {
            if (auto r = check_alive(*a); !r) return unexpected(r.error());
            body = m.body_len();
        } else if (const auto* p = std::get_if<message::PushPull>(&m); p && p->is_built) {
            // A built state's records are made once here for both their
            // checks and their sizes.
            const std::size_t n = p->built_count();
            // A built state's body is a tag byte, a record count and, per record, a varint of
            // alive + 1, one byte, then the alive bytes. For example, 2 records of 10 alive bytes,
            // with 1-byte varints, give 1 + 1 + 2 × (1 + 1 + 10) = 26.
            body = 1 + wire::varint_size(n);
            for (std::size_t k = 0; k < n; ++k) {
                const message::Record rec = p->built_at(k);
                if (auto r = check_alive(rec.alive); !r) return unexpected(r.error());
                const std::uint64_t alive = message::alive_len(rec.alive);
                body += wire::varint_size(alive + 1) + 1 + alive;
            }
        } else if (p) {
            // An unreadable received record ends the walk without an error.
            auto records = p->records();
            while (auto rec = records.next()) {
                if (auto r = check_alive(rec->alive); !r) return unexpected(r.error());
            }
            body = m.body_len();
        } else {
            body = m.body_len();
        }
        // Only the first `remembered` sizes are stored, so `bodies` must have at least that many
        // slots.
        if (i < remembered) bodies[i] = body;
        // Adds the type byte, the length varint and the body itself.
        payload += 1 + wire::varint_size(body) + body;
    }
    return payload;
}

expected<void, SealError> Codec::seal(bool stream, std::span<const Message> messages, const Nonce& nonce,
                                      std::vector<std::uint8_t>& out) const {
    // One size pass, with the checks; the body sizes it finds for the first
    // messages are the ones written below (a long list has the rest
    // measured again).
    constexpr std::size_t REMEMBERED = 32;
    std::uint64_t bodies[REMEMBERED];
    const auto measured = measure(messages, bodies, REMEMBERED);
    if (!measured) return unexpected(measured.error());
    const std::uint64_t payload = *measured;
    const std::uint64_t limit = stream ? limits_.stream : limits_.datagram;
    // create() keeps every limit at least the overhead plus the smallest payload.
    if (messages.size() > UINT32_MAX || payload > limit - overhead()) return unexpected(SealError::TooLarge);
    // The AEAD has its own maximum message length, which a keyed payload must also stay within.
    if (keyed() && payload > crypto_aead_xchacha20poly1305_ietf_messagebytes_max())
        return unexpected(SealError::TooLarge);

    const std::size_t start = out.size();
    // Grows `out` once by the exact packet size; every early return above leaves `out` untouched.
    out.resize(start + overhead() + payload);
    std::uint8_t* const packet = out.data() + start;
    // The writer's end stops short of the tag, which the AEAD writes after the ciphertext.
    wire::Fill w(packet, packet + out.size() - start - (keyed() ? TAG_SIZE : 0));
    w.put_raw(MAGIC);
    w.put_u8(WIRE_VERSION);
    const int flags = (keyed() ? FLAG_ENCRYPTED : 0) | (stream ? FLAG_STREAM : 0);
    w.put_u8(static_cast<std::uint8_t>(flags));
    if (keyed()) {
        // A keyed packet names the primary's id; the primary is ring_[0] and matches ids[0].
        w.put_u32(security_.keys_->ids[0].value);
        w.put_raw(nonce);
    } else {
        w.put_raw(label_hash_);
    }
    // Marks where the payload starts: the region that is encrypted and that the tag follows.
    std::uint8_t* const body = w.position();
    w.put_varint(static_cast<std::uint32_t>(messages.size()));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& m = messages[i];
        w.put_u8(m.type_byte());
        // Reuses the size measured above when it was remembered, so the prefix matches the body
        // put_body writes.
        w.put_varint(static_cast<std::uint32_t>(i < REMEMBERED ? bodies[i] : m.body_len()));
        m.put_body(w);
    }
    // The writer must end exactly at the measured size. If it does not, `out` is restored before
    // the throw so no half packet is left.
    if (!w.exact()) {
        out.resize(start);
        throw std::logic_error("payload size differs from its count");
    }
    if (!keyed()) return {};

    AdBuffer ad;
    const std::size_t adlen = build_ad(ad, packet, label_);
    // Encrypts the payload in place, writes the 16-byte tag at body + payload, and authenticates
    // the header and label as ad with the primary key.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(body, body + payload, nullptr, body, payload,
                                                        ad.data(), adlen, nullptr, nonce.data(),
                                                        security_.ring_[0].bytes().data());
    return {};
}

expected<void, SealError> Codec::seal_frame(std::span<const Message> messages, const Nonce& nonce,
                                            std::vector<std::uint8_t>& out) const {
    const std::size_t start = out.size();
    // Reserves the 4-byte length prefix before sealing, so the packet lands right after it.
    out.insert(out.end(), 4, 0);
    if (auto r = seal(true, messages, nonce, out); !r) {
        out.resize(start);
        return r;
    }
    const std::size_t len = out.size() - start - 4;
    if (len > UINT32_MAX) {
        out.resize(start);
        return unexpected(SealError::TooLarge);
    }
    // Writes the length big-endian; for example, 300 becomes 00 00 01 2C.
    for (int i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    return {};
}

expected<void, DecodeError> Codec::check_header(bool stream, std::span<const std::uint8_t> packet) const {
    const std::uint64_t limit = stream ? limits_.stream : limits_.datagram;
    // An oversized packet is refused before anything else is read.
    if (packet.size() > limit) return unexpected(DecodeError::PacketTooLarge);
    if (packet.size() < 4) return unexpected(DecodeError::EndOfInput);
    const std::uint8_t* p = packet.data();
    if (auto r = check_common(p, stream); !r) return r;
    const bool encrypted = (p[3] & FLAG_ENCRYPTED) != 0;
    if (!keyed()) {
        if (encrypted) return unexpected(DecodeError::EncryptionMismatch);
        // Plaintext needs 4 common bytes plus the 8-byte label hash, 12 bytes in all.
        if (packet.size() < PLAINTEXT_OVERHEAD) return unexpected(DecodeError::EndOfInput);
        if (std::memcmp(p + 4, label_hash_.data(), label_hash_.size()) != 0)
            return unexpected(DecodeError::LabelHashMismatch);
        return {};
    }
    if (!encrypted) return unexpected(DecodeError::EncryptionMismatch);
    // Keyed needs the 32-byte header plus the 16-byte tag, 48 bytes in all; an empty ciphertext
    // passes here and is left to Payload::parse.
    if (packet.size() < KEYED_OVERHEAD) return unexpected(DecodeError::EndOfInput);
    return {};
}

bool Codec::knows_key_id(std::span<const std::uint8_t> packet) const noexcept {
    // Checks only the length before reading bytes 4 to 7; the flags are not looked at.
    if (packet.size() < 8) return false;
    const std::uint32_t id = wire::Reader::load_u32(packet.data() + 4);
    for (const KeyId k : key_ids())
        if (k.value == id) return true;
    return false;
}

namespace {

// The candidate walk of both opens: each ring key with the packet's id is
// tried until one opens. An id no key has costs one try of the decoy key, the
// same work as a failed try, so the refusal does not tell whether it matched.
template <class Attempt>
expected<void, DecodeError> try_ring(const Security& security, std::uint32_t id, Attempt&& attempt) {
    const auto ring = security.ring();
    const auto& ids = security.keys()->ids;
    // Bounds the walk by the shorter of the two lists, so ring and ids are never read past either
    // end.
    const std::size_t n = std::min(ring.size(), ids.size());
    bool matched = false;
    for (std::size_t i = 0; i < n; ++i) {
        // Several ring keys can share a 4-byte id, so every match is tried rather than only the
        // first.
        if (ids[i].value != id) continue;
        matched = true;
        if (attempt(ring[i])) return {};
    }
    if (!matched) {
        (void)attempt(security.keys()->unknown_id_key);
        return unexpected(DecodeError::unknown_key_id(id));
    }
    // Reached only when some key had the id but none of them authenticated the packet.
    return unexpected(DecodeError::AuthenticationFailed);
}

}  // namespace

expected<Payload, DecodeError> Codec::open(bool stream, std::span<std::uint8_t> packet,
                                           const message::Keep* keep) const {
    if (auto r = check_header(stream, packet); !r) return unexpected(r.error());
    // The plaintext payload starts right after the 12-byte header and borrows `packet`.
    if (!keyed()) return Payload::parse(packet.subspan(PLAINTEXT_OVERHEAD), limits_, keep);

    std::uint8_t* p = packet.data();
    const std::uint32_t id = wire::Reader::load_u32(p + 4);
    AdBuffer ad;
    const std::size_t adlen = build_ad(ad, p, label_);
    const std::uint8_t* nonce = p + 8;
    std::uint8_t* c = p + KEYED_HEADER;
    // check_header already made the packet at least KEYED_OVERHEAD long, so this cannot wrap. The
    // ciphertext spans bytes 32 up to size − 16, and the tag takes the last 16 bytes.
    const std::size_t clen = packet.size() - KEYED_OVERHEAD;
    const std::uint8_t* tag = c + clen;

    const auto attempt = [&](const Key& k) {
        const std::uint8_t* key = k.bytes().data();
        if (!tag_matches(c, clen, tag, ad.data(), adlen, nonce, key)) return false;
        decrypt_in_place(c, clen, nonce, key);
        return true;
    };
    if (auto r = try_ring(security_, id, attempt); !r) return unexpected(r.error());
    // The payload borrows the now-decrypted bytes in `packet`, which must outlive the result.
    return Payload::parse(std::span<const std::uint8_t>(c, clen), limits_, keep);
}

expected<Payload, DecodeError> Codec::open(bool stream, std::span<const std::uint8_t> packet,
                                           std::vector<std::uint8_t>& plain,
                                           const message::Keep* keep) const {
    if (auto r = check_header(stream, packet); !r) return unexpected(r.error());
    if (!keyed()) return Payload::parse(packet.subspan(PLAINTEXT_OVERHEAD), limits_, keep);

    const std::uint8_t* p = packet.data();
    const std::uint32_t id = wire::Reader::load_u32(p + 4);
    AdBuffer ad;
    const std::size_t adlen = build_ad(ad, p, label_);
    const std::uint8_t* nonce = p + 8;
    const std::uint8_t* c = p + KEYED_HEADER;
    const std::size_t clen = packet.size() - KEYED_OVERHEAD;
    const std::uint8_t* tag = c + clen;
    // Sized to the ciphertext length before any try; the result borrows `plain`, so it must
    // outlive the payload.
    plain.resize(clen);
    // The library checks the tag before it decrypts and, on a bad tag,
    // clears only its output; the received bytes stay for the next key.
    const auto attempt = [&](const Key& key) {
        return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                   plain.data(), nullptr, c, clen, tag, ad.data(), adlen, nonce, key.bytes().data()) == 0;
    };

    if (auto r = try_ring(security_, id, attempt); !r) return unexpected(r.error());
    return Payload::parse(std::span<const std::uint8_t>(plain.data(), clen), limits_, keep);
}

expected<void, RingError> Codec::install_key(Key key) {
    if (!keyed()) return unexpected(RingError::NotEncrypted);
    auto& ring = security_.ring_;
    // Adding a key that is already present is a no-op and still succeeds; the comparison is
    // constant time.
    for (const Key& k : ring)
        if (k == key) return {};
    // A new key goes at the end, so it can open packets but does not become the primary until
    // use_key.
    ring.push_back(std::move(key));
    security_.keys_->changed(ring);
    return {};
}

expected<void, RingError> Codec::use_key(const Key& key) {
    if (!keyed()) return unexpected(RingError::NotEncrypted);
    auto& ring = security_.ring_;
    auto it = std::find(ring.begin(), ring.end(), key);
    if (it == ring.end()) return unexpected(RingError::KeyNotInstalled);
    // Moves the key to the front and keeps the others in order. For example, using C on [A, B, C]
    // gives [C, A, B].
    std::rotate(ring.begin(), it, it + 1);
    security_.keys_->changed(ring);
    return {};
}

expected<void, RingError> Codec::remove_key(const Key& key) {
    if (!keyed()) return unexpected(RingError::NotEncrypted);
    auto& ring = security_.ring_;
    auto it = std::find(ring.begin(), ring.end(), key);
    // Removing a key that is not installed succeeds without any change.
    if (it == ring.end()) return {};
    // Checked before KeyInUse, so the only key of a one-key ring is reported as LastKey.
    if (ring.size() == 1) return unexpected(RingError::LastKey);
    if (it == ring.begin()) return unexpected(RingError::KeyInUse);
    ring.erase(it);  // the removed block is wiped as the later keys move over it
    security_.keys_->changed(ring);
    return {};
}

}  // namespace vostrel_proto::packet
