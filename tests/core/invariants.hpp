#pragma once
// What a run of the in-memory cluster must keep, checked as it goes: each
// engine's events against the lives the harness started, the table behind
// them, its counters and its memory, direct messages against what was sent,
// and at the end that the running engines agree on who runs.
//
// Every check holds only under conditions the protocol needs for it; those
// are tracked here from what the harness reports (lives, faults, sends).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.hpp"
#include "event_words.hpp"

namespace vostrel_sim {

using vostrel_test::event_kind;

// Spans derived from one configuration and the largest cluster it runs in.
struct Bounds {
    // From the start of a probe that a fault spoiled to the last death that
    // it can cause anywhere: the longest probe round (local health at its
    // ceiling), the longest suspicion, and the gossip that carries the
    // verdict on.
    std::uint64_t death_window = 0;
    // Dead and left entries may be removed from this age on, and must be
    // gone once it and the longest probe tick have passed.
    std::uint64_t reclaim = 0;
    std::uint64_t reclaimed_by = 0;
    // How long a direct message may take to arrive, a stream ahead of it
    // in the target's queue included.
    std::uint64_t delivery = 0;

    static Bounds of(const vostrel_core::config::Config& cfg, std::size_t cluster_size);
};

class Invariants {
public:
    struct Failure {
        std::string invariant;
        std::uint64_t at;
        std::string what;
    };
    // How much was checked, so that a run that breaks nothing shows it
    // tried: events, deaths judged, leaves watched, messages that had to
    // arrive, tables scanned.
    struct Tally {
        std::uint64_t events = 0, deaths = 0, leaves = 0, must_arrive = 0, scans = 0;
        Tally& operator+=(const Tally& o) {
            events += o.events, deaths += o.deaths, leaves += o.leaves, must_arrive += o.must_arrive,
                scans += o.scans;
            return *this;
        }
    };

    Invariants(Bounds bounds, std::size_t max_failures = 8) : bounds_(bounds), max_failures_(max_failures) {}

    // Lives. A node runs one life at a time; `cluster` tells clusters that
    // share no key apart.
    void started(std::size_t node, const vostrel_core::Node& engine, std::uint64_t at, unsigned cluster);
    void stopped(std::size_t node, std::uint64_t at);
    void leaving(std::size_t node, const vostrel_core::Node& engine, std::uint64_t at);
    void left(std::size_t node, std::uint64_t at);

    // A fault on links of these nodes begins or ends. Faults nest: a node is
    // clean once every fault on its links has ended.
    void fault_began(const std::vector<std::size_t>& nodes, std::uint64_t at);
    void fault_ended(const std::vector<std::size_t>& nodes, std::uint64_t at);

    // A direct message with this id was commanded at `at`; `eligible` when it
    // must arrive (both ends live members of each other, running and clean).
    void sent(std::uint64_t id, std::size_t from, std::size_t to, std::uint64_t target_epoch,
              std::uint64_t at, bool eligible);
    void send_refused(std::uint64_t id);
    void broadcast_sent(std::uint64_t id, std::size_t from);

    // Engine output and state.
    void event(std::size_t node, std::uint64_t at, const vostrel_core::event::Event& e);
    void after_call(std::size_t node, const vostrel_core::Node& engine, std::uint64_t at);
    // The slower checks of one engine's table and memory.
    void scan(std::size_t node, const vostrel_core::Node& engine, std::uint64_t engine_now, std::uint64_t at);
    // Messages whose time to arrive has passed.
    void deadlines(std::uint64_t at);

    // Convergence: "" when every running engine of each cluster lists exactly
    // the running lives of its cluster, alive, as those lives hold
    // themselves; else the first difference.
    std::string divergence(const std::vector<const vostrel_core::Node*>& engines) const;
    void fail(const std::string& invariant, std::uint64_t at, std::string what);

    bool clean(std::size_t node, std::uint64_t since) const;
    bool all_clean(std::uint64_t since) const;
    bool running(std::size_t node) const;
    // The node's current life began at or before `since`.
    bool ran_since(std::size_t node, std::uint64_t since) const;
    const std::vector<Failure>& failures() const { return failures_; }
    const Tally& tally() const { return tally_; }
    const Bounds& bounds() const { return bounds_; }

private:
    struct Life {
        std::size_t node = 0;
        std::string name;
        std::uint64_t epoch = 0;
        vostrel_platform::SockAddr addr;
        unsigned cluster = 0;
        std::uint64_t start = 0;
        bool keyed = false;
        std::optional<std::uint64_t> stop, leave, left;
        // Its own record over time: incarnation -> metadata.
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> history;
        std::array<std::uint64_t, vostrel_core::Stats::COUNT> counters{};
        std::uint64_t offset = 0;           // of its cluster clock, ms
        std::optional<std::int64_t> clock;  // that clock less cluster time, ms, while it runs
    };
    // One observer's picture of one name, built from its events alone.
    struct Seen {
        std::uint64_t epoch;
        vostrel_proto::message::State state;
        std::uint32_t incarnation;
        std::vector<std::uint8_t> meta;
        std::uint64_t at;                                       // of the last change of state
        std::optional<std::vector<std::uint8_t>> recovered_to;  // metadata an update must bring now
        // Times its entry may have been reclaimed or gone to another life:
        // its duplicate window for broadcasts went with it then.
        std::uint64_t forgets = 0;
    };
    struct Observer {
        std::size_t life;
        std::map<std::string, Seen, std::less<>> seen;
        std::map<std::uint64_t, std::uint64_t> broadcasts;  // id -> `forgets` of the origin when delivered
        unsigned recovering = 0;  // recoveries in this call that an update must follow
    };
    struct Direct {
        std::size_t from_life, to_life;
        std::uint64_t target_epoch, at;
        bool eligible;
        unsigned delivered = 0;
    };
    struct Cleanliness {
        unsigned faults = 0;
        std::uint64_t since = 0;
    };
    // What is known of one node: its running life and that life's picture
    // of the others, and the faults on its links.
    struct Slot {
        std::optional<std::size_t> life;
        std::optional<Observer> observer;
        Cleanliness clean;
        // Without keys an engine answers only addresses in its table: one
        // whose table lacks a running member of its cluster may be unable
        // to answer it, through no fault of its links.
        bool mute = true;
        std::uint64_t spoke_since = 0;             // when it last came to hold them all
        std::uint64_t table_changes = UINT64_MAX;  // its table as last looked at
    };
    void hear_table(Slot& slot, const vostrel_core::Node& engine, std::uint64_t at);
    // Clean links, and able to answer everyone.
    bool answers(std::size_t node, std::uint64_t since) const;
    Slot& slot(std::size_t node) {
        if (node >= slots_.size()) slots_.resize(node + 1);
        return slots_[node];
    }
    const Slot* slot_of(std::size_t node) const { return node < slots_.size() ? &slots_[node] : nullptr; }

    const Life* life_of(std::string_view name, std::uint64_t epoch) const;
    void member_event(Observer& o, std::uint64_t at, const vostrel_core::event::Event& e);
    void user_event(Observer& o, std::uint64_t at, const vostrel_core::event::Event::UserMessage& u);
    std::string describe(const Life& l) const;

    Bounds bounds_;
    std::size_t max_failures_;
    std::vector<Life> lives_;
    std::vector<Slot> slots_;  // by node
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_name_;
    Cleanliness global_;
    // The keyed lives' clocks of each cluster, against cluster time.
    struct Clocks {
        std::multiset<std::int64_t> apart_by;
        std::uint64_t window_ms = 0;
        bool apart = false;
        std::uint64_t since = 0;  // when they last came within a window
    };
    std::map<unsigned, Clocks> clocks_;
    void set_clock(Life& l, std::uint64_t at, std::uint64_t window_ms);
    std::map<std::uint64_t, Direct> directs_;
    std::multimap<std::uint64_t, std::uint64_t> due_;      // deadline -> direct id
    std::map<std::uint64_t, std::size_t> broadcast_from_;  // id -> origin life
    std::vector<Failure> failures_;
    Tally tally_;
    std::set<std::string> failed_;                              // invariants that already failed
    std::set<std::pair<std::size_t, std::size_t>> knew_alive_;  // (leaving life, observer life)
};

}  // namespace vostrel_sim
