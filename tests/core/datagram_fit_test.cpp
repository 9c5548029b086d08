// A property over random engines and random queues: whatever the engine
// packs into a datagram fits the payload budget and the datagram limit, and
// the sizes it packed by (counted without writing) are the sizes written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "proto/wire.hpp"

namespace {

namespace core = vostrel_core;
namespace msg = vostrel_proto::message;
namespace wire = vostrel_proto::wire;
using core::Command;
using core::broadcast::Gossip;
using core::io::Transmit;
using vostrel_platform::SockAddr;
using vostrel_test::Bytes;
using vostrel_test::MS;
using vostrel_test::SEC;
using Peek = core::Peek<core::GossipView>;

// The tag is 16 bytes, and it is present only when the configuration has keys. check_datagrams
// uses it to find where the clear payload ends inside the opened packet.
constexpr std::size_t TAG = 16;  // the keyed packet's trailing Poly1305 tag

// Wraps one 64-bit Mersenne Twister. Every helper draws from the same generator, so for a given
// seed the order of calls fixes the whole run, and any seed replays exactly.
struct Random {
    std::mt19937_64 g;
    // Returns a value uniform in [0, n-1]. When n is 0 it returns 0, because n - 1 would wrap to
    // the largest uint64_t and the range would cover every value.
    std::uint64_t below(std::uint64_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(g);
    }
    // Both bounds are inclusive. For example, between(1, 20) is 1 + below(20), which gives 1 to
    // 20. It needs lo <= hi.
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
    bool coin() { return below(2) == 0; }

    // 1 to 64 bytes, mostly short, now and then the longest.
    std::string name() {
        const std::size_t n = below(4) == 0 ? 64 : between(1, 20);
        std::string s;
        // Names use lowercase ASCII letters only.
        for (std::size_t i = 0; i < n; ++i) s.push_back(char('a' + below(26)));
        return s;
    }
    Bytes bytes(std::size_t max) {
        // One draw in three is exactly max bytes long; the rest are uniform over 0..max, so an
        // empty vector is possible. With max 0 the result is always empty.
        Bytes b(below(3) == 0 ? max : below(max + 1));
        for (auto& x : b) x = std::uint8_t(g());
        return b;
    }
    SockAddr addr() {
        if (coin())
            return SockAddr::v4({10, std::uint8_t(g()), std::uint8_t(g()), std::uint8_t(g())},
                                std::uint16_t(g()));
        std::array<std::uint8_t, 16> ip;
        for (auto& x : ip) x = std::uint8_t(g());
        return SockAddr::v6(ip, std::uint16_t(g()));
    }
    // Half the draws are 0. The other half are odd, so that branch never gives 0.
    std::uint64_t epoch() { return coin() ? 0 : g() | 1; }
};

// A valid configuration with the limits drawn at random.
core::config::Config draw_config(Random& r) {
    // Draws again until validate() accepts. If no draw could ever validate, this would never
    // return.
    for (;;) {
        auto c = core::config::test_config(r.coin());
        c.udp_max_payload = r.between(300, 1500);
        // below(udp_max_payload / 2) keeps both limits strictly under half the payload limit. For
        // example, a 300-byte limit allows at most 149 bytes each.
        c.max_meta_bytes = r.below(c.udp_max_payload / 2);
        c.max_user_broadcast = r.below(c.udp_max_payload / 2);
        c.push_pull_interval = core::Duration{};
        c.reconnect_interval = core::Duration{};
        if (c.validate()) return c;
    }
}

// A Driver whose clock steps by MS per input, with the engine's epoch at 5000. salt makes each fed
// packet's nonce unique.
struct Engine : vostrel_test::Driver {
    std::uint64_t salt = 0;
    // Names are appended in feed order and never removed, so they can outlive their table entries.
    std::vector<std::string> names;  // admitted members

    explicit Engine(core::config::Config c, std::uint64_t seed) : Driver(std::move(c), MS, 5000, seed) {}

    // A random member still in the table (reclaim may have taken some).
    const core::member::Member* pick(Random& r) {
        // names is never empty here, because the test feeds at least one member first.
        const auto& n = names[r.below(names.size())];
        const auto* entry = node.table().find(n);
        // Returns nullptr for a reclaimed name; each caller then skips its round.
        return entry ? &entry->member : nullptr;
    }
    void feed(const std::vector<msg::Message>& ms, const SockAddr& from) {
        // The salt is incremented before use, so it starts at 1. The stamp is now / MS + 1, and
        // datagram() adds step (MS) before handling. So the stamp equals the handling time in
        // milliseconds.
        datagram(vostrel_test::seal(codec, false, ms, vostrel_test::stamped_nonce(now / MS + 1, ++salt)),
                 from);
    }
};

// Checks every datagram sent since the last call; returns how many.
std::size_t check_datagrams(Engine& e) {
    const auto& cfg = e.cfg;
    const std::size_t overhead = e.codec.overhead();
    // The budget is what remains of udp_max_payload after the codec's fixed overhead.
    const std::uint64_t budget = core::config::payload_budget(cfg.udp_max_payload, overhead);
    std::size_t seen = 0;
    for (auto& t : vostrel_test::transmits(e.node)) {
        const auto* d = std::get_if<Transmit::Datagram>(&t.v);
        if (!d) continue;
        ++seen;
        const auto& packet = d->payload;
        EXPECT_LE(packet.size(), cfg.udp_max_payload);
        const auto opened = vostrel_test::open_sent(e.codec, false, packet);
        Bytes written;
        wire::Writer w(written);
        // The writer starts with the message count as a varint. written therefore includes that
        // prefix, while counted below sums only the message encodings.
        w.put_varint(std::uint32_t(opened.messages.size()));
        std::uint64_t counted = 0;
        for (const auto& m : opened.messages) {
            // Each message is written for real and also through a byte Count. The Count and
            // encoded_len() must both equal what the writer actually appended.
            const std::size_t before = written.size();
            msg::put_message(w, m);
            wire::Count c;
            msg::put_message(c, m);
            EXPECT_EQ(c.total(), written.size() - before) << "type " << int(m.type_byte());
            EXPECT_EQ(m.encoded_len(), written.size() - before) << "type " << int(m.type_byte());
            counted += m.encoded_len();
        }
        // The engine's budget covers the message encodings only; the count prefix is not part of
        // it.
        EXPECT_LE(counted, budget);
        // The payload sits between the header and, when keyed, the tag.
        const std::size_t trailer = cfg.keys ? TAG : 0;
        // overhead covers the header and, when keyed, the tag. What remains is exactly the count
        // prefix plus the messages.
        EXPECT_EQ(packet.size(), overhead + written.size());
        // Slicing is done only when the sizes agree, so the iterators stay inside the buffer; a
        // mismatch has already been recorded as a failure.
        if (packet.size() == overhead + written.size()) {
            const auto& plain = *opened.bytes;  // opened in place: the payload in clear
            // Worked example: keyed, with 100 written bytes, the payload is [end - 116, end - 16).
            const Bytes payload(plain.end() - std::ptrdiff_t(trailer + written.size()),
                                plain.end() - std::ptrdiff_t(trailer));
            EXPECT_EQ(payload, written) << "the engine's bytes are the writer's";
        }
    }
    return seen;
}

TEST(DatagramFit, RandomQueuesAlwaysFitTheBudgetAndCountsMatchTheWriter) {
    std::size_t datagrams = 0;
    // Runs 150 seeds. Each draws a configuration, admits 1 to 12 members, then does 40 random
    // actions, checking the datagrams after every action.
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE(seed);
        Random r{std::mt19937_64(seed)};
        const auto cfg = draw_config(r);
        Engine e(cfg, seed);
        // Members with long names and large metadata.
        const std::size_t members = r.between(1, 12);
        for (std::size_t i = 0; i < members; ++i) {
            // The index suffix makes the names distinct. Trimming from the front keeps that
            // suffix: a 64-letter name plus "11" is 66 bytes, and the first 2 are erased.
            std::string name = r.name() + std::to_string(i);
            if (name.size() > 64) name.erase(0, name.size() - 64);
            const Bytes meta = r.bytes(cfg.max_meta_bytes);
            msg::Alive a =
                vostrel_test::alive(name, vostrel_test::at(int(10 + i)), std::uint32_t(r.g()), r.epoch());
            a.meta = msg::Bytes(meta.data(), meta.size());
            e.feed({a}, vostrel_test::at(int(10 + i)));
            e.names.push_back(std::move(name));
        }
        // The engine must have admitted at least one member, so pick() has entries to look up.
        ASSERT_GT(e.node.table().size(), 0u);

        for (int round = 0; round < 40; ++round) {
            // There are eight actions, and each is equally likely.
            switch (r.below(8)) {
                case 0: {  // a random claim straight into the queue
                    Gossip g;
                    const auto kind = r.below(3);
                    g.kind = kind == 0   ? Gossip::Kind::Alive
                             : kind == 1 ? Gossip::Kind::Suspect
                                         : Gossip::Kind::Dead;
                    g.name = r.name();
                    g.accuser = r.name();
                    if (g.kind == Gossip::Kind::Alive) {
                        g.meta = r.bytes(cfg.max_meta_bytes);
                        g.addr = r.addr();
                    }
                    g.epoch = r.epoch();
                    g.incarnation = std::uint32_t(r.g());
                    // Puts the claim straight into the gossip queue through Peek, without going
                    // through message handling.
                    Peek::queue(e.node, std::move(g), r.below(4) == 0);
                    break;
                }
                case 1: e.command(Command{Command::Broadcast{r.bytes(cfg.max_user_broadcast)}}); break;
                case 2: {  // a member's broadcast, forwarded on
                    const auto* m = e.pick(r);
                    if (!m) break;
                    const Bytes data = r.bytes(cfg.max_user_broadcast);
                    const std::string origin = m->name;
                    // Shifting right by 1 keeps the value below 2^63. The broadcast arrives from
                    // the member's own address and carries its epoch.
                    e.feed({msg::UserBroadcast{origin, m->epoch, r.g() >> 1,
                                               msg::Bytes(data.data(), data.size())}},
                           m->addr);
                    break;
                }
                case 3: {  // a ping to answer, with gossip riding along
                    const auto* m = e.pick(r);
                    if (!m) break;
                    const std::string sender = m->name;
                    // "self" is the name create_self gives the engine.
                    e.feed({msg::Ping{std::uint32_t(r.g()), "self", sender, m->addr}}, m->addr);
                    break;
                }
                case 4: {  // a probe for someone else
                    const auto* req = e.pick(r);
                    // req and target may be the same member.
                    const auto* target = e.pick(r);
                    if (!req || !target) break;
                    const std::string name = target->name;
                    e.feed({msg::IndirectPing{std::uint32_t(r.g()), name, target->addr, req->addr, r.coin()}},
                           req->addr);
                    break;
                }
                case 5: {  // a direct message, by datagram when it fits
                    const auto& to = e.names[r.below(e.names.size())];
                    // The size can reach the whole udp_max_payload, so some of these sends cannot
                    // fit in a datagram.
                    e.command(Command{Command::Send{to, r.bytes(cfg.udp_max_payload), 0}});
                    break;
                }
                case 6: Peek::round(e.node); break;
                // Advances the clock by 1 to 1500 ms and fires whatever timers are due.
                case 7: e.timeout(e.now + r.between(1, 1500) * MS); break;
            }
            // Events are drained and dropped; only transmits are checked.
            vostrel_test::events(e.node);
            datagrams += check_datagrams(e);
            // Stops at the first failure, so later seeds do not pile more output onto it.
            if (testing::Test::HasFailure()) return;
        }
    }
    // Over all seeds, more than 1500 datagrams must have been checked, so the property was not
    // vacuous.
    EXPECT_GT(datagrams, 1500u) << "the property was tried on enough datagrams";
}

}  // namespace
