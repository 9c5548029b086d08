// The Python class Node: thin wrappers that convert their arguments, apply
// the fork rule, check a time limit and hand the operation to a bridge.
#include "py/node.hpp"

#include "py/arguments.hpp"

#include <unistd.h>

#include <new>

namespace vostrel_py::node {

using runtime::Nothing;
using runtime::Op;

// ---------------------------------------------------------------------------
// Shared steps

bool forked(pid_t pid) { return ::getpid() != pid; }

PyObject* fork_error() { return into_pyerr(KError(KError::Forked)); }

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
    if (!forked(rec.pid)) rec.~Node();
    tp->tp_free(self);
    Py_DECREF(tp);
}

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
    auto d = arguments::timeout_value(v);
    if (!d) {
        into_pyerr(std::move(d.error()));
        return false;
    }
    out = *d;
    return true;
}

bool data_arg(const char* fname, PyObject* o, std::vector<std::uint8_t>& out) {
    auto d = arguments::data(o);
    if (!d) return arguments::wrong_type(fname, "data", "bytes or bytearray", o);
    out = std::move(*d);
    return true;
}

bool str_arg(const char* fname, const char* param, PyObject* o, std::string& out) {
    auto t = arguments::text(o);
    if (!t) return PyErr_Occurred() ? false : arguments::wrong_type(fname, param, "str", o);
    out = std::move(*t);
    return true;
}

bool epoch_arg(PyObject* o, std::uint64_t& out) {
    auto v = arguments::index(o);
    if (!v) return false;
    out = *v;
    return true;
}

// The mapping as the Config reads its `meta`, against the node's limit:
// interrupts, exits and no memory go through; every other failure is the
// one meta error.
bool meta_arg(PyObject* o, std::uint64_t limit, Pairs& out) {
    auto pairs = arguments::tags(o, limit);
    if (pairs) {
        out = std::move(*pairs);
        return true;
    }
    if (PyErr_Occurred()) return false;
    PyErr_SetString(PyExc_ValueError, "meta must be a mapping of str to str");
    return false;
}

bool changes_arg(const char* fname, PyObject* o, Changes& out) {
    if (!PyDict_Check(o)) return arguments::wrong_type(fname, "changes", "dict", o);
    return parse_changes(o, out);
}

std::optional<vostrel_proto::packet::Key> key_arg(PyObject* o) {
    auto key = arguments::key(o);
    if (!key) PyErr_SetString(PyExc_ValueError, "a key must be 32 bytes, or base64 text of 32 bytes");
    return key;
}

// ---------------------------------------------------------------------------
// start, start_blocking

const config::Fields* cfg_arg(const char* fname, PyObject* o) {
    const config::Fields* f = config::fields_of(o);
    if (!f) arguments::wrong_type(fname, "cfg", "Config", o);
    return f;
}

PyObject* start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[1];
        if (!arguments::bind("start", {"cfg"}, 1, args, nargs, kwnames, a)) return nullptr;
        const config::Fields* f = cfg_arg("start", a[0]);
        if (!f) return nullptr;
        config::Fields fields = *f;
        auto rt = runtime::get(static_cast<std::size_t>(fields.runtime_threads()));
        if (!rt) return into_pyerr(std::move(rt.error()));
        return runtime::awaitable<Node>(Node::spawn(std::move(fields)), [](Node&& rec) { return Node::wrap(std::move(rec)); });
    });
}

PyObject* start_blocking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[2];
        if (!arguments::bind("start_blocking", {"cfg", "timeout"}, 1, args, nargs, kwnames, a)) return nullptr;
        const config::Fields* f = cfg_arg("start_blocking", a[0]);
        if (!f) return nullptr;
        std::optional<double> t;
        if (!arguments::timeout("start_blocking", a[1], true, t)) return nullptr;
        config::Fields fields = *f;
        // The runtime comes first, with the config's thread count.
        auto rt = runtime::get(static_cast<std::size_t>(fields.runtime_threads()));
        if (!rt) return into_pyerr(std::move(rt.error()));
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return blocking<Node>(limit, Node::spawn(std::move(fields)), [](Node&& rec) { return Node::wrap(std::move(rec)); });
    });
}

// ---------------------------------------------------------------------------
// Operations. Each converts, then checks the process, then the timeout
// value, then hands over.

#define NODE_PREAMBLE(self) NodeObject* me = obj(self);

PyObject* join_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        const char* fname = block ? "join_blocking" : "join";
        PyObject* a[2];
        if (block ? !arguments::bind(fname, {"seeds", "timeout"}, 0, args, nargs, kwnames, a)
                  : !arguments::bind(fname, {"seeds"}, 0, args, nargs, kwnames, a))
            return nullptr;
        std::optional<double> t;
        if (block && !arguments::timeout(fname, a[1], true, t)) return nullptr;
        std::optional<std::vector<Seed>> seeds;
        if (!parse_seeds(a[0] ? a[0] : Py_None, seeds)) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        auto op = Inner::join(std::move(inner), std::move(seeds));
        if (block) return blocking<std::uint64_t>(limit, std::move(op), count_value);
        return runtime::awaitable<std::uint64_t>(std::move(op), count_value);
    });
}

PyObject* join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return join_impl(self, args, nargs, kwnames, false);
}
PyObject* join_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return join_impl(self, args, nargs, kwnames, true);
}

// Runs a unit operation as a coroutine (resolving to ()) or a blocking twin
// (returning None).
PyObject* unit_op(bool block, std::optional<Duration> limit, Op<Nothing> op) {
    if (block) return blocking<Nothing>(limit, std::move(op), none_value);
    return runtime::awaitable<Nothing>(std::move(op), runtime::empty_tuple);
}

PyObject* set_meta_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        const char* fname = block ? "set_meta_blocking" : "set_meta";
        PyObject* a[2];
        if (block ? !arguments::bind(fname, {"meta", "timeout"}, 1, args, nargs, kwnames, a)
                  : !arguments::bind(fname, {"meta"}, 1, args, nargs, kwnames, a))
            return nullptr;
        std::optional<double> t;
        if (block && !arguments::timeout(fname, a[1], true, t)) return nullptr;
        Pairs pairs;
        if (!meta_arg(a[0], me->rec().inner->max_meta_bytes, pairs)) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(block, limit, Inner::set_meta(std::move(inner), std::move(pairs)));
    });
}

PyObject* set_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set_meta_impl(self, args, nargs, kwnames, false);
}
PyObject* set_meta_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return set_meta_impl(self, args, nargs, kwnames, true);
}

PyObject* update_meta_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        const char* fname = block ? "update_meta_blocking" : "update_meta";
        PyObject* a[2];
        if (block ? !arguments::bind(fname, {"changes", "timeout"}, 1, args, nargs, kwnames, a)
                  : !arguments::bind(fname, {"changes"}, 1, args, nargs, kwnames, a))
            return nullptr;
        std::optional<double> t;
        if (block && !arguments::timeout(fname, a[1], true, t)) return nullptr;
        Changes changes;
        if (!changes_arg(fname, a[0], changes)) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(block, limit, Inner::update_meta(std::move(inner), std::move(changes)));
    });
}

PyObject* update_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return update_meta_impl(self, args, nargs, kwnames, false);
}
PyObject* update_meta_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return update_meta_impl(self, args, nargs, kwnames, true);
}

PyObject* send_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        const char* fname = block ? "send_blocking" : "send";
        PyObject* a[4];
        if (block ? !arguments::bind(fname, {"name", "epoch", "data", "timeout"}, 3, args, nargs, kwnames, a)
                  : !arguments::bind(fname, {"name", "epoch", "data"}, 3, args, nargs, kwnames, a))
            return nullptr;
        std::string name;
        if (!str_arg(fname, "name", a[0], name)) return nullptr;
        std::uint64_t epoch = 0;
        if (!epoch_arg(a[1], epoch)) return nullptr;
        std::vector<std::uint8_t> data;
        if (!data_arg(fname, a[2], data)) return nullptr;
        std::optional<double> t;
        if (block && !arguments::timeout(fname, a[3], true, t)) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(block, limit, Inner::send(std::move(inner), std::move(name), epoch, std::move(data)));
    });
}

PyObject* send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return send_impl(self, args, nargs, kwnames, false);
}
PyObject* send_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return send_impl(self, args, nargs, kwnames, true);
}

PyObject* broadcast_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        const char* fname = block ? "broadcast_blocking" : "broadcast";
        PyObject* a[2];
        if (block ? !arguments::bind(fname, {"data", "timeout"}, 1, args, nargs, kwnames, a)
                  : !arguments::bind(fname, {"data"}, 1, args, nargs, kwnames, a))
            return nullptr;
        std::vector<std::uint8_t> data;
        if (!data_arg(fname, a[0], data)) return nullptr;
        std::optional<double> t;
        if (block && !arguments::timeout(fname, a[1], true, t)) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(block, limit, Inner::broadcast(std::move(inner), std::move(data)));
    });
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
    return guard([&]() -> PyObject* {
        const char* fname = block ? "leave_blocking" : "leave";
        PyObject* a[1];
        if (!arguments::bind(fname, {"timeout"}, 1, args, nargs, kwnames, a)) return nullptr;
        std::optional<double> t;
        if (!arguments::timeout(fname, a[0], false, t)) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> d;
        if (!checked(t, d)) return nullptr;
        auto op = Inner::leave(std::move(inner), *d);
        if (block) return blocking<bool>(std::nullopt, std::move(op), bool_value);
        return runtime::awaitable<bool>(std::move(op), bool_value);
    });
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
    return guard([&]() -> PyObject* {
        if (forked(me->rec().pid)) return fork_error();
        auto inner = me->rec().inner;
        auto rt = runtime::get();
        if (!rt) return into_pyerr(std::move(rt.error()));
        // Spawned before the loop is looked for: the close happens even
        // when the call then fails.
        auto result = std::make_shared<std::optional<Nothing>>();
        vostrel_net::Task task =
            vostrel_net::spawn((*rt)->executor(), fill<Nothing>(Inner::close(std::move(inner)), result));
        return runtime::awaitable<Nothing>(await_task<Nothing>(std::move(task), std::move(result)),
                                           runtime::empty_tuple);
    });
}

PyObject* close_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        PyObject* a[1];
        if (!arguments::bind("close_blocking", {"timeout"}, 0, args, nargs, kwnames, a)) return nullptr;
        std::optional<double> t;
        if (!arguments::timeout("close_blocking", a[0], true, t)) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return blocking<Nothing>(limit, Inner::close(std::move(inner)), none_value);
    });
}

PyObject* shutdown_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool block) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        const char* fname = block ? "shutdown_blocking" : "shutdown";
        PyObject* a[1];
        if (!arguments::bind(fname, {"timeout"}, 1, args, nargs, kwnames, a)) return nullptr;
        std::optional<double> t;
        if (!arguments::timeout(fname, a[0], false, t)) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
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
        return runtime::awaitable<bool>(std::move(op), bool_value);
    });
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
    return guard([&]() -> PyObject* {
        const char* fname = names[block ? 1 : 0][change];
        PyObject* a[2];
        if (block ? !arguments::bind(fname, {"key", "timeout"}, 1, args, nargs, kwnames, a)
                  : !arguments::bind(fname, {"key"}, 1, args, nargs, kwnames, a))
            return nullptr;
        std::optional<double> t;
        if (block && !arguments::timeout(fname, a[1], true, t)) return nullptr;
        auto key = key_arg(a[0]);
        if (!key) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
        auto inner = me->rec().inner;
        std::optional<Duration> limit;
        if (!checked(t, limit)) return nullptr;
        return unit_op(block, limit, Inner::keyring(std::move(inner), change, std::move(*key)));
    });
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
    return guard([&]() -> PyObject* {
        if (forked(me->rec().pid)) return fork_error();
        const auto all = me->rec().inner->list->members();
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < all.size(); ++i) {
            PyObject* t = member_tuple(all[i]);
            if (!t) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
        }
        return list.release();
    });
}

PyObject* member(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        PyObject* a[1];
        if (!arguments::bind("member", {"name"}, 1, args, nargs, kwnames, a)) return nullptr;
        std::string name;
        if (!str_arg("member", "name", a[0], name)) return nullptr;
        if (forked(me->rec().pid)) return fork_error();
        auto m = me->rec().inner->list->member(name);
        if (!m) Py_RETURN_NONE;
        return member_tuple(*m);
    });
}

PyObject* local(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        if (forked(me->rec().pid)) return fork_error();
        return member_tuple(me->rec().inner->list->local());
    });
}

PyObject* local_addr(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        if (forked(me->rec().pid)) return fork_error();
        return str(me->rec().inner->list->local_addr().to_string()).release();
    });
}

PyObject* stats(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        if (forked(me->rec().pid)) return fork_error();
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
    });
}

PyObject* events(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        if (forked(me->rec().pid)) return fork_error();
        auto sub = std::make_shared<Subscription>(me->rec().inner->list->events());
        return wrap_events(std::move(sub), me->rec().pid);
    });
}

PyObject* is_closed(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        if (forked(me->rec().pid)) return fork_error();
        return PyBool_FromLong(me->rec().inner->list->is_closed());
    });
}

PyObject* key_ids(PyObject* self, PyObject*) {
    NODE_PREAMBLE(self)
    return guard([&]() -> PyObject* {
        if (forked(me->rec().pid)) return fork_error();
        const auto ids = me->rec().inner->list->keyring().key_ids();
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            PyObject* t = str(ids[i].text()).release();
            if (!t) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
        }
        return list.release();
    });
}

#undef NODE_PREAMBLE

// ---------------------------------------------------------------------------
// The class

constexpr int FK = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef node_methods[] = {
    {"start", as_cfunction(start), FK | METH_STATIC,
     "start(cfg)\n--\n\nValidates `cfg`, binds, starts the node and joins `cfg.seeds`. Resolves to a `Node`."},
    {"start_blocking", as_cfunction(start_blocking), FK | METH_STATIC, "start_blocking(cfg, timeout=None)\n--\n\n"},
    {"join", as_cfunction(join), FK, "join($self, seeds=None)\n--\n\n"},
    {"join_blocking", as_cfunction(join_blocking), FK, "join_blocking($self, seeds=None, timeout=None)\n--\n\n"},
    {"members", as_cfunction(members), METH_NOARGS, "members($self)\n--\n\n"},
    {"member", as_cfunction(member), FK, "member($self, name)\n--\n\n"},
    {"local", as_cfunction(local), METH_NOARGS, "local($self)\n--\n\n"},
    {"local_addr", as_cfunction(local_addr), METH_NOARGS, "local_addr($self)\n--\n\nThe address UDP and TCP are bound to."},
    {"stats", as_cfunction(stats), METH_NOARGS, "stats($self)\n--\n\n"},
    {"events", as_cfunction(events), METH_NOARGS, "events($self)\n--\n\nA new subscription, starting now."},
    {"set_meta", as_cfunction(set_meta), FK, "set_meta($self, meta)\n--\n\n"},
    {"set_meta_blocking", as_cfunction(set_meta_blocking), FK, "set_meta_blocking($self, meta, timeout=None)\n--\n\n"},
    {"update_meta", as_cfunction(update_meta), FK, "update_meta($self, changes)\n--\n\n"},
    {"update_meta_blocking", as_cfunction(update_meta_blocking), FK, "update_meta_blocking($self, changes, timeout=None)\n--\n\n"},
    {"send", as_cfunction(send), FK,
     "send($self, name, epoch, data)\n--\n\nSends `data` to the member `name` at its life `epoch`, or whichever life "
     "this node holds\nwith 0. Resolves once it is on its way."},
    {"send_blocking", as_cfunction(send_blocking), FK, "send_blocking($self, name, epoch, data, timeout=None)\n--\n\n"},
    {"broadcast", as_cfunction(broadcast), FK,
     "broadcast($self, data)\n--\n\nQueues `data` to be gossiped to every member. Resolves once it is queued."},
    {"broadcast_blocking", as_cfunction(broadcast_blocking), FK, "broadcast_blocking($self, data, timeout=None)\n--\n\n"},
    {"leave", as_cfunction(leave), FK, "leave($self, timeout)\n--\n\nResolves to `True` if the leave ran out of time."},
    {"leave_blocking", as_cfunction(leave_blocking), FK, "leave_blocking($self, timeout)\n--\n\n"},
    {"close", as_cfunction(close), METH_NOARGS,
     "close($self)\n--\n\nCloses the node; it finishes even if the awaiting task is cancelled."},
    {"close_blocking", as_cfunction(close_blocking), FK, "close_blocking($self, timeout=None)\n--\n\n"},
    {"shutdown", as_cfunction(shutdown), FK,
     "shutdown($self, timeout)\n--\n\nLeaves with `timeout`, then closes; both finish even if the awaiting task is "
     "cancelled.\nResolves to `True` if the leave ran out of time."},
    {"shutdown_blocking", as_cfunction(shutdown_blocking), FK, "shutdown_blocking($self, timeout)\n--\n\n"},
    {"is_closed", as_cfunction(is_closed), METH_NOARGS, "is_closed($self)\n--\n\n"},
    {"key_install", as_cfunction(key_install), FK, "key_install($self, key)\n--\n\n"},
    {"key_use", as_cfunction(key_use), FK, "key_use($self, key)\n--\n\n"},
    {"key_remove", as_cfunction(key_remove), FK, "key_remove($self, key)\n--\n\n"},
    {"key_install_blocking", as_cfunction(key_install_blocking), FK, "key_install_blocking($self, key, timeout=None)\n--\n\n"},
    {"key_use_blocking", as_cfunction(key_use_blocking), FK, "key_use_blocking($self, key, timeout=None)\n--\n\n"},
    {"key_remove_blocking", as_cfunction(key_remove_blocking), FK, "key_remove_blocking($self, key, timeout=None)\n--\n\n"},
    {"key_ids", as_cfunction(key_ids), METH_NOARGS,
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
    if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(process_state().node_type))) return nullptr;
    return &obj(o)->rec();
}

PyObject* Node::wrap(Node&& record) {
    Node rec = std::move(record);  // released here unless the object takes it
    auto* tp = reinterpret_cast<PyTypeObject*>(process_state().node_type);
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) return nullptr;
    new (obj(o)->storage) Node{std::move(rec.inner), ::getpid()};
    return o;
}

int add_types(PyObject* module) {
    ModuleState& st = process_state();
    if (add_one(module, "Node", PyType_FromModuleAndSpec(module, &node_spec, nullptr), &st.node_type) < 0) return -1;
    if (add_one(module, "EventSub", make_eventsub_type(module), &st.eventsub_type) < 0) return -1;
    return 0;
}

}  // namespace vostrel_py::node
