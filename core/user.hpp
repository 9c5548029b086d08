#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/io.hpp"
#include "core/rank.hpp"
#include "proto/message.hpp"

namespace vostrel_core::user {

namespace message = vostrel_proto::message;

// One user broadcast, owned.
struct Broadcast {
    std::string origin;
    std::vector<std::uint8_t> data;
    std::uint64_t origin_epoch = 0;
    std::uint64_t sequence = 0;

    message::Message message() const;
};

// Among equally sent user broadcasts the oldest goes first.
using Rank = vostrel_core::Rank<Ties::OldestFirst>;

struct Queued {
    Broadcast broadcast;
    std::uint64_t size = 0;  // its record's size in a payload
};

struct UserQueue {
    std::map<Rank, Queued> queue;
    std::uint64_t next_id = 0;

    Rank charge(const Rank& rank);
    void prune(std::uint32_t limit);
};

// The duplicate window of one origin: bit s mod 256 marks sequence s.
struct Seen {
    std::array<std::uint64_t, 4> window{};
    std::uint64_t epoch = 0;
    std::uint64_t top = 0;

    bool test(std::uint64_t s) const { return (window[(s % 256) / 64] >> (s % 64)) & 1; }
    void set(std::uint64_t s) { window[(s % 256) / 64] |= std::uint64_t{1} << (s % 64); }
    void clear(std::uint64_t s) { window[(s % 256) / 64] &= ~(std::uint64_t{1} << (s % 64)); }
    void reset(std::uint64_t e, std::uint64_t s) {
        window = {};
        epoch = e;
        top = s;
        set(s);
    }
};

struct Waiting {
    std::vector<std::uint8_t> data;
    std::uint64_t epoch = 0;  // the target's epoch when sent; 0 when unknown
};

// A Send that found no room behind its target's open stream: it completes
// once its message has joined a queue (or failed), in the order sent.
struct Parked {
    std::uint64_t id = 0;  // the command
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint64_t epoch = 0;  // as the caller gave it
};

struct Target {
    std::optional<io::StreamId> stream;
    std::deque<Waiting> waiting;
};

struct Users {
    std::uint64_t next_sequence = 1;
    std::map<std::string, Seen, std::less<>> seen;
    std::map<std::string, Target, std::less<>> targets;
    std::uint64_t waiting_bytes = 0;
    std::map<io::StreamId, std::pair<std::string, std::uint64_t>> streams;  // target, message count
    std::deque<Parked> parked;
};

}  // namespace vostrel_core::user
