#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "core/io.hpp"
#include "core/rng.hpp"
#include "proto/packet.hpp"

namespace vostrel_core::broadcast {

// The engine's sending side: the codec, the transmit queue, and what goes
// into every nonce. The engine keeps `stamp` at the cluster clock (after
// each advance and each accepted stamp); this class only writes it out.
class Outbox {
public:
    Outbox(vostrel_proto::packet::Codec codec, const std::array<std::uint8_t, 32>& nonce_key,
           std::uint64_t stamp);

    // Keyed: the stamp (8 bytes, big-endian) then 16 fresh keystream bytes.
    // Plaintext: 24 zero bytes, and no keystream is used.
    vostrel_proto::packet::Nonce nonce();

    // Seals one stream frame and queues it. False, and nothing queued, when
    // sealing fails; the nonce is spent either way.
    bool frame(io::StreamId stream, std::span<const vostrel_proto::message::Message> messages);

    void push(io::Transmit t);
    std::optional<io::Transmit> pop();
    bool empty() const { return transmits_.empty(); }
    std::size_t size() const { return transmits_.size(); }

    std::uint64_t stamp() const { return stamp_; }
    void set_stamp(std::uint64_t ms) { stamp_ = ms; }

    vostrel_proto::packet::Codec& codec() { return codec_; }
    const vostrel_proto::packet::Codec& codec() const { return codec_; }
    const rng::Nonces& nonces() const { return nonces_; }

private:
    vostrel_proto::packet::Codec codec_;
    std::deque<io::Transmit> transmits_;
    rng::Nonces nonces_;
    std::uint64_t stamp_;
};

}  // namespace vostrel_core::broadcast
