#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/duration.hpp"

namespace vostrel_core::replay {

// The 24-byte nonce field of an encrypted packet: cluster clock in ms
// (big-endian), then 16 keystream bytes. Byte order is time order.
using Stamp = std::array<std::uint8_t, 24>;

inline constexpr std::size_t SEEN_CAP = 131072;
inline constexpr std::uint64_t MAX_AHEAD_MS = std::uint64_t{1} << 40;
inline constexpr std::uint64_t NANOS_PER_MILLI = 1'000'000;

// The big-endian word at byte `at`, how stamps are read and compared.
inline std::uint64_t stamp_word(const Stamp& s, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + at, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Inline: the receive path reads it several times per packet.
inline std::uint64_t stamp_ms(const Stamp& s) { return stamp_word(s, 0); }

// An ordered set of stamps kept in sorted chunks: 24 bytes per stamp plus a
// few percent, inserts move at most one chunk, and removing every stamp
// below a bound frees whole chunks at once. A node-based set would cost
// about three times the memory at the cap.
class StampSet {
public:
    StampSet() = default;
    StampSet(StampSet&&) noexcept = default;
    StampSet& operator=(StampSet&&) noexcept = default;
    StampSet(const StampSet& other);
    StampSet& operator=(const StampSet& other);

    // False when the stamp is already present.
    bool insert(const Stamp& s);
    bool contains(const Stamp& s) const;
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The smallest stamp; the set must not be empty.
    const Stamp& front() const;
    void pop_front();
    // Removes every stamp that orders below `bound`; returns how many.
    std::size_t erase_below(const Stamp& bound);
    void clear();

    template <class F>
    void for_each(F&& f) const {
        for (const auto& c : chunks_)
            for (std::uint32_t i = 0; i < c.size; ++i) f(c.begin()[i]);
    }

    // Heap bytes held for stamps and the chunk index.
    std::size_t heap_bytes() const;
    std::size_t chunk_count() const { return chunks_.size(); }

    static constexpr std::uint32_t CHUNK_MAX = 512;
    static constexpr std::uint32_t GROW = 16;

private:
    struct Chunk {
        std::unique_ptr<Stamp[]> data;
        std::uint32_t size = 0;
        std::uint32_t cap = 0;
        // Stamps start here, so that the floor drops a prefix without moving the rest.
        std::uint32_t head = 0;
        Stamp* begin() const { return data.get() + head; }
        const Stamp& first() const { return begin()[0]; }
        const Stamp& last() const { return begin()[size - 1]; }
    };
    static Chunk make_chunk(std::uint32_t cap);
    Chunk take_spare();
    void keep_spare(Chunk&& c);
    // The chunk a stamp belongs to: the first whose last stamp is not below it.
    std::size_t locate(const Stamp& s) const;

    std::vector<Chunk> chunks_;
    Chunk spare_;
    std::size_t size_ = 0;
};

// Outcome of the stamp pre-check, run on raw bytes before decryption.
struct StampCheck {
    struct Unchecked {
        friend bool operator==(const Unchecked&, const Unchecked&) = default;
    };
    struct Stale {
        friend bool operator==(const Stale&, const Stale&) = default;
    };
    struct TooFarAhead {
        friend bool operator==(const TooFarAhead&, const TooFarAhead&) = default;
    };
    struct Fresh {
        Stamp stamp;
        friend bool operator==(const Fresh&, const Fresh&) = default;
    };
    using Variant = std::variant<Unchecked, Stale, TooFarAhead, Fresh>;
    Variant v;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    friend bool operator==(const StampCheck&, const StampCheck&) = default;
};

// The replay guard. It knows nothing of the engine: every call takes the
// engine time `now` (ns, already clamped to never go back) and the two join
// facts. The engine owns the rest:
//  - counting: a Stale or TooFarAhead check, and accept() returning false (a
//    duplicate), are each one `replays_dropped`;
//  - the outbox stamp: after advance(), and after accept() returns true, the
//    engine sets it to clock(now).
class Replay {
public:
    static Replay create(Duration tcp_timeout, std::uint64_t now);

    // Reads only.
    StampCheck check(bool keyed, std::span<const std::uint8_t> packet, bool join_pending, bool joined,
                     std::uint64_t now) const;
    // For a packet that has just opened. False: a replay, to be dropped.
    [[nodiscard]] bool accept(const StampCheck& check, std::uint64_t now, bool join_pending, bool joined);
    // The floor step of every engine input.
    void advance(std::uint64_t now);
    void raise_floor(std::uint64_t ms);

    // Cluster clock in ms: now_ms + offset.
    std::uint64_t clock(std::uint64_t now) const { return sat_add(now / NANOS_PER_MILLI, offset_); }

    std::uint64_t floor() const { return floor_; }
    std::uint64_t offset() const { return offset_; }
    std::uint64_t last_advance() const { return last_advance_; }
    std::optional<std::uint64_t> jump_mark() const { return jump_mark_; }
    bool stamped() const { return stamped_; }
    bool catching_up() const { return catching_up_; }
    Duration window() const { return window_; }
    std::uint64_t window_ms() const { return window_ms_; }
    const StampSet& seen() const { return seen_; }

private:
    Replay() = default;

    Duration window_;
    std::uint64_t window_ms_ = 0;
    std::uint64_t quarter_ns_ = 0;  // a quarter window, saturated
    std::uint64_t ten_windows_ms_ = 0;
    std::uint64_t eleven_windows_ms_ = 0;
    std::optional<std::uint64_t> jump_mark_;
    std::uint64_t offset_ = 0;
    std::uint64_t floor_ = 0;
    std::uint64_t last_advance_ = 0;
    StampSet seen_;
    std::uint64_t oldest_ms_ = UINT64_MAX;  // of the smallest stamp in seen_
    bool stamped_ = false;
    bool catching_up_ = false;
};

}  // namespace vostrel_core::replay
