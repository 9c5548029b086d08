/*
 * Tests the configuration table that turns named fields into node settings. Fields holds one slot
 * per table row, a preset fills every slot, and build validates the slots in a fixed order. It
 * returns either engine settings with a bind address, or a ConfigError naming one field and a
 * reason. The helpers find a row with find_field and write through the typed pointer in slot's
 * variant, so each test edits a preset and builds it. Address parsing and formatting, seed parsing
 * and quoting are tested at the end, and the log recorder under "_vostrel::config" shows when
 * build(true) warns.
 */
#include "py/python_free/fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "net/log_support.hpp"

namespace {

using vostrel_core::Duration;
using vostrel_platform::SockAddr;
using vostrel_proto::packet::Key;
using vostrel_py::config::Built;
using vostrel_py::config::ConfigError;
using vostrel_py::config::field_defs;
using vostrel_py::config::Fields;
using vostrel_py::config::find_field;
using vostrel_py::config::Kind;
using vostrel_py::config::Pairs;
using vostrel_py::config::Preset;
using vostrel_py::config::Seed;

// Exact reason the keys check reports; several tests compare against it, so any wording change
// must be made here too.
const char* const KEYS_REASON = "are required unless insecure_plaintext is set, or local() binds loopback";
// Message build(true) logs at warn level when a build runs without keys because insecure_plaintext
// is set.
const char* const WARNING = "running without encryption: insecure_plaintext is set";

// A field of the table by name, the way Python writes it.
template <class T>
T& field(Fields& f, const char* name) {
    // Tries the name as Python writes it (true) before the name as Python reads it, so the
    // write-only "keys" and the read-only "key_ids" both resolve.
    const auto* d = find_field(name, true);
    if (!d) d = find_field(name, false);
    EXPECT_NE(d, nullptr) << name;
    // std::get throws if T is not the pointer type the slot holds, so a test naming the wrong C++
    // type fails loudly instead of writing some other member.
    return *std::get<T*>(f.slot(*d));
}

SockAddr addr(const char* text) {
    // A parse failure is recorded as a test failure but still returns a default SockAddr, so the
    // test keeps running.
    auto a = vostrel_py::parse_addr(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(SockAddr{});
}

// Every byte is set to fill, so different fill values give different keys whose ids the tests
// compare.
Key key(std::uint8_t fill) {
    std::array<std::uint8_t, Key::SIZE> b;
    b.fill(fill);
    return Key::from_bytes(b);
}

ConfigError failure(const Fields& f) {
    // build(false) keeps the log quiet; an unexpected success yields the sentinel {"<passed>",
    // ""}, so the caller's comparison fails with a readable value.
    auto r = f.build(false);
    EXPECT_FALSE(r.has_value()) << "the build passed";
    return r ? ConfigError{"<passed>", ""} : r.error();
}

void expect_fails(const Fields& f, const char* field_name, const char* reason) {
    // failure runs twice, once for the comparison and once for the message, so the fields are
    // built twice.
    EXPECT_EQ(failure(f), (ConfigError{field_name, reason})) << failure(f).text();
}

// Table and presets

TEST(Fields, TableHoldsTheReadableFieldsInOrderThenKeys) {
    const auto defs = field_defs();
    // The table is the READABLE_FIELDS rows Python reads, then one trailing keys row, hence the
    // +1; the indices below pin row positions.
    ASSERT_EQ(defs.size(), vostrel_py::config::READABLE_FIELDS + 1);
    EXPECT_STREQ(defs.front().name, "name");
    EXPECT_STREQ(defs[7].name, "key_ids");
    EXPECT_STREQ(defs[44].name, "runtime_threads");
    EXPECT_STREQ(defs.back().name, "keys");
    std::set<std::string> names;
    for (const auto& d : defs) names.insert(d.name);
    // The set has as many names as the table has rows only when no two rows share a name.
    EXPECT_EQ(names.size(), defs.size());

    // Python writes keys but never reads them, and reads key_ids but never writes them.
    EXPECT_EQ(find_field("keys", false), nullptr);
    EXPECT_NE(find_field("keys", true), nullptr);
    EXPECT_EQ(find_field("key_ids", true), nullptr);
    EXPECT_NE(find_field("key_ids", false), nullptr);
    // Lookup is case-sensitive: "Keys" is not "keys".
    EXPECT_EQ(find_field("Keys", true), nullptr);
    EXPECT_EQ(find_field("nope", false), nullptr);
}

TEST(Fields, EverySlotIsItsOwnValue) {
    // Writing one field through its slot changes only that field: two table
    // rows sharing a member would show up here.
    Fields f = Fields::preset(Preset::Lan);
    std::set<const void*> seen;
    for (const auto& d : field_defs()) {
        // Skipping the key_ids and keys rows leaves the readable rows minus key_ids, which is why
        // the count below is READABLE_FIELDS - 1.
        if (d.kind == Kind::KeyIds || d.kind == Kind::Keys) continue;
        // Turns whichever typed pointer the slot holds into const void*, so members of different
        // types can share one set of addresses.
        const void* p = std::visit([](auto* v) -> const void* { return v; }, f.slot(d));
        EXPECT_TRUE(seen.insert(p).second) << d.name;
    }
    EXPECT_EQ(seen.size(), vostrel_py::config::READABLE_FIELDS - 1);
}

// Every engine field, by name, as the built settings hold it.
std::vector<std::pair<std::string, std::string>> engine_values(const vostrel_core::config::Config& e) {
    // Seconds and nanoseconds are both written out, so equal strings mean equal durations; 200 ms
    // renders as "0s200000000".
    auto d = [](const Duration& v) { return std::to_string(v.secs) + "s" + std::to_string(v.nanos); };
    // Generic over the field's type; std::to_string renders a bool as "0" or "1".
    auto n = [](auto v) { return std::to_string(v); };
    // Each first item is also the field's table name; the change test looks every one up by that
    // name.
    return {{"cluster", e.cluster},
            {"probe_interval", d(e.probe_interval)},
            {"probe_timeout", d(e.probe_timeout)},
            {"indirect_checks", n(e.indirect_checks)},
            {"tcp_fallback_ping", n(e.tcp_fallback_ping)},
            {"suspicion_mult", n(e.suspicion_mult)},
            {"suspicion_max_mult", n(e.suspicion_max_mult)},
            {"expected_confirmations", n(e.expected_confirmations)},
            {"awareness_max", n(e.awareness_max)},
            {"local_health", n(e.local_health)},
            {"nacks", n(e.nacks)},
            {"dynamic_suspicion", n(e.dynamic_suspicion)},
            {"buddy_system", n(e.buddy_system)},
            {"dead_reclaim", d(e.dead_reclaim)},
            {"gossip_interval", d(e.gossip_interval)},
            {"gossip_nodes", n(e.gossip_nodes)},
            {"gossip_to_the_dead", d(e.gossip_to_the_dead)},
            {"retransmit_mult", n(e.retransmit_mult)},
            {"push_pull_interval", d(e.push_pull_interval)},
            {"reconnect_interval", d(e.reconnect_interval)},
            {"rejoin_interval", d(e.rejoin_interval)},
            {"udp_max_payload", n(e.udp_max_payload)},
            {"max_stream_frame", n(e.max_stream_frame)},
            {"max_meta_bytes", n(e.max_meta_bytes)},
            {"tcp_timeout", d(e.tcp_timeout)},
            {"join_retries", n(e.join_retries)},
            {"max_members", n(e.max_members)},
            {"max_new_members_per_packet", n(e.max_new_members_per_packet)},
            {"max_user_message", n(e.max_user_message)},
            {"max_user_broadcast", n(e.max_user_broadcast)},
            {"user_broadcast_queue", n(e.user_broadcast_queue)}};
}

TEST(Fields, EachEngineFieldReachesItsOwnEngineSetting) {
    // Change one field at a time to another valid value: the built engine
    // configuration must differ from the preset's in that setting alone.
    const Fields base = Fields::preset(Preset::Local);
    // Assumes the Local preset builds; every change below is measured against these values.
    const auto before = engine_values(base.build(false)->settings.engine);
    std::size_t checked = 0;
    for (const auto& [name, unused] : before) {
        // A fresh copy each round keeps one change from carrying over into the next field's check.
        Fields f = base;
        const auto* d = find_field(name, true);
        ASSERT_NE(d, nullptr) << name;
        std::visit(
            [&](auto* p) {
                using T = std::remove_pointer_t<decltype(p)>;
                // Durations move by 1000 ns: shorter for most fields, longer for probe_interval.
                if constexpr (std::is_same_v<T, Duration>)
                    // Shorter stays valid everywhere but in probe_interval,
                    // which must stay above the timeout and gossip interval.
                    *p = Duration::from_nanos(name == "probe_interval" ? p->as_nanos() + 1000
                                                                       : p->as_nanos() - 1000);
                else if constexpr (std::is_same_v<T, bool>) *p = !*p;
                else if constexpr (std::is_same_v<T, std::string>) *p += "x";
                else if constexpr (std::is_same_v<T, std::size_t> || std::is_same_v<T, std::uint32_t>)
                    *p = *p == 1400 ? 1300 : *p + 1;  // udp_max_payload may not grow past a datagram
                else FAIL() << name << " is no engine setting";
            },
            f.slot(*d));
        auto built = f.build(false);
        ASSERT_TRUE(built.has_value()) << name << ": " << built.error().text();
        const auto after = engine_values(built->settings.engine);
        std::vector<std::string> changed;
        // Both lists come from engine_values and share its order, so pairing by index compares the
        // same setting.
        for (std::size_t i = 0; i < before.size(); ++i)
            if (before[i].second != after[i].second) changed.push_back(before[i].first);
        EXPECT_EQ(changed, std::vector<std::string>{name});
        ++checked;
    }
    // 31 is the number of entries engine_values lists, so each one was changed and checked.
    EXPECT_EQ(checked, 31u);
}

TEST(Fields, PresetsDifferOnlyWhereTheyShould) {
    Fields lan = Fields::preset(Preset::Lan), wan = Fields::preset(Preset::Wan),
           local = Fields::preset(Preset::Local);
    EXPECT_EQ(lan.which(), Preset::Lan);
    EXPECT_EQ(wan.which(), Preset::Wan);
    EXPECT_EQ(local.which(), Preset::Local);
    // The name is generated each time a preset is made, so two presets get different names.
    EXPECT_NE(field<std::string>(lan, "name"), field<std::string>(wan, "name"));  // generated afresh

    struct Row {
        const char* name;
        Duration lan, wan, local;
    };
    // Expected durations per preset; dead_reclaim is the same 30 s in all three.
    for (const Row& r :
         {Row{"probe_interval", Duration::from_secs(1), Duration::from_secs(5), Duration::from_millis(200)},
          Row{"probe_timeout", Duration::from_millis(500), Duration::from_secs(3),
              Duration::from_millis(100)},
          Row{"gossip_interval", Duration::from_millis(200), Duration::from_millis(500),
              Duration::from_millis(200)},
          Row{"push_pull_interval", Duration::from_secs(30), Duration::from_secs(60),
              Duration::from_secs(15)},
          Row{"dead_reclaim", Duration::from_secs(30), Duration::from_secs(30), Duration::from_secs(30)}}) {
        EXPECT_EQ(field<Duration>(lan, r.name), r.lan) << r.name;
        EXPECT_EQ(field<Duration>(wan, r.name), r.wan) << r.name;
        EXPECT_EQ(field<Duration>(local, r.name), r.local) << r.name;
    }
    EXPECT_EQ(field<std::uint32_t>(lan, "suspicion_mult"), 4u);
    EXPECT_EQ(field<std::uint32_t>(wan, "suspicion_mult"), 6u);
    EXPECT_EQ(field<std::uint32_t>(local, "suspicion_mult"), 3u);
    EXPECT_TRUE(field<bool>(wan, "tcp_fallback_ping"));
    EXPECT_FALSE(field<bool>(local, "tcp_fallback_ping"));
    // Lan and Wan bind every IPv4 address on port 7946, while Local binds loopback only.
    EXPECT_EQ(field<SockAddr>(lan, "bind"), addr("0.0.0.0:7946"));
    EXPECT_EQ(field<SockAddr>(wan, "bind"), addr("0.0.0.0:7946"));
    EXPECT_EQ(field<SockAddr>(local, "bind"), addr("127.0.0.1:7946"));
    // runtime_threads is read through its own accessor, not through a slot.
    EXPECT_EQ(local.runtime_threads(), 1u);
}

// Security

struct Loopback {
    // Preset whose bind is replaced by the text below.
    Preset preset;
    const char* bind;
    // Whether the build should pass without keys and without insecure_plaintext.
    bool builds;
};

class LoopbackRule : public ::testing::TestWithParam<Loopback> {};

// Uses build(true), yet the recorder must stay empty: the loopback exemption runs plaintext
// without logging the insecure_plaintext warning.
TEST_P(LoopbackRule, OnlyLocalOnLoopbackRunsWithoutKeys) {
    auto& rec = vostrel_net_test::recorder();
    const Loopback& p = GetParam();
    Fields f = Fields::preset(p.preset);
    field<SockAddr>(f, "bind") = addr(p.bind);
    auto built = f.build(true);
    if (p.builds) {
        ASSERT_TRUE(built.has_value()) << built.error().text();
        // No key list in the engine means the engine runs unencrypted.
        EXPECT_FALSE(built->settings.engine.keys.has_value());  // plaintext
        EXPECT_EQ(built->bind, addr(p.bind));
    } else {
        ASSERT_FALSE(built.has_value());
        // A refused bind is reported against keys, not bind, since keys are what is missing.
        EXPECT_EQ(built.error(), (ConfigError{"keys", KEYS_REASON}));
    }
    EXPECT_TRUE(rec.of("_vostrel::config").empty());
}

// Only Local bound to loopback builds: any 127.x.y.z and ::1. The IPv4-mapped loopback, the
// unspecified addresses and other addresses fail, and so do Lan and Wan, even on loopback.
INSTANTIATE_TEST_SUITE_P(Table, LoopbackRule,
                         ::testing::Values(Loopback{Preset::Local, "127.0.0.1:7946", true},
                                           Loopback{Preset::Local, "127.200.0.1:7946", true},
                                           Loopback{Preset::Local, "[::1]:7946", true},
                                           Loopback{Preset::Local, "0.0.0.0:7946", false},
                                           Loopback{Preset::Local, "10.0.0.1:7946", false},
                                           Loopback{Preset::Local, "[::ffff:127.0.0.1]:7946", false},
                                           Loopback{Preset::Local, "[::]:7946", false},
                                           Loopback{Preset::Lan, "127.0.0.1:7946", false},
                                           Loopback{Preset::Lan, "[::1]:7946", false},
                                           Loopback{Preset::Wan, "127.0.0.1:7946", false},
                                           Loopback{Preset::Wan, "[::1]:7946", false}));

TEST(Fields, KeysGoToTheEngineInOrder) {
    auto& rec = vostrel_net_test::recorder();
    Fields f = Fields::preset(Preset::Lan);
    // Key 2 comes before key 1, so the engine has to keep the configured order rather than sort
    // the keys.
    field<std::vector<Key>>(f, "keys") = {key(2), key(1)};
    // With keys present, insecure_plaintext changes nothing and no warning is logged.
    field<bool>(f, "insecure_plaintext") = true;  // ignored beside keys
    auto built = f.build(true);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    ASSERT_TRUE(built->settings.engine.keys.has_value());
    ASSERT_EQ(built->settings.engine.keys->size(), 2u);
    EXPECT_EQ((*built->settings.engine.keys)[0].id(), key(2).id());
    EXPECT_EQ((*built->settings.engine.keys)[1].id(), key(1).id());
    EXPECT_TRUE(rec.of("_vostrel::config").empty());
}

TEST(Fields, PlaintextWarnsOncePerBuildOnlyWhenAsked) {
    auto& rec = vostrel_net_test::recorder();
    // Wan with no keys, which builds only because insecure_plaintext is set.
    Fields f = Fields::preset(Preset::Wan);
    field<bool>(f, "insecure_plaintext") = true;
    // build(false) goes plaintext silently.
    ASSERT_TRUE(f.build(false).has_value());
    EXPECT_TRUE(rec.of("_vostrel::config").empty());
    // Each build(true) adds exactly one line, so after i builds the recorder holds i lines.
    for (int i = 1; i <= 2; ++i) {
        auto built = f.build(true);
        ASSERT_TRUE(built.has_value());
        EXPECT_FALSE(built->settings.engine.keys.has_value());
        const auto lines = rec.of("_vostrel::config");
        ASSERT_EQ(lines.size(), std::size_t(i));
        EXPECT_EQ(lines.back().level, vostrel_platform::log::Level::Warn);
        EXPECT_EQ(lines.back().message, WARNING);
        // The warning carries no structured log fields.
        EXPECT_TRUE(lines.back().fields.empty());
    }
}

// Name

TEST(Fields, NameIsOneTo64Bytes) {
    // Three bytes per euro sign, so 21 copies are 63 bytes and pass, while 22 are 66 bytes and
    // fail: the limit counts bytes, not characters.
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string name;
        bool ok;
    };
    // Covers both sides of the 64-byte bound and the empty name.
    for (const Case& c : {Case{"a", true}, Case{repeat("a", 63), true}, Case{repeat("a", 64), true},
                          Case{repeat("a", 65), false}, Case{repeat("a", 66), false},
                          Case{repeat(euro, 21), true}, Case{repeat(euro, 22), false}, Case{"", false}}) {
        Fields f = Fields::preset(Preset::Local);
        field<std::string>(f, "name") = c.name;
        auto built = f.build(false);
        if (c.ok) {
            ASSERT_TRUE(built.has_value()) << c.name.size() << ": " << built.error().text();
            // A name that passes reaches the settings unchanged.
            EXPECT_EQ(built->settings.name, c.name);
        } else {
            ASSERT_FALSE(built.has_value()) << c.name.size();
            EXPECT_EQ(built.error(), (ConfigError{"name", "must be 1 to 64 bytes"})) << c.name.size();
        }
    }
}

// Metadata

TEST(Fields, MetaPairEncodesAsLengthPrefixedTexts) {
    Fields f = Fields::preset(Preset::Local);
    // One pair encodes as a one-byte length, "a", a one-byte length, then "1".
    field<Pairs>(f, "meta") = {{"a", "1"}};
    auto built = f.build(false);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    EXPECT_EQ(built->settings.meta, (std::vector<std::uint8_t>{0x01, 0x61, 0x01, 0x31}));

    // No pairs encode to no bytes at all, not to a count prefix.
    field<Pairs>(f, "meta") = {};
    built = f.build(false);
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(built->settings.meta.empty());
}

TEST(Fields, MetaFailures) {
    // A 300-byte value needs a two-byte length: 1 (key length) + 1 ("k") + 2 + 300 = 304 bytes, so
    // a limit of 304 passes and 303 fails.
    const std::string big(300, 'x');  // 1 + 1 + 2 + 300 bytes
    struct Case {
        std::size_t limit;
        Pairs meta;
        const char* reason;  // null: passes
    };
    // The limit is inclusive, and every passing case sets it to exactly the encoded size; two
    // 4-byte pairs need 8, so 7 fails.
    const Case cases[] = {
        {4, {{"a", "1"}}, nullptr},
        {4, {{"a", "12"}}, "must encode to at most max_meta_bytes"},
        {8, {{"a", "1"}, {"b", "2"}}, nullptr},
        {7, {{"a", "1"}, {"b", "2"}}, "must encode to at most max_meta_bytes"},
        {304, {{"k", big}}, nullptr},
        {303, {{"k", big}}, "must encode to at most max_meta_bytes"},
        {512, {{"a", "1"}, {"", "x"}}, "keys must be non-empty"},
        {512, {{"", ""}}, "keys must be non-empty"},
        {303, {{"k", big}, {"", "x"}}, "must encode to at most max_meta_bytes"},
        {512, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "keys must be unique"},
    };
    for (const Case& c : cases) {
        Fields f = Fields::preset(Preset::Local);
        field<std::size_t>(f, "max_meta_bytes") = c.limit;
        field<Pairs>(f, "meta") = c.meta;
        auto built = f.build(false);
        if (!c.reason) {
            ASSERT_TRUE(built.has_value()) << c.limit << ": " << built.error().text();
            // Holds because each passing case's limit equals its encoded length.
            EXPECT_EQ(built->settings.meta.size(), c.limit);
        } else {
            ASSERT_FALSE(built.has_value()) << c.limit;
            EXPECT_EQ(built.error(), (ConfigError{"meta", c.reason}))
                << c.limit << ": " << built.error().text();
        }
    }
}

// Network settings

TEST(Fields, InboundBytesMustHoldOneFrameAndItsPrefix) {
    struct Case {
        std::size_t frame;
        std::optional<std::size_t> limit;
        bool ok;
    };
    // The limit must be at least frame + 4 for the length prefix: 8388608 + 4 = 8388612 passes and
    // 8388611 fails. No limit (nullopt) passes, and 0 fails.
    for (const Case& c :
         {Case{8388608, 8388612, true}, Case{8388608, 8388611, false}, Case{1048576, 1048580, true},
          Case{1048576, 1048579, false}, Case{0xFFFFFFFF, 0x100000003, true},
          Case{0xFFFFFFFF, 0x100000002, false}, Case{8388608, std::nullopt, true}, Case{8388608, 0, false}}) {
        Fields f = Fields::preset(Preset::Local);
        field<std::size_t>(f, "max_stream_frame") = c.frame;
        // The optional limit; nullopt means no cap and skips the check.
        field<std::optional<std::size_t>>(f, "max_inbound_bytes_per_ip") = c.limit;
        auto built = f.build(false);
        if (c.ok) {
            ASSERT_TRUE(built.has_value()) << built.error().text();
            EXPECT_EQ(built->settings.max_inbound_bytes_per_ip, c.limit);
        } else {
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error(),
                      (ConfigError{"max_inbound_bytes_per_ip",
                                   "must hold one max_stream_frame frame and its 4-byte length prefix"}));
        }
    }
}

TEST(Fields, InboundBytesNeedSaturates) {
    using vostrel_py::config::inbound_bytes_needed;
    // Adds 4 and saturates: SIZE_MAX - 5 gives SIZE_MAX - 1 and SIZE_MAX - 4 gives exactly
    // SIZE_MAX, while SIZE_MAX - 3 would wrap and is held at SIZE_MAX.
    EXPECT_EQ(inbound_bytes_needed(8388608), 8388612u);
    EXPECT_EQ(inbound_bytes_needed(SIZE_MAX - 5), SIZE_MAX - 1);
    EXPECT_EQ(inbound_bytes_needed(SIZE_MAX - 4), SIZE_MAX);
    EXPECT_EQ(inbound_bytes_needed(SIZE_MAX - 3), SIZE_MAX);
    EXPECT_EQ(inbound_bytes_needed(SIZE_MAX), SIZE_MAX);

    // The largest limit holds the largest frame the engine takes.
    Fields f = Fields::preset(Preset::Local);
    // 0xFFFFFFFF is the largest 32-bit frame; 0xFFFFFFFF + 4 fits in size_t on a 64-bit target and
    // is below SIZE_MAX.
    field<std::size_t>(f, "max_stream_frame") = 0xFFFFFFFFu;
    field<std::optional<std::size_t>>(f, "max_inbound_bytes_per_ip") = SIZE_MAX;
    auto built = f.build(false);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    EXPECT_EQ(built->settings.max_inbound_bytes_per_ip, SIZE_MAX);
}

TEST(Fields, SettingsCarryTheNetworkFieldsAndSplitSeeds) {
    Fields f = Fields::preset(Preset::Local);
    // Address seeds and a host seed mixed, to check how build splits them.
    field<std::vector<Seed>>(f, "seeds") = {Seed::addr(addr("10.0.0.1:1")), Seed::host("h.example", 2),
                                            Seed::addr(addr("[::1]:3"))};
    field<std::optional<SockAddr>>(f, "advertise") = addr("10.0.0.9:7000");
    field<Duration>(f, "resolve_timeout") = Duration::from_secs(7);
    field<Duration>(f, "tcp_header_timeout") = Duration::from_millis(300);
    field<std::size_t>(f, "max_inbound_streams") = 5;
    field<std::size_t>(f, "max_inbound_streams_per_ip") = 2;
    field<std::size_t>(f, "event_buffer") = 9;
    field<std::string>(f, "cluster") = "c1";
    auto built = f.build(false);
    ASSERT_TRUE(built.has_value()) << built.error().text();
    const auto& s = built->settings;
    // Address seeds go to seed_addrs and host seeds to seed_hosts, each keeping its relative
    // order.
    EXPECT_EQ(s.seed_addrs, (std::vector<SockAddr>{addr("10.0.0.1:1"), addr("[::1]:3")}));
    EXPECT_EQ(s.seed_hosts, (std::vector<Seed>{Seed::host("h.example", 2)}));
    EXPECT_EQ(s.advertise, addr("10.0.0.9:7000"));
    EXPECT_EQ(s.resolve_timeout, Duration::from_secs(7));
    EXPECT_EQ(s.tcp_header_timeout, Duration::from_millis(300));
    EXPECT_EQ(s.max_inbound_streams, 5u);
    EXPECT_EQ(s.max_inbound_streams_per_ip, 2u);
    EXPECT_EQ(s.event_buffer, 9u);
    EXPECT_EQ(s.engine.cluster, "c1");
    // Untouched engine fields keep the Local preset's values, here its 200 ms probe interval.
    EXPECT_EQ(s.engine.probe_interval, Duration::from_millis(200));
    EXPECT_EQ(built->bind, addr("127.0.0.1:7946"));
    // The node keeps the configured order for join() without arguments.
    EXPECT_EQ(f.seeds().size(), 3u);
    EXPECT_EQ(f.seeds()[1], Seed::host("h.example", 2));
}

TEST(Fields, NetworkChecks) {
    struct Case {
        const char* name;
        std::size_t value;
        const char* reason;
    };
    // Each of these counts rejects 0 and accepts 1.
    for (const Case& c : {Case{"runtime_threads", 0, "must be at least 1"},
                          Case{"max_inbound_streams", 0, "must be at least 1"},
                          Case{"max_inbound_streams_per_ip", 0, "must be at least 1"},
                          Case{"event_buffer", 0, "must be at least 1"}}) {
        Fields f = Fields::preset(Preset::Local);
        field<std::size_t>(f, c.name) = c.value;
        expect_fails(f, c.name, c.reason);
        // Setting 1 after the failure shows that 1 is the lower bound and that nothing else in the
        // preset fails.
        field<std::size_t>(f, c.name) = 1;
        EXPECT_TRUE(f.build(false).has_value()) << c.name;
    }
    Fields f = Fields::preset(Preset::Local);
    // A default Duration is zero; one nanosecond is the least positive value.
    field<Duration>(f, "tcp_header_timeout") = Duration{};
    expect_fails(f, "tcp_header_timeout", "must be positive");
    field<Duration>(f, "tcp_header_timeout") = Duration::from_nanos(1);
    EXPECT_TRUE(f.build(false).has_value());
}

TEST(Fields, RuntimeThreadsAreBounded) {
    Fields f = Fields::preset(Preset::Local);
    field<std::size_t>(f, "runtime_threads") = 1024;
    EXPECT_TRUE(f.build(false).has_value());
    // Just past the bound, and the largest value size_t holds.
    for (std::size_t n : {std::size_t(1025), SIZE_MAX}) {
        field<std::size_t>(f, "runtime_threads") = n;
        expect_fails(f, "runtime_threads", "must be at most 1024");
        // Right after the lower bound: before the network settings.
        field<std::size_t>(f, "max_inbound_streams") = 0;
        expect_fails(f, "runtime_threads", "must be at most 1024");
        // Restores a valid count before the next round.
        field<std::size_t>(f, "max_inbound_streams") = 64;
    }
}

TEST(Fields, AdvertiseMustBeReachable) {
    struct Case {
        const char* text;
        bool ok;
    };
    // An unspecified address or port 0 fails; loopback and link-local with a scope id pass when
    // the port is non-zero.
    for (const Case& c : {Case{"0.0.0.0:7946", false}, Case{"[::]:7946", false}, Case{"10.0.0.1:0", false},
                          Case{"[::1]:0", false}, Case{"10.0.0.1:7946", true}, Case{"[fe80::1%2]:7946", true},
                          Case{"127.0.0.1:1", true}}) {
        Fields f = Fields::preset(Preset::Local);
        field<std::optional<SockAddr>>(f, "advertise") = addr(c.text);
        auto built = f.build(false);
        if (c.ok) {
            ASSERT_TRUE(built.has_value()) << c.text << ": " << built.error().text();
            EXPECT_EQ(built->settings.advertise, addr(c.text));
        } else {
            ASSERT_FALSE(built.has_value()) << c.text;
            EXPECT_EQ(
                built.error(),
                (ConfigError{"advertise",
                             "must be an address peers can reach, not an unspecified address or port 0"}))
                << c.text;
        }
    }
    // Listening on every address stays fine.
    Fields f = Fields::preset(Preset::Local);
    // Port 0 is refused for advertise but accepted for bind.
    field<SockAddr>(f, "bind") = addr("127.0.0.1:0");
    EXPECT_TRUE(f.build(false).has_value());
}

// Order of the checks

TEST(Fields, FirstFailureWins) {
    // Keys before everything.
    Fields f = Fields::preset(Preset::Lan);
    // Five fields are broken at once; each step below repairs the one reported, to reveal the next
    // in check order: keys, engine, name, meta, runtime_threads, event_buffer.
    field<std::string>(f, "name") = "";
    field<std::size_t>(f, "runtime_threads") = 0;
    field<Duration>(f, "probe_interval") = Duration{};
    field<Pairs>(f, "meta") = {{"", ""}};
    field<std::size_t>(f, "event_buffer") = 0;
    expect_fails(f, "keys", KEYS_REASON);

    // The engine's failure before an empty name.
    field<bool>(f, "insecure_plaintext") = true;
    expect_fails(f, "probe_interval", "must be positive");

    // The name before the metadata and runtime_threads.
    field<Duration>(f, "probe_interval") = Duration::from_secs(1);
    expect_fails(f, "name", "must be 1 to 64 bytes");

    field<std::string>(f, "name") = "n";
    expect_fails(f, "meta", "keys must be non-empty");

    field<Pairs>(f, "meta") = {};
    expect_fails(f, "runtime_threads", "must be at least 1");

    field<std::size_t>(f, "runtime_threads") = 1;
    // event_buffer is checked after runtime_threads, so it is reported last here.
    expect_fails(f, "event_buffer", "must be at least 1");
}

TEST(Fields, CopiesOwnTheirKeys) {
    Fields f = Fields::preset(Preset::Lan);
    field<std::vector<Key>>(f, "keys") = {key(7)};
    // The copy gets its own key list, so the clear below touches only f.
    Fields copy = f;
    field<std::vector<Key>>(f, "keys").clear();
    // Lan without keys fails once the key list is empty.
    EXPECT_EQ(failure(f), (ConfigError{"keys", KEYS_REASON}));
    auto built = copy.build(false);
    ASSERT_TRUE(built.has_value());
    // The copy still holds key 7 and builds with it.
    EXPECT_EQ(built->settings.engine.keys->front().id(), key(7).id());
}

// Address text and quoting

TEST(AddrText, ParsesTheStandardFormsAndFormatsThemBack) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // parse_addr trims surrounding whitespace, accepts leading zeros in the port and keeps the
    // scope id; format_addr writes IPv6 hex in lower case.
    for (const Case& c :
         {Case{"10.0.0.1:7946", "10.0.0.1:7946"}, Case{" \t10.0.0.1:0\n", "10.0.0.1:0"},
          Case{"[::1]:7946", "[::1]:7946"}, Case{"[fe80::1%2]:7946", "[fe80::1%2]:7946"},
          Case{"[2001:DB8::5]:65535", "[2001:db8::5]:65535"}, Case{"10.0.0.1:07946", "10.0.0.1:7946"},
          Case{"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"}}) {
        const auto a = vostrel_py::parse_addr(c.text);
        ASSERT_TRUE(a.has_value()) << c.text;
        EXPECT_EQ(vostrel_py::format_addr(*a), c.shown);
        // Formatting and then parsing gives back the same address.
        EXPECT_EQ(vostrel_py::parse_addr(vostrel_py::format_addr(*a)), a);
    }
    // The number after % becomes scope_id.
    EXPECT_EQ(vostrel_py::parse_addr("[fe80::1%2]:7946")->scope_id, 2u);
}

TEST(AddrText, RefusesNamesSignsAndBrokenForms) {
    // Refuses host names, a missing port, signed, negative or out-of-range ports, unbracketed
    // IPv6, a missing bracket or colon, leading zeros in an octet, an empty or non-numeric scope,
    // blank text and an octet above 255.
    for (const char* text :
         {"localhost:7946", "node.example:7946", "10.0.0.1", "10.0.0.1:+80", "[::1]:+80", "10.0.0.1:-1",
          "10.0.0.1:65536", "::1:7946", "[::1]", "[::1]7946", "010.0.0.1:7946", "[fe80::1%]:7946",
          "[fe80::1%x]:7946", "", " ", "999.1.1.1:7946"}) {
        EXPECT_FALSE(vostrel_py::parse_addr(text).has_value()) << text;
    }
}

TEST(AddrText, ANulEndsNoText) {
    using namespace std::string_view_literals;
    // string_view literals keep the embedded NUL, so text after it must not be ignored.
    for (std::string_view text : {"127.0.0.1\0junk:7946"sv, "[::1\0zz]:7946"sv, "10.0.0.1:7946\0"sv,
                                  "\0 10.0.0.1:7946"sv, "host\0.example:1"sv}) {
        EXPECT_FALSE(vostrel_py::parse_addr(text).has_value()) << vostrel_py::quoted(text);
        const auto seed = vostrel_py::parse_seed(text);
        ASSERT_FALSE(seed.has_value()) << vostrel_py::quoted(text);
        // The seed error is the refused text; trimming leaves these unchanged, since NUL is not
        // whitespace.
        EXPECT_EQ(seed.error(), text);
    }
    // The refused text is trimmed as the seed parser trims it.
    EXPECT_EQ(vostrel_py::parse_seed(" \t10.0.0.1\0:1 \n"sv).error(), "10.0.0.1\0:1"sv);
    // Host seeds, unlike parse_addr, accept a signed port with leading zeros, giving port 80.
    EXPECT_EQ(vostrel_py::parse_seed(" h.example:+0080 ").value(), Seed::host("h.example", 80));
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"seed-1:80", R"("seed-1:80")"},
        {"'single'", R"("'single'")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u{0}\u{1}\u{1f}")"},
        {"\x7f", R"("\u{7f}")"},
        {"caf\xC3\xA9 ok", "\"caf\xC3\xA9 ok\""},  // UTF-8 text passes as it is
        // U+0085 and U+009B (a terminal's one-byte escape introducer) are controls too.
        {"a\xC2\x85"
         "b\xC2\x9B"
         "c\xC2\xA0",
         "\"a\\u{85}b\\u{9b}c\xC2\xA0\""},
        {"\xC2", "\"\xC2\""},  // a lone lead byte is no control
    };
    // The expected text is streamed too, so a failure shows both sides.
    for (const auto& c : cases) EXPECT_EQ(vostrel_py::quoted(c.in), c.out) << c.out;
}

}  // namespace
