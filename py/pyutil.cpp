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

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace vostrel_py
