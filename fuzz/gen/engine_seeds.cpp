// Writes the engine target's seeds: short scripts in its input language
// whose packets the codec's own encoders build, each aimed at some input
// handlers of the engine (member claims, probes and relays, push-pull on
// both kinds of stream, user messages), in plaintext and keyed; and the
// payload target's seeds, each wrapped as a datagram and as an inbound frame.
//
//   engine_seeds OUT_DIR [PAYLOAD_SEED_DIR]
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/engine_lang.hpp"
#include "proto/message.hpp"
#include "proto/packet.hpp"
#include "tests/core/config_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace lang = vostrel_fuzz::engine;
namespace msg = vostrel_proto::message;
namespace wire = vostrel_proto::wire;
using lang::peer;
using Buf = std::vector<std::uint8_t>;

Buf payload(std::initializer_list<msg::Message> messages) {
    Buf out;
    wire::Writer w(out);
    w.put_varint(std::uint32_t(messages.size()));
    for (const auto& m : messages) msg::put_message(w, m);
    return out;
}

wire::Bytes text(std::string_view s) { return wire::as_bytes(s); }

msg::Alive alive(std::string_view name, int at, std::uint32_t inc, std::uint64_t epoch,
                 std::string_view meta = {}) {
    msg::Alive a;
    a.incarnation = inc;
    a.name = name;
    a.addr = peer(at);
    a.meta = text(meta);
    a.epoch = epoch;
    return a;
}

msg::Alive self_claim(std::uint32_t inc, std::uint64_t epoch) {
    msg::Alive a = alive(lang::SELF, 0, inc, epoch);
    a.addr = lang::self_addr();
    return a;
}

msg::Record record(msg::Alive a, msg::State s) { return msg::Record{a, s}; }

// One script in the target's language.
class Script {
public:
    explicit Script(bool keyed) { out_.push_back(keyed ? 1 : 0); }

    Script& datagram(const Buf& p, int from) {
        out_.push_back(lang::Datagram);
        sized(p, lang::MAX_DATAGRAM);
        near_clock();
        out_.push_back(std::uint8_t(from));
        return *this;
    }
    Script& datagram_at(const Buf& p, int from, std::uint64_t stamp_ms) {
        out_.push_back(lang::Datagram);
        sized(p, lang::MAX_DATAGRAM);
        out_.push_back(lang::STAMP_ABSOLUTE);
        u64(stamp_ms);
        out_.push_back(std::uint8_t(from));
        return *this;
    }
    // Bytes as they are: no packet is built around them.
    Script& raw(const Buf& bytes, int from) {
        out_.push_back(lang::RawDatagram);
        sized(bytes, lang::MAX_RAW);
        out_.push_back(std::uint8_t(from));
        return *this;
    }
    // A frame on new inbound stream `slot` (below 16).
    Script& inbound(std::uint8_t slot, const Buf& p) { return frame(slot, p); }
    // A frame on the `index`th stream seen so far, of `count` seen.
    Script& known(std::uint8_t index, std::uint8_t count, const Buf& p) {
        return frame(known_pick(index, count), p);
    }
    // Frames stamped at an absolute cluster time (keyed: stale or far ahead).
    Script& inbound_at(std::uint8_t slot, const Buf& p, std::uint64_t stamp_ms) {
        return frame_at(slot, p, stamp_ms);
    }
    Script& known_at(std::uint8_t index, std::uint8_t count, const Buf& p, std::uint64_t stamp_ms) {
        return frame_at(known_pick(index, count), p, stamp_ms);
    }
    // Ends the `index`th stream of `count` seen. The pick's low bit chooses
    // the ending, so with an even count the index decides it.
    Script& end(std::uint8_t index, std::uint8_t count, bool clean) {
        out_.push_back(lang::StreamEnd);
        std::uint8_t pick = known_pick(index, count);
        for (unsigned p = pick; p <= 255; p += count) {
            if (((p & 1) != 0) == clean) {
                pick = std::uint8_t(p);
                break;
            }
        }
        out_.push_back(pick);
        return *this;
    }
    Script& join(std::uint8_t mask) { return command(lang::Join, {mask}); }
    Script& leave() { return command(lang::Leave, {}); }
    Script& set_meta(std::string_view meta) {
        out_.push_back(lang::Cmd);
        out_.push_back(lang::SetMeta);
        sized(Buf(meta.begin(), meta.end()), 600);
        return *this;
    }
    Script& key(lang::CommandKind kind, std::uint8_t which) { return command(kind, {which}); }
    Script& use_first_key() { return command(lang::UseFirstKey, {}); }
    Script& send(std::string_view to, std::string_view data, std::uint64_t epoch) {
        out_.push_back(lang::Cmd);
        out_.push_back(lang::Send);
        sized(Buf(to.begin(), to.end()), 8);
        sized(Buf(data.begin(), data.end()), 2048);
        out_.push_back(epoch ? 128 : 0);
        if (epoch) u64(epoch);
        return *this;
    }
    Script& broadcast(std::string_view data) {
        out_.push_back(lang::Cmd);
        out_.push_back(lang::Broadcast);
        sized(Buf(data.begin(), data.end()), 300);
        return *this;
    }
    Script& ms(std::uint8_t n) {
        out_.push_back(lang::Clock);
        out_.push_back(0);
        out_.push_back(n);
        return *this;
    }
    Script& deadline(int times = 1) {
        for (int i = 0; i < times; ++i) {
            out_.push_back(lang::Clock);
            out_.push_back(lang::CLOCK_DEADLINE);
        }
        return *this;
    }
    Script& tenths(std::uint16_t n) {
        out_.push_back(lang::Clock);
        out_.push_back(lang::CLOCK_LONG);
        out_.push_back(std::uint8_t(n >> 8));
        out_.push_back(std::uint8_t(n));
        return *this;
    }

    const Buf& bytes() const { return out_; }

private:
    static std::uint8_t known_pick(std::uint8_t index, std::uint8_t count) {
        std::uint8_t pick = lang::PICK_KNOWN;
        while (pick % count != index) ++pick;
        return pick;
    }
    Script& frame(std::uint8_t pick, const Buf& p) {
        out_.push_back(lang::Frame);
        out_.push_back(pick);
        sized(p, lang::MAX_FRAME);
        near_clock();
        return *this;
    }
    Script& frame_at(std::uint8_t pick, const Buf& p, std::uint64_t stamp_ms) {
        out_.push_back(lang::Frame);
        out_.push_back(pick);
        sized(p, lang::MAX_FRAME);
        out_.push_back(lang::STAMP_ABSOLUTE);
        u64(stamp_ms);
        return *this;
    }
    Script& command(lang::CommandKind kind, std::initializer_list<std::uint8_t> operands) {
        out_.push_back(lang::Cmd);
        out_.push_back(kind);
        out_.insert(out_.end(), operands);
        return *this;
    }
    void sized(const Buf& b, std::size_t max) {
        if (b.size() > max) throw std::length_error("a seed's operand exceeds its step's limit");
        out_.push_back(std::uint8_t(b.size() >> 8));
        out_.push_back(std::uint8_t(b.size()));
        out_.insert(out_.end(), b.begin(), b.end());
    }
    void near_clock() {
        out_.push_back(0);
        out_.push_back(0);
    }
    void u64(std::uint64_t v) {
        for (int i = 7; i >= 0; --i) out_.push_back(std::uint8_t(v >> (8 * i)));
    }

    Buf out_;
};

// Joins, updates, restarts, conflicts; suspicions and their confirmations;
// deaths and departures; every claim about the local node; then the timers.
Script members(bool keyed) {
    Script s(keyed);
    s.datagram(payload({alive("n1", 1, 1, 500, "\x01k\x01v"), alive("n2", 2, 1, 600), alive("n3", 3, 1, 0),
                        alive("n4", 4, 1, 800)}),
               1);
    s.datagram(payload({alive("n1", 1, 1, 500, "\x01k\x01v"), alive("n3", 3, 1, 700),
                        alive("n1", 1, 2, 500, "\x01k\x01w"), alive("n2", 2, 1, 601), alive("n1", 5, 3, 500),
                        alive("n2", 2, 5, 599), alive("n4", 4, 0, 800)}),
               1);
    s.datagram(payload({msg::Suspect{2, "n1", "n2", 500}, msg::Suspect{2, "n1", "n3", 500},
                        msg::Suspect{2, "n1", "n4", 0}, msg::Suspect{3, "n1", "n2", 500},
                        msg::Suspect{1, "n1", "n2", 500}, msg::Suspect{1, "n9", "n2", 0},
                        msg::Suspect{1, "n2", "n3", 1}, msg::Suspect{0, "n4", "n2", 800}}),
               2);
    s.datagram(payload({alive("n1", 1, 4, 500), msg::Dead{1, "n2", "n3", 601}, msg::Dead{1, "n3", "n3", 700},
                        msg::Dead{1, "n2", "n3", 601}, alive("n2", 2, 2, 601), msg::Dead{0, "n1", "n2", 500},
                        msg::Dead{9, "n1", "n2", 77}}),
               3);
    s.datagram(
        payload({msg::Suspect{0, lang::SELF, "n1", lang::SELF_EPOCH},
                 msg::Dead{5, lang::SELF, "n2", lang::SELF_EPOCH}, msg::Suspect{0, lang::SELF, "n1", 2000},
                 msg::Dead{0, lang::SELF, "n1", 10}, msg::Suspect{0, lang::SELF, "n1", 0}}),
        1);
    msg::Alive elsewhere = self_claim(1, lang::SELF_EPOCH);
    elsewhere.addr = peer(6);
    s.datagram(payload({elsewhere, self_claim(50, lang::SELF_EPOCH), self_claim(0, 5000), self_claim(1, 3),
                        self_claim(0, lang::SELF_EPOCH)}),
               1);
    s.ms(20).deadline(12).tenths(50).deadline(8);
    s.leave().deadline(2);
    s.datagram(payload({msg::Suspect{99, lang::SELF, "n1", 0}, self_claim(99, 0), self_claim(1, 9000),
                        msg::Dead{99, lang::SELF, "n1", 9000}}),
               1);
    s.tenths(400).deadline(4);
    return s;
}

// What the packet layer refuses before any handler: damaged and foreign
// headers, a bad tag, a packet over the size limit, stamps stale, far ahead
// and repeated; between them, packets that pass.
Script damaged(bool keyed) {
    Script s(keyed);
    const Buf ok = payload({alive("n1", 1, 1, 500)});
    const auto header = [&](std::uint8_t version, std::uint8_t flags) {
        Buf h{vostrel_proto::packet::MAGIC[0], vostrel_proto::packet::MAGIC[1], version, flags};
        if (flags & vostrel_proto::packet::FLAG_ENCRYPTED) {
            const std::uint32_t id = vostrel_core::config::test_key().id().value;
            for (int i = 3; i >= 0; --i) h.push_back(std::uint8_t(id >> (8 * i)));
            const std::uint64_t stamp = lang::START_MS;
            for (int i = 7; i >= 0; --i) h.push_back(std::uint8_t(stamp >> (8 * i)));
            h.resize(h.size() + 16 + ok.size() + vostrel_proto::packet::TAG_SIZE, 0x5A);
        } else {
            h.resize(h.size() + 8, 0x11);  // a label hash no cluster has
            h.insert(h.end(), ok.begin(), ok.end());
        }
        return h;
    };
    s.raw({}, 1).raw({'v', 'o'}, 1).raw({'x', 'x', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 1);
    s.raw(header(2, 0), 1).raw(header(1, 4), 1).raw(header(1, 2), 1);
    s.raw(header(1, 0), 1).raw(header(1, 1), 1);
    s.datagram(ok, 1);
    s.datagram(Buf(lang::MAX_DATAGRAM, 0), 1);
    s.datagram_at(ok, 1, 1).datagram_at(ok, 1, ~std::uint64_t{0}).datagram_at(ok, 1, lang::START_MS + 50'000);
    s.datagram_at(ok, 1, lang::START_MS + 50'000).datagram(ok, 1);
    s.inbound(0, Buf{1}).inbound_at(1, ok, ~std::uint64_t{0}).inbound(2, Buf(lang::MAX_FRAME, 0xFF));
    s.deadline(2);
    return s;
}

// Acks for every sequence number a short script can have used.
Buf acks(std::uint32_t from, std::uint32_t to) {
    Buf out;
    wire::Writer w(out);
    w.put_varint(to - from + 1);
    for (std::uint32_t q = from; q <= to; ++q) msg::put_message(w, msg::Ack{q});
    return out;
}

// Direct pings, misdirected ones, relays with and without nacks and their
// acks, a relay for a departed member, probe rounds answered and missed,
// and the TCP fallback ping: ours answered, stale and late; others' served.
Script probes(bool keyed) {
    Script s(keyed);
    s.datagram(
        payload({alive("n1", 1, 1, 500), alive("n2", 2, 1, 600), msg::Ping{7, lang::SELF, "n1", peer(1)},
                 msg::Ping{8, "someone", "n1", peer(1)}, msg::Ping{9, lang::SELF, "stranger", peer(7)},
                 msg::IndirectPing{11, "n2", peer(2), peer(1), true},
                 msg::IndirectPing{12, "n3", peer(3), peer(1), false},
                 msg::IndirectPing{13, "n2", peer(2), peer(7), true}}),
        1);
    s.datagram(payload({msg::Ack{1}, msg::Ack{1}, msg::Ack{99}, msg::Nack{2}}), 2);
    // The relay's nack falls due, then its deadline; the first probe round
    // goes unanswered and its fallback ping opens the first stream.
    s.ms(250).ms(250).deadline();
    s.known(0, 1, acks(1, 12));
    s.known(0, 1, acks(1, 12));  // after its end
    s.datagram(payload({alive("n3", 3, 1, 700), msg::Dead{1, "n3", "n3", 700},
                        msg::IndirectPing{14, "n3", peer(3), peer(1), true}}),
               1);
    // Probe rounds: one acked, with nacks for it, then ones left to time out.
    s.deadline();
    s.datagram(payload({msg::Ack{3}, msg::Ack{4}, msg::Ack{5}, msg::Nack{3}, msg::Nack{4}, msg::Nack{5}}), 1);
    s.deadline(2);
    s.datagram(payload({msg::Nack{4}, msg::Nack{5}, msg::Nack{6}, msg::Nack{7}, msg::Nack{8}}), 2);
    s.deadline(6);
    // Served: a ping for us, one for another, on inbound streams.
    s.inbound(0, payload({msg::Ping{21, lang::SELF, "n1", peer(1)}}));
    s.inbound(1, payload({msg::Ping{22, "n2", "n1", peer(1)}}));
    s.inbound(2, payload({alive("n4", 4, 1, 0), msg::Ping{23, lang::SELF, "n4", peer(4)}}));
    s.inbound(3, payload({msg::Ack{5}}));
    s.deadline(10);
    return s;
}

// Push-pull: inbound states of every record kind (about others and about
// us), a stale one; joins answered, refused, left unanswered, answered
// with our own state, answered stale and answered late; a periodic exchange.
Script sync_states(bool keyed) {
    Script s(keyed);
    const msg::Record first[] = {
        record(alive("n1", 1, 1, 500, "\x01r\x01x"), msg::State::Alive),
        record(alive("n2", 2, 1, 600), msg::State::Suspect),
        record(alive("n3", 3, 1, 700), msg::State::Dead),
        record(alive("n4", 4, 1, 800), msg::State::Left),
        record(self_claim(3, lang::SELF_EPOCH), msg::State::Alive),
        record(self_claim(0, lang::SELF_EPOCH), msg::State::Suspect),
    };
    const msg::Record second[] = {
        record(alive("n2", 2, 1, 600), msg::State::Alive),
        record(alive("n1", 1, 1, 500), msg::State::Suspect),
        record(alive("n2", 2, 2, 600), msg::State::Dead),
        record(alive("n4", 4, 2, 800), msg::State::Alive),
        record(alive("n4", 4, 2, 800), msg::State::Left),
        record(alive("n5", 5, 1, 0), msg::State::Alive),
        record(self_claim(9, lang::SELF_EPOCH), msg::State::Dead),
        record(self_claim(9, lang::SELF_EPOCH), msg::State::Left),
    };
    const msg::Record answer[] = {
        record(alive("n7", 0, 1, 0), msg::State::Alive),
        record(alive("n1", 1, 2, 500), msg::State::Alive),
    };
    const msg::Record mine[] = {record(self_claim(0, lang::SELF_EPOCH), msg::State::Alive)};
    const auto state = [](bool joining, std::span<const msg::Record> r) {
        return payload({msg::PushPull::from_records(joining, r)});
    };
    // Streams 0 to 3: inbound.
    s.inbound(0, state(true, first));
    s.inbound(1, payload({alive("n6", 6, 1, 900), msg::PushPull::from_records(false, second)}));
    s.inbound_at(2, state(false, first), 1);
    s.inbound(3, payload({msg::Ack{1}}));
    // 4: a join answered; 5 and 6: a join through two seeds, never answered.
    s.join(0x01);
    s.known(4, 5, payload({msg::Ack{1}, msg::PushPull::from_records(false, answer)}));
    s.end(4, 5, true);
    s.join(0x06);
    s.end(5, 7, true).end(6, 7, false);
    // 7: answered with our own state; 8: with a stale answer; 9: with one
    // stamped long after the request, so it is asked again on 10.
    s.join(0x01);
    s.known(7, 8, state(false, mine));
    s.join(0x01);
    s.known_at(8, 9, state(false, answer), 1);
    s.join(0x01);
    s.known_at(9, 10, state(false, answer), lang::START_MS + 60'000);
    s.known(10, 11, state(false, answer));
    s.known(10, 11, state(false, answer));  // after its end
    s.deadline(4).tenths(310).deadline(6).tenths(310).deadline(6);
    return s;
}

// User messages by datagram and on streams: direct ones for us, for others,
// from strangers; broadcasts in order, repeated, out of order, far ahead,
// far behind, from a new life, too large, our own. Then the user commands:
// messages too large for a datagram go by streams that are delivered, fail,
// or end after their member died or restarted, with more waiting behind.
Script user(bool keyed) {
    Script s(keyed);
    const std::string big(300, 'b');
    const std::string large(1500, 'x');
    s.datagram(
        payload(
            {alive("n1", 1, 1, 500), alive("n2", 2, 1, 0),
             msg::UserDirect{lang::SELF, lang::SELF_EPOCH, "n1", 500, text("hi")},
             msg::UserDirect{lang::SELF, 0, "n1", 0, text("any life")},
             msg::UserDirect{"n2", 0, "n1", 500, text("not ours")},
             msg::UserDirect{lang::SELF, 0, "n9", 0, text("stranger")},
             msg::UserDirect{lang::SELF, 77, "n1", 500, text("old life")},
             msg::UserBroadcast{"n1", 500, 1, text("one")},
             msg::UserBroadcast{"n1", 500, 1, text("one again")},
             msg::UserBroadcast{"n1", 500, 3, text("three")}, msg::UserBroadcast{"n1", 500, 2, text("two")},
             msg::UserBroadcast{"n1", 500, 400, text("far ahead")},
             msg::UserBroadcast{"n1", 500, 10, text("far behind")},
             msg::UserBroadcast{"n1", 500, 390, text("behind")},
             msg::UserBroadcast{"n2", 7, 5, text("life 7")}, msg::UserBroadcast{"n2", 8, 1, text("life 8")},
             msg::UserBroadcast{"n1", 500, 401, text(big)},
             msg::UserBroadcast{lang::SELF, lang::SELF_EPOCH, 1, text("mine")},
             msg::UserBroadcast{"n9", 0, 1, text("stranger")}}),
        1);
    s.inbound(0, payload({alive("n3", 3, 1, 0), msg::UserDirect{lang::SELF, 0, "n3", 0, text("by stream")},
                          msg::UserBroadcast{"n3", 0, 1, text("by stream")}}));
    s.inbound(1, payload({msg::UserDirect{lang::SELF, 0, "n1", 0, text("before")},
                          msg::Ping{31, lang::SELF, "n1", peer(1)},
                          msg::UserDirect{lang::SELF, 0, "n1", 0, text("after")}}));
    // To n1: delivered, and the one waiting goes next; that one fails.
    s.send("n1", large, 0).send("n1", large, 500).end(2, 3, true);  // streams 2, 3
    s.end(3, 4, false);
    // To n2, who dies with one waiting.
    s.send("n2", large, 0).send("n2", large, 0);  // 4
    s.datagram(payload({msg::Dead{1, "n2", "n3", 0}}), 3);
    s.end(4, 5, true);
    // To n1 twice for its life 500, which restarts before the first arrives.
    s.send("n1", large, 500).send("n1", large, 500);  // 5
    s.datagram(payload({alive("n1", 1, 1, 501)}), 1);
    s.end(5, 6, true);
    s.send("n1", "to n1", 0)
        .send("n1", "to n1's old life", 500)
        .send("n2", "to n2", 0)
        .send("n9", "nobody", 0);
    s.broadcast("to all").broadcast(big).set_meta("\x01k\x02vv");
    s.deadline(3);
    s.key(lang::InstallKey, 1)
        .key(lang::UseKey, 1)
        .key(lang::RemoveKey, 0)
        .use_first_key()
        .key(lang::RemoveKey, 1);
    s.key(lang::UseKey, 2).key(lang::RemoveKey, 2);
    s.deadline(4);
    return s;
}

Buf read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Buf(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Buf& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUT_DIR [PAYLOAD_SEED_DIR]\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    int n = 0;
    for (const bool keyed : {false, true}) {
        const std::string mode = keyed ? "_keyed" : "_plain";
        write_file(out / ("members" + mode), members(keyed).bytes());
        write_file(out / ("probes" + mode), probes(keyed).bytes());
        write_file(out / ("sync" + mode), sync_states(keyed).bytes());
        write_file(out / ("user" + mode), user(keyed).bytes());
        write_file(out / ("damaged" + mode), damaged(keyed).bytes());
        n += 5;
        if (argc < 3) continue;
        // A payload seed is a limit selector byte, then the payload.
        for (const auto& entry : fs::directory_iterator(argv[2])) {
            const Buf seed = read_file(entry.path());
            if (seed.size() < 2) continue;
            const Buf p(seed.begin() + 1, seed.end());
            Script s(keyed);
            s.datagram(p, 1).inbound(0, p);
            write_file(out / ("payload_" + entry.path().filename().string() + mode), s.bytes());
            ++n;
        }
    }
    std::printf("%d engine seeds in %s\n", n, out.c_str());
    return 0;
}
