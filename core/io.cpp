/*
 * Formats a stream id for debug output, with its direction.
 */
#include "core/io.hpp"

namespace vostrel_core::io {

std::string StreamId::debug() const {
    return std::string("StreamId(") + (is_inbound() ? "in " : "out ") + std::to_string(number()) + ")";
}

}  // namespace vostrel_core::io
