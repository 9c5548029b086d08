#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sockaddr.hpp"
#include "proto/wire.hpp"

namespace vostrel_proto::message {

using vostrel_platform::SockAddr;
using wire::Bytes;
using wire::DecodeError;
using wire::expected;
using wire::unexpected;

enum class State : std::uint8_t { Alive = 0, Suspect = 1, Dead = 2, Left = 3 };

constexpr bool is_live(State s) { return s == State::Alive || s == State::Suspect; }

// The codec's three size limits, copied into every payload it opens.
struct Limits {
    std::uint64_t datagram = 0;
    std::uint64_t stream = 0;
    std::uint64_t meta = 0;
};

// Every string and byte field below is a view into the bytes it was decoded
// from (or, for messages built to send, into the sender's own storage).

// The Alive body: the Alive message and the body of every push-pull record.
struct Alive {
    std::uint32_t incarnation = 0;
    std::string_view name;
    SockAddr addr;
    Bytes meta;
    std::uint8_t lowest = 1;
    std::uint8_t highest = 1;
    std::uint64_t epoch = 0;  // 0: life not known

    bool versions_valid() const { return lowest >= 1 && lowest <= highest; }
};

struct Record {
    Alive alive;
    State state = State::Alive;
};

struct Ping {
    std::uint32_t seq = 0;
    std::string_view target;
    std::string_view sender;
    SockAddr sender_addr;
};

struct IndirectPing {
    std::uint32_t seq = 0;
    std::string_view target;
    SockAddr target_addr;
    SockAddr requester_addr;
    bool nack = false;
};

struct Ack {
    std::uint32_t seq = 0;
};

struct Nack {
    std::uint32_t seq = 0;
};

struct Suspect {
    std::uint32_t incarnation = 0;
    std::string_view name;
    std::string_view accuser;
    std::uint64_t epoch = 0;
};

struct Dead {
    std::uint32_t incarnation = 0;
    std::string_view name;
    std::string_view accuser;
    std::uint64_t epoch = 0;
};

class RecordIter;

// Records made on demand, in order: a state built to send straight from a
// table, without copying the table into a list first.
class RecordSource {
public:
    virtual std::size_t size() const = 0;
    virtual Record at(std::size_t i) const = 0;

protected:
    ~RecordSource() = default;
};

// A push-pull state. Received from the wire it is a view of the checked record
// bytes with their count; built to send it is a list of records or a source
// of them.
struct PushPull {
    bool joining = false;
    Bytes wire;                     // received form: the record bytes
    std::uint32_t count = 0;        // received form: the record count
    std::span<const Record> built;  // built form, unless `source` is set
    const RecordSource* source = nullptr;
    bool is_built = false;

    static PushPull from_records(bool joining, std::span<const Record> records) {
        PushPull p;
        p.joining = joining;
        p.built = records;
        p.is_built = true;
        return p;
    }
    // The source must outlive the message.
    static PushPull from_source(bool joining, const RecordSource& source) {
        PushPull p;
        p.joining = joining;
        p.source = &source;
        p.is_built = true;
        return p;
    }
    std::size_t record_count() const { return is_built ? built_count() : count; }
    RecordIter records() const;

    // Built form only.
    std::size_t built_count() const { return source ? source->size() : built.size(); }
    Record built_at(std::size_t i) const { return source ? source->at(i) : built[i]; }
};

struct UserDirect {
    std::string_view target;
    std::uint64_t target_epoch = 0;
    std::string_view sender;
    std::uint64_t sender_epoch = 0;
    Bytes data;
};

struct UserBroadcast {
    std::string_view origin;
    std::uint64_t origin_epoch = 0;
    std::uint64_t sequence = 0;
    Bytes data;
};

using MessageVariant =
    std::variant<Ping, IndirectPing, Ack, Nack, Alive, Suspect, Dead, PushPull, UserDirect, UserBroadcast>;

// One protocol message; the wire type byte is the alternative's index plus 1.
struct Message : MessageVariant {
    using MessageVariant::MessageVariant;

    std::uint8_t type_byte() const { return std::uint8_t(index() + 1); }

    // Appends the body to any Sink; over wire::Count it adds the exact size.
    template <wire::Sink S>
    void put_body(S& sink) const;
    std::uint64_t body_len() const;
    // Size of the message's record in a payload: type byte, varint of the
    // body length, the body.
    std::uint64_t encoded_len() const;

    // A message borrowing `body`; nullopt for an unknown type byte. Bytes
    // after the fields of the kind are ignored.
    static expected<std::optional<Message>, DecodeError> decode(std::uint8_t type, Bytes body,
                                                                const Limits& limits);
    // The same, into `out`: true for a known type, false (out untouched) for
    // an unknown one. On an error `out` holds whatever was read so far.
    static expected<bool, DecodeError> decode_into(std::uint8_t type, Bytes body, const Limits& limits,
                                                   Message& out);
};

inline constexpr std::uint8_t TYPE_COUNT = 10;

// Field writers shared by several bodies.
template <wire::Sink S>
void put_addr(S& sink, const SockAddr& a) {
    if (a.is_v4()) {
        sink.put_u8(4);
        sink.put_raw(Bytes(a.ip.data(), 4));
    } else {
        sink.put_u8(6);
        sink.put_raw(Bytes(a.ip.data(), 16));
    }
    sink.put_u16(a.port);
}

template <wire::Sink S>
void put_name(S& sink, std::string_view name) {
    sink.put_bytes(wire::as_bytes(name));
}

// The Alive body's fields in wire order, the one statement of its layout:
// the writer, the full reader and the quick reader's offsets all walk it.
// `v` is told each field by its wire form.
template <class A, class V>
[[gnu::always_inline]] inline void alive_fields(A& a, V& v) {
    v.u32(a.incarnation);
    v.name(a.name);
    v.addr(a.addr);
    v.meta(a.meta);
    v.versions(a.lowest, a.highest);
    v.opt_u64(a.epoch);  // absent when 0
}

template <wire::Sink S>
void put_alive(S& sink, const Alive& a) {
    struct Put {
        S& sink;
        void u32(std::uint32_t x) { sink.put_u32(x); }
        void name(std::string_view x) { put_name(sink, x); }
        void addr(const SockAddr& x) { put_addr(sink, x); }
        void meta(Bytes x) { sink.put_bytes(x); }
        void versions(std::uint8_t lowest, std::uint8_t highest) {
            sink.put_u8(lowest);
            sink.put_u8(highest);
        }
        void opt_u64(std::uint64_t x) {
            if (x != 0) sink.put_u64(x);
        }
    } put{sink};
    alive_fields(a, put);
}

// Body size of one Alive (the record length of a push-pull record is this + 1).
std::uint64_t alive_len(const Alive& a);

template <wire::Sink S>
void put_record(S& sink, const Record& r) {
    sink.put_varint(std::uint32_t(alive_len(r.alive) + 1));
    sink.put_u8(static_cast<std::uint8_t>(r.state));
    put_alive(sink, r.alive);
}

template <wire::Sink S>
void Message::put_body(S& sink) const {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Ping>) {
                sink.put_u32(m.seq);
                put_name(sink, m.target);
                put_name(sink, m.sender);
                put_addr(sink, m.sender_addr);
            } else if constexpr (std::is_same_v<T, IndirectPing>) {
                sink.put_u32(m.seq);
                put_name(sink, m.target);
                put_addr(sink, m.target_addr);
                put_addr(sink, m.requester_addr);
                sink.put_u8(m.nack ? 1 : 0);
            } else if constexpr (std::is_same_v<T, Ack> || std::is_same_v<T, Nack>) {
                sink.put_u32(m.seq);
            } else if constexpr (std::is_same_v<T, Alive>) {
                put_alive(sink, m);
            } else if constexpr (std::is_same_v<T, Suspect> || std::is_same_v<T, Dead>) {
                sink.put_u32(m.incarnation);
                put_name(sink, m.name);
                put_name(sink, m.accuser);
                if (m.epoch != 0) sink.put_u64(m.epoch);
            } else if constexpr (std::is_same_v<T, PushPull>) {
                sink.put_u8(m.joining ? 1 : 0);
                if (m.is_built) {
                    const std::size_t n = m.built_count();
                    sink.put_varint(std::uint32_t(n));
                    for (std::size_t i = 0; i < n; ++i) put_record(sink, m.built_at(i));
                } else {
                    sink.put_varint(m.count);
                    sink.put_raw(m.wire);
                }
            } else if constexpr (std::is_same_v<T, UserDirect>) {
                put_name(sink, m.target);
                sink.put_u64(m.target_epoch);
                put_name(sink, m.sender);
                sink.put_u64(m.sender_epoch);
                sink.put_bytes(m.data);
            } else if constexpr (std::is_same_v<T, UserBroadcast>) {
                put_name(sink, m.origin);
                sink.put_u64(m.origin_epoch);
                sink.put_u64(m.sequence);
                sink.put_bytes(m.data);
            }
        },
        static_cast<const MessageVariant&>(*this));
}

extern template void Message::put_body<wire::Writer>(wire::Writer&) const;
extern template void Message::put_body<wire::Count>(wire::Count&) const;
extern template void Message::put_body<wire::Fill>(wire::Fill&) const;

// Writes one message record: type byte, varint body size, body.
template <wire::Sink S>
void put_message(S& sink, const Message& m) {
    sink.put_u8(m.type_byte());
    sink.put_varint(std::uint32_t(m.body_len()));
    m.put_body(sink);
}

// Reads one address field.
expected<SockAddr, DecodeError> read_addr(wire::Reader& r);

// Walks the push-pull records, any form, in order. The received form was
// checked when it was decoded; its records are read again the quick way.
class RecordIter {
public:
    explicit RecordIter(const PushPull& p);
    std::optional<Record> next();

private:
    const PushPull* p_;
    wire::Reader reader_;
    std::size_t index_ = 0;
};

class Messages;

// What the reader of a payload acts on, so that the check keeps only that:
// the kinds it reads (bit t for type byte t) and those after the first of
// which it reads nothing more. The kept messages are written over the front
// of `room`, which is only ever lengthened, at once to `most` when it is
// full: the messages after a full room are decoded again as they are walked.
struct Keep {
    static constexpr std::uint16_t ALL = 0x7FE;
    static constexpr std::uint16_t bit(std::uint8_t type) { return std::uint16_t(1u << type); }

    std::vector<Message>* room = nullptr;
    std::uint16_t kinds = ALL;
    std::uint16_t last = 0;
    std::size_t most = 1024;
};

// The validated body of an opened packet.
struct Payload {
    Bytes records;  // the bytes after the message count
    Limits limits;
    std::uint32_t count = 0;    // messages announced
    std::uint32_t unknown = 0;  // messages of unknown type
    // The known messages the check kept, in wire order, and the records past
    // the last of them that it did not keep (`rest_count` of them): all the
    // records when nothing was kept, none when the keep took all it wanted.
    std::span<const Message> kept;
    Bytes rest;
    std::uint32_t rest_count = 0;

    static expected<Payload, DecodeError> parse(Bytes body, const Limits& limits, const Keep* keep = nullptr);
    Messages messages() const;
};

// The known messages of a payload in wire order.
class Messages {
public:
    explicit Messages(const Payload& p) : Messages(p.records, p.limits, p.count) {}
    Messages(Bytes records, const Limits& limits, std::uint32_t count)
        : reader_(records), limits_(limits), left_(count) {}
    std::optional<Message> next();

private:
    wire::Reader reader_;
    Limits limits_;
    std::uint32_t left_;
};

// What a reader of a payload sees: the kept messages, then the rest decoded
// as they are reached. Kinds the keep left out are not seen among the kept.
// A message given out lives until the next call.
class Walk {
public:
    explicit Walk(const Payload& p) : kept_(p.kept), rest_(p.rest, p.limits, p.rest_count) {}
    const Message* next() {
        if (at_ < kept_.size()) return &kept_[at_++];
        current_ = rest_.next();
        return current_ ? &*current_ : nullptr;
    }

private:
    std::span<const Message> kept_;
    std::size_t at_ = 0;
    Messages rest_;
    std::optional<Message> current_;
};

inline Messages Payload::messages() const { return Messages(*this); }
inline RecordIter PushPull::records() const { return RecordIter(*this); }

}  // namespace vostrel_proto::message
