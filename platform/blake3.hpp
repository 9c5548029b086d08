#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vostrel_platform::blake3 {

inline constexpr std::size_t DIGEST_SIZE = 32;
using Digest = std::array<std::uint8_t, DIGEST_SIZE>;

// Incremental BLAKE3 with a 32-byte output. The state can hold key material
// (derive-key mode), so it is wiped on destruction and never copied or moved.
class Hasher {
public:
    Hasher() noexcept;
    // Derive-key mode: the context should be a hardcoded, globally unique
    // string; the bytes passed to update() are the key material.
    static Hasher for_derive_key(std::string_view context) noexcept;

    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    ~Hasher();

    void update(std::span<const std::uint8_t> input) noexcept;
    // Leaves the state untouched, so more input may follow.
    Digest finalize() const noexcept;

private:
    struct ChunkState {
        std::uint32_t cv[8];
        std::uint64_t chunk_counter;
        std::uint8_t block[64];
        std::uint8_t block_len;
        std::uint8_t blocks_compressed;
        std::uint32_t flags;
    };

    Hasher(const std::uint32_t key[8], std::uint32_t flags) noexcept;
    void push_chunk_cv(std::uint32_t cv[8], std::uint64_t total_chunks) noexcept;

    // 54 levels cover 2^54 chunks, i.e. every input length a u64 can count.
    static constexpr std::size_t MAX_DEPTH = 54;

    std::uint32_t key_[8];
    std::uint32_t flags_;
    ChunkState chunk_;
    std::uint32_t cv_stack_[MAX_DEPTH][8];
    std::size_t cv_stack_len_;
};

Digest hash(std::span<const std::uint8_t> input) noexcept;

Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material) noexcept;

}  // namespace vostrel_platform::blake3
