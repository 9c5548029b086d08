/*
 * Shared helpers for the engine tests. They create an engine named "self", build a codec and seal
 * packets the way a peer would, open and render what the engine sends, and turn events and
 * messages into short text lines that tests compare. Three drivers build on these. Rig takes an
 * explicit time on every call and accumulates all output. Driver keeps its own clock that advances
 * by a fixed step per input. ClaimHarness is a Driver that also inspects the gossip queue and the
 * member table.
 */
#include "engine_support.hpp"

#include "event_words.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vostrel_test {

namespace {

using vostrel_core::io::Transmit;

// The random bytes only salt the engine's nonces, which no test predicts.
Node create_self(const Config& cfg, std::uint64_t epoch, std::uint64_t now, std::uint64_t seed) {
    const std::array<std::uint8_t, 32> random{};
    auto n = Node::create(cfg, vostrel_core::Identity{"self", {}, SELF, epoch}, now, seed, random);
    // Setup failure throws with the engine's own error text, which aborts the test.
    if (!n) throw std::runtime_error("engine not created: " + n.error().text());
    return std::move(*n);
}

}  // namespace

msg::Alive alive(std::string_view name, SockAddr addr, std::uint32_t inc, std::uint64_t epoch,
                 std::string_view meta) {
    msg::Alive a;
    a.name = name;
    a.addr = addr;
    a.incarnation = inc;
    a.epoch = epoch;
    a.meta = msg::Bytes(reinterpret_cast<const std::uint8_t*>(meta.data()), meta.size());
    return a;
}

// Copies the bytes into a string one character per byte.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string state_text(msg::State s) {
    switch (s) {
        case msg::State::Alive: return "alive";
        case msg::State::Suspect: return "suspect";
        case msg::State::Dead: return "dead";
        case msg::State::Left: return "left";
    }
    // Reached only for a value outside the four listed states.
    return "?";
}

// Renders as "name iN eN state", with " m=meta" appended when the metadata is non-empty.
std::string member_text(const vostrel_core::member::Member& m) {
    std::string s = m.name + " i" + std::to_string(m.incarnation) + " e" + std::to_string(m.epoch) + " " +
                    state_text(m.state);
    if (!m.meta.empty()) s += " m=" + text(m.meta);
    return s;
}

// The line starts with the event's kind. MemberUpdated adds the previous bytes; NameConflict adds
// the claimant's address and the holder with its address. Any other alternative with a member
// field adds that member, and the rest print the kind alone.
std::string event_text(const Event& e) {
    const std::string kind(event_kind(e));
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Event::MemberUpdated>)
                return kind + " " + member_text(v.member) + " prev=" + text(v.previous);
            else if constexpr (std::is_same_v<T, Event::NameConflict>)
                return kind + " " + v.addr.to_string() + " held " + member_text(v.member) + " at " +
                       v.member.addr.to_string();
            else if constexpr (requires { v.member; }) return kind + " " + member_text(v.member);
            else return kind;
        },
        e.v);
}

// One short line per message type. Types not listed render as "other".
std::string message_text(const msg::Message& m) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, msg::Alive>)
                return "alive " + std::string(v.name) + " i" + std::to_string(v.incarnation) + " e" +
                       std::to_string(v.epoch) + " " + v.addr.to_string();
            else if constexpr (std::is_same_v<T, msg::Suspect>)
                return "suspect " + std::string(v.name) + " i" + std::to_string(v.incarnation) + " e" +
                       std::to_string(v.epoch) + " by " + std::string(v.accuser);
            else if constexpr (std::is_same_v<T, msg::Dead>)
                return "dead " + std::string(v.name) + " i" + std::to_string(v.incarnation) + " e" +
                       std::to_string(v.epoch) + " by " + std::string(v.accuser);
            else if constexpr (std::is_same_v<T, msg::Ack>) return "ack " + std::to_string(v.seq);
            else if constexpr (std::is_same_v<T, msg::Ping>) return "ping " + std::string(v.target);
            else if constexpr (std::is_same_v<T, msg::PushPull>) return "pushpull";
            else if constexpr (std::is_same_v<T, msg::UserBroadcast>)
                return "ubcast " + std::string(v.origin);
            else if constexpr (std::is_same_v<T, msg::UserDirect>) return "udirect";
            else return "other";
        },
        static_cast<const msg::MessageVariant&>(m));
}

// For example, inbound stream 3 renders as "in3".
std::string stream_text(StreamId s) { return (s.is_inbound() ? "in" : "out") + std::to_string(s.number()); }

std::string join_strs(const Strs& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + s[i];
    return out;
}

// ---- What peers send ----

packet::Codec peer_codec(const Config& cfg, std::optional<packet::Key> key,
                         std::optional<std::size_t> datagram_limit) {
    packet::Security sec;
    if (cfg.keys) sec = packet::Security::keyed({key ? *key : cfg.keys->front()});
    auto limits = cfg.limits();
    if (datagram_limit) limits.datagram = *datagram_limit;
    auto c = packet::Codec::create(cfg.cluster, limits, std::move(sec));
    if (!c) throw std::runtime_error("peer codec refused");
    return std::move(*c);
}

packet::Nonce stamped_nonce(std::uint64_t stamp_ms, std::uint64_t salt) {
    packet::Nonce n{};
    // Bytes 0 to 7 hold the millisecond stamp big-endian, and bytes 8 to 15 hold the salt
    // little-endian. For example, stamp 1 with salt 1 sets n[7] = 1 and n[8] = 1, and every other
    // byte is 0.
    for (int i = 0; i < 8; ++i) n[i] = std::uint8_t(stamp_ms >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) n[8 + i] = std::uint8_t(salt >> (8 * i));
    return n;
}

Bytes seal(const packet::Codec& codec, bool stream, std::span<const msg::Message> messages,
           const packet::Nonce& nonce) {
    Bytes out;
    if (!codec.seal(stream, messages, nonce, out)) throw std::runtime_error("seal failed");
    return out;
}

// Builds the packet by hand rather than through the codec, so tests can send any payload bytes.
// Unkeyed packets are the four header bytes, the codec's label hash, then the raw payload.
Bytes seal_payload(const Config& cfg, bool stream, const Bytes& payload, std::uint64_t stamp_ms) {
    const auto codec = peer_codec(cfg);
    Bytes p = {0x76, 0x6F, 1, std::uint8_t(stream ? packet::FLAG_STREAM : 0)};
    if (!cfg.keys) {
        const auto& hash = codec.label_hash();
        p.insert(p.end(), hash.begin(), hash.end());
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    }
    // sodium_init() must succeed before any libsodium call; a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    p[3] |= packet::FLAG_ENCRYPTED;
    const auto& key = cfg.keys->front();
    const std::uint32_t id = key.id().value;
    // The key id is appended big-endian, followed by the nonce stamped with salt 5.
    for (int i = 0; i < 4; ++i) p.push_back(std::uint8_t(id >> (24 - 8 * i)));
    const auto nonce = stamped_nonce(stamp_ms, 5);
    p.insert(p.end(), nonce.begin(), nonce.end());
    // The associated data is every header byte written so far plus the cluster name. The cluster
    // name itself is not sent, so opening needs the same cluster.
    Bytes ad(p.begin(), p.end());
    ad.insert(ad.end(), cfg.cluster.begin(), cfg.cluster.end());
    const std::size_t head = p.size();
    // Reserves room for the ciphertext and its 16-byte tag directly after the header.
    p.resize(head + payload.size() + 16);
    // The encryption is detached: the ciphertext goes right after the header, and the tag follows
    // the ciphertext.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(p.data() + head, p.data() + head + payload.size(),
                                                        nullptr, payload.data(), payload.size(), ad.data(),
                                                        ad.size(), nullptr, nonce.data(), key.bytes().data());
    return p;
}

// ---- What the engine sent ----

Opened open_sent(const packet::Codec& codec, bool stream, std::span<const std::uint8_t> packet) {
    // The packet is copied into a shared buffer because the codec opens it in place through a
    // mutable span. Afterwards o.bytes holds the opened packet.
    auto bytes = std::make_shared<Bytes>(packet.begin(), packet.end());
    Opened o;
    auto payload = codec.open(stream, std::span<std::uint8_t>(*bytes));
    // A packet the engine sent that does not open with the peer codec is treated as a test error.
    if (!payload) throw std::runtime_error("a packet the engine sent does not open");
    auto walk = payload->messages();
    while (auto m = walk.next()) o.messages.push_back(*m);
    o.bytes = std::move(bytes);
    return o;
}

std::vector<Out> take_sent(Node& node, const packet::Codec& codec) {
    std::vector<Out> out;
    // Drains the whole transmit queue. Transmit kinds other than these four are dropped.
    while (auto t = node.poll_transmit()) {
        if (auto* d = std::get_if<Transmit::Datagram>(&t->v)) {
            out.push_back({Out::Datagram, d->to, {}, open_sent(codec, false, d->payload)});
        } else if (auto* c = std::get_if<Transmit::Connect>(&t->v)) {
            out.push_back({Out::Connect, c->to, c->stream, {}});
        } else if (auto* f = std::get_if<Transmit::StreamFrame>(&t->v)) {
            // A frame is the 4-byte packet length, then the packet.
            out.push_back(
                {Out::Frame, {}, f->stream, open_sent(codec, true, std::span(f->bytes).subspan(4))});
        } else if (auto* e = std::get_if<Transmit::EndStream>(&t->v)) {
            out.push_back({Out::End, {}, e->stream, {}});
        }
    }
    return out;
}

std::size_t count_kind(const std::vector<Out>& out, Out::Kind k) {
    return std::size_t(std::count_if(out.begin(), out.end(), [&](const Out& o) { return o.kind == k; }));
}

Strs texts(const Opened& packet, std::string (*render)(const msg::Message&)) {
    Strs s;
    for (const auto& m : packet.messages) s.push_back(render(m));
    return s;
}

Strs transmit_lines(const std::vector<Out>& out, bool with_datagrams,
                    const std::function<std::string(const Out&)>& contents) {
    Strs s;
    for (const auto& o : out) {
        // Datagrams appear only when with_datagrams is set; contents renders each packet's
        // messages.
        switch (o.kind) {
            case Out::Datagram:
                if (with_datagrams) s.push_back("datagram " + o.to.to_string() + " " + contents(o));
                break;
            case Out::Connect:
                s.push_back("connect " + stream_text(o.stream) + " " + o.to.to_string());
                break;
            case Out::Frame: s.push_back("frame " + stream_text(o.stream) + " " + contents(o)); break;
            case Out::End: s.push_back("end " + stream_text(o.stream)); break;
        }
    }
    return s;
}

std::vector<Transmit> transmits(Node& node) {
    std::vector<Transmit> out;
    while (auto t = node.poll_transmit()) out.push_back(std::move(*t));
    return out;
}

std::vector<Event> events(Node& node) {
    std::vector<Event> out;
    while (auto e = node.poll_event()) out.push_back(std::move(*e));
    return out;
}

// ---- Rig ----

namespace {
using P2 = vostrel_core::Peek<vostrel_core::ProbeView>;
}

// The engine's own life is 5000, and its clock starts at 0.
Rig::Rig(Config cfg, bool manual, std::uint64_t seed)
    : codec_(peer_codec(cfg)), node_(create_self(cfg, 5000, 0, seed)) {
    // Manual mode parks the probe and gossip deadlines at UINT64_MAX and clears the push-pull and
    // reconnect deadlines. After that, only tick() and explicit inputs drive rounds.
    if (manual) {
        constexpr std::uint64_t FAR = UINT64_MAX;
        P2::probe_at(node_) = FAR;
        P2::gossip_at(node_) = FAR;
        P2::push_pull_at(node_).reset();
        P2::reconnect_at(node_).reset();
    }
    // Collects whatever the engine produced at creation.
    drain();
}

void Rig::datagram(std::uint64_t t, const std::vector<msg::Message>& m, const SockAddr& from) {
    // Every Rig input is handled and then drained, so out_ and events_ accumulate everything in
    // order.
    node_.handle_datagram(t, from, seal(codec_, false, m));
    drain();
}

void Rig::stream_data(std::uint64_t t, StreamId id, const std::vector<msg::Message>& m) {
    stream_event(t, id, StreamEvent{StreamEvent::Data{seal(codec_, true, m)}});
}

void Rig::stream_event(std::uint64_t t, StreamId id, StreamEvent e) {
    node_.handle_stream(t, id, e);
    drain();
}

void Rig::timeout(std::uint64_t t) {
    node_.handle_timeout(t);
    drain();
}

void Rig::tick(std::uint64_t t) {
    // Forces the probe deadline to t, so the timeout that follows makes a probe due at t.
    P2::probe_at(node_) = t;
    timeout(t);
}

void Rig::command(std::uint64_t t, Command c) {
    node_.command(t, std::move(c));
    drain();
}

void Rig::admit(std::uint64_t t, std::string_view name, SockAddr addr, std::uint32_t inc) {
    // The claim reaches the engine as a sealed datagram, like any peer's.
    datagram(t, {msg::Alive{inc, name, addr, {}, 1, 1, EPOCH}});
}

void Rig::hear(std::string_view name) {
    auto& table = vostrel_core::Peek<vostrel_core::ProbeView>::table(node_);
    // Dereferences the lookup result, so the name must already be in the table.
    table.hear(*table.find(name));
}

void Rig::kill(std::uint64_t t, std::string_view name, std::string_view accuser, std::uint32_t inc) {
    datagram(t, {msg::Dead{inc, name, accuser, EPOCH}});
}

void Rig::suspect(std::uint64_t t, std::string_view name, std::uint32_t inc) {
    // The accuser is always "zed".
    datagram(t, {msg::Suspect{inc, name, "zed", EPOCH}});
}

void Rig::drain() {
    for (auto& o : take_sent(node_, codec_)) out_.push_back(std::move(o));
    for (auto& e : events(node_)) events_.push_back(std::move(e));
}

// ---- Driver ----

Driver::Driver(Config c, std::uint64_t step_ns, std::uint64_t epoch, std::uint64_t seed)
    : cfg(std::move(c)), codec(peer_codec(cfg)), node(create_self(cfg, epoch, MS, seed)), step(step_ns) {}

void Driver::datagram(const Bytes& packet, const SockAddr& from) {
    // Each input first advances now by step, so successive inputs happen at later times.
    now += step;
    node.handle_datagram(now, from, packet);
}

void Driver::stream(StreamId s, StreamEvent e) {
    now += step;
    node.handle_stream(now, s, e);
}

StreamId Driver::open_inbound(const Bytes& frame) {
    // Inbound stream ids are numbered in order from next_in, and the frame is delivered as that
    // stream's data.
    const auto id = StreamId::inbound(next_in++);
    data(id, frame);
    return id;
}

void Driver::timeout(std::uint64_t t) {
    // Sets the clock to t outright rather than stepping it.
    now = t;
    node.handle_timeout(now);
}

vostrel_core::event::CommandId Driver::command(Command c) {
    now += step;
    return node.command(now, std::move(c));
}

// ---- ClaimHarness ----

namespace {
using P3 = vostrel_core::Peek<vostrel_core::GossipView>;
}

ClaimHarness::ClaimHarness(Config c, std::uint64_t epoch, std::uint64_t seed)
    : Driver(std::move(c), 1000, epoch, seed) {
    // Discards whatever the engine produced at creation.
    drain();
}

void ClaimHarness::feed(const std::vector<msg::Message>& ms, const SockAddr& from) {
    // Seals with the default nonce argument of seal().
    datagram(seal(codec, false, ms), from);
}

void ClaimHarness::frame(const std::vector<msg::Message>& ms) { open_inbound(seal(codec, true, ms)); }

Strs ClaimHarness::events() {
    Strs s;
    // Drains the engine's events and renders each one as a line.
    for (const auto& e : vostrel_test::events(node)) s.push_back(event_text(e));
    return s;
}

std::vector<SentDatagram> ClaimHarness::datagrams() {
    std::vector<SentDatagram> s;
    // take_sent consumes every transmit; non-datagram outputs are dropped here.
    for (const auto& o : take_sent(node, codec)) {
        if (o.kind != Out::Datagram) continue;
        s.push_back({o.to, texts(o.packet, message_text)});
    }
    return s;
}

void ClaimHarness::drain() {
    events();
    datagrams();
}

Strs ClaimHarness::queue() {
    Strs s;
    // Each queued claim is listed with its transmit count, in the queue's iteration order.
    for (const auto& [rank, q] : P3::gossip(node).queue())
        s.push_back(message_text(q.gossip.message()) + " t" + std::to_string(rank.transmits));
    return s;
}

std::string ClaimHarness::item(std::string_view name) {
    // Returns the first queued claim for the name, with its transmit count and id, or "none" when
    // there is no match.
    for (const auto& [rank, q] : P3::gossip(node).queue())
        if (q.gossip.name == name)
            return message_text(q.gossip.message()) + " t" + std::to_string(rank.transmits) + " #" +
                   std::to_string(rank.id);
    return "none";
}

std::string ClaimHarness::member(std::string_view name) {
    const auto* e = node.table().find(name);
    return e ? member_text(e->member) + " " + e->member.addr.to_string() : "absent";
}

void ClaimHarness::two_peers() {
    // Both peers arrive in one datagram with incarnation 0 and epoch 100, at addresses at(2) and
    // at(3).
    feed({alive("b", at(2), 0, 100), alive("c", at(3), 0, 100)});
    drain();
}

}  // namespace vostrel_test
