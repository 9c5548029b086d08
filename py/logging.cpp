#include "py/logging.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <pthread.h>

#include "net/coro.hpp"
#include "net/time.hpp"
#include "platform/log.hpp"
#include "py/arguments.hpp"
#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/python_free/fields.hpp"
#include "py/testing.hpp"

namespace vostrel_py::logging {

namespace log = vostrel_platform::log;

namespace {

constexpr std::size_t BUFFER_LIMIT = 4096;

struct Record {
    std::uint8_t level;  // Python level number
    std::string target;
    std::string message;
};

struct Buffer {
    std::deque<Record> records;
    std::uint64_t dropped = 0;
};

// Process-wide and never freed: records are routed from any thread until
// the process ends. Built by install() before the fork handler exists,
// never on first use (see runtime::init). A forked child gets a fresh lock,
// condition and notifier (a thread that did not follow may have held the
// lock, and the parent's waiters would swallow the child's wake-ups); the
// parent's objects are left untouched.
std::atomic<std::uint8_t> g_max_rank{2};
std::atomic<bool> g_to_python{false};
std::mutex* g_buffer_mu = nullptr;
Buffer* g_buffer = nullptr;
std::condition_variable* g_ready = nullptr;
vostrel_net::coro::Notify* g_notify = nullptr;

std::mutex& buffer_mu() { return *g_buffer_mu; }
Buffer& buffer() { return *g_buffer; }
std::condition_variable& ready() { return *g_ready; }
vostrel_net::coro::Notify& notify() { return *g_notify; }

void in_forked_child() {
    // A lock held at the fork may have left the ring half-changed: the child
    // starts with an empty one then.
    if (g_buffer_mu->try_lock()) g_buffer_mu->unlock();
    else g_buffer = new Buffer();
    g_buffer_mu = new std::mutex();
    g_ready = new std::condition_variable();
    g_notify = new vostrel_net::coro::Notify();
    runtime::after_fork_in_child();
    bridge::after_fork_in_child();
}

std::uint8_t python_level(log::Level l) {
    switch (l) {
        case log::Level::Error: return 40;
        case log::Level::Warn: return 30;
        case log::Level::Info: return 20;
        case log::Level::Debug: return 10;
        case log::Level::Trace: return 5;
    }
    return 30;
}

const char* level_name(log::Level l) {
    switch (l) {
        case log::Level::Error: return "ERROR";
        case log::Level::Warn: return "WARN";
        case log::Level::Info: return "INFO";
        case log::Level::Debug: return "DEBUG";
        case log::Level::Trace: return "TRACE";
    }
    return "WARN";
}

class Router final : public log::Subscriber {
public:
    bool register_callsite(const log::Callsite& site) override {
        return log::rank(site.level) <= g_max_rank.load();
    }

    void event(const log::Record& r) override {
        if (log::rank(r.site.level) > g_max_rank.load()) return;
        const bool to_python = g_to_python.load();
        std::string text = r.site.message;
        for (std::size_t i = 0; i < r.field_count; ++i) {
            text += ' ';
            text += r.fields[i].name;
            text += '=';
            // A value on stderr must not start a line of its own.
            if (to_python) text += r.fields[i].value;
            else append_escaped_controls(text, r.fields[i].value);
        }
        if (to_python) {
            {
                std::lock_guard g(buffer_mu());
                auto& b = buffer();
                if (b.records.size() >= BUFFER_LIMIT) {
                    b.records.pop_front();
                    ++b.dropped;
                }
                b.records.push_back({python_level(r.site.level), r.site.target, std::move(text)});
            }
            ready().notify_all();
            notify().notify_one();
            return;
        }
        // One write per line, under the stream's lock.
        std::fprintf(stderr, "vostrel %5s %s: %s\n", level_name(r.site.level), r.site.target, text.c_str());
    }
};

bool pending_locked() {
    const auto& b = buffer();
    return !b.records.empty() || b.dropped > 0;
}

PyObject* route_to_python(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        PyObject* level_obj = nullptr;
        if (!arguments::bind("route_to_python", {"level"}, 1, args, nargs, kwnames, &level_obj))
            return nullptr;
        const long long level = PyLong_AsLongLong(level_obj);
        if (level == -1 && PyErr_Occurred()) {
            if (!replaceable_error()) return nullptr;
            PyErr_Clear();
            arguments::wrong_type("route_to_python", "level", "int", level_obj);
            return nullptr;
        }
        std::uint8_t rank;
        if (level <= 5) rank = 5;
        else if (level <= 10) rank = 4;
        else if (level <= 20) rank = 3;
        else if (level <= 30) rank = 2;
        else if (level <= 50) rank = 1;
        else rank = 0;
        g_to_python.store(true);
        g_max_rank.store(rank);
        log::rebuild_interest();
        Py_RETURN_NONE;
    });
}

PyObject* route_to_stderr(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        g_to_python.store(false);
        g_max_rank.store(env_rank());
        log::rebuild_interest();
        Py_RETURN_NONE;
    });
}

PyObject* drain_logs(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        VOSTREL_FAULT_POINT("drain_logs");
        std::deque<Record> taken;
        std::uint64_t dropped;
        {
            std::lock_guard g(buffer_mu());
            taken.swap(buffer().records);
            dropped = std::exchange(buffer().dropped, 0);
        }
        Ref list = Ref::steal(list_of(taken, [](const Record& r) {
            return Py_BuildValue("(is#s#)", int(r.level), r.target.data(), Py_ssize_t(r.target.size()),
                                 r.message.data(), Py_ssize_t(r.message.size()));
        }));
        if (!list) return nullptr;
        return Py_BuildValue("(OK)", list.get(), static_cast<unsigned long long>(dropped));
    });
}

// One record wakes one waiter. A waiter that was woken but can no longer
// deliver (its call was cancelled, or its loop closed before the result was
// set) passes the wake-up on, so a live waiter is not left pending while
// records are buffered.
struct PassOn {
    bool delivered = false;
    ~PassOn() {
        if (!delivered) notify().notify_one();
    }
};

// Called once the result is set, the wake-up is used; released uncalled,
// it goes on with the PassOn.
constexpr char DELIVERED[] = "_vostrel_delivered";
PyObject* pass_on_delivered(std::shared_ptr<PassOn>& p, PyObject*) {
    p->delivered = true;
    Py_RETURN_NONE;
}

asio::awaitable<Result<bridge::Nothing>> wait_body() {
    for (;;) {
        {
            std::lock_guard g(buffer_mu());
            if (pending_locked()) co_return bridge::Nothing{};
        }
        co_await notify().async_wait();
        const auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
            notify().notify_one();
            throw asio::system_error(asio::error::operation_aborted);
        }
    }
}

asio::awaitable<Result<std::shared_ptr<PassOn>>> wait_logs_op() {
    auto r = co_await wait_body();
    if (!r) co_return vostrel_platform::unexpected(std::move(r.error()));
    co_return std::make_shared<PassOn>();
}

PyObject* wait_logs(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        VOSTREL_FAULT_POINT("wait_logs");
        auto rt = runtime::get();
        if (!rt) return into_pyerr(std::move(rt.error()));
        return bridge::awaitable<std::shared_ptr<PassOn>>(
            wait_logs_op(), [](std::shared_ptr<PassOn>&& p) -> PyObject* {
                Ref hook =
                    bound<std::shared_ptr<PassOn>, pass_on_delivered, DELIVERED, METH_NOARGS>(std::move(p));
                if (!hook) return nullptr;
                bridge::on_delivered(std::move(hook));
                return PyTuple_New(0);
            });
    });
}

PyObject* wait_logs_blocking(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        const char* fname = "wait_logs_blocking";
        PyObject* timeout = nullptr;
        if (!arguments::bind(fname, {"timeout"}, 1, args, nargs, kwnames, &timeout)) return nullptr;
        std::optional<double> seconds;
        if (!arguments::timeout(fname, timeout, false, seconds)) return nullptr;
        VOSTREL_FAULT_POINT("wait_logs_blocking");
        // Odd values never raise: they wait zero. A deadline past the
        // clock's range waits without a limit.
        const vostrel_core::Duration limit = arguments::seconds(*seconds).value_or(vostrel_core::Duration{});
        const int got = bridge::wait_interruptible(buffer_mu(), ready(), pending_locked,
                                                   vostrel_net::deadline_after(limit));
        if (got < 0) return nullptr;
        return PyBool_FromLong(got);
    });
}

}  // namespace

std::uint8_t env_rank() {
    const char* v = std::getenv("VOSTREL_LOG");
    if (!v) return 2;
    std::string s(v);
    // Trimmed and case-insensitive.
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return 2;
    s = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (s == "off") return 0;
    if (s == "error") return 1;
    if (s == "info") return 3;
    if (s == "debug") return 4;
    if (s == "trace") return 5;
    return 2;
}

void install() {
    if (!g_buffer_mu) {
        g_buffer_mu = new std::mutex();
        g_buffer = new Buffer();
        g_ready = new std::condition_variable();
        g_notify = new vostrel_net::coro::Notify();
        // After everything the handler touches exists.
        ::pthread_atfork(nullptr, nullptr, in_forked_child);
    }
    g_max_rank.store(env_rank());
    // The first installer wins; another subscriber already in place keeps
    // receiving the records.
    log::set_global(std::make_shared<Router>());
    log::rebuild_interest();
}

PyMethodDef functions[] = {
    {"route_to_python", as_cfunction(route_to_python), METH_FASTCALL | METH_KEYWORDS,
     "route_to_python(level)\n--\n\nSends logs at `level` and above to the buffer instead of stderr."},
    {"route_to_stderr", route_to_stderr, METH_NOARGS,
     "route_to_stderr()\n--\n\nSends logs back to stderr at the `VOSTREL_LOG` level."},
    {"drain_logs", drain_logs, METH_NOARGS,
     "drain_logs()\n--\n\nTakes every buffered record as `(level, target, message)`, and how many were dropped "
     "since\nthe last call because the buffer was full."},
    {"wait_logs", wait_logs, METH_NOARGS, "wait_logs()\n--\n\nResolves once a record is buffered."},
    {"wait_logs_blocking", as_cfunction(wait_logs_blocking), METH_FASTCALL | METH_KEYWORDS,
     "wait_logs_blocking(timeout)\n--\n\nBlocks up to `timeout` seconds, with the GIL released, until a record is "
     "buffered; `True`\nif one is."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vostrel_py::logging
