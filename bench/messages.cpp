// Cost of Payload::parse and the Messages walk over a full 1400-byte payload
// of mixed messages, set beside a plain 1400-byte memcpy measured in the same
// run, and their ratio paired per round. Rounds are timed in the thread's CPU
// time on one core, so that other work on the machine does not count.
// Prints figures only.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_time.hpp"
#include "proto/message.hpp"

namespace {

using namespace vostrel_proto::message;
namespace wire = vostrel_proto::wire;
using vostrel_bench::Rounds;

// Keeps a value alive as far as the optimiser can tell.
template <class T>
void keep(const T& v) {
    asm volatile("" : : "g"(&v) : "memory");
}

std::vector<std::uint8_t> build_payload(std::size_t& messages) {
    static const std::string meta(40, 'm');
    static const std::string data(120, 'u');
    static const SockAddr a4 = SockAddr::v4({10, 0, 0, 1}, 7946);
    static const SockAddr a6 =
        SockAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7946);
    static const Record recs[] = {
        {Alive{1, "node-0001", a4, wire::as_bytes(meta), 1, 1, 11}, State::Alive},
        {Alive{2, "node-0002", a6, {}, 1, 1, 0}, State::Suspect},
        {Alive{3, "node-0003", a4, wire::as_bytes(meta), 1, 1, 33}, State::Dead},
        {Alive{4, "node-0004", a4, {}, 1, 1, 0}, State::Left},
    };
    const std::vector<Message> kinds = {
        PushPull::from_records(false, recs),
        Ping{1, "node-0002", "node-0001", a4},
        IndirectPing{2, "node-0003", a4, a6, true},
        Ack{3},
        Nack{4},
        Alive{5, "node-0005", a4, wire::as_bytes(meta), 1, 1, 55},
        Suspect{6, "node-0006", "node-0001", 66},
        Dead{7, "node-0007", "node-0001", 0},
        UserDirect{"node-0002", 1, "node-0001", 2, wire::as_bytes(data)},
        UserBroadcast{"node-0001", 2, 9, wire::as_bytes(data)},
    };
    std::vector<Message> chosen;
    std::uint64_t total = 1;  // the count stays below 128
    for (std::size_t k = 0;; ++k) {
        const Message& m = kinds[k < kinds.size() ? k : 1 + k % (kinds.size() - 1)];
        if (total + m.encoded_len() > 1400 - 40) break;
        total += m.encoded_len();
        chosen.push_back(m);
    }
    // One last user broadcast sized so that the payload is exactly 1400 bytes.
    static std::string fill;
    for (std::size_t d = 1400 - total; d > 0; --d) {
        fill.assign(d, 'f');
        const Message last = UserBroadcast{"node-0001", 2, 10, wire::as_bytes(fill)};
        if (total + last.encoded_len() == 1400) {
            chosen.push_back(last);
            break;
        }
    }
    std::vector<std::uint8_t> out;
    wire::Writer w(out);
    w.put_varint(std::uint32_t(chosen.size()));
    for (const auto& m : chosen) put_message(w, m);
    messages = chosen.size();
    return out;
}

constexpr int ROUNDS = 15;  // after one warm-up round

}  // namespace

int main() {
    vostrel_bench::pin_to_this_core();
    std::size_t count = 0;
    const auto payload = build_payload(count);
    const Limits limits{1400, 65536, 512};
    const wire::Bytes in(payload);
    if (!Payload::parse(in, limits)) {
        std::printf("benchmark payload did not parse\n");
        return 1;
    }
    constexpr std::size_t iters = 200000;

    const auto parse_one = [&](long) {
        const auto p = Payload::parse(in, limits);
        keep(p);
    };
    const auto walk_one = [&](long) {
        const auto p = Payload::parse(in, limits);
        std::uint64_t acc = 0;
        auto it = p->messages();
        while (auto m = it.next()) {
            acc += m->type_byte();
            if (const auto* pp = std::get_if<PushPull>(static_cast<const MessageVariant*>(&*m))) {
                auto ri = pp->records();
                while (auto r = ri.next()) acc += r->alive.name.size();
            }
        }
        keep(acc);
    };
    // The copy's source and target at one fixed distance: where the heap and
    // the stack put them apart by a multiple of 4 KiB, the copy's loads wait
    // behind its stores, so its speed would change from run to run.
    alignas(64) static std::array<std::uint8_t, 1400> src{}, dst{};
    std::memcpy(src.data(), payload.data(), std::min(payload.size(), src.size()));
    const auto copy_one = [&](long) {
        keep(src);
        std::memcpy(dst.data(), src.data(), src.size());
        keep(dst);
    };
    // Each round times the three back to back, the copy as long as the
    // others, so that a round's ratio compares runs at the same speed of
    // the machine.
    Rounds parse, parse_walk, copy, ratio;
    for (int round = 0; round <= ROUNDS; ++round) {
        const double p = vostrel_bench::cpu_ns_per(long(iters), parse_one);
        const double w = vostrel_bench::cpu_ns_per(long(iters), walk_one);
        const double c = vostrel_bench::cpu_ns_per(long(iters) * 50, copy_one);
        if (round == 0) continue;
        parse.add(p);
        parse_walk.add(w);
        copy.add(c);
        ratio.add(w / c);
    }

    std::printf("payload: %zu bytes, %zu messages (one push-pull with 4 records)\n", payload.size(), count);
    std::printf("medians of %d rounds in thread CPU time\n", ROUNDS);
    std::printf("parse:          %s/payload  %6.1f ns/message\n", parse.text("%.1f", " ns").c_str(),
                parse.median() / double(count));
    std::printf("parse + walk:   %s/payload  %6.1f ns/message\n", parse_walk.text("%.1f", " ns").c_str(),
                parse_walk.median() / double(count));
    std::printf("memcpy 1400 B:  %s/payload\n", copy.text("%.1f", " ns").c_str());
    std::printf("ratio (parse + walk) / memcpy, paired per round: %s\n", ratio.text("%.1f").c_str());
    return 0;
}
