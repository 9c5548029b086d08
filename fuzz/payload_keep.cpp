// The engine's way of reading a payload (a parse that keeps the messages
// its reader acts on, then the walk over them and the rest) against the
// plain walk, on arbitrary bytes: the same verdict and the same messages.
// The first byte picks the metadata limit and the keep, which the engine
// takes from a table of its own; the room is reused from input to input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/proto/payload_paths.hpp"

namespace {

using namespace vostrel_proto::message;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::uint64_t metas[] = {0, 16, 512, UINT64_MAX};
    static const std::size_t mosts[] = {0, 1, 3, 1024};
    // Every kind; all but push-pull; ping-like kinds and states; acks alone.
    static const std::uint16_t kinds[] = {
        Keep::ALL, Keep::ALL & ~Keep::bit(8),
        Keep::bit(1) | Keep::bit(5) | Keep::bit(8) | Keep::bit(9) | Keep::bit(10), Keep::bit(3)};
    static const std::uint16_t lasts[] = {0, Keep::bit(1) | Keep::bit(8), Keep::bit(8), Keep::ALL};
    static std::vector<Message> room;
    const std::uint8_t pick = data[0];
    const Limits lim{1400, 65536, metas[pick & 3]};
    const Keep keep{&room, kinds[(pick >> 4) & 3], lasts[pick >> 6], mosts[(pick >> 2) & 3]};
    if (!vostrel_test::paths_disagree(Bytes(data + 1, size - 1), lim, keep).empty()) __builtin_trap();
    return 0;
}
