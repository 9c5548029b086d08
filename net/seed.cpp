/*
 * Parses seed text into either a literal socket address or a checked host name and port, and turns
 * a list of seeds into addresses. resolve hands each host seed's lookup to the runtime's blocking
 * pool as a lookup job. It collects the results through a channel raced against one timer for a
 * shared deadline, and counts each host that errors, throws, returns nothing or runs out of time
 * as a failure. It then merges literal and looked-up addresses in seed order, each address once.
 * resolve_for_join repeats resolve, with a growing and capped pause, until an address appears, no
 * host fails, or the overall deadline passes.
 */
#include "net/seed.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/identity.hpp"
#include "net/coro.hpp"
#include "net/time.hpp"
#include "net/transport.hpp"
#include "platform/log.hpp"

namespace vostrel_net::seed {

namespace {

using vostrel_core::Duration;
using vostrel_platform::unexpected;
using Clock = std::chrono::steady_clock;

constexpr const char* TARGET = "vostrel_net::seed";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits (at least one, leading zeros allowed) not above max.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        // Checked after every digit, so v stays below ten times max and v * 10 cannot overflow for
        // the limits used here; "65536" against 65535 reaches 65536 on its last digit and is
        // refused, while "0080" gives 80.
        if (v > max) return std::nullopt;
    }
    return v;
}

// The standard text of a socket address: "1.2.3.4:80" or
// "[v6]:80" / "[v6%scope]:80" with a numeric scope id; no sign on the port.
std::optional<SockAddr> parse_socket_addr(std::string_view s) {
    // Bracketed IPv6 form; anything after the closing bracket other than ":port" is refused.
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inside = s.substr(1, close - 1);
        const std::string_view rest = s.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        const auto port = parse_decimal(rest.substr(1), 65535);
        if (!port) return std::nullopt;
        std::uint32_t scope = 0;
        // The scope after '%' must be a decimal of at most 32 bits, so an interface name such as
        // "%eth0" makes the whole text fail here.
        if (const auto pct = inside.find('%'); pct != std::string_view::npos) {
            const auto id = parse_decimal(inside.substr(pct + 1), 0xFFFFFFFFu);
            if (!id) return std::nullopt;
            scope = std::uint32_t(*id);
            inside = inside.substr(0, pct);
        }
        // Copied into a std::string because inet_pton needs NUL-terminated text.
        const std::string ip(inside);
        std::array<std::uint8_t, 16> bytes{};
        if (::inet_pton(AF_INET6, ip.c_str(), bytes.data()) != 1) return std::nullopt;
        return SockAddr::v6(bytes, std::uint16_t(*port), 0, scope);
    }
    // Splits at the first colon, so unbracketed IPv6 text such as "::1:80" fails on its port part
    // and is left for Seed::from_str to refuse as a host.
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_decimal(s.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    const std::string ip(s.substr(0, colon));
    std::array<std::uint8_t, 4> bytes{};
    // inet_pton takes exactly four dotted decimals without leading zeros.
    if (::inet_pton(AF_INET, ip.c_str(), bytes.data()) != 1) return std::nullopt;
    return SockAddr::v4(bytes, std::uint16_t(*port));
}

// A DNS label of 1 to 63 bytes made of letters, digits, hyphens and underscores, with no hyphen at
// either end.
bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool valid_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        // When no dot is left, substr with npos takes the rest of the name as the last label; an
        // empty label from a leading, doubled or trailing dot fails.
        if (!valid_label(host.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// No deadline gives the largest duration; a deadline already passed gives zero.
Duration time_left(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return Duration::max();
    const auto now = Clock::now();
    if (now >= *deadline) return {};
    return Duration::from_nanos(std::uint64_t((*deadline - now).count()));
}

// "250ms", "1.5s", "12.000001ms": whole units with a trimmed fraction.
std::string duration_text(Duration d) {
    // Pads the fraction with leading zeros to its unit's width, then drops trailing zeros:
    // 12,000,001ns gives whole 12 and fraction 1, padded to "000001", so "12.000001ms"; 1s and
    // 500,000,000ns trims to "5", so "1.5s".
    auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
        std::string out = std::to_string(whole);
        if (frac != 0) {
            std::string f = std::to_string(frac);
            f.insert(0, std::size_t(digits) - f.size(), '0');
            while (f.back() == '0') f.pop_back();
            out += '.';
            out += f;
        }
        return out + unit;
    };
    // The largest unit with a nonzero whole part is chosen.
    if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
    if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
    if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
    return std::to_string(d.nanos) + "ns";
}

// Renders a list of addresses as "[a, b]" for the log record.
struct AddrList {
    const std::vector<SockAddr>& addrs;
    std::string to_string() const {
        std::string out = "[";
        for (std::size_t i = 0; i < addrs.size(); ++i) {
            if (i) out += ", ";
            out += addrs[i].to_string();
        }
        return out + "]";
    }
};

void log_failure(Mode mode, const Seed& seed, const std::string& error) {
    // A failure at join is a warning; at rejoin it is a debug record, since the next rejoin tries
    // again.
    if (mode == Mode::Join)
        VOSTREL_LOG(Warn, TARGET, "seed did not resolve", ("seed", seed.text()), ("error", error));
    else
        VOSTREL_LOG(Debug, TARGET, "seed did not resolve; trying again at the next rejoin",
                    ("seed", seed.text()), ("error", error));
}

}  // namespace

vostrel_platform::expected<Seed, std::string> Seed::from_str(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    // The socket-address form is tried first; only text that is not one is read as host and port.
    if (auto a = parse_socket_addr(t)) return Seed::addr(*a);
    // Splits at the last colon, so everything before it must pass as a host name.
    const auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return unexpected(std::string(t));
    std::string_view port_text = t.substr(colon + 1);
    if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
    const auto port = parse_decimal(port_text, 65535);
    if (!port) return unexpected(std::string(t));
    std::string_view host = t.substr(0, colon);
    if (host.empty()) return unexpected(std::string(t));
    // One trailing dot is dropped: "seed.example.:80" keeps host "seed.example".
    if (host.back() == '.') host.remove_suffix(1);
    if (!valid_host(host)) return unexpected(std::string(t));
    return Seed::host(std::string(host), std::uint16_t(*port));
}

std::string Seed::text() const {
    // Literal seeds print through SockAddr; host seeds print as host, colon, decimal port.
    if (const auto* a = std::get_if<Addr>(&v)) return a->addr.to_string();
    const auto& h = std::get<Host>(v);
    return h.host + ":" + std::to_string(h.port);
}

LookupResult system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    // The service is the decimal port, so no service-name lookup is made.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        // EAI_SYSTEM leaves the cause in errno.
        if (rc == EAI_SYSTEM) return unexpected(std::string(std::strerror(errno)));
        return unexpected(std::string(::gai_strerror(rc)));
    }
    std::vector<SockAddr> out;
    for (const addrinfo* p = found; p != nullptr; p = p->ai_next)
        if (auto a = transport::from_native(p->ai_addr, p->ai_addrlen)) out.push_back(*a);
    ::freeaddrinfo(found);
    return out;
}

asio::awaitable<Resolved> resolve(Runtime& runtime, std::vector<Seed> seeds, Duration limit, Mode mode,
                                  Lookup lookup) {
    using namespace asio::experimental::awaitable_operators;
    struct Done {
        std::size_t index;
        std::optional<LookupResult> result;  // none: the lookup ended without one
    };
    // One slot per seed; only host seeds with a non-empty result fill theirs.
    std::vector<std::optional<std::vector<SockAddr>>> slots(seeds.size());
    std::vector<bool> finished(seeds.size(), false);
    std::size_t failures = 0;
    // Host lookups not yet accounted for, whether by a result or by the final sweep.
    std::size_t pending = 0;
    bool any_host = false;
    {
        // No structured bindings in coroutines: g++ 12 mishandles them.
        auto channel = coro::Channel<Done>::create();
        auto& tx = channel.first;
        auto& rx = channel.second;
        // Started together, the lookups share one deadline.
        const auto deadline = time_after(limit);
        // Shared so that each job holds a pointer to one Lookup rather than its own copy.
        auto shared_lookup = std::make_shared<const Lookup>(std::move(lookup));
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            const auto* h = std::get_if<Seed::Host>(&seeds[i].v);
            if (!h) continue;
            any_host = true;
            ++pending;
            runtime.blocking().submit_lookup(
                [tx, shared_lookup, host = h->host, port = h->port, i]() mutable {
                    // A lookup that waited for its turn after its caller gave up
                    // is not made.
                    if (tx.closed()) return;
                    Done d{i, std::nullopt};
                    // A thrown lookup leaves result empty: counted as a failure without a log
                    // record.
                    try {
                        d.result = (*shared_lookup)(host, port);
                    } catch (...) {
                    }
                    // A receiver that gave up has closed the queue: dropped.
                    tx.try_send(std::move(d));
                });
        }
        tx = {};  // the lookups hold the only senders now

        // Armed once at the shared deadline, so every lookup is bounded by the same moment.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline);

        // Marks the seed finished; an error or an empty address list counts as a failure and is
        // logged, a thrown lookup only counts.
        auto take = [&](Done d) {
            --pending;
            finished[d.index] = true;
            const Seed& seed = seeds[d.index];
            if (!d.result) {
                ++failures;
                return;
            }
            if (d.result->has_value() && !d.result->value().empty()) {
                slots[d.index] = std::move(d.result->value());
                return;
            }
            ++failures;
            log_failure(mode, seed, d.result->has_value() ? std::string("no address") : d.result->error());
        };

        bool expired = false;
        while (pending > 0 && !expired) {
            // The channel and the timer are raced; index 1 means the timer won and the pending
            // receive was cancelled.
            auto next = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
            if (next.index() == 1) {
                expired = true;
                while (auto d = rx.try_recv()) take(std::move(*d));
                break;
            }
            auto& d = std::get<0>(next);
            if (!d) break;  // every lookup gone without a word
            take(std::move(*d));
        }
        // Each host seed still without a result counts as failed; it is logged as timed out only
        // when the timer ended the wait, not when every sender vanished.
        for (std::size_t i = 0; i < seeds.size() && pending > 0; ++i) {
            if (finished[i] || seeds[i].is_addr()) continue;
            --pending;
            ++failures;
            if (expired) log_failure(mode, seeds[i], "lookup timed out");
        }
    }

    Resolved out;
    out.failures = failures;
    // Keeps only the first occurrence of each address, so seed order decides its position.
    std::set<SockAddr> seen;
    auto add = [&](const SockAddr& a) {
        if (seen.insert(a).second) out.addrs.push_back(a);
    };
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        if (const auto* a = std::get_if<Seed::Addr>(&seeds[i].v)) add(a->addr);
        else if (slots[i])
            for (const auto& x : *slots[i]) add(x);
    }
    // Only logged when a host seed was involved, since literal addresses need no lookup.
    if (!out.addrs.empty() && any_host)
        VOSTREL_LOG(Debug, TARGET, "resolved seeds", ("addrs", AddrList{out.addrs}));
    co_return out;
}

asio::awaitable<vostrel_platform::expected<std::vector<SockAddr>, Error>> resolve_for_join(
    Runtime& runtime, std::vector<Seed> seeds, Duration resolve_timeout, Lookup lookup) {
    constexpr Duration MIN_LIMIT = Duration::from_millis(250);
    constexpr Duration MAX_WAIT = Duration::from_secs(5);
    // No deadline when it does not fit the clock: the join looks up until
    // something resolves, still paced by the capped waits.
    const auto deadline = deadline_after(resolve_timeout);
    // Pause between rounds: 250ms, then 500ms, 1s, 2s, 4s, then 5s each time.
    Duration retry = Duration::from_millis(250);
    for (;;) {
        const Duration left = time_left(deadline);
        // Each round gets the time left clamped to 250ms..5s: with 30s left a round waits 5s, with
        // 100ms left it still gets 250ms.
        const Duration limit = std::clamp(left, MIN_LIMIT, MAX_WAIT);
        auto r = co_await resolve(runtime, seeds, limit, Mode::Join, lookup);
        // Returns when any address came back, or when no host failed, which covers an empty seed
        // list or literal addresses only.
        if (!r.addrs.empty() || r.failures == 0) co_return std::move(r.addrs);
        const Duration left_now = time_left(deadline);
        // Unresolved only after a round has failed and the deadline has passed.
        if (left_now.is_zero()) co_return unexpected(Error(Error::Unresolved));
        // The pause never runs past the deadline.
        const Duration wait = std::min(retry, left_now);
        VOSTREL_LOG(Info, TARGET, "no seed resolved; looking up again", ("retry_in", duration_text(wait)));
        co_await sleep_for(wait);
        retry = std::min(retry.saturating_mul(2), MAX_WAIT);
    }
}

}  // namespace vostrel_net::seed

namespace vostrel_net {

std::vector<seed::Seed> all_seeds(std::span<const vostrel_platform::SockAddr> addrs,
                                  std::span<const seed::Seed> hosts) {
    std::vector<seed::Seed> out;
    // Literal addresses are wrapped as address seeds first, then the host seeds are copied in
    // their given order.
    out.reserve(addrs.size() + hosts.size());
    for (const auto& a : addrs) out.push_back(seed::Seed::addr(a));
    out.insert(out.end(), hosts.begin(), hosts.end());
    return out;
}

}  // namespace vostrel_net
