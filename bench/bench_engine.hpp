#pragma once
// The one engine a single-node benchmark feeds by hand: a fixed identity at
// 10.0.0.1, random salt for its nonces.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/config.hpp"
#include "core/node.hpp"

inline vostrel_core::Node bench_engine(const vostrel_core::config::Config& cfg, std::uint64_t now) {
    std::array<std::uint8_t, 32> random{};
    randombytes_buf(random.data(), random.size());
    vostrel_core::Identity id{
        "bench-node", {}, vostrel_platform::SockAddr::v4({10, 0, 0, 1}, 7946), 1'700'000'000'000ull};
    auto n = vostrel_core::Node::create(cfg, std::move(id), now, 7, random);
    if (!n) {
        std::fprintf(stderr, "engine refused: %s\n", n.error().text().c_str());
        std::exit(1);
    }
    return std::move(*n);
}
