#include "proto/message.hpp"

#include "platform/utf8.hpp"

namespace vostrel_proto::message {

template void Message::put_body<wire::Writer>(wire::Writer&) const;
template void Message::put_body<wire::Count>(wire::Count&) const;

std::uint64_t alive_len(const Alive& a) {
    wire::Count c;
    put_alive(c, a);
    return c.total();
}

std::uint64_t Message::body_len() const {
    wire::Count c;
    put_body(c);
    return c.total();
}

std::uint64_t Message::encoded_len() const {
    const std::uint64_t b = body_len();
    return 1 + wire::varint_size(b) + b;
}

namespace {

#define TRY(var, expr)                                  \
    auto var##_r = (expr);                              \
    if (!var##_r) return unexpected(var##_r.error());   \
    auto var = *var##_r

expected<bool, DecodeError> read_bool(wire::Reader& r) {
    auto b = r.u8();
    if (!b) return unexpected(b.error());
    if (*b > 1) return unexpected(DecodeError::InvalidBool);
    return *b == 1;
}

// Absent (no byte left) and 0 mean the same; 1 to 7 bytes are a cut field.
expected<std::uint64_t, DecodeError> read_opt_epoch(wire::Reader& r) {
    if (r.empty()) return std::uint64_t{0};
    return r.u64();
}

expected<Record, DecodeError> read_record(wire::Reader& r, std::uint64_t meta_limit) {
    auto len = r.varint();
    if (!len) return unexpected(len.error());
    if (*len > r.remaining()) return unexpected(DecodeError::LengthOverrun);
    if (*len == 0) return unexpected(DecodeError::EndOfInput);
    auto body = r.raw(*len);
    wire::Reader rec(*body);
    const std::uint8_t state = *rec.u8();
    if (state > 3) return unexpected(DecodeError::InvalidMemberState);
    TRY(alive, read_alive(rec, meta_limit));
    return Record{alive, static_cast<State>(state)};
}

}  // namespace

expected<SockAddr, DecodeError> read_addr(wire::Reader& r) {
    TRY(family, r.u8());
    if (family == 4) {
        TRY(ip, r.raw(4));
        TRY(port, r.u16());
        return SockAddr::v4({ip[0], ip[1], ip[2], ip[3]}, port);
    }
    if (family == 6) {
        TRY(ip, r.raw(16));
        TRY(port, r.u16());
        std::array<std::uint8_t, 16> a;
        std::copy(ip.begin(), ip.end(), a.begin());
        return SockAddr::v6(a, port);
    }
    return unexpected(DecodeError::InvalidAddress);
}

expected<std::string_view, DecodeError> read_name(wire::Reader& r) {
    TRY(b, r.bytes());
    if (b.empty() || b.size() > 64 || !vostrel_platform::valid_utf8(b))
        return unexpected(DecodeError::InvalidNodeId);
    return wire::as_text(b);
}

expected<Alive, DecodeError> read_alive(wire::Reader& r, std::uint64_t meta_limit) {
    Alive a;
    TRY(inc, r.u32());
    a.incarnation = inc;
    TRY(name, read_name(r));
    a.name = name;
    TRY(addr, read_addr(r));
    a.addr = addr;
    TRY(meta, r.bytes());
    if (meta.size() > meta_limit) return unexpected(DecodeError::MetadataTooLarge);
    a.meta = meta;
    if (r.remaining() < 2) return unexpected(DecodeError::EndOfInput);
    a.lowest = *r.u8();
    a.highest = *r.u8();
    if (!a.versions_valid()) return unexpected(DecodeError::InvalidVersionRange);
    TRY(epoch, read_opt_epoch(r));
    a.epoch = epoch;
    return a;
}

expected<std::optional<Message>, DecodeError> Message::decode(std::uint8_t type, Bytes body,
                                                              const Limits& limits) {
    wire::Reader r(body);
    switch (type) {
        case 1: {
            Ping m;
            TRY(seq, r.u32());
            m.seq = seq;
            TRY(target, read_name(r));
            m.target = target;
            TRY(sender, read_name(r));
            m.sender = sender;
            TRY(addr, read_addr(r));
            m.sender_addr = addr;
            return Message(m);
        }
        case 2: {
            IndirectPing m;
            TRY(seq, r.u32());
            m.seq = seq;
            TRY(target, read_name(r));
            m.target = target;
            TRY(taddr, read_addr(r));
            m.target_addr = taddr;
            TRY(raddr, read_addr(r));
            m.requester_addr = raddr;
            TRY(nack, read_bool(r));
            m.nack = nack;
            return Message(m);
        }
        case 3: {
            TRY(seq, r.u32());
            return Message(Ack{seq});
        }
        case 4: {
            TRY(seq, r.u32());
            return Message(Nack{seq});
        }
        case 5: {
            TRY(a, read_alive(r, limits.meta));
            return Message(a);
        }
        case 6:
        case 7: {
            TRY(inc, r.u32());
            TRY(name, read_name(r));
            TRY(accuser, read_name(r));
            TRY(epoch, read_opt_epoch(r));
            if (type == 6) return Message(Suspect{inc, name, accuser, epoch});
            return Message(Dead{inc, name, accuser, epoch});
        }
        case 8: {
            if (r.empty()) return unexpected(DecodeError::EndOfInput);
            PushPull p;
            TRY(joining, read_bool(r));
            p.joining = joining;
            TRY(count, r.varint());
            if (count > r.remaining()) return unexpected(DecodeError::LengthOverrun);
            const std::uint8_t* start = r.position();
            for (std::uint32_t i = 0; i < count; ++i) {
                TRY(rec, read_record(r, limits.meta));
                (void)rec;
            }
            p.wire = Bytes(start, static_cast<std::size_t>(r.position() - start));
            p.count = count;
            return Message(p);
        }
        case 9: {
            UserDirect m;
            TRY(target, read_name(r));
            m.target = target;
            if (r.remaining() < 8) return unexpected(DecodeError::EndOfInput);
            m.target_epoch = *r.u64();
            TRY(sender, read_name(r));
            m.sender = sender;
            if (r.remaining() < 8) return unexpected(DecodeError::EndOfInput);
            m.sender_epoch = *r.u64();
            TRY(data, r.bytes());
            m.data = data;
            return Message(m);
        }
        case 10: {
            UserBroadcast m;
            TRY(origin, read_name(r));
            m.origin = origin;
            if (r.remaining() < 16) return unexpected(DecodeError::EndOfInput);
            m.origin_epoch = *r.u64();
            m.sequence = *r.u64();
            TRY(data, r.bytes());
            m.data = data;
            return Message(m);
        }
        default:
            return std::optional<Message>();
    }
}

RecordIter::RecordIter(const PushPull& p) : p_(&p), reader_(p.is_built ? Bytes() : p.wire) {}

std::optional<Record> RecordIter::next() {
    if (p_->is_built) {
        if (index_ >= p_->built.size()) return std::nullopt;
        return p_->built[index_++];
    }
    if (index_ >= p_->count) return std::nullopt;
    // The records were checked when the message was decoded; the metadata
    // limit was enforced then, so it is not applied again here.
    auto rec = read_record(reader_, UINT64_MAX);
    if (!rec) {
        index_ = p_->count;
        return std::nullopt;
    }
    ++index_;
    return *rec;
}

expected<Payload, DecodeError> Payload::parse(Bytes body, const Limits& limits) {
    wire::Reader r(body);
    TRY(n, r.varint());
    if (n == 0) return unexpected(DecodeError::NoMessages);
    if (r.remaining() / 2 < n) return unexpected(DecodeError::LengthOverrun);
    Payload p;
    p.records = r.rest();
    p.limits = limits;
    p.count = n;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (r.remaining() == 0) return unexpected(DecodeError::EndOfInput);
        if (r.remaining() == 1) return unexpected(DecodeError::MalformedVarint);
        const std::uint8_t type = *r.u8();
        TRY(len, r.varint());
        if (len > r.remaining()) return unexpected(DecodeError::LengthOverrun);
        auto b = *r.raw(len);
        TRY(m, Message::decode(type, b, limits));
        if (!m) ++p.unknown;
    }
    if (!r.empty()) return unexpected(DecodeError::TrailingBytes);
    return p;
}

std::optional<Message> Messages::next() {
    while (left_ > 0) {
        --left_;
        const auto type = reader_.u8();
        const auto len = reader_.varint();
        if (!type || !len) break;
        const auto body = reader_.raw(*len);
        if (!body) break;
        auto m = Message::decode(*type, *body, limits_);
        if (!m) break;
        if (*m) return std::move(**m);
    }
    left_ = 0;
    return std::nullopt;
}

}  // namespace vostrel_proto::message
