// The engine's driver contract: creation, time, the datagram and stream entry
// points with their check order and counters, commands and their outcomes,
// the wake-up deadline, determinism and the allocation-free receive path.
#include <sodium.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "support/counting_alloc.hpp"

namespace vostrel_core {

// Gives these tests references to the node's internal scheduling, probe, relay, suspicion, stream,
// join, gossip and local-member fields. The tests can read schedule state through them and can
// also overwrite it to build one exact situation.
template <>
struct Peek<struct ContractView> {
    // Returned by reference, so a test can both check the next probe tick and move it, as the
    // poll_timeout test does when it pins it to TICK.
    static std::uint64_t& probe_at(Node& n) { return n.probe_at_; }
    static std::uint64_t& gossip_at(Node& n) { return n.gossip_at_; }
    // Empty when the push-pull interval is zero: the first-deadline test expects no value whenever
    // push_pull_s is 0.
    static std::optional<std::uint64_t>& push_pull_at(Node& n) { return n.push_pull_at_; }
    // Like push_pull_at: empty when the reconnect interval is zero.
    static std::optional<std::uint64_t>& reconnect_at(Node& n) { return n.reconnect_at_; }
    static std::optional<probe::Probe>& probe(Node& n) { return n.probe_; }
    static std::map<std::uint32_t, probe::Relay>& relays(Node& n) { return n.relays_; }
    static suspicion::Suspicions& suspicions(Node& n) { return n.suspicions_; }
    static std::map<io::StreamId, sync::Outbound>& outbound(Node& n) { return n.outbound_; }
    static std::map<event::CommandId, sync::PendingJoin>& joins(Node& n) { return n.joins_; }
    static broadcast::Broadcasts& gossip(Node& n) { return n.gossip_; }
    static user::UserQueue& user_queue(Node& n) { return n.user_queue_; }
    static member::Member& local(Node& n) { return n.local_; }
};

}  // namespace vostrel_core

namespace {

using namespace vostrel_core;
using P = Peek<ContractView>;
using event::CommandError;
using event::CommandOutput;
using event::Event;
using message::Message;
using packet::Key;
using vostrel_platform::SockAddr;
using vostrel_test::events;
using vostrel_test::MS;
using vostrel_test::SEC;
using vostrel_test::transmits;

// Engines start late enough that their replay floor sits well above 0.
constexpr std::uint64_t T0 = 1000 * SEC;
// Packet stamps are in milliseconds, so this is T0 in the unit that Peer::seal and the replay
// checks use.
constexpr std::uint64_t T0_MS = T0 / MS;
// Stale and too-early stamps below are built as whole multiples of this window under T0_MS.
constexpr std::uint64_t WINDOW_MS = 30'000;  // tcp_timeout 10 s: max(30 s, 20 s)
// The local identity carries this epoch. peer_alive stamps its Alive with EPOCH + 1, so peers
// never share it.
constexpr std::uint64_t EPOCH = 1'700'000'000'000ull;

// Address 10.0.0.n on port 7946. The local node is .1 and the usual peer is .2. Other tests use
// higher n for newcomers and seeds.
SockAddr addr(std::uint8_t n) { return SockAddr::v4({10, 0, 0, n}, 7946); }
const SockAddr LOCAL_ADDR = addr(1);
const SockAddr PEER_ADDR = addr(2);

// Deterministic 32 bytes for Node::create. Byte i is salt + 3i + 1, taken mod 256: with salt 0
// this gives 1, 4, 7, and so on. A different salt gives a different engine input.
std::array<std::uint8_t, 32> random_bytes(std::uint8_t salt = 0) {
    std::array<std::uint8_t, 32> r;
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::uint8_t(salt + 3 * i + 1);
    return r;
}

// A key whose byte i is salt*7 + i, so each salt gives a distinct key. Salt 1 starts 7, 8, 9.
// These keys are not in the test ring unless a command installs them.
Key other_key(std::uint8_t salt) {
    std::array<std::uint8_t, 32> b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(salt * 7 + i);
    return Key::from_bytes(b);
}

// The local identity: name "local", the given meta, LOCAL_ADDR and EPOCH. Only the meta varies
// between tests.
Identity identity(std::vector<std::uint8_t> meta = {}) {
    return {"local", std::move(meta), LOCAL_ADDR, EPOCH};
}

// Creates an engine or throws with the config error text, so a refused creation fails the test
// loudly instead of handing back an empty result. The defaults are T0, seed 42 and random_bytes()
// with salt 0.
Node make(const config::Config& cfg, std::uint64_t now = T0, std::uint64_t seed = 42,
          std::array<std::uint8_t, 32> random = random_bytes()) {
    auto n = Node::create(cfg, identity(), now, seed, random);
    if (!n) throw std::runtime_error("engine refused: " + n.error().text());
    return std::move(*n);
}

// The CommandDone events among `evs`, by id, in arrival order.
std::vector<Event::CommandDone> dones(const std::vector<Event>& evs) {
    return vostrel_test::of_kind<Event::CommandDone>(evs);
}

// Lists every counter that differs as its name, the value found and the value wanted, in
// Stats::NAMES order. It gives an empty string when all counters match and is used only in failure
// messages.
std::string stats_diff(const Stats& got, const Stats& want) {
    std::string out;
    const auto g = got.values(), w = want.values();
    for (std::size_t i = 0; i < Stats::COUNT; ++i)
        if (g[i] != w[i])
            out += std::string(Stats::NAMES[i]) + " " + std::to_string(g[i]) + " (want " +
                   std::to_string(w[i]) + ") ";
    return out;
}

// A Stats with one counter, chosen by pointer to member, set to v and the rest at their defaults.
// This lets each case say "exactly this one counter moved".
Stats only(std::uint64_t Stats::*field, std::uint64_t v = 1) {
    Stats s;
    s.*field = v;
    return s;
}

// A sender holding the same cluster label, limits and key as the engine.
struct Peer {
    // Built from the engine's config by peer_codec, with an optional other key and datagram limit.
    // A wider limit, such as 4096, lets a test seal packets the engine's own limit must refuse.
    packet::Codec codec;

    explicit Peer(const config::Config& cfg, std::optional<Key> key = {},
                  std::optional<std::size_t> datagram_limit = {})
        : codec(vostrel_test::peer_codec(cfg, std::move(key), datagram_limit)) {}

    // The nonce carries the stamp in milliseconds and a salt. Two packets with the same stamp but
    // different salts therefore get different nonces, while the same stamp and salt repeat the
    // nonce exactly.
    static packet::Nonce nonce(std::uint64_t stamp_ms, std::uint64_t salt) {
        auto n = vostrel_test::stamped_nonce(stamp_ms, salt);
        n[23] = 0xA5;
        return n;
    }
    // Defaults to a stamp of T0_MS, which is fresh for an engine created at T0. stream picks a
    // stream frame over a datagram.
    std::vector<std::uint8_t> seal(const std::vector<Message>& msgs, std::uint64_t stamp_ms = T0_MS,
                                   std::uint64_t salt = 0, bool stream = false) const {
        return vostrel_test::seal(codec, stream, msgs, nonce(stamp_ms, salt));
    }
};

// One Nack and a user broadcast whose data brings the sealed packet to
// exactly `size` bytes.
std::vector<std::uint8_t> sealed_of_size(const Peer& peer, std::size_t size, std::uint64_t stamp_ms,
                                         std::uint64_t salt, std::vector<std::uint8_t>& data) {
    // Grows the filler data one byte at a time until overhead plus payload hits size exactly. The
    // payload counts one leading byte plus each message's encoded length. It throws if no data
    // length lands exactly on size, for example when size is below overhead plus both messages
    // with empty data. The caller's `data` buffer is reused and holds the final filler.
    const std::size_t overhead = peer.codec.overhead();
    for (std::size_t d = 0; d < size; ++d) {
        data.assign(d, 0x33);
        const std::vector<Message> msgs = {message::Nack{77}, message::UserBroadcast{"filler", 5, 9, data}};
        std::uint64_t payload = 1;
        for (const auto& m : msgs) payload += m.encoded_len();
        if (overhead + payload == size) {
            auto p = peer.seal(msgs, stamp_ms, salt);
            // Checks that the estimate matched the bytes actually sealed, so a test never silently
            // runs with a packet of the wrong size.
            if (p.size() != size) throw std::runtime_error("filler size mismatch");
            return p;
        }
    }
    throw std::runtime_error("no filler fits");
}

// An Alive for `name` at `a`, carrying EPOCH + 1. Fed to an engine, it admits that member as live.
message::Alive peer_alive(std::string_view name = "peer", SockAddr a = PEER_ADDR) {
    return message::Alive{0, name, a, {}, 1, 1, EPOCH + 1};
}

// ---------------------------------------------------------------------------
// Creation

TEST(NodeCreate, ValidationComesFirstThenMeta) {
    // Starts from a keyed config that creates cleanly. Each case edits one field and supplies meta
    // either exactly at or one byte over max_meta_bytes.
    const auto good = config::test_config(true);
    const std::vector<std::uint8_t> over(good.max_meta_bytes + 1, 1);
    const std::vector<std::uint8_t> at_limit(good.max_meta_bytes, 1);

    struct Case {
        const char* what;
        std::function<void(config::Config&)> edit;
        std::vector<std::uint8_t> meta;
        std::optional<config::ConfigError> want;  // none: created
    };
    // Every invalid-config row also carries over-limit meta. Seeing the config error rather than
    // the meta error shows that config validation runs before the meta check.
    const std::vector<Case> cases = {
        {"valid, meta at the limit", [](config::Config&) {}, at_limit, std::nullopt},
        {"meta one byte over", [](config::Config&) {}, over,
         config::ConfigError{"meta", "must be at most max_meta_bytes"}},
        {"bad config beats meta", [](config::Config& c) { c.probe_interval = Duration{}; }, over,
         config::ConfigError{"probe_interval", "must be positive"}},
        // Each of these would make the codec refuse; validation names them
        // first, so the codec's own refusal is never what the caller sees.
        {"label too long", [](config::Config& c) { c.cluster.assign(256, 'x'); }, over,
         config::ConfigError{"cluster", "must be at most 255 bytes"}},
        {"empty key list", [](config::Config& c) { c.keys = std::vector<Key>{}; }, over,
         config::ConfigError{"security", "needs at least one key"}},
        {"datagram limit below the overhead", [](config::Config& c) { c.udp_max_payload = 50; }, over,
         config::ConfigError{"limits", "too small to hold the packet overhead"}},
    };
    // Each case copies the good config, so edits never leak into later cases.
    for (const auto& c : cases) {
        auto cfg = good;
        c.edit(cfg);
        auto n = Node::create(cfg, identity(c.meta), T0, 1, random_bytes());
        if (!c.want) {
            // gtest evaluates the streamed message only when the check fails, so n.error() is read
            // only when creation actually failed.
            EXPECT_TRUE(n.has_value()) << c.what << ": " << n.error().text();
            if (n) {
                EXPECT_EQ(n->local_member().meta, c.meta) << c.what;
            }
        } else {
            // ASSERT stops the case before error() could be read from a created engine.
            ASSERT_FALSE(n.has_value()) << c.what;
            EXPECT_EQ(n.error().text(), c.want->text()) << c.what;
        }
    }
}

// ---------------------------------------------------------------------------
// First deadlines and time

TEST(NodeTime, FirstDeadlinesAreDrawnInOrder) {
    struct Case {
        std::uint64_t push_pull_s, reconnect_s;
    };
    // Zero seconds disables a step. The {0,30} and {30,0} rows check that a disabled step takes no
    // random draw; the {45,7} row puts reconnect first.
    for (const auto& c : {Case{30, 30}, Case{0, 30}, Case{30, 0}, Case{0, 0}, Case{45, 7}}) {
        auto cfg = config::test_config(false);
        cfg.push_pull_interval = Duration::from_secs(c.push_pull_s);
        cfg.reconnect_interval = Duration::from_secs(c.reconnect_s);
        // A different seed per case, so each row checks a different set of draws.
        const std::uint64_t seed = 0xC0FFEE + c.push_pull_s * 100 + c.reconnect_s;
        Node n = make(cfg, T0, seed);

        // Replays the engine's RNG with the same seed, drawing in the engine's order: probe, then
        // gossip, then push-pull, then reconnect. A step is drawn only if enabled. With {0,30},
        // reconnect therefore takes the third draw, not the fourth.
        auto r = rng::Rng::create(seed);
        // The first probe falls uniformly within one probe interval of creation: 1 s in the test
        // config, as the Due table below also assumes.
        const std::uint64_t probe = T0 + r.uniform(1 * SEC);
        const std::uint64_t gossip = T0 + r.uniform(200 * MS);
        std::optional<std::uint64_t> pp, rc;
        if (c.push_pull_s) pp = T0 + r.uniform(c.push_pull_s * SEC);
        if (c.reconnect_s) rc = T0 + r.uniform(c.reconnect_s * SEC);
        const std::string at = std::to_string(c.push_pull_s) + "/" + std::to_string(c.reconnect_s);

        EXPECT_EQ(P::probe_at(n), probe) << at;
        EXPECT_EQ(P::gossip_at(n), gossip) << at;
        EXPECT_EQ(P::push_pull_at(n), pp) << at;
        EXPECT_EQ(P::reconnect_at(n), rc) << at;
        // The local Alive is queued, so the gossip deadline counts.
        std::uint64_t earliest = std::min(probe, gossip);
        if (pp) earliest = std::min(earliest, *pp);
        if (rc) earliest = std::min(earliest, *rc);
        EXPECT_EQ(n.poll_timeout(), earliest) << at;

        // Each periodic step fires exactly at its deadline, not a nanosecond
        // before, and moves on by its interval.
        struct Due {
            std::uint64_t at;
            std::function<std::uint64_t()> read;
            std::uint64_t interval;
        };
        std::vector<Due> due = {{probe, [&] { return P::probe_at(n); }, 1 * SEC},
                                {gossip, [&] { return P::gossip_at(n); }, 200 * MS}};
        if (pp) due.push_back({*pp, [&] { return *P::push_pull_at(n); }, c.push_pull_s * SEC});
        if (rc) due.push_back({*rc, [&] { return *P::reconnect_at(n); }, c.reconnect_s * SEC});
        // Fires the steps in deadline order. A later handle_timeout would also fire the earlier
        // steps, and a call with an earlier time after a later one is ignored, so processing out
        // of order would spoil the one-before checks.
        std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
        for (const auto& d : due) {
            // A deadline drawn as exactly T0 has no instant after creation that is still before
            // it, so only the firing itself is checked.
            if (d.at > T0) {
                // One nanosecond early must leave the deadline untouched.
                n.handle_timeout(d.at - 1);
                EXPECT_EQ(d.read(), d.at) << at;
            }
            n.handle_timeout(d.at);
            // Fired on time, the next deadline is the old one plus the interval.
            EXPECT_EQ(d.read(), d.at + d.interval) << at;
        }
        // Running the timers never turns a disabled step on.
        if (!pp) {
            EXPECT_FALSE(P::push_pull_at(n).has_value()) << at;
        }
        if (!rc) {
            EXPECT_FALSE(P::reconnect_at(n).has_value()) << at;
        }
    }
}

TEST(NodeTime, ClockThatStepsBackIsIgnored) {
    const auto cfg = config::test_config(false);
    Node n = make(cfg);
    // The first probe tick falls within 1 s of T0, so this call fires it late. The next tick is
    // counted from 20 s, giving T0 + 21 s rather than a catch-up.
    n.handle_timeout(T0 + 20 * SEC);
    EXPECT_EQ(P::probe_at(n), T0 + 21 * SEC);  // the tick at 20 s restarted from then
    // The clock goes back to 15 s. now() keeps 20 s and the probe deadline does not move.
    n.handle_timeout(T0 + 15 * SEC);
    EXPECT_EQ(n.now(), T0 + 20 * SEC);
    EXPECT_EQ(P::probe_at(n), T0 + 21 * SEC);

    // A stream opened by a call that claims 15 s is timed from 20 s.
    n.command(T0 + 15 * SEC, Command{Command::Join{{PEER_ADDR}}});
    ASSERT_EQ(P::outbound(n).size(), 1u);
    EXPECT_EQ(P::outbound(n).begin()->second.deadline, T0 + 30 * SEC);
}

// ---------------------------------------------------------------------------
// Datagrams

TEST(NodeDatagram, EachFailureBumpsItsOwnCounter) {
    const auto cfg = config::test_config(true);
    const Peer peer(cfg);
    const std::uint64_t floor_ms = T0_MS - 11 * WINDOW_MS;  // after the first input
    std::vector<std::uint8_t> filler;

    const auto valid = [&] { return peer.seal({message::Nack{3}}); };
    // Seals a fresh Nack at the given stamp, then flips one bit of the last byte. The tag sits
    // last, so the packet no longer authenticates.
    const auto garbage_tag = [&](std::uint64_t stamp_ms) {
        auto p = peer.seal({message::Nack{3}}, stamp_ms);
        p.back() ^= 0x01;
        return p;
    };
    const auto malformed = [&] {
        // Authentic, but the payload announces five messages and holds none.
        if (sodium_init() < 0) throw std::runtime_error("libsodium");
        // Hand-built header: the two magic bytes, version 1 and the encrypted flag, followed by
        // the key id, nonce, ciphertext and tag.
        std::vector<std::uint8_t> p = {0x76, 0x6F, 1, packet::FLAG_ENCRYPTED};
        const std::uint32_t id = config::test_key().id().value;
        // Writes the test key's id most significant byte first, shifting by 24, 16, 8 and then 0.
        for (int i = 0; i < 4; ++i) p.push_back(std::uint8_t(id >> (24 - 8 * i)));
        const auto nonce = Peer::nonce(T0_MS, 99);
        p.insert(p.end(), nonce.begin(), nonce.end());
        const std::vector<std::uint8_t> plain = {0x05};
        // The associated data is every header and nonce byte before the ciphertext, followed by
        // the cluster label. The packet therefore authenticates only for an engine with this label
        // and key.
        std::vector<std::uint8_t> ad(p.begin(), p.end());
        ad.insert(ad.end(), cfg.cluster.begin(), cfg.cluster.end());
        std::vector<std::uint8_t> cipher(plain.size());
        std::uint8_t tag[16];
        // Encrypts the single count byte with the test key and a detached 16-byte tag. The result
        // is genuine, and only decoding the payload can reject it.
        crypto_aead_xchacha20poly1305_ietf_encrypt_detached(cipher.data(), tag, nullptr, plain.data(),
                                                            plain.size(), ad.data(), ad.size(), nullptr,
                                                            nonce.data(), config::test_key().bytes().data());
        p.insert(p.end(), cipher.begin(), cipher.end());
        p.insert(p.end(), tag, tag + 16);
        return p;
    };

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        Stats want;
    };
    // Each row must move exactly one counter. Only "valid" counts as received, and none may send
    // anything or raise an event.
    const std::vector<Case> cases = {
        {"valid", valid(), only(&Stats::packets_received)},
        {"oversize", sealed_of_size(Peer(cfg, {}, 4096), cfg.udp_max_payload + 1, T0_MS, 1, filler),
         only(&Stats::decode_errors)},
        // Garbage tags: a decryption attempt would count a decrypt failure.
        {"stale", garbage_tag(floor_ms - 1), only(&Stats::replays_dropped)},
        {"too far ahead", garbage_tag(T0_MS + replay::MAX_AHEAD_MS + 1), only(&Stats::replays_dropped)},
        {"unknown key id", Peer(cfg, other_key(1)).seal({message::Nack{3}}), only(&Stats::decrypt_failures)},
        {"bad tag", garbage_tag(T0_MS), only(&Stats::decrypt_failures)},
        {"bad magic",
         [&] {
             auto p = valid();
             p[0] = 'x';
             return p;
         }(),
         only(&Stats::decode_errors)},
        {"malformed payload", malformed(), only(&Stats::decode_errors)},
    };
    // A fresh engine per row, drained of whatever creation queued, so the empty checks below see
    // only this packet's effects.
    for (const auto& c : cases) {
        Node n = make(cfg);
        transmits(n);
        events(n);
        n.handle_datagram(T0, PEER_ADDR, c.bytes);
        const auto got = n.counters().stats;
        EXPECT_EQ(got, c.want) << c.what << ": " << stats_diff(got, c.want);
        EXPECT_TRUE(transmits(n).empty()) << c.what;
        EXPECT_TRUE(events(n).empty()) << c.what;
    }
}

TEST(NodeDatagram, SizeLimitIsInclusiveAndComesBeforeTheStampCheck) {
    const auto cfg = config::test_config(true);
    const Peer peer(cfg), wide(cfg, {}, 4096);
    std::vector<std::uint8_t> filler;
    const std::size_t limit = cfg.udp_max_payload;
    // Twelve windows below T0_MS, which is under the floor of eleven windows used in the previous
    // test, so an undamaged packet with this stamp is refused as a replay.
    const std::uint64_t stale_ms = T0_MS - 12 * WINDOW_MS;

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        Stats want;
    };
    const std::vector<Case> cases = {
        {"authentic, exactly the limit", sealed_of_size(peer, limit, T0_MS, 1, filler),
         only(&Stats::packets_received)},
        {"authentic, one byte over", sealed_of_size(wide, limit + 1, T0_MS, 2, filler),
         only(&Stats::decode_errors)},
        // A stale stamp is refused by the stamp check only if the size check
        // let the packet through.
        {"stale, exactly the limit", sealed_of_size(peer, limit, stale_ms, 3, filler),
         only(&Stats::replays_dropped)},
        {"stale, one byte over", sealed_of_size(wide, limit + 1, stale_ms, 4, filler),
         only(&Stats::decode_errors)},
    };
    for (const auto& c : cases) {
        // Confirms the filler builder landed on the intended side of the limit. The row's name
        // decides which side: "over" means above the limit.
        ASSERT_EQ(c.bytes.size() > limit, std::string(c.what).find("over") != std::string::npos) << c.what;
        Node n = make(cfg);
        n.handle_datagram(T0, PEER_ADDR, c.bytes);
        // The filler broadcast is over its own limit once opened; only the
        // receive counters matter here.
        auto got = n.counters().stats;
        got.user_messages_too_large = 0;
        EXPECT_EQ(got, c.want) << c.what << ": " << stats_diff(got, c.want);
    }
}

// Messages are decoded once and acted on from there, but only once every
// record of the packet has decoded: an authentic packet whose last record
// is bad leaves no trace but the count.
TEST(NodeDatagram, PayloadWithABadLastRecordIsRefusedWhole) {
    // A 65-byte name, used below as a name the decoder refuses.
    const std::string long_name(65, 'x');
    const Message valid[] = {
        message::Ping{9, "local", "peer", PEER_ADDR},  // would be acked
        peer_alive("newcomer", addr(3)),               // would join
        message::UserBroadcast{"newcomer", EPOCH + 1, 1, {}},
        message::Dead{0, "newcomer", "peer", EPOCH + 1},
    };
    struct Case {
        const char* what;
        Message last;
    };
    // Each bad record is placed last, after four records that would each have had an effect on
    // their own.
    const Case bad[] = {
        {"name too long", peer_alive(long_name, addr(4))},
        {"name not UTF-8", message::Suspect{0, "\xff\xfe", "peer", 0}},
    };
    // Checked both plaintext and keyed, so refusal does not depend on whether decryption ran.
    for (bool keyed : {false, true}) {
        const auto cfg = config::test_config(keyed);
        const Peer peer(cfg);
        for (const auto& c : bad) {
            // The four valid records come first and the bad one is appended last.
            std::vector<Message> msgs(std::begin(valid), std::end(valid));
            msgs.push_back(c.last);
            const std::string what = std::string(c.what) + (keyed ? ", keyed" : ", plaintext");
            Node n = make(cfg);
            transmits(n);
            events(n);
            n.handle_datagram(T0, PEER_ADDR, peer.seal(msgs, T0_MS, 1));
            const auto got = n.counters().stats;
            EXPECT_EQ(got, only(&Stats::decode_errors))
                << what << ": " << stats_diff(got, only(&Stats::decode_errors));
            // Neither the Alive for the newcomer nor any other record was applied.
            EXPECT_EQ(n.table().size(), 0u) << what;
            EXPECT_TRUE(transmits(n).empty()) << what;
            EXPECT_TRUE(events(n).empty()) << what;
            // Its stamp was not taken either: the same stamp on a sound
            // packet is still fresh.
            msgs.pop_back();
            // The same stamp and salt give the same nonce. Had the refused packet recorded its
            // stamp, this packet would be dropped as a replay.
            n.handle_datagram(T0, PEER_ADDR, peer.seal(msgs, T0_MS, 1));
            EXPECT_EQ(n.counters().stats.packets_received, 1u) << what;
            EXPECT_EQ(n.table().size(), 1u) << what;
        }
    }
}

// The stamp of a packet whose header the codec would refuse means nothing:
// the damage is counted for what it is, whatever the stamp says.
TEST(NodeDatagram, DamagedHeaderIsCountedBeforeTheStampIsJudged) {
    const auto cfg = config::test_config(true);
    const Peer peer(cfg);
    const std::uint64_t stale_ms = T0_MS - 12 * WINDOW_MS;
    const std::uint64_t ahead_ms = T0_MS + replay::MAX_AHEAD_MS + 1;
    // Seals a Nack at the given stamp, as a datagram or a stream frame, and then applies one
    // header edit.
    const auto damaged = [&](std::uint64_t stamp_ms, bool stream, auto&& edit) {
        auto p = peer.seal({message::Nack{3}}, stamp_ms, 1, stream);
        edit(p);
        return p;
    };
    // Each edit damages one header field: magic byte 0, version byte 2, a reserved bit in flags
    // byte 3, the stream flag, and a bit in the key id that starts at byte 4.
    const auto magic = [](std::vector<std::uint8_t>& p) { p[0] ^= 0x01; };
    const auto version = [](std::vector<std::uint8_t>& p) { p[2] = 2; };
    const auto reserved = [](std::vector<std::uint8_t>& p) { p[3] |= 0x04; };
    const auto stream_bit = [](std::vector<std::uint8_t>& p) { p[3] ^= packet::FLAG_STREAM; };
    const auto key_id = [](std::vector<std::uint8_t>& p) { p[5] ^= 0x10; };

    struct Case {
        std::string what;
        bool stream;
        std::vector<std::uint8_t> bytes;
        Stats want;
    };
    std::vector<Case> cases;
    // Every damage is paired with a stale stamp and a too-far-ahead stamp. The counter must name
    // the damage, never a replay, for both.
    for (const auto& [when, ms] : {std::pair{", stale", stale_ms}, std::pair{", far ahead", ahead_ms}}) {
        const auto add = [&](const char* what, bool stream, auto&& edit, Stats want) {
            cases.push_back({what + std::string(when), stream, damaged(ms, stream, edit), want});
        };
        add("datagram, bad magic", false, magic, only(&Stats::decode_errors));
        add("datagram, bad version", false, version, only(&Stats::decode_errors));
        add("datagram, reserved flag", false, reserved, only(&Stats::decode_errors));
        add("datagram, stream flag", false, stream_bit, only(&Stats::decode_errors));
        // An id of no ring key is what the open reports as a decryption failure.
        add("datagram, unknown key id", false, key_id, only(&Stats::decrypt_failures));
        add("frame, bad magic", true, magic, only(&Stats::decode_errors));
        add("frame, bad version", true, version, only(&Stats::decode_errors));
        add("frame, datagram flag", true, stream_bit, only(&Stats::decode_errors));
        add("frame, unknown key id", true, key_id, only(&Stats::decrypt_failures));
        // Undamaged, the stamp decides.
        add(
            "datagram, intact", false, [](auto&) {}, only(&Stats::replays_dropped));
    }
    for (const auto& c : cases) {
        Node n = make(cfg);
        // Stream rows arrive as data on inbound stream 1, and datagram rows arrive from PEER_ADDR.
        if (c.stream)
            n.handle_stream(T0, io::StreamId::inbound(1), io::StreamEvent{io::StreamEvent::Data{c.bytes}});
        else n.handle_datagram(T0, PEER_ADDR, c.bytes);
        const auto got = n.counters().stats;
        EXPECT_EQ(got, c.want) << c.what << ": " << stats_diff(got, c.want);
    }
}

TEST(NodeDatagram, LeaveCheckRunsOnlyAfterTheSizeAndStampChecks) {
    const auto cfg = config::test_config(true);
    const Peer peer(cfg), wide(cfg, {}, 4096);
    Node n = make(cfg);
    // Admitting a live peer means the leave cannot finish until its gossip is out.
    n.handle_datagram(T0, PEER_ADDR, peer.seal({peer_alive()}, T0_MS, 1));
    ASSERT_EQ(n.table().live(), 1u);
    events(n);

    const auto leave = n.command(T0, Command{Command::Leave{}});
    EXPECT_TRUE(dones(events(n)).empty()) << "a live member must hear of the leave first";
    // Make the completion condition hold without any input running the check.
    P::gossip(n).remove("local");

    std::vector<std::uint8_t> filler;
    // Over the size limit: refused before anything else runs, so the leave stays pending.
    n.handle_datagram(T0, PEER_ADDR, sealed_of_size(wide, cfg.udp_max_payload + 1, T0_MS, 2, filler));
    EXPECT_TRUE(dones(events(n)).empty()) << "oversize datagram ran the leave check";
    // The replay counter confirms this datagram was refused by the stamp check.
    n.handle_datagram(T0, PEER_ADDR, peer.seal({message::Nack{1}}, T0_MS - 2 * WINDOW_MS, 3));
    EXPECT_TRUE(dones(events(n)).empty()) << "stale datagram ran the leave check";
    EXPECT_EQ(n.counters().stats.replays_dropped, 1u);

    // Passing both checks is enough, even when opening then fails.
    std::vector<std::uint8_t> junk(cfg.udp_max_payload, 0x00);
    // Exactly the size limit, so the size check passes. Once past that point the pending leave
    // completes, whether or not the payload opens.
    n.handle_datagram(T0, PEER_ADDR, junk);
    const auto d = dones(events(n));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].id, leave);
    EXPECT_TRUE(d[0].result.has_value());
}

// The addresses Acks went to, in order.
std::vector<SockAddr> ack_targets(Node& n, const Peer& peer) {
    std::vector<SockAddr> out;
    for (auto& t : transmits(n)) {
        auto* d = std::get_if<io::Transmit::Datagram>(&t.v);
        if (!d) continue;
        auto opened = peer.codec.open(false, d->payload);
        if (!opened) continue;
        auto walk = opened->messages();
        while (auto m = walk.next())
            if (std::holds_alternative<message::Ack>(*m)) out.push_back(d->to);
    }
    return out;
}

TEST(NodeDatagram, RepliesGoToTheAddressesInsideTheMessages) {
    // The source address of every datagram below. No message names it, so a reply there would mean
    // the source was used.
    const SockAddr elsewhere = addr(9);
    {
        // Keyed: any named address may be answered; the source is not used.
        const auto cfg = config::test_config(true);
        const Peer peer(cfg);
        Node n = make(cfg);
        transmits(n);
        // The Ping names PEER_ADDR, and the Ack goes there even though the datagram came from
        // elsewhere.
        n.handle_datagram(T0, elsewhere, peer.seal({message::Ping{1, "local", "peer", PEER_ADDR}}));
        EXPECT_EQ(ack_targets(n, peer), std::vector<SockAddr>{PEER_ADDR});
    }
    const auto cfg = config::test_config(false);
    const Peer peer(cfg);
    Node n = make(cfg);
    transmits(n);
    // The Alive comes after the Ping, yet its address is already allowed.
    n.handle_datagram(
        T0, elsewhere,
        peer.seal({message::Ping{1, "local", "newbie", addr(3)}, peer_alive("newbie", addr(3))}));
    EXPECT_EQ(ack_targets(n, peer), std::vector<SockAddr>{addr(3)});
    // An address announced only in an earlier datagram (a claim on the local
    // name, so never admitted) is no longer allowed.
    n.handle_datagram(T0, elsewhere,
                      peer.seal({message::Ping{2, "local", "x", addr(4)}, peer_alive("local", addr(4))}));
    EXPECT_EQ(ack_targets(n, peer), std::vector<SockAddr>{addr(4)});
    // Alone in a later datagram, the same address is not announced anywhere, so no Ack goes out.
    n.handle_datagram(T0, elsewhere, peer.seal({message::Ping{3, "local", "x", addr(4)}}));
    EXPECT_TRUE(ack_targets(n, peer).empty());
    // All three datagrams count as received, including the one that drew no reply.
    EXPECT_EQ(n.counters().stats.packets_received, 3u);
}

TEST(NodeDatagram, UserMessagesComeAfterTheOtherMessages) {
    const auto cfg = config::test_config(false);
    const Peer peer(cfg);
    Node n = make(cfg);
    events(n);
    const std::vector<std::uint8_t> data = {'h', 'i'};
    // The UserDirect is placed before the Alive in the packet, yet the event order below is
    // reversed.
    n.handle_datagram(
        T0, PEER_ADDR,
        peer.seal({message::UserDirect{"local", EPOCH, "peer", EPOCH + 1, data}, peer_alive()}));
    const auto evs = events(n);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Event::MemberJoined>(evs[0].v));
    const auto* u = std::get_if<Event::UserMessage>(&evs[1].v);
    ASSERT_NE(u, nullptr);
    // The sender resolves to "peer" because the join is applied before the user message.
    EXPECT_EQ(u->from.name, "peer");
    EXPECT_EQ(u->data, data);
    EXPECT_FALSE(u->broadcast);
}

// ---------------------------------------------------------------------------
// Streams

TEST(NodeStream, DataOnAnUnknownOutboundIdIsIgnored) {
    const auto cfg = config::test_config(true);
    const Peer peer(cfg);
    Node n = make(cfg);
    transmits(n);
    const auto frame = peer.seal({message::Ping{4, "local", "peer", PEER_ADDR}}, T0_MS, 1, true);
    // Outbound id 99 was never opened by any command, so the frame is neither opened nor counted.
    n.handle_stream(T0, io::StreamId::outbound(99), io::StreamEvent{io::StreamEvent::Data{frame}});
    EXPECT_TRUE(transmits(n).empty());
    EXPECT_EQ(n.counters().stats, Stats{}) << stats_diff(n.counters().stats, Stats{});
}

TEST(NodeStream, InboundFrameGetsExactlyOneEndAfterAnyReply) {
    const auto cfg = config::test_config(true);
    const Peer peer(cfg);
    const auto in5 = io::StreamId::inbound(5);
    // The single record sent in the push-pull row: an Alive for "peer".
    const message::Record rec{peer_alive(), message::State::Alive};

    struct Case {
        const char* what;
        std::vector<std::uint8_t> frame;
        bool reply;
        std::function<void(const Message&)> check_reply;
    };
    const std::vector<Case> cases = {
        {"ping", peer.seal({message::Ping{9, "local", "peer", PEER_ADDR}}, T0_MS, 1, true), true,
         [](const Message& m) {
             const auto* ack = std::get_if<message::Ack>(&m);
             ASSERT_NE(ack, nullptr);
             EXPECT_EQ(ack->seq, 9u);
         }},
        {"push-pull", peer.seal({message::PushPull::from_records(false, std::span(&rec, 1))}, T0_MS, 2, true),
         true,
         [](const Message& m) {
             const auto* pp = std::get_if<message::PushPull>(&m);
             ASSERT_NE(pp, nullptr);
             EXPECT_EQ(pp->record_count(), 2u);  // the local record and the peer just merged
         }},
        {"garbage", std::vector<std::uint8_t>(80, 0x42), false, nullptr},
        {"datagram-flagged packet", peer.seal({message::Nack{1}}, T0_MS, 3, false), false, nullptr},
        {"only an ack", peer.seal({message::Ack{1}}, T0_MS, 4, true), false, nullptr},
    };
    for (const auto& c : cases) {
        Node n = make(cfg);
        transmits(n);
        n.handle_stream(T0, in5, io::StreamEvent{io::StreamEvent::Data{c.frame}});
        const auto out = transmits(n);
        // A reply frame always comes first and the EndStream last. Rows without a reply get only
        // the EndStream.
        ASSERT_EQ(out.size(), c.reply ? 2u : 1u) << c.what;
        const auto* end = std::get_if<io::Transmit::EndStream>(&out.back().v);
        ASSERT_NE(end, nullptr) << c.what;
        EXPECT_EQ(end->stream, in5) << c.what;
        if (!c.reply) continue;
        const auto* f = std::get_if<io::Transmit::StreamFrame>(&out.front().v);
        ASSERT_NE(f, nullptr) << c.what;
        EXPECT_EQ(f->stream, in5) << c.what;
        // Drops the 4-byte prefix the frame carries ahead of the sealed packet before opening it.
        std::vector<std::uint8_t> packet(f->bytes.begin() + 4, f->bytes.end());
        auto opened = peer.codec.open(true, packet);
        ASSERT_TRUE(opened.has_value()) << c.what;
        auto walk = opened->messages();
        auto first = walk.next();
        ASSERT_TRUE(first.has_value()) << c.what;
        c.check_reply(*first);
    }
}

// What each frame check counts and what goes back on the stream. Outbound
// rows first open a join, whose stream is out 0.
TEST(NodeStream, FrameChecksCountAndEndTheStream) {
    const auto cfg = config::test_config(true);
    const Peer peer(cfg);
    const message::Record rec{peer_alive(), message::State::Alive};
    const auto state = [&](std::uint64_t stamp_ms, std::uint64_t salt) {
        return peer.seal({message::PushPull::from_records(false, std::span(&rec, 1))}, stamp_ms, salt, true);
    };
    const std::uint64_t stale_ms = T0_MS - 12 * WINDOW_MS;
    // Stale and with a broken tag. On an inbound stream it counts as a decryption failure, not a
    // replay, and gets no reply: the frame is opened before its stamp is judged.
    auto bad_tag = state(stale_ms, 3);
    bad_tag.back() ^= 1;
    // The expected counts for a served inbound push-pull, a merged outbound reply, and a stale
    // outbound reply that also fails the push-pull.
    Stats served = only(&Stats::packets_received);
    served.push_pulls_served = 1;
    Stats merged = only(&Stats::packets_received);
    merged.push_pulls = 1;
    Stats stale_reply = only(&Stats::replays_dropped);
    stale_reply.push_pull_failures = 1;

    struct Case {
        const char* what;
        bool inbound;
        std::vector<std::uint8_t> frame;
        Stats want;
        std::string sent;           // transmit kinds: D datagram, C connect, F frame, E end
        std::size_t reply_records;  // records in the answered state, if any
    };
    // "inbound stale state" still gets a reply, but with one record: the local one, since the
    // peer's was not merged.
    const std::vector<Case> cases = {
        {"inbound fresh state", true, state(T0_MS, 1), served, "FE", 2},
        {"inbound stale state", true, state(stale_ms, 2), only(&Stats::replays_dropped), "FE", 1},
        {"inbound stale, bad tag", true, bad_tag, only(&Stats::decrypt_failures), "E", 0},
        {"inbound too far ahead", true, state(T0_MS + replay::MAX_AHEAD_MS + 1, 4),
         only(&Stats::replays_dropped), "E", 0},
        {"inbound oversize", true, std::vector<std::uint8_t>(cfg.max_stream_frame + 1, 0x76),
         only(&Stats::decode_errors), "E", 0},
        {"outbound reply", false, state(T0_MS, 5), merged, "E", 0},
        {"outbound stale reply", false, state(stale_ms, 6), stale_reply, "E", 0},
        // Stamped more than a window after the request: asked once more.
        {"outbound late-stamped reply", false, state(T0_MS + WINDOW_MS + 1, 7),
         only(&Stats::packets_received), "CFE", 0},
    };
    for (const auto& c : cases) {
        Node n = make(cfg);
        io::StreamId stream = io::StreamId::inbound(5);
        // Outbound rows open a join first. Its stream is outbound 0, and the frame arrives as that
        // stream's reply.
        if (!c.inbound) {
            n.command(T0, Command{Command::Join{{PEER_ADDR}}});
            stream = io::StreamId::outbound(0);
        }
        transmits(n);
        n.handle_stream(T0, stream, io::StreamEvent{io::StreamEvent::Data{c.frame}});
        const auto got = n.counters().stats;
        EXPECT_EQ(got, c.want) << c.what << ": " << stats_diff(got, c.want);
        const auto out = transmits(n);
        std::string kinds;
        // Maps the transmit variant's index to a letter, which assumes the variant order Datagram,
        // Connect, StreamFrame, EndStream to match the key on the Case field.
        for (const auto& t : out) kinds += "DCFE"[t.v.index()];
        EXPECT_EQ(kinds, c.sent) << c.what;
        ASSERT_FALSE(out.empty()) << c.what;
        // The last transmit ends the stream under test. In the "CFE" row, the connect and frame
        // belong to a new outbound stream.
        EXPECT_EQ(std::get<io::Transmit::EndStream>(out.back().v).stream, stream) << c.what;
        if (c.reply_records) {
            const auto& f = std::get<io::Transmit::StreamFrame>(out.front().v);
            EXPECT_EQ(f.stream, stream) << c.what;
            std::vector<std::uint8_t> packet(f.bytes.begin() + 4, f.bytes.end());
            auto opened = peer.codec.open(true, packet);
            ASSERT_TRUE(opened.has_value()) << c.what;
            auto m = opened->messages().next();
            ASSERT_TRUE(m && std::holds_alternative<message::PushPull>(*m)) << c.what;
            EXPECT_EQ(std::get<message::PushPull>(*m).record_count(), c.reply_records) << c.what;
        }
    }
}

TEST(NodeStream, ReportsOnOutboundStreamsQueueNoEnd) {
    const auto cfg = config::test_config(true);
    // A clean End and a Failed report must be handled the same way.
    for (bool failed : {false, true}) {
        Node n = make(cfg);
        const auto join = n.command(T0, Command{Command::Join{{PEER_ADDR}}});
        transmits(n);
        const auto out0 = io::StreamId::outbound(0);
        ASSERT_TRUE(P::outbound(n).contains(out0));
        io::StreamEvent ev =
            failed ? io::StreamEvent{io::StreamEvent::Failed{}} : io::StreamEvent{io::StreamEvent::End{}};
        // The platform reported the stream over, so the engine queues no EndStream for it. It
        // drops the id and counts one push-pull failure.
        n.handle_stream(T0 + MS, out0, ev);
        EXPECT_TRUE(transmits(n).empty()) << failed;
        EXPECT_FALSE(P::outbound(n).contains(out0)) << failed;
        EXPECT_EQ(n.counters().stats.push_pull_failures, 1u) << failed;
        // Retries remain, so the join is still running.
        EXPECT_TRUE(dones(events(n)).empty()) << failed;
        EXPECT_EQ(P::joins(n).at(join).seeds[0].status, sync::SeedState::RetryScheduled) << failed;
        // A late reply on the forgotten id is ignored too.
        const auto late = Peer(cfg).seal({message::Ack{1}}, T0_MS, 7, true);
        n.handle_stream(T0 + 2 * MS, out0, io::StreamEvent{io::StreamEvent::Data{late}});
        EXPECT_TRUE(transmits(n).empty()) << failed;
    }
}

// ---------------------------------------------------------------------------
// Commands

TEST(NodeCommand, IdsCountUpAndEachGetsOneDone) {
    const auto cfg = config::test_config(false);
    Node n = make(cfg);
    events(n);
    const CommandOutput done{CommandOutput::Done{}};
    using R = event::CommandResult;
    // Wraps a CommandError as a failed CommandResult for comparison with the Done event.
    const auto err = [](CommandError e) { return R(vostrel_platform::unexpected(e)); };

    struct Case {
        Command cmd;
        R want;
    };
    // All rows run in order on one node, so earlier rows set the state for later ones. The Leave
    // rows make every command after them fail with Left.
    std::vector<Case> cases;
    cases.push_back({Command{Command::SetMeta{std::vector<std::uint8_t>(cfg.max_meta_bytes, 7)}}, done});
    cases.push_back({Command{Command::SetMeta{std::vector<std::uint8_t>(cfg.max_meta_bytes + 1, 7)}},
                     err(CommandError::MetaTooLarge)});
    // Without encryption, each key command is refused with NotEncrypted.
    cases.push_back({Command{Command::InstallKey{config::test_key()}}, err(CommandError::NotEncrypted)});
    cases.push_back({Command{Command::UseKey{config::test_key()}}, err(CommandError::NotEncrypted)});
    cases.push_back({Command{Command::RemoveKey{config::test_key()}}, err(CommandError::NotEncrypted)});
    cases.push_back({Command{Command::Broadcast{std::vector<std::uint8_t>(cfg.max_user_broadcast + 1, 1)}},
                     err(CommandError::MessageTooLarge)});
    cases.push_back({Command{Command::Send{"nobody", {1}, 0}}, err(CommandError::NotAMember)});
    // Oversize and aimed at a non-member, this reports MessageTooLarge, so the size check runs
    // before the membership check.
    cases.push_back(
        {Command{Command::Send{"nobody", std::vector<std::uint8_t>(cfg.max_user_message + 1, 1), 0}},
         err(CommandError::MessageTooLarge)});
    // A join whose only seed is the node's own address completes at once with Joined{0}.
    cases.push_back({Command{Command::Join{{LOCAL_ADDR}}}, CommandOutput{CommandOutput::Joined{0}}});
    cases.push_back({Command{Command::Broadcast{{1, 2, 3}}}, done});
    cases.push_back({Command{Command::Leave{}}, done});  // no live member: at once
    // A second Leave also completes with Done.
    cases.push_back({Command{Command::Leave{}}, done});
    cases.push_back({Command{Command::Join{{PEER_ADDR}}}, err(CommandError::Left)});
    cases.push_back({Command{Command::SetMeta{{}}}, err(CommandError::Left)});
    cases.push_back({Command{Command::Send{"nobody", {1}, 0}}, err(CommandError::Left)});
    cases.push_back({Command{Command::Broadcast{{1}}}, err(CommandError::Left)});

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto id = n.command(T0, std::move(cases[i].cmd));
        // Ids start at 0 and rise by one per command, refused ones included. Each command gets
        // exactly one CommandDone carrying that id.
        EXPECT_EQ(id, i);
        const auto d = dones(events(n));
        ASSERT_EQ(d.size(), 1u) << "command " << i;
        EXPECT_EQ(d[0].id, i);
        EXPECT_EQ(d[0].result, cases[i].want) << "command " << i;
    }
    // Two oversized user messages counted; one accepted broadcast.
    EXPECT_EQ(n.counters().stats.user_messages_too_large, 2u);
    EXPECT_EQ(n.counters().stats.user_messages_sent, 1u);
    EXPECT_EQ(n.local_member().state, message::State::Left);
}

TEST(NodeCommand, LeftRulesWithAPendingLeave) {
    const auto cfg = config::test_config(true);
    const Peer peer(cfg);
    Node n = make(cfg);
    n.handle_datagram(T0, PEER_ADDR, peer.seal({peer_alive()}, T0_MS, 1));
    ASSERT_EQ(n.table().live(), 1u);
    events(n);
    using R = event::CommandResult;
    const auto err = [](CommandError e) { return R(vostrel_platform::unexpected(e)); };
    const CommandOutput done{CommandOutput::Done{}};

    // The seed at addr(3) never answers, so the join stays pending.
    const auto join = n.command(T0, Command{Command::Join{{addr(3)}}});
    EXPECT_TRUE(dones(events(n)).empty());
    const auto leave = n.command(T0, Command{Command::Leave{}});
    {
        // The running join fails at once; the leave waits for its gossip.
        const auto d = dones(events(n));
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].id, join);
        EXPECT_EQ(d[0].result, err(CommandError::Left));
    }
    const auto k2 = other_key(2);
    struct Case {
        Command cmd;
        R want;
    };
    std::vector<Case> cases;
    // A second Leave while the first is pending completes at once with Done.
    cases.push_back({Command{Command::Leave{}}, done});
    cases.push_back({Command{Command::Join{{addr(3)}}}, err(CommandError::Left)});
    cases.push_back({Command{Command::SetMeta{{1}}}, err(CommandError::Left)});
    cases.push_back({Command{Command::Send{"peer", {1}, 0}}, err(CommandError::Left)});
    cases.push_back({Command{Command::Broadcast{{1}}}, err(CommandError::Left)});
    // Key commands still work after a leave. The ring ends up with k2 in use and the test key
    // removed.
    cases.push_back({Command{Command::InstallKey{k2}}, done});
    cases.push_back({Command{Command::UseKey{k2}}, done});
    cases.push_back({Command{Command::RemoveKey{config::test_key()}}, done});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto id = n.command(T0, std::move(cases[i].cmd));
        // Ids continue to count from the pending leave's id.
        EXPECT_EQ(id, leave + 1 + i);
        const auto d = dones(events(n));
        ASSERT_EQ(d.size(), 1u) << "command " << id;
        EXPECT_EQ(d[0].id, id);
        EXPECT_EQ(d[0].result, cases[i].want) << "command " << id;
    }
    EXPECT_EQ(n.key_ids(), std::vector<packet::KeyId>{k2.id()});
    // The refused SetMeta left both the incarnation and the meta untouched.
    EXPECT_EQ(n.local_member().incarnation, 0u);
    EXPECT_EQ(n.local_member().meta, std::vector<std::uint8_t>{});
}

TEST(NodeCommand, SetMetaRaisesTheIncarnationAndWraps) {
    const auto cfg = config::test_config(false);
    struct Case {
        std::uint32_t from, to;
    };
    // The last row starts at the largest 32-bit value and wraps to 0.
    for (const auto& c : {Case{0, 1}, Case{41, 42}, Case{4294967295u, 0}}) {
        Node n = make(cfg);
        // Sets the starting incarnation directly, skipping any commands.
        P::local(n).incarnation = c.from;
        const std::vector<std::uint8_t> meta(cfg.max_meta_bytes, 0x5C);
        n.command(T0, Command{Command::SetMeta{meta}});
        EXPECT_EQ(n.local_member().incarnation, c.to) << c.from;
        EXPECT_EQ(n.local_member().meta, meta);
        // The new record is what gets gossiped.
        ASSERT_EQ(P::gossip(n).size(), 1u);
        const auto& g = P::gossip(n).queue().begin()->second.gossip;
        EXPECT_EQ(g.incarnation, c.to);
        EXPECT_EQ(g.meta, meta);
        EXPECT_EQ(g.kind, broadcast::Gossip::Kind::Alive);
        // Too large changes nothing and counts nothing.
        n.command(T0, Command{Command::SetMeta{std::vector<std::uint8_t>(cfg.max_meta_bytes + 1, 1)}});
        EXPECT_EQ(n.local_member().incarnation, c.to);
        EXPECT_EQ(n.local_member().meta, meta);
        // Unlike user messages that are too large, oversize meta moves no counter.
        EXPECT_EQ(n.counters().stats, Stats{});
    }
}

TEST(NodeCommand, KeyCommandErrors) {
    const auto cfg = config::test_config(true);
    Node n = make(cfg);
    events(n);
    const auto k2 = other_key(2), k3 = other_key(3);
    using R = event::CommandResult;
    const auto err = [](CommandError e) { return R(vostrel_platform::unexpected(e)); };
    const CommandOutput done{CommandOutput::Done{}};
    struct Case {
        Command cmd;
        R want;
    };
    std::vector<Case> cases;
    // Order matters. UseKey of an uninstalled key fails first. Removing the only key is LastKey.
    // After k2 is installed, the test key is still in use (KeyInUse) until UseKey k2 frees it for
    // removal.
    cases.push_back({Command{Command::UseKey{k3}}, err(CommandError::KeyNotInstalled)});
    cases.push_back({Command{Command::RemoveKey{config::test_key()}}, err(CommandError::LastKey)});
    cases.push_back({Command{Command::InstallKey{k2}}, done});
    cases.push_back({Command{Command::RemoveKey{config::test_key()}}, err(CommandError::KeyInUse)});
    cases.push_back({Command{Command::UseKey{k2}}, done});
    cases.push_back({Command{Command::RemoveKey{config::test_key()}}, done});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        n.command(T0, std::move(cases[i].cmd));
        const auto d = dones(events(n));
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].result, cases[i].want) << "command " << i;
    }
    EXPECT_EQ(n.key_ids(), std::vector<packet::KeyId>{k2.id()});
    // The header check the engine exposes lists exactly the ids left in the ring.
    EXPECT_EQ(n.header_check().ids, std::optional(std::vector<packet::KeyId>{k2.id()}));
}

TEST(NodeCommand, ErrorTexts) {
    const std::vector<std::pair<CommandError, const char*>> cases = {
        {CommandError::MetaTooLarge, "metadata larger than max_meta_bytes"},
        {CommandError::JoinFailed, "no seed answered"},
        {CommandError::Left, "this node has left the cluster"},
        {CommandError::NotEncrypted, "this node runs without encryption and has no keys"},
        {CommandError::KeyNotInstalled, "key is not installed"},
        {CommandError::KeyInUse, "key is the one in use"},
        {CommandError::LastKey, "key is the last one installed"},
        {CommandError::MessageTooLarge, "message larger than max_user_message or max_user_broadcast"},
        {CommandError::NotAMember, "not a live member at that epoch"},
    };
    // The int value of the error labels any failing row.
    for (const auto& [e, text] : cases) EXPECT_STREQ(event::text(e), text) << int(e);
}

TEST(NodeStreamId, DebugText) {
    // The top bit marks an inbound id and the lower 63 bits are its number. All ones therefore
    // prints as inbound 9223372036854775807, which is 2^63 − 1.
    const std::vector<std::pair<std::uint64_t, const char*>> cases = {
        {7, "StreamId(out 7)"},
        {0, "StreamId(out 0)"},
        {(std::uint64_t{1} << 63) + 5, "StreamId(in 5)"},
        {~std::uint64_t{0}, "StreamId(in 9223372036854775807)"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(io::StreamId{v}.debug(), text);
}

// ---------------------------------------------------------------------------
// poll_timeout

constexpr std::uint64_t TICK = T0 + 100 * SEC;
// EARLY and EARLIER are both before TICK, and EARLIER is before EARLY, so the expected value shows
// which deadline was taken into account.
constexpr std::uint64_t EARLY = T0 + 50 * SEC;
constexpr std::uint64_t EARLIER = T0 + 40 * SEC;

TEST(NodePollTimeout, EveryKindOfDeadline) {
    auto cfg = config::test_config(false);
    // Disabled, so push-pull and reconnect add no deadlines unless a row sets them.
    cfg.push_pull_interval = Duration{};
    cfg.reconnect_interval = Duration{};

    // A probe round due at EARLY. Rows show its deadline counts only while it is neither acked nor
    // past its indirect stage.
    const auto round = [](bool acked, bool indirect) {
        return [=](Node& n) {
            probe::Probe p;
            p.target = "peer";
            p.deadline = EARLY;
            p.acked = acked;
            p.indirect_sent = indirect;
            P::probe(n) = p;
        };
    };
    // A relay at outbound key 3 that ends at EARLY. A pending nack time is counted when set.
    const auto relay = [](std::optional<std::uint64_t> nack_at) {
        return [=](Node& n) {
            probe::Relay r;
            r.nack_at = nack_at;
            r.deadline = EARLY;
            P::relays(n)[3] = r;
        };
    };
    // A pending join with one seed retrying at EARLY. Rows show the retry counts only while the
    // seed is RetryScheduled and no seed has answered.
    const auto join = [](sync::SeedState::Status status, std::uint64_t answered) {
        return [=](Node& n) {
            sync::PendingJoin j;
            sync::SeedState s;
            s.status = status;
            s.retry_at = EARLY;
            j.seeds = {s};
            j.answered = answered;
            P::joins(n)[0] = j;
        };
    };
    struct Case {
        const char* what;
        std::function<void(Node&)> setup;
        std::uint64_t want;
    };
    const std::vector<Case> cases = {
        {"probe tick alone", [](Node&) {}, TICK},
        {"round in flight", round(false, false), EARLY},
        {"round acked", round(true, false), TICK},
        {"round past its indirect stage", round(false, true), TICK},
        {"relay with a nack due", relay(EARLIER), EARLIER},
        {"relay without a nack", relay(std::nullopt), EARLY},
        {"suspicion",
         [](Node& n) {
             suspicion::Suspicion s;
             s.deadline = EARLY;
             P::suspicions(n).emplace("peer", s);
         },
         EARLY},
        {"outbound stream",
         [](Node& n) {
             sync::Outbound o;
             o.deadline = EARLY;
             P::outbound(n)[io::StreamId::outbound(0)] = o;
         },
         EARLY},
        {"seed retry, nobody answered", join(sync::SeedState::RetryScheduled, 0), EARLY},
        {"seed retry, another seed answered", join(sync::SeedState::RetryScheduled, 1), TICK},
        {"seed in flight", join(sync::SeedState::InFlight, 0), TICK},
        {"push-pull round", [](Node& n) { P::push_pull_at(n) = EARLY; }, EARLY},
        {"reconnect round", [](Node& n) { P::reconnect_at(n) = EARLY; }, EARLY},
        {"gossip with both queues empty", [](Node& n) { P::gossip_at(n) = T0; }, TICK},
        {"gossip with member gossip queued",
         [](Node& n) {
             P::gossip_at(n) = EARLY;
             P::gossip(n).push_with(broadcast::Gossip::dead("peer", "local", 1, 1), 20, false);
         },
         EARLY},
        {"gossip with a user broadcast queued",
         [](Node& n) {
             P::gossip_at(n) = EARLY;
             P::user_queue(n).queue.emplace(user::Rank{0, 0},
                                            user::Queued{user::Broadcast{"local", {1}, EPOCH, 1}, 30});
         },
         EARLY},
        {"the earliest of several",
         [&](Node& n) {
             round(false, false)(n);
             P::reconnect_at(n) = EARLIER + 1;
             relay(std::nullopt)(n);
             P::push_pull_at(n) = EARLIER;
         },
         EARLIER},
    };
    // A fresh engine for each row.
    for (const auto& c : cases) {
        Node n = make(cfg);
        // A quiet node: nothing queued, only the probe tick scheduled.
        P::gossip(n).remove("local");
        P::probe_at(n) = TICK;
        // Confirms that neither push-pull nor reconnect schedules anything before a row's setup.
        ASSERT_FALSE(P::push_pull_at(n) || P::reconnect_at(n));
        c.setup(n);
        EXPECT_EQ(n.poll_timeout(), c.want) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Determinism

// Five peers announce themselves, then the timer runs for 20 s; everything
// the engine sends is recorded.
std::vector<std::string> drive(bool keyed, std::uint64_t seed) {
    const auto cfg = config::test_config(keyed);
    const Peer peer(cfg);
    // Seed varies by call, while the random bytes stay fixed at salt 9, so any difference between
    // runs comes from the seed.
    Node n = make(cfg, T0, seed, random_bytes(9));
    std::vector<std::string> log;
    const auto record = [&] {
        for (auto& t : transmits(n)) {
            std::visit(
                [&](const auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    // One log line per transmit: a kind letter, then the address or stream text,
                    // then the raw bytes as a string. Equal logs therefore mean byte-identical
                    // output in the same order.
                    if constexpr (std::is_same_v<T, io::Transmit::Datagram>)
                        log.push_back("D " + x.to.to_string() + " " +
                                      std::string(x.payload.begin(), x.payload.end()));
                    else if constexpr (std::is_same_v<T, io::Transmit::Connect>)
                        log.push_back("C " + x.to.to_string() + " " + x.stream.debug());
                    else if constexpr (std::is_same_v<T, io::Transmit::StreamFrame>)
                        log.push_back("F " + x.stream.debug() + " " +
                                      std::string(x.bytes.begin(), x.bytes.end()));
                    else log.push_back("E " + x.stream.debug());
                },
                t.v);
        }
    };
    record();
    const std::string names[] = {"p2", "p3", "p4", "p5", "p6"};
    for (std::uint8_t i = 0; i < 5; ++i) {
        // Peer i sends from its own address at i ms after T0, with stamp T0_MS + i and salt i, so
        // every packet is fresh and distinct.
        n.handle_datagram(T0 + i * MS, addr(2 + i),
                          peer.seal({peer_alive(names[i], addr(2 + i))}, T0_MS + i, i));
        record();
    }
    // Runs the timer every 50 ms from T0 to T0 + 20 s inclusive, which is 401 calls.
    for (std::uint64_t t = T0; t <= T0 + 20 * SEC; t += 50 * MS) {
        n.handle_timeout(t);
        record();
    }
    return log;
}

TEST(NodeDeterminism, SameSeedSameBytes) {
    for (bool keyed : {false, true}) {
        // Two runs with the same seed must produce equal logs, and a run with a seed one higher
        // must differ, both with and without encryption.
        const auto a = drive(keyed, 1234), b = drive(keyed, 1234), c = drive(keyed, 1235);
        EXPECT_GT(a.size(), 20u) << keyed;
        EXPECT_EQ(a, b) << keyed;
        EXPECT_NE(a, c) << keyed;
    }
}

// ---------------------------------------------------------------------------
// Allocation

// A keyed engine that has admitted the peer, drained, and messages that
// need no answer and raise no event: an Ack nobody waits for and a Nack for
// no round.
struct QuietReceiver {
    // Members are initialized in declaration order: cfg first, then peer and n, which both read
    // cfg.
    config::Config cfg = config::test_config(true);
    Peer peer{cfg};
    Node n = make(cfg);
    std::vector<Message> quiet = {message::Ack{12345}, message::Nack{777}};

    // Admits the peer, then drains the transmits and events that admission queued.
    QuietReceiver() {
        n.handle_datagram(T0, PEER_ADDR, peer.seal({peer_alive()}, T0_MS, 1));
        transmits(n);
        events(n);
    }
};

TEST(NodeAllocation, KeyedReceiveAllocatesNothingAfterWarmUp) {
    QuietReceiver r;
    // Equal sizes, so the warm-up packet needs every buffer the measured one does.
    const auto warm = r.peer.seal(r.quiet, T0_MS + 1, 2);
    const auto measured = r.peer.seal(r.quiet, T0_MS + 2, 3);
    ASSERT_EQ(warm.size(), measured.size());
    // The warm-up sizes the scratch buffer.
    r.n.handle_datagram(T0 + MS, PEER_ADDR, warm);
    std::size_t allocations = 0;
    {
        // Only allocations while the counter is in scope are counted: exactly one datagram.
        vostrel_test::AllocationCount count;
        r.n.handle_datagram(T0 + 2 * MS, PEER_ADDR, measured);
        allocations = count.count();
    }
    EXPECT_EQ(allocations, 0u);
    // Three received: the admission Alive, the warm-up packet and the measured packet.
    EXPECT_EQ(r.n.counters().stats.packets_received, 3u);
    EXPECT_TRUE(transmits(r.n).empty());
    EXPECT_TRUE(events(r.n).empty());
}

// Gossip about members already known, as probes piggy-back it: decoded,
// looked up and found to add nothing, with no allocation.
TEST(NodeAllocation, KnownGossipAllocatesNothing) {
    for (bool keyed : {false, true}) {
        const auto cfg = config::test_config(keyed);
        const Peer peer(cfg);
        Node n = make(cfg);
        // Names too long for a string's inline buffer: a copy of one would
        // allocate.
        std::vector<std::string> names;
        for (int i = 0; i < 18; ++i) names.push_back("a-member-of-the-cluster-" + std::to_string(i));
        std::vector<Message> gossip;
        for (std::uint8_t i = 0; i < 18; ++i) gossip.push_back(peer_alive(names[i], addr(10 + i)));
        // The first packet admits all 18 members. The later packets repeat the same gossip, which
        // adds nothing new.
        n.handle_datagram(T0, PEER_ADDR, peer.seal(gossip, T0_MS, 1));
        ASSERT_EQ(n.table().live(), 18u) << keyed;
        transmits(n);
        events(n);
        const auto warm = peer.seal(gossip, T0_MS + 1, 2);
        const auto measured = peer.seal(gossip, T0_MS + 2, 3);
        n.handle_datagram(T0 + MS, PEER_ADDR, warm);
        // Taken after the warm-up, so only the measured packet's effect is compared.
        const auto before = n.counters().stats;
        std::size_t allocations = 0;
        {
            vostrel_test::AllocationCount count;
            n.handle_datagram(T0 + 2 * MS, PEER_ADDR, measured);
            allocations = count.count();
        }
        EXPECT_EQ(allocations, 0u) << keyed;
        EXPECT_EQ(n.counters().stats.packets_received, before.packets_received + 1) << keyed;
        EXPECT_TRUE(transmits(n).empty()) << keyed;
        EXPECT_TRUE(events(n).empty()) << keyed;
    }
}

// A long stream of stamped datagrams: once the replay floor trails the clock
// by its window, the stamp set recycles what the floor frees.
TEST(NodeAllocation, SteadyKeyedReceiveAllocatesNothing) {
    QuietReceiver r;
    constexpr std::uint64_t STEP_MS = 10;
    // 6000 packets at 10 ms apart span 60 s.
    constexpr std::uint64_t WARM = 6000;  // 60 s of traffic, twice the replay window
    constexpr std::uint64_t MEASURED = 6000;
    std::vector<std::vector<std::uint8_t>> packets;
    // All packets are sealed before measuring, so no sealing work falls inside the counted scope.
    packets.reserve(WARM + MEASURED);
    for (std::uint64_t k = 1; k <= WARM + MEASURED; ++k)
        packets.push_back(r.peer.seal(r.quiet, T0_MS + k * STEP_MS, 10 + k));
    for (std::uint64_t k = 1; k <= WARM; ++k)
        r.n.handle_datagram(T0 + k * STEP_MS * MS, PEER_ADDR, packets[k - 1]);
    std::size_t allocations = 0;
    {
        vostrel_test::AllocationCount count;
        for (std::uint64_t k = WARM + 1; k <= WARM + MEASURED; ++k)
            r.n.handle_datagram(T0 + k * STEP_MS * MS, PEER_ADDR, packets[k - 1]);
        allocations = count.count();
    }
    EXPECT_EQ(allocations, 0u);
    // One admission packet plus 12000 quiet ones, all received.
    EXPECT_EQ(r.n.counters().stats.packets_received, 1 + WARM + MEASURED);
    // None of the 12000 was refused as a replay.
    EXPECT_EQ(r.n.counters().stats.replays_dropped, 0u);
}

}  // namespace
