// The network layer's inbound receive (first-frame header check, the claim
// on the byte budget, the frame's buffer) over arbitrary read splits, with
// up to three streams from different addresses sharing one small budget.
// Input: a byte for the largest frame, a byte for the per-address limit, the
// kind of header check and whether streams open with a header that passes
// (their length byte from the input), then steps of (control byte, chunk),
// the control byte choosing the stream, the chunk size, or ending the stream.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "input.hpp"
#include "net/budget_core.hpp"
#include "net/conn_intake.hpp"
#include "proto/wire.hpp"

namespace {

using vostrel_fuzz::check;
using vostrel_net::conn::HeaderCell;
using vostrel_net::conn::Intake;
using vostrel_net::conn::IpAddr;
using vostrel_net::conn::Ledger;
using vostrel_net::conn::LedgerClaim;
using vostrel_net::conn::StreamId;
using Kind = Intake::Kind;

// One stream: its intake, and every byte the intake took, for the model.
struct Stream {
    Stream(Ledger& ledger, StreamId id, std::size_t max, const HeaderCell* header)
        : claim(ledger, id), intake(max, header, &claim) {}
    LedgerClaim claim;
    Intake intake;
    std::vector<std::uint8_t> taken;
    std::optional<std::uint64_t> waiting;  // releases count of a Wait
    std::vector<std::uint8_t> pending;     // the bytes to push again after it
    std::vector<std::uint8_t> opening;     // a prefix and a passing header, sent before the input's bytes
};

std::uint32_t load(const std::vector<std::uint8_t>& b) {
    return vostrel_proto::wire::Reader::load_u32(b.data());
}

// What the model says of a stream that took `before` and is offered `chunk`.
void check_result(const Intake::Result& r, const Stream& s, const std::vector<std::uint8_t>& all,
                  std::size_t max, const vostrel_proto::packet::HeaderCheck& header) {
    const bool prefix = all.size() >= 4;
    const std::uint32_t len = prefix ? load(all) : 0;
    const bool head = prefix && len >= 8 && all.size() >= 12;
    const auto vetted = head ? header.check(true, std::span(all).subspan(4, 8))
                             : vostrel_platform::expected<void, vostrel_proto::error::DecodeError>{};
    switch (r.kind) {
        case Kind::Foreign: check(head && !vetted && r.error == vetted.error()); return;
        case Kind::BadFrame:
            check(prefix && (!head || vetted) && (len > max || len < 4));
            check(r.error.kind() == (len > max ? vostrel_proto::error::DecodeError::PacketTooLarge
                                               : vostrel_proto::error::DecodeError::EndOfInput));
            return;
        case Kind::TooShort: check(prefix && len >= 4 && len < 8 && all.size() >= 4 + len); return;
        case Kind::Frame: check(prefix && len >= 8 && len <= max && all.size() >= 4 + len && vetted); return;
        case Kind::More:
            check(!prefix || (len >= 4 && len <= max && all.size() < 4 + len));
            if (head) check(bool(vetted) && s.intake.header_passed());
            return;
        case Kind::Wait:
        case Kind::Refused: return;
    }
    check(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vostrel_fuzz::Input in(data, size);
    const std::size_t max = in.byte() % 80;
    const std::uint8_t shape = in.byte();
    // A per-address limit from a fraction of a frame to the default one.
    const std::size_t per_ip = std::max<std::size_t>(1, (max + 4) * (1 + (shape & 0x07)) / 8);
    Ledger ledger(Ledger::capacity_for(max), per_ip);

    vostrel_proto::packet::HeaderCheck header;
    header.label_hash = {0x11, 0x22, 0x33, 0x44};
    if (shape & 0x08) header.ids = std::vector<vostrel_proto::packet::KeyId>{{0x01020304}};
    HeaderCell cell(std::make_shared<const vostrel_proto::packet::HeaderCheck>(header));

    std::array<std::unique_ptr<Stream>, 3> streams;
    std::array<std::uint64_t, 3> opened{};
    auto open = [&](std::size_t k) {
        const StreamId id = StreamId::inbound(opened[k]++ * 3 + k);
        ledger.open(id, IpAddr::v4({10, 0, 0, std::uint8_t(1 + (k == 2 && (shape & 0x10) ? 0 : k))}));
        streams[k] = std::make_unique<Stream>(ledger, id, max, &cell);
        if (shape & 0x20) {
            const std::uint32_t len = in.byte() % (max + 8);
            auto& o = streams[k]->opening;
            o = {std::uint8_t(len >> 24),
                 std::uint8_t(len >> 16),
                 std::uint8_t(len >> 8),
                 std::uint8_t(len),
                 'v',
                 'o',
                 1};
            if (header.ids) o.insert(o.end(), {0x03, 0x01, 0x02, 0x03, 0x04});
            else o.insert(o.end(), {0x02, 0x11, 0x22, 0x33, 0x44});
        }
    };
    auto end = [&](std::size_t k) {
        if (!streams[k]) return;
        ledger.release(streams[k]->claim.id());
        streams[k].reset();
    };
    for (std::size_t k = 0; k < 3; ++k) open(k);

    while (!in.empty()) {
        const std::uint8_t ctl = in.byte();
        const std::size_t k = ctl % 3;
        if (!streams[k]) open(k);
        Stream& s = *streams[k];
        if ((ctl & 0xC0) == 0xC0) {
            end(k);
            continue;
        }
        std::vector<std::uint8_t> chunk;
        if (s.waiting) {
            // A waiting stream goes on only once something was released.
            if (ledger.releases() == *s.waiting) continue;
            chunk = s.pending;
        } else if (!s.opening.empty()) {
            const std::size_t n = std::min<std::size_t>(s.opening.size(), 1 + (ctl >> 2) % 16);
            chunk.assign(s.opening.begin(), s.opening.begin() + std::ptrdiff_t(n));
            s.opening.erase(s.opening.begin(), s.opening.begin() + std::ptrdiff_t(n));
        } else {
            chunk = in.bytes(1 + (ctl >> 2) % 16);
            if (chunk.empty()) continue;
        }
        const std::size_t claimed = s.intake.claimed();
        const Intake::Result r = s.intake.push(chunk);
        s.waiting.reset();
        if (r.kind == Kind::Wait) {
            check(s.intake.claimed() == claimed);
            s.waiting = r.releases;
            s.pending = chunk;
        } else if (r.kind != Kind::Refused) {
            std::vector<std::uint8_t> all = s.taken;
            all.insert(all.end(), chunk.begin(), chunk.end());
            check_result(r, s, all, max, header);
            if (r.kind == Kind::More || r.kind == Kind::Frame) {
                // The intake holds what arrived, up to the frame's end, and
                // has charged for all of it, and at most about twice it.
                const std::size_t frame_end = all.size() >= 4 ? 4 + std::size_t(load(all)) : all.size();
                all.resize(std::min(all.size(), frame_end));
                s.taken = all;
                check(s.intake.buffered() == all.size());
                check(s.intake.claimed() >= s.intake.buffered());
                check(
                    s.intake.claimed() <=
                    4 + std::max<std::size_t>(256, 2 * (all.size() - std::min<std::size_t>(4, all.size()))));
            }
            if (r.kind == Kind::Frame) {
                const auto frame = s.intake.take_frame();
                check(frame == std::vector<std::uint8_t>(all.begin() + 4, all.end()));
                const auto* share = ledger.share(s.claim.id());
                check(share && share->completed && share->held == frame.size());
            }
        }
        if (r.kind != Kind::More && r.kind != Kind::Wait) end(k);
        for (auto& other : streams) {
            if (!other) continue;
            if (const auto* share = ledger.share(other->claim.id()); share && !share->completed)
                check(share->held == other->intake.claimed());
        }
        check(ledger.check());
    }
    for (std::size_t k = 0; k < 3; ++k) end(k);
    check(ledger.check() && ledger.free() == ledger.capacity() && ledger.streams() == 0);
    return 0;
}
