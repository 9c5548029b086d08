#include "py/config.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <new>

#include "net/identity.hpp"
#include "platform/log.hpp"
#include "proto/tags.hpp"
#include "proto/wire.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"

namespace vostrel_py::config {

using vostrel_net::seed::Seed;
using vostrel_platform::unexpected;

const char* preset_text(Preset p) {
    switch (p) {
        case Preset::Lan: return "lan";
        case Preset::Wan: return "wan";
        case Preset::Local: return "local";
    }
    return "lan";
}

namespace {

// datetime.timedelta, imported on first need and kept for the process.
std::atomic<PyObject*> TIMEDELTA{nullptr};
std::mutex timedelta_mu;

PyObject* timedelta_class() {
    if (PyObject* t = TIMEDELTA.load(std::memory_order_acquire)) return t;
    {
        // Wait detached, so the thread that imports can run Python code.
        Detached d;
        timedelta_mu.lock();
    }
    std::unique_lock lock(timedelta_mu, std::adopt_lock);
    if (PyObject* t = TIMEDELTA.load(std::memory_order_acquire)) return t;
    Ref module = Ref::steal(PyImport_ImportModule("datetime"));
    if (!module) return nullptr;
    PyObject* t = PyObject_GetAttrString(module.get(), "timedelta");
    if (!t) return nullptr;
    TIMEDELTA.store(t, std::memory_order_release);  // never released
    return t;
}

std::optional<std::string> text_of(PyObject* o) {
    std::string s;
    if (!PyUnicode_Check(o) || !utf8(o, s)) {
        PyErr_Clear();
        return std::nullopt;
    }
    return s;
}

// Seconds as a duration, the nanoseconds rounded to nearest, ties to even.
std::optional<Duration> from_seconds(double v) {
    if (std::isnan(v) || v < 0) return std::nullopt;  // -0.0 is not below zero
    if (!(v < 18446744073709551616.0)) return std::nullopt;
    const double whole = std::floor(v);
    const auto secs = static_cast<std::uint64_t>(whole);
    const double frac = v - whole;  // exact
    if (frac == 0) return Duration{secs, 0};
    int exp = 0;
    const double m = std::frexp(frac, &exp);  // frac = m * 2^exp, m in [0.5, 1), exp <= 0
    const auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
    const int shift = 53 - exp;  // frac = mant / 2^shift
    const unsigned __int128 prod = (unsigned __int128)mant * Duration::NANOS_PER_SEC;  // below 2^83
    if (shift > 84) return Duration{secs, 0};  // below half a nanosecond
    std::uint64_t q = std::uint64_t(prod >> shift);
    const unsigned __int128 rest = prod - ((unsigned __int128)q << shift);
    const unsigned __int128 half = (unsigned __int128)1 << (shift - 1);
    if (rest > half || (rest == half && (q & 1))) ++q;
    return Duration::create(secs, q);
}

PyObject* seconds_value(const Duration& d) {
    return PyFloat_FromDouble(static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9);
}

enum class Kind : std::uint8_t {
    Name, Addr, OptAddr, Text, Seeds, Secs, Mapping, KeyIds, Flag, Count, Count32, OptCount, Keys
};

const char* rejection(Kind k) {
    switch (k) {
        case Kind::Name: return "must be a string or None";
        case Kind::Text: return "must be a string";
        case Kind::Addr: return "must be \"host:port\" with an IP address";
        case Kind::OptAddr: return "must be \"host:port\" with an IP address, or None";
        case Kind::Seeds: return "must be a list of \"host:port\" strings, each host an IP address or a DNS name";
        case Kind::Mapping: return "must be a mapping of str to str";
        case Kind::Keys: return "must be a list of 32-byte keys, as bytes or base64 text";
        case Kind::Flag: return "must be True or False";
        case Kind::Count:
        case Kind::Count32: return "must be a non-negative integer";
        case Kind::OptCount: return "must be a non-negative integer or None";
        case Kind::Secs: return "must be seconds as a non-negative float, or a timedelta";
        case Kind::KeyIds: break;
    }
    return "is not valid";
}

enum class Outcome : std::uint8_t { Ok, Refused, Raised };

// Walks a non-str iterable; `each` converts one item and gives false to refuse it.
template <class Each>
Outcome each_item(PyObject* o, Each each) {
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) {
        PyErr_Clear();
        return Outcome::Refused;
    }
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) return PyErr_Occurred() ? Outcome::Raised : Outcome::Ok;
        if (!each(item.get())) return Outcome::Refused;
    }
}

}  // namespace

std::optional<Duration> duration(PyObject* o) {
    if (PyBool_Check(o)) return std::nullopt;
    double v;
    if (PyFloat_Check(o)) {
        v = PyFloat_AS_DOUBLE(o);
    } else {
        v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            PyObject* td = timedelta_class();
            if (!td || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(td))) {
                PyErr_Clear();
                return std::nullopt;
            }
            Ref total = Ref::steal(PyObject_CallMethod(o, "total_seconds", nullptr));
            if (!total) {
                PyErr_Clear();
                return std::nullopt;
            }
            v = PyFloat_AsDouble(total.get());
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return std::nullopt;
            }
        }
    }
    return from_seconds(v);
}

std::optional<std::uint64_t> integer(PyObject* o) {
    if (PyBool_Check(o)) return std::nullopt;
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        PyErr_Clear();
        return std::nullopt;
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

std::optional<std::uint32_t> integer32(PyObject* o) {
    const auto v = integer(o);
    if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<bool> flag(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    return std::nullopt;
}

std::optional<SockAddr> addr(PyObject* o) {
    const auto text = text_of(o);
    if (!text) return std::nullopt;
    // Seed parsing trims white space and takes the standard socket address
    // form first; a host name is refused here.
    auto seed = Seed::from_str(*text);
    if (!seed || !seed->is_addr()) return std::nullopt;
    return std::get<Seed::Addr>(seed->v).addr;
}

std::optional<Key> key(PyObject* o) {
    if (PyBytes_Check(o)) {
        if (PyBytes_GET_SIZE(o) != Key::size) return std::nullopt;
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        return Key::from_bytes(std::span<const std::uint8_t, Key::size>(p, Key::size));
    }
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(o, &n);
        if (!p) {
            PyErr_Clear();
            return std::nullopt;
        }
        auto k = Key::from_base64(std::string_view(p, static_cast<std::size_t>(n)));
        if (!k) return std::nullopt;
        return std::move(*k);
    }
    return std::nullopt;
}

std::optional<Pairs> tags(PyObject* o) {
    Ref items = Ref::steal(PyObject_CallMethod(o, "items", nullptr));
    if (!items) {
        PyErr_Clear();
        return std::nullopt;
    }
    Pairs pairs;
    const Outcome r = each_item(items.get(), [&](PyObject* item) {
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return false;
        auto k = text_of(PyTuple_GET_ITEM(item, 0));
        if (!k) return false;
        auto v = text_of(PyTuple_GET_ITEM(item, 1));
        if (!v) return false;
        pairs.emplace_back(std::move(*k), std::move(*v));
        return true;
    });
    if (r != Outcome::Ok) {
        PyErr_Clear();
        return std::nullopt;
    }
    return pairs;
}

PyObject* key_ids(std::span<const Key> keys) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(keys.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Ref t = str(keys[i].id().text());
        if (!t) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
    }
    return list.release();
}

vostrel_platform::expected<std::vector<std::uint8_t>, MetaFault> encode_meta(const Pairs& pairs,
                                                                             std::uint64_t limit) {
    using vostrel_proto::wire::varint_size;
    std::vector<std::uint8_t> out;
    vostrel_proto::wire::Writer w(out);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [k, v] = pairs[i];
        if (k.empty()) return unexpected(MetaFault::EmptyKey);
        for (std::size_t j = 0; j < i; ++j)
            if (pairs[j].first == k) return unexpected(MetaFault::RepeatedKey);
        total += varint_size(k.size()) + k.size() + varint_size(v.size()) + v.size();
        // Checked before writing, so an oversized pair is never copied.
        if (total > limit) return unexpected(MetaFault::TooLarge);
        vostrel_proto::tags::put_tag(w, k, v);
    }
    return out;
}

// The field table: every readable field in order, and `keys`, with the
// native value each one is kept in.
struct Access {
    using Slot = void* (*)(Fields&);
    struct Def {
        const char* name;
        Kind kind;
        Slot slot;
    };
#define VOSTREL_OWN(m) [](Fields& f) -> void* { return &f.m; }
#define VOSTREL_ENG(m) [](Fields& f) -> void* { return &f.engine_.m; }
    static constexpr std::size_t READABLE = 45;
    static constexpr Def defs[] = {
        {"name", Kind::Name, VOSTREL_OWN(name_)},
        {"bind", Kind::Addr, VOSTREL_OWN(bind_)},
        {"advertise", Kind::OptAddr, VOSTREL_OWN(advertise_)},
        {"cluster", Kind::Text, VOSTREL_ENG(cluster)},
        {"seeds", Kind::Seeds, VOSTREL_OWN(seeds_)},
        {"resolve_timeout", Kind::Secs, VOSTREL_OWN(resolve_timeout_)},
        {"meta", Kind::Mapping, VOSTREL_OWN(meta_)},
        {"key_ids", Kind::KeyIds, VOSTREL_OWN(keys_)},
        {"insecure_plaintext", Kind::Flag, VOSTREL_OWN(insecure_plaintext_)},
        {"probe_interval", Kind::Secs, VOSTREL_ENG(probe_interval)},
        {"probe_timeout", Kind::Secs, VOSTREL_ENG(probe_timeout)},
        {"indirect_checks", Kind::Count, VOSTREL_ENG(indirect_checks)},
        {"tcp_fallback_ping", Kind::Flag, VOSTREL_ENG(tcp_fallback_ping)},
        {"suspicion_mult", Kind::Count32, VOSTREL_ENG(suspicion_mult)},
        {"suspicion_max_mult", Kind::Count32, VOSTREL_ENG(suspicion_max_mult)},
        {"expected_confirmations", Kind::Count32, VOSTREL_ENG(expected_confirmations)},
        {"awareness_max", Kind::Count32, VOSTREL_ENG(awareness_max)},
        {"local_health", Kind::Flag, VOSTREL_ENG(local_health)},
        {"nacks", Kind::Flag, VOSTREL_ENG(nacks)},
        {"dynamic_suspicion", Kind::Flag, VOSTREL_ENG(dynamic_suspicion)},
        {"buddy_system", Kind::Flag, VOSTREL_ENG(buddy_system)},
        {"dead_reclaim", Kind::Secs, VOSTREL_ENG(dead_reclaim)},
        {"gossip_interval", Kind::Secs, VOSTREL_ENG(gossip_interval)},
        {"gossip_nodes", Kind::Count, VOSTREL_ENG(gossip_nodes)},
        {"gossip_to_the_dead", Kind::Secs, VOSTREL_ENG(gossip_to_the_dead)},
        {"retransmit_mult", Kind::Count32, VOSTREL_ENG(retransmit_mult)},
        {"push_pull_interval", Kind::Secs, VOSTREL_ENG(push_pull_interval)},
        {"reconnect_interval", Kind::Secs, VOSTREL_ENG(reconnect_interval)},
        {"rejoin_interval", Kind::Secs, VOSTREL_ENG(rejoin_interval)},
        {"udp_max_payload", Kind::Count, VOSTREL_ENG(udp_max_payload)},
        {"max_stream_frame", Kind::Count, VOSTREL_ENG(max_stream_frame)},
        {"max_meta_bytes", Kind::Count, VOSTREL_ENG(max_meta_bytes)},
        {"tcp_timeout", Kind::Secs, VOSTREL_ENG(tcp_timeout)},
        {"tcp_header_timeout", Kind::Secs, VOSTREL_OWN(tcp_header_timeout_)},
        {"max_inbound_streams", Kind::Count, VOSTREL_OWN(max_inbound_streams_)},
        {"max_inbound_streams_per_ip", Kind::Count, VOSTREL_OWN(max_inbound_streams_per_ip_)},
        {"max_inbound_bytes_per_ip", Kind::OptCount, VOSTREL_OWN(max_inbound_bytes_per_ip_)},
        {"join_retries", Kind::Count32, VOSTREL_ENG(join_retries)},
        {"max_members", Kind::Count, VOSTREL_ENG(max_members)},
        {"max_new_members_per_packet", Kind::Count, VOSTREL_ENG(max_new_members_per_packet)},
        {"max_user_message", Kind::Count, VOSTREL_ENG(max_user_message)},
        {"max_user_broadcast", Kind::Count, VOSTREL_ENG(max_user_broadcast)},
        {"user_broadcast_queue", Kind::Count, VOSTREL_ENG(user_broadcast_queue)},
        {"event_buffer", Kind::Count, VOSTREL_OWN(event_buffer_)},
        {"runtime_threads", Kind::Count, VOSTREL_OWN(runtime_threads_)},
        {"keys", Kind::Keys, VOSTREL_OWN(keys_)},
    };
#undef VOSTREL_OWN
#undef VOSTREL_ENG
    static_assert(sizeof(defs) / sizeof(defs[0]) == READABLE + 1);

    // Readable fields only unless `writable`, which admits keys and drops key_ids.
    static const Def* find(std::string_view name, bool writable) {
        for (const Def& d : defs) {
            if (name != d.name) continue;
            if (writable ? d.kind == Kind::KeyIds : d.kind == Kind::Keys) return nullptr;
            return &d;
        }
        return nullptr;
    }

    static PyObject* get(const Fields& cf, const Def& d) {
        Fields& f = const_cast<Fields&>(cf);  // the slot only reads here
        void* p = d.slot(f);
        switch (d.kind) {
            case Kind::Name:
            case Kind::Text: return str(*static_cast<std::string*>(p)).release();
            case Kind::Addr: return str(static_cast<SockAddr*>(p)->to_string()).release();
            case Kind::OptAddr: {
                const auto& a = *static_cast<std::optional<SockAddr>*>(p);
                if (!a) Py_RETURN_NONE;
                return str(a->to_string()).release();
            }
            case Kind::Seeds: {
                const auto& seeds = *static_cast<std::vector<Seed>*>(p);
                Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(seeds.size())));
                if (!list) return nullptr;
                for (std::size_t i = 0; i < seeds.size(); ++i) {
                    Ref t = str(seeds[i].text());
                    if (!t) return nullptr;
                    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t.release());
                }
                return list.release();
            }
            case Kind::Secs: return seconds_value(*static_cast<Duration*>(p));
            case Kind::Mapping: {
                Ref dict = Ref::steal(PyDict_New());
                if (!dict) return nullptr;
                for (const auto& [k, v] : *static_cast<Pairs*>(p)) {
                    Ref ko = str(k), vo = str(v);
                    if (!ko || !vo || PyDict_SetItem(dict.get(), ko.get(), vo.get()) < 0) return nullptr;
                }
                return dict.release();
            }
            case Kind::KeyIds: return key_ids(*static_cast<std::vector<Key>*>(p));
            case Kind::Flag: return PyBool_FromLong(*static_cast<bool*>(p));
            case Kind::Count: return PyLong_FromUnsignedLongLong(*static_cast<std::size_t*>(p));
            case Kind::Count32: return PyLong_FromUnsignedLong(*static_cast<std::uint32_t*>(p));
            case Kind::OptCount: {
                const auto& v = *static_cast<std::optional<std::size_t>*>(p);
                if (!v) Py_RETURN_NONE;
                return PyLong_FromUnsignedLongLong(*v);
            }
            case Kind::Keys: break;
        }
        return nullptr;
    }

    template <class T>
    static Outcome put(void* slot, std::optional<T>&& v) {
        if (!v) return Outcome::Refused;
        *static_cast<T*>(slot) = std::move(*v);
        return Outcome::Ok;
    }

    static Outcome set(Fields& f, const Def& d, PyObject* o) {
        void* p = d.slot(f);
        switch (d.kind) {
            case Kind::Name:
                if (o == Py_None) {
                    *static_cast<std::string*>(p) = vostrel_net::default_name();
                    return Outcome::Ok;
                }
                return put(p, text_of(o));
            case Kind::Text: return put(p, text_of(o));
            case Kind::Addr: return put(p, addr(o));
            case Kind::OptAddr: {
                auto& slot = *static_cast<std::optional<SockAddr>*>(p);
                if (o == Py_None) {
                    slot.reset();
                    return Outcome::Ok;
                }
                const auto a = addr(o);
                if (!a) return Outcome::Refused;
                slot = *a;
                return Outcome::Ok;
            }
            case Kind::Seeds: {
                std::vector<Seed> seeds;
                if (o != Py_None) {
                    if (PyUnicode_Check(o)) return Outcome::Refused;
                    const Outcome r = each_item(o, [&](PyObject* item) {
                        const auto t = text_of(item);
                        if (!t) return false;
                        auto s = Seed::from_str(*t);
                        if (!s) return false;
                        seeds.push_back(std::move(*s));
                        return true;
                    });
                    if (r != Outcome::Ok) return r;
                }
                *static_cast<std::vector<Seed>*>(p) = std::move(seeds);
                return Outcome::Ok;
            }
            case Kind::Secs: return put(p, duration(o));
            case Kind::Mapping:
                if (o == Py_None) {
                    static_cast<Pairs*>(p)->clear();
                    return Outcome::Ok;
                }
                return put(p, tags(o));
            case Kind::Keys: {
                // Keys converted so far wipe themselves when a later item fails.
                std::vector<Key> keys;
                if (o != Py_None) {
                    if (PyUnicode_Check(o) || PyBytes_Check(o)) return Outcome::Refused;
                    const Outcome r = each_item(o, [&](PyObject* item) {
                        auto k = key(item);
                        if (!k) return false;
                        keys.push_back(std::move(*k));
                        return true;
                    });
                    if (r != Outcome::Ok) return r;
                }
                *static_cast<std::vector<Key>*>(p) = std::move(keys);
                return Outcome::Ok;
            }
            case Kind::Flag: return put(p, flag(o));
            case Kind::Count: {
                const auto v = integer(o);
                if (!v) return Outcome::Refused;
                *static_cast<std::size_t*>(p) = *v;
                return Outcome::Ok;
            }
            case Kind::Count32: return put(p, integer32(o));
            case Kind::OptCount: {
                auto& slot = *static_cast<std::optional<std::size_t>*>(p);
                if (o == Py_None) {
                    slot.reset();
                    return Outcome::Ok;
                }
                const auto v = integer(o);
                if (!v) return Outcome::Refused;
                slot = *v;
                return Outcome::Ok;
            }
            case Kind::KeyIds: break;
        }
        return Outcome::Refused;
    }
};

Fields Fields::preset(Preset p) {
    using D = Duration;
    const bool wan = p == Preset::Wan, local = p == Preset::Local;
    Fields f;
    f.preset_ = p;
    f.name_ = vostrel_net::default_name();
    f.bind_ = SockAddr::v4(local ? std::array<std::uint8_t, 4>{127, 0, 0, 1} : std::array<std::uint8_t, 4>{0, 0, 0, 0},
                           7946);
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

PyObject* Fields::get(std::string_view name) const {
    const Access::Def* d = Access::find(name, false);
    return d ? Access::get(*this, *d) : nullptr;
}

bool Fields::apply(PyObject* kwargs) {
    if (kwargs) {
        Py_ssize_t pos = 0;
        for (;;) {
            // One entry per critical section; the conversions may run Python code.
            PyObject *k = nullptr, *v = nullptr;
            int more;
            VOSTREL_BEGIN_CRITICAL_SECTION(kwargs);
            more = PyDict_Next(kwargs, &pos, &k, &v);
            if (more) {
                Py_INCREF(k);
                Py_INCREF(v);
            }
            VOSTREL_END_CRITICAL_SECTION();
            if (!more) break;
            Ref key_ref = Ref::steal(k), value_ref = Ref::steal(v);
            std::string name;
            if (!PyUnicode_Check(k) || !utf8(k, name)) {
                PyErr_Clear();
                PyErr_SetString(PyExc_TypeError, "config field names must be strings");
                return false;
            }
            const Access::Def* d = Access::find(name, true);
            if (!d) {
                PyErr_SetString(PyExc_TypeError, ("unknown config field " + quoted(name)).c_str());
                return false;
            }
            const Outcome r = Access::set(*this, *d, v);
            if (r == Outcome::Raised) return false;  // the iterator's own exception
            if (r == Outcome::Refused) {
                config_error(d->name, rejection(d->kind));
                return false;
            }
        }
    }
    auto built = build(false);
    if (!built) {
        config_error(built.error().field, built.error().reason);
        return false;
    }
    return true;
}

namespace {

bool is_loopback(const SockAddr& a) {
    if (a.is_v4()) return a.ip[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (a.ip[i] != 0) return false;
    return a.ip[15] == 1;
}

ConfigError fail(const char* field, const char* reason) { return ConfigError{field, reason}; }

}  // namespace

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
        return unexpected(fail("keys", "are required unless insecure_plaintext is set, or local() binds loopback"));
    }
    if (auto v = s.engine.validate(); !v) return unexpected(v.error());
    if (name_.empty() || name_.size() > 64) return unexpected(fail("name", "must be 1 to 64 bytes"));
    auto meta = encode_meta(meta_, s.engine.max_meta_bytes);
    if (!meta) {
        switch (meta.error()) {
            case MetaFault::EmptyKey: return unexpected(fail("meta", "keys must be non-empty"));
            case MetaFault::RepeatedKey: return unexpected(fail("meta", REPEATED_META_KEY));
            case MetaFault::TooLarge: return unexpected(fail("meta", "must encode to at most max_meta_bytes"));
        }
    }
    s.meta = std::move(*meta);
    if (runtime_threads_ < 1) return unexpected(fail("runtime_threads", "must be at least 1"));
    for (const Seed& seed : seeds_) {
        if (const auto* a = std::get_if<Seed::Addr>(&seed.v))
            s.seed_addrs.push_back(a->addr);
        else
            s.seed_hosts.push_back(seed);
    }
    if (max_inbound_streams_ < 1) return unexpected(fail("max_inbound_streams", "must be at least 1"));
    if (max_inbound_streams_per_ip_ < 1) return unexpected(fail("max_inbound_streams_per_ip", "must be at least 1"));
    if (max_inbound_bytes_per_ip_) {
        const std::size_t frame = s.engine.max_stream_frame;
        const std::size_t need = frame > SIZE_MAX - 4 ? SIZE_MAX : frame + 4;
        if (*max_inbound_bytes_per_ip_ < need)
            return unexpected(fail("max_inbound_bytes_per_ip",
                                   "must hold one max_stream_frame frame and its 4-byte length prefix"));
    }
    if (tcp_header_timeout_.is_zero()) return unexpected(fail("tcp_header_timeout", "must be positive"));
    if (event_buffer_ < 1) return unexpected(fail("event_buffer", "must be at least 1"));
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

// The Python class.
namespace {

struct ConfigObject {
    PyObject_HEAD
    Fields fields;
};

Fields& fields(PyObject* self) { return reinterpret_cast<ConfigObject*>(self)->fields; }

ModuleState* state_of(PyObject* type_or_self) {
    PyTypeObject* t = PyType_Check(type_or_self) ? reinterpret_cast<PyTypeObject*>(type_or_self) : Py_TYPE(type_or_self);
    ModuleState* st = state_of_type(t);
    if (!st) PyErr_Clear();
    return st;
}

PyObject* wrap(PyTypeObject* type, Fields&& f) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&fields(self)) Fields(std::move(f));
    return self;
}

void config_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    fields(self).~Fields();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// A new Config from `base` and the keyword overrides.
PyObject* create(PyTypeObject* type, Fields base, const char* what, PyObject* args, PyObject* kwargs) {
    if (args && PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", what);
        return nullptr;
    }
    if (kwargs && !PyDict_Check(kwargs)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'fields' must be a dict", what);
        return nullptr;
    }
    if (!base.apply(kwargs)) return nullptr;  // `base` is this call's own copy
    return wrap(type, std::move(base));
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    VOSTREL_GUARD(state_of(reinterpret_cast<PyObject*>(type)),
                  return create(type, Fields::preset(Preset::Lan), "Config", args, kwargs);)
}

PyObject* preset_method(PyObject* cls, Preset p, const char* what, PyObject* args, PyObject* kwargs) {
    VOSTREL_GUARD(state_of(cls),
                  return create(reinterpret_cast<PyTypeObject*>(cls), Fields::preset(p), what, args, kwargs);)
}

PyObject* lan(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return preset_method(cls, Preset::Lan, "lan", args, kwargs);
}
PyObject* wan(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return preset_method(cls, Preset::Wan, "wan", args, kwargs);
}
PyObject* local(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return preset_method(cls, Preset::Local, "local", args, kwargs);
}

PyObject* replace(PyObject* self, PyObject* args, PyObject* kwargs) {
    VOSTREL_GUARD(state_of(self), return create(Py_TYPE(self), fields(self), "replace", args, kwargs);)
}

PyObject* dir_impl() {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    auto add = [&](const char* n) {
        Ref s = Ref::steal(PyUnicode_FromString(n));
        return s && PyList_Append(list.get(), s.get()) == 0;
    };
    for (const auto& d : Access::defs)
        if (d.kind != Kind::Keys && !add(d.name)) return nullptr;
    for (const char* n : {"preset", "replace", "lan", "wan", "local"})
        if (!add(n)) return nullptr;
    return list.release();
}

PyObject* config_dir(PyObject* self, PyObject*) { VOSTREL_GUARD(state_of(self), return dir_impl();) }

PyObject* get_preset(PyObject* self, void*) { return PyUnicode_FromString(preset_text(fields(self).which())); }

PyObject* getattro_impl(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    std::string n;
    if (!utf8(name, n)) return nullptr;
    if (n == "keys") {
        PyErr_SetString(PyExc_AttributeError, "keys are never readable from a config; read key_ids instead");
        return nullptr;
    }
    if (PyObject* v = fields(self).get(n)) return v;
    if (PyErr_Occurred()) return nullptr;
    PyErr_SetString(PyExc_AttributeError, ("Config has no field " + quoted(n)).c_str());
    return nullptr;
}

PyObject* config_getattro(PyObject* self, PyObject* name) { VOSTREL_GUARD(state_of(self), return getattro_impl(self, name);) }

bool always_shown(std::string_view n) {
    return n == "name" || n == "bind" || n == "cluster" || n == "seeds" || n == "key_ids";
}

PyObject* repr_impl(PyObject* self) {
    const Fields& f = fields(self);
    const Fields base = Fields::preset(f.which());
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (const auto& d : Access::defs) {
        if (d.kind == Kind::Keys) continue;
        Ref mine = Ref::steal(f.get(d.name));
        if (!mine) return nullptr;
        if (!always_shown(d.name)) {
            Ref theirs = Ref::steal(base.get(d.name));
            if (!theirs) return nullptr;
            const int same = PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ);
            if (same < 0) return nullptr;
            if (same) continue;
        }
        Ref part = Ref::steal(PyUnicode_FromFormat("%s=%R", d.name, mine.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(sep.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("Config.%s(%U)", preset_text(f.which()), joined.get());
}

PyObject* config_repr(PyObject* self) { VOSTREL_GUARD(state_of(self), return repr_impl(self);) }

template <class F>
PyCFunction as_cfunction(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef methods[] = {
    {"lan", as_cfunction(lan), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "lan($cls, **fields)\n--\n\nOne datacenter or VPC. Binds `0.0.0.0:7946` and needs `keys`."},
    {"wan", as_cfunction(wan), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "wan($cls, **fields)\n--\n\nRegions, edge sites and flaky links: probes every 5 s with a 3 s timeout, slower\n"
     "suspicion and push-pull every 60 s. Binds `0.0.0.0:7946` and needs `keys`."},
    {"local", as_cfunction(local), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "local($cls, **fields)\n--\n\nTests and demos on one host: probes every 200 ms and no TCP fallback ping. Binds\n"
     "`127.0.0.1:7946` and runs without keys while it binds loopback."},
    {"replace", as_cfunction(replace), METH_VARARGS | METH_KEYWORDS,
     "replace($self, **fields)\n--\n\nA copy with the given fields changed, validated like a new config."},
    {"__dir__", config_dir, METH_NOARGS, "__dir__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"preset", get_preset, nullptr,
     "The preset this config started from: `\"lan\"`, `\"wan\"` or `\"local\"`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char CLASS_DOC[] =
    "Config(**fields)\n--\n\n"
    "Settings for a cluster node, validated as a whole when built.\n"
    "\n"
    "Pick a preset with `Config.lan()`, `Config.wan()` or `Config.local()` and override fields by\n"
    "keyword. Configs are frozen; `replace()` returns a changed copy. Durations are seconds as a\n"
    "float, or a `datetime.timedelta`. A bad value raises `ConfigError`, a `ValueError` naming the\n"
    "field, before any socket opens.";

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(config_getattro)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {0, nullptr},
};

// Not a base type: nothing may add attributes or state to a Config.
PyType_Spec spec = {
    "vostrel.Config",
    static_cast<int>(sizeof(ConfigObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyObject* make_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &spec, nullptr); }

const Fields* fields_of(PyObject* obj) {
    // Every Config type, of any module instance, shares this dealloc.
    if (!obj || Py_TYPE(obj)->tp_dealloc != config_dealloc) return nullptr;
    return &fields(obj);
}

}  // namespace vostrel_py::config
