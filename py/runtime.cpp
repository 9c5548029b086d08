#include "py/runtime.hpp"

#include <unistd.h>

#include <mutex>

#include "platform/log.hpp"

namespace vostrel_py::runtime {

namespace {

struct Current {
    vostrel_net::Runtime* runtime = nullptr;
    std::size_t threads = 0;
    pid_t pid = 0;
};

// The registry, never freed. Its lock is built by init() while the module is
// first executed, before any other thread can reach it and before the fork
// handler exists, never on first use: a child forked while another thread
// was inside a first-use initialisation would wait for that guard for ever
// when its fork handler replaces the lock. A record made by another process
// (a forked parent) is never touched: its threads do not exist here.
std::mutex* g_current_mu = nullptr;
std::optional<Current> g_current;

}  // namespace

void init() {
    if (!g_current_mu) g_current_mu = new std::mutex();
}

void after_fork_in_child() {
    // The parent's lock is left as it is: a thread that did not follow may
    // hold it.
    g_current_mu = new std::mutex();
}

Result<vostrel_net::Runtime*> get(std::optional<std::size_t> threads) {
    const pid_t pid = ::getpid();
    std::lock_guard g(*g_current_mu);
    auto& cur = g_current;
    if (cur && cur->pid == pid) {
        if (threads && *threads != cur->threads)
            VOSTREL_LOG(Warn, "_vostrel::runtime",
                        "runtime_threads is set once per process; keeping the running value",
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

}  // namespace vostrel_py::runtime
