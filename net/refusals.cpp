/*
 * Decides when a refused packet from a source address earns a WARN line: a line is due only for a
 * mismatch kind, once a period per address, and within a global cap per period. Suppressed
 * refusals still raise the address's count, and refused logs the line that note returns.
 */
#include "net/refusals.hpp"

#include "platform/log.hpp"

namespace vostrel_net {

using vostrel_proto::error::DecodeError;

bool Refusals::mismatch(const DecodeError& e) {
    switch (e.kind()) {
        case DecodeError::EncryptionMismatch:
        case DecodeError::LabelHashMismatch:
        case DecodeError::UnknownKeyId:
        case DecodeError::AuthenticationFailed: return true;
        default: return false;
    }
}

// Only addresses that could get a line at once are dropped, so the table never loses one still
// inside its quiet period.
void Refusals::make_room(Clock::time_point now) {
    // Addresses whose last line is a period old would be told at once
    // anyway; the count they lose is at most that of a single line.
    std::erase_if(
        by_ip_, [&](const auto& kv) { return !kv.second.last_line || now - *kv.second.last_line >= PERIOD; });
}

std::optional<Refusals::Line> Refusals::note(const conn::IpAddr& from, const DecodeError& why,
                                             Clock::time_point now) {
    if (!mismatch(why)) return std::nullopt;
    auto it = by_ip_.find(from);
    if (it == by_ip_.end()) {
        if (by_ip_.size() >= MAX_ADDRESSES) make_room(now);
        // Still full: the refusal is neither counted nor told.
        if (by_ip_.size() >= MAX_ADDRESSES) return std::nullopt;
        it = by_ip_.emplace(from, Entry{}).first;
    }
    Entry& e = it->second;
    // Every refusal is counted, including those that stay silent.
    ++e.since;
    if (e.last_line && now - *e.last_line < PERIOD) return std::nullopt;
    // The global window starts at its first line and restarts once a period has passed.
    if (!window_start_ || now - *window_start_ >= PERIOD) {
        window_start_ = now;
        lines_in_window_ = 0;
    }
    // Over the cap, `since` keeps its count, which carries into that address's next line.
    if (lines_in_window_ >= MAX_LINES_PER_PERIOD) return std::nullopt;
    ++lines_in_window_;
    Line line{from.to_string(), why.text(), e.since};
    e.last_line = now;
    // For example, five refusals within a minute give a line with count 1; a refusal after the
    // minute then gives count 5.
    e.since = 0;
    return line;
}

void Refusals::refused(const conn::IpAddr& from, const DecodeError& why, Clock::time_point now) {
    if (auto line = note(from, why, now))
        VOSTREL_LOG(Warn, "vostrel_net::actor", "refused traffic this node cannot open", ("from", line->from),
                    ("reason", line->reason), ("count", line->count));
}

}  // namespace vostrel_net
