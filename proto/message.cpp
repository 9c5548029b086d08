#include "proto/message.hpp"

#include <cstring>
#include <utility>

#include "platform/utf8.hpp"

namespace vostrel_proto::message {

template void Message::put_body<wire::Writer>(wire::Writer&) const;
template void Message::put_body<wire::Count>(wire::Count&) const;
template void Message::put_body<wire::Fill>(wire::Fill&) const;

std::uint64_t alive_len(const Alive& a) {
    wire::Count c;
    put_alive(c, a);
    return c.total();
}

std::uint64_t Message::body_len() const {
    wire::Count c;
    put_body(c);
    return c.total();
}

std::uint64_t Message::encoded_len() const {
    const std::uint64_t b = body_len();
    return 1 + wire::varint_size(b) + b;
}

namespace {

#define TRY(var, expr)                                \
    auto var##_r = (expr);                            \
    if (!var##_r) return unexpected(var##_r.error()); \
    auto var = *var##_r

// The receive path decodes every message of every packet, so its readers
// work on a bare position, report a failure as its kind (OK for none) and
// are inlined into the body decoders.
constexpr std::uint8_t OK = 0xFF;
using Fail = std::uint8_t;

struct In {
    const std::uint8_t* p;
    const std::uint8_t* end;

    explicit In(Bytes b) : p(b.data()), end(b.data() + b.size()) {}
    explicit In(const wire::Reader& r) : p(r.position()), end(r.position() + r.remaining()) {}
    std::size_t left() const { return std::size_t(end - p); }
};

#define READ(expr)                                       \
    do {                                                 \
        if (const Fail f_ = (expr); f_ != OK) return f_; \
    } while (0)

Fail long_varint(In& in, std::uint32_t& v) {
    wire::Reader r(Bytes(in.p, in.left()));
    const auto x = r.varint();
    if (!x) return x.error().kind();
    v = *x;
    in.p = r.position();
    return OK;
}

[[gnu::always_inline]] inline Fail varint(In& in, std::uint32_t& v) {
    if (in.p != in.end && *in.p < 0x80) {
        v = *in.p++;
        return OK;
    }
    return long_varint(in, v);
}

[[gnu::always_inline]] inline Fail bytes(In& in, Bytes& out) {
    std::uint32_t n = 0;
    READ(varint(in, n));
    if (n > in.left()) return DecodeError::LengthOverrun;
    out = Bytes(in.p, n);
    in.p += n;
    return OK;
}

[[gnu::always_inline]] inline Fail u8(In& in, std::uint8_t& v) {
    if (in.left() < 1) return DecodeError::EndOfInput;
    v = *in.p++;
    return OK;
}

[[gnu::always_inline]] inline Fail u32(In& in, std::uint32_t& v) {
    if (in.left() < 4) return DecodeError::EndOfInput;
    v = wire::Reader::load_u32(in.p);
    in.p += 4;
    return OK;
}

[[gnu::always_inline]] inline Fail u64(In& in, std::uint64_t& v) {
    if (in.left() < 8) return DecodeError::EndOfInput;
    v = wire::Reader::load_u64(in.p);
    in.p += 8;
    return OK;
}

[[gnu::always_inline]] inline std::uint64_t load8(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

[[gnu::always_inline]] inline std::uint32_t load4(const std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Whether no byte has its high bit set, a word at a time.
[[gnu::always_inline]] inline bool ascii(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t HIGH = 0x8080808080808080ull;
    if (n >= 8) {
        std::uint64_t acc = load8(p + n - 8);
        for (std::size_t i = 0; i + 8 <= n; i += 8) acc |= load8(p + i);
        return (acc & HIGH) == 0;
    }
    if (n >= 4) return ((load4(p) | load4(p + n - 4)) & std::uint32_t(HIGH)) == 0;
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc |= p[i];
    return (acc & 0x80) == 0;
}

// Names are nearly always ASCII, which the quick pass shows; only a name
// with a high bit set gets the full check.
[[gnu::always_inline]] inline bool valid_name(Bytes b) {
    if (b.empty() || b.size() > 64) return false;
    return ascii(b.data(), b.size()) || vostrel_platform::valid_utf8(b);
}

[[gnu::always_inline]] inline Fail name(In& in, std::string_view& out) {
    Bytes b;
    READ(bytes(in, b));
    if (!valid_name(b)) return DecodeError::InvalidNodeId;
    out = wire::as_text(b);
    return OK;
}

[[gnu::always_inline]] inline Fail addr(In& in, SockAddr& a) {
    std::uint8_t family;
    READ(u8(in, family));
    std::size_t len;
    if (family == 4) {
        a.family = SockAddr::Family::V4;
        len = 4;
    } else if (family == 6) {
        a.family = SockAddr::Family::V6;
        len = 16;
    } else {
        return DecodeError::InvalidAddress;
    }
    if (in.left() < len + 2) return DecodeError::EndOfInput;
    a.ip = {};
    if (len == 4) std::memcpy(a.ip.data(), in.p, 4);
    else std::memcpy(a.ip.data(), in.p, 16);
    a.port = std::uint16_t(in.p[len] << 8 | in.p[len + 1]);
    a.flowinfo = 0;
    a.scope_id = 0;
    in.p += len + 2;
    return OK;
}

[[gnu::always_inline]] inline Fail boolean(In& in, bool& v) {
    std::uint8_t b;
    READ(u8(in, b));
    if (b > 1) return DecodeError::InvalidBool;
    v = b == 1;
    return OK;
}

// Absent (no byte left) and 0 mean the same; 1 to 7 bytes are a cut field.
[[gnu::always_inline]] inline Fail opt_epoch(In& in, std::uint64_t& v) {
    v = 0;
    return in.left() == 0 ? OK : u64(in, v);
}

Fail alive_in_full(In& in, std::uint64_t meta_limit, Alive& a);

// Where each field of an Alive body of the usual shape starts (one-byte
// lengths, a name of `name_len` bytes, an IPv4 address, `meta_len` bytes of
// metadata), from the order of the fields. A body without an epoch ends
// where the epoch would start.
struct UsualAlive {
    std::size_t incarnation = 0, name = 0, addr = 0, meta = 0, versions = 0, epoch = 0;

    [[gnu::always_inline]] static UsualAlive of(std::size_t name_len, std::size_t meta_len) {
        struct Lay {
            UsualAlive& o;
            std::size_t name_len, meta_len, at = 0;
            std::size_t field(std::size_t size) { return std::exchange(at, at + size); }
            void u32(std::uint32_t) { o.incarnation = field(4); }
            void name(std::string_view) { o.name = field(1 + name_len); }
            void addr(const SockAddr&) { o.addr = field(1 + 4 + 2); }
            void meta(Bytes) { o.meta = field(1 + meta_len); }
            void versions(std::uint8_t, std::uint8_t) { o.versions = field(2); }
            void opt_u64(std::uint64_t) { o.epoch = field(8); }
        };
        UsualAlive o;
        Lay lay{o, name_len, meta_len};
        const Alive none;
        alive_fields(none, lay);
        return o;
    }
};

// The usual shape of an Alive body read with few tests; anything else,
// errors included, is read again by the full reader, which says exactly
// what is wrong. The claim is handed to `place` whole, so its storage is
// written once.
template <class Place>
[[gnu::always_inline]] inline Fail alive(In& in, std::uint64_t meta_limit, Place&& place) {
    const std::uint8_t* p = in.p;
    const std::size_t left = in.left();
    const auto in_full = [&] {
        Alive a;
        const Fail f = alive_in_full(in, meta_limit, a);
        if (f == OK) place(a);
        return f;
    };
    if (left < UsualAlive::of(0, 0).name + 1) return in_full();
    const std::size_t name_len = p[UsualAlive::of(0, 0).name];
    const UsualAlive named = UsualAlive::of(name_len, 0);
    if (name_len - 1 >= 64 || left < named.meta + 1 || !ascii(p + named.name + 1, name_len) ||
        p[named.addr] != 4)
        return in_full();
    const std::size_t meta_len = p[named.meta];
    const UsualAlive at = UsualAlive::of(name_len, meta_len);
    if (meta_len >= 0x80 || meta_len > meta_limit || left < at.epoch) return in_full();
    const std::uint8_t* v = p + at.versions;
    const std::size_t rest = left - at.epoch;
    if (v[0] == 0 || v[0] > v[1] || (rest != 0 && rest < 8)) return in_full();
    const std::uint8_t* ip4 = p + at.addr + 1;  // past the family byte
    // The address bytes as two words: left to the compiler, zeroing the
    // rest of the array became a slow string store.
    std::array<std::uint8_t, 16> ip;
    const std::uint64_t words[2] = {load4(ip4), 0};
    std::memcpy(ip.data(), words, sizeof words);
    place(Alive{wire::Reader::load_u32(p + at.incarnation),
                std::string_view(reinterpret_cast<const char*>(p + at.name + 1), name_len),
                SockAddr{SockAddr::Family::V4, ip, std::uint16_t(ip4[4] << 8 | ip4[5]), 0, 0},
                Bytes(p + at.meta + 1, meta_len), v[0], v[1],
                rest == 0 ? 0 : wire::Reader::load_u64(p + at.epoch)});
    in.p = p + at.epoch + (rest == 0 ? 0 : 8);
    return OK;
}

Fail alive_in_full(In& in, std::uint64_t meta_limit, Alive& a) {
    // Each field is read only while those before it were.
    struct Read {
        In& in;
        std::uint64_t meta_limit;
        const Alive& a;
        Fail f = OK;
        void u32(std::uint32_t& x) {
            if (f == OK) f = message::u32(in, x);
        }
        void name(std::string_view& x) {
            if (f == OK) f = message::name(in, x);
        }
        void addr(SockAddr& x) {
            if (f == OK) f = message::addr(in, x);
        }
        void meta(Bytes& x) {
            if (f == OK) f = bytes(in, x);
            if (f == OK && x.size() > meta_limit) f = DecodeError::MetadataTooLarge;
        }
        void versions(std::uint8_t& lowest, std::uint8_t& highest) {
            if (f != OK) return;
            if (in.left() < 2) {
                f = DecodeError::EndOfInput;
                return;
            }
            lowest = in.p[0];
            highest = in.p[1];
            in.p += 2;
            if (!a.versions_valid()) f = DecodeError::InvalidVersionRange;
        }
        void opt_u64(std::uint64_t& x) {
            if (f == OK) f = opt_epoch(in, x);
        }
    } read{in, meta_limit, a};
    alive_fields(a, read);
    return read.f;
}

// One record's bytes: the varint length and that many bytes.
[[gnu::always_inline]] inline Fail record_bytes(In& in, Bytes& out) {
    std::uint32_t len = 0;
    READ(varint(in, len));
    if (len > in.left()) return DecodeError::LengthOverrun;
    if (len == 0) return DecodeError::EndOfInput;
    out = Bytes(in.p, len);
    in.p += len;
    return OK;
}

// One record: its bytes, then the state byte and the Alive, which go to
// `place` together.
template <class Place>
[[gnu::always_inline]] inline Fail record(In& in, std::uint64_t meta_limit, Place&& place) {
    Bytes body;
    READ(record_bytes(in, body));
    In rec(body);
    const std::uint8_t state = *rec.p++;
    if (state > 3) return DecodeError::InvalidMemberState;
    return alive(
        rec, meta_limit, [&](const Alive& a) __attribute__((always_inline)) {
            place(a, static_cast<State>(state));
        });
}

Fail check_record(In& in, std::uint64_t meta_limit) {
    return record(in, meta_limit, [](const Alive&, State) {});
}

// A record of a state already checked, read again the quick way (the full
// checks run only on a record of an unusual shape).
bool read_checked_record(wire::Reader& r, std::optional<Record>& out) {
    In in(r);
    const Fail f = record(
        in, UINT64_MAX, [&](const Alive& a, State state) __attribute__((always_inline)) {
            out.emplace(Record{a, state});
        });
    if (f != OK) return false;
    r = wire::Reader(Bytes(in.p, in.left()));
    return true;
}

// Suspect and Dead: the same fields.
template <class Claim>
[[gnu::always_inline]] inline Fail claim(In& in, Claim& m) {
    READ(u32(in, m.incarnation));
    READ(name(in, m.name));
    READ(name(in, m.accuser));
    return opt_epoch(in, m.epoch);
}

// `make.template operator()<T>(from...)` gives the fresh T, made from
// `from` when given, to decode into: a new element of the kept list, or a
// scratch message.
template <class Make>
Fail decode_body(std::uint8_t type, Bytes body, const Limits& limits, Make&& make) {
    In in(body);
    switch (type) {
        case 1: {
            auto& m = make.template operator()<Ping>();
            READ(u32(in, m.seq));
            READ(name(in, m.target));
            READ(name(in, m.sender));
            return addr(in, m.sender_addr);
        }
        case 2: {
            auto& m = make.template operator()<IndirectPing>();
            READ(u32(in, m.seq));
            READ(name(in, m.target));
            READ(addr(in, m.target_addr));
            READ(addr(in, m.requester_addr));
            return boolean(in, m.nack);
        }
        case 3: return u32(in, make.template operator()<Ack>().seq);
        case 4: return u32(in, make.template operator()<Nack>().seq);
        case 5:
            return alive(
                in, limits.meta, [&](const Alive& a) __attribute__((always_inline)) {
                    make.template operator()<Alive>(a);
                });
        case 6: return claim(in, make.template operator()<Suspect>());
        case 7: return claim(in, make.template operator()<Dead>());
        case 8: {
            if (in.left() == 0) return DecodeError::EndOfInput;
            bool joining = false;
            READ(boolean(in, joining));
            std::uint32_t count = 0;
            READ(varint(in, count));
            if (count > in.left()) return DecodeError::LengthOverrun;
            const std::uint8_t* start = in.p;
            for (std::uint32_t i = 0; i < count; ++i) READ(check_record(in, limits.meta));
            auto& p = make.template operator()<PushPull>();
            p.joining = joining;
            p.wire = Bytes(start, static_cast<std::size_t>(in.p - start));
            p.count = count;
            return OK;
        }
        case 9: {
            auto& m = make.template operator()<UserDirect>();
            READ(name(in, m.target));
            READ(u64(in, m.target_epoch));
            READ(name(in, m.sender));
            READ(u64(in, m.sender_epoch));
            return bytes(in, m.data);
        }
        case 10: {
            auto& m = make.template operator()<UserBroadcast>();
            READ(name(in, m.origin));
            if (in.left() < 16) return DecodeError::EndOfInput;
            READ(u64(in, m.origin_epoch));
            READ(u64(in, m.sequence));
            return bytes(in, m.data);
        }
        default: return OK;
    }
}

// Into one message, which holds a message of the decoded kind afterwards.
Fail decode_one(std::uint8_t type, Bytes body, const Limits& limits, Message& out) {
    return decode_body(type, body, limits,
                       [&]<class T>(const auto&... from) -> T& { return out.emplace<T>(from...); });
}

}  // namespace

expected<SockAddr, DecodeError> read_addr(wire::Reader& r) {
    In in(r);
    SockAddr a;
    if (const Fail f = addr(in, a); f != OK) return unexpected(DecodeError::Kind(f));
    r = wire::Reader(Bytes(in.p, in.left()));
    return a;
}

expected<bool, DecodeError> Message::decode_into(std::uint8_t type, Bytes body, const Limits& limits,
                                                 Message& out) {
    if (type == 0 || type > TYPE_COUNT) return false;
    if (const Fail f = decode_one(type, body, limits, out); f != OK) return unexpected(DecodeError::Kind(f));
    return true;
}

expected<std::optional<Message>, DecodeError> Message::decode(std::uint8_t type, Bytes body,
                                                              const Limits& limits) {
    Message m;
    TRY(known, decode_into(type, body, limits, m));
    if (!known) return std::optional<Message>();
    return std::optional<Message>(std::move(m));
}

RecordIter::RecordIter(const PushPull& p) : p_(&p), reader_(p.is_built ? Bytes() : p.wire) {}

std::optional<Record> RecordIter::next() {
    if (p_->is_built) {
        if (index_ >= p_->built_count()) return std::nullopt;
        return p_->built_at(index_++);
    }
    if (index_ >= p_->count) return std::nullopt;
    std::optional<Record> rec;
    if (!read_checked_record(reader_, rec)) {
        index_ = p_->count;
        return std::nullopt;
    }
    ++index_;
    return rec;
}

expected<Payload, DecodeError> Payload::parse(Bytes body, const Limits& limits, const Keep* keep) {
    In in(body);
    std::uint32_t n;
    if (const Fail f = varint(in, n); f != OK) return unexpected(DecodeError::Kind(f));
    if (n == 0) return unexpected(DecodeError::NoMessages);
    if (in.left() / 2 < n) return unexpected(DecodeError::LengthOverrun);
    Payload p;
    p.records = Bytes(in.p, in.left());
    p.limits = limits;
    p.count = n;
    p.rest = p.records;
    p.rest_count = n;
    // Every record is checked; only what the reader acts on is kept, in a
    // room of bounded size, so a packet of many small messages costs its
    // reader no more memory than a few.
    std::vector<Message>* room = keep ? keep->room : nullptr;
    std::size_t kept = 0;
    std::optional<Message> scratch;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (in.left() == 0) return unexpected(DecodeError::EndOfInput);
        if (in.left() == 1) return unexpected(DecodeError::MalformedVarint);
        const std::uint8_t* const at = in.p;
        const std::uint8_t type = *in.p++;
        std::uint32_t len;
        if (const Fail f = varint(in, len); f != OK) return unexpected(DecodeError::Kind(f));
        if (len > in.left()) return unexpected(DecodeError::LengthOverrun);
        const Bytes b(in.p, len);
        in.p += len;
        if (type == 0 || type > TYPE_COUNT) {
            ++p.unknown;
            continue;
        }
        bool kept_this = false;
        if (room && (keep->kinds & Keep::bit(type))) {
            // Grown once, to the bound: a doubling would hold the old room
            // and the new at once.
            if (kept == room->size() && kept < keep->most) room->resize(keep->most);
            if (kept < room->size()) {
                kept_this = true;
            } else {
                // Full: this record and those after it are the rest.
                p.rest = Bytes(at, std::size_t(body.data() + body.size() - at));
                p.rest_count = n - i;
                room = nullptr;
            }
        }
        const Fail f = kept_this ? decode_body(
                                       type, b, limits,
                                       [&]<class T>(const auto&... from) __attribute__((always_inline))->T &
                                           { return (*room)[kept++].emplace<T>(from...); })
                                 : decode_one(type, b, limits, scratch ? *scratch : scratch.emplace());
        if (f != OK) return unexpected(DecodeError::Kind(f));
        if (kept_this && (keep->last & Keep::bit(type))) {
            p.rest = Bytes(in.p, in.left());
            p.rest_count = n - i - 1;
            room = nullptr;
        }
    }
    if (in.left() != 0) return unexpected(DecodeError::TrailingBytes);
    if (keep && keep->room) {
        p.kept = std::span<const Message>(keep->room->data(), kept);
        if (room) {
            p.rest = Bytes();
            p.rest_count = 0;
        }
    }
    return p;
}

std::optional<Message> Messages::next() {
    while (left_ > 0) {
        --left_;
        const auto type = reader_.u8();
        const auto len = reader_.varint();
        if (!type || !len) break;
        const auto body = reader_.raw(*len);
        if (!body) break;
        Message m;
        const auto known = Message::decode_into(*type, *body, limits_, m);
        if (!known) break;
        if (*known) return m;
    }
    left_ = 0;
    return std::nullopt;
}

}  // namespace vostrel_proto::message
