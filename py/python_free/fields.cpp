/*
 * Parses seeds and addresses, escapes text for display, encodes metadata, and holds the
 * configuration table that Python reads and writes. DEFS gives each field a name and kind.
 * find_field looks a name up, and Fields::slot maps that entry's index in DEFS to the member
 * storing it, so the two must stay in the same order. Fields::preset fills the members with lan,
 * wan or local defaults, the caller changes slots, and build validates the whole and produces the
 * engine settings and the bind address.
 */
#include "py/python_free/fields.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "net/identity.hpp"
#include "platform/log.hpp"
#include "proto/tags.hpp"
#include "proto/wire.hpp"

namespace vostrel_py {

std::string format_addr(const SockAddr& a) { return a.to_string(); }

// The refusal from Seed::from_str is a piece of the input text. Text without NUL passes straight
// through.
vostrel_platform::expected<vostrel_net::seed::Seed, std::string> parse_seed(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return vostrel_net::seed::Seed::from_str(text);
    // Parse with each NUL made a character no form accepts, for the refusal
    // and its trimmed text; then show that text with its NULs.
    std::string marked(text);
    for (char& c : marked)
        if (c == '\0') c = '\x01';
    auto seed = vostrel_net::seed::Seed::from_str(marked);
    if (seed) return vostrel_platform::unexpected(std::string(text));  // cannot happen: no form takes \x01
    // Marking keeps every byte in place, so the offset and length of the refused piece in the
    // marked copy give the same span of the original, NULs included.
    const std::size_t at = marked.find(seed.error());
    return vostrel_platform::unexpected(std::string(text.substr(at, seed.error().size())));
}

std::optional<SockAddr> parse_addr(std::string_view text) {
    // The seed parser takes the standard socket address form first; anything
    // it reads as a host name (a name, or a "+" port) is no address here.
    auto seed = parse_seed(text);
    // A host-name seed, or a refused one, gives no address.
    if (!seed || !seed->is_addr()) return std::nullopt;
    return std::get<vostrel_net::seed::Seed::Addr>(seed->v).addr;
}

namespace {

// Appends s with its control characters escaped (C0, DEL and U+0080 to
// U+009F, on which some terminals act), and with quotes and backslashes
// escaped too when `in_quotes`.
void escape(std::string& out, std::string_view s, bool in_quotes) {
    auto code = [&](unsigned c) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
        out += buf;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            // Outside quotes, a quote or backslash is copied as it is.
            case '"': out += in_quotes ? "\\\"" : "\""; break;
            case '\\': out += in_quotes ? "\\\\" : "\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    code(c);
                } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
                           static_cast<unsigned char>(s[i + 1]) >= 0x80) {
                    code(static_cast<unsigned char>(s[++i]));
                } else {
                    // Every other byte, including the rest of multi-byte UTF-8, is copied
                    // unchanged.
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace

// For example, a"b followed by a newline gives "a\"b\n", with the outer quotes added.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    escape(out, s, true);
    out += '"';
    return out;
}

void append_escaped_controls(std::string& out, std::string_view s) { escape(out, s, false); }

}  // namespace vostrel_py

namespace vostrel_py::config {

using vostrel_platform::unexpected;

const char* preset_text(Preset p) {
    switch (p) {
        case Preset::Lan: return "lan";
        case Preset::Wan: return "wan";
        case Preset::Local: return "local";
    }
    // Reached only for a value outside the three enumerators.
    return "lan";
}

// Bytes one tag takes on the wire: each length as a varint, then its bytes. With a one-byte varint
// for each length, key "role" and value "db" take 1+4+1+2 = 8.
std::uint64_t tag_size(std::string_view key, std::string_view value) {
    using vostrel_proto::wire::varint_size;
    return varint_size(key.size()) + key.size() + varint_size(value.size()) + value.size();
}

// Checks and writes the pairs in order, stopping at the first fault. For each pair the tests run
// as empty key, then repeated key, then size. A repeated key therefore reports RepeatedKey even
// when that pair would also overflow.
vostrel_platform::expected<std::vector<std::uint8_t>, MetaFault> encode_meta(const Pairs& pairs,
                                                                             std::uint64_t limit) {
    std::vector<std::uint8_t> out;
    vostrel_proto::wire::Writer w(out);
    // A hash set, so a large limit cannot make the check quadratic.
    std::unordered_set<std::string_view> seen;
    std::uint64_t total = 0;
    for (const auto& pair : pairs) {
        const std::string& k = pair.first;
        const std::string& v = pair.second;
        if (k.empty()) return unexpected(MetaFault::EmptyKey);
        // seen holds views into pairs, which outlive the loop, so no key is copied.
        if (!seen.insert(k).second) return unexpected(MetaFault::RepeatedKey);
        total += tag_size(k, v);
        // Checked before writing, so an oversized pair is never copied.
        if (total > limit) return unexpected(MetaFault::TooLarge);
        vostrel_proto::tags::put_tag(w, k, v);
    }
    return out;
}

namespace {

// The table Python sees, and where each field lives. The two arrays are
// kept in step by the static_assert below and by the native tests.
constexpr FieldDef DEFS[] = {
    {"name", Kind::Name},
    {"bind", Kind::Addr},
    {"advertise", Kind::OptAddr},
    {"cluster", Kind::Text},
    {"seeds", Kind::Seeds},
    {"resolve_timeout", Kind::Secs},
    {"meta", Kind::Mapping},
    {"key_ids", Kind::KeyIds},
    {"insecure_plaintext", Kind::Flag},
    {"probe_interval", Kind::Secs},
    {"probe_timeout", Kind::Secs},
    {"indirect_checks", Kind::Count},
    {"tcp_fallback_ping", Kind::Flag},
    {"suspicion_mult", Kind::Count32},
    {"suspicion_max_mult", Kind::Count32},
    {"expected_confirmations", Kind::Count32},
    {"awareness_max", Kind::Count32},
    {"local_health", Kind::Flag},
    {"nacks", Kind::Flag},
    {"dynamic_suspicion", Kind::Flag},
    {"buddy_system", Kind::Flag},
    {"dead_reclaim", Kind::Secs},
    {"gossip_interval", Kind::Secs},
    {"gossip_nodes", Kind::Count},
    {"gossip_to_the_dead", Kind::Secs},
    {"retransmit_mult", Kind::Count32},
    {"push_pull_interval", Kind::Secs},
    {"reconnect_interval", Kind::Secs},
    {"rejoin_interval", Kind::Secs},
    {"udp_max_payload", Kind::Count},
    {"max_stream_frame", Kind::Count},
    {"max_meta_bytes", Kind::Count},
    {"tcp_timeout", Kind::Secs},
    {"tcp_header_timeout", Kind::Secs},
    {"max_inbound_streams", Kind::Count},
    {"max_inbound_streams_per_ip", Kind::Count},
    {"max_inbound_bytes_per_ip", Kind::OptCount},
    {"join_retries", Kind::Count32},
    {"max_members", Kind::Count},
    {"max_new_members_per_packet", Kind::Count},
    {"max_user_message", Kind::Count},
    {"max_user_broadcast", Kind::Count},
    {"user_broadcast_queue", Kind::Count},
    {"event_buffer", Kind::Count},
    {"runtime_threads", Kind::Count},
    {"keys", Kind::Keys},
};
// The table has one entry more than the readable fields: "keys", which find_field offers only for
// writing.
static_assert(std::size(DEFS) == READABLE_FIELDS + 1);

// IPv4 loopback is any 127.x.x.x; IPv6 loopback is only ::1, fifteen zero bytes then 1.
bool is_loopback(const SockAddr& a) {
    if (a.is_v4()) return a.ip[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (a.ip[i] != 0) return false;
    return a.ip[15] == 1;
}

bool is_unspecified(const SockAddr& a) {
    const std::size_t n = a.is_v4() ? 4 : 16;
    for (std::size_t i = 0; i < n; ++i)
        if (a.ip[i] != 0) return false;
    return true;
}

// More worker threads than this is a mistake, not a setting: each one is made.
constexpr std::size_t MAX_RUNTIME_THREADS = 1024;

ConfigError fail(const char* field, const char* reason) { return ConfigError{field, reason}; }

}  // namespace

std::span<const FieldDef> field_defs() { return DEFS; }

// A linear search by name. "key_ids" is refused for writing and "keys" for reading, and slot maps
// both to keys_.
const FieldDef* find_field(std::string_view name, bool writable) {
    for (const FieldDef& d : DEFS) {
        if (name != d.name) continue;
        if (writable ? d.kind == Kind::KeyIds : d.kind == Kind::Keys) return nullptr;
        return &d;
    }
    return nullptr;
}

// The index comes from pointer difference, so def must be an element of DEFS, as find_field and
// field_defs return. Cases 7 and 45 share keys_.
Slot Fields::slot(const FieldDef& def) {
    auto& e = engine_;
    switch (&def - DEFS) {
        case 0: return &name_;
        case 1: return &bind_;
        case 2: return &advertise_;
        case 3: return &e.cluster;
        case 4: return &seeds_;
        case 5: return &resolve_timeout_;
        case 6: return &meta_;
        case 7: return &keys_;
        case 8: return &insecure_plaintext_;
        case 9: return &e.probe_interval;
        case 10: return &e.probe_timeout;
        case 11: return &e.indirect_checks;
        case 12: return &e.tcp_fallback_ping;
        case 13: return &e.suspicion_mult;
        case 14: return &e.suspicion_max_mult;
        case 15: return &e.expected_confirmations;
        case 16: return &e.awareness_max;
        case 17: return &e.local_health;
        case 18: return &e.nacks;
        case 19: return &e.dynamic_suspicion;
        case 20: return &e.buddy_system;
        case 21: return &e.dead_reclaim;
        case 22: return &e.gossip_interval;
        case 23: return &e.gossip_nodes;
        case 24: return &e.gossip_to_the_dead;
        case 25: return &e.retransmit_mult;
        case 26: return &e.push_pull_interval;
        case 27: return &e.reconnect_interval;
        case 28: return &e.rejoin_interval;
        case 29: return &e.udp_max_payload;
        case 30: return &e.max_stream_frame;
        case 31: return &e.max_meta_bytes;
        case 32: return &e.tcp_timeout;
        case 33: return &tcp_header_timeout_;
        case 34: return &max_inbound_streams_;
        case 35: return &max_inbound_streams_per_ip_;
        case 36: return &max_inbound_bytes_per_ip_;
        case 37: return &e.join_retries;
        case 38: return &e.max_members;
        case 39: return &e.max_new_members_per_packet;
        case 40: return &e.max_user_message;
        case 41: return &e.max_user_broadcast;
        case 42: return &e.user_broadcast_queue;
        case 43: return &event_buffer_;
        case 44: return &runtime_threads_;
        case 45: return &keys_;
    }
    throw std::logic_error("a field definition from outside the table");
}

// Presets differ in preset_, the bind address, tcp_fallback_ping and the probe, suspicion, gossip
// and push-pull timings. For example, probe_interval is 5 s for wan, 200 ms for local and 1 s for
// lan. Advertise, seeds, meta, keys and max_inbound_bytes_per_ip keep their default-constructed
// values.
Fields Fields::preset(Preset p) {
    using D = Duration;
    const bool wan = p == Preset::Wan, local = p == Preset::Local;
    Fields f;
    f.preset_ = p;
    f.name_ = vostrel_net::default_name();
    f.bind_ = SockAddr::v4(
        local ? std::array<std::uint8_t, 4>{127, 0, 0, 1} : std::array<std::uint8_t, 4>{0, 0, 0, 0}, 7946);
    f.resolve_timeout_ = D::from_secs(30);
    f.insecure_plaintext_ = false;
    auto& e = f.engine_;
    e.cluster = "default";
    e.probe_interval = wan ? D::from_secs(5) : local ? D::from_millis(200) : D::from_secs(1);
    e.probe_timeout = wan ? D::from_secs(3) : local ? D::from_millis(100) : D::from_millis(500);
    e.indirect_checks = 3;
    e.tcp_fallback_ping = !local;
    e.suspicion_mult = wan ? 6 : local ? 3 : 4;
    e.suspicion_max_mult = 6;
    e.expected_confirmations = 3;
    e.awareness_max = 8;
    e.local_health = true;
    e.nacks = true;
    e.dynamic_suspicion = true;
    e.buddy_system = true;
    e.dead_reclaim = D::from_secs(30);
    e.gossip_interval = wan ? D::from_millis(500) : D::from_millis(200);
    e.gossip_nodes = 3;
    e.gossip_to_the_dead = D::from_secs(30);
    e.retransmit_mult = 4;
    e.push_pull_interval = wan ? D::from_secs(60) : local ? D::from_secs(15) : D::from_secs(30);
    e.reconnect_interval = D::from_secs(30);
    e.rejoin_interval = D::from_secs(60);
    e.udp_max_payload = 1400;
    e.max_stream_frame = 8388608;
    e.max_meta_bytes = 512;
    e.tcp_timeout = D::from_secs(10);
    f.tcp_header_timeout_ = D::from_secs(1);
    f.max_inbound_streams_ = 64;
    f.max_inbound_streams_per_ip_ = 16;
    e.join_retries = 3;
    e.max_members = 8192;
    e.max_new_members_per_packet = 1024;
    e.max_user_message = 65536;
    e.max_user_broadcast = 256;
    e.user_broadcast_queue = 256;
    f.event_buffer_ = 1024;
    f.runtime_threads_ = 1;
    return f;
}

// Checks run in a fixed order and the first fault is returned; the settings are filled only once
// all pass. Keys come first: given keys are used; otherwise insecure_plaintext runs unencrypted,
// warning when warn is set; otherwise only a local preset bound to loopback may go on.
vostrel_platform::expected<Built, ConfigError> Fields::build(bool warn) const {
    Built out;
    auto& s = out.settings;
    s.engine = engine_;
    if (!keys_.empty()) {
        s.engine.keys = keys_;
    } else if (insecure_plaintext_) {
        if (warn)
            VOSTREL_LOG(Warn, "_vostrel::config", "running without encryption: insecure_plaintext is set");
    } else if (!(preset_ == Preset::Local && is_loopback(bind_))) {
        return unexpected(
            fail("keys", "are required unless insecure_plaintext is set, or local() binds loopback"));
    }
    // The engine's own checks run before the ones below, so their error is the one reported.
    if (auto v = s.engine.validate(); !v) return unexpected(v.error());
    if (name_.empty() || name_.size() > 64) return unexpected(fail("name", "must be 1 to 64 bytes"));
    // Encoded against the engine's max_meta_bytes, which the presets set to 512.
    auto meta = encode_meta(meta_, s.engine.max_meta_bytes);
    if (!meta) {
        switch (meta.error()) {
            case MetaFault::EmptyKey: return unexpected(fail("meta", "keys must be non-empty"));
            case MetaFault::RepeatedKey: return unexpected(fail("meta", REPEATED_META_KEY));
            case MetaFault::TooLarge:
                return unexpected(fail("meta", "must encode to at most max_meta_bytes"));
        }
    }
    s.meta = std::move(*meta);
    // runtime_threads must lie in 1 to 1024.
    if (runtime_threads_ < 1) return unexpected(fail("runtime_threads", "must be at least 1"));
    if (runtime_threads_ > MAX_RUNTIME_THREADS)
        return unexpected(fail("runtime_threads", "must be at most 1024"));
    for (const Seed& seed : seeds_) {
        // Seeds are split by form: literal addresses go to seed_addrs, everything else to
        // seed_hosts.
        if (const auto* a = std::get_if<Seed::Addr>(&seed.v)) s.seed_addrs.push_back(a->addr);
        else s.seed_hosts.push_back(seed);
    }
    if (max_inbound_streams_ < 1) return unexpected(fail("max_inbound_streams", "must be at least 1"));
    if (max_inbound_streams_per_ip_ < 1)
        return unexpected(fail("max_inbound_streams_per_ip", "must be at least 1"));
    if (max_inbound_bytes_per_ip_) {
        // A per-IP byte cap must at least cover inbound_bytes_needed for the frame size, which its
        // refusal describes as one frame plus a 4-byte length prefix.
        if (*max_inbound_bytes_per_ip_ < inbound_bytes_needed(s.engine.max_stream_frame))
            return unexpected(fail("max_inbound_bytes_per_ip",
                                   "must hold one max_stream_frame frame and its 4-byte length prefix"));
    }
    if (tcp_header_timeout_.is_zero()) return unexpected(fail("tcp_header_timeout", "must be positive"));
    if (event_buffer_ < 1) return unexpected(fail("event_buffer", "must be at least 1"));
    // Peers dial what is advertised; an unspecified address or port 0 there
    // would leave the node unreachable while it reports success.
    if (advertise_ && (is_unspecified(*advertise_) || advertise_->port == 0))
        return unexpected(
            fail("advertise", "must be an address peers can reach, not an unspecified address or port 0"));
    // Reached only with every check passed.
    s.name = name_;
    s.resolve_timeout = resolve_timeout_;
    s.tcp_header_timeout = tcp_header_timeout_;
    s.advertise = advertise_;
    s.max_inbound_streams = max_inbound_streams_;
    s.max_inbound_streams_per_ip = max_inbound_streams_per_ip_;
    s.max_inbound_bytes_per_ip = max_inbound_bytes_per_ip_;
    s.event_buffer = event_buffer_;
    out.bind = bind_;
    return out;
}

}  // namespace vostrel_py::config
