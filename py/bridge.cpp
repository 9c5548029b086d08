#include "py/bridge.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>
#include <variant>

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
}

void after_fork_in_child() { g_gate = new Gate(); }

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

// Completes the future through its loop. What cannot be raised anywhere (the
// future refusing cancelled(), a loop that no longer takes calls) goes to
// unraisable().
void deliver(Future& f, Ending& ending) {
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
    // loop.call_soon_threadsafe(complete, future, ok, value[, hook], context=None):
    // the loop, the positional arguments, then the keyword's value.
    PyObject* call[] = {f.loop,
                        process_state().complete_fn,
                        f.future,
                        ok ? Py_True : Py_False,
                        value ? value.get() : Py_None,
                        hook ? hook.get() : Py_None,
                        Py_None};
    const std::size_t positional = hook ? 6 : 5;
    Ref r = Ref::steal(
        PyObject_VectorcallMethod(names.call_soon_threadsafe, call, positional, names.context_keyword));
    if (!r) unraisable(f.future);
}

// The completion job, on a blocking-pool thread: attaches, completes the
// future through its loop, releases the call's references, detaches.
void complete(const std::shared_ptr<Future>& f, Ending ending) {
    if (!enter_python()) return;  // the interpreter is finalising: leak, never touch it
    const PyGILState_STATE g = PyGILState_Ensure();
    try {
        deliver(*f, ending);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Nothing may escape onto a pool thread; the result is lost.
        PyErr_Clear();
    }
    ending = Cancelled{};  // a converter may hold values whose release needs the interpreter
    f->release();
    PyGILState_Release(g);
    leave_python();
}

// Hands a job to the blocking pool. With no pool thread and none to be had,
// the job runs here rather than wait for a thread that may never come.
void hand_off(vostrel_net::Runtime* runtime, std::function<void()> job) {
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

// Sets the value or the exception on a future, on its loop, unless it was
// cancelled meanwhile; then calls the converter's delivery hook, when it gave
// one.
PyObject* complete_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> PyObject* {
        if (nargs != 3 && nargs != 4) {
            PyErr_SetString(PyExc_TypeError, "complete() takes 3 or 4 arguments");
            return nullptr;
        }
        const Names& names = process_state().names;
        Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(args[0], names.cancelled));
        if (!cancelled) return nullptr;
        if (PyObject_IsTrue(cancelled.get()) == 1) Py_RETURN_NONE;
        PyObject* method = PyObject_IsTrue(args[1]) == 1 ? names.set_result : names.set_exception;
        Ref r = Ref::steal(PyObject_CallMethodOneArg(args[0], method, args[2]));
        if (!r) return nullptr;
        if (nargs == 4) return PyObject_CallNoArgs(args[3]);
        return r.release();
    });
}

PyMethodDef complete_def = {"_vostrel_complete", as_cfunction(complete_on_loop), METH_FASTCALL, nullptr};

}  // namespace

PyObject* make_complete() { return PyCFunction_New(&complete_def, nullptr); }

PyObject* call_context() { return t_call_context; }

void on_delivered(Ref hook) { Py_XSETREF(t_delivered, hook.release()); }

Ref running_loop() {
    PyObject* get_running_loop = kept_attr(g_get_running_loop, "asyncio", "get_running_loop");
    if (!get_running_loop) return Ref();
    return Ref::steal(PyObject_CallNoArgs(get_running_loop));
}

PyObject* spawn_future(asio::awaitable<Converter> op, PyObject* future_class, const Prepare& prepare) {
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
            hand_off(runtime, [f, ending = std::move(ending)]() mutable { complete(f, std::move(ending)); });
        } catch (...) {
            try {
                hand_off(runtime, [f, fault = std::current_exception()] { complete(f, fault); });
            } catch (...) {
            }
        }
    };
    {
        std::lock_guard g(f->mu);
        f->task = vostrel_net::spawn(runtime->executor(), body(std::move(op), result), on_finish);
    }
    return future.release();
}

}  // namespace vostrel_py::bridge
