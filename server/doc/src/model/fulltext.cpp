// The full text of a document, page by page.  Each page is kept as an
// in-memory byte stream holding the page text in the object's encoding, so
// that the object travels in the XML object format as a list of streams plus
// the encoding's name.  Text goes in and out as str, pages joined by form
// feeds.
#include <vector>

#include "ops_common.h"
#include "vk/pyclass.h"

namespace vkdoc::ops {

namespace {

const char* const kPages = "_ftx";
const std::string kEncoding = vk::mangle("VelkornFulltext", "encoding");

py::list pages(py::handle self) {
    py::object l = get(self, kPages);
    if (!PyList_Check(l.ptr())) vk::raise_with(PyExc_TypeError, "page list is not a list");
    return py::reinterpret_borrow<py::list>(l);
}

// The index check shared by reads, writes, deletes and inserts: a plain int
// (not a bool, not a slice), not negative, below the number of pages (at most
// equal to it for an insert).
Py_ssize_t checked_index(py::handle self, py::handle index, bool insert) {
    if (!PyLong_CheckExact(index.ptr())) vk::raise_with(PyExc_TypeError);
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        vk::raise_with(PyExc_IndexError);
    }
    Py_ssize_t n = PyList_GET_SIZE(pages(self).ptr());
    if (i < 0 || (insert ? i > n : i >= n)) vk::raise_with(PyExc_IndexError);
    return i;
}

// One stream per form-feed piece of `value`, encoded in replacing mode; all
// are made before the caller changes anything, so a bad value or an unknown
// encoding leaves the object as it was.
std::vector<py::object> page_streams(py::handle self, py::handle value) {
    py::object pieces = value.attr("split")("\f");
    py::object enc = get(self, kEncoding);
    py::object bytesio = module_attr("io").attr("BytesIO");
    std::vector<py::object> out;
    for (py::handle piece : pieces) {
        py::object raw = piece.attr("encode")(enc, "replace");
        py::object s = bytesio();
        s.attr("write")(raw);
        out.push_back(std::move(s));
    }
    return out;
}

void insert_at(py::list& l, Py_ssize_t i, py::handle v) {
    if (PyList_Insert(l.ptr(), i, v.ptr()) != 0) throw py::error_already_set();
}

// The text of one page: the stream's whole content, decoded strictly.
py::object page_text(py::handle self, py::handle stream) {
    return stream.attr("getvalue")().attr("decode")(get(self, kEncoding), "strict");
}

py::object read_page(py::handle self, py::handle index) {
    Py_ssize_t i = checked_index(self, index, false);
    return page_text(self, pages(self)[i]);
}

void write_page(py::handle self, py::handle index, py::handle value) {
    Py_ssize_t i = checked_index(self, index, false);
    auto streams = page_streams(self, value);
    py::list l = pages(self);
    for (size_t k = 0; k < streams.size(); ++k) {
        if (k == 0) {
            if (PyList_SetItem(l.ptr(), i, streams[0].inc_ref().ptr()) != 0)
                throw py::error_already_set();
        } else {
            insert_at(l, i + Py_ssize_t(k), streams[k]);
        }
    }
}

void delete_page(py::handle self, py::handle index) {
    Py_ssize_t i = checked_index(self, index, false);
    py::list l = pages(self);
    py::object stream = l[i];
    if (PySequence_DelItem(l.ptr(), i) != 0) throw py::error_already_set();
    stream.attr("close")();
}

void append_text(py::handle self, py::handle value) {
    auto streams = page_streams(self, value);
    py::list l = pages(self);
    for (auto& s : streams) l.append(s);
}

// Occurrences of `value` in one page text: non-overlapping, left to right.
Py_ssize_t count_in(py::handle text, py::handle value) {
    Py_ssize_t n = PyUnicode_Count(text.ptr(), value.ptr(), 0, PY_SSIZE_T_MAX);
    if (n < 0) throw py::error_already_set();
    return n;
}

// The (page, position) of every hit of `value`: as many positions per page
// as `count` finds there, each search starting one character after the
// previous hit (so overlapping hits show up, but never more than the count).
py::list find_all(py::object self, py::object value) {
    py::list out;
    Py_ssize_t p = 0;
    for (py::handle s : pages(self)) {
        py::object text = page_text(self, s);
        Py_ssize_t n = count_in(text, value);
        Py_ssize_t len = PyUnicode_GetLength(text.ptr());
        Py_ssize_t q = 0;
        for (Py_ssize_t k = 0; k < n; ++k) {
            Py_ssize_t at = PyUnicode_Find(text.ptr(), value.ptr(), q, len, 1);
            if (at == -2) throw py::error_already_set();
            if (at >= 0) {
                out.append(py::make_tuple(p, at));
                q = at + 1;
            }
        }
        ++p;
    }
    return out;
}

}  // namespace

void VelkornFulltext(vk::ClassBuilder& b) {
    b.def_self("__init__",
               [utf8 = py::str("utf-8").release(), text = vk::intern(b.priv("text").c_str()),
                encoding = vk::intern(b.priv("encoding").c_str())](py::handle self) {
                   set(self, VK_NAME("_ftx"), py::list());
                   set(self, text, py::none());
                   set(self, encoding, utf8);
               });
    // The pages go with the object; nothing is written or reported.
    b.def_self("__del__", [](py::handle) {});
    b.def("__len__", [](py::object self) { return py::len(pages(self)); });
    b.def("__getitem__", &read_page, py::arg("index"));
    b.def("__setitem__", &write_page, py::arg("index"), py::arg("value"));
    b.def("__iter__", [](py::object self) {
        // Pages that cannot be read or decoded are left out.
        py::list texts;
        for (py::handle s : pages(self)) {
            try {
                texts.append(page_text(self, s));
            } catch (py::error_already_set& e) {
                vk::recover(e);
            }
        }
        return py::iter(texts);
    });
    b.def("__delitem__", &delete_page, py::arg("index"));
    b.def("delete", &delete_page, py::arg("index"));
    b.def("append", &append_text, py::arg("value"));
    b.def(
        "insert",
        [](py::object self, py::object index, py::object value) {
            Py_ssize_t i = checked_index(self, index, true);
            auto streams = page_streams(self, value);
            py::list l = pages(self);
            for (size_t k = 0; k < streams.size(); ++k) insert_at(l, i + Py_ssize_t(k), streams[k]);
        },
        py::arg("index"), py::arg("value"));
    b.def("clear", [](py::object self) {
        for (py::handle s : pages(self)) s.attr("close")();
        set(self, kPages, py::list());
    });
    b.def(
        "count",
        [](py::object self, py::object value) {
            Py_ssize_t total = 0;
            for (py::handle s : pages(self)) total += count_in(page_text(self, s), value);
            return total;
        },
        py::arg("value"));
    b.def("find_all", &find_all, py::arg("value"));
    const vk::Accessor get_text = b.accessor("_get_text", [](py::object self) {
        py::list texts;
        for (py::handle s : pages(self)) texts.append(page_text(self, s));
        return py::str("\f").attr("join")(texts);
    });
    const vk::Accessor set_text = b.accessor("_set_text", &append_text, py::arg("value"));
    const vk::Accessor get_encoding = getter(b, "_get_encoding", kEncoding.c_str());
    const vk::Accessor set_encoding = b.accessor(
        "_set_encoding",
        [](py::object self, py::object enc) {
            // The encoding belongs to the stored pages: it changes only while
            // there are none.
            if (py::len(pages(self)) == 0) set(self, kEncoding, enc);
        },
        py::arg("_enc"));
    const vk::Accessor get_is_empty = b.accessor("_get_is_empty", [](py::object self) {
        for (py::handle s : pages(self))
            if (compare(s.attr("tell")(), py::int_(0), Py_NE)) return false;
        return true;
    });
    const vk::Accessor get_pages =
        b.accessor("_get_pages", [](py::object self) { return py::len(pages(self)); });
    b.properties({{"encoding", get_encoding, set_encoding},
                  {"text", get_text, set_text},
                  {"is_empty", get_is_empty},
                  {"pages", get_pages}});
}

}  // namespace vkdoc::ops
