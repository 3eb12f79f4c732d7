// A scanner for the plain documents that the writer produces and that make
// up nearly all traffic: elements, attributes, text and the predefined and
// numeric references, nothing else.  Parsing a request frame with expat
// costs more than everything else the reader does, so these documents are
// scanned here and everything beyond the plain subset goes to expat, whose
// verdict stands: comments, processing instructions, CDATA, document types,
// unusual declarations, names outside ASCII letters, digits, "_", "-" and
// ".", literal white space in attribute values that expat would normalise,
// duplicate attributes, errors of any kind, nesting beyond the limit, and
// the characters that the reader's control filter removes (so a document
// the scanner takes is one the filter leaves as it is).  The scanner never
// rejects a document; it only declines it.  What it accepts it builds into
// exactly the tree that the expat callbacks build.
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "xmlfmt.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vkxml {

namespace {

// Declarations the writer and the client programs put in front.
constexpr std::string_view kDecls[] = {
    "<?xml version=\"1.0\" encoding=\"us-ascii\"?>", "<?xml version=\"1.0\"?>",
    "<?xml version='1.0' encoding='us-ascii'?>",     "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
    "<?xml version='1.0' encoding='utf-8'?>",        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
};

constexpr uint32_t kDirectCompare = 8;

// Byte classes.  A plain byte of text or of an attribute value is copied as
// it stands; every other one ends a run: controls, markup and quotes, DEL,
// the lead byte of U+0080-U+00BF (whose first 32 are controls the filter
// removes) and of U+F000-U+FFFF (U+FFFE and U+FFFF are no XML characters).
enum : unsigned char { kNameStart = 1, kNameChar = 2, kSpecial = 4 };
constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool name = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        const bool special = c < 0x20 || c == '&' || c == '<' || c == '>' || c == '"' ||
                             c == '\'' || c == 0x7F || c == 0xC2 || c == 0xEF;
        t[c] = (start ? kNameStart : 0) | (name ? kNameChar : 0) | (special ? kSpecial : 0);
    }
    return t;
}
constexpr std::array<unsigned char, 256> kClass = make_classes();

// The first byte at or after `p` that is not plain (or `end`).
[[gnu::always_inline]] inline const char* skip_plain(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i below = _mm_set1_epi8(0x1F);
    const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    const __m128i quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\'');
    const __m128i del = _mm_set1_epi8(0x7F), c2 = _mm_set1_epi8(char(0xC2)),
                  ef = _mm_set1_epi8(char(0xEF));
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i m = _mm_cmpeq_epi8(_mm_max_epu8(v, below), below);  // v <= 0x1F
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)));
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)));
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, apos), _mm_cmpeq_epi8(v, del)));
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, ef)));
        if (const int bits = _mm_movemask_epi8(m)) return p + __builtin_ctz(unsigned(bits));
    }
#endif
    while (p < end && !(kClass[static_cast<unsigned char>(*p)] & kSpecial)) ++p;
    return p;
}

// The first byte at or after `p` that is no name character (or `end`).
[[gnu::always_inline]] inline const char* skip_name(const char* p, const char* end) {
#ifdef __SSE2__
    // Names of the format run to a few dozen bytes: sixteen a step.
    const __m128i lower = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), z = _mm_set1_epi8(25);
    const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    const __m128i under = _mm_set1_epi8('_'), dash = _mm_set1_epi8('-'), dot = _mm_set1_epi8('.');
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i l = _mm_sub_epi8(_mm_or_si128(v, lower), a);
        const __m128i d = _mm_sub_epi8(v, zero);
        __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(l, z), l);              // a letter
        m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d));  // a digit
        m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, under), _mm_cmpeq_epi8(v, dash)));
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, dot));
        const unsigned bits = unsigned(_mm_movemask_epi8(m)) ^ 0xFFFFu;
        if (bits) return p + __builtin_ctz(bits);
    }
#endif
    while (p < end && (kClass[static_cast<unsigned char>(*p)] & kNameChar)) ++p;
    return p;
}

struct Scanner {
    const char* p;
    const char* const end;
    Tree& t;
    const int max_depth;
    // The tree's text is written through `w` into room made beforehand:
    // decoding never makes a text longer than its source, so the room of
    // the document's size is enough.
    char* const base;
    char* w;
    // Attribute names of the element being read, as a set once there are
    // many.
    std::unordered_set<std::string_view> name_set{};

    uint32_t here() const { return static_cast<uint32_t>(w - base); }
    // Most runs are a few bytes (names, numbers): copied here with two
    // overlapping loads and stores, cheaper than a call.  Never reads or
    // writes outside [src, src + n) and [w, w + n).
    void copy(const char* src, size_t n) {
        if (n >= 8 && n <= 16) {
            const uint64_t a = load8(src), b = load8(src + n - 8);
            std::memcpy(w, &a, 8);
            std::memcpy(w + n - 8, &b, 8);
        } else if (n >= 4 && n < 8) {
            const uint32_t a = load4(src), b = load4(src + n - 4);
            std::memcpy(w, &a, 4);
            std::memcpy(w + n - 4, &b, 4);
        } else if (n >= 2 && n < 4) {  // type names such as "int", one-digit numbers
            const uint16_t a = load2(src), b = load2(src + n - 2);
            std::memcpy(w, &a, 2);
            std::memcpy(w + n - 2, &b, 2);
        } else if (n == 1) {
            *w = *src;
        } else if (n > 16) {
            std::memcpy(w, src, n);
        }
        w += n;
    }
    Span put(std::string_view s) {
        Span r{here(), static_cast<uint32_t>(s.size())};
        copy(s.data(), s.size());
        return r;
    }

    bool at_end() const { return p >= end; }

    static bool name_start(unsigned char c) { return kClass[c] & kNameStart; }
    static bool name_char(unsigned char c) { return kClass[c] & kNameChar; }
    static bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }

    void skip_space() {
        // Between markup there is seldom any: one test for the usual case.
        if (p<end&& static_cast<unsigned char>(*p)> ' ') return;
        while (p < end && space(static_cast<unsigned char>(*p))) ++p;
    }

    bool name(std::string_view& out) {
        const char* b = p;
        if (p >= end || !name_start(static_cast<unsigned char>(*p))) return false;
        ++p;
        p = skip_name(p, end);
        out = std::string_view(b, size_t(p - b));
        return true;
    }

    static void put_utf8(char*& o, uint32_t c) {
        if (c < 0x80) {
            *o++ = char(c);
        } else if (c < 0x800) {
            *o++ = char(0xC0 | (c >> 6));
            *o++ = char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = char(0xE0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        } else {
            *o++ = char(0xF0 | (c >> 18));
            *o++ = char(0x80 | ((c >> 12) & 0x3F));
            *o++ = char(0x80 | ((c >> 6) & 0x3F));
            *o++ = char(0x80 | (c & 0x3F));
        }
    }

    // One reference after "&", appended to the buffer decoded.
    bool reference() {
        if (p < end && *p == '#') {
            // "#" or "#x", 1 to 7 digits, ";"
            const char* q = p + 1;
            const bool hex = q < end && *q == 'x';
            if (hex) ++q;
            const char* const first = q;
            uint32_t v = 0;
            for (; q < end && q - first < 7; ++q) {
                const unsigned char c = static_cast<unsigned char>(*q);
                uint32_t d;
                if (c >= '0' && c <= '9')
                    d = c - '0';
                else if (hex && c >= 'a' && c <= 'f')
                    d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F')
                    d = c - 'A' + 10;
                else
                    break;
                v = v * (hex ? 16 : 10) + d;
            }
            if (q == first || q >= end || *q != ';') return false;
            p = q + 1;
            // Characters of XML 1.0 only; expat refuses the others.
            const bool ok = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                            (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
            if (!ok) return false;
            put_utf8(w, v);
            return true;
        }
        auto named = [this](std::string_view name, char c) {
            if (size_t(end - p) <= name.size() || !same_bytes(p, name.data(), name.size()) ||
                p[name.size()] != ';')
                return false;
            p += name.size() + 1;
            *w++ = c;
            return true;
        };
        return named("amp", '&') || named("lt", '<') || named("gt", '>') || named("quot", '"') ||
               named("apos", '\'');
    }

    // Plain characters up to the next '<' (text) or quote (attribute value),
    // decoded into the buffer.  `stop` is the quote, or '<' for text.
    bool chars(char stop, bool in_attr) {
        const char* run = p;
        auto flush = [&] { copy(run, size_t(p - run)); };
        for (;;) {
            p = skip_plain(p, end);
            if (p >= end) break;
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == static_cast<unsigned char>(stop)) break;
            if (c == '&') {
                flush();
                ++p;
                if (!reference()) return false;
                run = p;
                continue;
            }
            if (c < 0x20) {
                // Tab and line feed are text; in an attribute value expat
                // turns them into blanks.  Anything else (carriage return
                // included) is expat's to judge.
                if (in_attr || (c != '\t' && c != '\n')) return false;
            } else if (c == '<') {
                return false;  // in an attribute value
            } else if (c == '>' && !in_attr) {
                // "]]>" may not stand in text
                if (p - 2 >= t_begin && p[-1] == ']' && p[-2] == ']') return false;
            } else if (c == 0x7F ||
                       (c == 0xC2 && end - p >= 2 && static_cast<unsigned char>(p[1]) <= 0x9F)) {
                return false;  // DEL and U+0080-U+009F: the control filter's to remove
            } else if (c == 0xEF && end - p >= 3 && static_cast<unsigned char>(p[1]) == 0xBF &&
                       (static_cast<unsigned char>(p[2]) == 0xBE ||
                        static_cast<unsigned char>(p[2]) == 0xBF)) {
                return false;  // U+FFFE and U+FFFF are no XML characters
            }
            ++p;
        }
        flush();
        return true;
    }
    const char* t_begin = nullptr;  // start of the document, set by the caller

    // Character data of the open element `top`: its text before the first
    // child, otherwise the tail of its last child.
    bool content(int32_t top) {
        const uint32_t before = here();
        if (!chars('<', false)) return false;
        const uint32_t n = here() - before;
        if (n == 0) return true;
        Node& parent = t.nodes[top];
        Span s{before, n};
        if (parent.last < 0) {
            parent.text = s;
            parent.has_text = true;
        } else {
            Node& prev = t.nodes[parent.last];
            prev.tail = s;
            prev.has_tail = true;
        }
        return true;
    }

    // One element from its '<'; its children without recursion.
    bool document() {
        std::vector<int32_t> stack;
        stack.reserve(32);
        for (;;) {
            // p stands at '<'.
            ++p;
            if (p >= end) return false;
            if (*p == '/') {
                ++p;
                if (stack.empty()) return false;
                // The name of the open element, and no longer one.
                const std::string_view open = t.tag(t.nodes[stack.back()]);
                if (size_t(end - p) < open.size() || !same_bytes(p, open.data(), open.size()))
                    return false;
                p += open.size();
                if (p < end && name_char(static_cast<unsigned char>(*p))) return false;
                skip_space();
                if (p >= end || *p != '>') return false;
                ++p;
                stack.pop_back();
            } else {
                std::string_view nm;
                if (!name(nm)) return false;
                if (static_cast<int>(stack.size()) >= max_depth) return false;
                const int32_t idx = static_cast<int32_t>(t.nodes.size());
                t.nodes.emplace_back();
                t.nodes.back().tag = put(nm);
                t.nodes.back().attr_begin = static_cast<uint32_t>(t.attrs.size());
                bool empty = false;
                for (;;) {
                    const char* before = p;
                    skip_space();
                    if (p >= end) return false;
                    if (*p == '>') {
                        ++p;
                        break;
                    }
                    if (*p == '/') {
                        if (p + 1 >= end || p[1] != '>') return false;
                        p += 2;
                        empty = true;
                        break;
                    }
                    if (p == before) return false;  // attributes need white space before them
                    std::string_view an;
                    if (!name(an)) return false;
                    skip_space();
                    if (p >= end || *p != '=') return false;
                    ++p;
                    skip_space();
                    if (p >= end || (*p != '"' && *p != '\'')) return false;
                    const char q = *p++;
                    Node& n = t.nodes[idx];
                    // Duplicates go to expat.  A few attributes are compared
                    // directly; beyond that a set keeps the check linear.
                    // (The names are views of the tree's text, which stays put.)
                    const size_t seen = t.attrs.size() - n.attr_begin;
                    if (seen < kDirectCompare) {
                        for (size_t i = n.attr_begin; i < t.attrs.size(); ++i)
                            if (t.attrs[i].name.len == an.size() &&
                                same_bytes(t.buf.data() + t.attrs[i].name.off, an.data(),
                                           an.size()))
                                return false;
                    } else {
                        if (seen == kDirectCompare) {
                            name_set.clear();
                            for (size_t i = n.attr_begin; i < t.attrs.size(); ++i)
                                name_set.insert(t.str(t.attrs[i].name));
                        }
                        if (!name_set.insert(an).second) return false;
                    }
                    if (an.size() == 3 && same_bytes(an.data(), "typ", 3))
                        n.typ = static_cast<int32_t>(t.attrs.size());
                    Span ks = put(an);
                    const uint32_t vb = here();
                    if (!chars(q, true) || p >= end) return false;
                    ++p;  // the closing quote
                    t.attrs.push_back({ks, Span{vb, here() - vb}});
                }
                t.nodes[idx].attr_end = static_cast<uint32_t>(t.attrs.size());
                if (!stack.empty()) {
                    Node& parent = t.nodes[stack.back()];
                    if (parent.last >= 0)
                        t.nodes[parent.last].next = idx;
                    else
                        parent.first = idx;
                    parent.last = idx;
                }
                if (!empty) stack.push_back(idx);
            }
            if (stack.empty()) return true;
            if (!content(stack.back())) return false;
            if (p >= end) return false;  // unclosed elements
        }
    }
};

}  // namespace

bool quick_parse(std::string_view doc, Tree& out, int max_depth) {
    const char* p = doc.data();
    const char* end = p + doc.size();
    for (std::string_view d : kDecls)
        if (doc.substr(0, d.size()) == d) {
            p += d.size();
            break;
        }
    const size_t used = out.buf.size();
    out.buf.resize(used + doc.size());
    Scanner s{p, end, out, max_depth, out.buf.data(), out.buf.data() + used, {}, p};
    s.skip_space();
    bool ok = !s.at_end() && *s.p == '<';
    if (ok) {
        out.nodes.reserve(doc.size() / 40 + 4);
        ok = s.document();
        s.skip_space();
        ok = ok && s.at_end();
    }
    out.buf.resize(size_t(s.w - s.base));
    return ok;
}

}  // namespace vkxml
