// The Python class EventSub: one subscription to a node's events, read by
// one reader at a time.
#include <atomic>
#include <mutex>
#include <new>

#include "py/arguments.hpp"
#include "py/node.hpp"
#include "py/python_free/event_read.hpp"
#include "py/testing.hpp"

namespace vostrel_py::node {

// ---------------------------------------------------------------------------
// The read

Next::Next(vostrel_net::events::Event e, std::shared_ptr<Subscription> from, AsyncMutex::Guard held)
    : event_(std::move(e)),
      from_(std::move(from)),
      held_(std::make_unique<AsyncMutex::Guard>(std::move(held))) {}

Next::Next(Next&& o) noexcept
    : without_(o.without_),
      event_(std::exchange(o.event_, std::nullopt)),
      from_(std::move(o.from_)),
      held_(std::move(o.held_)) {}

Next& Next::operator=(Next&& o) noexcept {
    if (this != &o) {
        give_back();
        without_ = o.without_;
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

namespace {

// A read counted in Subscription::asked until it holds the reader lock or is
// dropped.
class Asked {
public:
    explicit Asked(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) { sub_->asked.fetch_add(1); }
    Asked(Asked&& o) noexcept : sub_(std::move(o.sub_)) {}
    Asked& operator=(Asked&&) = delete;
    ~Asked() { settle(); }
    void settle() {
        if (sub_) std::exchange(sub_, nullptr)->asked.fetch_sub(1);
    }

private:
    std::shared_ptr<Subscription> sub_;
};

bridge::Op<Next> read_op(std::shared_ptr<Subscription> sub, std::optional<Duration> timeout, Asked asked) {
    auto guard = co_await sub->mu.lock();
    asked.settle();
    auto r = co_await events::read(sub->events, timeout);
    switch (r.kind) {
        case events::Read::Event: {
            Next out(std::move(*r.event), sub, std::move(guard));
            co_return out;
        }
        case events::Read::TimedOut: co_return Next(Next::Without::TimedOut);
        case events::Read::Failed: co_return vostrel_platform::unexpected(KError(KError::Failed));
        case events::Read::Ended: break;
    }
    co_return Next(Next::Without::Ended);
}

}  // namespace

bridge::Op<Next> next(std::shared_ptr<Subscription> sub, std::optional<Duration> timeout) {
    Asked asked(sub);
    return read_op(std::move(sub), timeout, std::move(asked));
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
    if (n.timed_out()) Py_RETURN_FALSE;
    Py_RETURN_NONE;
}

PyObject* next_value(Next&& n) {
    PyObject* v = value_of(n);
    if (v) n.hand_over();
    return v;
}

// Where the result of a coroutine read waits until it is the reader's. Read
// without awaiting (a callback, gather, result()), it is the reader's once it
// is set on the future. While a coroutine awaits the future, it is the
// reader's only when that coroutine resumes with it: a time limit cancels the
// awaiting task after the result is set but before the task runs, and the
// event then goes back, after which the future answers as a cancelled one.
// Cancelled before its result was set, or never set (its loop closed), it
// goes back too.
struct Handoff {
    std::mutex mu;
    bool closed = false;       // the future is done or cancelled: a late result goes back at once
    bool deferred = false;     // set while coroutines awaited: theirs to take or give back
    bool returned = false;     // given back after the future got it: no longer offered
    std::size_t awaiting = 0;  // coroutines suspended on the future
    std::size_t reads = 0;     // result() calls since the last resumption, while deferred
    Next pending;

    bool event_pending() const { return pending.event() != nullptr; }
};

// Takes the pending result out under the lock; handed over or given back by
// the caller, outside it.
Next take(Handoff& h) {
    std::lock_guard g(h.mu);
    h.closed = true;
    return std::move(h.pending);
}

// Run by the future's done-callback when it is cancelled: the result goes
// back.
void handoff_cancelled(Handoff& h) {
    VOSTREL_FAULT_POINT("handoff_done");
    take(h);  // given back as it goes
}

// The delivery hook's hold on the result. Released uncalled (the future's
// loop closed with the completion unsent or still queued), it gives the
// result back: no callback or coroutine would ever take it, and the reader
// lock would be held for as long as the dead future lives.
struct Delivery {
    explicit Delivery(std::shared_ptr<Handoff> handoff) : h(std::move(handoff)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() {
        Next taken;  // given back as it goes, outside the lock
        std::lock_guard g(h->mu);
        if (!h->closed) {
            h->closed = true;
            taken = std::move(h->pending);
        }
    }
    std::shared_ptr<Handoff> h;
};

// The delivery hook, called on the loop just after the result was set.
constexpr char DELIVERED[] = "_vostrel_delivered";
PyObject* handoff_delivered(Delivery& d, PyObject*) {
    Next taken;
    {
        std::lock_guard g(d.h->mu);
        d.h->closed = true;
        if (d.h->awaiting > 0) d.h->deferred = true;
        else taken = std::move(d.h->pending);
    }
    taken.hand_over();
    Py_RETURN_NONE;
}

// The future's `_handoff`, told by its __await__ when a coroutine suspends on
// it (0), resumes with its value (1) or resumes by an exception thrown in
// (2), and by result() (3), exception() and cancelled() (4). Answers whether
// the value went back to the subscription.
//
// An awaiting task reads result() once just before it resumes, so one read
// while deferred is that task's own; a second one comes from a reader that
// does not await (a callback, gather), and hands the value over to it.
constexpr char AWAIT[] = "_vostrel_await";
PyObject* handoff_await(std::shared_ptr<Handoff>& h, PyObject* arg) {
    const long step = PyLong_AsLong(arg);
    if (step == -1 && PyErr_Occurred()) return nullptr;
    Next taken;
    bool keep = false;
    bool returned = false;
    {
        std::lock_guard g(h->mu);
        Handoff& o = *h;
        if (step == 0) {
            ++o.awaiting;
        } else if (step == 3) {
            if (o.deferred && o.event_pending() && ++o.reads >= 2) {
                taken = std::move(o.pending);
                keep = true;
            }
        } else if (step != 4 && o.awaiting > 0) {
            --o.awaiting;
            o.reads = 0;
            // The first coroutine to resume with the value takes it; when
            // the last one is cancelled instead, the value goes back.
            if (o.deferred && o.event_pending() && (step == 1 || o.awaiting == 0)) {
                taken = std::move(o.pending);
                keep = step == 1;
                o.returned = !keep;
            }
        }
        returned = o.returned;
    }
    if (keep) taken.hand_over();
    return Py_NewRef(returned ? Py_True : Py_False);
}

// How many of the reads waiting for their start will not start now: their
// future is done (the start will find it so), or their loop does not run (it
// stopped before their pass). Such a read holds nothing back; one whose loop
// runs again starts then, behind whoever holds the reader lock.
std::size_t idle_unstarted(Subscription& sub) {
    std::vector<std::pair<Ref, Ref>> waiting;
    {
        std::lock_guard g(sub.unstarted_mu);
        for (const auto& u : sub.unstarted) waiting.emplace_back(Ref::borrow(u.future), Ref::borrow(u.loop));
    }
    const Names& names = process_state().names;
    std::size_t idle = 0;
    // 1 idle, 0 not, -1 an error: a read that cannot be judged holds its place.
    auto judge = [&](PyObject* future, PyObject* loop) {
        Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, names.done));
        const int finished = done ? PyObject_IsTrue(done.get()) : -1;
        if (finished != 0) return finished;
        Ref running = Ref::steal(PyObject_CallMethodNoArgs(loop, names.is_running));
        const int runs = running ? PyObject_IsTrue(running.get()) : -1;
        return runs < 0 ? -1 : 1 - runs;
    };
    for (const auto& [future, loop] : waiting) {
        const int r = judge(future.get(), loop.get());
        if (r < 0) PyErr_Clear();
        if (r == 1) ++idle;
    }
    return idle;
}

// The reader lock, when no other read holds it or waits for it.
std::optional<AsyncMutex::Guard> lock_unasked(Subscription& sub) {
    const std::size_t asked = sub.asked.load();
    if (asked > 0 && asked > idle_unstarted(sub)) return std::nullopt;
    return sub.mu.try_lock();
}

// vostrel._future.EventFuture, kept for the process.
std::atomic<PyObject*> g_event_future{nullptr};

// An event read at once, when one is queued and no other read holds or
// waits for the subscription: nullopt when the read must wait, nullptr with
// an error set (the event put back).
std::optional<PyObject*> ready_now(Subscription& sub) {
    auto held = lock_unasked(sub);
    if (!held) return std::nullopt;
    auto n = sub.events.next();
    auto* e = n.event();
    if (!e) return std::nullopt;
    PyObject* v = to_python(raw_event(*e));
    if (!v) sub.events.put_back(std::move(*e));
    return v;
}

PyObject* try_next(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        SubRecord& rec = obj(self)->rec();
        if (forked(rec.pid)) return fork_error();
        if (auto v = ready_now(*rec.sub)) return *v;
        Py_RETURN_NONE;
    });
}

// A read answered at once, when an event (or the loss count) is queued and
// no other read holds or waits for the subscription: a future of `loop`
// already done with it, the event the reader's at once (awaiting a done
// future does not suspend, so no cancellation can come between). Leaves
// `out` empty when the read must wait; false with an error set.
bool at_once(Subscription& sub, PyObject* cls, PyObject* loop, Ref& out) {
    auto held = lock_unasked(sub);
    if (!held) return true;
    auto n = sub.events.next();
    auto* e = n.event();
    if (!e) return true;
    const Names& names = process_state().names;
    Ref value = Ref::steal(to_python(raw_event(*e)));
    PyObject* call[] = {loop};  // cls(loop=loop)
    Ref future = value ? Ref::steal(PyObject_Vectorcall(cls, call, 0, names.loop_keyword)) : Ref();
    Ref set;
    if (future && PyObject_SetAttr(future.get(), names.handoff, Py_None) == 0)
        set = Ref::steal(PyObject_CallMethodOneArg(future.get(), names.set_result, value.get()));
    if (!set) {
        sub.events.put_back(std::move(*e));  // before the lock goes, so nobody overtakes it
        return false;
    }
    out = std::move(future);
    return true;
}

PyObject* next(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        SubRecord& rec = obj(self)->rec();
        if (forked(rec.pid)) return fork_error();
        PyObject* cls = kept_attr(g_event_future, "vostrel._future", "EventFuture");
        if (!cls) return nullptr;
        Ref loop = bridge::running_loop();
        if (!loop) return nullptr;
        Ref ready;
        if (!at_once(*rec.sub, cls, loop.get(), ready)) return nullptr;
        if (ready) return ready.release();
        auto sub = rec.sub;
        auto h = std::make_shared<Handoff>();
        Ref step = bound<std::shared_ptr<Handoff>, handoff_await, AWAIT>(h);
        if (!step) return nullptr;
        auto keep = [h](Next&& n) -> PyObject* {
            Ref hook = n.event() ? bound<Delivery, handoff_delivered, DELIVERED, METH_NOARGS>(h) : Ref();
            if (n.event() && !hook) return nullptr;  // n goes back
            PyObject* v = value_of(n);
            if (!v) return nullptr;  // n goes back
            {
                std::lock_guard g(h->mu);
                if (!h->closed) h->pending = std::move(n);  // else cancelled already: n goes back
            }
            if (hook) bridge::on_delivered(std::move(hook));
            return v;
        };
        // In place before the read starts: every await must be counted.
        auto prepare = [&](PyObject* future) {
            return PyObject_SetAttr(future, process_state().names.handoff, step.get()) == 0;
        };
        // Started from the loop's next pass: a read abandoned before then
        // (a time limit of zero) costs the runtime nothing, and the read is
        // counted as asked from now on, so nothing overtakes it while its
        // loop runs to start it.
        auto entry = std::make_shared<PyObject*>(nullptr);  // the future, once listed
        auto settled = [sub, entry] {
            if (!*entry) return;
            std::lock_guard g(sub->unstarted_mu);
            auto& list = sub->unstarted;
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->future == *entry) {
                    list.erase(it);
                    break;
                }
            *entry = nullptr;
        };
        PyObject* future =
            bridge::awaitable<Next>(node::next(sub, std::nullopt), keep, cls, prepare,
                                    bridge::Start::NextPass, settled, [h] { handoff_cancelled(*h); });
        if (future) {
            std::lock_guard g(sub->unstarted_mu);
            sub->unstarted.push_back(Subscription::Unstarted{future, loop.get()});
            *entry = future;
        }
        return future;
    });
}

PyObject* next_blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* a[1];
        if (!arguments::bind("next_blocking", {"timeout"}, 0, args, nargs, kwnames, a)) return nullptr;
        std::optional<double> t;
        if (!arguments::timeout("next_blocking", a[0], true, t)) return nullptr;
        SubRecord& rec = obj(self)->rec();
        if (forked(rec.pid)) return fork_error();
        auto d = arguments::timeout_value(t);
        if (!d) return into_pyerr(std::move(d.error()));
        if (auto v = ready_now(*rec.sub)) return *v;
        auto sub = rec.sub;
        // The read's own timer is the limit; the bridge waits without one.
        Result<Next> r = bridge::block_on<Next>(std::nullopt, node::next(std::move(sub), *d));
        if (!r) return into_pyerr(std::move(r.error()));
        return next_value(std::move(*r));
    });
}

PyMethodDef methods[] = {
    {"try_next", as_cfunction(try_next), METH_NOARGS,
     "try_next($self)\n--\n\nThe next queued event, or `None` if none is queued or another reader is waiting."},
    {"next", as_cfunction(next), METH_NOARGS,
     "next($self)\n--\n\nResolves to the next event, or `None` once the node has closed. Raises "
     "`VostrelClosed`\nif the node stopped on an internal error."},
    {"next_blocking", as_cfunction(next_blocking), METH_FASTCALL | METH_KEYWORDS,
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

PyObject* wrap_events(std::shared_ptr<Subscription> sub, pid_t pid) {
    auto* tp = reinterpret_cast<PyTypeObject*>(process_state().eventsub_type);
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) return nullptr;
    new (obj(o)->storage) SubRecord{std::move(sub), pid};
    return o;
}

PyObject* make_eventsub_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &spec, nullptr); }

}  // namespace vostrel_py::node
