// Test builds only (VOSTREL_TEST_HOOKS): the hidden _vostrel._testing
// functions that reach the frame where the public API cannot yet, and the
// fault points they arm. Never part of an installed package.
#include "py/testing.hpp"

#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include <asio/post.hpp>

#include "net/actor.hpp"
#include "platform/log.hpp"
#include "py/bridge.hpp"
#include "py/module.hpp"
#include "py/node.hpp"

// The one piece of a node's shared state a hook reaches into: its event hub.
namespace vostrel_net {
template <>
struct Peek<struct HookView> {
    static events::Hub& hub(NodeHandle& h) { return h.shared_->hub; }
};
}  // namespace vostrel_net

namespace vostrel_py::testing {

namespace {

std::mutex& armed_mu() {
    static auto* m = new std::mutex();
    return *m;
}
std::map<std::string, long>& armed() {
    static auto* a = new std::map<std::string, long>();
    return *a;
}

bool take(const char* name) {
    std::lock_guard g(armed_mu());
    auto it = armed().find(name);
    if (it == armed().end() || it->second == 0) return false;
    if (it->second > 0) --it->second;
    return true;
}

// arm(name, count=1): the next `count` passes through the point fail (-1: all).
PyObject* arm(PyObject*, PyObject* args) {
    return guard([&]() -> PyObject* {
        const char* name = nullptr;
        long count = 1;
        if (!PyArg_ParseTuple(args, "s|l", &name, &count)) return nullptr;
        std::lock_guard g(armed_mu());
        armed()[name] = count;
        Py_RETURN_NONE;
    });
}

// The value a resolve() coroutine ends with, built in the completion job.
PyObject* value_of(int kind) {
    switch (kind) {
        case 0: return PyTuple_New(0);
        case 1: return Py_BuildValue("(isOd)", 1, "two", Py_None, 4.5);
        case 2: Py_RETURN_NONE;
        case 3: Py_RETURN_FALSE;
        case 4: return PyLong_FromUnsignedLongLong(18446744073709551615ull);
        case 5: return PyObject_CallFunction(PyExc_ValueError, "s", "a value, not raised");
        case 6: PyErr_SetString(PyExc_LookupError, "raised by the conversion"); return nullptr;
        case 7: throw std::runtime_error("thrown by the conversion");
        case 8: throw std::bad_alloc();
        case 9: throw 9;  // no std::exception
        default: PyErr_SetString(PyExc_ValueError, "unknown kind"); return nullptr;
    }
}

bridge::Op<int> ready(int kind) { co_return kind; }

// resolve(kind): a coroutine whose operation ends at once with the value
// of that kind (see value_of).
PyObject* resolve(PyObject*, PyObject* arg) {
    return guard([&]() -> PyObject* {
        const long kind = PyLong_AsLong(arg);
        if (kind == -1 && PyErr_Occurred()) return nullptr;
        return bridge::awaitable<int>(ready(int(kind)), [](int&& k) { return value_of(k); });
    });
}

// how: 1 a std::runtime_error, 2 out of memory, 3 no std::exception.
bridge::Op<int> throwing(long how) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    if (how == 1) throw std::runtime_error("thrown by the operation");
    if (how == 2) throw std::bad_alloc();
    if (how == 3) throw 3;
    co_return 0;
}

// fault(how=1): a coroutine whose operation ends by a C++ exception.
PyObject* fault(PyObject*, PyObject* args) {
    return guard([&]() -> PyObject* {
        long how = 1;
        if (!PyArg_ParseTuple(args, "|l", &how)) return nullptr;
        return bridge::awaitable<int>(throwing(how), [](int&&) { return PyTuple_New(0); });
    });
}

// fault_blocking(how=1): the same operation through the blocking bridge.
PyObject* fault_blocking(PyObject*, PyObject* args) {
    return guard([&]() -> PyObject* {
        long how = 1;
        if (!PyArg_ParseTuple(args, "|l", &how)) return nullptr;
        auto r = bridge::block_on<int>(std::nullopt, throwing(how));
        if (!r) return into_pyerr(std::move(r.error()));
        Py_RETURN_NONE;
    });
}

// context(): a coroutine resolving to the context copied when it was called.
PyObject* context(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        return bridge::awaitable<int>(ready(0), [](int&&) -> PyObject* {
            PyObject* c = bridge::call_context();
            if (!c) {
                PyErr_SetString(PyExc_SystemError, "no call context");
                return nullptr;
            }
            return Py_NewRef(c);
        });
    });
}

// log(value): one warn record whose field `value` is the given text.
PyObject* log(PyObject*, PyObject* arg) {
    return guard([&]() -> PyObject* {
        std::string v;
        if (!utf8(arg, v)) return nullptr;
        VOSTREL_LOG(Warn, "_vostrel::testing", "hook record", ("value", v));
        Py_RETURN_NONE;
    });
}

// fail_events(node): closes the node's event hub as its loop does when it
// ends on an internal fault, so readers see that outcome.
PyObject* fail_events(PyObject*, PyObject* arg) {
    return guard([&]() -> PyObject* {
        node::Node* rec = node::record_of(arg);
        if (!rec) {
            PyErr_SetString(PyExc_TypeError, "fail_events() takes a Node");
            return nullptr;
        }
        vostrel_net::Peek<vostrel_net::HookView>::hub(*rec->inner->list).close(true);
        Py_RETURN_NONE;
    });
}

PyMethodDef functions[] = {
    {"fail_events", fail_events, METH_O, nullptr},
    {"arm", arm, METH_VARARGS, nullptr},
    {"resolve", resolve, METH_O, nullptr},
    {"fault", fault, METH_VARARGS, nullptr},
    {"fault_blocking", fault_blocking, METH_VARARGS, nullptr},
    {"context", context, METH_NOARGS, nullptr},
    {"log", log, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void fault_point(const char* name) {
    if (take(name)) throw std::runtime_error(std::string("injected fault at ") + name);
}

int add_to(PyObject* module) {
    Ref m = Ref::steal(PyModule_New("vostrel._vostrel._testing"));
    if (!m || PyModule_AddFunctions(m.get(), functions) < 0) return -1;
    return PyModule_AddObjectRef(module, "_testing", m.get());
}

}  // namespace vostrel_py::testing
