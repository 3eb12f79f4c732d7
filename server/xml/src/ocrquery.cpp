// OcrXmlParser: where a word stands on the read pages.  The queries only
// read the page table; they keep nothing between calls.
#include <algorithm>
#include <cctype>
#include <numeric>

#include "ocr.h"
#include "vk/pyutil.h"
#include "vk/pyclass.h"

namespace vkxml::ocr {

namespace {

py::object item(py::handle o, py::handle key) {
    PyObject* r = PyObject_GetItem(o.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
py::object item(py::handle o, const char* key) { return item(o, py::str(key)); }
py::object item(py::handle o, long i) { return item(o, py::int_(i)); }

// `a, b = value` with the runtime's own errors.
void unpack2(py::handle value, py::object& a, py::object& b) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyErr_Clear();
        vk::raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
    }
    py::object own = py::reinterpret_steal<py::object>(it);
    py::object got[3];
    int n = 0;
    for (; n < 3; ++n) {
        PyObject* x = PyIter_Next(it);
        if (!x) break;
        got[n] = py::reinterpret_steal<py::object>(x);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (n < 2) {
        vk::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", n);
    }
    if (n > 2) vk::raise_with(PyExc_ValueError, "too many values to unpack (expected 2)");
    a = got[0];
    b = got[1];
}

bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Sorts a list by the given keys with the runtime's rule (stable, "<").
py::list sorted_by(py::handle list, const std::vector<py::object>& keys) {
    std::vector<size_t> idx(keys.size());
    std::iota(idx.begin(), idx.end(), size_t(0));
    // Pixel tops are plain ints: compared as such, the order is the same.
    std::vector<long long> ints;
    ints.reserve(keys.size());
    for (const auto& k : keys) {
        int overflow = 0;
        long long v =
            PyLong_CheckExact(k.ptr()) ? PyLong_AsLongLongAndOverflow(k.ptr(), &overflow) : 0;
        if (!PyLong_CheckExact(k.ptr()) || overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            ints.clear();
            break;
        }
        ints.push_back(v);
    }
    if (ints.size() == keys.size())
        std::stable_sort(idx.begin(), idx.end(),
                         [&](size_t x, size_t y) { return ints[x] < ints[y]; });
    else
        std::stable_sort(idx.begin(), idx.end(),
                         [&](size_t x, size_t y) { return less(keys[x], keys[y]); });
    py::list out(keys.size());
    for (size_t i = 0; i < idx.size(); ++i)
        out[i] =
            py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), Py_ssize_t(idx[i])));
    return out;
}

// The y of a point: the point's second element.
py::object y_of(py::handle point) {
    if (PyTuple_CheckExact(point.ptr()) && PyTuple_GET_SIZE(point.ptr()) > 1)
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(point.ptr(), 1));
    return item(point, 1L);
}
py::object dict_key(py::handle entry) { return y_of(item(entry, "tl")); }
py::object flat_key(py::handle pos) {
    if (PyList_CheckExact(pos.ptr()) && PyList_GET_SIZE(pos.ptr()) > 0)
        return y_of(PyList_GET_ITEM(pos.ptr(), 0));
    return y_of(item(pos, 0L));
}

// The test of one word text against the query.
class Matcher {
public:
    Matcher(py::str query, bool exact, bool ignorecase) : exact_(exact), ignorecase_(ignorecase) {
        q_ = ignorecase ? py::str(query.attr("lower")()) : query;
        ascii_ = PyUnicode_IS_ASCII(q_.ptr());
        if (ascii_)
            qa_ = std::string_view(static_cast<const char*>(PyUnicode_DATA(q_.ptr())),
                                   size_t(PyUnicode_GET_LENGTH(q_.ptr())));
    }

    bool hits(py::handle word) const {
        if (ignorecase_ && PyUnicode_CheckExact(word.ptr()) && PyUnicode_IS_ASCII(word.ptr())) {
            // An ASCII text lowers to ASCII: only an ASCII query can hit it.
            if (!ascii_) return false;
            std::string_view w(static_cast<const char*>(PyUnicode_DATA(word.ptr())),
                               size_t(PyUnicode_GET_LENGTH(word.ptr())));
            auto eq = [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a + 32) : a) == b; };
            if (exact_)
                return w.size() == qa_.size() && std::equal(w.begin(), w.end(), qa_.begin(), eq);
            return std::search(w.begin(), w.end(), qa_.begin(), qa_.end(), eq) != w.end();
        }
        py::object w = ignorecase_ ? py::reinterpret_borrow<py::object>(word).attr("lower")()
                                   : py::reinterpret_borrow<py::object>(word);
        if (exact_) {
            int r = PyObject_RichCompareBool(q_.ptr(), w.ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        }
        return vk::contains(w, q_);
    }

private:
    py::str q_;
    bool exact_, ignorecase_, ascii_ = false;
    std::string_view qa_;
};

struct Hits {
    py::object key;
    py::list positions;  // resultpagedict
    py::list entries;    // dictresult
};

py::object get_word_pos(py::object self, py::object word, py::object pageno, py::object exact,
                        py::object ignorecase, py::object returndict) {
    const bool as_dict = vk::truthy(returndict);
    py::str query = word.attr("strip")();
    if (PyUnicode_GET_LENGTH(query.ptr()) == 0)
        return as_dict ? py::object(py::dict()) : py::object(py::list());
    py::object pages = self.attr("pages");
    std::vector<std::pair<py::object, py::object>> targets;
    if (!pageno.is_none()) {
        if (vk::contains(pages, pageno)) targets.emplace_back(pageno, item(pages, pageno));
    } else {
        for (auto kv : pages.attr("items")()) {
            py::object k, v;
            unpack2(kv, k, v);
            targets.emplace_back(k, v);
        }
    }
    Matcher m(query, vk::truthy(exact), vk::truthy(ignorecase));
    std::vector<Hits> hits;
    py::str tl("tl"), br("br");
    auto on_hit = [&](Hits*& h, py::handle key, py::handle positions) {
        if (!h) {
            hits.push_back({py::reinterpret_borrow<py::object>(key), py::list(), py::list()});
            h = &hits.back();
        }
        auto add = [&](py::handle pos) {
            if (PyList_Append(h->positions.ptr(), pos.ptr()) < 0) throw py::error_already_set();
            py::object a, b;
            if (PyList_CheckExact(pos.ptr()) && PyList_GET_SIZE(pos.ptr()) == 2) {
                a = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pos.ptr(), 0));
                b = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pos.ptr(), 1));
            } else {
                a = item(pos, 0L);
                b = item(pos, 1L);
            }
            PyObject* e = PyDict_New();
            if (!e) throw py::error_already_set();
            py::object entry = py::reinterpret_steal<py::object>(e);
            if (PyDict_SetItem(e, tl.ptr(), a.ptr()) < 0 ||
                PyDict_SetItem(e, br.ptr(), b.ptr()) < 0 || PyList_Append(h->entries.ptr(), e) < 0)
                throw py::error_already_set();
        };
        if (PyList_CheckExact(positions.ptr())) {
            // Indexing, not a snapshot: the list is read as iteration reads it.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positions.ptr()); ++i)
                add(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(positions.ptr(), i)));
        } else {
            for (auto pos : positions) add(pos);
        }
    };
    for (auto& [key, page] : targets) {
        py::object words = item(page, "words");
        Hits* h = nullptr;
        if (PyDict_CheckExact(words.ptr())) {
            PyObject *text, *positions;
            Py_ssize_t pos = 0;
            while (PyDict_Next(words.ptr(), &pos, &text, &positions)) {
                py::object tk = py::reinterpret_borrow<py::object>(text);
                py::object pk = py::reinterpret_borrow<py::object>(positions);
                if (!vk::truthy(tk) || !m.hits(tk)) continue;
                on_hit(h, key, pk);
            }
            continue;
        }
        for (auto kv : words.attr("items")()) {
            py::object text, positions;
            unpack2(kv, text, positions);
            if (!vk::truthy(text) || !m.hits(text)) continue;
            on_hit(h, key, positions);
        }
    }
    if (as_dict) {
        py::dict out;
        for (auto& h : hits) {
            std::vector<py::object> keys;
            for (auto e : h.entries) keys.push_back(dict_key(e));
            out[h.key] = sorted_by(h.entries, keys);
        }
        return out;
    }
    py::list out;
    for (auto& h : hits) {
        std::vector<py::object> keys;
        for (auto p : h.positions) keys.push_back(flat_key(p));
        py::list pair(2);
        pair[0] = h.key;
        pair[1] = sorted_by(h.positions, keys);
        out.append(pair);
    }
    return out;
}

struct Area {
    py::object x1, y1, x2, y2;
    explicit Area(py::handle area) {
        py::object a, b;
        unpack2(area, a, b);
        unpack2(a, x1, y1);
        unpack2(b, x2, y2);
    }
    // Strictly inside: a word touching the border is outside.
    bool holds(py::handle pos) const {
        py::object a, b, px1, py1, px2, py2;
        unpack2(pos, a, b);
        unpack2(a, px1, py1);
        unpack2(b, px2, py2);
        return less(x1, px1) && greater(x2, px2) && less(y1, py1) && greater(y2, py2);
    }
};

py::object get_word_pos_in_range(py::object self, py::object word, py::object area,
                                 py::object pageno, py::object exact, py::object ignorecase) {
    py::object found = get_word_pos(self, word, pageno, exact, ignorecase, py::bool_(false));
    Area r(area);
    py::list out;
    for (auto entry : found) {
        py::object number, positions;
        unpack2(entry, number, positions);
        py::list selected;
        for (auto pos : positions)
            if (r.holds(pos)) selected.append(pos);
        if (selected.empty()) continue;
        py::list pair(2);
        pair[0] = number;
        pair[1] = selected;
        out.append(pair);
    }
    return out;
}

py::object get_words_in_range(py::object self, py::object area, py::object pageno) {
    Area r(area);
    py::object page = item(self.attr("pages"), pageno);
    py::list out;
    for (auto kv : item(page, "words").attr("items")()) {
        py::object text, positions;
        unpack2(kv, text, positions);
        for (auto pos : positions)
            if (r.holds(pos)) {
                out.append(text);
                break;
            }
    }
    return out;
}

py::object number(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object get_position(py::object, py::object node, py::object xfactor, py::object yfactor) {
    try {
        py::object get = node.attr("getAttribute");
        py::object l = number(PyNumber_Long(get("l").ptr()));
        py::object r = number(PyNumber_Long(get("r").ptr()));
        py::object t = number(PyNumber_Long(get("t").ptr()));
        py::object b = number(PyNumber_Long(get("b").ptr()));
        auto scale = [](py::handle f, py::handle v) {
            return number(PyNumber_Long(number(PyNumber_Multiply(f.ptr(), v.ptr())).ptr()));
        };
        py::object sl = scale(xfactor, l), sr = scale(xfactor, r);
        py::object st = scale(yfactor, t), sb = scale(yfactor, b);
        return make_box(sl, st, sr, sb);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return py::bool_(false);
    }
}

}  // namespace

void add_query_methods(vk::ClassBuilder& b) {
    b.def("getWordPos", &get_word_pos, py::arg("word"), py::arg("pageno") = py::none(),
          py::arg("exact") = false, py::arg("ignorecase") = true, py::arg("returndict") = false);
    b.def(
        "getdictresultKey", [](py::object, py::object it) { return dict_key(it); },
        py::arg("item"));
    b.def(
        "getflatresultKey", [](py::object, py::object it) { return flat_key(it); },
        py::arg("item"));
    b.def("getWordPosInRange", &get_word_pos_in_range, py::arg("word"), py::arg("area"),
          py::arg("pageno") = py::none(), py::arg("exact") = false, py::arg("ignorecase") = true);
    b.def("getWordsInRange", &get_words_in_range, py::arg("area"), py::arg("pageno"));
    b.def("getPosition", &get_position, py::arg("node"), py::arg("xfactor"), py::arg("yfactor"));
    b.def(
        "displayResult", [](py::object, py::object, py::object, py::object) {},
        py::arg("imagepath"), py::arg("resultlist"), py::arg("otherrects") = py::none());
}

}  // namespace vkxml::ocr
