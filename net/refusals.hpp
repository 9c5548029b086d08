#pragma once
// Traffic a node cannot open because its sender is set up differently (another
// key, cluster label or plaintext setting) is told at WARN, at most once a
// period per source address, with the count since that address's last line;
// each refusal is still a debug record, or a counter, where it happens.
// Bounded against spoofed sources: the table holds a fixed number of
// addresses, an address it has no room for goes untold, and the lines of all
// addresses together are capped per period. Used from one strand only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "net/budget_core.hpp"
#include "proto/error.hpp"

namespace vostrel_net {

class Refusals {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds PERIOD{60};
    static constexpr std::size_t MAX_ADDRESSES = 1024;
    static constexpr std::size_t MAX_LINES_PER_PERIOD = 32;

    struct Line {
        std::string from;
        std::string reason;
        std::uint64_t count = 0;  // refusals from this address since its last line, this one included
    };

    // The kinds that say the sender holds other settings: an unknown key id,
    // a failed authentication, a foreign label, plaintext against keyed.
    static bool mismatch(const vostrel_proto::error::DecodeError& e);

    // Records one refusal of a mismatch kind (others are ignored); the line
    // to log when one is due.
    std::optional<Line> note(const conn::IpAddr& from, const vostrel_proto::error::DecodeError& why,
                             Clock::time_point now);
    // note, and the line logged at WARN.
    void refused(const conn::IpAddr& from, const vostrel_proto::error::DecodeError& why,
                 Clock::time_point now);

    std::size_t addresses() const { return by_ip_.size(); }

private:
    struct Entry {
        std::optional<Clock::time_point> last_line;
        std::uint64_t since = 0;
    };
    void make_room(Clock::time_point now);

    std::map<conn::IpAddr, Entry> by_ip_;
    std::optional<Clock::time_point> window_start_;
    std::size_t lines_in_window_ = 0;
};

}  // namespace vostrel_net
