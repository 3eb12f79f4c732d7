// The small XML tree under the client's message parser: elements with
// ordered attributes and children, texts, a serializer of our own for exact
// bytes, and a reader for untrusted text (expat without any document type,
// entity or external fetch, with a nesting-depth and a size limit).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvq {

// A text that does not parse, a refused construct, or a value asked of an
// element that has none to give.
class XmlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class XmlNode {
public:
    enum class Kind { Element, Text };

    explicit XmlNode(Kind kind, std::u16string nameOrText = {})
        : NodeKind(kind), Name(std::move(nameOrText)) {}

    Kind NodeKind;
    // The element's name, or a text node's text.
    std::u16string Name;
    // In the order set; setting a name again keeps its place.
    std::vector<std::pair<std::u16string, std::u16string>> Attributes;
    std::vector<std::unique_ptr<XmlNode>> Children;

    bool IsElement() const { return NodeKind == Kind::Element; }
    // A new last child element.
    XmlNode& AddElement(std::u16string name);
    void SetAttribute(std::u16string_view name, std::u16string value);
    // None when the attribute is absent (names compared exactly).
    const std::u16string* Attribute(std::u16string_view name) const;
    // Replaces the content by one text node; the empty text leaves no content.
    void SetText(std::u16string text);
    // The name with A-Z lowered.
    std::u16string LowerName() const;
    // The element's value: none for no content or one empty text, the text
    // of a single text node, and XmlError for any other content.
    std::optional<std::u16string> Value() const;
    // The child elements in document order.
    std::vector<const XmlNode*> Elements() const;
};

class XmlDocument {
public:
    // The name in the declaration; "utf-8" (any case) writes characters
    // beyond ASCII as they are, any other as character references.
    std::u16string Encoding = u"US-ASCII";
    std::unique_ptr<XmlNode> Root;
    // Top-level nodes the reader met before the root element, counting the
    // declaration (the root's index among the top-level nodes).
    int RootIndex = 0;

    XmlNode& SetRoot(std::u16string name);
};

struct XmlLimits {
    int MaxDepth = 256;
    size_t MaxBytes = size_t(256) << 20;  // of the UTF-8 text
};

// The declaration directly followed by the root element: no indentation,
// no line break at the end; CR, LF (and TAB in attributes) as character
// references, so the text is one line and the line breaks survive.
std::u16string SerializeXml(const XmlDocument& doc);

// Parses a text read as it stands (an encoding named in its declaration
// plays no part).  Throws XmlError for text that is not well-formed, a
// document type declaration, nesting beyond the limit or a text beyond the
// size limit.  Text nodes of white space only beside child elements are
// dropped.
std::unique_ptr<XmlDocument> ParseXml(std::u16string_view text, const XmlLimits& limits = {});

}  // namespace kvq
