/*
 * Exposes a Python Config class over a C++ field set. Keyword arguments are converted one field at
 * a time into typed slots, then build checks the whole set before an instance wraps it. Reads go
 * through get and value_of, which return a new Python object per field. Writes go through apply
 * and set_value, with final_meta_limit run first so that meta is checked against the
 * max_meta_bytes the finished config will have. Each conversion ends Ok, Refused (raised as
 * ConfigError naming the field) or Raised (a Python error passed on unchanged). replace and the
 * preset class methods each build a new instance from a copied field set.
 */
#include "py/config.hpp"

#include <atomic>
#include <cmath>
#include <new>

#include "net/identity.hpp"
#include "py/arguments.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"

namespace vostrel_py::config {

namespace {

using arguments::dropped;
using arguments::refusing_text;

// datetime.timedelta, kept for the process.
std::atomic<PyObject*> TIMEDELTA{nullptr};

// Looked up once through kept_attr and cached in TIMEDELTA. It is checked to be a class because
// duration casts it to PyTypeObject* for PyObject_TypeCheck, and a non-type object would be read
// as one.
PyObject* timedelta_class() {
    PyObject* t = kept_attr(TIMEDELTA, "datetime", "timedelta");
    if (t && !PyType_Check(t)) {
        PyErr_SetString(PyExc_TypeError, "datetime.timedelta is not a class");
        return nullptr;
    }
    return t;
}

// The UTF-8 text of a field or attribute name; characters that have none
// (lone surrogates) are shown as escapes, so they match no field.
bool name_text(PyObject* name, std::string& out) {
    // Plain UTF-8 conversion fails on lone surrogates. Only when that failure can be dropped does
    // the code fall back; any other error returns false with the error still set.
    if (utf8(name, out)) return true;
    if (!dropped()) return false;
    Ref b = Ref::steal(PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace"));
    if (!b) return false;
    // The escaped text, such as a backslash followed by udc80, is ordinary text. It matches no
    // field, and the error message quotes it readably.
    out.assign(PyBytes_AS_STRING(b.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.get())));
    return true;
}

PyObject* seconds_value(const Duration& d) {
    // For example, secs 1 and nanos 500000000 give 1.5.
    return PyFloat_FromDouble(static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9);
}

// The reason config_error appends after the field name, as in "bind must be ...". Count32 shares
// its text with Count even though it also refuses values above 4294967295. KeyIds is read-only, so
// it falls through to the generic text.
const char* rejection(Kind k) {
    switch (k) {
        case Kind::Name: return "must be a string or None";
        case Kind::Text: return "must be a string";
        case Kind::Addr: return "must be \"host:port\" with an IP address";
        case Kind::OptAddr: return "must be \"host:port\" with an IP address, or None";
        case Kind::Seeds:
            return "must be a list of \"host:port\" strings, each host an IP address or a DNS name";
        case Kind::Mapping: return "must be a mapping of str to str";
        case Kind::Keys: return "must be a list of 32-byte keys, as bytes or base64 text";
        case Kind::Flag: return "must be True or False";
        case Kind::Count:
        case Kind::Count32: return "must be a non-negative integer";
        case Kind::OptCount: return "must be a non-negative integer or None";
        case Kind::Secs: return "must be seconds as a non-negative float, or a timedelta";
        case Kind::KeyIds: break;
    }
    return "is not valid";
}

// Ok means the slot was written. Refused leads apply to raise ConfigError for the field. Raised
// means a Python error is already set and apply returns it as it is.
enum class Outcome : std::uint8_t { Ok, Refused, Raised };

// A refusal, or a Python error that must propagate when one is set.
Outcome refusal() { return PyErr_Occurred() ? Outcome::Raised : Outcome::Refused; }

// Walks an iterable; `each` converts one item and gives false to refuse it
// (leaving an error set only when that error must propagate). An error of the
// iterator itself is Raised, unchanged.
template <class Each>
Outcome each_item(PyObject* o, Each each) {
    // A non-iterable object is a refusal when its TypeError can be dropped, not a propagating
    // error.
    Ref it = Ref::steal(PyObject_GetIter(o));
    if (!it) {
        dropped();
        return refusal();
    }
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        // PyIter_Next returns null both at the end and on failure; only a set error tells the two
        // apart.
        if (!item) return PyErr_Occurred() ? Outcome::Raised : Outcome::Ok;
        if (!each(item.get())) return refusal();
    }
}

// A double by the float protocol, or nullopt: refused (an Exception was
// dropped) or with a Python error set that must propagate.
std::optional<double> as_double(PyObject* o) {
    // -1.0 is also a real result, so it means failure only when an error is set.
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        dropped();
        return std::nullopt;
    }
    return v;
}

// Seconds as a float, or a timedelta.
std::optional<Duration> duration(PyObject* o) {
    // bool is an int subclass, so True would otherwise become 1 second.
    if (PyBool_Check(o)) return std::nullopt;
    // Exact floats and float subclasses skip the protocol call.
    if (PyFloat_Check(o)) return arguments::seconds(PyFloat_AS_DOUBLE(o));
    if (auto v = as_double(o)) return arguments::seconds(*v);
    // A dropped failure leaves no error and moves on to the timedelta check; a propagating one
    // stops here.
    if (PyErr_Occurred()) return std::nullopt;
    PyObject* td = timedelta_class();
    if (!td) return std::nullopt;  // Python could not import its own datetime
    // Subclasses of timedelta pass too.
    if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(td))) return std::nullopt;
    // A subclass may override total_seconds, so its result goes through the float protocol rather
    // than being assumed a float.
    Ref total = Ref::steal(PyObject_CallMethod(o, "total_seconds", nullptr));
    if (!total) {
        dropped();
        return std::nullopt;
    }
    if (auto v = as_double(total.get())) return arguments::seconds(*v);
    return std::nullopt;
}

// Not a bool, unlike an index conversion.
std::optional<std::uint64_t> integer(PyObject* o) {
    // Without this check, True would index to 1 and False to 0.
    if (PyBool_Check(o)) return std::nullopt;
    auto v = arguments::index(o);
    // Clears an ordinary conversion error so that set_value's refusal() reports Refused, not
    // Raised.
    if (!v) dropped();
    return v;
}

std::optional<std::uint32_t> integer32(PyObject* o) {
    const auto v = integer(o);
    // For example, 4294967296 is refused, while 4294967295 is stored.
    if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<bool> flag(PyObject* o) {
    // Compares by identity, so only the two bool singletons pass; 1, 0 and other truthy objects
    // are refused.
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    return std::nullopt;
}

std::optional<SockAddr> addr(PyObject* o) {
    // Anything but a string is refused before parse_addr sees it.
    const auto text = refusing_text(o);
    if (!text) return std::nullopt;
    return parse_addr(*text);
}

PyObject* key_ids(std::span<const Key> keys) {
    // Each entry is the text of the key's id; the key bytes themselves never become Python
    // objects.
    return list_of(keys, [](const Key& k) { return str(k.id().text()).release(); });
}

// std::get throws std::bad_variant_access if a field's kind and its slot's pointer type disagree.
template <class T>
T& at(const Slot& s) {
    return *std::get<T*>(s);
}

PyObject* seeds_value(const std::vector<Seed>& seeds) {
    return list_of(seeds, [](const Seed& s) { return str(s.text()).release(); });
}

// Pairs are inserted in order, so for a repeated key the later value wins in the dict.
PyObject* pairs_value(const Pairs& pairs) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& pair : pairs) {
        Ref ko = str(pair.first), vo = str(pair.second);
        // On any failure the Refs release what was built, and the Python error stays set.
        if (!ko || !vo || PyDict_SetItem(dict.get(), ko.get(), vo.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* value_of(const Fields& cf, const FieldDef& d) {
    const Slot s = const_cast<Fields&>(cf).slot(d);  // only read here
    switch (d.kind) {
        case Kind::Name:
        case Kind::Text: return str(at<std::string>(s)).release();
        case Kind::Addr: return str(format_addr(at<SockAddr>(s))).release();
        case Kind::OptAddr: {
            const auto& a = at<std::optional<SockAddr>>(s);
            if (!a) Py_RETURN_NONE;
            return str(format_addr(*a)).release();
        }
        case Kind::Seeds: return seeds_value(at<std::vector<Seed>>(s));
        case Kind::Secs: return seconds_value(at<Duration>(s));
        case Kind::Mapping: return pairs_value(at<Pairs>(s));
        case Kind::KeyIds: return key_ids(at<std::vector<Key>>(s));
        case Kind::Flag: return PyBool_FromLong(at<bool>(s));
        case Kind::Count: return PyLong_FromUnsignedLongLong(at<std::size_t>(s));
        case Kind::Count32: return PyLong_FromUnsignedLong(at<std::uint32_t>(s));
        case Kind::OptCount: {
            const auto& v = at<std::optional<std::size_t>>(s);
            if (!v) Py_RETURN_NONE;
            return PyLong_FromUnsignedLongLong(*v);
        }
        // Keys has no readable value. Returning nullptr with no error tells callers of get that no
        // readable field exists.
        case Kind::Keys: break;
    }
    return nullptr;
}

// T is the slot's type and U the converted value's type, for example optional<SockAddr> filled
// from addr's SockAddr. A nullopt still checks for a set error so that propagating errors stay
// Raised.
template <class T, class U>
Outcome put(const Slot& s, std::optional<U>&& v) {
    if (!v) return refusal();
    at<T>(s) = std::move(*v);
    return Outcome::Ok;
}

// meta_limit: the max_meta_bytes the config will have, which `meta` is read against.
Outcome set_value(Fields& f, const FieldDef& d, PyObject* o, std::uint64_t meta_limit) {
    const Slot s = f.slot(d);
    switch (d.kind) {
        case Kind::Name:
            if (o == Py_None) {
                // None selects a name from default_name instead of refusing.
                at<std::string>(s) = vostrel_net::default_name();
                return Outcome::Ok;
            }
            return put<std::string>(s, refusing_text(o));
        case Kind::Text: return put<std::string>(s, refusing_text(o));
        case Kind::Addr: return put<SockAddr>(s, addr(o));
        case Kind::OptAddr:
            if (o == Py_None) {
                at<std::optional<SockAddr>>(s).reset();
                return Outcome::Ok;
            }
            return put<std::optional<SockAddr>>(s, addr(o));
        case Kind::Seeds: {
            // Filled locally so that a refusal partway through leaves the slot as it was.
            std::vector<Seed> seeds;
            // None stores an empty list.
            if (o != Py_None) {
                // A str is iterable over its characters, so it is refused whole rather than parsed
                // one character per seed.
                if (PyUnicode_Check(o)) return Outcome::Refused;
                const Outcome r = each_item(o, [&](PyObject* item) {
                    const auto t = refusing_text(item);
                    if (!t) return false;
                    auto seed = parse_seed(*t);
                    if (!seed) return false;
                    seeds.push_back(std::move(*seed));
                    return true;
                });
                if (r != Outcome::Ok) return r;
            }
            at<std::vector<Seed>>(s) = std::move(seeds);
            return Outcome::Ok;
        }
        case Kind::Secs: return put<Duration>(s, duration(o));
        case Kind::Mapping:
            if (o == Py_None) {
                at<Pairs>(s).clear();
                return Outcome::Ok;
            }
            // tags receives the final max_meta_bytes; meta_limit holds the keyword's value even
            // when that keyword comes later in the dict.
            return put<Pairs>(s, arguments::tags(o, meta_limit));
        case Kind::Keys: {
            // Keys converted so far wipe themselves when a later item fails.
            std::vector<Key> keys;
            if (o != Py_None) {
                // bytes would iterate as ints and str as characters, so neither counts as a list
                // of keys.
                if (PyUnicode_Check(o) || PyBytes_Check(o)) return Outcome::Refused;
                const Outcome r = each_item(o, [&](PyObject* item) {
                    auto k = arguments::key(item);
                    if (!k) return false;
                    keys.push_back(std::move(*k));
                    return true;
                });
                if (r != Outcome::Ok) return r;
            }
            at<std::vector<Key>>(s) = std::move(keys);
            return Outcome::Ok;
        }
        case Kind::Flag: return put<bool>(s, flag(o));
        case Kind::Count: return put<std::size_t>(s, integer(o));
        case Kind::Count32: return put<std::uint32_t>(s, integer32(o));
        case Kind::OptCount:
            if (o == Py_None) {
                at<std::optional<std::size_t>>(s).reset();
                return Outcome::Ok;
            }
            return put<std::optional<std::size_t>>(s, integer(o));
        case Kind::KeyIds: break;
    }
    // KeyIds is read-only, so writing it ends here as a refusal.
    return Outcome::Refused;
}

}  // namespace

// Returns nullptr with no error when find_field finds no readable field. value_of may also return
// nullptr with an error set.
PyObject* get(const Fields& f, std::string_view name) {
    const FieldDef* d = find_field(name, false);
    return d ? value_of(f, *d) : nullptr;
}

// The max_meta_bytes a config made with these keywords will have: the
// keyword's when it converts, else the field set's. Read before the walk, so
// that `meta` given before it is read against it.
bool final_meta_limit(const Fields& f, PyObject* kwargs, std::uint64_t& out) {
    // Starts from the field set's current value, for replace or the preset default when no keyword
    // overrides it.
    out = f.max_meta_bytes();
    if (!kwargs) return true;
    Ref name = str("max_meta_bytes");
    if (!name) return false;
    Ref given;
    VOSTREL_BEGIN_CRITICAL_SECTION(kwargs);
    // The dict lookup runs inside a critical section; given takes its reference there, before the
    // section ends.
    given = Ref::borrow(PyDict_GetItemWithError(kwargs, name.get()));
    VOSTREL_END_CRITICAL_SECTION();
    // An absent key with no error keeps the field set's value.
    if (!given) return !PyErr_Occurred();
    // For example, with meta first and max_meta_bytes=1024 later, meta is still read against 1024,
    // not the preset's 512. A refused value leaves out unchanged, and integer has already cleared
    // its error.
    if (auto v = integer(given.get())) out = *v;
    return !PyErr_Occurred();  // a refused value is reported when the walk meets it
}

bool apply(Fields& f, PyObject* kwargs) {
    // Overwritten by final_meta_limit before any use.
    std::uint64_t meta_limit = 0;
    if (!final_meta_limit(f, kwargs, meta_limit)) return false;
    if (kwargs) {
        Py_ssize_t pos = 0;
        for (;;) {
            // One entry per critical section; the conversions may run Python code.
            PyObject *k = nullptr, *v = nullptr;
            int more;
            VOSTREL_BEGIN_CRITICAL_SECTION(kwargs);
            more = PyDict_Next(kwargs, &pos, &k, &v);
            if (more) {
                // The references are taken while the dict is locked so that k and v stay alive
                // after the section ends, even if the dict changes meanwhile.
                Py_INCREF(k);
                Py_INCREF(v);
            }
            VOSTREL_END_CRITICAL_SECTION();
            if (!more) break;
            Ref key_ref = Ref::steal(k), value_ref = Ref::steal(v);
            std::string name;
            // Checked before name_text, which expects a str.
            if (!PyUnicode_Check(k)) {
                PyErr_SetString(PyExc_TypeError, "config field names must be strings");
                return false;
            }
            if (!name_text(k, name)) return false;
            // Writable lookup; get passes false for its readable lookup.
            const FieldDef* d = find_field(name, true);
            if (!d) {
                PyErr_SetString(PyExc_TypeError, ("unknown config field " + quoted(name)).c_str());
                return false;
            }
            const Outcome r = set_value(f, *d, v, meta_limit);
            if (r == Outcome::Raised) return false;  // the iterator's own exception
            if (r == Outcome::Refused) {
                // Refused conversions leave no error set, so the ConfigError naming the field is
                // the only one raised.
                config_error(d->name, rejection(d->kind));
                return false;
            }
        }
    }
    // Individual fields may each pass yet conflict with one another; build checks them together
    // and reports one field and reason.
    auto built = f.build(false);
    if (!built) {
        config_error(built.error().field, built.error().reason);
        return false;
    }
    return true;
}

// The Python class.
namespace {

// tp_alloc only zeroes memory, so fields is constructed by placement new in wrap and destroyed
// explicitly in config_dealloc.
struct ConfigObject {
    PyObject_HEAD
    Fields fields;
};

Fields& fields(PyObject* self) { return reinterpret_cast<ConfigObject*>(self)->fields; }

PyObject* wrap(PyTypeObject* type, Fields&& f) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // Runs after tp_alloc succeeds; before this point fields holds no object.
    new (&fields(self)) Fields(std::move(f));
    return self;
}

// The type is read before freeing. An instance of this heap type holds a reference to its type,
// which is released last.
void config_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    fields(self).~Fields();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// A new Config from `base` and the keyword overrides.
PyObject* create(PyTypeObject* type, Fields base, const char* what, PyObject* args, PyObject* kwargs) {
    if (args && PyTuple_GET_SIZE(args) != 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", what);
        return nullptr;
    }
    // A non-dict kwargs object would break the PyDict calls in apply.
    if (kwargs && !PyDict_Check(kwargs)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'fields' must be a dict", what);
        return nullptr;
    }
    if (!apply(base, kwargs)) return nullptr;  // `base` is this call's own copy
    return wrap(type, std::move(base));
}

PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Config(**fields) starts from the Lan preset, the same as Config.lan(**fields).
    return guard([&] { return create(type, Fields::preset(Preset::Lan), "Config", args, kwargs); });
}

// METH_CLASS passes the class object as cls, so the instance is created as that type.
PyObject* preset_method(PyObject* cls, Preset p, const char* what, PyObject* args, PyObject* kwargs) {
    return guard(
        [&] { return create(reinterpret_cast<PyTypeObject*>(cls), Fields::preset(p), what, args, kwargs); });
}

PyObject* lan(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return preset_method(cls, Preset::Lan, "lan", args, kwargs);
}
PyObject* wan(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return preset_method(cls, Preset::Wan, "wan", args, kwargs);
}
PyObject* local(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return preset_method(cls, Preset::Local, "local", args, kwargs);
}

PyObject* replace(PyObject* self, PyObject* args, PyObject* kwargs) {
    // fields(self) is copied into create's by-value parameter, so self keeps its values whatever
    // the overrides do.
    return guard([&] { return create(Py_TYPE(self), fields(self), "replace", args, kwargs); });
}

// Instances have no dict, so the names are listed here by hand: every field except the write-only
// keys, then the preset property and the methods.
PyObject* dir_impl() {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    auto add = [&](const char* n) {
        Ref s = Ref::steal(PyUnicode_FromString(n));
        return s && PyList_Append(list.get(), s.get()) == 0;
    };
    for (const auto& d : field_defs())
        if (d.kind != Kind::Keys && !add(d.name)) return nullptr;
    for (const char* n : {"preset", "replace", "lan", "wan", "local"})
        if (!add(n)) return nullptr;
    return list.release();
}

PyObject* config_dir(PyObject*, PyObject*) {
    return guard([&] { return dir_impl(); });
}

PyObject* get_preset(PyObject* self, void*) {
    return PyUnicode_FromString(preset_text(fields(self).which()));
}

PyObject* field_or_error(PyObject* self, PyObject* name) {
    std::string n;
    if (!name_text(name, n)) return nullptr;
    // Handled before get so that reading keys gives this message instead of "no field".
    if (n == "keys") {
        PyErr_SetString(PyExc_AttributeError, "keys are never readable from a config; read key_ids instead");
        return nullptr;
    }
    if (PyObject* v = get(fields(self), n)) return v;
    // An error raised while converting the value propagates; only "not found" becomes
    // AttributeError.
    if (PyErr_Occurred()) return nullptr;
    PyErr_SetString(PyExc_AttributeError, ("Config has no field " + quoted(n)).c_str());
    return nullptr;
}

PyObject* getattro_impl(PyObject* self, PyObject* name) {
    // An instance has no dict, so ordinary lookup finds only what the type
    // has; a name the type lacks goes to the fields without first raising
    // and clearing an AttributeError.
    if (PyUnicode_Check(name) && !_PyType_Lookup(Py_TYPE(self), name)) return field_or_error(self, name);
    PyObject* found = PyObject_GenericGetAttr(self, name);
    // Errors other than AttributeError, and found attributes, are returned as they are.
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return field_or_error(self, name);
}

PyObject* config_getattro(PyObject* self, PyObject* name) {
    return guard([&] { return getattro_impl(self, name); });
}

// These fields appear in repr even when they equal the preset's value.
bool always_shown(std::string_view n) {
    return n == "name" || n == "bind" || n == "cluster" || n == "seeds" || n == "key_ids";
}

// Compares each readable field with a fresh instance of the same preset and shows only differing
// values plus the always-shown ones. For example, a wan config with probe_interval 2.0 gives
// Config.wan(name=..., bind=..., cluster=..., seeds=..., key_ids=..., probe_interval=2.0).
PyObject* repr_impl(PyObject* self) {
    const Fields& f = fields(self);
    const Fields base = Fields::preset(f.which());
    Ref parts = Ref::steal(PyList_New(0));
    if (!parts) return nullptr;
    for (const auto& d : field_defs()) {
        if (d.kind == Kind::Keys) continue;
        Ref mine = Ref::steal(get(f, d.name));
        if (!mine) return nullptr;
        if (!always_shown(d.name)) {
            Ref theirs = Ref::steal(get(base, d.name));
            if (!theirs) return nullptr;
            // The comparison uses the Python values, so a Secs field is compared as floats; an
            // error in the comparison aborts the repr.
            const int same = PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ);
            if (same < 0) return nullptr;
            if (same) continue;
        }
        // %R inserts the repr of the value, so strings appear quoted.
        Ref part = Ref::steal(PyUnicode_FromFormat("%s=%R", d.name, mine.get()));
        if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    Ref joined = Ref::steal(PyUnicode_Join(sep.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("Config.%s(%U)", preset_text(f.which()), joined.get());
}

PyObject* config_repr(PyObject* self) {
    return guard([&] { return repr_impl(self); });
}

// Each docstring begins with a signature line ending in "--", which gives help() and inspect the
// signature.
PyMethodDef methods[] = {
    {"lan", as_cfunction(lan), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "lan($cls, **fields)\n--\n\nOne datacenter or VPC. Binds `0.0.0.0:7946` and needs `keys`."},
    {"wan", as_cfunction(wan), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "wan($cls, **fields)\n--\n\nRegions, edge sites and flaky links: probes every 5 s with a 3 s timeout, slower\n"
     "suspicion and push-pull every 60 s. Binds `0.0.0.0:7946` and needs `keys`."},
    {"local", as_cfunction(local), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "local($cls, **fields)\n--\n\nTests and demos on one host: probes every 200 ms and no TCP fallback ping. Binds\n"
     "`127.0.0.1:7946` and runs without keys while it binds loopback."},
    {"replace", as_cfunction(replace), METH_VARARGS | METH_KEYWORDS,
     "replace($self, **fields)\n--\n\nA copy with the given fields changed, validated like a new config."},
    {"__dir__", config_dir, METH_NOARGS, "__dir__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only: no setter is given.
PyGetSetDef getset[] = {
    {"preset", get_preset, nullptr,
     "The preset this config started from: `\"lan\"`, `\"wan\"` or `\"local\"`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Everything before the first blank line after "--" is read as the signature.
const char CLASS_DOC[] =
    "Config(**fields)\n--\n\n"
    "Settings for a cluster node, validated as a whole when built.\n"
    "\n"
    "Pick a preset with `Config.lan()`, `Config.wan()` or `Config.local()` and override fields by\n"
    "keyword. Configs are frozen; `replace()` returns a changed copy. Durations are seconds as a\n"
    "float, or a `datetime.timedelta`. A bad value raises `ConfigError`, a `ValueError` naming the\n"
    "field, before any socket opens."
    // The fields, which __getattr__ serves: help() has no other place to list them.
    "\n"
    "\nFields, given as keywords and read as attributes (in brackets: the default where the presets\n"
    "agree):"
    "\n"
    "\nname: this node's name, 1 to 64 bytes, unique in the cluster (None: a generated one)"
    "\nbind: the UDP and TCP address: an IP address and a port (port 0: any free one)"
    "\nadvertise: the address peers dial when it is not the bound one, or None"
    "\ncluster: the cluster label every packet is bound to (\"default\")"
    "\nseeds: \"host:port\" texts (an IP or a DNS name), joined at start and at each rejoin"
    "\nresolve_timeout: how long the seeds' names may take to resolve (30 s)"
    "\nmeta: this node's metadata, str to str"
    "\nkeys: write-only: 32-byte keys as bytes or base64 text, the first in use"
    "\nkey_ids: read-only: the ids of `keys`, 8 hex digits each"
    "\ninsecure_plaintext: run without keys (False; logs a warning at every start)"
    "\nprobe_interval: how often one member is probed (lan 1 s, wan 5 s, local 0.2 s)"
    "\nprobe_timeout: how long a probe waits for its ack (lan 0.5 s, wan 3 s, local 0.1 s)"
    "\nindirect_checks: members asked to probe on this node's behalf (3)"
    "\ntcp_fallback_ping: also probe over TCP when UDP probes fail (local: False)"
    "\nsuspicion_mult: the suspicion timeout in probe intervals, scaled by the cluster size (4)"
    "\nsuspicion_max_mult: the upper suspicion timeout, as a multiple of the lower (6)"
    "\nexpected_confirmations: independent suspicions that shorten the timeout to its minimum (3)"
    "\nawareness_max: how far a node that misses its own deadlines slows down (8)"
    "\nlocal_health: slow down while this node itself misses its deadlines (True)"
    "\nnacks: ask indirect-probe helpers to say when they heard nothing (True)"
    "\ndynamic_suspicion: let confirmations shorten suspicion timeouts (True)"
    "\nbuddy_system: send a suspected member its suspicion with the probe (True)"
    "\ndead_reclaim: how long a dead member's name stays reserved (30 s)"
    "\ngossip_interval: how often changes are gossiped (lan 0.2 s, wan 0.5 s)"
    "\ngossip_nodes: members gossiped to per round (3)"
    "\ngossip_to_the_dead: how long dead members still receive gossip (30 s)"
    "\nretransmit_mult: each change goes out at most mult x digits(cluster size) times (4)"
    "\npush_pull_interval: full state exchange with one member (lan 30 s, wan 60 s, local 15 s)"
    "\nreconnect_interval: state exchange with a dead member, to heal partitions (30 s)"
    "\nrejoin_interval: join the seeds again while alone (60 s; 0: never)"
    "\nudp_max_payload: the largest datagram in bytes (1400)"
    "\nmax_stream_frame: the largest TCP frame in bytes (8388608)"
    "\nmax_meta_bytes: the largest encoded metadata in bytes (512)"
    "\ntcp_timeout: the limit of one TCP exchange (10 s)"
    "\ntcp_header_timeout: how soon an inbound connection must show its first header (1 s)"
    "\nmax_inbound_streams: inbound TCP connections at once (64)"
    "\nmax_inbound_streams_per_ip: inbound TCP connections at once from one address (16)"
    "\nmax_inbound_bytes_per_ip: bytes of incomplete frames one address may hold (None: one frame)"
    "\njoin_retries: attempts per seed at a join (3)"
    "\nmax_members: the largest member table (8192)"
    "\nmax_new_members_per_packet: unknown members one packet may add (1024)"
    "\nmax_user_message: the largest direct message in bytes (65536)"
    "\nmax_user_broadcast: the largest broadcast in bytes (256)"
    "\nuser_broadcast_queue: broadcasts queued for gossip (256)"
    "\nevent_buffer: events queued per subscription (1024)"
    "\nruntime_threads: worker threads of the process's one runtime; the first start decides (1)";

// There is no setattro slot, and instances have no dict.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(config_getattro)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {0, nullptr},
};

// Not a base type: nothing may add attributes or state to a Config.
PyType_Spec spec = {
    "vostrel.Config",
    static_cast<int>(sizeof(ConfigObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

// Creates a separate type for each module instance, tied to that module.
PyObject* make_type(PyObject* module) { return PyType_FromModuleAndSpec(module, &spec, nullptr); }

const Fields* fields_of(PyObject* obj) {
    // Every Config type, of any module instance, shares this dealloc.
    if (!obj || Py_TYPE(obj)->tp_dealloc != config_dealloc) return nullptr;
    return &fields(obj);
}

}  // namespace vostrel_py::config
