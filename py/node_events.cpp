// The Python class EventSub: one subscription to a node's events, read by
// one reader at a time.
#include <mutex>
#include <new>

#include "py/events_free.hpp"
#include "py/node.hpp"

namespace vostrel_py::node {

// ---------------------------------------------------------------------------
// The read

Next::Next(vostrel_net::events::Event e, std::shared_ptr<Subscription> from, AsyncMutex::Guard held)
    : tag_(static_cast<std::uint8_t>(e.kind())),
      event_(std::move(e)),
      from_(std::move(from)),
      held_(std::make_unique<AsyncMutex::Guard>(std::move(held))) {}

Next::Next(Next&& o) noexcept
    : tag_(o.tag_), event_(std::exchange(o.event_, std::nullopt)), from_(std::move(o.from_)), held_(std::move(o.held_)) {}

Next& Next::operator=(Next&& o) noexcept {
    if (this != &o) {
        give_back();
        tag_ = o.tag_;
        event_ = std::exchange(o.event_, std::nullopt);
        from_ = std::move(o.from_);
        held_ = std::move(o.held_);
    }
    return *this;
}

Next::~Next() { give_back(); }

void Next::hand_over() {
    event_.reset();
    from_.reset();
    held_.reset();
}

void Next::give_back() {
    // Back into the queue before the lock goes, so the next reader gets it.
    if (event_ && from_) from_->events.put_back(std::move(*event_));
    hand_over();
}

runtime::Op<Next> next(std::shared_ptr<Subscription> sub, std::optional<Duration> timeout) {
    auto guard = co_await sub->mu.lock();
    auto r = co_await events::read(sub->events, timeout);
    switch (r.kind) {
        case events::Read::Event: {
            Next out(std::move(*r.event), sub, std::move(guard));
            co_return out;
        }
        case events::Read::TimedOut: co_return Next(Next::TIMED_OUT);
        case events::Read::Failed: co_return vostrel_platform::unexpected(KError(KError::Failed));
        case events::Read::Ended: break;
    }
    co_return Next(Next::ENDED);
}

// ---------------------------------------------------------------------------
// The class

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

// The Python value of a read; the event stays with `n` (and goes back if
// `n` is released without being handed over).
PyObject* value_of(const Next& n) {
    if (const auto* e = n.event()) return to_python(raw_event(*e));
    if (n.tag() == Next::TIMED_OUT) Py_RETURN_FALSE;
    Py_RETURN_NONE;
}

PyObject* next_value(Next&& n) {
    PyObject* v = value_of(n);
    if (v) n.hand_over();
    return v;
}

// Where the result of a coroutine read waits between its conversion and
// the moment its future is done: cancelled before its result was set, the
// event goes back; set, it is handed over.
struct Handoff {
    std::mutex mu;
    bool done = false;
    Next pending;
};

PyObject* handoff_done(PyObject* capsule, PyObject* future) {
    auto* h = static_cast<std::shared_ptr<Handoff>*>(PyCapsule_GetPointer(capsule, "vostrel.handoff"));
    if (!h) return nullptr;
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    Next taken;
    {
        std::lock_guard g((*h)->mu);
        (*h)->done = true;
        taken = std::move((*h)->pending);
    }
    if (PyObject_IsTrue(cancelled.get()) != 1) taken.hand_over();
    Py_RETURN_NONE;
}

PyMethodDef handoff_def = {"_vostrel_handoff", handoff_done, METH_O, nullptr};

void free_handoff(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Handoff>*>(PyCapsule_GetPointer(capsule, "vostrel.handoff"));
}

// The delivery hook: called once the event is the future's result, it hands
// the event over. Released uncalled (the future's loop closed with the
// completion unsent or still queued), the event goes back: the done-callback
// would never run, and the reader lock would be held for as long as the dead
// future lives.
PyObject* handoff_delivered(PyObject* capsule, PyObject*) {
    auto* h = static_cast<std::shared_ptr<Handoff>*>(PyCapsule_GetPointer(capsule, "vostrel.delivered"));
    if (!h) return nullptr;
    Next taken;
    {
        std::lock_guard g((*h)->mu);
        (*h)->done = true;
        taken = std::move((*h)->pending);
    }
    taken.hand_over();
    Py_RETURN_NONE;
}

PyMethodDef delivered_def = {"_vostrel_delivered", handoff_delivered, METH_NOARGS, nullptr};

void free_delivered(PyObject* capsule) {
    auto* h = static_cast<std::shared_ptr<Handoff>*>(PyCapsule_GetPointer(capsule, "vostrel.delivered"));
    if (!h) {
        PyErr_Clear();
        return;
    }
    Next taken;  // given back when it goes
    {
        std::lock_guard g((*h)->mu);
        if (!(*h)->done) {
            (*h)->done = true;
            taken = std::move((*h)->pending);
        }
    }
    delete h;
}

// The hook for h, a new reference; nullptr with the error set.
PyObject* delivery_hook(const std::shared_ptr<Handoff>& h) {
    auto holder = std::make_unique<std::shared_ptr<Handoff>>(h);
    Ref capsule = Ref::steal(PyCapsule_New(holder.get(), "vostrel.delivered", free_delivered));
    if (!capsule) return nullptr;
    holder.release();  // the capsule's now
    return PyCFunction_New(&delivered_def, capsule.get());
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
        auto* e = n.event();
        if (!e) Py_RETURN_NONE;
        PyObject* v = to_python(raw_event(*e));
        if (!v) rec.sub->events.put_back(std::move(*e));
        return v;
    })
}

PyObject* next(PyObject* self, PyObject*) {
    ModuleState* st = state_of_type(Py_TYPE(self));
    if (!st) return nullptr;
    VOSTREL_GUARD(st, {
        SubRecord& rec = obj(self)->rec();
        if (call::forked(rec.pid)) return call::fork_error();
        auto sub = rec.sub;
        auto h = std::make_shared<Handoff>();
        auto holder = std::make_unique<std::shared_ptr<Handoff>>(h);
        Ref capsule = Ref::steal(PyCapsule_New(holder.get(), "vostrel.handoff", free_handoff));
        if (!capsule) return nullptr;
        holder.release();  // the capsule's now
        Ref callback = Ref::steal(PyCFunction_New(&handoff_def, capsule.get()));
        if (!callback) return nullptr;
        auto keep = [h](Next&& n) -> PyObject* {
            Ref hook = Ref::steal(n.event() ? delivery_hook(h) : nullptr);
            if (n.event() && !hook) return nullptr;  // n goes back
            PyObject* v = value_of(n);
            if (!v) return nullptr;  // n goes back
            {
                std::lock_guard g(h->mu);
                if (!h->done) h->pending = std::move(n);  // else cancelled already: n goes back
            }
            if (hook) runtime::on_delivered(std::move(hook));
            return v;
        };
        Ref future = Ref::steal(runtime::awaitable<Next>(st, node::next(std::move(sub), std::nullopt), keep));
        if (!future) return nullptr;
        // Registered before anyone can await the future, so it runs first.
        Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
        if (!added) return nullptr;
        return future.release();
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
