/*
 * Keeps the process-wide subscriber and a generation counter that invalidates each callsite's
 * cached answer. set_global installs through a compare-exchange, so only the first call wins.
 * enabled re-asks the subscriber only when a callsite's cached generation differs from the current
 * one. dispatch hands records to whatever subscriber is installed, or drops them when none is.
 */
#include "platform/log.hpp"

#include <mutex>

namespace vostrel_platform::log {

namespace {

// Set once and never released: records may be routed from any thread up to
// the very end of the process.
std::atomic<Subscriber*> g_subscriber{nullptr};
// Owns the shared_ptr, so the installed subscriber is never destroyed.
std::atomic<std::shared_ptr<Subscriber>*> g_holder{nullptr};
// Starts at 1 because callsites start at 0, so each callsite asks on first use.
std::atomic<std::uint64_t> g_generation{1};

}  // namespace

bool set_global(std::shared_ptr<Subscriber> subscriber) {
    auto* raw = new std::shared_ptr<Subscriber>(std::move(subscriber));
    Subscriber* expected = nullptr;
    // A losing call deletes only its own holder, releasing that subscriber if nothing else owns
    // it.
    if (g_subscriber.compare_exchange_strong(expected, raw->get())) {
        g_holder.store(raw, std::memory_order_release);  // kept for the process
        rebuild_interest();
        return true;
    }
    delete raw;
    return false;
}

Subscriber* global() { return g_subscriber.load(std::memory_order_acquire); }

void rebuild_interest() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

bool enabled(Callsite& site) {
    const std::uint64_t gen = g_generation.load(std::memory_order_acquire);
    if (site.generation.load(std::memory_order_acquire) == gen)
        return site.enabled.load(std::memory_order_relaxed);
    Subscriber* s = global();
    const bool on = s != nullptr && s->register_callsite(site);
    site.enabled.store(on, std::memory_order_relaxed);
    site.generation.store(gen, std::memory_order_release);
    return on;
}

void dispatch(Callsite& site, std::initializer_list<Field> fields) {
    Subscriber* s = global();
    if (!s) return;
    s->event(Record{site, fields.begin(), fields.size()});
}

}  // namespace vostrel_platform::log
