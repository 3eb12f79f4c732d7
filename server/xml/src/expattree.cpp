/*
 * Builds a flat Tree from expat's callbacks, with nodes linked by index and all text in one
 * buffer. set_tree_handlers ties a parser to a TreeParse, whose stack holds the indexes of the
 * open elements: on_start pushes, on_end pops, and on_chars uses the top to find where text
 * belongs. Refused input goes through TreeParse::abort, which keeps the reason and stops the
 * parser. raise_parse_error turns a message and a position into the Python exception.
 */
#include "expattree.h"

namespace vkxml {

// The first reason wins. Expat may still deliver some callbacks after XML_StopParser, so the
// handlers that build the tree test `aborted` themselves. XML_FALSE makes the stop final, not a
// pause.
void TreeParse::abort(const char* msg) {
    if (aborted) return;
    aborted = true;
    why = msg;
    line = XML_GetCurrentLineNumber(p);
    column = XML_GetCurrentColumnNumber(p);
    XML_StopParser(p, XML_FALSE);
}

namespace {

// A name into the tree's buffer; a parser with namespace processing reports
// a namespaced name as "uri}local", which becomes "{uri}local".
Span add_name(TreeParse& c, const XML_Char* raw) {
    std::string_view s(raw);
    Tree& t = *c.t;
    if (!c.full_names || s.find('}') == std::string_view::npos) return t.add(s);
    // The extra 1 is the opening brace: "urn:a}b" has 7 bytes and is stored as the 8 bytes
    // "{urn:a}b".
    Span r{static_cast<uint32_t>(t.buf.size()), static_cast<uint32_t>(s.size() + 1)};
    t.buf.push_back('{');
    t.buf.append(s);
    return r;
}

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* c = static_cast<TreeParse*>(ud);
    if (c->aborted) return;
    // Tested before anything is added: with max_depth 3, a fourth nested element finds three on
    // the stack and is refused.
    if (static_cast<int>(c->stack.size()) >= c->max_depth) {
        c->abort("nesting too deep");
        return;
    }
    Tree& t = *c->t;
    // An index stays valid when the vector grows, which a reference to the node would not.
    const int32_t idx = static_cast<int32_t>(t.nodes.size());
    t.nodes.emplace_back();
    t.nodes[idx].tag = add_name(*c, name);
    t.nodes[idx].attr_begin = static_cast<uint32_t>(t.attrs.size());
    for (const XML_Char** a = atts; *a; a += 2) {
        // Taken before the push, the size of attrs is the index this attribute is about to get.
        if (a[0][0] == 't' && std::string_view(a[0]) == "typ")
            t.nodes[idx].typ = static_cast<int32_t>(t.attrs.size());
        Span k = add_name(*c, a[0]);
        t.attrs.push_back({k, t.add(a[1])});
    }
    t.nodes[idx].attr_end = static_cast<uint32_t>(t.attrs.size());
    // The root has no parent to link to. Other elements are chained behind the parent's last
    // child, or become its first.
    if (!c->stack.empty()) {
        Node& parent = t.nodes[c->stack.back()];
        if (parent.last >= 0)
            t.nodes[parent.last].next = idx;
        else
            parent.first = idx;
        parent.last = idx;
    }
    c->stack.push_back(idx);
}

void XMLCALL on_end(void* ud, const XML_Char*) {
    auto* c = static_cast<TreeParse*>(ud);
    if (!c->stack.empty()) c->stack.pop_back();
}

// Character data of one text (or tail) arrives in pieces with nothing else
// added to the buffer in between (comments and processing instructions are
// dropped), so it stays one run: the text around a comment is joined.
void XMLCALL on_chars(void* ud, const XML_Char* s, int len) {
    auto* c = static_cast<TreeParse*>(ud);
    if (c->stack.empty() || c->aborted) return;
    Tree& t = *c->t;
    Node& top = t.nodes[c->stack.back()];
    // Before the first child, text belongs to the open element; afterwards it is the tail of its
    // last child. In <a>x<b/>y</a>, x is the text of a and y the tail of b.
    Node& owner = top.last < 0 ? top : t.nodes[top.last];
    Span& target = top.last < 0 ? owner.text : owner.tail;
    bool& flag = top.last < 0 ? owner.has_text : owner.has_tail;
    if (!flag) {
        target = t.add(std::string_view(s, size_t(len)));
        flag = true;
    } else {
        t.buf.append(s, size_t(len));
        target.len += static_cast<uint32_t>(len);
    }
}

void XMLCALL on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TreeParse*>(ud)->abort("document type declarations are not allowed");
}

void XMLCALL on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<TreeParse*>(ud)->abort("entity declarations are not allowed");
}

// Expat passes the parser here, not the user data, so the TreeParse is fetched from it.
int XMLCALL on_external(XML_Parser p, const XML_Char*, const XML_Char*, const XML_Char*,
                        const XML_Char*) {
    static_cast<TreeParse*>(XML_GetUserData(p))->abort("external entities are not allowed");
    return XML_STATUS_ERROR;
}

}  // namespace

void set_tree_handlers(XML_Parser p, TreeParse& c) {
    XML_SetUserData(p, &c);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_chars);
    XML_SetStartDoctypeDeclHandler(p, on_doctype);
    XML_SetEntityDeclHandler(p, on_entity_decl);
    XML_SetExternalEntityRefHandler(p, on_external);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

void raise_parse_error(const std::string& msg, int code, unsigned long line, unsigned long col) {
    std::string text = msg + ": line " + std::to_string(line) + ", column " + std::to_string(col);
    py::object err = py::reinterpret_borrow<py::object>(std_objects().ParseError)(text);
    err.attr("code") = code;
    err.attr("position") = py::make_tuple(line, col);
    // The error must be set before the throw, because error_already_set picks up the pending
    // Python error.
    PyErr_SetObject(std_objects().ParseError, err.ptr());
    throw py::error_already_set();
}

}  // namespace vkxml
