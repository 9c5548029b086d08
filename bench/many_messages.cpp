// Legal packets of very many small messages through one engine: a stream
// frame of the largest size full of empty states, one state of as many
// records as fit it, and datagrams of the largest size full of empty states
// or of acks. For each: the engine's time for the packet (the median of the
// faster half of a few runs in the thread's CPU time, so that other work on
// the machine does not count, with their spread), beside the probe timeout it must stay well
// within, and the most heap the engine held at once above what it held
// before, beside the packet's size. Prints figures; never fails on time.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_engine.hpp"
#include "config_support.hpp"
#include "cpu_time.hpp"
#include "engine_support.hpp"
#include "support/counting_alloc.hpp"
#include "core/node.hpp"
#include "proto/wire.hpp"

namespace {

using namespace vostrel_core;
namespace packet = vostrel_proto::packet;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t NOW = 1000 * 1000 * MS;

std::size_t room(const config::Config& cfg, bool stream) {
    const std::size_t limit = stream ? cfg.max_stream_frame : cfg.udp_max_payload;
    return limit - (cfg.keys ? packet::KEYED_OVERHEAD : packet::PLAINTEXT_OVERHEAD) - 5;
}

// Copies of one message record filling the packet.
Bytes copies(const config::Config& cfg, bool stream, const Bytes& record, std::size_t& count) {
    count = room(cfg, stream) / record.size();
    Bytes payload;
    vostrel_proto::wire::Writer w(payload);
    w.put_varint(std::uint32_t(count));
    for (std::size_t i = 0; i < count; ++i) payload.insert(payload.end(), record.begin(), record.end());
    return payload;
}

// One state of records "r<i>" at 10.x.y.z, as many as fit the frame.
Bytes big_state(const config::Config& cfg, std::size_t& count) {
    std::vector<Bytes> recs;
    std::size_t used = 1 + 5 + 5 + 1;  // the message count, type, length, joining, record count
    for (std::size_t i = 0;; ++i) {
        const std::string name = "r" + std::to_string(i);
        // State byte (alive), incarnation, name, address, no metadata, versions.
        Bytes body = {0, 0, 0, 0, 1, std::uint8_t(name.size())};
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), {4, 10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i), 0x1F,
                                 0x0A, 0, 1, 1});
        if (used + body.size() + 1 > room(cfg, true)) break;
        used += body.size() + 1;
        recs.push_back(std::move(body));
    }
    count = recs.size();
    Bytes body;
    vostrel_proto::wire::Writer b(body);
    b.put_u8(0);
    b.put_varint(std::uint32_t(count));
    for (const auto& r : recs) {
        b.put_varint(std::uint32_t(r.size()));
        body.insert(body.end(), r.begin(), r.end());
    }
    Bytes payload;
    vostrel_proto::wire::Writer w(payload);
    w.put_varint(1);
    w.put_u8(8);
    w.put_varint(std::uint32_t(body.size()));
    payload.insert(payload.end(), body.begin(), body.end());
    return payload;
}

constexpr int RUNS = 7;  // after one warm-up run

struct Figures {
    vostrel_bench::Rounds ms;
    std::size_t peak = 0;
};

Figures run(const config::Config& cfg, bool stream, const Bytes& packet) {
    Figures f;
    for (int r = 0; r <= RUNS; ++r) {
        Node n = bench_engine(cfg, NOW);
        while (n.poll_transmit()) {
        }
        const vostrel_test::HeapPeak peak;
        const double t0 = vostrel_bench::thread_ns();
        if (stream)
            n.handle_stream(NOW + MS, io::StreamId::inbound(1),
                            io::StreamEvent{io::StreamEvent::Data{packet}});
        else n.handle_datagram(NOW + MS, vostrel_platform::SockAddr::v4({10, 0, 0, 2}, 7946), packet);
        const double ms = (vostrel_bench::thread_ns() - t0) / 1e6;
        if (r > 0) f.ms.add(ms);
        f.peak = std::max(f.peak, peak.above_start());
        if (n.counters().stats.packets_received != 1) {
            std::fprintf(stderr, "the packet was refused\n");
            std::exit(1);
        }
    }
    return f;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    vostrel_bench::pin_to_this_core();
    std::printf(
        "engine time and heap for one packet of many messages (faster half of %d runs, thread CPU time)\n",
        RUNS);
    for (bool keyed : {false, true}) {
        auto cfg = config::test_config(keyed);
        cfg.udp_max_payload = 65507;
        std::printf("%s, probe timeout %.0f ms:\n", keyed ? "keyed" : "plaintext",
                    double(cfg.probe_timeout.as_nanos()) / 1e6);
        struct Shape {
            const char* what;
            bool stream;
            Bytes payload;
            std::size_t count = 0;
        };
        std::vector<Shape> shapes;
        shapes.push_back({"frame of empty states", true, {}});
        shapes.back().payload = copies(cfg, true, {8, 2, 0, 0}, shapes.back().count);
        shapes.push_back({"frame of one state", true, {}});
        shapes.back().payload = big_state(cfg, shapes.back().count);
        shapes.push_back({"datagram of empty states", false, {}});
        shapes.back().payload = copies(cfg, false, {8, 2, 0, 0}, shapes.back().count);
        shapes.push_back({"datagram of acks", false, {}});
        shapes.back().payload = copies(cfg, false, {3, 4, 0, 0, 0, 9}, shapes.back().count);
        for (auto& s : shapes) {
            const Bytes packet = vostrel_test::seal_payload(cfg, s.stream, s.payload, NOW / MS);
            Bytes().swap(s.payload);
            const Figures f = run(cfg, s.stream, packet);
            std::printf("  %-26s %8zu %s in %8zu bytes: %s, heap +%9zu bytes (%.2fx the packet)\n", s.what,
                        s.count, std::string(s.what) == "frame of one state" ? "records" : "messages",
                        packet.size(), f.ms.fast_text("%.2f", " ms").c_str(), f.peak,
                        double(f.peak) / double(packet.size()));
        }
    }
}
