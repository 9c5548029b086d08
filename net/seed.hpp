#pragma once
// Seeds: the literal addresses and host names a node contacts to enter a
// cluster. Host names are looked up again at every join and rejoin, on the
// runtime's blocking pool, so a seed may move.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/duration.hpp"
#include "net/error.hpp"
#include "net/runtime.hpp"
#include "platform/expected.hpp"
#include "platform/sockaddr.hpp"

namespace vostrel_net::seed {

using vostrel_platform::SockAddr;

struct Seed {
    struct Addr {
        SockAddr addr;
        friend bool operator==(const Addr&, const Addr&) = default;
    };
    struct Host {
        std::string host;  // 1 to 253 bytes, no trailing dot, case kept
        std::uint16_t port = 0;
        friend bool operator==(const Host&, const Host&) = default;
    };
    using Variant = std::variant<Addr, Host>;
    Variant v;

    // A standard socket address ("10.0.0.1:7946", "[fe80::1%2]:7946") or a
    // DNS name and a port; the refused text, trimmed, is the error.
    static vostrel_platform::expected<Seed, std::string> from_str(std::string_view text);

    static Seed addr(const SockAddr& a) { return {Addr{a}}; }
    static Seed host(std::string h, std::uint16_t port) { return {Host{std::move(h), port}}; }

    bool is_addr() const { return std::holds_alternative<Addr>(v); }
    // "10.0.0.1:7946", "[::1]:7946", "seed-1.example:80".
    std::string text() const;

    friend bool operator==(const Seed&, const Seed&) = default;
};

enum class Mode : std::uint8_t { Join, Rejoin };

// The addresses of one host lookup in the resolver's order, or its error text.
using LookupResult = vostrel_platform::expected<std::vector<SockAddr>, std::string>;
// A blocking lookup; run on the blocking pool. May throw: the seed then
// counts as failed without a log record.
using Lookup = std::function<LookupResult(const std::string& host, std::uint16_t port)>;

// getaddrinfo of host and the numeric port.
LookupResult system_lookup(const std::string& host, std::uint16_t port);

struct Resolved {
    std::vector<SockAddr> addrs;  // seed-list order, no address twice
    std::size_t failures = 0;     // host seeds that yielded nothing
};

// Looks every host seed up at once, each bounded by `limit`. Cancelling the
// awaitable abandons the lookups still running; their results are dropped.
asio::awaitable<Resolved> resolve(Runtime& runtime, std::vector<Seed> seeds, vostrel_core::Duration limit,
                                  Mode mode, Lookup lookup = system_lookup);

// Tries `resolve` in join mode until an address comes back or
// `resolve_timeout` has passed (Error::Unresolved); an empty seed list gives
// an empty list at once.
asio::awaitable<vostrel_platform::expected<std::vector<SockAddr>, Error>> resolve_for_join(
    Runtime& runtime, std::vector<Seed> seeds, vostrel_core::Duration resolve_timeout,
    Lookup lookup = system_lookup);

}  // namespace vostrel_net::seed

namespace vostrel_net {

// The literal addresses in their order, then the host seeds in theirs.
std::vector<seed::Seed> all_seeds(std::span<const vostrel_platform::SockAddr> addrs,
                                  std::span<const seed::Seed> hosts);

}  // namespace vostrel_net
