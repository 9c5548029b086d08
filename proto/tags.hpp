#pragma once
#include <optional>
#include <string_view>
#include <utility>

#include "proto/wire.hpp"

namespace vostrel_proto::tags {

using wire::Bytes;
using wire::DecodeError;
using wire::expected;

using Pair = std::pair<std::string_view, std::string_view>;

// A reader position over validated metadata; yields (key, value) in stored order.
class TagIter {
public:
    explicit TagIter(Bytes bytes) : reader_(bytes) {}
    std::optional<Pair> next();

private:
    wire::Reader reader_;
};

// Metadata bytes that passed validation: (key, value) pairs, each a
// length-prefixed UTF-8 string, keys non-empty and unique. Borrows the bytes.
class Tags {
public:
    // Every fault gives DecodeError::MalformedTags. Allocates nothing.
    static expected<Tags, DecodeError> parse(Bytes bytes);

    Bytes bytes() const { return bytes_; }
    TagIter iter() const { return TagIter(bytes_); }
    bool empty() const { return bytes_.empty(); }

private:
    explicit Tags(Bytes b) : bytes_(b) {}
    Bytes bytes_;
};

// Appends one pair in the tag encoding.
template <wire::Sink S>
void put_tag(S& sink, std::string_view key, std::string_view value) {
    sink.put_bytes(wire::as_bytes(key));
    sink.put_bytes(wire::as_bytes(value));
}

}  // namespace vostrel_proto::tags
