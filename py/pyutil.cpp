#include "py/pyutil.hpp"

#include <cstdio>

namespace vostrel_py {

std::string repr(PyObject* o) {
    Ref r = Ref::steal(PyObject_Repr(o));
    std::string out;
    if (!r || !utf8(r.get(), out)) {
        PyErr_Clear();
        return "<?>";
    }
    return out;
}

namespace {

// Appends c escaped when it is a control character; false when it is not.
bool append_control(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
                return true;
            }
            return false;
    }
}

}  // namespace

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (!append_control(out, c)) out += static_cast<char>(c);
    }
    out += '"';
    return out;
}

void append_escaped_controls(std::string& out, std::string_view s) {
    for (unsigned char c : s)
        if (!append_control(out, c)) out += static_cast<char>(c);
}

}  // namespace vostrel_py
