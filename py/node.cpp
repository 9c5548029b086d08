// The Python class Node: thin wrappers that convert their arguments, apply
// the fork rule, check a time limit and hand the operation to a bridge.
#include "py/node.hpp"

#include <unistd.h>

#include <cmath>
#include <new>

namespace vostrel_py::node {

using runtime::Nothing;
using runtime::Op;

// ---------------------------------------------------------------------------
// Shared steps

namespace call {

bool bind(const char* fname, std::initializer_list<const char*> names, std::size_t required, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    const std::size_t total = names.size();
    for (std::size_t i = 0; i < total; ++i) out[i] = nullptr;
    if (static_cast<std::size_t>(nargs) > total) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu argument%s (%zd given)", fname, total,
                     total == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t at = total;
        std::size_t i = 0;
        for (const char* n : names) {
            if (PyUnicode_CompareWithASCIIString(key, n) == 0) {
                at = i;
                break;
            }
            ++i;
        }
        if (at == total) {
            PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, fname);
            return false;
        }
        if (out[at]) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%U') and position (%zu)", fname, key,
                         at + 1);
            return false;
        }
        out[at] = args[nargs + k];
    }
    std::size_t i = 0;
    for (const char* n : names) {
        if (i < required && !out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, n, i + 1);
            return false;
        }
        ++i;
    }
    return true;
}

bool timeout_arg(const char* fname, PyObject* o, bool none_allowed, std::optional<double>& out) {
    out.reset();
    if (!o || (none_allowed && o == Py_None)) return true;
    const double v = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() argument 'timeout' must be a number%s, not %.200s", fname,
                         none_allowed ? " or None" : "", Py_TYPE(o)->tp_name);
        }
        return false;
    }
    out = v;
    return true;
}

std::optional<Duration> seconds(double v) {
    if (std::isnan(v) || v < 0 || std::isinf(v) || v >= 18446744073709551616.0) return std::nullopt;
    if (v < 0x1p-31) return Duration{};
    // v = m * 2^e exactly; the nanoseconds m * 10^9 * 2^e need at most 94
    // bits, so the rounding is exact.
    int exp = 0;
    const double f = std::frexp(v, &exp);
    const auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    const int e = exp - 53;
    unsigned __int128 ns = static_cast<unsigned __int128>(m) * Duration::NANOS_PER_SEC;
    if (e >= 0) {
        ns <<= e;
    } else {
        const int k = -e;
        const unsigned __int128 q = ns >> k;
        const unsigned __int128 rem = ns - (q << k);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
        ns = q + ((rem > half || (rem == half && (q & 1) != 0)) ? 1 : 0);
    }
    return Duration{static_cast<std::uint64_t>(ns / Duration::NANOS_PER_SEC),
                    static_cast<std::uint32_t>(ns % Duration::NANOS_PER_SEC)};
}

Result<std::optional<Duration>> timeout_value(std::optional<double> v) {
    if (!v) return std::optional<Duration>{};
    auto d = seconds(*v);
    if (!d) return vostrel_platform::unexpected(KError::bad_argument("timeout", "must be a non-negative number of seconds"));
    return std::optional<Duration>{*d};
}

bool forked(pid_t pid) { return ::getpid() != pid; }

PyObject* fork_error() { return into_pyerr(KError(KError::Forked)); }

}  // namespace call

namespace {

// The Python object. The record is constructed in place by wrap and
// destroyed by dealloc, except in another process, where it is abandoned.
struct NodeObject {
    PyObject_HEAD
    alignas(Node) unsigned char storage[sizeof(Node)];

    Node& rec() { return *std::launder(reinterpret_cast<Node*>(storage)); }
};

NodeObject* obj(PyObject* self) { return reinterpret_cast<NodeObject*>(self); }

void node_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    Node& rec = obj(self)->rec();
    // In a forked child the reference is never released: the parent's node
    // must not be torn down, closed or logged about from here.
    if (!call::forked(rec.pid)) rec.~Node();
    tp->tp_free(self);
    Py_DECREF(tp);
}

ModuleState* state(PyObject* self) { return state_of_type(Py_TYPE(self)); }

// Results of blocking twins.
PyObject* none_value(Nothing&&) { Py_RETURN_NONE; }
PyObject* bool_value(bool&& b) { return PyBool_FromLong(b); }
PyObject* count_value(std::uint64_t&& n) { return PyLong_FromUnsignedLongLong(n); }

template <class T, class Conv>
PyObject* blocking(std::optional<Duration> limit, Op<T> op, Conv conv) {
    Result<T> r = runtime::block_on<T>(limit, std::move(op));
    if (!r) return into_pyerr(std::move(r.error()));
    return conv(std::move(*r));
}

// A timeout's value check, raising on failure.
bool checked(std::optional<double> v, std::optional<Duration>& out) {
    auto d = call::timeout_value(v);
    if (!d) {
        into_pyerr(std::move(d.error()));
        return false;
    }
    out = *d;
    return true;
}

bool data_arg(const char* fname, PyObject* o, std::vector<std::uint8_t>& out) {
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        out.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        VOSTREL_BEGIN_CRITICAL_SECTION(o);
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
        out.assign(p, p + PyByteArray_GET_SIZE(o));
        VOSTREL_END_CRITICAL_SECTION();
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() argument 'data' must be bytes or bytearray, not %.200s", fname,
                 Py_TYPE(o)->tp_name);
    return false;
}

bool str_arg(const char* fname, const char* param, PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str, not %.200s", fname, param, Py_TYPE(o)->tp_name);
        return false;
    }
    return utf8(o, out);
}

bool epoch_arg(PyObject* o, std::uint64_t& out) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// The mapping as the Config reads its `meta`, against the node's limit:
// interrupts, exits and no memory go through; every other failure is the
// one meta error.
bool meta_arg(PyObject* o, std::uint64_t limit, Pairs& out) {
    auto pairs = config::tags(o, limit);
    if (pairs) {
        out = std::move(*pairs);
        return true;
    }
    if (PyErr_Occurred()) return false;
    PyErr_SetString(PyExc_ValueError, "meta must be a mapping of str to str");
    return false;
}

bool changes_arg(const char* fname, PyObject* o, Changes& out) {
    if (!PyDict_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'changes' must be dict, not %.200s", fname, Py_TYPE(o)->tp_name);
        return false;
    }
    return parse_changes(o, out);
}

std::optional<vostrel_proto::packet::Key> key_arg(PyObject* o) {
    auto key = config::key(o);
    if (!key) PyErr_SetString(PyExc_ValueError, "a key must be 32 bytes, or base64 text of 32 bytes");
    return key;
}

// ---------------------------------------------------------------------------
// start, start_blocking

const config::Fields* cfg_arg(const char* fname, PyObject* o) {
    const config::Fields* f = config::fields_of(o);
    if (!f)
        PyErr_Format(PyExc_TypeError, "%s() argument 'cfg' must be Config, not %.200s", fname, Py_TYPE(o)->tp_name);
    return f;
}

// A static method has no self to find the module by; the Config it is
// given was made by the same module.
ModuleState* cfg_state(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* cfg = nargs > 0 ? args[0] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; !cfg && k < nkw; ++k)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "cfg") == 0) cfg = args[nargs + k];
    if (!cfg || !config::fields_of(cfg)) return nullptr;
    ModuleState* st = state_of_type(Py_TYPE(cfg));
    if (!st) PyErr_Clear();
    return st;
}

PyObject* start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ModuleState* st = cfg_state(args, nargs, kwnames);  // nullptr when cfg is no Config: refused below
    VOSTREL_GUARD(st, {
        PyObject* a[1];
        if (!call::bind("start", {"cfg"}, 1, args, nargs, kwnames, a)) return nullptr;
        const config::Fields* f = cfg_arg("start", a[0]);
        if (!f) return nullptr;
        config::Fields fields = *f;
        auto rt = runtime::get(static_cast<std::size_t>(fields.runtime_threads()));
        if (!rt) return into_pyerr(std::move(rt.error()));
        if (!st) return internal_fault(nullptr, "Node.start: the module of the Config is gone");
        return runtime::awaitable<Node>(st, Node::spawn(std::move(fields)),
                                        [st](Node&& rec) { return Node::wrap(st, std::move(rec)); });
    })
}

PyObject* start_blocking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ModuleState* st = cfg_state(args, nargs, kwnames);  // nullptr when cfg is no Config: refused below
    VOSTREL_GUARD(st, {
        PyObject* a[2];
        if (!call::bind("start_blocking", {"cfg", "timeout"}, 1, args, nargs, kwnames, a)) return nullptr;
        const config::Fields* f = cfg_arg("start_blocking", a[0]);
        if (!f) return nullptr;
        std::optional<double> t;
        if (!call::timeout_arg("start_blocking", a[1], true, t)) return nullptr;
        config::Fields fields = *f;
        // The runtime comes first, with the config's thread count.
        auto rt = runtime::get(static_cast<std::size_t>(fields.runtime_threads()));
        if (!rt) return into_pyerr(std::move(rt.error()));
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        if (!st) return internal_fault(nullptr, "Node.start_blocking: the module of the Config is gone");
        return blocking<Node>(limit, Node::spawn(std::move(fields)),
                              [st](Node&& rec) { return Node::wrap(st, std::move(rec)); });
    })
}

// ---------------------------------------------------------------------------
// Operations. Each converts, then checks the process, then the timeout
// value, then hands over.

#define NODE_PREAMBLE(self)                 \
    ModuleState* st = state(self);          \
    if (!st) return nullptr;                \
    NodeObject* me = obj(self);             \
    (void)me;

PyObject* join_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        const char* fname = block ? "join_blocking" : "join";
        PyObject* a[2];
        if (block ? !call::bind(fname, {"seeds", "timeout"}, 0, args, nargs, kwnames, a)
                  : !call::bind(fname, {"seeds"}, 0, args, nargs, kwnames, a))
            return nullptr;
        std::optional<double> t;
        if (block && !call::timeout_arg(fname, a[1], true, t)) return nullptr;
        std::optional<std::vector<Seed>> seeds;
        if (!parse_seeds(a[0] ? a[0] : Py_None, seeds)) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        auto op = Inner::join(std::move(inner), std::move(seeds));
        if (block) return blocking<std::uint64_t>(limit, std::move(op), count_value);
        return runtime::awaitable<std::uint64_t>(st, std::move(op), count_value);
    })
}

PyObject* join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return join_impl(self, args, nargs, kwnames, false);
}
PyObject* join_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return join_impl(self, args, nargs, kwnames, true);
}

// Runs a unit operation as a coroutine (resolving to ()) or a blocking twin
// (returning None).
PyObject* unit_op(ModuleState* st, bool block, std::optional<Duration> limit, Op<Nothing> op) {
    if (block) return blocking<Nothing>(limit, std::move(op), none_value);
    return runtime::awaitable<Nothing>(st, std::move(op), runtime::empty_tuple);
}

PyObject* set_meta_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        const char* fname = block ? "set_meta_blocking" : "set_meta";
        PyObject* a[2];
        if (block ? !call::bind(fname, {"meta", "timeout"}, 1, args, nargs, kwnames, a)
                  : !call::bind(fname, {"meta"}, 1, args, nargs, kwnames, a))
            return nullptr;
        std::optional<double> t;
        if (block && !call::timeout_arg(fname, a[1], true, t)) return nullptr;
        Pairs pairs;
        if (!meta_arg(a[0], me->rec().inner->max_meta_bytes, pairs)) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(st, block, limit, Inner::set_meta(std::move(inner), std::move(pairs)));
    })
}

PyObject* set_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set_meta_impl(self, args, nargs, kwnames, false);
}
PyObject* set_meta_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set_meta_impl(self, args, nargs, kwnames, true);
}

PyObject* update_meta_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        const char* fname = block ? "update_meta_blocking" : "update_meta";
        PyObject* a[2];
        if (block ? !call::bind(fname, {"changes", "timeout"}, 1, args, nargs, kwnames, a)
                  : !call::bind(fname, {"changes"}, 1, args, nargs, kwnames, a))
            return nullptr;
        std::optional<double> t;
        if (block && !call::timeout_arg(fname, a[1], true, t)) return nullptr;
        Changes changes;
        if (!changes_arg(fname, a[0], changes)) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(st, block, limit, Inner::update_meta(std::move(inner), std::move(changes)));
    })
}

PyObject* update_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return update_meta_impl(self, args, nargs, kwnames, false);
}
PyObject* update_meta_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return update_meta_impl(self, args, nargs, kwnames, true);
}

PyObject* send_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        const char* fname = block ? "send_blocking" : "send";
        PyObject* a[4];
        if (block ? !call::bind(fname, {"name", "epoch", "data", "timeout"}, 3, args, nargs, kwnames, a)
                  : !call::bind(fname, {"name", "epoch", "data"}, 3, args, nargs, kwnames, a))
            return nullptr;
        std::string name;
        if (!str_arg(fname, "name", a[0], name)) return nullptr;
        std::uint64_t epoch = 0;
        if (!epoch_arg(a[1], epoch)) return nullptr;
        std::vector<std::uint8_t> data;
        if (!data_arg(fname, a[2], data)) return nullptr;
        std::optional<double> t;
        if (block && !call::timeout_arg(fname, a[3], true, t)) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(st, block, limit, Inner::send(std::move(inner), std::move(name), epoch, std::move(data)));
    })
}

PyObject* send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return send_impl(self, args, nargs, kwnames, false);
}
PyObject* send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return send_impl(self, args, nargs, kwnames, true);
}

PyObject* broadcast_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        const char* fname = block ? "broadcast_blocking" : "broadcast";
        PyObject* a[2];
        if (block ? !call::bind(fname, {"data", "timeout"}, 1, args, nargs, kwnames, a)
                  : !call::bind(fname, {"data"}, 1, args, nargs, kwnames, a))
            return nullptr;
        std::vector<std::uint8_t> data;
        if (!data_arg(fname, a[0], data)) return nullptr;
        std::optional<double> t;
        if (block && !call::timeout_arg(fname, a[1], true, t)) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(st, block, limit, Inner::broadcast(std::move(inner), std::move(data)));
    })
}

PyObject* broadcast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return broadcast_impl(self, args, nargs, kwnames, false);
}
PyObject* broadcast_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return broadcast_impl(self, args, nargs, kwnames, true);
}

// The leave's own deadline; the bridge waits without a limit.
PyObject* leave_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        const char* fname = block ? "leave_blocking" : "leave";
        PyObject* a[1];
        if (!call::bind(fname, {"timeout"}, 1, args, nargs, kwnames, a)) return nullptr;
        std::optional<double> t;
        if (!call::timeout_arg(fname, a[0], false, t)) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> d;
        if (!checked(t, d)) return nullptr;
        auto op = Inner::leave(std::move(inner), *d);
        if (block) return blocking<bool>(std::nullopt, std::move(op), bool_value);
        return runtime::awaitable<bool>(st, std::move(op), bool_value);
    })
}

PyObject* leave(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return leave_impl(self, args, nargs, kwnames, false);
}
PyObject* leave_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return leave_impl(self, args, nargs, kwnames, true);
}

// Awaits a task spawned on its own: the waiting may stop, the task goes on.
// A task that ended without its result is a closed node.
template <class T>
Op<T> await_task(vostrel_net::Task task, std::shared_ptr<std::optional<T>> result) {
    (void)co_await task.wait();
    if (!result->has_value()) co_return vostrel_platform::unexpected(KError(KError::Closed));
    co_return std::move(**result);
}

template <class T>
asio::awaitable<void> fill(Op<T> op, std::shared_ptr<std::optional<T>> result) {
    auto r = co_await std::move(op);
    if (r) result->emplace(std::move(*r));
}

PyObject* close(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        auto rt = runtime::get();
        if (!rt) return into_pyerr(std::move(rt.error()));
        // Spawned before the loop is looked for: the close happens even
        // when the call then fails.
        auto result = std::make_shared<std::optional<Nothing>>();
        vostrel_net::Task task =
            vostrel_net::spawn((*rt)->executor(), fill<Nothing>(Inner::close(std::move(inner)), result));
        return runtime::awaitable<Nothing>(st, await_task<Nothing>(std::move(task), std::move(result)),
                                           runtime::empty_tuple);
    })
}

PyObject* close_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        PyObject* a[1];
        if (!call::bind("close_blocking", {"timeout"}, 0, args, nargs, kwnames, a)) return nullptr;
        std::optional<double> t;
        if (!call::timeout_arg("close_blocking", a[0], true, t)) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return blocking<Nothing>(limit, Inner::close(std::move(inner)), none_value);
    })
}

PyObject* shutdown_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        const char* fname = block ? "shutdown_blocking" : "shutdown";
        PyObject* a[1];
        if (!call::bind(fname, {"timeout"}, 1, args, nargs, kwnames, a)) return nullptr;
        std::optional<double> t;
        if (!call::timeout_arg(fname, a[0], false, t)) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> d;
        if (!checked(t, d)) return nullptr;
        auto rt = runtime::get();
        if (!rt) return into_pyerr(std::move(rt.error()));
        auto result = std::make_shared<std::optional<bool>>();
        vostrel_net::Task task =
            vostrel_net::spawn((*rt)->executor(), fill<bool>(Inner::shutdown(std::move(inner), *d), result));
        auto op = await_task<bool>(std::move(task), std::move(result));
        if (block) return blocking<bool>(std::nullopt, std::move(op), bool_value);
        return runtime::awaitable<bool>(st, std::move(op), bool_value);
    })
}

PyObject* shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return shutdown_impl(self, args, nargs, kwnames, false);
}
PyObject* shutdown_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return shutdown_impl(self, args, nargs, kwnames, true);
}

PyObject* key_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, int change,
                   bool block) {
    static constexpr const char* names[2][3] = {{"key_install", "key_use", "key_remove"},
                                                {"key_install_blocking", "key_use_blocking", "key_remove_blocking"}};
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        const char* fname = names[block ? 1 : 0][change];
        PyObject* a[2];
        if (block ? !call::bind(fname, {"key", "timeout"}, 1, args, nargs, kwnames, a)
                  : !call::bind(fname, {"key"}, 1, args, nargs, kwnames, a))
            return nullptr;
        std::optional<double> t;
        if (block && !call::timeout_arg(fname, a[1], true, t)) return nullptr;
        auto key = key_arg(a[0]);
        if (!key) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(st, block, limit, Inner::keyring(std::move(inner), change, std::move(*key)));
    })
}

PyObject* key_install(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) { return key_impl(s, a, n, k, 0, false); }
PyObject* key_use(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) { return key_impl(s, a, n, k, 1, false); }
PyObject* key_remove(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) { return key_impl(s, a, n, k, 2, false); }
PyObject* key_install_blocking(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return key_impl(s, a, n, k, 0, true);
}
PyObject* key_use_blocking(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return key_impl(s, a, n, k, 1, true);
}
PyObject* key_remove_blocking(PyObject* s, PyObject* const* a, Py_ssize_t n, PyObject* k) {
    return key_impl(s, a, n, k, 2, true);
}

// ---------------------------------------------------------------------------
// Immediate methods: published state, read without waiting.

PyObject* member_tuple(const vostrel_core::member::Member& m) { return to_python(raw_member(m)); }

PyObject* members(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        if (call::forked(me->rec().pid)) return call::fork_error();
        const auto all = me->rec().inner->list->members();
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < all.size(); ++i) {
            PyObject* t = member_tuple(all[i]);
            if (!t) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
        }
        return list.release();
    })
}

PyObject* member(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        PyObject* a[1];
        if (!call::bind("member", {"name"}, 1, args, nargs, kwnames, a)) return nullptr;
        std::string name;
        if (!str_arg("member", "name", a[0], name)) return nullptr;
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto m = me->rec().inner->list->member(name);
        if (!m) Py_RETURN_NONE;
        return member_tuple(*m);
    })
}

PyObject* local(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        if (call::forked(me->rec().pid)) return call::fork_error();
        return member_tuple(me->rec().inner->list->local());
    })
}

PyObject* local_addr(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        if (call::forked(me->rec().pid)) return call::fork_error();
        return str(me->rec().inner->list->local_addr().to_string()).release();
    })
}

PyObject* stats(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        if (call::forked(me->rec().pid)) return call::fork_error();
        const auto s = me->rec().inner->list->stats();  // copied under the counters lock
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return nullptr;
        Ref health = Ref::steal(PyLong_FromUnsignedLong(s.local_health));
        if (!health || PyDict_SetItemString(dict.get(), "local_health", health.get()) < 0) return nullptr;
        const auto values = s.stats.values();
        for (std::size_t i = 0; i < values.size(); ++i) {
            Ref v = Ref::steal(PyLong_FromUnsignedLongLong(values[i]));
            if (!v || PyDict_SetItemString(dict.get(), vostrel_core::Stats::NAMES[i], v.get()) < 0) return nullptr;
        }
        return dict.release();
    })
}

PyObject* events(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        if (call::forked(me->rec().pid)) return call::fork_error();
        auto sub = std::make_shared<Subscription>(me->rec().inner->list->events());
        return wrap_events(st, std::move(sub), me->rec().pid);
    })
}

PyObject* is_closed(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        if (call::forked(me->rec().pid)) return call::fork_error();
        return PyBool_FromLong(me->rec().inner->list->is_closed());
    })
}

PyObject* key_ids(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    VOSTREL_GUARD(st, {
        if (call::forked(me->rec().pid)) return call::fork_error();
        const auto ids = me->rec().inner->list->keyring().key_ids();
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            PyObject* t = str(ids[i].text()).release();
            if (!t) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
        }
        return list.release();
    })
}

#undef NODE_PREAMBLE

// ---------------------------------------------------------------------------
// The class

template <class F>
PyCFunction fn(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int FK = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef node_methods[] = {
    {"start", fn(start), FK | METH_STATIC,
     "start(cfg)\n--\n\nValidates `cfg`, binds, starts the node and joins `cfg.seeds`. Resolves to a `Node`."},
    {"start_blocking", fn(start_blocking), FK | METH_STATIC, "start_blocking(cfg, timeout=None)\n--\n\n"},
    {"join", fn(join), FK, "join($self, seeds=None)\n--\n\n"},
    {"join_blocking", fn(join_blocking), FK, "join_blocking($self, seeds=None, timeout=None)\n--\n\n"},
    {"members", fn(members), METH_NOARGS, "members($self)\n--\n\n"},
    {"member", fn(member), FK, "member($self, name)\n--\n\n"},
    {"local", fn(local), METH_NOARGS, "local($self)\n--\n\n"},
    {"local_addr", fn(local_addr), METH_NOARGS, "local_addr($self)\n--\n\nThe address UDP and TCP are bound to."},
    {"stats", fn(stats), METH_NOARGS, "stats($self)\n--\n\n"},
    {"events", fn(events), METH_NOARGS, "events($self)\n--\n\nA new subscription, starting now."},
    {"set_meta", fn(set_meta), FK, "set_meta($self, meta)\n--\n\n"},
    {"set_meta_blocking", fn(set_meta_blocking), FK, "set_meta_blocking($self, meta, timeout=None)\n--\n\n"},
    {"update_meta", fn(update_meta), FK, "update_meta($self, changes)\n--\n\n"},
    {"update_meta_blocking", fn(update_meta_blocking), FK, "update_meta_blocking($self, changes, timeout=None)\n--\n\n"},
    {"send", fn(send), FK,
     "send($self, name, epoch, data)\n--\n\nSends `data` to the member `name` at its life `epoch`, or whichever life "
     "this node holds\nwith 0. Resolves once it is on its way."},
    {"send_blocking", fn(send_blocking), FK, "send_blocking($self, name, epoch, data, timeout=None)\n--\n\n"},
    {"broadcast", fn(broadcast), FK,
     "broadcast($self, data)\n--\n\nQueues `data` to be gossiped to every member. Resolves once it is queued."},
    {"broadcast_blocking", fn(broadcast_blocking), FK, "broadcast_blocking($self, data, timeout=None)\n--\n\n"},
    {"leave", fn(leave), FK, "leave($self, timeout)\n--\n\nResolves to `True` if the leave ran out of time."},
    {"leave_blocking", fn(leave_blocking), FK, "leave_blocking($self, timeout)\n--\n\n"},
    {"close", fn(close), METH_NOARGS,
     "close($self)\n--\n\nCloses the node; it finishes even if the awaiting task is cancelled."},
    {"close_blocking", fn(close_blocking), FK, "close_blocking($self, timeout=None)\n--\n\n"},
    {"shutdown", fn(shutdown), FK,
     "shutdown($self, timeout)\n--\n\nLeaves with `timeout`, then closes; both finish even if the awaiting task is "
     "cancelled.\nResolves to `True` if the leave ran out of time."},
    {"shutdown_blocking", fn(shutdown_blocking), FK, "shutdown_blocking($self, timeout)\n--\n\n"},
    {"is_closed", fn(is_closed), METH_NOARGS, "is_closed($self)\n--\n\n"},
    {"key_install", fn(key_install), FK, "key_install($self, key)\n--\n\n"},
    {"key_use", fn(key_use), FK, "key_use($self, key)\n--\n\n"},
    {"key_remove", fn(key_remove), FK, "key_remove($self, key)\n--\n\n"},
    {"key_install_blocking", fn(key_install_blocking), FK, "key_install_blocking($self, key, timeout=None)\n--\n\n"},
    {"key_use_blocking", fn(key_use_blocking), FK, "key_use_blocking($self, key, timeout=None)\n--\n\n"},
    {"key_remove_blocking", fn(key_remove_blocking), FK, "key_remove_blocking($self, key, timeout=None)\n--\n\n"},
    {"key_ids", fn(key_ids), METH_NOARGS,
     "key_ids($self)\n--\n\nIds of the installed keys, the one in use first, as 8 hex characters each."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot node_slots[] = {
    {Py_tp_doc, const_cast<char*>("A running node. Created by `Node.start` or `Node.start_blocking`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(node_dealloc)},
    {Py_tp_methods, node_methods},
    {0, nullptr},
};

PyType_Spec node_spec = {
    "vostrel._vostrel.Node",
    sizeof(NodeObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    node_slots,
};

int add_one(PyObject* module, const char* name, PyObject* type, PyObject** slot) {
    if (!type) return -1;
    Py_XDECREF(*slot);
    *slot = Py_NewRef(type);  // the state's reference
    if (PyModule_AddObject(module, name, type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

}  // namespace

Node* record_of(PyObject* o) {
    ModuleState* st = process_state();
    if (!st || !st->node_type || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(st->node_type))) return nullptr;
    return &obj(o)->rec();
}

PyObject* Node::wrap(ModuleState* st, Node&& record) {
    Node rec = std::move(record);  // released here unless the object takes it
    auto* tp = st ? reinterpret_cast<PyTypeObject*>(st->node_type) : nullptr;
    if (!tp) {
        PyErr_SetString(PyExc_SystemError, "vostrel._vostrel.Node is not initialised");
        return nullptr;
    }
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) return nullptr;
    new (obj(o)->storage) Node{std::move(rec.inner), ::getpid()};
    return o;
}

int add_types(PyObject* module, ModuleState* st) {
    if (add_one(module, "Node", PyType_FromModuleAndSpec(module, &node_spec, nullptr), &st->node_type) < 0) return -1;
    if (add_one(module, "EventSub", make_eventsub_type(module), &st->eventsub_type) < 0) return -1;
    return 0;
}

}  // namespace vostrel_py::node
