#pragma once
// The two bridges between Python calls and native operations on the
// runtime: a blocking wait with the interpreter released, and an asyncio
// future completed on its loop's own thread (woken through a descriptor it
// watches, or, for a loop that watches none, by a converter on the blocking
// pool); and the gate that keeps converters out of a finalising interpreter.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "core/duration.hpp"
#include "net/tasks.hpp"
#include "net/time.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/runtime.hpp"

namespace vostrel_py::bridge {

// A native operation the bridges run on the runtime: it owns everything it
// needs, so it may outlive the Python call, and never touches Python.
template <class T>
using Op = asio::awaitable<Result<T>>;

// The value of operations that have none: () from a coroutine, None from a
// blocking twin.
struct Nothing {};

// Called once, from an atexit handler, while the interpreter is still whole:
// waits for the completion jobs that are inside the interpreter and keeps
// every later one out, so none touches it once finalisation has begun.
void close_for_exit();

// Builds the gate of completion jobs; called once the module is executed,
// before the fork handler is installed.
void init();

// Gives a forked child a fresh gate.
void after_fork_in_child();

// Waits on cv (under mu) until ready() or the deadline, in 100 ms slices with
// the interpreter released, running signal handlers between slices. Returns
// -1 with the handler's exception set, else ready()'s value at the end.
int wait_interruptible(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& ready,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

namespace detail {

template <class T>
struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    bool ended = false;  // the task is over, with or without a result
};

// What an operation that ran out of memory gives its caller: MemoryError.
inline KError out_of_memory() {
    return vostrel_net::Error::io(std::make_error_code(std::errc::not_enough_memory));
}

template <class T>
asio::awaitable<void> drive(Op<T> op, std::optional<vostrel_core::Duration> limit,
                            std::shared_ptr<Slot<T>> slot) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<Result<T>> r;
    try {
        if (!limit) {
            r.emplace(co_await std::move(op));
        } else {
            auto raced = co_await (std::move(op) || vostrel_net::sleep_for(*limit));
            if (raced.index() == 0) r.emplace(std::move(std::get<0>(raced)));
            else r.emplace(vostrel_platform::unexpected(KError(KError::Timeout)));
        }
    } catch (const std::bad_alloc&) {
        r.emplace(vostrel_platform::unexpected(out_of_memory()));
    }
    std::lock_guard g(slot->mu);
    slot->result = std::move(r);
}

}  // namespace detail

// Runs op on the runtime under the optional limit and waits for its result
// with the interpreter released. Call with the interpreter attached.
template <class T>
Result<T> block_on(std::optional<vostrel_core::Duration> limit, Op<T> op) {
    auto rt = runtime::get();
    if (!rt) return vostrel_platform::unexpected(std::move(rt.error()));
    auto slot = std::make_shared<detail::Slot<T>>();
    vostrel_net::Task task =
        vostrel_net::spawn((*rt)->executor(), detail::drive<T>(std::move(op), limit, slot), [slot] {
            std::lock_guard g(slot->mu);
            slot->ended = true;
            slot->cv.notify_all();
        });
    if (wait_interruptible(
            slot->mu, slot->cv, [&] { return slot->result.has_value() || slot->ended; }, std::nullopt) < 0) {
        // A raised signal handler aborts the task.
        KError error = KError::from_python();
        task.abort();
        return vostrel_platform::unexpected(std::move(error));
    }
    std::lock_guard g(slot->mu);
    if (!slot->result) return vostrel_platform::unexpected(KError(KError::Closed));
    return std::move(*slot->result);
}

// Builds the Python value of a finished operation with the interpreter
// attached: a new reference, or nullptr with the error set.
using Converter = std::function<PyObject*()>;

// The running loop of the calling thread (asyncio.get_running_loop()), or
// nullptr with its RuntimeError set.
Ref running_loop();

// Made ready by the caller before its operation starts (false with an error
// set refuses it, and the operation never runs).
using Prepare = std::function<bool(PyObject* future)>;

// When a bridged operation starts: at once, or from the loop's next pass
// unless the future is done by then (a read abandoned by a time limit of
// zero then costs the runtime nothing).
enum class Start : bool { Now, NextPass };

// Creates an asyncio future on the calling thread's running loop (the loop's
// own kind, or `future_class(loop=loop)` when given), spawns op on the
// runtime and completes the future through the loop when op ends. Returns
// the future, or nullptr with the error set. A start on the next pass calls
// `settled`, with the interpreter attached, once the start has run or will
// never run; the future's done-callback calls `cancelled`, with the
// interpreter attached, after it stopped a cancelled future's operation.
PyObject* spawn_future(asio::awaitable<Converter> op, PyObject* future_class = nullptr,
                       const Prepare& prepare = {}, Start start = Start::Now,
                       std::function<void()> settled = {}, std::function<void()> cancelled = {});

// The callable that completes a future on its loop (a new reference, kept
// as the process state's complete_fn); nullptr with an error set.
PyObject* make_complete();

// While a converter runs: the copy of the caller's context taken when the
// call was made (borrowed); nullptr elsewhere.
PyObject* call_context();

// Called by a converter: `hook` is called with no arguments on the loop just
// after the value has been set on the future. When the value never reaches
// the future (its loop closed before or after the completion was queued),
// the hook is released uncalled.
void on_delivered(Ref hook);

template <class T, class Conv>
asio::awaitable<Converter> converted(Op<T> op, Conv conv) {
    auto r = co_await std::move(op);
    if (r) {
        auto value = std::make_shared<T>(std::move(*r));
        co_return Converter([value, conv]() mutable { return conv(std::move(*value)); });
    }
    auto error = std::make_shared<KError>(std::move(r.error()));
    co_return Converter([error]() { return into_pyerr(std::move(*error)); });
}

// The coroutine form of an operation: conv(T&&) makes the Python value and
// must not hold Python references of its own (it may be destroyed on a
// runtime thread).
template <class T, class Conv>
PyObject* awaitable(Op<T> op, Conv conv, PyObject* future_class = nullptr, const Prepare& prepare = {},
                    Start start = Start::Now, std::function<void()> settled = {},
                    std::function<void()> cancelled = {}) {
    auto wrapped = converted<T, Conv>(std::move(op), std::move(conv));
    return spawn_future(std::move(wrapped), future_class, prepare, start, std::move(settled),
                        std::move(cancelled));
}

}  // namespace vostrel_py::bridge
