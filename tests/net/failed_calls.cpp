/*
 * Counts the socket reads and accepts in this process that fail as would-block. Each wrapper
 * defined here under a C library name finds the next definition through dlsym with RTLD_NEXT,
 * calls it and tallies EAGAIN or EWOULDBLOCK failures in one atomic counter, which
 * reads_would_block returns.
 */
#include "failed_calls.hpp"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<std::uint64_t> g_would_block{0};

template <class R>
R counted(R r) {
    // Only a negative result with one of the two would-block errors counts. The result and errno
    // reach the caller unchanged, because the count itself does not touch errno.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        g_would_block.fetch_add(1, std::memory_order_relaxed);
    return r;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
    // The lookup runs once per wrapper, on its first call, and C++ makes that static
    // initialization thread-safe.
    static const auto real = next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    return counted(real(fd, buf, len, flags, from, fromlen));
}

ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    static const auto real = next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    return counted(real(fd, msg, flags));
}

int recvmmsg(int fd, mmsghdr* msgs, unsigned int n, int flags, timespec* timeout) {
    static const auto real = next<int (*)(int, mmsghdr*, unsigned int, int, timespec*)>("recvmmsg");
    return counted(real(fd, msgs, n, flags, timeout));
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
    return counted(real(fd, addr, len, flags));
}

}  // extern "C"

namespace vostrel_test {

// The relaxed load gives a running total with no ordering against other memory.
std::uint64_t reads_would_block() { return g_would_block.load(std::memory_order_relaxed); }

}  // namespace vostrel_test
