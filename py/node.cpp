// The Python class Node. Each network operation is defined once: the
// parameters it reads, where its time limit goes, and a prepare function
// from the converted arguments to its native operation. One template makes
// both the coroutine and its _blocking twin of it, so every method runs the
// same steps in the same order.
#include "py/node.hpp"

#include <unistd.h>

#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "py/arguments.hpp"

namespace vostrel_py::node {

using bridge::Nothing;
using bridge::Op;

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

// ---------------------------------------------------------------------------
// Parameters. Each reads one argument into its native value, or gives none
// with the Python error set, the refusal worded after the method. The
// binding layer's conversions (Basic) come before the timeout's, the
// system's own (Own) after it, each group in parameter order.

struct Call {
    const char* fname;
    const Node& node;
};

struct Basic {
    static constexpr bool OWN = false, REQUIRED = true;
};
struct Own {
    static constexpr bool OWN = true, REQUIRED = true;
};

struct Name : Basic {
    static constexpr const char* NAME = "name";
    static std::optional<std::string> read(const Call& c, PyObject* o) {
        auto t = arguments::text(o);
        if (!t && !PyErr_Occurred()) arguments::wrong_type(c.fname, NAME, "str", o);
        return t;
    }
};

struct Epoch : Basic {
    static constexpr const char* NAME = "epoch";
    static std::optional<std::uint64_t> read(const Call&, PyObject* o) { return arguments::index(o); }
};

struct Data : Basic {
    static constexpr const char* NAME = "data";
    static std::optional<std::vector<std::uint8_t>> read(const Call& c, PyObject* o) {
        auto d = arguments::data(o);
        if (!d) arguments::wrong_type(c.fname, NAME, "bytes or bytearray", o);
        return d;
    }
};

// None (or absent) is none: the configured seeds.
struct Seeds : Own {
    static constexpr const char* NAME = "seeds";
    static constexpr bool REQUIRED = false;
    static std::optional<std::optional<std::vector<Seed>>> read(const Call&, PyObject* o) {
        if (!o || o == Py_None) return std::optional<std::vector<Seed>>();
        if (PyUnicode_Check(o) || !PySequence_Check(o)) {
            PyErr_Format(PyExc_TypeError, "seeds must be a sequence of str or None, not %.200s",
                         Py_TYPE(o)->tp_name);
            return std::nullopt;
        }
        // A private copy: the caller's list may change while we read it.
        Ref items = Ref::steal(PySequence_Tuple(o));
        if (!items) return std::nullopt;
        std::vector<Seed> seeds;
        const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
        seeds.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), i);
            if (!PyUnicode_Check(item)) {
                PyErr_Format(PyExc_TypeError,
                             "seeds must be a sequence of str, not a sequence holding %.200s",
                             Py_TYPE(item)->tp_name);
                return std::nullopt;
            }
            std::string text;
            if (!utf8(item, text)) return std::nullopt;
            auto seed = Seed::from_str(text);
            if (!seed) {
                const std::string message =
                    "seed " + quoted(seed.error()) + " is not \"host:port\" with an IP address or a DNS name";
                PyErr_SetString(PyExc_ValueError, message.c_str());
                return std::nullopt;
            }
            seeds.push_back(std::move(*seed));
        }
        return seeds;
    }
};

// The mapping as the Config reads its `meta`, against the node's limit:
// interrupts, exits and no memory go through; every other failure is the
// one meta error.
struct Meta : Own {
    static constexpr const char* NAME = "meta";
    static std::optional<Pairs> read(const Call& c, PyObject* o) {
        auto pairs = arguments::tags(o, c.node.inner->max_meta_bytes);
        if (!pairs && !PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "meta must be a mapping of str to str");
        return pairs;
    }
};

// A dict's entries as changes, in dict order.
struct MetaChanges : Own {
    static constexpr const char* NAME = "changes";
    static std::optional<Changes> read(const Call& c, PyObject* o) {
        if (!PyDict_Check(o)) {
            arguments::wrong_type(c.fname, NAME, "dict", o);
            return std::nullopt;
        }
        Changes out;
        Py_ssize_t pos = 0;
        for (;;) {
            // One entry at a time under the dict's lock; the texts are read
            // outside it.
            Ref key, value;
            bool more = false;
            VOSTREL_BEGIN_CRITICAL_SECTION(o);
            PyObject *k = nullptr, *v = nullptr;
            more = PyDict_Next(o, &pos, &k, &v) != 0;
            if (more) {
                key = Ref::borrow(k);
                value = Ref::borrow(v);
            }
            VOSTREL_END_CRITICAL_SECTION();
            if (!more) return out;
            if (!PyUnicode_Check(key.get())) {
                PyErr_Format(PyExc_TypeError, "meta keys must be str, not %.200s",
                             Py_TYPE(key.get())->tp_name);
                return std::nullopt;
            }
            std::string k_text;
            if (!utf8(key.get(), k_text)) return std::nullopt;
            if (value.get() == Py_None) {
                out.emplace_back(std::move(k_text), std::nullopt);
            } else if (PyUnicode_Check(value.get())) {
                std::string v_text;
                if (!utf8(value.get(), v_text)) return std::nullopt;
                out.emplace_back(std::move(k_text), std::move(v_text));
            } else {
                const std::string message = "meta value for " + quoted(k_text) + " must be a str or None";
                PyErr_SetString(PyExc_ValueError, message.c_str());
                return std::nullopt;
            }
        }
    }
};

// Held as a Key, which wipes itself, from here on.
struct KeyParam : Own {
    static constexpr const char* NAME = "key";
    static std::optional<vostrel_proto::packet::Key> read(const Call&, PyObject* o) {
        auto key = arguments::key(o);
        if (!key) PyErr_SetString(PyExc_ValueError, "a key must be 32 bytes, or base64 text of 32 bytes");
        return key;
    }
};

template <class Params>
struct Each;

template <class... P>
struct Each<std::tuple<P...>> {
    // Each value is none until its parameter is read.
    using Values = std::tuple<decltype(P::read(std::declval<const Call&>(), nullptr))...>;
    static constexpr std::size_t REQUIRED = (std::size_t{0} + ... + (P::REQUIRED ? 1 : 0));

    static bool bind(const char* fname, bool timeout, bool timeout_required, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
        if (!timeout) return arguments::bind(fname, {P::NAME...}, REQUIRED, args, nargs, kwnames, out);
        return arguments::bind(fname, {P::NAME..., "timeout"}, REQUIRED + (timeout_required ? 1 : 0), args,
                               nargs, kwnames, out);
    }

    // The parameters of one group, own or not, in order.
    static bool read(bool own, const Call& c, PyObject* const* a, Values& v) {
        return read(own, c, a, v, std::index_sequence_for<P...>{});
    }

    template <std::size_t... I>
    static bool read([[maybe_unused]] bool own, [[maybe_unused]] const Call& c,
                     [[maybe_unused]] PyObject* const* a, [[maybe_unused]] Values& v,
                     std::index_sequence<I...>) {
        return ((P::OWN != own || (std::get<I>(v) = P::read(c, a[I])).has_value()) && ...);
    }
};

// ---------------------------------------------------------------------------
// Results

PyObject* to_value(Nothing&&) { return PyTuple_New(0); }  // () from a coroutine, None from a twin
PyObject* to_value(bool&& b) { return PyBool_FromLong(b); }
PyObject* to_value(std::uint64_t&& n) { return PyLong_FromUnsignedLongLong(n); }
PyObject* to_value(Node&& rec) { return Node::wrap(std::move(rec)); }

// The blocking bridge under `limit`, or the asyncio bridge, for op; then
// the Python value of its result.
template <bool Blocking, class T>
PyObject* dispatch(std::optional<Duration> limit, Op<T> op) {
    auto value = [](T&& v) { return to_value(std::move(v)); };
    if constexpr (Blocking) {
        Result<T> r = bridge::block_on<T>(limit, std::move(op));
        if (!r) return into_pyerr(std::move(r.error()));
        if constexpr (std::is_same_v<T, Nothing>) Py_RETURN_NONE;
        else return value(std::move(*r));
    } else {
        return bridge::awaitable<T>(std::move(op), value);
    }
}

template <class T>
asio::awaitable<void> fill(Op<T> op, std::shared_ptr<std::optional<T>> result) {
    auto r = co_await std::move(op);
    if (r) result->emplace(std::move(*r));
}

// Awaits a task spawned on its own: the waiting may stop, the task goes on.
// A task that ended without its result is a closed node.
template <class T>
Op<T> await_task(vostrel_net::Task task, std::shared_ptr<std::optional<T>> result) {
    (void)co_await task.wait();
    if (!result->has_value()) co_return vostrel_platform::unexpected(KError(KError::Closed));
    co_return std::move(**result);
}

// dispatch() of a task of its own that runs op, spawned first: it finishes
// whatever becomes of the call, and also when the call fails afterwards (a
// coroutine called without a running loop).
template <bool Blocking, class T>
PyObject* dispatch_task(Op<T> op) {
    auto rt = runtime::get();
    if (!rt) return into_pyerr(std::move(rt.error()));
    auto result = std::make_shared<std::optional<T>>();
    vostrel_net::Task task = vostrel_net::spawn((*rt)->executor(), fill<T>(std::move(op), result));
    return dispatch<Blocking, T>(std::nullopt, await_task<T>(std::move(task), std::move(result)));
}

// ---------------------------------------------------------------------------
// The operation pairs

// Where a pair's time limit goes.
enum class Limit : std::uint8_t {
    Call,       // the twin alone takes `timeout=None`, a limit over the whole call
    Operation,  // both forms take a required `timeout`, which the operation keeps as its own
};

// Which forms run their operation as a task of their own (see dispatch_task).
enum class OwnTask : std::uint8_t { Never, Coroutine, Both };

// The Python names of a method pair.
struct PairNames {
    const char* coroutine;
    const char* blocking;
};

// An operation as a coroutine and its blocking twin: their names, the
// prepare function from the node state and the converted arguments (and,
// with Limit::Operation, the time limit) to the native operation, and the
// parameters it reads.
template <const PairNames& N, auto Prepare, Limit L, OwnTask T, class... P>
struct MethodPair {
    static constexpr const PairNames& NAMES = N;
    static constexpr auto PREPARE = Prepare;
    static constexpr Limit LIMIT = L;
    static constexpr OwnTask OWN_TASK = T;
    using Params = std::tuple<P...>;
};

// The steps of every operation method, in this order: bind the arguments;
// convert them (the binding layer's conversions, the timeout's, the system's
// own); check the process; copy the reference to the node state; check the
// timeout's value; prepare the operation and hand it to a bridge.
template <class Operation, bool Blocking>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        using P = Each<typename Operation::Params>;
        constexpr bool IN_OPERATION = Operation::LIMIT == Limit::Operation;
        constexpr bool TIMEOUT = Blocking || IN_OPERATION;
        constexpr std::size_t N = std::tuple_size_v<typename Operation::Params>;
        static_assert(!IN_OPERATION || P::REQUIRED == N,
                      "a required timeout follows required parameters only");
        const char* fname = Blocking ? Operation::NAMES.blocking : Operation::NAMES.coroutine;
        const Node& rec = obj(self)->rec();

        PyObject* a[N + 1];
        if (!P::bind(fname, TIMEOUT, IN_OPERATION, args, nargs, kwnames, a)) return nullptr;
        const Call c{fname, rec};
        typename P::Values values;
        if (!P::read(false, c, a, values)) return nullptr;
        std::optional<double> seconds;
        if (TIMEOUT && !arguments::timeout(fname, a[N], !IN_OPERATION, seconds)) return nullptr;
        if (!P::read(true, c, a, values)) return nullptr;

        if (forked(rec.pid)) return fork_error();
        auto inner = rec.inner;
        auto limit = arguments::timeout_value(seconds);
        if (!limit) return into_pyerr(std::move(limit.error()));

        auto op = std::apply(
            [&](auto&&... v) {
                if constexpr (IN_OPERATION)
                    return Operation::PREPARE(std::move(inner), std::move(*v)..., **limit);
                else return Operation::PREPARE(std::move(inner), std::move(*v)...);
            },
            std::move(values));
        constexpr bool OWN_TASK =
            Operation::OWN_TASK == OwnTask::Both || (Operation::OWN_TASK == OwnTask::Coroutine && !Blocking);
        if constexpr (OWN_TASK) return dispatch_task<Blocking>(std::move(op));
        else return dispatch<Blocking>(IN_OPERATION ? std::nullopt : *limit, std::move(op));
    });
}

template <class Operation, bool Blocking>
PyObject* method_noargs(PyObject* self, PyObject*) {
    return method<Operation, Blocking>(self, nullptr, 0, nullptr);
}

template <class Operation, bool Blocking>
PyMethodDef method_def(const char* doc) {
    constexpr bool NO_ARGS =
        std::tuple_size_v<typename Operation::Params> == 0 && !Blocking && Operation::LIMIT == Limit::Call;
    const char* name = Blocking ? Operation::NAMES.blocking : Operation::NAMES.coroutine;
    if constexpr (NO_ARGS) return {name, as_cfunction(method_noargs<Operation, Blocking>), METH_NOARGS, doc};
    else return {name, as_cfunction(method<Operation, Blocking>), METH_FASTCALL | METH_KEYWORDS, doc};
}

using vostrel_net::actor::KeyChange;

template <KeyChange::Op Change>
Op<Nothing> key_change(std::shared_ptr<Inner> inner, vostrel_proto::packet::Key key) {
    return Inner::keyring(std::move(inner), Change, std::move(key));
}

constexpr PairNames JOIN{"join", "join_blocking"}, SET_META{"set_meta", "set_meta_blocking"},
    UPDATE_META{"update_meta", "update_meta_blocking"}, SEND{"send", "send_blocking"},
    BROADCAST{"broadcast", "broadcast_blocking"}, LEAVE{"leave", "leave_blocking"},
    CLOSE{"close", "close_blocking"}, SHUTDOWN{"shutdown", "shutdown_blocking"},
    KEY_INSTALL{"key_install", "key_install_blocking"}, KEY_USE{"key_use", "key_use_blocking"},
    KEY_REMOVE{"key_remove", "key_remove_blocking"};

using Join = MethodPair<JOIN, &Inner::join, Limit::Call, OwnTask::Never, Seeds>;
using SetMeta = MethodPair<SET_META, &Inner::set_meta, Limit::Call, OwnTask::Never, Meta>;
using UpdateMeta = MethodPair<UPDATE_META, &Inner::update_meta, Limit::Call, OwnTask::Never, MetaChanges>;
using Send = MethodPair<SEND, &Inner::send, Limit::Call, OwnTask::Never, Name, Epoch, Data>;
using Broadcast = MethodPair<BROADCAST, &Inner::broadcast, Limit::Call, OwnTask::Never, Data>;
using Leave = MethodPair<LEAVE, &Inner::leave, Limit::Operation, OwnTask::Never>;
// The coroutine's close finishes even when its awaiting task is cancelled;
// the twin's stops at its limit, and what it had done by then stands.
using Close = MethodPair<CLOSE, &Inner::close, Limit::Call, OwnTask::Coroutine>;
using Shutdown = MethodPair<SHUTDOWN, &Inner::shutdown, Limit::Operation, OwnTask::Both>;
using KeyInstall =
    MethodPair<KEY_INSTALL, &key_change<KeyChange::Install>, Limit::Call, OwnTask::Never, KeyParam>;
using KeyUse = MethodPair<KEY_USE, &key_change<KeyChange::Use>, Limit::Call, OwnTask::Never, KeyParam>;
using KeyRemove =
    MethodPair<KEY_REMOVE, &key_change<KeyChange::Remove>, Limit::Call, OwnTask::Never, KeyParam>;

// start(cfg) / start_blocking(cfg, timeout=None): no node yet, so no process
// check; the runtime is got with the config's thread count before the
// timeout's value is checked.
template <bool Blocking>
PyObject* start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        const char* fname = Blocking ? "start_blocking" : "start";
        PyObject* a[2];
        const bool bound = Blocking ? arguments::bind(fname, {"cfg", "timeout"}, 1, args, nargs, kwnames, a)
                                    : arguments::bind(fname, {"cfg"}, 1, args, nargs, kwnames, a);
        if (!bound) return nullptr;
        const config::Fields* f = config::fields_of(a[0]);
        if (!f) {
            arguments::wrong_type(fname, "cfg", "Config", a[0]);
            return nullptr;
        }
        std::optional<double> seconds;
        if (Blocking && !arguments::timeout(fname, a[1], true, seconds)) return nullptr;
        config::Fields fields = *f;
        auto rt = runtime::get(static_cast<std::size_t>(fields.runtime_threads()));
        if (!rt) return into_pyerr(std::move(rt.error()));
        auto limit = arguments::timeout_value(seconds);
        if (!limit) return into_pyerr(std::move(limit.error()));
        return dispatch<Blocking>(*limit, Node::spawn(std::move(fields)));
    });
}

// ---------------------------------------------------------------------------
// Immediate methods: published state, read without waiting, after the
// process check.

template <PyObject* (*Read)(const Node&)>
PyObject* immediate(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        const Node& rec = obj(self)->rec();
        if (forked(rec.pid)) return fork_error();
        return Read(rec);
    });
}

PyObject* member_tuple(const vostrel_core::member::Member& m) { return to_python(raw_member(m)); }

PyObject* members(const Node& rec) { return list_of(rec.inner->list->members(), member_tuple); }

PyObject* local(const Node& rec) { return member_tuple(rec.inner->list->local()); }

PyObject* local_addr(const Node& rec) { return str(rec.inner->list->local_addr().to_string()).release(); }

PyObject* stats(const Node& rec) {
    const auto s = rec.inner->list->stats();  // copied under the counters lock
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    Ref health = Ref::steal(PyLong_FromUnsignedLong(s.local_health));
    if (!health || PyDict_SetItemString(dict.get(), "local_health", health.get()) < 0) return nullptr;
    const auto values = s.stats.values();
    for (std::size_t i = 0; i < values.size(); ++i) {
        Ref v = Ref::steal(PyLong_FromUnsignedLongLong(values[i]));
        if (!v || PyDict_SetItemString(dict.get(), vostrel_core::Stats::NAMES[i], v.get()) < 0)
            return nullptr;
    }
    return dict.release();
}

PyObject* events(const Node& rec) {
    auto sub = std::make_shared<Subscription>(rec.inner->list->events());
    return wrap_events(std::move(sub), rec.pid);
}

PyObject* is_closed(const Node& rec) { return PyBool_FromLong(rec.inner->list->is_closed()); }

PyObject* key_ids(const Node& rec) {
    return list_of(rec.inner->list->keyring().key_ids(),
                   [](const auto& id) { return str(id.text()).release(); });
}

PyObject* member(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        const Node& rec = obj(self)->rec();
        PyObject* a[1];
        if (!arguments::bind("member", {Name::NAME}, 1, args, nargs, kwnames, a)) return nullptr;
        auto name = Name::read(Call{"member", rec}, a[0]);
        if (!name) return nullptr;
        if (forked(rec.pid)) return fork_error();
        auto m = rec.inner->list->member(*name);
        if (!m) Py_RETURN_NONE;
        return member_tuple(*m);
    });
}

// ---------------------------------------------------------------------------
// The class

PyMethodDef node_methods[] = {
    {"start", as_cfunction(start<false>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "start(cfg)\n--\n\nValidates `cfg`, binds, starts the node and joins `cfg.seeds`. Resolves to a `Node`."},
    {"start_blocking", as_cfunction(start<true>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "start_blocking(cfg, timeout=None)\n--\n\n"
     "Validates `cfg`, binds, starts the node and joins `cfg.seeds`, waiting up to `timeout`\n"
     "seconds (`None`: no limit). Returns the `Node`; raises `TimeoutError` when the limit passes."},
    method_def<Join, false>(
        "join($self, seeds=None)\n--\n\n"
        "Joins through `seeds` (\"host:port\" texts), or through `cfg.seeds` when `None`. Resolves to\n"
        "the number of seeds whose state exchange answered; raises `JoinError` when none did."),
    method_def<Join, true>(
        "join_blocking($self, seeds=None, timeout=None)\n--\n\n"
        "`join`, waiting up to `timeout` seconds. Returns the number of seeds that answered."),
    {"members", immediate<members>, METH_NOARGS,
     "members($self)\n--\n\n"
     "The live (alive and suspect) members, this node first, then the others by name, each a\n"
     "`(name, \"host:port\", state, incarnation, metadata pairs, epoch)` tuple."},
    {"member", as_cfunction(member), METH_FASTCALL | METH_KEYWORDS,
     "member($self, name)\n--\n\n"
     "The member called `name` in any state, this node included, or `None` if none is known."},
    {"local", immediate<local>, METH_NOARGS,
     "local($self)\n--\n\n"
     "This node's own member tuple."},
    {"local_addr", immediate<local_addr>, METH_NOARGS,
     "local_addr($self)\n--\n\nThe address UDP and TCP are bound to."},
    {"stats", immediate<stats>, METH_NOARGS,
     "stats($self)\n--\n\n"
     "A new dict of this node's counters: `local_health`, then 26 counts that only grow."},
    {"events", immediate<events>, METH_NOARGS, "events($self)\n--\n\nA new subscription, starting now."},
    method_def<SetMeta, false>(
        "set_meta($self, meta)\n--\n\n"
        "Replaces this node's metadata with `meta`, a mapping of str to str, and gossips it.\n"
        "Raises `MetaTooLarge` when it encodes to more than `max_meta_bytes`."),
    method_def<SetMeta, true>("set_meta_blocking($self, meta, timeout=None)\n--\n\n"
                              "`set_meta`, waiting up to `timeout` seconds."),
    method_def<UpdateMeta, false>(
        "update_meta($self, changes)\n--\n\n"
        "Changes this node's metadata: each str value of `changes` sets its key, `None` removes it,\n"
        "other keys stay. Changes through this node apply one after another."),
    method_def<UpdateMeta, true>("update_meta_blocking($self, changes, timeout=None)\n--\n\n"
                                 "`update_meta`, waiting up to `timeout` seconds."),
    method_def<Send, false>(
        "send($self, name, epoch, data)\n--\n\nSends `data` to the member `name` at its life `epoch`, or whichever "
        "life this node holds\nwith 0. Resolves once it is on its way."),
    method_def<Send, true>(
        "send_blocking($self, name, epoch, data, timeout=None)\n--\n\n"
        "`send`, waiting up to `timeout` seconds. A send whose limit passed may still arrive."),
    method_def<Broadcast, false>(
        "broadcast($self, data)\n--\n\nQueues `data` to be gossiped to every member. Resolves once it is queued."),
    method_def<Broadcast, true>("broadcast_blocking($self, data, timeout=None)\n--\n\n"
                                "`broadcast`, waiting up to `timeout` seconds."),
    method_def<Leave, false>("leave($self, timeout)\n--\n\nResolves to `True` if the leave ran out of time."),
    method_def<Leave, true>(
        "leave_blocking($self, timeout)\n--\n\n"
        "Leaves the cluster, waiting up to `timeout` seconds for the leave to be answered. Returns\n"
        "`True` if it ran out of time; the leave still completes in the background."),
    method_def<Close, false>(
        "close($self)\n--\n\nCloses the node; it finishes even if the awaiting task is cancelled."),
    method_def<Close, true>(
        "close_blocking($self, timeout=None)\n--\n\n"
        "Closes the node, waiting up to `timeout` seconds. Peers see a crash unless it left first."),
    method_def<Shutdown, false>(
        "shutdown($self, timeout)\n--\n\nLeaves with `timeout`, then closes; both finish even if the awaiting task "
        "is cancelled.\nResolves to `True` if the leave ran out of time."),
    method_def<Shutdown, true>(
        "shutdown_blocking($self, timeout)\n--\n\n"
        "Leaves with `timeout`, then closes; both finish even if the wait is interrupted. Returns\n"
        "`True` if the leave ran out of time."),
    {"is_closed", immediate<is_closed>, METH_NOARGS,
     "is_closed($self)\n--\n\n"
     "`True` once the node has stopped: closed, shut down, or ended by an internal error."},
    method_def<KeyInstall, false>(
        "key_install($self, key)\n--\n\n"
        "Adds `key` (32 bytes, or their base64 text) to the key ring: packets under it are accepted,\n"
        "the key in use stays. Raises `KeyringError` on a node without encryption."),
    method_def<KeyUse, false>("key_use($self, key)\n--\n\n"
                              "Sends under `key` from now on. Raises `KeyringError` unless it is installed."),
    method_def<KeyRemove, false>(
        "key_remove($self, key)\n--\n\n"
        "Removes `key` from the key ring; one not installed is no error. Raises `KeyringError` for\n"
        "the key in use or the last key."),
    method_def<KeyInstall, true>("key_install_blocking($self, key, timeout=None)\n--\n\n"
                                 "`key_install`, waiting up to `timeout` seconds."),
    method_def<KeyUse, true>("key_use_blocking($self, key, timeout=None)\n--\n\n"
                             "`key_use`, waiting up to `timeout` seconds."),
    method_def<KeyRemove, true>("key_remove_blocking($self, key, timeout=None)\n--\n\n"
                                "`key_remove`, waiting up to `timeout` seconds."),
    {"key_ids", immediate<key_ids>, METH_NOARGS,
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
    new (obj(o)->storage) Node(std::move(rec));
    return o;
}

PyObject* make_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &node_spec, nullptr); }

}  // namespace vostrel_py::node
