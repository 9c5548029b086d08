#include "py/bridge.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "py/testing.hpp"

namespace vostrel_py::bridge {

namespace {

// How long a blocking wait stays detached before it runs signal handlers.
constexpr auto SLICE = std::chrono::milliseconds(100);

// Admission of completion jobs into the interpreter. Once closed (at exit)
// no job attaches again; the ones inside are waited for.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::size_t inside = 0;
};

// Never freed. Built by init() while the module is first executed, before
// the fork handler exists (see runtime::init); a forked child gets a fresh
// one, and the parent's is left as it is.
Gate* g_gate = nullptr;

Gate* gate() { return g_gate; }

// Where finished calls wait for the converter (below). Never freed; built by
// init(), fresh in a forked child, as the gate is.
struct Deliveries;
Deliveries* g_deliveries = nullptr;
Deliveries* new_deliveries();

bool enter_python() {
    Gate* g = gate();
    std::lock_guard lock(g->mu);
    if (g->closed) return false;
    ++g->inside;
    return true;
}

void leave_python() {
    Gate* g = gate();
    std::lock_guard lock(g->mu);
    if (--g->inside == 0) g->cv.notify_all();
}

}  // namespace

void close_for_exit() {
    detached([] {
        Gate* g = gate();
        std::unique_lock lock(g->mu);
        g->closed = true;
        g->cv.wait(lock, [&] { return g->inside == 0; });
    });
}

void init() {
    if (!g_gate) g_gate = new Gate();
    if (!g_deliveries) g_deliveries = new_deliveries();
}

void after_fork_in_child() {
    g_gate = new Gate();
    g_deliveries = new_deliveries();
}

int wait_interruptible(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& ready,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const int state = detached([&] {
            std::unique_lock lock(mu);
            const auto now = Clock::now();
            if (deadline && now >= *deadline) return ready() ? 1 : 0;
            const auto until = deadline && *deadline - now < SLICE ? *deadline : now + SLICE;
            if (cv.wait_until(lock, until, ready)) return 1;
            return deadline && Clock::now() >= *deadline ? 0 : 2;  // 2: slice over, keep waiting
        });
        if (state != 2) return state;
        if (PyErr_CheckSignals() < 0) return -1;
    }
}

namespace {

// One bridged call. Its Python references are released only by release(),
// with the interpreter attached; a record dropped anywhere else (a job that
// never ran, a job kept out at exit) leaks them rather than touch the
// interpreter without a thread state.
struct Future {
    PyObject* loop = nullptr;
    PyObject* future = nullptr;
    PyObject* context = nullptr;  // the caller's context, copied at the call
    std::mutex mu;
    vostrel_net::Task task;

    void release() {
        Py_CLEAR(loop);
        Py_CLEAR(future);
        Py_CLEAR(context);
    }
};

// How a bridged operation ended: by its cancellation (nothing is set on the
// future), with the converter of its result, or by a C++ exception.
struct Cancelled {};
using Ending = std::variant<Cancelled, Converter, std::exception_ptr>;

thread_local PyObject* t_call_context = nullptr;
thread_local PyObject* t_delivered = nullptr;  // owned; set by a converter through on_delivered

// asyncio.get_running_loop, kept for the process.
std::atomic<PyObject*> g_get_running_loop{nullptr};

// The future's value (ok) or its exception: the converter's failure, in
// Python or by a C++ exception, or the C++ exception the operation ended by.
Ref outcome(Future& f, Ending& ending, bool& ok) {
    ok = false;
    try {
        VOSTREL_FAULT_POINT("complete");
        if (auto* fault = std::get_if<std::exception_ptr>(&ending)) std::rethrow_exception(*fault);
        t_call_context = f.context;
        Ref value = Ref::steal(std::get<Converter>(ending)());
        t_call_context = nullptr;
        ok = static_cast<bool>(value);
        if (ok) return value;
    } catch (abi::__forced_unwind&) {
        t_call_context = nullptr;
        throw;
    } catch (...) {
        t_call_context = nullptr;
        from_cpp(std::current_exception(), process_state().internal_fault, "vostrel operation failed: ");
    }
    return take_exception();
}

// Hands the exception set now, which nothing can raise, to
// sys.unraisablehook, about `future`. Without its traceback: a hook that kept
// the exception would pin the frames that failed, and with them the call's
// value and delivery hook (an event read would hold its subscription).
void unraisable(PyObject* future) {
    Ref e = take_exception();
    if (!e) return;
    PyException_SetTraceback(e.get(), Py_None);
    restore_exception(std::move(e));
    PyErr_WriteUnraisable(future);
}

// A finished call on its way to its loop.
struct Completion {
    std::shared_ptr<Future> f;
    Ending ending;
};

// Finished calls wait here for the converter: one pool thread at a time
// that attaches to the interpreter once for all that is queued, converts it
// and hands each loop its share in one call_soon_threadsafe. A burst of
// results costs its loop one wake-up and the interpreter one attach, and
// never more than one pool thread competes for the interpreter.
struct Deliveries {
    std::mutex mu;
    std::vector<Completion> queued;
    bool converting = false;  // a converter runs or is on its way
};

Deliveries* new_deliveries() { return new Deliveries(); }

// The results of one loop, in the order they finished: the flat list
// [future, ok, value, hook, ...] that complete_on_loop takes.
struct Share {
    PyObject* loop;  // borrowed from the calls, which keep it until released
    Ref items;
};

// Converts one finished call into `shares`, with the interpreter attached.
// What cannot be raised anywhere goes to unraisable().
void convert(Future& f, Ending& ending, std::vector<Share>& shares) {
    if (std::holds_alternative<Cancelled>(ending)) return;
    const Names& names = process_state().names;
    Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(f.future, names.cancelled));
    if (!cancelled) unraisable(f.future);
    else if (PyObject_IsTrue(cancelled.get()) == 1) return;  // cancelled meanwhile: nothing to set
    bool ok = false;
    Py_CLEAR(t_delivered);
    Ref value = outcome(f, ending, ok);
    // The hook travels with the queued call, so it is released with it
    // when the loop never runs that call.
    Ref hook = Ref::steal(std::exchange(t_delivered, nullptr));
    Share* share = nullptr;
    for (auto& s : shares)
        if (s.loop == f.loop) share = &s;
    if (!share) {
        Ref items = Ref::steal(PyList_New(0));
        if (!items) return unraisable(f.future);
        share = &shares.emplace_back(Share{f.loop, std::move(items)});
    }
    PyObject* four[] = {f.future, ok ? Py_True : Py_False, value ? value.get() : Py_None,
                        hook ? hook.get() : Py_None};
    for (PyObject* o : four)
        if (PyList_Append(share->items.get(), o) < 0) return unraisable(f.future);
}

// Converts and hands over a batch of finished calls, with the interpreter
// attached; releases their references.
void deliver(std::vector<Completion>& batch) {
    const Names& names = process_state().names;
    std::vector<Share> shares;
    for (auto& c : batch) {
        try {
            convert(*c.f, c.ending, shares);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyErr_Clear();  // nothing may escape onto a pool thread: this result is lost
        }
    }
    for (auto& s : shares) {
        // loop.call_soon_threadsafe(complete, items, context=None): the loop,
        // the positional arguments, then the keyword's value.
        PyObject* call[] = {s.loop, process_state().complete_fn, s.items.get(), Py_None};
        Ref r =
            Ref::steal(PyObject_VectorcallMethod(names.call_soon_threadsafe, call, 3, names.context_keyword));
        if (!r) unraisable(PyList_GET_ITEM(s.items.get(), 0));
    }
    shares.clear();  // the hooks of what was refused go with their lists
    for (auto& c : batch) {
        c.ending = Cancelled{};  // a converter may hold values whose release needs the interpreter
        c.f->release();
    }
}

// A converter thread's own thread state, kept from one batch to the next:
// making and freeing one per attach maps and unmaps its frame stack each
// time, which cost a tenth of a sequential call. Freed when the thread ends,
// unless the interpreter is finalising by then (it is then left to it).
struct KeptState {
    PyThreadState* ts = nullptr;
    PyGILState_STATE held{};
    KeptState() = default;
    KeptState(const KeptState&) = delete;
    KeptState& operator=(const KeptState&) = delete;
    // Within the gate.
    void attach() {
        if (ts) {
            PyEval_RestoreThread(ts);
            return;
        }
        held = PyGILState_Ensure();
        ts = PyThreadState_Get();
    }
    void detach() { PyEval_SaveThread(); }
    ~KeptState() {
        if (!ts || !enter_python()) return;
        PyEval_RestoreThread(ts);
        PyGILState_Release(held);
        leave_python();
    }
};
thread_local KeptState t_kept;

// The converter, on a pool thread: attaches once per batch of what is queued
// until nothing is.
void convert_all(Deliveries* d) {
    for (;;) {
        std::vector<Completion> batch;
        {
            std::lock_guard g(d->mu);
            if (d->queued.empty()) {
                d->converting = false;
                return;
            }
            batch.swap(d->queued);
        }
        if (!enter_python()) {
            // The interpreter is finalising: leak the references, never
            // touch it.
            std::lock_guard g(d->mu);
            d->converting = false;
            return;
        }
        t_kept.attach();
        try {
            deliver(batch);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyErr_Clear();
        }
        t_kept.detach();
        leave_python();
    }
}

// Travels with a converter's job: a job the pool dropped unrun (it closed)
// lets the next completion start another converter.
struct Ticket {
    explicit Ticket(Deliveries* deliveries) : d(deliveries) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
        if (ran) return;
        std::lock_guard g(d->mu);
        d->converting = false;
    }
    Deliveries* d;
    bool ran = false;
};

// Queues a finished call for its loop, starting the converter when none
// runs. With no pool thread and none to be had, the converter runs here
// rather than wait for a thread that may never come.
void deliver_later(vostrel_net::Runtime* runtime, std::shared_ptr<Future> f, Ending ending) {
    Deliveries* d = g_deliveries;
    bool start = false;
    {
        std::lock_guard g(d->mu);
        d->queued.push_back(Completion{std::move(f), std::move(ending)});
        start = !std::exchange(d->converting, true);
    }
    if (!start) return;
    auto ticket = std::make_shared<Ticket>(d);
    std::function<void()> job = [ticket] {
        ticket->ran = true;
        convert_all(ticket->d);
    };
    if (!runtime->blocking().try_submit(job)) job();
}

// The future's done-callback: a cancelled future stops its operation.
constexpr char DONE[] = "_vostrel_done";
PyObject* on_done(std::shared_ptr<Future>& f, PyObject* future) {
    VOSTREL_FAULT_POINT("done");
    Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(future, process_state().names.cancelled));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get()) == 1) {
        std::lock_guard g(f->mu);
        f->task.abort();
    }
    Py_RETURN_NONE;
}

// Sets, on their loop, the values or exceptions of a share of finished calls
// ([future, ok, value, hook, ...]) on the futures not cancelled meanwhile,
// each followed by its converter's delivery hook when it gave one. One
// failure does not keep the others from their results: the first is raised
// once all are set, any later one goes to the unraisable hook.
PyObject* complete_on_loop(PyObject*, PyObject* items) {
    return guard([&]() -> PyObject* {
        if (!PyList_CheckExact(items) || PyList_GET_SIZE(items) % 4 != 0) {
            PyErr_SetString(PyExc_TypeError, "complete() takes a list of completions");
            return nullptr;
        }
        const Names& names = process_state().names;
        Ref first;
        auto failed = [&](PyObject* future) {
            if (!first) first = take_exception();
            else unraisable(future);
        };
        // A list nobody else holds: its length cannot change meanwhile.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); i += 4) {
            PyObject* future = PyList_GET_ITEM(items, i);
            Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(future, names.cancelled));
            if (!cancelled) {
                failed(future);
                continue;
            }
            if (PyObject_IsTrue(cancelled.get()) == 1) continue;
            PyObject* method =
                PyList_GET_ITEM(items, i + 1) == Py_True ? names.set_result : names.set_exception;
            Ref r = Ref::steal(PyObject_CallMethodOneArg(future, method, PyList_GET_ITEM(items, i + 2)));
            if (!r) {
                failed(future);
                continue;
            }
            PyObject* hook = PyList_GET_ITEM(items, i + 3);
            if (hook == Py_None) continue;
            Ref called = Ref::steal(PyObject_CallNoArgs(hook));
            if (!called) failed(future);
        }
        if (first) {
            restore_exception(std::move(first));
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// An operation whose start waits for the loop's next pass. Released with
// the interpreter attached (its callable's release): one that never started
// gives up its call's references there.
struct Deferred {
    Deferred(std::shared_ptr<Future> future, asio::awaitable<void> work, std::function<void()> finish,
             vostrel_net::Runtime* rt)
        : f(std::move(future)), body(std::move(work)), on_finish(std::move(finish)), runtime(rt) {}
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    ~Deferred() {
        if (!body) return;
        body.reset();
        on_finish = nullptr;
        f->release();
    }
    std::shared_ptr<Future> f;
    std::optional<asio::awaitable<void>> body;
    std::function<void()> on_finish;
    vostrel_net::Runtime* runtime;
};

// Called by the loop: starts the operation unless its future is done
// (cancelled) already.
constexpr char START[] = "_vostrel_start";
PyObject* start_deferred(Deferred& d, PyObject*) {
    if (!d.body) Py_RETURN_NONE;
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(d.f->future, process_state().names.done));
    if (!done) return nullptr;
    if (PyObject_IsTrue(done.get()) == 1) Py_RETURN_NONE;  // the release gives the references up
    auto work = std::move(*d.body);
    d.body.reset();
    std::lock_guard g(d.f->mu);
    d.f->task = vostrel_net::spawn(d.runtime->executor(), std::move(work), std::move(d.on_finish));
    Py_RETURN_NONE;
}

PyMethodDef complete_def = {"_vostrel_complete", as_cfunction(complete_on_loop), METH_O, nullptr};

}  // namespace

PyObject* make_complete() { return PyCFunction_New(&complete_def, nullptr); }

PyObject* call_context() { return t_call_context; }

void on_delivered(Ref hook) { Py_XSETREF(t_delivered, hook.release()); }

Ref running_loop() {
    PyObject* get_running_loop = kept_attr(g_get_running_loop, "asyncio", "get_running_loop");
    if (!get_running_loop) return Ref();
    return Ref::steal(PyObject_CallNoArgs(get_running_loop));
}

PyObject* spawn_future(asio::awaitable<Converter> op, PyObject* future_class, const Prepare& prepare,
                       Start start) {
    auto rt = runtime::get();
    if (!rt) return into_pyerr(std::move(rt.error()));
    const Names& names = process_state().names;
    Ref loop = running_loop();
    if (!loop) return nullptr;
    Ref context = Ref::steal(PyContext_CopyCurrent());
    if (!context) return nullptr;
    Ref future;
    if (future_class) {
        PyObject* call[] = {loop.get()};  // future_class(loop=loop)
        future = Ref::steal(PyObject_Vectorcall(future_class, call, 0, names.loop_keyword));
    } else {
        future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), names.create_future));
    }
    if (!future) return nullptr;

    auto f = std::make_shared<Future>();
    Ref callback = bound<std::shared_ptr<Future>, on_done, DONE>(f);
    if (!callback) return nullptr;
    Ref added = Ref::steal(PyObject_CallMethodOneArg(future.get(), names.add_done_callback, callback.get()));
    if (!added) return nullptr;
    if (prepare && !prepare(future.get())) return nullptr;
    f->loop = Py_NewRef(loop.get());
    f->future = Py_NewRef(future.get());
    f->context = context.release();

    // The ending travels to a pool thread, which attaches to the
    // interpreter; runtime workers never touch Python.
    auto* runtime = *rt;
    auto result = std::make_shared<std::optional<Converter>>();
    auto body = [](asio::awaitable<Converter> inner,
                   std::shared_ptr<std::optional<Converter>> out) -> asio::awaitable<void> {
        auto c = co_await std::move(inner);
        out->emplace(std::move(c));
    };
    // Runs on the task's strand when the body has ended, however it ended.
    // Nothing may escape onto a runtime thread: what fails here fails the
    // future instead.
    auto on_finish = [f, result, runtime]() {
        Ending ending = Cancelled{};
        try {
            VOSTREL_FAULT_POINT("finish");
            std::lock_guard g(f->mu);
            const auto& state = f->task.state();
            if (state && state->fault) ending = state->fault;
            else if (*result) ending = std::move(**result);
        } catch (...) {
            ending = std::current_exception();
        }
        try {
            {
                // The task's state holds this callback, which holds f: the
                // cycle ends here.
                std::lock_guard g(f->mu);
                f->task = vostrel_net::Task();
            }
            result->reset();
            deliver_later(runtime, f, std::move(ending));
        } catch (...) {
            try {
                deliver_later(runtime, f, std::current_exception());
            } catch (...) {
            }
        }
    };
    if (start == Start::NextPass) {
        Ref first = bound<Deferred, start_deferred, START, METH_NOARGS>(f, body(std::move(op), result),
                                                                        std::move(on_finish), runtime);
        if (!first) return nullptr;  // nothing started; the record's references go with its callbacks
        Ref r = Ref::steal(PyObject_CallMethodOneArg(loop.get(), names.call_soon, first.get()));
        if (!r) return nullptr;
        return future.release();
    }
    {
        std::lock_guard g(f->mu);
        f->task = vostrel_net::spawn(runtime->executor(), body(std::move(op), result), on_finish);
    }
    return future.release();
}

}  // namespace vostrel_py::bridge
