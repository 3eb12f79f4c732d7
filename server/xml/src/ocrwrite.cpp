// OcrXmlParser: the reduced copy of a result file and the change of the
// orientation recorded in one.  Both rewrite stored files, so a new file is
// always written completely under a temporary name before it takes the
// place of the old one.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "ocr.h"
#include "vk/pyutil.h"
#include "vk/module.h"

namespace vkxml::ocr {

namespace {

struct Name {
    std::string_view uri;  // empty: no namespace
    std::string_view local;
};
Name split(std::string_view full) {
    if (full.size() > 1 && full[0] == '{') {
        size_t close = full.find('}');
        if (close != std::string_view::npos)
            return {full.substr(1, close - 1), full.substr(close + 1)};
    }
    return {{}, full};
}

// Serialises elements of a parsed tree.  One namespace is the default
// namespace (elements in it are written without prefix); every other one
// gets a prefix ("xsi" for the schema instance namespace, else ns0, ns1,
// ...) declared on the root.  With `ascii`, every character outside
// US-ASCII in texts and attribute values becomes a decimal character
// reference; names are written as they are.
class Writer {
public:
    Writer(const Tree& t, std::string default_ns, bool ascii)
        : t_(t), default_(std::move(default_ns)), ascii_(ascii) {}

    void note(std::string_view full) {
        Name n = split(full);
        if (n.uri.empty() || n.uri == default_ || prefixes_.count(std::string(n.uri))) return;
        std::string p = n.uri == kXsiNs ? "xsi" : "ns" + std::to_string(next_++);
        prefixes_.emplace(std::string(n.uri), p);
    }
    void note_subtree(int32_t idx) {
        const int32_t end = last_descendant(t_, idx);
        for (int32_t i = idx; i <= end; ++i) {
            const Node& n = t_.nodes[i];
            note(t_.tag(n));
            for (uint32_t a = n.attr_begin; a < n.attr_end; ++a) note(t_.str(t_.attrs[a].name));
        }
    }

    // The root's start tag with every namespace declaration.
    void open_root(std::string_view full) {
        out.push_back('<');
        qname(full, true);
        if (!default_.empty()) {
            out.append(" xmlns=\"");
            attr_text(default_);
            out.push_back('"');
        }
        std::vector<std::pair<std::string, std::string>> decl;
        for (auto& [uri, p] : prefixes_) decl.emplace_back(p, uri);
        std::sort(decl.begin(), decl.end());
        for (auto& [p, uri] : decl) {
            out.append(" xmlns:").append(p).append("=\"");
            attr_text(uri);
            out.push_back('"');
        }
    }
    void close_tag(std::string_view full) {
        out.append("</");
        qname(full, true);
        out.push_back('>');
    }
    void qname(std::string_view full, bool element) {
        Name n = split(full);
        if (n.uri.empty() || (element && n.uri == default_)) {
            out.append(n.local);
            return;
        }
        out.append(prefixes_.at(std::string(n.uri))).push_back(':');
        out.append(n.local);
    }

    // One element with its attributes, text, children and (optionally)
    // tail.  `scope` is the default namespace in force around it.
    void element(int32_t idx, std::string_view scope, bool with_tail) {
        const Node& n = t_.nodes[idx];
        std::string_view tag = t_.tag(n);
        Name nm = split(tag);
        out.push_back('<');
        qname(tag, true);
        std::string_view inner = scope;
        // An element without namespace under a default namespace, or one
        // in the default namespace where none is in force, says so.
        if (nm.uri.empty() && !scope.empty()) {
            out.append(" xmlns=\"\"");
            inner = {};
        } else if (!nm.uri.empty() && nm.uri == default_ && scope != default_) {
            out.append(" xmlns=\"");
            attr_text(default_);
            out.push_back('"');
            inner = default_;
        }
        attributes(n);
        body(n, inner);
        if (with_tail && n.has_tail) text(t_.str(n.tail));
    }

    void attributes(const Node& n) {
        for (uint32_t a = n.attr_begin; a < n.attr_end; ++a) {
            out.push_back(' ');
            qname(t_.str(t_.attrs[a].name), false);
            out.append("=\"");
            attr_text(t_.str(t_.attrs[a].value));
            out.push_back('"');
        }
    }

    void body(const Node& n, std::string_view scope) {
        if (!n.has_text && n.first < 0) {
            out.append(" />");
            return;
        }
        out.push_back('>');
        if (n.has_text) text(t_.str(n.text));
        for (int32_t c = n.first; c >= 0; c = t_.nodes[c].next) element(c, scope, true);
        close_tag(t_.tag(n));
    }

    void text(std::string_view s) { escaped(s, false); }
    void attr_text(std::string_view s) { escaped(s, true); }

    std::string out;

private:
    void escaped(std::string_view s, bool attr) {
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            switch (c) {
                case '&': out.append("&amp;"); continue;
                case '<': out.append("&lt;"); continue;
                case '>': out.append("&gt;"); continue;
                case '\r': out.append("&#13;"); continue;
                default: break;
            }
            if (attr && c == '"') {
                out.append("&quot;");
                continue;
            }
            if (attr && c == '\n') {
                out.append("&#10;");
                continue;
            }
            if (attr && c == '\t') {
                out.append("&#9;");
                continue;
            }
            if (c < 0x80 || !ascii_) {
                out.push_back(static_cast<char>(c));
                continue;
            }
            // One UTF-8 sequence (the parser only hands out valid ones).
            int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            uint32_t cp = c & (0x3F >> extra);
            for (int k = 0; k < extra && i + 1 < s.size(); ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
            out.append("&#").append(std::to_string(cp)).push_back(';');
        }
    }

    const Tree& t_;
    std::string default_;
    bool ascii_;
    std::map<std::string, std::string> prefixes_;
    int next_ = 0;
};

std::string utf16le_with_bom(const std::string& utf8) {
    py::str text = decode(utf8);
    PyObject* enc = PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "strict");
    if (!enc) throw py::error_already_set();
    py::bytes body = py::reinterpret_steal<py::bytes>(enc);
    std::string out("\xFF\xFE", 2);
    out.append(std::string_view(body));
    return out;
}

// `idx` and everything below it, in document order, whose tag ends with
// one of the wanted endings; a copied element is taken whole.
void collect_copies(const Tree& t, int32_t idx, std::vector<int32_t>& out) {
    const int32_t end = last_descendant(t, idx);
    for (int32_t i = idx; i <= end; ++i) {
        std::string_view tag = t.tag(t.nodes[i]);
        if (ends_with(tag, "description") || ends_with(tag, "wd")) {
            out.push_back(i);
            i = last_descendant(t, i);
        }
    }
}

py::object target_of(py::object path) {
    py::object parts = vk::imported("os.path").attr("splitext")(path);
    py::object ext = parts[py::int_(1)];
    if (PyUnicode_Check(ext.ptr()) && PyUnicode_CompareWithASCIIString(ext.ptr(), ".ocr_xml") == 0)
        return py::object(parts[py::int_(0)]) + py::str(".ocr.xml");
    return path;
}

py::object reduce_xmlfile(py::object self, py::object path, py::object removens) {
    if (!is_regular_file(path)) return path;
    std::string raw;
    auto doc = std::make_shared<Doc>();
    try {
        int want = PyObject_RichCompareBool(removens.ptr(), Py_True, Py_EQ);
        if (want < 0) throw py::error_already_set();
        if (want) remove_ns(path);
        raw = read_file(fs_path(path));
        parse(raw, *doc);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return path;
    } catch (std::exception&) {
        return path;
    }
    self.attr("t") = py::cast(doc);
    const Tree& t = doc->tree;
    bool namespaced = false;
    std::vector<int32_t> pages = find_pages(t, &namespaced);
    const std::string ns = namespaced ? kDocumentNs : "";
    const std::string doc_tag = namespaced ? "{" + ns + "}document" : "document";
    const std::string page_tag = namespaced ? "{" + ns + "}page" : "page";

    std::vector<std::vector<int32_t>> copies(pages.size());
    Writer w(t, ns, false);
    for (size_t i = 0; i < pages.size(); ++i) {
        collect_copies(t, pages[i], copies[i]);
        for (int32_t c : copies[i]) w.note_subtree(c);
    }
    w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    w.open_root(doc_tag);
    if (pages.empty()) {
        w.out.append(" />");
    } else {
        w.out.push_back('>');
        for (size_t i = 0; i < pages.size(); ++i) {
            if (copies[i].empty()) {
                w.out.append("<page />");
                continue;
            }
            w.out.append("<page>");
            for (int32_t c : copies[i]) w.element(c, ns, true);
            w.close_tag(page_tag);
        }
        w.close_tag(doc_tag);
    }

    py::object target;
    std::string src, dst, tmp;
    try {
        target = target_of(path);
        src = fs_path(path);
        dst = fs_path(target);
        tmp = write_temp_beside(dst, w.out);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        return path;
    }
    // The source goes before the reduced file takes its name.
    if (::unlink(src.c_str()) != 0) {
        discard(tmp);
        return path;
    }
    try {
        rename_over(tmp, dst);
    } catch (py::error_already_set& e) {
        vk::recover(e);
        // The source is gone and the reduced file cannot take its name: put
        // the source back from what was read.
        try {
            rename_over(write_temp_beside(src, raw), src);
        } catch (py::error_already_set& back) {
            vk::recover(back);
        }
        return path;
    }
    return target;
}

void set_attr(Tree& t, int32_t idx, std::string_view name, std::string_view value) {
    Node& n = t.nodes[idx];
    for (uint32_t a = n.attr_begin; a < n.attr_end; ++a)
        if (t.str(t.attrs[a].name) == name) {
            t.attrs[a].value = t.add(value);
            return;
        }
    // The node's attributes move to the end of the table to make room.
    const uint32_t begin = static_cast<uint32_t>(t.attrs.size());
    for (uint32_t a = n.attr_begin; a < n.attr_end; ++a) t.attrs.push_back(t.attrs[a]);
    Span k = t.add(name);
    t.attrs.push_back({k, t.add(value)});
    n.attr_begin = begin;
    n.attr_end = static_cast<uint32_t>(t.attrs.size());
}

std::string text_form(py::handle value) {
    py::str s(value);
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string(p, size_t(n));
}

py::object change_orientation(py::object self, py::object pagedict) {
    py::object held = self.attr("t");
    if (held.is_none()) return py::bool_(false);
    py::object path = self.attr("xmlfilepath");
    remove_ns(path);
    Doc& d = held.cast<Doc&>();
    if (!d.whole)
        vk::raise_with(PyExc_TypeError,
                       "the parser holds a root element read from XML text, not a file's "
                       "document");
    Tree& t = d.tree;
    std::vector<int32_t> pages = root_children(t, "page");
    auto set_page = [&](int32_t page, const std::string& value) {
        const int32_t end = last_descendant(t, page);
        for (int32_t i = page; i <= end; ++i)
            if (ends_with(t.tag(t.nodes[i]), "source")) set_attr(t, i, "orientation", value);
    };
    py::str all("all");
    if (vk::contains(pagedict, all)) {
        std::string value = text_form(py::object(pagedict[all]));
        for (int32_t p : pages) set_page(p, value);
    } else {
        long number = 0;
        for (int32_t p : pages) {
            py::int_ key(++number);
            if (vk::contains(pagedict, key)) set_page(p, text_form(py::object(pagedict[key])));
        }
    }
    std::string_view root = t.tag(t.nodes[0]);
    Name rn = split(root);
    Writer w(t, std::string(rn.uri), true);
    w.note_subtree(0);
    w.open_root(root);
    w.attributes(t.nodes[0]);
    w.body(t.nodes[0], rn.uri);
    std::string p = fs_path(path);
    rename_over(write_temp_beside(p, utf16le_with_bom(w.out)), p);
    return py::none();
}

}  // namespace

void add_rewrite_methods(vk::ClassBuilder& b) {
    b.def("reduce_xmlfile", &reduce_xmlfile, py::arg("xmlfilepath"), py::arg("removens") = false);
    // The default selection is one empty map, made once and never changed.
    b.def("changeOrientation", &change_orientation, py::arg("pagedict") = py::dict());
}

}  // namespace vkxml::ocr
