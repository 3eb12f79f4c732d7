// Reading bookmark documents: the hardened parse of a text, bytes or a
// file, and the folders of stored searches in it.
#include <Python.h>

#include <string>
#include <string_view>

#include "bookmarks/bookmark.h"
#include "proc.h"
#include "vk/model.h"
#include "vk/log.h"
#include "vk/pyutil.h"
#include "vk/module.h"
#include "vk/text.h"

namespace vkp::bookmark {

namespace {

[[noreturn]] void parse_error(const std::string& msg) {
    py::object err = etree().attr("ParseError")(msg);
    err.attr("code") = 0;
    err.attr("position") = py::make_tuple(1, 0);
    PyErr_SetObject(etree().attr("ParseError").ptr(), err.ptr());
    throw py::error_already_set();
}

// Both limits are read from the Python module at each call, so a changed value holds from the next
// document on.
Py_ssize_t max_size() { return xml_module().attr("XML_MAX_SIZE").cast<Py_ssize_t>(); }
int max_depth() { return xml_module().attr("XML_MAX_DEPTH").cast<int>(); }

// --------------------------------------------------------------- parsing

// The encoding a document of bytes names: a byte-order mark, else the
// encoding of its declaration, else UTF-8.
std::string sniff_encoding(std::string_view b, size_t& skip) {
    skip = 0;
    // The mark is skipped here because the utf-8 codec would keep it as a character in front of
    // the markup.
    if (b.substr(0, 3) == "\xEF\xBB\xBF") {
        skip = 3;
        return "utf-8";
    }
    // This mark stays in the bytes: the utf-16 codec needs it to pick the byte order and drops it
    // itself.
    if (b.substr(0, 2) == "\xFF\xFE" || b.substr(0, 2) == "\xFE\xFF") return "utf-16";
    if (b.substr(0, 5) != "<?xml") return "utf-8";
    // Without a closing "?>" the find gives npos, and the whole rest of the document is searched.
    std::string_view decl = b.substr(0, b.find("?>"));
    size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return "utf-8";
    size_t q = decl.find_first_of("\"'", at);
    if (q == std::string_view::npos) return "utf-8";
    // The closing quote must be the same character as the opening one. In encoding='latin-1' q is
    // the first apostrophe, e the second, and the text between them is returned.
    size_t e = decl.find(decl[q], q + 1);
    if (e == std::string_view::npos) return "utf-8";
    return std::string(decl.substr(q + 1, e - q - 1));
}

// The root element of a bookmark document (text or bytes), parsed with the
// hardened reader of the XML object format; none for an empty document.
py::object parse_document(py::object doc) {
    py::object text = doc;
    if (PyBytes_Check(doc.ptr()) || PyByteArray_Check(doc.ptr())) {
        // The view b points into raw, so raw has to live as long as b is used. A bytearray is
        // copied here and later changes to it don't matter.
        py::bytes raw(builtin("bytes")(doc));
        std::string_view b(PyBytes_AS_STRING(raw.ptr()), size_t(PyBytes_GET_SIZE(raw.ptr())));
        // Counted in bytes and before decoding, so an oversized document costs no decoding.
        if (static_cast<Py_ssize_t>(b.size()) > max_size())
            parse_error("document too large: " + std::to_string(b.size()) + " bytes, at most " +
                        std::to_string(max_size()));
        size_t skip = 0;
        std::string enc = sniff_encoding(b, skip);
        try {
            text = py::reinterpret_borrow<py::object>(
                       raw)[py::slice(py::int_(skip), py::none(), py::none())]
                       .attr("decode")(enc, "strict");
        } catch (py::error_already_set& e) {
            // LookupError means an unknown encoding name; ValueError covers UnicodeDecodeError.
            // Both become a ParseError, while others such as MemoryError pass through unchanged.
            if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_ValueError)) throw;
            parse_error("cannot decode the document as " + enc + ": " +
                        py::str(e.value()).cast<std::string>());
        }
    } else if (!is_text(doc)) {
        vk::raise_with(PyExc_TypeError, "bookmark XML must be text or bytes");
    }
    // An empty document raises instead of giving none. Bytes that hold only the UTF-8 mark end
    // here too, since nothing is left after the skip.
    if (py::len(text) == 0) parse_error("no element found");
    py::object root = xml_module().attr("fromstring")(text);
    if (root.is_none()) parse_error("no element found");
    return root;
}

// --------------------------------------------------------------- containers

bool holds_one_of(py::handle ids, py::handle wanted) {
    // A search without ids matches no filter. Otherwise ids may be one value or a list, and one
    // common entry is enough: [3, 5] against [5, 8] is true.
    if (ids.is_none()) return false;
    if (!is_list(ids)) return vk::contains(wanted, ids);
    for (py::handle id : ids)
        if (vk::contains(wanted, id)) return true;
    return false;
}

// The tests run in order on the lowered name and the first hit wins: a name with both "lokale" and
// "globale" gives 1. A name with none of the words gives 1 as well.
int searchtype_of_name(py::handle name) {
    py::object low = vk::lower(name);
    if (vk::contains(low, py::str("lokale"))) return 1;
    if (vk::contains(low, py::str("globale"))) return 2;
    if (vk::contains(low, py::str("verlauf-"))) return 3;
    return 1;
}

py::object read_container(py::handle self, py::handle root, py::handle name, py::handle favid,
                          py::handle userid, py::handle groupid, py::handle ret_list, int depth) {
    // Folders nest without bound in the format; a parsed document is held to
    // the parser's depth limit, a tree built elsewhere to the same limit here.
    if (depth > max_depth())
        vk::raise_with(PyExc_RecursionError, "Lesezeichenordner zu tief verschachtelt");
    py::list favs, folders;
    for (py::handle child : root) {
        py::object keep;
        std::string_view tag = tag_of(child, keep);
        if (tag == "fav")
            favs.append(child);
        else if (tag == "folder")
            folders.append(child);
    }
    // None means the node has neither searches nor folders; if the filters drop every search, the
    // result is an empty list.
    if (!py::len(favs) && !py::len(folders)) return py::none();
    py::list result;
    if (!ret_list.is_none()) {
        // a copy: the caller's list stays as it is
        PyObject* copy = PySequence_List(ret_list.ptr());
        if (!copy) throw py::error_already_set();
        result = py::reinterpret_steal<py::list>(copy);
    }
    // Folders come first, so their searches precede the node's own whatever the order in the
    // document. The filters are not handed down: they apply to the direct children of the first
    // node.
    for (py::handle folder : folders) {
        py::object inner = read_container(self, folder, py::none(), py::none(), py::none(),
                                          py::none(), py::none(), depth + 1);
        if (!inner.is_none())
            for (py::handle s : inner) result.append(s);
    }
    py::object container_name = root.attr("attrib").attr("get")("name");
    for (py::handle fav : favs) {
        py::object attrib = fav.attr("attrib");
        if (!favid.is_none()) {
            py::object id = attrib.attr("get")("id");
            // Only a differing id excludes; an entry without the attribute passes. The name filter
            // below works alike.
            if (!id.is_none() && !py_equal(id, favid)) continue;
        }
        if (!name.is_none()) {
            py::object n = attrib.attr("get")("name_fav");
            if (!n.is_none() && !py_equal(n, name)) continue;
        }
        // Called through the Python object, so an override in a subclass takes effect; none skips
        // the entry.
        py::object search = self.attr("fill_search_with_node")(fav);
        if (search.is_none()) continue;
        // A type the search already has wins over the one derived from its direct container's
        // name.
        if (vk::search(search).searchtype().is_none() && !container_name.is_none())
            vk::search(search).set_searchtype(py::int_(searchtype_of_name(container_name)));
        // Unlike the id and name filters, these drop a search that carries no ids. They need the
        // filled search, hence their place after it.
        if (!userid.is_none() && !holds_one_of(vk::search(search).userid(), userid)) continue;
        if (!groupid.is_none() && !holds_one_of(vk::search(search).groupid(), groupid)) continue;
        result.append(search);
    }
    return result;
}

}  // namespace

py::object read_xmlroot(py::object self, py::object root, py::object name, py::object favid,
                        py::object userid, py::object groupid, py::object ret_list) {
    return read_container(self, root, name, favid, userid, groupid, ret_list, 1);
}

py::object read_xmlfile(py::object self, py::object path, py::object name, py::object favid,
                        py::object userid, py::object groupid) {
    if (path.is_none() || !vk::truthy(path)) return py::none();
    py::module_ os = osmod();
    py::object full = os.attr("path").attr("expandvars")(path);
    if (!vk::truthy(os.attr("path").attr("exists")(full))) return py::none();
    // Attributes in XML are text, so the number 7 must become "7" to compare equal. A bool is an
    // int in Python; it is left out here and the next line turns it into no filter.
    if (PyLong_Check(favid.ptr()) && !PyBool_Check(favid.ptr())) favid = py::str(favid);
    if (!is_text(favid)) favid = py::none();
    if (!is_text(name)) name = py::none();
    // Single values are wrapped because holds_one_of looks ids up in a container.
    for (py::object* f : {&userid, &groupid})
        if (!f->is_none() && !is_list(*f)) {
            py::list l;
            l.append(*f);
            *f = l;
        }
    // a file larger than the reader takes is refused before it is read
    py::object size = os.attr("stat")(full).attr("st_size");
    if (size.cast<Py_ssize_t>() > max_size())
        parse_error("document too large: " + py::str(size).cast<std::string>() +
                    " bytes, at most " + std::to_string(max_size()));
    py::object data;
    {
        py::object f = builtin("open")(full, "rb");
        try {
            // One byte more than allowed is requested: a file that grew after the stat then fails
            // the size check in parse_document instead of being cut silently.
            data = f.attr("read")(max_size() + 1);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    py::object root = parse_document(data);
    return self.attr("read_xmlroot")(root, name, favid, userid, groupid, py::none());
}

}  // namespace vkp::bookmark

namespace vkp {

// The method read_xml of the search processor (a row of vkproc/calls.h).
py::object read_xml(py::object self, py::object xmlstr) {
    if (xmlstr.is_none() || !vk::truthy(xmlstr)) return py::none();
    py::object root = bookmark::parse_document(xmlstr);
    py::object keep;
    if (bookmark::tag_of(root, keep) == "fav") {
        // One search saved without its container reads as a bookmark of one.
        py::object holder = bookmark::etree().attr("Element")("bookmark");
        // read_container looks only at the children of its root, so a bare fav would yield
        // nothing. The holder has no name, so no search type is derived from it.
        holder.attr("append")(root);
        root = holder;
    }
    return self.attr("read_xmlroot")(root, py::none(), py::none(), py::none(), py::none(),
                                     py::none());
}

}  // namespace vkp
