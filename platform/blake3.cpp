/*
 * Computes 32-byte BLAKE3 digests, both plain and in derive-key mode, from input given in pieces.
 * update() fills 64-byte blocks inside 1024-byte chunks. It compresses a block into the chunk's
 * chaining value only once more input shows the block is not the last. Each finished chunk's
 * chaining value goes to push_chunk_cv, which merges completed subtrees on a stack. finalize()
 * turns the still-open chunk into a deferred Output, folds the stack into it right to left, and
 * compresses the last node with ROOT. Temporaries are wiped with sodium_memzero, and so is the
 * Hasher when destroyed, since in derive-key mode its state carries key material.
 */
#include "platform/blake3.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vostrel_platform::blake3 {

namespace {

// Block and chunk sizes in bytes; a chunk holds 16 blocks.
constexpr std::size_t BLOCK_SIZE = 64;
constexpr std::size_t CHUNK_SIZE = 1024;

// Domain flags, ORed into state word 15, so that chunk starts, chunk ends, parents, the root and
// the two derive-key stages compress differently.
constexpr std::uint32_t CHUNK_START = 1u << 0;
constexpr std::uint32_t CHUNK_END = 1u << 1;
constexpr std::uint32_t PARENT = 1u << 2;
constexpr std::uint32_t ROOT = 1u << 3;
constexpr std::uint32_t DERIVE_KEY_CONTEXT = 1u << 5;
constexpr std::uint32_t DERIVE_KEY_MATERIAL = 1u << 6;

// Seeds state words 8..11 of every compression, and is the key of plain hashing through the
// default constructor.
constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Reorders the 16 message words between rounds: the new word i is the old word MSG_PERMUTATION[i].
constexpr std::uint8_t MSG_PERMUTATION[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Little-endian: the bytes 01 02 03 04 load as 0x04030201.
std::uint32_t load32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void store32(std::uint8_t* p, std::uint32_t w) noexcept {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
    p[2] = static_cast<std::uint8_t>(w >> 16);
    p[3] = static_cast<std::uint8_t>(w >> 24);
}

// Mixes the two message words x and y into state words a, b, c, d by add, xor and rotate; the
// additions wrap modulo 2^32.
void g(std::uint32_t v[16], int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) noexcept {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 7);
}

// Only the first 8 output words are ever needed: a 32-byte digest never
// reads past them. `out` may alias `cv`.
void compress(const std::uint32_t cv[8], const std::uint8_t block[BLOCK_SIZE], std::uint32_t block_len,
              std::uint64_t counter, std::uint32_t flags, std::uint32_t out[8]) noexcept {
    // Message words come from all 64 block bytes whatever block_len says, so bytes past block_len
    // must be zero; update and make_parent keep them so.
    std::uint32_t m[16];
    std::uint32_t tmp[16];
    std::uint32_t v[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    // State words 0..7 take the chaining value, 8..11 the IV, 12..13 the counter's low then high
    // half, 14 the block length and 15 the flags.
    for (int i = 0; i < 8; ++i) v[i] = cv[i];
    for (int i = 0; i < 4; ++i) v[8 + i] = IV[i];
    v[12] = static_cast<std::uint32_t>(counter);
    v[13] = static_cast<std::uint32_t>(counter >> 32);
    v[14] = block_len;
    v[15] = flags;
    // Seven rounds, each mixing the four columns and then the four diagonals, with the message
    // permuted after every round.
    for (int r = 0; r < 7; ++r) {
        g(v, 0, 4, 8, 12, m[0], m[1]);
        g(v, 1, 5, 9, 13, m[2], m[3]);
        g(v, 2, 6, 10, 14, m[4], m[5]);
        g(v, 3, 7, 11, 15, m[6], m[7]);
        g(v, 0, 5, 10, 15, m[8], m[9]);
        g(v, 1, 6, 11, 12, m[10], m[11]);
        g(v, 2, 7, 8, 13, m[12], m[13]);
        g(v, 3, 4, 9, 14, m[14], m[15]);
        for (int i = 0; i < 16; ++i) tmp[i] = m[MSG_PERMUTATION[i]];
        std::memcpy(m, tmp, sizeof m);
    }
    // The 8 output words are the xor of the final state's two halves.
    for (int i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
    // Wiped because the message words may hold key material.
    sodium_memzero(m, sizeof m);
    sodium_memzero(tmp, sizeof tmp);
    sodium_memzero(v, sizeof v);
}

// A node whose compression is deferred until we know whether it is the root.
struct Output {
    std::uint32_t cv[8];
    std::uint8_t block[BLOCK_SIZE];
    std::uint32_t block_len;
    std::uint64_t counter;
    std::uint32_t flags;

    // Compresses without ROOT; finalize adds ROOT itself and uses counter 0 instead of calling
    // this.
    void chaining_value(std::uint32_t out[8]) const noexcept {
        compress(cv, block, block_len, counter, flags, out);
    }
};

// A parent's block is the left then the right child's chaining value, 64 bytes in all. Its input
// chaining value is the hasher's key, and its counter is 0.
void make_parent(Output& o, const std::uint32_t left[8], const std::uint32_t right[8],
                 const std::uint32_t key[8], std::uint32_t flags) noexcept {
    std::memcpy(o.cv, key, sizeof o.cv);
    for (int i = 0; i < 8; ++i) {
        store32(o.block + 4 * i, left[i]);
        store32(o.block + 32 + 4 * i, right[i]);
    }
    o.block_len = BLOCK_SIZE;
    o.counter = 0;
    o.flags = flags | PARENT;
}

}  // namespace

// Plain hashing is keyed with the IV and carries no mode flag.
Hasher::Hasher() noexcept : Hasher(IV, 0) {}

// Every chunk starts from the key as its chaining value, and flags is ORed into each compression
// this hasher makes.
Hasher::Hasher(const std::uint32_t key[8], std::uint32_t flags) noexcept
    : key_{}, flags_(flags), chunk_{}, cv_stack_{}, cv_stack_len_(0) {
    std::memcpy(key_, key, sizeof key_);
    std::memcpy(chunk_.cv, key, sizeof chunk_.cv);
    chunk_.flags = flags;
}

// Hashes the context under DERIVE_KEY_CONTEXT. The digest's 8 little-endian words then key a
// second hasher in DERIVE_KEY_MATERIAL mode, which the caller feeds the key material.
Hasher Hasher::for_derive_key(std::string_view context) noexcept {
    Digest context_key;
    {
        Hasher h(IV, DERIVE_KEY_CONTEXT);
        h.update({reinterpret_cast<const std::uint8_t*>(context.data()), context.size()});
        // The inner scope ends h, wiping its state, before the key words are built.
        context_key = h.finalize();
    }
    std::uint32_t key_words[8];
    for (int i = 0; i < 8; ++i) key_words[i] = load32(context_key.data() + 4 * i);
    sodium_memzero(context_key.data(), context_key.size());
    // The guard's destructor runs after the result has copied key_words.
    struct Wipe {
        std::uint32_t* p;
        ~Wipe() { sodium_memzero(p, 8 * sizeof *p); }
    } wipe{key_words};
    // Returned as a prvalue, so it is built directly in the caller; the class cannot be copied or
    // moved.
    return Hasher(key_words, DERIVE_KEY_MATERIAL);
}

// Wipes the key, the open chunk and the stack; flags_ and the stack length hold nothing secret.
Hasher::~Hasher() {
    sodium_memzero(key_, sizeof key_);
    sodium_memzero(&chunk_, sizeof chunk_);
    sodium_memzero(cv_stack_, sizeof cv_stack_);
}

// The stack holds the chaining values of subtrees still waiting for a right sibling. For example,
// with total_chunks 4 (binary 100) and two entries stacked, the loop merges chunk 3 with chunk 2,
// then that node with the node for chunks 0-1. It then pushes the one node covering chunks 0-3. An
// odd count pushes without merging. The caller's cv is overwritten with each merged node.
void Hasher::push_chunk_cv(std::uint32_t cv[8], std::uint64_t total_chunks) noexcept {
    // Each trailing zero bit of the chunk count is a completed subtree whose
    // left half sits on the stack; merging eagerly keeps the stack minimal.
    Output o;
    while ((total_chunks & 1) == 0) {
        --cv_stack_len_;
        make_parent(o, cv_stack_[cv_stack_len_], cv, key_, flags_);
        o.chaining_value(cv);
        total_chunks >>= 1;
    }
    std::memcpy(cv_stack_[cv_stack_len_], cv, sizeof cv_stack_[0]);
    ++cv_stack_len_;
    sodium_memzero(&o, sizeof o);
}

void Hasher::update(std::span<const std::uint8_t> input) noexcept {
    while (!input.empty()) {
        // Bytes taken into the chunk so far: for example, 3 compressed blocks plus 10 buffered
        // bytes give 202.
        const std::size_t chunk_len = BLOCK_SIZE * chunk_.blocks_compressed + chunk_.block_len;
        // A full chunk is only closed once more input arrives, since the last
        // chunk must stay open for the root flag.
        if (chunk_len == CHUNK_SIZE) {
            Output o;
            std::memcpy(o.cv, chunk_.cv, sizeof o.cv);
            std::memcpy(o.block, chunk_.block, sizeof o.block);
            o.block_len = chunk_.block_len;
            o.counter = chunk_.chunk_counter;
            o.flags = chunk_.flags | CHUNK_END;
            std::uint32_t cv[8];
            o.chaining_value(cv);
            // Counts this chunk too, so the first chunk pushes with 1.
            const std::uint64_t total_chunks = chunk_.chunk_counter + 1;
            push_chunk_cv(cv, total_chunks);
            sodium_memzero(&o, sizeof o);
            sodium_memzero(cv, sizeof cv);
            // Zeroing the whole state resets block_len and blocks_compressed and leaves the block
            // zero for the next bytes.
            sodium_memzero(&chunk_, sizeof chunk_);
            std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
            chunk_.chunk_counter = total_chunks;
            chunk_.flags = flags_;
        }
        // Same reasoning per block: a full block waits for more input because
        // it might be the chunk's last.
        if (chunk_.block_len == BLOCK_SIZE) {
            // CHUNK_START goes only on a chunk's first block; the CHUNK_END block is left for the
            // close above or for finalize.
            compress(chunk_.cv, chunk_.block, BLOCK_SIZE, chunk_.chunk_counter,
                     chunk_.flags | (chunk_.blocks_compressed == 0 ? CHUNK_START : 0), chunk_.cv);
            ++chunk_.blocks_compressed;
            chunk_.block_len = 0;
            sodium_memzero(chunk_.block, sizeof chunk_.block);
        }
        // take is at least 1 whenever input remains, since a full block was just emptied, so the
        // loop always advances.
        const std::size_t take = std::min(BLOCK_SIZE - chunk_.block_len, input.size());
        std::memcpy(chunk_.block + chunk_.block_len, input.data(), take);
        // block_len never exceeds 64, so it fits the uint8_t.
        chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
        input = input.subspan(take);
    }
}

// On empty input, this compresses one zero block of length 0 under CHUNK_START, CHUNK_END and
// ROOT.
Digest Hasher::finalize() const noexcept {
    Output o;
    std::memcpy(o.cv, chunk_.cv, sizeof o.cv);
    std::memcpy(o.block, chunk_.block, sizeof o.block);
    o.block_len = chunk_.block_len;
    o.counter = chunk_.chunk_counter;
    o.flags = chunk_.flags | CHUNK_END | (chunk_.blocks_compressed == 0 ? CHUNK_START : 0);

    // Folding the stack right to left leaves the root as the last node built.
    std::uint32_t right[8];
    // Each step compresses the node built so far into right and makes it the right child of the
    // next stack entry. The stack is only read, which lets finalize be const.
    for (std::size_t i = cv_stack_len_; i > 0; --i) {
        o.chaining_value(right);
        make_parent(o, cv_stack_[i - 1], right, key_, flags_);
    }

    std::uint32_t words[8];
    // Counter 0 holds for both cases: a parent node, or the single open chunk, which is chunk 0
    // whenever the stack is empty.
    compress(o.cv, o.block, o.block_len, 0, o.flags | ROOT, words);
    Digest out;
    for (int i = 0; i < 8; ++i) store32(out.data() + 4 * i, words[i]);
    sodium_memzero(&o, sizeof o);
    sodium_memzero(right, sizeof right);
    sodium_memzero(words, sizeof words);
    return out;
}

Digest hash(std::span<const std::uint8_t> input) noexcept {
    Hasher h;
    h.update(input);
    return h.finalize();
}

// The context hasher is already gone inside for_derive_key; only the material passes through h.
Digest derive_key(std::string_view context, std::span<const std::uint8_t> key_material) noexcept {
    Hasher h = Hasher::for_derive_key(context);
    h.update(key_material);
    return h.finalize();
}

}  // namespace vostrel_platform::blake3
