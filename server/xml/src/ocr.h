// The OCR result reader: the class OcrXmlParser, which reads the XML result
// files of the OCR engine into per-page tables of layout boxes and word
// positions.  The files come from an outside program, so they are parsed
// with the same protections as client XML: no document type declaration
// (hence no entity declarations, expansions or external references), the
// nesting depth and the size limited by XML_MAX_DEPTH and XML_MAX_SIZE.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vk/pyclass.h"
#include "xmlfmt.h"

namespace vkxml __attribute__((visibility("hidden"))) {
    namespace ocr {

    // The engine's document namespace and the XML Schema instance namespace.
    // A result file in any other document namespace has no pages found until
    // its declarations are removed.
    inline constexpr const char* kDocumentNs = "urn:velkorn:ocr:document:1";
    inline constexpr const char* kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

    // A parsed result document, the value of the parser's `t` and `xmldom`.
    // With `full_names` the tags and attribute names are "{namespace}local"
    // (or the plain local name); otherwise they stand as written.
    struct Doc {
        Tree tree;
        bool whole = true;  // a file's whole document, not a root element from text
        bool full_names = true;

        // A document's buffers pass to the next one parsed on the same thread,
        // so that reading one file after another reuses mapped memory.
        Doc();
        ~Doc();
        Doc(const Doc&) = delete;
        Doc& operator=(const Doc&) = delete;
    };
    using DocPtr = std::shared_ptr<Doc>;

    // Parses the bytes of a document; the encoding comes from its byte-order
    // mark or declaration.  Raises xml.etree.ElementTree.ParseError.
    void parse(std::string_view bytes, Doc& out);

    // True when `path` (text, bytes or path object) names an existing regular
    // file; never raises.
    bool is_regular_file(py::handle path);
    // os.fsencode of the path.  Raises as os.fspath does.
    std::string fs_path(py::handle path);
    // The whole file, read without the GIL.  Raises OSError.
    std::string read_file(const std::string& path);
    void read_file(const std::string& path, std::string& into);
    // Writes `data` to a new file beside `target` (same folder, the target's
    // permissions when it exists) and returns its name.  Raises OSError and
    // leaves no file behind.
    std::string write_temp_beside(const std::string& target, std::string_view data);
    // Renames `tmp` over `target`; on failure removes `tmp` and raises OSError.
    void rename_over(const std::string& tmp, const std::string& target);
    // Removes a file if it exists; errors are ignored.
    void discard(const std::string& path) noexcept;

    // The namespace removal of a stored result file.  Raises on a file that
    // cannot be read as UTF-16 or cannot be written.
    void remove_ns(py::handle path);

    // Whether a UTF-8 name ends with `suffix`.
    inline bool ends_with(std::string_view name, std::string_view suffix) {
        return name.size() >= suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    // Node helpers over a parsed tree.
    inline int32_t last_descendant(const Tree& t, int32_t idx) {
        while (t.nodes[idx].last >= 0) idx = t.nodes[idx].last;
        return idx;
    }
    // Direct children of the root with exactly this tag.
    std::vector<int32_t> root_children(const Tree& t, std::string_view tag);
    // The pages of a whole document or root element: the children in the
    // engine's namespace, else the plain ones.  `namespaced` tells which.
    std::vector<int32_t> find_pages(const Tree& t, bool* namespaced = nullptr);

    // Python's int() of a text: white space around, sign, underscores and
    // Unicode digits as int() takes them.  False (no error set) when int()
    // would refuse it.
    bool int_of(std::string_view utf8, py::object& out);
    // The word's box turned by the page orientation (see calcrepos).
    py::object calcrepos(py::handle absposition, py::handle orientation, py::handle sizex,
                         py::handle sizey);
    // A coordinate: trunc(value * factor) as int() makes it from a float.
    py::object truncated(double product);
    // [(l, t), (r, b)]
    py::object make_box(py::object l, py::object t, py::object r, py::object b);
    py::str decode(std::string_view utf8);

    // The reading, querying and rewriting parts of the class.
    void add_reader_methods(vk::ClassBuilder& b);
    void add_query_methods(vk::ClassBuilder& b);
    void add_dom_methods(vk::ClassBuilder& b);
    void add_rewrite_methods(vk::ClassBuilder& b);

    }  // namespace ocr

    // Creates OcrXmlParser (and the type of its parsed documents) in module `m`.
    void init_ocr_parser(py::module_ & m);

}  // namespace )
