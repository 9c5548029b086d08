#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/sockaddr.hpp"
#include "proto/packet.hpp"

namespace vostrel_core {

// What the driver asks of the engine; each gets a CommandId at once and
// exactly one CommandDone, at once or later.
struct Command {
    struct Join {
        std::vector<vostrel_platform::SockAddr> seeds;
    };
    struct Leave {};
    struct SetMeta {
        std::vector<std::uint8_t> meta;
    };
    struct InstallKey {
        vostrel_proto::packet::Key key;
    };
    struct UseKey {
        vostrel_proto::packet::Key key;
    };
    struct RemoveKey {
        vostrel_proto::packet::Key key;
    };
    struct Send {
        std::string name;
        std::vector<std::uint8_t> data;
        std::uint64_t epoch = 0;  // 0: whichever life is known
    };
    struct Broadcast {
        std::vector<std::uint8_t> data;
    };
    using Variant = std::variant<Join, Leave, SetMeta, InstallKey, UseKey, RemoveKey, Send, Broadcast>;
    Variant v;
};

}  // namespace vostrel_core
