/*
 * Queues outgoing transmits in FIFO order and builds the nonce for each sealed frame. frame()
 * draws a nonce, seals the messages with the codec and appends the resulting stream frame, while
 * push() appends a transmit as given. pop() hands them out oldest first. The stamp held here is
 * written into every keyed nonce and is only changed through set_stamp().
 */
#include "core/outbox.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vostrel_core::broadcast {

Outbox::Outbox(vostrel_proto::packet::Codec codec, const std::array<std::uint8_t, 32>& nonce_key,
               std::uint64_t stamp)
    : codec_(std::move(codec)), nonces_(nonce_key), stamp_(stamp) {}

vostrel_proto::packet::Nonce Outbox::nonce() {
    vostrel_proto::packet::Nonce n{};
    if (!codec_.keyed()) return n;
    // Writes the stamp most significant byte first into n[0..7]; for example, stamp 258 gives six
    // zero bytes, then 1, then 2.
    for (std::size_t i = 0; i < 8; ++i) n[i] = std::uint8_t(stamp_ >> (56 - 8 * i));
    const auto random = nonces_.take16();
    std::copy(random.begin(), random.end(), n.begin() + 8);
    return n;
}

bool Outbox::frame(io::StreamId stream, std::span<const vostrel_proto::message::Message> messages) {
    const auto n = nonce();
    std::vector<std::uint8_t> bytes;
    if (!codec_.seal_frame(messages, n, bytes)) return false;
    transmits_.push_back(io::Transmit{io::Transmit::StreamFrame{stream, std::move(bytes)}});
    return true;
}

void Outbox::push(io::Transmit t) { transmits_.push_back(std::move(t)); }

std::optional<io::Transmit> Outbox::pop() {
    if (transmits_.empty()) return std::nullopt;
    io::Transmit t = std::move(transmits_.front());
    transmits_.pop_front();
    return t;
}

}  // namespace vostrel_core::broadcast
