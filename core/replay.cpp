/*
 * Guards against replayed encrypted packets by remembering every accepted stamp above a moving
 * floor. check() reads the stamp from the raw bytes and rejects it if it is too far ahead or below
 * the floor. After the packet opens, accept() inserts the stamp into StampSet and so catches
 * duplicates. When the stamp is ahead, accept() also pulls the cluster clock forward by growing
 * the offset. advance() and raise_floor() move the floor up with time, which drops old stamps from
 * the front of the set.
 */
#include "core/replay.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/fault.hpp"
#include "proto/packet.hpp"

namespace vostrel_core::replay {

namespace {

// Byte order as three big-endian words: the receive path compares stamps
// several times per packet, and a library memcmp call costs more than this.
bool less(const Stamp& a, const Stamp& b) {
    // Three words cover all 24 bytes, and the first word is the millisecond, so stamps order by
    // time first.
    for (std::size_t at = 0; at < a.size(); at += 8) {
        const std::uint64_t x = stamp_word(a, at), y = stamp_word(b, at);
        if (x != y) return x < y;
    }
    return false;
}

// Rounds up to a multiple of GROW, capped at CHUNK_MAX: 17 gives 32, 1 gives 16, and 520 gives
// 528, which is cut to 512.
std::uint32_t round_up(std::uint32_t n) {
    const std::uint32_t c = (n + StampSet::GROW - 1) / StampSet::GROW * StampSet::GROW;
    return std::min(c, StampSet::CHUNK_MAX);
}

}  // namespace

StampSet::Chunk StampSet::make_chunk(std::uint32_t cap) {
    Chunk c;
    // The storage is left uninitialised; only the range [head, head + size) is ever read.
    c.data = std::make_unique_for_overwrite<Stamp[]>(cap);
    c.cap = cap;
    return c;
}

StampSet::StampSet(const StampSet& other) : size_(other.size_) {
    chunks_.reserve(other.chunks_.size());
    for (const auto& c : other.chunks_) {
        // Each copy is sized to its contents with head back at 0, and the spare chunk is not
        // copied.
        Chunk copy = make_chunk(round_up(c.size));
        std::copy_n(c.begin(), c.size, copy.data.get());
        copy.size = c.size;
        chunks_.push_back(std::move(copy));
    }
}

StampSet& StampSet::operator=(const StampSet& other) {
    // The copy is built first and then moved in, so a throwing copy leaves this set unchanged.
    if (this != &other) *this = StampSet(other);
    return *this;
}

std::size_t StampSet::locate(const Stamp& s) const {
    // Needs chunks sorted and disjoint; gives chunks_.size() when s is above every stamp.
    const auto it = std::partition_point(chunks_.begin(), chunks_.end(),
                                         [&](const Chunk& c) { return less(c.last(), s); });
    return std::size_t(it - chunks_.begin());
}

bool StampSet::contains(const Stamp& s) const {
    const std::size_t j = locate(s);
    if (j == chunks_.size()) return false;
    const Chunk& c = chunks_[j];
    const Stamp* p = std::lower_bound(c.begin(), c.begin() + c.size, s, less);
    // lower_bound gives the first stamp not below s, and it equals s exactly when s is not below
    // it.
    return p != c.begin() + c.size && !less(s, *p);
}

bool StampSet::insert(const Stamp& s) {
    // Stamps follow the clock, so most land above every stamp kept.
    std::size_t j = !chunks_.empty() && less(chunks_.back().last(), s) ? chunks_.size() : locate(s);
    std::uint32_t pos = 0;
    if (j == chunks_.size()) {
        // Above every stamp: the usual case, as stamps follow the clock.
        if (chunks_.empty() || chunks_.back().size == CHUNK_MAX) {
            chunks_.push_back(take_spare());
            j = chunks_.size() - 1;
        } else {
            j = chunks_.size() - 1;
        }
        pos = chunks_[j].size;
    } else {
        Chunk& c = chunks_[j];
        const Stamp* p = std::lower_bound(c.begin(), c.begin() + c.size, s, less);
        // p cannot be the end, because locate picked a chunk whose last stamp is not below s; an
        // equal stamp is a duplicate.
        if (!less(s, *p)) return false;
        pos = std::uint32_t(p - c.begin());
        // Between two chunks: appending to the earlier one moves nothing.
        if (pos == 0 && j > 0 && chunks_[j - 1].size < CHUNK_MAX) {
            --j;
            pos = chunks_[j].size;
        }
    }

    // After the floor has dropped a prefix, free slots sit only in front; compacting keeps the
    // next check of size against cap correct.
    if (Chunk& c = chunks_[j]; c.head > 0 && c.head + c.size == c.cap) {
        // No room behind: move the stamps back to the start of the block.
        std::memmove(c.data.get(), c.begin(), c.size * sizeof(Stamp));
        c.head = 0;
    }
    // A full chunk grows by GROW (32 slots become 48) until CHUNK_MAX; past that it is split.
    if (chunks_[j].size == chunks_[j].cap) {
        Chunk& c = chunks_[j];
        if (c.cap < CHUNK_MAX) {
            Chunk bigger = make_chunk(round_up(c.cap + GROW));
            std::copy_n(c.begin(), c.size, bigger.data.get());
            bigger.size = c.size;
            c = std::move(bigger);
        } else {
            // Split a full chunk in two, each sized to its contents.
            const std::uint32_t half = c.size / 2;
            // Each half gets one slot of room: a full 512-stamp chunk becomes two chunks of 256
            // stamps in 272 slots each. An insert at pos 300 then goes to the right chunk at
            // position 44, and pos 256 appends to the left one.
            Chunk left = make_chunk(round_up(half + 1));
            Chunk right = make_chunk(round_up(c.size - half + 1));
            std::copy_n(c.begin(), half, left.data.get());
            std::copy_n(c.begin() + half, c.size - half, right.data.get());
            left.size = half;
            right.size = c.size - half;
            c = std::move(left);
            chunks_.insert(chunks_.begin() + std::ptrdiff_t(j) + 1, std::move(right));
            if (pos > half) {
                ++j;
                pos -= half;
            }
        }
    }

    Chunk& c = chunks_[j];
    // Shifts the tail up one slot to open position pos.
    if (pos < c.size) std::memmove(c.begin() + pos + 1, c.begin() + pos, (c.size - pos) * sizeof(Stamp));
    c.begin()[pos] = s;
    ++c.size;
    ++size_;
    return true;
}

const Stamp& StampSet::front() const {
    if (chunks_.empty()) throw InternalFault("front of an empty stamp set");
    return chunks_.front().first();
}

// Does nothing on an empty set; raising head drops the stamp without moving the others.
void StampSet::pop_front() {
    if (chunks_.empty()) return;
    Chunk& c = chunks_.front();
    ++c.head;
    --c.size;
    --size_;
    if (c.size == 0) {
        // The emptied chunk is offered to the spare before its slot in the index goes.
        keep_spare(std::move(c));
        chunks_.erase(chunks_.begin());
    }
}

StampSet::Chunk StampSet::take_spare() {
    if (!spare_.data) return make_chunk(GROW);
    Chunk c = std::move(spare_);
    c.size = 0;
    c.head = 0;
    spare_ = Chunk{};
    return c;
}

void StampSet::keep_spare(Chunk&& c) {
    // One full-size chunk kept back: while the floor frees chunks at the
    // front as fast as stamps fill them at the back, nothing is allocated.
    if (!spare_.data && c.cap == CHUNK_MAX) spare_ = std::move(c);
}

std::size_t StampSet::erase_below(const Stamp& bound) {
    // Returns 0 when the smallest stamp is already at or above the bound.
    if (chunks_.empty() || !less(chunks_.front().first(), bound)) return 0;
    // The floor moves in small steps: usually a few stamps at the front go.
    if (Chunk& c = chunks_.front(); !less(c.last(), bound)) {
        // The bound ends inside the first chunk, so only a prefix goes. The first stamp is known
        // to be below, so counting starts at 1. A short scan covers up to 8 stamps, and a binary
        // search takes over past that.
        std::uint32_t n = 1;
        while (n < 8 && less(c.begin()[n], bound)) ++n;
        if (n == 8)
            n = std::uint32_t(std::lower_bound(c.begin() + 8, c.begin() + c.size, bound, less) - c.begin());
        c.head += n;
        c.size -= n;
        size_ -= n;
        return n;
    }
    // The k chunks whose last stamp is below the bound go whole; then only a prefix of the next
    // chunk can remain below it.
    const std::size_t k = locate(bound);
    std::size_t removed = 0;
    for (std::size_t i = 0; i < k; ++i) {
        removed += chunks_[i].size;
        keep_spare(std::move(chunks_[i]));
    }
    chunks_.erase(chunks_.begin(), chunks_.begin() + std::ptrdiff_t(k));
    if (!chunks_.empty()) {
        Chunk& c = chunks_.front();
        const Stamp* p = std::lower_bound(c.begin(), c.begin() + c.size, bound, less);
        const std::uint32_t n = std::uint32_t(p - c.begin());
        c.head += n;
        c.size -= n;
        removed += n;
    }
    size_ -= removed;
    return removed;
}

// The spare chunk is kept, so refilling after a clear can reuse it.
void StampSet::clear() {
    chunks_.clear();
    size_ = 0;
}

std::size_t StampSet::heap_bytes() const {
    // Counts the index vector's capacity rather than its size, plus the spare's block.
    std::size_t n = chunks_.capacity() * sizeof(Chunk);
    for (const auto& c : chunks_) n += std::size_t(c.cap) * sizeof(Stamp);
    return n + std::size_t(spare_.cap) * sizeof(Stamp);
}

Replay Replay::create(Duration tcp_timeout, std::uint64_t now) {
    Replay r;
    // The window is twice the TCP timeout but never under 30 s: a 10 s timeout gives 30 s, and 20
    // s gives 40 s.
    r.window_ = std::max(Duration::from_secs(30), tcp_timeout.saturating_mul(2));
    r.window_ms_ = r.window_.as_millis();
    r.ten_windows_ms_ = r.window_.saturating_mul(10).as_millis();
    r.eleven_windows_ms_ = r.window_.saturating_mul(11).as_millis();
    r.quarter_ns_ = std::uint64_t(std::min<unsigned __int128>(r.window_.as_nanos_wide() / 4, UINT64_MAX));
    r.last_advance_ = now;
    return r;
}

StampCheck Replay::check(bool keyed, std::span<const std::uint8_t> packet, bool join_pending, bool joined,
                         std::uint64_t now) const {
    namespace packet_ns = vostrel_proto::packet;
    // A packet is left unchecked when no key is set, when it is shorter than a keyed packet, when
    // its two magic bytes differ, or when bit 0 of byte 3 is clear.
    if (!keyed || packet.size() < packet_ns::KEYED_OVERHEAD || packet[0] != packet_ns::MAGIC[0] ||
        packet[1] != packet_ns::MAGIC[1] || (packet[3] & 1) == 0)
        return {StampCheck::Unchecked{}};
    StampCheck::Fresh fresh;
    // The stamp is the 24 bytes starting at offset 8.
    std::copy_n(packet.begin() + 8, fresh.stamp.size(), fresh.stamp.begin());
    const std::uint64_t ms = stamp_ms(fresh.stamp);
    // Saturates to 0 when the stamp is at or behind our clock, so only leaps forward count.
    const std::uint64_t ahead = sat_sub(ms, clock(now));
    if (ahead > MAX_AHEAD_MS) return {StampCheck::TooFarAhead{}};
    // Right after a big jump a joined node trusts no further leap.
    if (jump_mark_ && Duration::from_nanos(sat_sub(now, *jump_mark_)) < window_ && !join_pending && joined &&
        ahead > ten_windows_ms_)
        return {StampCheck::TooFarAhead{}};
    // Stamps at or above the floor pass here; whether one was already seen is learned only in
    // accept().
    if (ms < floor_) return {StampCheck::Stale{}};
    return {fresh};
}

bool Replay::accept(const StampCheck& check, std::uint64_t now, bool join_pending, bool joined) {
    const auto* fresh = std::get_if<StampCheck::Fresh>(&check.v);
    // Any result other than Fresh is accepted and changes nothing.
    if (!fresh) return true;
    catching_up_ = join_pending || !joined;
    // catching_up_ is updated even when the stamp turns out to be a duplicate.
    if (!seen_.insert(fresh->stamp)) return false;
    const std::uint64_t ms = stamp_ms(fresh->stamp);
    oldest_ms_ = std::min(oldest_ms_, ms);
    // At the cap the oldest stamp goes, and the floor rises just past its millisecond so a replay
    // of it reads as Stale: oldest ms 5000 gives floor 5001.
    if (seen_.size() > SEEN_CAP) {
        const std::uint64_t oldest = stamp_ms(seen_.front());
        seen_.pop_front();
        oldest_ms_ = stamp_ms(seen_.front());
        raise_floor(sat_add(oldest, 1));
    }
    std::uint64_t c = clock(now);
    if (ms > c) {
        const std::uint64_t gap = ms - c;
        // Adding the gap makes clock(now) equal to ms, unless the addition saturates.
        offset_ = sat_add(offset_, gap);
        // A leap of more than ten windows starts a one-window period in which check() refuses any
        // further leap of that size.
        if (gap > ten_windows_ms_) jump_mark_ = now;
        c = clock(now);
        // A settled node keeps the floor eleven windows behind the new clock. The first stamp, or
        // a node still joining, uses one window: with a 30 s window that is c - 330000 against c -
        // 30000.
        if (stamped_ && !catching_up_) {
            raise_floor(sat_sub(c, eleven_windows_ms_));
        } else {
            stamped_ = true;
            raise_floor(sat_sub(c, window_ms_));
        }
    } else if (!stamped_) {
        stamped_ = true;
        raise_floor(sat_sub(c, window_ms_));
    }
    return true;
}

void Replay::advance(std::uint64_t now) {
    // Gives 0 when now is not past the last advance, and last_advance_ never moves back.
    const std::uint64_t elapsed = sat_sub(now, last_advance_);
    last_advance_ = std::max(last_advance_, now);
    // The elapsed time is capped at a quarter window before conversion to whole milliseconds.
    const std::uint64_t step_ms = std::min(elapsed, quarter_ns_) / NANOS_PER_MILLI;
    const std::uint64_t c = clock(now);
    // Both raises of the step at once: a raise never lowers the floor.
    raise_floor(std::max(std::min(sat_add(floor_, sat_add(step_ms, step_ms)), sat_sub(c, window_ms_)),
                         sat_sub(c, eleven_windows_ms_)));
}

void Replay::raise_floor(std::uint64_t ms) {
    if (ms <= floor_) return;
    floor_ = ms;
    // Most steps pass no stamp kept, which the oldest one's millisecond
    // tells without reading the set.
    if (ms <= oldest_ms_) return;
    // Usually one or two stamps fall below a step: they go from the front,
    // their millisecond alone telling, as the bound's other bytes are zero.
    for (int i = 0; i < 4; ++i) {
        // Each pop here is safe: it runs only while the oldest stamp's millisecond is below ms.
        seen_.pop_front();
        oldest_ms_ = seen_.empty() ? UINT64_MAX : stamp_ms(seen_.front());
        if (ms <= oldest_ms_) return;
    }
    // The bound is the floor millisecond in big-endian followed by zero bytes, so erase_below
    // removes exactly the stamps whose millisecond is below ms.
    Stamp bound{};
    std::uint64_t be = ms;
    if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap64(be);
    std::memcpy(bound.data(), &be, sizeof be);
    seen_.erase_below(bound);
    oldest_ms_ = seen_.empty() ? UINT64_MAX : stamp_ms(seen_.front());
}

}  // namespace vostrel_core::replay
