// Members, events, metadata and seeds between their native and Python forms.
#include "py/node.hpp"

namespace vostrel_py::node {

namespace {

using vostrel_net::events::Event;

// The `o` of a tuple slot: a new reference, or None for an absent value.
template <class T, class F>
PyObject* or_none(const std::optional<T>& v, F make) {
    if (!v) return Py_NewRef(Py_None);
    return make(*v);
}

PyObject* text(std::string_view s) { return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr); }

}  // namespace

PyObject* to_python(const Pairs& pairs) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        Ref k = Ref::steal(text(pairs[i].first));
        if (!k) return nullptr;
        Ref v = Ref::steal(text(pairs[i].second));
        if (!v) return nullptr;
        PyObject* t = PyTuple_Pack(2, k.get(), v.get());
        if (!t) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

PyObject* to_python(const RawMember& m) {
    Ref name = Ref::steal(text(m.name));
    if (!name) return nullptr;
    Ref addr = Ref::steal(text(m.addr));
    if (!addr) return nullptr;
    Ref meta = Ref::steal(to_python(m.meta));
    if (!meta) return nullptr;
    return Py_BuildValue("(OOiIOK)", name.get(), addr.get(), int(m.state), static_cast<unsigned int>(m.incarnation),
                         meta.get(), static_cast<unsigned long long>(m.epoch));
}

PyObject* to_python(const RawEvent& e) {
    Ref kind = Ref::steal(PyUnicode_FromString(e.kind));
    if (!kind) return nullptr;
    Ref member = Ref::steal(or_none(e.member, [](const RawMember& m) { return to_python(m); }));
    if (!member) return nullptr;
    Ref previous = Ref::steal(or_none(e.previous, [](const Pairs& p) { return to_python(p); }));
    if (!previous) return nullptr;
    Ref addr = Ref::steal(or_none(e.addr, [](const std::string& a) { return text(a); }));
    if (!addr) return nullptr;
    Ref lost = Ref::steal(or_none(e.lost, [](std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); }));
    if (!lost) return nullptr;
    Ref message = Ref::steal(or_none(e.message, [](const std::pair<std::vector<std::uint8_t>, bool>& m) -> PyObject* {
        // Not "y#": an empty vector's data() may be null, which it turns into None.
        Ref data = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.first.data()),
                                                        static_cast<Py_ssize_t>(m.first.size())));
        if (!data) return nullptr;
        return PyTuple_Pack(2, data.get(), m.second ? Py_True : Py_False);
    }));
    if (!message) return nullptr;
    return PyTuple_Pack(6, kind.get(), member.get(), previous.get(), addr.get(), lost.get(), message.get());
}

Result<std::vector<std::uint8_t>> Inner::encode(const Pairs& pairs, std::uint64_t limit) {
    auto bytes = encode_meta(pairs, limit);
    if (bytes) return std::move(*bytes);
    switch (bytes.error()) {
        case MetaRefusal::EmptyKey:
            return vostrel_platform::unexpected(KError::bad_argument("meta", "keys must be non-empty"));
        case MetaRefusal::RepeatedKey:
            return vostrel_platform::unexpected(KError::bad_argument("meta", config::REPEATED_META_KEY));
        case MetaRefusal::TooLarge: break;
    }
    return vostrel_platform::unexpected(KError(vostrel_net::Error(vostrel_net::Error::MetaTooLarge)));
}

bool parse_seeds(PyObject* texts, std::optional<std::vector<Seed>>& out) {
    out.reset();
    if (texts == Py_None) return true;
    if (PyUnicode_Check(texts) || !PySequence_Check(texts)) {
        PyErr_Format(PyExc_TypeError, "seeds must be a sequence of str or None, not %.200s", Py_TYPE(texts)->tp_name);
        return false;
    }
    // A private copy: the caller's list may change while we read it.
    Ref items = Ref::steal(PySequence_Tuple(texts));
    if (!items) return false;
    std::vector<Seed> seeds;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    seeds.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "seeds must be a sequence of str, not a sequence holding %.200s",
                         Py_TYPE(item)->tp_name);
            return false;
        }
        std::string s;
        if (!utf8(item, s)) return false;
        auto seed = Seed::from_str(s);
        if (!seed) {
            const std::string message =
                "seed " + quoted(seed.error()) + " is not \"host:port\" with an IP address or a DNS name";
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return false;
        }
        seeds.push_back(std::move(*seed));
    }
    out = std::move(seeds);
    return true;
}

bool parse_changes(PyObject* changes, Changes& out) {
    out.clear();
    Py_ssize_t pos = 0;
    for (;;) {
        // One entry at a time under the dict's lock; the texts are read
        // outside it.
        Ref key, value;
        bool more = false;
        VOSTREL_BEGIN_CRITICAL_SECTION(changes);
        PyObject *k = nullptr, *v = nullptr;
        more = PyDict_Next(changes, &pos, &k, &v) != 0;
        if (more) {
            key = Ref::borrow(k);
            value = Ref::borrow(v);
        }
        VOSTREL_END_CRITICAL_SECTION();
        if (!more) return true;
        if (!PyUnicode_Check(key.get())) {
            PyErr_Format(PyExc_TypeError, "meta keys must be str, not %.200s", Py_TYPE(key.get())->tp_name);
            return false;
        }
        std::string k_text;
        if (!utf8(key.get(), k_text)) return false;
        if (value.get() == Py_None) {
            out.emplace_back(std::move(k_text), std::nullopt);
        } else if (PyUnicode_Check(value.get())) {
            std::string v_text;
            if (!utf8(value.get(), v_text)) return false;
            out.emplace_back(std::move(k_text), std::move(v_text));
        } else {
            const std::string message = "meta value for " + quoted(k_text) + " must be a str or None";
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return false;
        }
    }
}

}  // namespace vostrel_py::node
