#include "py/runtime.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "platform/log.hpp"
#include "py/testing.hpp"

namespace vostrel_py::runtime {

namespace {

struct Current {
    vostrel_net::Runtime* runtime = nullptr;
    std::size_t threads = 0;
    pid_t pid = 0;
};

// Admission of completion jobs into the interpreter. Once closed (at exit)
// no job attaches again; the ones inside are waited for.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::size_t inside = 0;
};

// The registry and the gate, never freed. Built by init() while the module
// is first executed, before any other thread can reach them and before the
// fork handler exists, never on first use: a child forked while another
// thread was inside a first-use initialisation would wait for that guard for
// ever when its fork handler replaces them. A record made by another process
// (a forked parent) is never touched: its threads do not exist here.
std::mutex* g_current_mu = nullptr;
std::optional<Current> g_current;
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
    if (!g_current_mu) g_current_mu = new std::mutex();
    if (!g_gate) g_gate = new Gate();
}

void after_fork_in_child() {
    // The parent's objects are left as they are: a thread that did not
    // follow may hold them, and freeing them could touch its state.
    g_current_mu = new std::mutex();
    g_gate = new Gate();
}

Result<vostrel_net::Runtime*> get(std::optional<std::size_t> threads) {
    const pid_t pid = ::getpid();
    std::lock_guard g(*g_current_mu);
    auto& cur = g_current;
    if (cur && cur->pid == pid) {
        if (threads && *threads != cur->threads)
            VOSTREL_LOG(Warn, "_vostrel::runtime", "runtime_threads is set once per process; keeping the running value",
                        ("requested", *threads), ("running", cur->threads));
        return cur->runtime;
    }
    const std::size_t count = threads.value_or(1);
    auto built = vostrel_net::Runtime::create(count);
    if (!built) return vostrel_platform::unexpected(KError(vostrel_net::Error::io(built.error())));
    // Never shut down: its threads serve every node until the process ends.
    cur = Current{built->release(), count, pid};
    return cur->runtime;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(vostrel_core::Duration d) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto ns = d.as_nanos_wide();
    if (ns >= (unsigned __int128)room.count()) return std::nullopt;
    return now + std::chrono::nanoseconds(std::int64_t(ns));
}

asio::awaitable<void> sleep_for(vostrel_core::Duration d) {
    const auto at = deadline_after(d).value_or(std::chrono::steady_clock::time_point::max());
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    co_await t.async_wait(asio::use_awaitable);
}

namespace detail {

namespace {
constexpr auto SLICE = std::chrono::milliseconds(100);
}

bool wait(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& ready,
          const vostrel_net::Task& task, std::optional<KError>& signal_error) {
    for (;;) {
        const bool done = detached([&] {
            std::unique_lock lock(mu);
            return cv.wait_for(lock, SLICE, ready);
        });
        if (done) return true;
        if (PyErr_CheckSignals() < 0) {
            signal_error = KError::from_python();
            task.abort();
            return false;
        }
    }
}

}  // namespace detail

int detail::wait_interruptible(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& ready,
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

thread_local PyObject* t_call_context = nullptr;
thread_local PyObject* t_delivered = nullptr;  // owned; set by a converter through on_delivered

// Prints an exception the way the interpreter prints an uncaught one, but
// without keeping it in sys.last_value: its traceback would pin the frames
// that failed, and with them the call's future, value and delivery hook.
void print_unraisable() {
    if (PyErr_Occurred()) PyErr_PrintEx(0);
}

void set_fault(const std::string& what) {
    const std::string text = "vostrel operation failed: " + (what.empty() ? std::string("unknown error") : what);
    PyErr_SetString(process_state()->internal_fault, text.c_str());
}

// The future's value, or (ok false) its exception: the operation's fault,
// or a converter that fails, in Python or by a C++ exception. Out of memory
// is MemoryError; any other C++ exception is the internal fault.
Ref outcome(Future& f, std::optional<Converter>& converter, const std::exception_ptr& fault, bool& ok) {
    ok = false;
    try {
        VOSTREL_FAULT_POINT("complete");
        if (!converter) std::rethrow_exception(fault);
        t_call_context = f.context;
        Ref value = Ref::steal((*converter)());
        t_call_context = nullptr;
        if (value) {
            ok = true;
            return value;
        }
    } catch (const std::bad_alloc&) {
        t_call_context = nullptr;
        PyErr_Clear();
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        t_call_context = nullptr;
        PyErr_Clear();
        set_fault(e.what());
    } catch (...) {
        t_call_context = nullptr;
        PyErr_Clear();
        set_fault("");
    }
    return take_exception();
}

void deliver(Future& f, std::optional<Converter>& converter, const std::exception_ptr& fault) {
    Ref cancelled = Ref::steal(PyObject_CallMethod(f.future, "cancelled", nullptr));
    bool is_cancelled = false;
    if (!cancelled) print_unraisable();
    else is_cancelled = PyObject_IsTrue(cancelled.get()) == 1;
    // Cancelled meanwhile, or ended by its cancellation: nothing to set.
    if (is_cancelled || (!converter && !fault)) return;
    bool ok = false;
    Py_CLEAR(t_delivered);
    Ref value = outcome(f, converter, fault, ok);
    // The hook travels with the queued call, so it is released with it
    // when the loop never runs that call.
    Ref hook = Ref::steal(std::exchange(t_delivered, nullptr));
    Ref method = Ref::steal(PyObject_GetAttrString(f.loop, "call_soon_threadsafe"));
    Ref args = Ref::steal(hook ? Py_BuildValue("(OOOOO)", process_state()->complete_fn, f.future,
                                               ok ? Py_True : Py_False, value ? value.get() : Py_None, hook.get())
                               : Py_BuildValue("(OOOO)", process_state()->complete_fn, f.future,
                                               ok ? Py_True : Py_False, value ? value.get() : Py_None));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", Py_None));
    if (method && args && kwargs) {
        Ref r = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
        if (!r) print_unraisable();
    } else {
        print_unraisable();
    }
}

// The completion job, on a blocking-pool thread: attaches, completes the
// future through its loop, releases the call's references, detaches.
void complete(const std::shared_ptr<Future>& f, std::optional<Converter> converter, std::exception_ptr fault) {
    if (!enter_python()) return;  // the interpreter is finalising: leak, never touch it
    const PyGILState_STATE g = PyGILState_Ensure();
    try {
        deliver(*f, converter, fault);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Nothing may escape onto a pool thread; the result is lost.
        PyErr_Clear();
    }
    converter.reset();  // may hold values whose release needs the interpreter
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
PyObject* on_done(PyObject* capsule, PyObject* future) {
    auto* holder = static_cast<std::shared_ptr<Future>*>(PyCapsule_GetPointer(capsule, "vostrel.future"));
    if (!holder) return nullptr;
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get()) == 1) {
        std::lock_guard g((*holder)->mu);
        (*holder)->task.abort();
    }
    Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_vostrel_done", on_done, METH_O, nullptr};

void free_holder(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Future>*>(PyCapsule_GetPointer(capsule, "vostrel.future"));
}

}  // namespace

PyObject* call_context() { return t_call_context; }

void on_delivered(Ref hook) {
    Py_XSETREF(t_delivered, hook.release());
}

PyObject* spawn_future(ModuleState*, asio::awaitable<Converter> op, PyObject* future_class) {
    auto rt = get();
    if (!rt) return into_pyerr(std::move(rt.error()));
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    Ref context = Ref::steal(PyContext_CopyCurrent());
    if (!context) return nullptr;
    Ref future;
    if (future_class) {
        Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "loop", loop.get()));
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!kwargs || !no_args) return nullptr;
        future = Ref::steal(PyObject_Call(future_class, no_args.get(), kwargs.get()));
    } else {
        future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    }
    if (!future) return nullptr;

    auto f = std::make_shared<Future>();
    Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<Future>(f), "vostrel.future", free_holder));
    if (!capsule) return nullptr;
    Ref callback = Ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
    if (!callback) return nullptr;
    Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
    if (!added) return nullptr;
    f->loop = Py_NewRef(loop.get());
    f->future = Py_NewRef(future.get());
    f->context = context.release();

    // The outcome travels to a pool thread, which attaches to the
    // interpreter; runtime workers never touch Python.
    auto* runtime = *rt;
    auto outcome = std::make_shared<std::optional<Converter>>();
    auto body = [](asio::awaitable<Converter> inner, std::shared_ptr<std::optional<Converter>> out) -> asio::awaitable<void> {
        auto c = co_await std::move(inner);
        out->emplace(std::move(c));
    };
    // Runs on the task's strand when the body has ended, however it ended.
    auto on_finish = [f, outcome, runtime]() {
        try {
            VOSTREL_FAULT_POINT("finish");
            std::exception_ptr fault;
            {
                std::lock_guard g(f->mu);
                const auto& state = f->task.state();
                if (state) fault = state->fault;
                // The task's state holds this callback, which holds f: the
                // cycle ends here.
                f->task = vostrel_net::Task();
            }
            std::optional<Converter> converter = std::move(*outcome);
            outcome->reset();
            hand_off(runtime, [f, converter = std::move(converter), fault]() mutable {
                complete(f, std::move(converter), fault);
            });
        } catch (...) {
            // Nothing may escape onto a runtime thread: the future fails instead.
            std::exception_ptr fault = std::current_exception();
            try {
                {
                    std::lock_guard g(f->mu);
                    f->task = vostrel_net::Task();
                }
                hand_off(runtime, [f, fault] { complete(f, std::nullopt, fault); });
            } catch (...) {
            }
        }
    };
    {
        std::lock_guard g(f->mu);
        f->task = vostrel_net::spawn(runtime->executor(), body(std::move(op), outcome), on_finish);
    }
    return future.release();
}

}  // namespace vostrel_py::runtime
