/*
 * Validates and walks tag metadata, a run of (key, value) pairs, each a varint-length-prefixed
 * byte string viewed in place. parse reads every pair, checks its text and rejects repeated keys,
 * and only then wraps the bytes; TagIter later reads the same accepted bytes pair by pair.
 */
#include "proto/tags.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace vostrel_proto::tags {

namespace {

std::optional<Pair> read_pair(wire::Reader& r) {
    auto key = r.bytes();
    if (!key) return std::nullopt;
    auto value = r.bytes();
    if (!value) return std::nullopt;
    return Pair(wire::as_text(*key), wire::as_text(*value));
}

}  // namespace

std::optional<Pair> TagIter::next() {
    if (reader_.empty()) return std::nullopt;
    auto p = read_pair(reader_);
    // A failed read leaves the reader empty, so every later call returns nullopt rather than read
    // again from the bad spot.
    if (!p) reader_ = wire::Reader();
    return p;
}

expected<Tags, DecodeError> Tags::parse(Bytes bytes) {
    const auto bad = wire::unexpected(DecodeError::MalformedTags);
    wire::Reader r(bytes);
    while (!r.empty()) {
        const std::uint8_t* pair_start = r.position();
        auto p = read_pair(r);
        if (!p) return bad;
        const auto& [key, value] = *p;
        if (key.empty() || !vostrel_platform::valid_utf8(key) || !vostrel_platform::valid_utf8(value))
            return bad;
        // Keys seen so far are re-read from the front: no list to allocate,
        // and metadata is small enough that the quadratic scan stays cheap.
        wire::Reader seen(Bytes(bytes.data(), static_cast<std::size_t>(pair_start - bytes.data())));
        while (!seen.empty()) {
            // The prefix before this pair has already been read pair by pair without fault, so q
            // always holds a value here.
            auto q = read_pair(seen);
            if (q->first.size() == key.size() && std::equal(key.begin(), key.end(), q->first.begin()))
                return bad;
        }
    }
    // Empty input passes the loop untouched and gives an empty Tags.
    return Tags(bytes);
}

}  // namespace vostrel_proto::tags
