// A node advertising a scoped IPv6 address: the wire carries neither scope id
// nor flow info, so its own address comes back without them and must still
// be recognised as its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_support.hpp"

namespace {

namespace core = vostrel_core;
namespace msg = vostrel_proto::message;
using core::Command;
using core::io::Transmit;
using vostrel_test::alive;
using vostrel_test::Bytes;
using vostrel_test::MS;
using vostrel_test::SEC;
using vostrel_platform::SockAddr;

std::array<std::uint8_t, 16> link_local(std::uint8_t last) {
    std::array<std::uint8_t, 16> ip{};
    ip[0] = 0xFE, ip[1] = 0x80, ip[15] = last;
    return ip;
}

// fe80::1%2 with flow info, as the network node may advertise it.
const SockAddr LOCAL = SockAddr::v6(link_local(1), 7946, 0x5A5A, 2);
const SockAddr PEER = SockAddr::v6(link_local(2), 7946, 0, 2);
constexpr std::uint64_t EPOCH = 4000;

struct Scoped {
    core::config::Config cfg = core::config::test_config(false);
    vostrel_proto::packet::Codec codec = vostrel_test::peer_codec(cfg);
    core::Node node = create();
    std::uint64_t now = MS;

    core::Node create() {
        const std::array<std::uint8_t, 32> random{};
        auto n = core::Node::create(cfg, core::Identity{"self", {}, LOCAL, EPOCH}, MS, 3, random);
        if (!n) throw std::runtime_error(n.error().text());
        return std::move(*n);
    }
    void feed(const Bytes& packet) { node.handle_datagram(now += MS, PEER, packet); }
    void feed(const std::vector<msg::Message>& ms) { feed(vostrel_test::seal(codec, false, ms)); }
    std::vector<Transmit> out() { return vostrel_test::transmits(node); }
};

TEST(SelfAddress, ScopedAdvertiseAddressKnowsItsOwnEcho) {
    Scoped s;
    s.feed({alive("b", PEER, 0, 100)});
    vostrel_test::events(s.node);
    s.out();
    // The node's own gossip, as it went out, handed back by a peer.
    s.node.handle_timeout(s.now += SEC);
    std::vector<Bytes> sent;
    for (auto& t : s.out())
        if (auto* d = std::get_if<Transmit::Datagram>(&t.v)) sent.push_back(d->payload);
    ASSERT_FALSE(sent.empty());
    const auto opened = vostrel_test::open_sent(s.codec, false, sent.front());
    const auto claims = opened.all<msg::Alive>();
    const auto own =
        std::find_if(claims.begin(), claims.end(), [](const msg::Alive& a) { return a.name == "self"; });
    ASSERT_NE(own, claims.end());
    ASSERT_NE(own->addr, LOCAL) << "the wire dropped scope and flow info";
    for (const auto& packet : sent) s.feed(packet);
    EXPECT_EQ(s.node.counters().stats.name_conflicts, 0u);
    EXPECT_TRUE(vostrel_test::events(s.node).empty());

    // A newer claim from that address is refuted, not taken for a conflict.
    s.feed({alive("self", LOCAL, 5, EPOCH)});
    EXPECT_EQ(s.node.counters().stats.name_conflicts, 0u);
    EXPECT_EQ(s.node.counters().stats.refutations, 1u);
    EXPECT_EQ(s.node.local_member().incarnation, 6u);
    EXPECT_EQ(s.node.local_member().addr, LOCAL) << "the advertised address keeps its scope";

    // Another address on the same link still conflicts.
    s.feed({alive("self", SockAddr::v6(link_local(3), 7946, 0x5A5A, 2), 9, EPOCH)});
    EXPECT_EQ(s.node.counters().stats.name_conflicts, 1u);
}

TEST(SelfAddress, SeedsNamingTheScopedAddressAreDropped) {
    Scoped s;
    const std::vector<SockAddr> seeds = {SockAddr::v6(link_local(1), 7946),
                                         SockAddr::v6(link_local(1), 7946, 0, 5), LOCAL};
    const auto id = s.node.command(s.now += MS, Command{Command::Join{seeds}});
    for (const auto& t : s.out()) EXPECT_FALSE(std::holds_alternative<Transmit::Connect>(t.v));
    const auto done = vostrel_test::of_kind<core::event::Event::CommandDone>(vostrel_test::events(s.node));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, id);
    ASSERT_TRUE(done[0].result.has_value());
    const auto* joined = std::get_if<core::event::CommandOutput::Joined>(&done[0].result->v);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(joined->count, 0u);
    EXPECT_EQ(s.node.pending_joins(), 0u);
}

}  // namespace
