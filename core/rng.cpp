/*
 * Supplies the engine's two random sources. Rng is a xoshiro256** generator seeded by SplitMix64;
 * uniform() maps its 64-bit outputs onto a range without bias. Nonces reads a ChaCha20 keystream
 * in 16-byte pieces from a heap state that is wiped when freed. The keystream is produced four
 * blocks at a time.
 */
#include "core/rng.hpp"

#include <sodium.h>

#include <cstring>

#include "core/fault.hpp"

namespace vostrel_core::rng {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

Rng Rng::create(std::uint64_t seed) {
    std::array<std::uint64_t, 4> s{};
    for (auto& w : s) w = splitmix64(seed);
    Rng r(s);
    r.next_u64();
    return r;
}

std::uint64_t Rng::next_u64() {
    // The output is scrambled from s_[1] as it stood before this call changes the state.
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

std::uint64_t Rng::uniform(std::uint64_t n) {
    if (n == 0) return 0;
    // (2^64 - n) mod n, computed in 64 bits.
    const std::uint64_t threshold = (0 - n) % n;
    for (;;) {
        const unsigned __int128 m = (unsigned __int128)next_u64() * n;
        // The high half of the product is floor(r * n / 2^64), and draws whose low half falls
        // below the threshold are rejected. For n = 3 the threshold is 1, so only a low half of 0
        // forces another draw.
        if (std::uint64_t(m) >= threshold) return std::uint64_t(m >> 64);
    }
}

// Several blocks per refill: one library call per 16 stamps.
struct Nonces::State {
    static constexpr std::size_t BLOCK = 64;
    static constexpr std::size_t BLOCKS = 4;
    std::uint8_t key[KEY_SIZE];
    std::uint8_t buf[BLOCK * BLOCKS];
    std::uint64_t next_block = 0;
    // Starting full makes the first take16() call refill.
    std::size_t pos = sizeof(buf);  // buffer empty
    std::uint64_t taken = 0;

    void refill() {
        static constexpr std::uint8_t ZERO_NONCE[crypto_stream_chacha20_NONCEBYTES] = {};
        std::memset(buf, 0, sizeof(buf));
        // XOR over zeros yields the raw keystream from block next_block on, and each refill moves
        // on by four blocks (256 bytes, sixteen takes).
        crypto_stream_chacha20_xor_ic(buf, buf, sizeof(buf), ZERO_NONCE, next_block, key);
        next_block += BLOCKS;
        pos = 0;
    }
};

void Nonces::Wipe::operator()(State* s) const noexcept {
    // Key, buffer and counters are zeroed before the memory is freed.
    sodium_memzero(s, sizeof(State));
    delete s;
}

Nonces::Nonces(const std::array<std::uint8_t, KEY_SIZE>& key) : state_(new State) {
    static_assert(KEY_SIZE == crypto_stream_chacha20_KEYBYTES);
    std::memcpy(state_->key, key.data(), KEY_SIZE);
}

std::array<std::uint8_t, Nonces::TAKE> Nonces::take16() {
    // A moved-from Nonces holds no state.
    if (!state_) throw InternalFault("nonce generator used after move");
    State& s = *state_;
    static_assert(sizeof(State::buf) % TAKE == 0);
    if (s.pos == sizeof(s.buf)) s.refill();
    std::array<std::uint8_t, TAKE> out;
    std::memcpy(out.data(), s.buf + s.pos, TAKE);
    // Bytes already handed out are wiped from the buffer.
    sodium_memzero(s.buf + s.pos, TAKE);
    s.pos += TAKE;
    s.taken += TAKE;
    return out;
}

std::uint64_t Nonces::taken() const { return state_ ? state_->taken : 0; }

}  // namespace vostrel_core::rng
