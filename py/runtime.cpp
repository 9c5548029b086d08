#include "py/runtime.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/log.hpp"

namespace vostrel_py::runtime {

namespace {

struct Current {
    vostrel_net::Runtime* runtime = nullptr;
    std::size_t threads = 0;
    pid_t pid = 0;
};

// The registry. A record made by another process (a forked parent) is never
// touched: its threads do not exist here.
std::mutex& current_mu() {
    static auto* mu = new std::mutex();
    return *mu;
}
std::optional<Current>& current() {
    static auto* c = new std::optional<Current>();
    return *c;
}

}  // namespace

Result<vostrel_net::Runtime*> get(std::optional<std::size_t> threads) {
    const pid_t pid = ::getpid();
    std::lock_guard g(current_mu());
    auto& cur = current();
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

asio::awaitable<void> sleep_for(vostrel_core::Duration d) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto ns = d.as_nanos_wide();
    const auto at = ns >= (unsigned __int128)room.count() ? Clock::time_point::max()
                                                           : now + std::chrono::nanoseconds(std::uint64_t(ns));
    asio::steady_timer t(co_await asio::this_coro::executor, at);
    co_await t.async_wait(asio::use_awaitable);
}

namespace detail {

bool wait(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& ready,
          const vostrel_net::Task& task, std::optional<KError>& signal_error) {
    for (;;) {
        bool done;
        {
            Detached d;
            std::unique_lock lock(mu);
            done = cv.wait_for(lock, std::chrono::milliseconds(100), ready);
        }
        if (done) return true;
        if (PyErr_CheckSignals() < 0) {
            signal_error = KError::from_python();
            task.abort();
            return false;
        }
    }
}

}  // namespace detail

namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Python references of one bridged call; released only with the
// interpreter attached.
struct Future {
    Ref loop;
    Ref future;
    Ref complete;
    Ref fault_class;
    std::mutex mu;
    vostrel_net::Task task;
    bool cancelled = false;
};

// Prints an exception the way the interpreter prints an uncaught one.
void print_unraisable() {
    if (PyErr_Occurred()) PyErr_Print();
}

// The completion job, on a blocking-pool thread.
void complete(std::shared_ptr<Future> f, std::optional<Converter> converter, std::string fault) {
    if (finalizing()) return;  // the references are abandoned with the interpreter
    Attached attached;
    {
        Ref cancelled = Ref::steal(PyObject_CallMethod(f->future.get(), "cancelled", nullptr));
        bool is_cancelled = false;
        if (!cancelled) print_unraisable();
        else is_cancelled = PyObject_IsTrue(cancelled.get()) == 1;
        if (!is_cancelled && (converter || !fault.empty())) {
            Ref value;
            bool ok = false;
            if (converter) {
                value = Ref::steal((*converter)());
                ok = static_cast<bool>(value);
            } else {
                PyErr_SetString(f->fault_class.get(), ("vostrel operation failed: " + fault).c_str());
            }
            if (!ok) {
#if PY_VERSION_HEX >= 0x030C0000
                value = Ref::steal(PyErr_GetRaisedException());
#else
                PyObject *t, *v, *tb;
                PyErr_Fetch(&t, &v, &tb);
                PyErr_NormalizeException(&t, &v, &tb);
                if (tb && v) PyException_SetTraceback(v, tb);
                Py_XDECREF(t);
                Py_XDECREF(tb);
                value = Ref::steal(v);
#endif
            }
            Ref method = Ref::steal(PyObject_GetAttrString(f->loop.get(), "call_soon_threadsafe"));
            Ref args = Ref::steal(Py_BuildValue("(OOOO)", f->complete.get(), f->future.get(), ok ? Py_True : Py_False,
                                                value ? value.get() : Py_None));
            Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", Py_None));
            if (method && args && kwargs) {
                Ref r = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
                if (!r) print_unraisable();
            } else {
                print_unraisable();
            }
        }
        converter.reset();  // may hold values whose release needs the interpreter
        f->loop = {};
        f->future = {};
        f->complete = {};
        f->fault_class = {};
    }
}

// The future's done-callback: a cancelled future stops its operation.
PyObject* on_done(PyObject* capsule, PyObject* future) {
    auto* holder = static_cast<std::shared_ptr<Future>*>(PyCapsule_GetPointer(capsule, "vostrel.future"));
    if (!holder) return nullptr;
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get()) == 1) {
        std::lock_guard g((*holder)->mu);
        (*holder)->cancelled = true;
        (*holder)->task.abort();
    }
    Py_RETURN_NONE;
}

PyMethodDef on_done_def = {"_vostrel_done", on_done, METH_O, nullptr};

void free_holder(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Future>*>(PyCapsule_GetPointer(capsule, "vostrel.future"));
}

}  // namespace

PyObject* spawn_future(ModuleState* st, asio::awaitable<Converter> op) {
    auto rt = get();
    if (!rt) return into_pyerr(std::move(rt.error()));
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;

    auto f = std::make_shared<Future>();
    f->loop = loop;
    f->future = future;
    f->complete = Ref::borrow(st->complete_fn);
    f->fault_class = Ref::borrow(st->internal_fault);
    Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<Future>(f), "vostrel.future", free_holder));
    if (!capsule) return nullptr;
    Ref callback = Ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
    if (!callback) return nullptr;
    Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
    if (!added) return nullptr;

    // The outcome travels to a pool thread, which attaches to the
    // interpreter; runtime workers never touch Python.
    auto* runtime = *rt;
    auto outcome = std::make_shared<std::optional<Converter>>();
    auto body = [](asio::awaitable<Converter> inner, std::shared_ptr<std::optional<Converter>> out) -> asio::awaitable<void> {
        auto c = co_await std::move(inner);
        out->emplace(std::move(c));
    };
    vostrel_net::Task task;
    {
        std::lock_guard g(f->mu);
        task = vostrel_net::spawn(runtime->executor(), body(std::move(op), outcome), [f, outcome, runtime]() mutable {
            std::string fault;
            {
                std::lock_guard gg(f->mu);
                const auto& state = f->task.state();
                if (state && state->fault) {
                    try {
                        std::rethrow_exception(state->fault);
                    } catch (const std::exception& e) {
                        fault = e.what();
                    } catch (...) {
                        fault = "unknown error";
                    }
                    if (fault.empty()) fault = "unknown error";
                }
            }
            std::optional<Converter> converter = std::move(*outcome);
            runtime->blocking().submit([f, converter = std::move(converter), fault]() mutable {
                complete(std::move(f), std::move(converter), std::move(fault));
            });
        });
        f->task = task;
    }
    return future.release();
}

}  // namespace vostrel_py::runtime
