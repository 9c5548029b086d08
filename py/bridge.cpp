#include "py/bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <unordered_map>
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

// The loops' own doors for finished calls (below). Never freed; fresh in a
// forked child, as the gate is.
struct Ports;
Ports* g_ports = nullptr;
Ports* new_ports();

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
    if (!g_ports) g_ports = new_ports();
}

void after_fork_in_child() {
    g_gate = new Gate();
    g_deliveries = new_deliveries();
    g_ports = new_ports();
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
struct Port;

struct Future {
    PyObject* loop = nullptr;
    PyObject* future = nullptr;
    PyObject* context = nullptr;         // the caller's context, copied at the call
    std::shared_ptr<Port> port;          // the loop's door, when it has one
    std::function<void()> on_cancelled;  // the caller's, run by the done-callback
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

// Queues a finished call; f and ending are left as they were when the room
// for it cannot be had (the caller still owns them).
void append(std::vector<Completion>& queue, std::shared_ptr<Future>& f, Ending& ending) {
    if (queue.size() == queue.capacity()) queue.reserve(std::max<std::size_t>(16, 2 * queue.capacity()));
    queue.push_back(Completion{std::move(f), std::move(ending)});
}

// The finished calls of loops without a door wait here for the converter:
// one pool thread at a time that attaches to the interpreter once for all
// that is queued, converts it and hands each loop its share in one
// call_soon_threadsafe. A burst of results costs its loop one wake-up and
// the interpreter one attach, and never more than one pool thread competes
// for the interpreter.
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

// Sets, on their loop, the values or exceptions of a share of finished calls
// ([future, ok, value, hook, ...]) on the futures not cancelled meanwhile,
// each followed by its converter's delivery hook when it gave one. One
// failure does not keep the others from their results: the first is raised
// once all are set, any later one goes to the unraisable hook.
PyObject* set_all(PyObject* items) {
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
        PyObject* method = PyList_GET_ITEM(items, i + 1) == Py_True ? names.set_result : names.set_exception;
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
}

PyObject* complete_on_loop(PyObject*, PyObject* items) {
    return guard([&]() -> PyObject* { return set_all(items); });
}

// Converts a batch of finished calls into their loops' shares, with the
// interpreter attached.
std::vector<Share> convert_batch(std::vector<Completion>& batch) {
    std::vector<Share> shares;
    for (auto& c : batch) {
        try {
            convert(*c.f, c.ending, shares);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyErr_Clear();  // nothing may escape onto a thread of ours: this result is lost
        }
    }
    return shares;
}

// Releases the references of a batch, with the interpreter attached.
void release(std::vector<Completion>& batch) {
    for (auto& c : batch) {
        c.ending = Cancelled{};  // a converter may hold values whose release needs the interpreter
        c.f->release();
    }
}

// Converts and hands over a batch of finished calls from a pool thread, with
// the interpreter attached; releases their references.
void deliver(std::vector<Completion>& batch) {
    const Names& names = process_state().names;
    std::vector<Share> shares = convert_batch(batch);
    for (auto& s : shares) {
        // loop.call_soon_threadsafe(complete, items, context=None): the loop,
        // the positional arguments, then the keyword's value.
        PyObject* call[] = {s.loop, process_state().complete_fn, s.items.get(), Py_None};
        Ref r =
            Ref::steal(PyObject_VectorcallMethod(names.call_soon_threadsafe, call, 3, names.context_keyword));
        if (!r) unraisable(PyList_GET_ITEM(s.items.get(), 0));
    }
    shares.clear();  // the hooks of what was refused go with their lists
    release(batch);
}

// A pool thread's own thread state, kept from one batch to the next: making
// and freeing one per attach maps and unmaps its frame stack each time,
// which cost a tenth of a sequential call. Freed when the thread ends,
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

// Where the converter runs: on a pool thread, which keeps its thread state,
// or, when the pool had no thread to give, on the runtime worker that
// finished the call, which takes one for the batch and frees it after: a
// worker keeps no part of the interpreter.
enum class On : bool { Pool, Worker };

// The converter: attaches once per batch of what is queued until nothing is.
void convert_all(Deliveries* d, On on) {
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
        PyGILState_STATE held{};
        if (on == On::Pool) t_kept.attach();
        else held = PyGILState_Ensure();
        try {
            deliver(batch);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyErr_Clear();
        }
        if (on == On::Pool) t_kept.detach();
        else PyGILState_Release(held);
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

// Queues a finished call for the process's converter, starting it when none
// runs. With no pool thread and none to be had, the converter runs here
// rather than wait for a thread that may never come.
void convert_later(vostrel_net::Runtime* runtime, std::shared_ptr<Future> f, Ending ending) {
    Deliveries* d = g_deliveries;
    bool start = false;
    {
        std::lock_guard g(d->mu);
        append(d->queued, f, ending);
        start = !std::exchange(d->converting, true);
    }
    if (!start) return;
    auto ticket = std::make_shared<Ticket>(d);
    std::function<void()> job = [ticket] {
        ticket->ran = true;
        convert_all(ticket->d, On::Pool);
    };
    if (runtime->blocking().try_submit(job)) return;
    ticket->ran = true;
    convert_all(d, On::Worker);
}

// A loop's own door for the calls it awaits: an eventfd the loop watches
// (add_reader). A runtime worker queues a finished call here and, when the
// door is not signalled yet, writes the eventfd; the loop, on its own thread
// and with the interpreter it holds anyway, converts and sets everything
// queued in one callback. No thread waits for the interpreter (a busy loop
// holds it for a whole switch interval against any other thread), and a
// burst costs the loop one wake-up.
struct Port {
    explicit Port(int eventfd) : fd(eventfd), pid(::getpid()) {}
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    std::mutex mu;
    std::vector<Completion> queued;
    bool signalled = false;  // the eventfd was written and not read since
    bool closed = false;     // the loop let go of its reader: closed or gone
    int fd;
    pid_t pid;  // a forked child leaves the parent's door alone

    // On a runtime worker: false when the loop let go of the door.
    bool offer(std::shared_ptr<Future>& f, Ending& ending) {
        std::lock_guard g(mu);
        if (closed) return false;
        append(queued, f, ending);
        if (!std::exchange(signalled, true)) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }
        return true;
    }
};

// Every loop's door, by the loop: a weak reference tells a loop from a later
// one at the same address. A loop that refused a reader is kept without a
// door, so it is asked once.
struct Ports {
    struct Entry {
        Ref loop_ref;  // weak
        std::shared_ptr<Port> port;
    };
    std::mutex mu;
    std::unordered_map<PyObject*, Entry> by_loop;
};

Ports* new_ports() { return new Ports(); }

// The loop's reader callable: its release (the loop closed or went away)
// closes the door, and what waited behind it goes as a batch the loop
// dropped would: unset, its events given back.
struct Door {
    explicit Door(std::shared_ptr<Port> p, PyObject* loop_key) : port(std::move(p)), key(loop_key) {}
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;
    ~Door() {
        if (port->pid != ::getpid()) return;  // the parent's: its locks may be held by threads gone here
        std::vector<Completion> left;
        {
            std::lock_guard g(port->mu);
            port->closed = true;
            left.swap(port->queued);
        }
        {
            std::lock_guard g(g_ports->mu);
            auto it = g_ports->by_loop.find(key);
            if (it != g_ports->by_loop.end() && it->second.port == port) g_ports->by_loop.erase(it);
        }
        ::close(port->fd);
        release(left);
    }
    std::shared_ptr<Port> port;
    PyObject* key;  // never dereferenced
};

// Called by the loop when the door's eventfd is readable: converts and sets
// everything queued, in the order it finished.
constexpr char DELIVER[] = "_vostrel_deliver";
PyObject* deliver_here(Door& door, PyObject*) {
    Port& p = *door.port;
    if (p.pid != ::getpid()) Py_RETURN_NONE;  // a forked child's copy of a parent's loop
    std::uint64_t count = 0;
    // Read before the queue is taken: an offer after the take writes again.
    [[maybe_unused]] auto n = ::read(p.fd, &count, sizeof count);
    std::vector<Completion> batch;
    {
        std::lock_guard g(p.mu);
        batch.swap(p.queued);
        p.signalled = false;
    }
    std::vector<Share> shares = convert_batch(batch);
    Ref first;
    for (auto& s : shares) {
        Ref r = Ref::steal(set_all(s.items.get()));
        if (!r && !first) first = take_exception();
        else if (!r) unraisable(PyList_GET_ITEM(s.items.get(), 0));
    }
    shares.clear();
    release(batch);
    if (first) {
        restore_exception(std::move(first));
        return nullptr;
    }
    Py_RETURN_NONE;
}

bool refers_to(PyObject* weak, PyObject* o) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* now = nullptr;
    if (PyWeakref_GetRef(weak, &now) < 0) PyErr_Clear();
    Py_XDECREF(now);  // compared by address only
    return now == o;
#else
    return PyWeakref_GetObject(weak) == o;
#endif
}

// The door of `loop`, the calling thread's running loop, made on its first
// call; nullptr when the loop will not watch one (it has no add_reader, or
// no eventfd can be had), and its calls go through the converter.
std::shared_ptr<Port> port_of(PyObject* loop) {
    Ports* ports = g_ports;
    {
        std::lock_guard g(ports->mu);
        auto it = ports->by_loop.find(loop);
        if (it != ports->by_loop.end()) {
            if (refers_to(it->second.loop_ref.get(), loop)) return it->second.port;
            ports->by_loop.erase(it);  // a loop gone, its address reused
        }
    }
    Ref weak = Ref::steal(PyWeakref_NewRef(loop, nullptr));
    if (!weak) {
        PyErr_Clear();  // a loop that cannot be weakly referenced is asked at every call
        return nullptr;
    }
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;  // out of descriptors for now: asked again at the next call
    auto port = std::make_shared<Port>(fd);
    {
        Ref reader = bound<Door, deliver_here, DELIVER, METH_NOARGS>(port, loop);
        if (!reader) return nullptr;  // the door's release closed the eventfd
        // Registered from an empty context: the reader's handle copies the
        // current one, which would keep the first caller's variables alive
        // with the loop, and the completions run in no caller's context.
        Ref empty = Ref::steal(PyContext_New());
        Ref number = Ref::steal(PyLong_FromLong(fd));
        Ref added;
        if (empty && number && PyContext_Enter(empty.get()) == 0) {
            added = Ref::steal(PyObject_CallMethodObjArgs(loop, process_state().names.add_reader,
                                                          number.get(), reader.get(), nullptr));
            Ref raised = take_exception();
            if (PyContext_Exit(empty.get()) < 0) PyErr_Clear();
            if (raised) restore_exception(std::move(raised));
        }
        if (!added) {
            // The door never became the loop's: nobody else writes or reads
            // it, and the reader's release closes it.
            PyErr_Clear();
            port.reset();
        }
    }
    std::lock_guard g(ports->mu);
    ports->by_loop[loop] = Ports::Entry{std::move(weak), port};
    return port;
}

// Hands a finished call to its loop: through the loop's door, or the
// process's converter when the loop has none (or let go of it).
void deliver_later(vostrel_net::Runtime* runtime, std::shared_ptr<Future> f, Ending ending) {
    if (f->port && f->port->offer(f, ending)) return;
    convert_later(runtime, std::move(f), std::move(ending));
}

// The future's done-callback: a cancelled future stops its operation.
constexpr char DONE[] = "_vostrel_done";
PyObject* on_done(std::shared_ptr<Future>& f, PyObject* future) {
    VOSTREL_FAULT_POINT("done");
    Ref cancelled = Ref::steal(PyObject_CallMethodNoArgs(future, process_state().names.cancelled));
    if (!cancelled) return nullptr;
    if (PyObject_IsTrue(cancelled.get()) == 1) {
        {
            std::lock_guard g(f->mu);
            f->task.abort();
        }
        if (f->on_cancelled) std::exchange(f->on_cancelled, nullptr)();
    }
    Py_RETURN_NONE;
}

// An operation whose start waits for the loop's next pass. Released with
// the interpreter attached (its callable's release): one that never started
// gives up its call's references there.
struct Deferred {
    Deferred(std::shared_ptr<Future> future, asio::awaitable<void> work, std::function<void()> finish,
             vostrel_net::Runtime* rt, std::function<void()> settled)
        : f(std::move(future)),
          body(std::move(work)),
          on_finish(std::move(finish)),
          runtime(rt),
          on_settled(std::move(settled)) {}
    Deferred(const Deferred&) = delete;
    Deferred& operator=(const Deferred&) = delete;
    ~Deferred() {
        settle();
        if (!body) return;
        body.reset();
        on_finish = nullptr;
        f->release();
    }
    void settle() {
        if (auto s = std::exchange(on_settled, nullptr)) s();
    }
    std::shared_ptr<Future> f;
    std::optional<asio::awaitable<void>> body;
    std::function<void()> on_finish;
    vostrel_net::Runtime* runtime;
    std::function<void()> on_settled;
};

// Called by the loop: starts the operation unless its future is done
// (cancelled) already.
constexpr char START[] = "_vostrel_start";
PyObject* start_deferred(Deferred& d, PyObject*) {
    d.settle();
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
                       Start start, std::function<void()> settled, std::function<void()> cancelled) {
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
    f->on_cancelled = std::move(cancelled);
    Ref callback = bound<std::shared_ptr<Future>, on_done, DONE>(f);
    if (!callback) return nullptr;
    Ref added = Ref::steal(PyObject_CallMethodOneArg(future.get(), names.add_done_callback, callback.get()));
    if (!added) return nullptr;
    if (prepare && !prepare(future.get())) return nullptr;
    f->loop = Py_NewRef(loop.get());
    f->future = Py_NewRef(future.get());
    f->context = context.release();
    f->port = port_of(loop.get());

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
        Ref first = bound<Deferred, start_deferred, START, METH_NOARGS>(
            f, body(std::move(op), result), std::move(on_finish), runtime, std::move(settled));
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
