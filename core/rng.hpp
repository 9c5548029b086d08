#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vostrel_core::rng {

// The engine's one generator: xoshiro256** seeded through SplitMix64. Every
// random choice of a node draws from it, so a seed and the inputs fix a run.
class Rng {
public:
    // Draws and discards one output, as engine creation does, so the first
    // value a caller sees is the generator's second.
    static Rng create(std::uint64_t seed);

    std::uint64_t next_u64();

    // Uniform in [0, n) by multiply-and-reject (unbiased). n = 0 is an empty
    // range: it returns 0 and draws nothing. Callers whose range is wider
    // than 64 bits pass 2^64 - 1.
    std::uint64_t uniform(std::uint64_t n);

    const std::array<std::uint64_t, 4>& state() const { return s_; }

private:
    explicit Rng(const std::array<std::uint64_t, 4>& s) : s_(s) {}
    std::array<std::uint64_t, 4> s_;
};

// The 16 random bytes of every packet stamp: one ChaCha20 keystream (64-bit
// block counter from 0, zero nonce), read in order so no bytes repeat. Not
// copyable: a copy would hand out the same bytes twice.
class Nonces {
public:
    static constexpr std::size_t KEY_SIZE = 32;
    static constexpr std::size_t TAKE = 16;

    explicit Nonces(const std::array<std::uint8_t, KEY_SIZE>& key);
    Nonces(Nonces&&) noexcept = default;
    Nonces& operator=(Nonces&&) noexcept = default;
    Nonces(const Nonces&) = delete;
    Nonces& operator=(const Nonces&) = delete;
    ~Nonces() = default;

    std::array<std::uint8_t, TAKE> take16();

    // Keystream bytes handed out so far.
    std::uint64_t taken() const;

private:
    struct State;
    struct Wipe {
        void operator()(State* s) const noexcept;
    };
    // Heap-held so a move leaves no secret copy behind in the source.
    std::unique_ptr<State, Wipe> state_;
};

}  // namespace vostrel_core::rng
