// Members, events and metadata in their Python forms, and metadata encoded
// as the Python API reports its refusals.
#include "py/node.hpp"

namespace vostrel_py::node {

namespace {

using vostrel_net::events::Event;

// The `o` of a tuple slot: a new reference, or None for an absent value.
template <class T, class F>
PyObject* or_none(const std::optional<T>& v, F make) {
    // Py_NewRef gives None its own reference, so each slot owns what it holds whether the value
    // was present or not.
    if (!v) return Py_NewRef(Py_None);
    return make(*v);
}

// Decodes strictly as UTF-8: bytes that are not valid UTF-8 give null with a Python exception set,
// and each caller below returns null at once.
PyObject* text(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

}  // namespace

// A list of (key, value) string tuples in the order of the pairs.
PyObject* to_python(const Pairs& pairs) {
    return list_of(pairs, [](const std::pair<std::string, std::string>& pair) -> PyObject* {
        Ref k = Ref::steal(text(pair.first));
        if (!k) return nullptr;
        Ref v = Ref::steal(text(pair.second));
        if (!v) return nullptr;
        // PyTuple_Pack adds its own references to k and v rather than taking theirs.
        return PyTuple_Pack(2, k.get(), v.get());
    });
}

PyObject* to_python(const RawMember& m) {
    Ref name = Ref::steal(text(m.name));
    if (!name) return nullptr;
    Ref addr = Ref::steal(text(m.addr));
    if (!addr) return nullptr;
    Ref meta = Ref::steal(to_python(m.meta));
    if (!meta) return nullptr;
    // Builds (name, addr, state as int, incarnation as unsigned int, meta, epoch as unsigned long
    // long); "O" adds a reference of its own.
    return Py_BuildValue("(OOiIOK)", name.get(), addr.get(), int(m.state),
                         static_cast<unsigned int>(m.incarnation), meta.get(),
                         static_cast<unsigned long long>(m.epoch));
}

PyObject* to_python(const RawEvent& e) {
    Ref kind = Ref::steal(PyUnicode_FromString(e.kind));
    if (!kind) return nullptr;
    // Each absent optional becomes None through or_none, so the tuple always has six slots. The
    // first conversion that fails returns null.
    Ref member = Ref::steal(or_none(e.member, [](const RawMember& m) { return to_python(m); }));
    if (!member) return nullptr;
    Ref previous = Ref::steal(or_none(e.previous, [](const Pairs& p) { return to_python(p); }));
    if (!previous) return nullptr;
    Ref addr = Ref::steal(or_none(e.addr, [](const std::string& a) { return text(a); }));
    if (!addr) return nullptr;
    Ref lost = Ref::steal(or_none(e.lost, [](std::uint64_t n) { return PyLong_FromUnsignedLongLong(n); }));
    if (!lost) return nullptr;
    Ref message =
        Ref::steal(or_none(e.message, [](const std::pair<std::vector<std::uint8_t>, bool>& m) -> PyObject* {
            // Not "y#": an empty vector's data() may be null, which it turns into None.
            Ref data = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(m.first.data()),
                                                            static_cast<Py_ssize_t>(m.first.size())));
            if (!data) return nullptr;
            // The message becomes (bytes, flag) with the flag as Python's True or False.
            return PyTuple_Pack(2, data.get(), m.second ? Py_True : Py_False);
        }));
    if (!message) return nullptr;
    // The slots are (kind, member, previous, addr, lost, message); for example, an event that
    // carries only a member gives (kind, member tuple, None, None, None, None).
    return PyTuple_Pack(6, kind.get(), member.get(), previous.get(), addr.get(), lost.get(), message.get());
}

// Wraps encode_meta and turns each refusal into the error the Python API raises. An empty or
// repeated key becomes a bad argument naming "meta"; a mapping over limit becomes the net layer's
// MetaTooLarge.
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
    // Reached for TooLarge, the only case that breaks out of the switch instead of returning.
    return vostrel_platform::unexpected(KError(vostrel_net::Error(vostrel_net::Error::MetaTooLarge)));
}

}  // namespace vostrel_py::node
