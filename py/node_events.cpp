// The Python class EventSub: one subscription to a node's events, read by
// one reader at a time.
#include <new>

#include "py/node.hpp"

namespace vostrel_py::node {

namespace {

struct SubRecord {
    std::shared_ptr<Subscription> sub;
    pid_t pid = 0;  // the process that made the Node
};

struct EventSubObject {
    PyObject_HEAD
    alignas(SubRecord) unsigned char storage[sizeof(SubRecord)];

    SubRecord& rec() { return *std::launder(reinterpret_cast<SubRecord*>(storage)); }
};

EventSubObject* obj(PyObject* self) { return reinterpret_cast<EventSubObject*>(self); }

// Released in any process: a subscription has no threads of its own.
void dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    obj(self)->rec().~SubRecord();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* next_value(Next&& n) {
    if (n.event) return to_python(raw_event(*n.event));
    if (n.tag == Next::TIMED_OUT) Py_RETURN_FALSE;
    Py_RETURN_NONE;
}

PyObject* try_next(PyObject* self, PyObject*) {
    ModuleState* st = state_of_type(Py_TYPE(self));
    if (!st) return nullptr;
    VOSTREL_GUARD(st, {
        SubRecord& rec = obj(self)->rec();
        if (call::forked(rec.pid)) return call::fork_error();
        auto guard = rec.sub->mu.try_lock();
        if (!guard) Py_RETURN_NONE;  // another reader holds it
        auto n = rec.sub->events.next();
        if (auto* e = n.event()) {
            const RawEvent raw = raw_event(*e);
            guard.reset();
            return to_python(raw);
        }
        Py_RETURN_NONE;
    })
}

PyObject* next(PyObject* self, PyObject*) {
    ModuleState* st = state_of_type(Py_TYPE(self));
    if (!st) return nullptr;
    VOSTREL_GUARD(st, {
        SubRecord& rec = obj(self)->rec();
        if (call::forked(rec.pid)) return call::fork_error();
        auto sub = rec.sub;
        return runtime::awaitable<Next>(st, node::next(std::move(sub), std::nullopt), next_value);
    })
}

PyObject* next_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ModuleState* st = state_of_type(Py_TYPE(self));
    if (!st) return nullptr;
    VOSTREL_GUARD(st, {
        PyObject* a[1];
        if (!call::bind("next_blocking", {"timeout"}, 0, args, nargs, kwnames, a)) return nullptr;
        std::optional<double> t;
        if (!call::timeout_arg("next_blocking", a[0], true, t)) return nullptr;
        SubRecord& rec = obj(self)->rec();
        if (call::forked(rec.pid)) return call::fork_error();
        auto d = call::timeout_value(t);
        if (!d) return into_pyerr(std::move(d.error()));
        auto sub = rec.sub;
        // The read's own timer is the limit; the bridge waits without one.
        Result<Next> r = runtime::block_on<Next>(std::nullopt, node::next(std::move(sub), *d));
        if (!r) return into_pyerr(std::move(r.error()));
        return next_value(std::move(*r));
    })
}

template <class F>
PyCFunction fn(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef methods[] = {
    {"try_next", fn(try_next), METH_NOARGS,
     "try_next($self)\n--\n\nThe next queued event, or `None` if none is queued or another reader is waiting."},
    {"next", fn(next), METH_NOARGS,
     "next($self)\n--\n\nResolves to the next event, or `None` once the node has closed. Raises "
     "`VostrelClosed`\nif the node stopped on an internal error."},
    {"next_blocking", fn(next_blocking), METH_FASTCALL | METH_KEYWORDS,
     "next_blocking($self, timeout=None)\n--\n\nThe next event, `None` once the node has closed, or `False` after "
     "`timeout` seconds\nwith no event."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("One subscription to a node's events.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "vostrel._vostrel.EventSub",
    sizeof(EventSubObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyObject* wrap_events(ModuleState* st, std::shared_ptr<Subscription> sub, pid_t pid) {
    auto* tp = st ? reinterpret_cast<PyTypeObject*>(st->eventsub_type) : nullptr;
    if (!tp) {
        PyErr_SetString(PyExc_SystemError, "vostrel._vostrel.EventSub is not initialised");
        return nullptr;
    }
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) return nullptr;
    new (obj(o)->storage) SubRecord{std::move(sub), pid};
    return o;
}

PyObject* make_eventsub_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &spec, nullptr); }

}  // namespace vostrel_py::node
