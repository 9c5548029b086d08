// Payload parsing and the message walk on arbitrary bytes; every decoded
// message must re-encode to exactly the size Count predicts and decode again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/message.hpp"

namespace {

using namespace vostrel_proto::message;
namespace wire = vostrel_proto::wire;
using Buf = std::vector<std::uint8_t>;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

Buf record_of(const Message& m) {
    Buf out;
    wire::Writer w(out);
    put_message(w, m);
    return out;
}

// Re-encodes m, checks the sizes, and returns the re-encoded record.
Buf reencode(const Message& m, const Limits& lim) {
    const Buf rec = record_of(m);
    check(rec.size() == m.encoded_len());
    wire::Count c(3);
    m.put_body(c);
    check(c.total() - 3 == m.body_len());
    check(rec[0] == m.type_byte());
    wire::Reader r(wire::Bytes(rec).subspan(1));
    const auto len = r.varint();
    check(len.has_value() && *len == m.body_len() && r.remaining() == *len);

    const auto again = Message::decode(m.type_byte(), r.rest(), lim);
    check(again.has_value() && again->has_value());
    check((*again)->type_byte() == m.type_byte());
    // What the encoder writes is canonical: a second trip changes nothing.
    check(record_of(**again) == rec);
    return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::uint64_t metas[] = {0, 16, 512, UINT64_MAX};
    const Limits lim{1400, 65536, metas[data[0] & 3]};
    const auto p = Payload::parse(wire::Bytes(data + 1, size - 1), lim);
    if (!p) return 0;
    check(p->count >= 1 && p->unknown <= p->count);

    Buf rebuilt;
    wire::Writer rw(rebuilt);
    rw.put_varint(p->count - p->unknown);
    std::uint32_t known = 0;
    auto it = p->messages();
    while (auto m = it.next()) {
        ++known;
        const Buf rec = reencode(*m, lim);
        rw.put_raw(wire::Bytes(rec));
        if (const auto* pp = std::get_if<PushPull>(static_cast<const MessageVariant*>(&*m))) {
            std::vector<Record> recs;
            auto ri = pp->records();
            while (auto r = ri.next()) {
                check(static_cast<std::uint8_t>(r->state) <= 3);
                check(r->alive.versions_valid());
                check(r->alive.meta.size() <= lim.meta);
                check(!r->alive.name.empty() && r->alive.name.size() <= 64);
                recs.push_back(*r);
            }
            check(recs.size() == pp->record_count());
            // The same records in the built form measure and decode as well.
            reencode(PushPull::from_records(pp->joining, recs), lim);
        }
    }
    check(known == p->count - p->unknown);
    if (known > 0) {
        const auto q = Payload::parse(wire::Bytes(rebuilt), lim);
        check(q.has_value() && q->count == known && q->unknown == 0);
    }
    return 0;
}
