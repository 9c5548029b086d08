// Legal packets of very many small messages: the engine checks every one but
// keeps only those it acts on, so its memory stays a small multiple of the
// packet's size whatever the count.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "proto/wire.hpp"
#include "support/counting_alloc.hpp"

namespace {

using namespace vostrel_test;
using vostrel_core::Identity;
namespace io = vostrel_core::io;

constexpr std::uint64_t T0 = 1000 * SEC;
constexpr std::uint64_t T0_MS = T0 / MS;

Node make(const Config& cfg) {
    std::array<std::uint8_t, 32> random{};
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = std::uint8_t(3 * i + 1);
    auto n = Node::create(cfg, Identity{"local", {}, at(1), 1'700'000'000'000ull}, T0, 42, random);
    if (!n) throw std::runtime_error("engine refused: " + n.error().text());
    return std::move(*n);
}

// A payload of as many copies of one message record as fit `limit` bytes of
// packet; the count announced is the number written.
Bytes filled(const Config& cfg, std::size_t limit, const Bytes& record, std::size_t* count) {
    const std::size_t overhead = cfg.keys ? packet::KEYED_OVERHEAD : packet::PLAINTEXT_OVERHEAD;
    std::size_t n = (limit - overhead - 5) / record.size();
    if (n > UINT32_MAX) n = UINT32_MAX;
    Bytes payload;
    vostrel_proto::wire::Writer w(payload);
    w.put_varint(std::uint32_t(n));
    payload.reserve(payload.size() + n * record.size());
    for (std::size_t i = 0; i < n; ++i) payload.insert(payload.end(), record.begin(), record.end());
    *count = n;
    return payload;
}

// An empty state: not joining, no records.
const Bytes EMPTY_STATE = {8, 2, 0, 0};
const Bytes ACK = {3, 4, 0, 0, 0, 9};
const Bytes UNKNOWN = {11, 0};

struct Case {
    const char* what;
    bool stream;
    Bytes record;
};

// The most a packet costs the engine above what the packet itself holds.
TEST(ManyMessages, MemoryStaysWithinTwiceThePacket) {
    const Case cases[] = {
        {"inbound frame of empty states", true, EMPTY_STATE}, {"inbound frame of acks", true, ACK},
        {"datagram of empty states", false, EMPTY_STATE},     {"datagram of acks", false, ACK},
        {"datagram of unknown kinds", false, UNKNOWN},
    };
    for (bool keyed : {false, true}) {
        auto cfg = test_config(keyed);
        cfg.udp_max_payload = 65507;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (keyed ? ", keyed" : ", plaintext"));
            Node n = make(cfg);
            transmits(n);
            std::size_t count = 0;
            const Bytes packet = seal_payload(
                cfg, c.stream,
                filled(cfg, c.stream ? cfg.max_stream_frame : cfg.udp_max_payload, c.record, &count), T0_MS);
            const auto before = n.counters().stats;
            std::size_t peak = 0;
            {
                const HeapPeak scope;
                if (c.stream)
                    n.handle_stream(T0 + MS, StreamId::inbound(1),
                                    io::StreamEvent{io::StreamEvent::Data{packet}});
                else n.handle_datagram(T0 + MS, at(2), packet);
                peak = scope.above_start();
            }
            const auto after = n.counters().stats;
            ASSERT_EQ(after.packets_received, before.packets_received + 1) << count << " messages";
            EXPECT_EQ(after.decode_errors, before.decode_errors);
            EXPECT_LE(peak, 2 * packet.size()) << count << " messages in " << packet.size() << " bytes";
            if (c.stream && c.record == EMPTY_STATE) {
                // The first state was served: the local record goes back, then the end.
                const auto out = transmits(n);
                ASSERT_EQ(out.size(), 2u);
                EXPECT_TRUE(std::holds_alternative<io::Transmit::StreamFrame>(out[0].v));
                EXPECT_EQ(after.push_pulls_served, before.push_pulls_served + 1);
            }
        }
    }
}

// An Alive record of a member named m<i> at 10.1.x.y.
Bytes alive_record(std::size_t i) {
    const std::string name = "m" + std::to_string(i);
    Bytes body = {0, 0, 0, 1, std::uint8_t(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), {4, 10, 1, std::uint8_t(i >> 8), std::uint8_t(i), 0x1F, 0x0A, 0, 1, 1});
    Bytes rec = {5, std::uint8_t(body.size())};
    rec.insert(rec.end(), body.begin(), body.end());
    return rec;
}

Bytes payload_of(const std::vector<Bytes>& records) {
    Bytes payload;
    vostrel_proto::wire::Writer w(payload);
    w.put_varint(std::uint32_t(records.size()));
    for (const auto& r : records) payload.insert(payload.end(), r.begin(), r.end());
    return payload;
}

// Past the room for the messages kept, the rest are read again as they are
// acted on: in a datagram every one; in an inbound frame those before the
// first state, and none after it.
TEST(ManyMessages, MessagesPastTheKeptOnesAreActedOnUpToWhereTheHandlerStops) {
    struct Shape {
        const char* what;
        bool stream;
        std::size_t before_state;  // Alives, then (in a frame) one state, then more Alives
        std::size_t after_state;
        std::size_t admitted;
    };
    const Shape shapes[] = {
        {"datagram", false, 3000, 0, 3000},
        {"frame", true, 3000, 500, 3000},
        {"frame, state first", true, 0, 3000, 0},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.what);
        auto cfg = test_config(false);
        cfg.udp_max_payload = 65507;
        cfg.max_new_members_per_packet = 8192;
        Node n = make(cfg);
        std::vector<Bytes> records;
        for (std::size_t i = 0; i < s.before_state; ++i) records.push_back(alive_record(i));
        if (s.stream) records.push_back(EMPTY_STATE);
        for (std::size_t i = 0; i < s.after_state; ++i) records.push_back(alive_record(s.before_state + i));
        const Bytes packet = seal_payload(cfg, s.stream, payload_of(records), T0_MS);
        if (s.stream)
            n.handle_stream(T0 + MS, StreamId::inbound(1), io::StreamEvent{io::StreamEvent::Data{packet}});
        else n.handle_datagram(T0 + MS, at(2), packet);
        EXPECT_EQ(n.counters().stats.packets_received, 1u);
        EXPECT_EQ(n.members().size(), 1 + s.admitted);
    }
}

}  // namespace
