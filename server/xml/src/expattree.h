// Building a Tree (xmlfmt.h) with expat, hardened for XML from outside:
// a document type declaration is refused (so no entity can be declared,
// expanded or fetched), the nesting depth is limited.  Used by the reader
// of the object format and by the OCR result reader.
#pragma once

#include <expat.h>

#include <string>
#include <vector>

#include "xmlfmt.h"

namespace vkxml __attribute__((visibility("hidden"))) {

    struct TreeParse {
        Tree* t;
        XML_Parser p;
        std::vector<int32_t> stack;
        int max_depth;
        // Names of a parser made with XML_ParserCreateNS(..., '}') become
        // "{uri}local"; otherwise names stay as expat reports them.
        bool full_names = false;
        bool aborted = false;
        std::string why{};
        unsigned long line = 0, column = 0;

        void abort(const char* msg);
    };

    // Sets the element, character-data and refusing handlers and `c` as the
    // user data of `p`.
    void set_tree_handlers(XML_Parser p, TreeParse & c);

    // Raises xml.etree.ElementTree.ParseError with expat's position.
    [[noreturn]] void raise_parse_error(const std::string& msg, int code, unsigned long line,
                                        unsigned long col);

}  // namespace )
