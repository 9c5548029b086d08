#pragma once
// Fixtures for the engine tests that drive one Node by hand: a codec that
// stands in for the engine's peers, the engine's output opened and collected,
// the hand drivers, and the white-box views those drivers need.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config_support.hpp"
#include "core/node.hpp"

// White-box views, one tag per test area. These two live here because the
// shared drivers below use them.
namespace vostrel_core {
struct ProbeView;   // the probe and timer tests
struct GossipView;  // the gossip and member tests
}  // namespace vostrel_core

template <>
struct vostrel_core::Peek<vostrel_core::ProbeView> {
    static std::optional<probe::Probe>& probe(Node& n) { return n.probe_; }
    static std::uint64_t& probe_at(Node& n) { return n.probe_at_; }
    static std::size_t& cursor(Node& n) { return n.cursor_; }
    static std::uint32_t& next_seq(Node& n) { return n.next_seq_; }
    static std::map<std::uint32_t, probe::Relay>& relays(Node& n) { return n.relays_; }
    static rng::Rng& rng(Node& n) { return n.rng_; }
    static table::Table& table(Node& n) { return n.table_; }
    static suspicion::Suspicions& suspicions(Node& n) { return n.suspicions_; }
    static broadcast::Broadcasts& gossip(Node& n) { return n.gossip_; }
    static std::uint64_t& gossip_at(Node& n) { return n.gossip_at_; }
    static std::optional<std::uint64_t>& push_pull_at(Node& n) { return n.push_pull_at_; }
    static std::optional<std::uint64_t>& reconnect_at(Node& n) { return n.reconnect_at_; }
    static std::map<io::StreamId, sync::Outbound>& outbound(Node& n) { return n.outbound_; }
    static user::Users& users(Node& n) { return n.users_; }
};

template <>
struct vostrel_core::Peek<vostrel_core::GossipView> {
    static broadcast::Broadcasts& gossip(Node& n) { return n.gossip_; }
    static const suspicion::Suspicions& suspicions(const Node& n) { return n.suspicions_; }
    static void queue(Node& n, broadcast::Gossip g, bool leave) { n.queue_gossip(std::move(g), leave); }
    static bool send_to(Node& n, const SockAddr& a, bool live, std::span<const message::Message> lead,
                        bool piggyback, std::uint32_t limit) {
        return n.send_to(a, live, lead, piggyback, limit);
    }
    static void round(Node& n) { n.gossip(); }
    static std::uint32_t limit(const Node& n) { return n.retransmit_limit(); }
    static const rng::Rng& rng(const Node& n) { return n.rng_; }
    static bool may_send(const Node& n, const SockAddr& a) { return n.may_send(a); }
};

namespace vostrel_test {

namespace msg = vostrel_proto::message;
namespace packet = vostrel_proto::packet;
using Bytes = std::vector<std::uint8_t>;
using Strs = std::vector<std::string>;
using vostrel_core::Command;
using vostrel_core::Node;
using vostrel_core::Stats;
using vostrel_core::config::Config;
using vostrel_core::config::test_config;
using vostrel_core::event::Event;
using vostrel_core::io::StreamEvent;
using vostrel_core::io::StreamId;
using vostrel_platform::SockAddr;

constexpr std::uint64_t MS = 1'000'000;
constexpr std::uint64_t SEC = 1'000 * MS;

// Test nodes live at 10.0.0.<last>; the engine under test is 10.0.0.1.
inline SockAddr at(int last, std::uint16_t port = 7946) {
    return SockAddr::v4({10, 0, 0, std::uint8_t(last)}, port);
}
inline const SockAddr SELF = at(1);
constexpr std::uint64_t SELF_EPOCH = 1000;  // a Driver's engine's life, unless a test gives one

// The claim views `meta`, which must outlive it.
msg::Alive alive(std::string_view name, SockAddr addr, std::uint32_t inc = 0, std::uint64_t epoch = 100,
                 std::string_view meta = "");

std::string text(const Bytes& b);
std::string state_text(msg::State s);
std::string member_text(const vostrel_core::member::Member& m);
// Members, claims and events as the gossip and member tests compare them.
std::string event_text(const Event& e);
std::string message_text(const msg::Message& m);
// "out0", "in3".
std::string stream_text(StreamId s);
std::string join_strs(const Strs& s);

// ---- What peers send ----

// A codec with the engine's cluster label, limits and keys: what a peer seals
// with, and what opens the engine's own packets. `key` replaces the key and
// `datagram_limit` the datagram limit, to make a stranger or an oversize
// packet.
packet::Codec peer_codec(const Config& cfg, std::optional<packet::Key> key = {},
                         std::optional<std::size_t> datagram_limit = {});

// Keyed packets are told apart by their nonce: the sender's clock in ms
// (big-endian), then a salt (little-endian).
packet::Nonce stamped_nonce(std::uint64_t stamp_ms, std::uint64_t salt);

// One packet; plaintext ignores the nonce. Throws when the messages do not fit.
Bytes seal(const packet::Codec& codec, bool stream, std::span<const msg::Message> messages,
           const packet::Nonce& nonce = {});

// A packet around a payload written by hand, sealed as a peer of `cfg`
// would seal it at `stamp_ms`.
Bytes seal_payload(const Config& cfg, bool stream, const Bytes& payload, std::uint64_t stamp_ms);

// ---- What the engine sent ----

// Messages of one kind from opened packets, with the bytes they view kept
// alive: a message outliving its packet's bytes would read freed memory.
template <class T>
struct Found {
    std::vector<std::shared_ptr<const Bytes>> keep;
    std::vector<T> items;

    std::size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    const T& operator[](std::size_t i) const { return items[i]; }
    const T& at(std::size_t i) const { return items.at(i); }
    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
};

// A packet the engine sent, opened from a copy that every copy of this
// shares, so its messages stay valid as long as any copy lives.
struct Opened {
    std::shared_ptr<const Bytes> bytes;
    std::vector<msg::Message> messages;

    template <class T>
    Found<T> all() const {
        Found<T> out{{bytes}, {}};
        for (const auto& m : messages)
            if (const auto* x = std::get_if<T>(&static_cast<const msg::MessageVariant&>(m)))
                out.items.push_back(*x);
        return out;
    }
};

// Throws when the packet does not open.
Opened open_sent(const packet::Codec& codec, bool stream, std::span<const std::uint8_t> packet);

// One transmit, with the packet it carried opened.
struct Out {
    enum Kind { Datagram, Connect, Frame, End };
    Kind kind;
    SockAddr to;      // Datagram, Connect
    StreamId stream;  // Connect, Frame, End
    Opened packet;    // Datagram, Frame
};

// Everything the engine has queued to send, in order, opened with `codec`.
std::vector<Out> take_sent(Node& node, const packet::Codec& codec);
std::size_t count_kind(const std::vector<Out>& out, Out::Kind k);

// A packet's messages, each rendered by `render`.
Strs texts(const Opened& packet, std::string (*render)(const msg::Message&));
// The output as lines: "datagram <to> <contents>" (with `with_datagrams`
// only), "connect <stream> <to>", "frame <stream> <contents>", "end <stream>".
Strs transmit_lines(const std::vector<Out>& out, bool with_datagrams,
                    const std::function<std::string(const Out&)>& contents);

std::vector<vostrel_core::io::Transmit> transmits(Node& node);
std::vector<Event> events(Node& node);

template <class T>
std::vector<T> of_kind(const std::vector<Event>& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (const auto* x = std::get_if<T>(&e.v)) out.push_back(*x);
    return out;
}

// ---- Hand drivers ----

inline const SockAddr STRANGER = at(250);  // no member lives here

// One engine named "self" at 10.0.0.1 on the test's own clock: every input
// names its time, and the output it causes is collected for take(). Admitted
// peers claim EPOCH.
class Rig {
public:
    static constexpr std::uint64_t EPOCH = 7000;

    // `manual`: every periodic deadline is moved out of the way, so a test
    // runs exactly the steps it schedules.
    explicit Rig(Config cfg = test_config(false), bool manual = true, std::uint64_t seed = 11);

    Node& node() { return node_; }
    Stats stats() const { return node_.counters().stats; }

    void datagram(std::uint64_t t, const std::vector<msg::Message>& m, const SockAddr& from = STRANGER);
    void stream_data(std::uint64_t t, StreamId id, const std::vector<msg::Message>& m);
    void stream_event(std::uint64_t t, StreamId id, StreamEvent e);
    void timeout(std::uint64_t t);
    // Runs the probe tick at t.
    void tick(std::uint64_t t);
    void command(std::uint64_t t, Command c);

    void admit(std::uint64_t t, std::string_view name, SockAddr addr, std::uint32_t inc = 0);
    // As if the member had answered this node itself: admitted on a peer's
    // word alone, it is a member never heard from.
    void hear(std::string_view name);
    void kill(std::uint64_t t, std::string_view name, std::string_view accuser, std::uint32_t inc = 0);
    void suspect(std::uint64_t t, std::string_view name, std::uint32_t inc = 0);

    std::vector<Out> take() { return std::exchange(out_, {}); }
    std::vector<Event> take_events() { return std::exchange(events_, {}); }

private:
    void drain();

    packet::Codec codec_;
    Node node_;
    std::vector<Out> out_;
    std::vector<Event> events_;
};

// One engine named "self" at 10.0.0.1, created at 1 ms, driven by hand on a
// clock that every input first moves on by `step`, so no two inputs share an
// instant. `codec` seals what peers send and opens what the engine sent.
struct Driver {
    Config cfg;
    packet::Codec codec;
    Node node;
    std::uint64_t now = MS;
    std::uint64_t step;
    std::uint64_t next_in = 1;  // number of the next inbound stream

    Driver(Config c, std::uint64_t step, std::uint64_t epoch = SELF_EPOCH, std::uint64_t seed = 7);

    Node& n() { return node; }
    Stats stats() const { return node.counters().stats; }

    void datagram(const Bytes& packet, const SockAddr& from = at(200));
    void stream(StreamId s, StreamEvent e);
    void data(StreamId s, const Bytes& frame) { stream(s, StreamEvent{StreamEvent::Data{frame}}); }
    void end(StreamId s) { stream(s, StreamEvent{StreamEvent::End{}}); }
    void fail(StreamId s) { stream(s, StreamEvent{StreamEvent::Failed{}}); }
    // A peer opens a stream and sends its first frame.
    StreamId open_inbound(const Bytes& frame);
    void timeout(std::uint64_t t);
    vostrel_core::event::CommandId command(Command c);
};

struct SentDatagram {
    SockAddr to;
    Strs messages;  // message_text of each
};

// The driver of the gossip and member tests: claims go in as datagrams or
// stream frames 1 µs apart, so no timer comes due between them, and what
// changed comes out as text.
struct ClaimHarness : Driver {
    explicit ClaimHarness(Config c = test_config(false), std::uint64_t epoch = SELF_EPOCH,
                          std::uint64_t seed = 7);

    void feed(const std::vector<msg::Message>& ms, const SockAddr& from = at(200));
    // An inbound stream frame, as a peer's push-pull request arrives.
    void frame(const std::vector<msg::Message>& ms);

    Strs events();
    std::vector<SentDatagram> datagrams();
    void drain();

    // The queued gossip in rank order, with transmission counts.
    Strs queue();
    // The queued item about one subject with its rank id, or "none".
    std::string item(std::string_view name);

    std::string member(std::string_view name);
    std::string self() { return member_text(node.local_member()); }
    std::uint32_t health() { return node.counters().local_health; }

    // Admits b at 10.0.0.2 and c at 10.0.0.3, both epoch 100.
    void two_peers();
};

}  // namespace vostrel_test
