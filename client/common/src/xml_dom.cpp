/*
 * Keeps an XML document as a tree of nodes, writes the tree as text and builds it from text with
 * expat. A node owns its children, and a text node holds its characters in Name. SerializeXml
 * walks the tree recursively through Out. ParseXml gives the expat handlers a shared Build, whose
 * stack is the path of open elements; on_start pushes, on_end tidies and pops. A handler that
 * refuses something notes the reason in Build and stops the parser, and ParseXml throws it as
 * XmlError once the parser is freed.
 */
#include "kvq/xml_dom.h"

#include <expat.h>

#include "kvq/text.h"

namespace kvq {

// The reference stays valid while siblings are added, because Children holds pointers; SetText on
// the parent ends it.
XmlNode& XmlNode::AddElement(std::u16string name) {
    Children.push_back(std::make_unique<XmlNode>(Kind::Element, std::move(name)));
    return *Children.back();
}

void XmlNode::SetAttribute(std::u16string_view name, std::u16string value) {
    for (auto& a : Attributes)
        if (a.first == name) {
            a.second = std::move(value);
            return;
        }
    Attributes.emplace_back(std::u16string(name), std::move(value));
}

const std::u16string* XmlNode::Attribute(std::u16string_view name) const {
    for (const auto& a : Attributes)
        if (a.first == name) return &a.second;
    return nullptr;
}

// Removes child elements as well. An empty text leaves no child, so the element is written as
// "<a/>" and Value() gives none.
void XmlNode::SetText(std::u16string text) {
    Children.clear();
    if (!text.empty()) Children.push_back(std::make_unique<XmlNode>(Kind::Text, std::move(text)));
}

std::u16string XmlNode::LowerName() const { return AsciiLower(Name); }

std::optional<std::u16string> XmlNode::Value() const {
    // No child and an empty text both give none. Two or more children, or a single element, throw
    // instead of returning part of the content.
    if (Children.empty()) return std::nullopt;
    if (Children.size() == 1 && !Children[0]->IsElement()) {
        if (Children[0]->Name.empty()) return std::nullopt;
        return Children[0]->Name;
    }
    throw XmlError("element " + Utf16ToUtf8(Name) + " holds no single text");
}

std::vector<const XmlNode*> XmlNode::Elements() const {
    std::vector<const XmlNode*> out;
    for (const auto& c : Children)
        if (c->IsElement()) out.push_back(c.get());
    return out;
}

XmlNode& XmlDocument::SetRoot(std::u16string name) {
    Root = std::make_unique<XmlNode>(XmlNode::Kind::Element, std::move(name));
    return *Root;
}

// ---------------------------------------------------------------- writing

namespace {

struct Out {
    std::u16string s;
    // Set for any encoding but UTF-8, an empty one included: characters above 127 then go out as
    // numeric references.
    bool ascii;

    void ref(char32_t cp) {
        s += u"&#";
        s += IntToStr(cp);
        s += u';';
    }

    // One character of a text or attribute value.  Characters XML 1.0
    // cannot hold at all (C0 controls other than TAB, LF, CR; U+FFFE,
    // U+FFFF) are left out, an unpaired surrogate becomes U+FFFD.
    void put(std::u16string_view v, bool attr) {
        for (size_t i = 0; i < v.size(); ++i) {
            char32_t c = v[i];
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < v.size() && v[i + 1] >= 0xDC00 &&
                v[i + 1] <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as "&#128512;"
                // in ASCII mode.
                const char32_t cp = 0x10000 + ((c - 0xD800) << 10) + (v[i + 1] - 0xDC00);
                if (ascii)
                    ref(cp);
                else
                    s.append(v.substr(i, 2));
                ++i;
                continue;
            }
            if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
            switch (c) {
                // continue goes on with the next character of the for loop; break leads to the
                // checks after the switch.
                case u'&': s += u"&amp;"; continue;
                case u'<': s += u"&lt;"; continue;
                // XML forbids "]]>" in character data, so ">" is escaped there; in attributes it
                // may stand.
                case u'>':
                    if (attr)
                        s += u'>';
                    else
                        s += u"&gt;";
                    continue;
                case u'"':
                    if (attr)
                        s += u"&quot;";
                    else
                        s += u'"';
                    continue;
                // A parser turns a literal CR into LF, and a literal LF or TAB in an attribute
                // into a space. References keep them.
                case u'\r': s += u"&#13;"; continue;
                case u'\n': s += u"&#10;"; continue;
                case u'\t':
                    if (attr)
                        s += u"&#9;";
                    else
                        s += u'\t';
                    continue;
                default: break;
            }
            if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) continue;
            if (c > 127 && ascii)
                ref(c);
            else
                s += char16_t(c);
        }
    }

    // Names of elements and attributes are written as they are, without escaping, so they must be
    // valid XML names.
    void element(const XmlNode& n) {
        if (!n.IsElement()) {
            put(n.Name, false);
            return;
        }
        s += u'<';
        s += n.Name;
        for (const auto& [k, v] : n.Attributes) {
            s += u' ';
            s += k;
            s += u"=\"";
            put(v, true);
            s += u'"';
        }
        if (n.Children.empty()) {
            s += u"/>";
            return;
        }
        s += u'>';
        for (const auto& c : n.Children) element(*c);
        s += u"</";
        s += n.Name;
        s += u'>';
    }
};

bool is_utf8_name(std::u16string_view enc) {
    const std::u16string l = AsciiLower(enc);
    return l == u"utf-8" || l == u"utf8";
}

}  // namespace

std::u16string SerializeXml(const XmlDocument& doc) {
    Out o{{}, !is_utf8_name(doc.Encoding)};
    o.s = u"<?xml version=\"1.0\"";
    if (!doc.Encoding.empty()) {
        o.s += u" encoding=\"";
        o.put(doc.Encoding, true);
        o.s += u'"';
    }
    o.s += u"?>";
    if (doc.Root) o.element(*doc.Root);
    // A member is not moved out implicitly on return, so the move avoids copying the whole text.
    return std::move(o.s);
}

// ---------------------------------------------------------------- reading

namespace {

struct Build {
    XML_Parser p = nullptr;
    XmlDocument* doc = nullptr;
    // Points into the tree owned by doc; nodes keep their address while siblings are added.
    std::vector<XmlNode*> stack;
    int maxDepth = 256;
    bool rootSeen = false;
    std::string error;

    // The first reason wins. Expat may still deliver a handler call after the stop, which is why
    // on_start and on_chars test error.
    void fail(const char* why) {
        if (error.empty()) error = why;
        XML_StopParser(p, XML_FALSE);
    }
};

void XMLCALL on_decl(void* ud, const XML_Char* version, const XML_Char*, int) {
    auto* b = static_cast<Build*>(ud);
    if (version) ++b->doc->RootIndex;  // the declaration is node 0
}

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Build*>(ud);
    if (!b->error.empty()) return;
    // With a limit of 256 the root is level 1 and an element at level 257 is refused. This also
    // bounds the recursion when the tree is written.
    if (int(b->stack.size()) >= b->maxDepth) return b->fail("nesting too deep");
    XmlNode* n;
    if (b->stack.empty()) {
        n = &b->doc->SetRoot(Utf8ToUtf16(name));
        b->rootSeen = true;
    } else {
        XmlNode& parent = *b->stack.back();
        n = &parent.AddElement(Utf8ToUtf16(name));
    }
    for (const XML_Char** a = atts; *a; a += 2)
        n->SetAttribute(Utf8ToUtf16(a[0]), Utf8ToUtf16(a[1]));
    b->stack.push_back(n);
}

// Drops a white-space text beside element children (indentation).
void tidy(XmlNode& n) {
    // White space beside elements would otherwise count as text children. An element holding
    // nothing but spaces keeps them as its value.
    bool hasElement = false;
    for (const auto& c : n.Children) hasElement = hasElement || c->IsElement();
    if (!hasElement) return;
    std::erase_if(n.Children, [](const std::unique_ptr<XmlNode>& c) {
        return !c->IsElement() && c->Name.find_first_not_of(u" \t\r\n") == std::u16string::npos;
    });
}

void XMLCALL on_end(void* ud, const XML_Char*) {
    auto* b = static_cast<Build*>(ud);
    if (b->stack.empty()) return;
    tidy(*b->stack.back());
    b->stack.pop_back();
}

void XMLCALL on_chars(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<Build*>(ud);
    if (b->stack.empty() || !b->error.empty()) return;
    XmlNode& top = *b->stack.back();
    const std::u16string piece = Utf8ToUtf16(std::string_view(s, size_t(len)));
    // Expat may deliver one text in several calls; joining the pieces keeps it a single node, as
    // Value() requires.
    if (!top.Children.empty() && !top.Children.back()->IsElement())
        top.Children.back()->Name += piece;
    else
        top.Children.push_back(std::make_unique<XmlNode>(XmlNode::Kind::Text, piece));
}

// Comments and processing instructions before the root count as top-level
// nodes; inside elements they are left out.
void XMLCALL on_comment(void* ud, const XML_Char*) {
    auto* b = static_cast<Build*>(ud);
    if (b->stack.empty() && !b->rootSeen) ++b->doc->RootIndex;
}

void XMLCALL on_pi(void* ud, const XML_Char*, const XML_Char*) { on_comment(ud, nullptr); }

// Without a document type no entities can be declared, so a short text cannot expand into a huge
// one.
void XMLCALL on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Build*>(ud)->fail("document type declarations are refused");
}

void XMLCALL on_entity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Build*>(ud)->fail("entity declarations are refused");
}

}  // namespace

std::unique_ptr<XmlDocument> ParseXml(std::u16string_view text, const XmlLimits& limits) {
    const std::string bytes = Utf16ToUtf8(text);
    // The limit counts UTF-8 bytes, so "ä" counts as 2. It must not exceed the range of int, in
    // which XML_Parse takes the length.
    if (bytes.size() > limits.MaxBytes) throw XmlError("XML text too large");
    auto doc = std::make_unique<XmlDocument>();
    // Stays empty after parsing, so writing the document again gives no encoding and pure ASCII
    // content.
    doc->Encoding.clear();
    // The text is already decoded: its declaration's encoding is not used.
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (!p) throw XmlError("no XML parser");
    Build b;
    b.p = p;
    b.doc = doc.get();
    b.maxDepth = limits.MaxDepth;
    XML_SetUserData(p, &b);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetXmlDeclHandler(p, on_decl);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_chars);
    XML_SetCommentHandler(p, on_comment);
    XML_SetProcessingInstructionHandler(p, on_pi);
    XML_SetStartDoctypeDeclHandler(p, on_doctype);
    XML_SetEntityDeclHandler(p, on_entity);
    const XML_Status st = XML_Parse(p, bytes.data(), int(bytes.size()), XML_TRUE);
    // A handler's own reason goes before expat's, which would just report an aborted parse.
    std::string why = b.error;
    if (st != XML_STATUS_OK && why.empty()) why = XML_ErrorString(XML_GetErrorCode(p));
    XML_ParserFree(p);
    if (!why.empty() || !doc->Root) throw XmlError(why.empty() ? "no root element" : why);
    return doc;
}

}  // namespace kvq
