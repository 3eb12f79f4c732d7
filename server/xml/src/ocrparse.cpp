// Parsing and file handling of OCR result files.
//
// The result files are written by an outside engine and travel through
// storage folders, so they get the protections of client XML: a document
// type declaration is refused (no entity can be declared, expanded or
// fetched), the depth and the size are limited.
#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include "expattree.h"
#include "ocr.h"
#include "vk/pyutil.h"
#include "vk/pyclass.h"

namespace vkxml::ocr {

namespace {

// Single-byte encodings that expat does not know itself (windows-1252 and
// the like) are mapped through the runtime's codecs, as its own expat
// binding does; multi-byte ones are refused.
int XMLCALL on_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    py::gil_scoped_acquire gil;
    try {
        std::string all(256, '\0');
        for (int i = 0; i < 256; ++i) all[size_t(i)] = static_cast<char>(i);
        PyObject* u = PyUnicode_Decode(all.data(), 256, name, "replace");
        if (!u) throw py::error_already_set();
        py::object text = py::reinterpret_steal<py::object>(u);
        if (PyUnicode_GET_LENGTH(u) != 256) return XML_STATUS_ERROR;
        for (int i = 0; i < 256; ++i) {
            Py_UCS4 ch = PyUnicode_READ_CHAR(u, i);
            info->map[i] = ch == 0xFFFD ? -1 : static_cast<int>(ch);
        }
        info->data = nullptr;
        info->convert = nullptr;
        info->release = nullptr;
        return XML_STATUS_OK;
    } catch (py::error_already_set&) {
        // no rethrow: expat calls this; the parse fails on the status
        PyErr_Clear();
        return XML_STATUS_ERROR;
    }
}

[[noreturn]] void raise_os_error(const std::string& path) {
    py::bytes p(path);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p.ptr());
    throw py::error_already_set();
}

// per-process: a parser's buffers, kept per thread for its next document
thread_local std::unique_ptr<Tree> t_spare;

}  // namespace

Doc::Doc() {
    if (t_spare) {
        tree = std::move(*t_spare);
        t_spare.reset();
    }
}

Doc::~Doc() {
    if (!t_spare && tree.buf.capacity() <= (size_t(32) << 20)) {
        tree.clear();
        t_spare = std::make_unique<Tree>(std::move(tree));
    }
}

void parse(std::string_view bytes, Doc& out) {
    Limits lim = limits();
    if (static_cast<Py_ssize_t>(bytes.size()) > lim.max_size || bytes.size() > 0x7FFFFFF0u)
        raise_parse_error("document too large (" + std::to_string(bytes.size()) + " bytes)", 0, 1,
                          0);
    XML_Parser p = out.full_names ? XML_ParserCreateNS(nullptr, '}') : XML_ParserCreate(nullptr);
    if (!p) throw std::bad_alloc();
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> own(p, XML_ParserFree);
    std::random_device rd;
    XML_SetHashSalt(p, (static_cast<unsigned long>(rd()) << 16) ^ rd());
    TreeParse c{&out.tree, p, {}, lim.max_depth, out.full_names};
    set_tree_handlers(p, c);
    XML_SetUnknownEncodingHandler(p, on_unknown_encoding, nullptr);
    // Room for a typical result file without growing: UTF-16 takes about
    // as many bytes as the tree's UTF-8 with its expanded names.
    out.tree.nodes.reserve(bytes.size() / 48 + 4);
    out.tree.attrs.reserve(bytes.size() / 32 + 4);
    out.tree.buf.reserve(bytes.size() + 64);
    XML_Status st = XML_STATUS_OK;
    {
        // In pieces: expat copies what it is given into a buffer of its own.
        py::gil_scoped_release nogil;
        constexpr size_t kPiece = 1 << 16;
        size_t off = 0;
        do {
            size_t n = std::min(kPiece, bytes.size() - off);
            bool last = off + n == bytes.size();
            st = XML_Parse(p, bytes.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
            off += n;
        } while (st == XML_STATUS_OK && off < bytes.size());
    }
    if (st != XML_STATUS_OK) {
        if (c.aborted) raise_parse_error(c.why, XML_ERROR_ABORTED, c.line, c.column);
        XML_Error code = XML_GetErrorCode(p);
        raise_parse_error(XML_ErrorString(code), code, XML_GetCurrentLineNumber(p),
                          XML_GetCurrentColumnNumber(p));
    }
    if (out.tree.nodes.empty()) raise_parse_error("no element found", XML_ERROR_NO_ELEMENTS, 1, 0);
}

// ------------------------------------------------------------------- files

bool is_regular_file(py::handle path) {
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) &&
        !PyObject_HasAttrString(path.ptr(), "__fspath__"))
        return false;
    try {
        std::string p = fs_path(path);
        if (p.find('\0') != std::string::npos) return false;
        struct stat st;
        int rc;
        {
            py::gil_scoped_release nogil;
            rc = ::stat(p.c_str(), &st);
        }
        return rc == 0 && S_ISREG(st.st_mode);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return false;
    }
}

std::string fs_path(py::handle path) {
    PyObject* b = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &b)) throw py::error_already_set();
    py::bytes owned = py::reinterpret_steal<py::bytes>(b);
    return std::string(owned);
}

std::string read_file(const std::string& path) {
    std::string data;
    read_file(path, data);
    return data;
}

void read_file(const std::string& path, std::string& data) {
    data.clear();
    // Never more than a document may have: a huge file is refused, not read.
    const size_t max = static_cast<size_t>(std::min<Py_ssize_t>(limits().max_size, 0x7FFFFFF0));
    bool too_large = false;
    int err = 0;
    {
        py::gil_scoped_release nogil;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
        } else {
            struct stat st;
            if (::fstat(fd, &st) == 0 && st.st_size > 0)
                data.reserve(std::min(size_t(st.st_size), max + 1));
            char buf[1 << 16];
            while (!too_large) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                if (n == 0) break;
                data.append(buf, size_t(n));
                too_large = data.size() > max;
            }
            ::close(fd);
        }
    }
    if (err) {
        errno = err;
        raise_os_error(path);
    }
    if (too_large) {
        data.clear();
        raise_parse_error("document too large (more than " + std::to_string(max) + " bytes)", 0, 1,
                          0);
    }
}

std::string write_temp_beside(const std::string& target, std::string_view data) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmp = dir + "." + base + ".XXXXXX";
    int err = 0;
    {
        py::gil_scoped_release nogil;
        int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) {
            err = errno;
        } else {
            // The stored file keeps the permissions it had; a new one gets
            // those of an ordinary new file.
            struct stat st;
            mode_t mode;
            if (::stat(target.c_str(), &st) == 0) {
                mode = st.st_mode & 07777;
            } else {
                mode_t um = ::umask(0);
                ::umask(um);
                mode = 0666 & ~um;
            }
            size_t off = 0;
            while (off < data.size() && !err) {
                ssize_t n = ::write(fd, data.data() + off, data.size() - off);
                if (n < 0) {
                    if (errno != EINTR) err = errno;
                } else {
                    off += size_t(n);
                }
            }
            if (!err && ::fchmod(fd, mode) != 0) err = errno;
            if (!err && ::fsync(fd) != 0) err = errno;
            if (::close(fd) != 0 && !err) err = errno;
            if (err) ::unlink(tmp.c_str());
        }
    }
    if (err) {
        errno = err;
        raise_os_error(tmp);
    }
    return tmp;
}

void rename_over(const std::string& tmp, const std::string& target) {
    int err = 0;
    {
        py::gil_scoped_release nogil;
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            err = errno;
            ::unlink(tmp.c_str());
        }
    }
    if (err) {
        errno = err;
        raise_os_error(target);
    }
}

void discard(const std::string& path) noexcept { ::unlink(path.c_str()); }

void remove_ns(py::handle path) {
    std::string p = fs_path(path);
    std::string raw = read_file(p);
    int order = 0;  // the byte-order mark decides; none means little-endian
    PyObject* u =
        PyUnicode_DecodeUTF16(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict", &order);
    if (!u) throw py::error_already_set();
    py::str text = py::reinterpret_steal<py::str>(u);
    py::str tag(std::string("<document xmlns=\"") + kDocumentNs + "\" xmlns:xsi=\"" + kXsiNs +
                "\">");
    if (!vk::contains(text, tag)) return;
    PyObject* r = PyUnicode_Replace(text.ptr(), tag.ptr(), py::str("<document>").ptr(), -1);
    if (!r) throw py::error_already_set();
    py::object replaced = py::reinterpret_steal<py::object>(r);
    PyObject* enc = PyUnicode_AsEncodedString(replaced.ptr(), "utf-16-le", "strict");
    if (!enc) throw py::error_already_set();
    py::bytes body = py::reinterpret_steal<py::bytes>(enc);
    std::string out("\xFF\xFE", 2);
    out.append(std::string_view(body));
    rename_over(write_temp_beside(p, out), p);
}

// ------------------------------------------------------------- tree walks

std::vector<int32_t> root_children(const Tree& t, std::string_view tag) {
    std::vector<int32_t> out;
    for (int32_t c = t.nodes[0].first; c >= 0; c = t.nodes[c].next)
        if (t.tag(t.nodes[c]) == tag) out.push_back(c);
    return out;
}

std::vector<int32_t> find_pages(const Tree& t, bool* namespaced) {
    std::vector<int32_t> pages = root_children(t, std::string("{") + kDocumentNs + "}page");
    if (namespaced) *namespaced = !pages.empty();
    if (pages.empty()) pages = root_children(t, "page");
    return pages;
}

// ----------------------------------------------------------------- values

py::str decode(std::string_view utf8) {
    PyObject* o = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

bool int_of(std::string_view s, py::object& out) {
    // Plain digits with an optional minus: exact and quick.
    if (!s.empty() && s.size() < 19 && s[0] != '+') {
        long long v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
            out = py::reinterpret_steal<py::object>(PyLong_FromLongLong(v));
            return true;
        }
    }
    py::str text = decode(s);
    PyObject* o = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!o) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = py::reinterpret_steal<py::object>(o);
    return true;
}

py::object truncated(double product) {
    if (std::isnan(product))
        vk::raise_with(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(product)) {
        vk::raise_with(PyExc_OverflowError, "cannot convert float infinity to integer");
    }
    double t = std::trunc(product);
    PyObject* o = std::fabs(t) < 9.0e18 ? PyLong_FromLongLong(static_cast<long long>(t))
                                        : PyLong_FromDouble(t);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object make_box(py::object l, py::object t, py::object r, py::object b) {
    PyObject* box = PyList_New(2);
    if (!box) throw py::error_already_set();
    PyList_SET_ITEM(box, 0, PyTuple_Pack(2, l.ptr(), t.ptr()));
    PyList_SET_ITEM(box, 1, PyTuple_Pack(2, r.ptr(), b.ptr()));
    py::object out = py::reinterpret_steal<py::object>(box);
    if (!PyList_GET_ITEM(box, 0) || !PyList_GET_ITEM(box, 1)) throw py::error_already_set();
    return out;
}

namespace {
py::object sub(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
bool text_is(py::handle o, const char* s) {
    int r = PyObject_RichCompareBool(o.ptr(), py::str(s).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
}  // namespace

py::object calcrepos(py::handle absposition, py::handle orientation, py::handle sizex,
                     py::handle sizey) {
    if (text_is(orientation, "0")) return py::reinterpret_borrow<py::object>(absposition);
    const bool o270 = text_is(orientation, "270");
    const bool o90 = !o270 && text_is(orientation, "90");
    const bool o180 = !o270 && !o90 && text_is(orientation, "180");
    if (!o270 && !o90 && !o180) return py::none();
    py::object tl = absposition[py::int_(0)], br = absposition[py::int_(1)];
    py::object l = tl[py::int_(0)], t = tl[py::int_(1)], r = br[py::int_(0)], b = br[py::int_(1)];
    if (o270) return make_box(sub(sizex, b), l, sub(sizex, t), r);
    if (o90) return make_box(t, sub(sizey, r), b, sub(sizey, l));
    return make_box(sub(sizex, r), sub(sizey, b), sub(sizex, l), sub(sizey, t));
}

}  // namespace vkxml::ocr
