// Differential fuzzer of the reader's plain-document scanner against expat.
//
// Every input goes through the reader's dispatch exactly as xml_to_object
// and fromstring do it (quick_parse, and expat for whatever it declines)
// and through expat alone; the two must agree on success or failure, on the
// error, and on every node, attribute, text and tail of the tree.  Whatever
// the scanner accepts expat must accept too, with the same tree.  Each input
// runs with the module's default depth limit and with a small one, so the
// limit's edge is reached often.  Sanitizer reports abort as well.
//
// The callers hand the reader valid UTF-8 (Python's encoder made it), so
// bytes that are no valid UTF-8 are first read as Latin-1 characters.
//
// Build (clang with libFuzzer, ASan and UBSan; off by default):
//   cmake -S <source folder> -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang \
//         -DCMAKE_CXX_COMPILER=clang++ -DVK_FUZZ=ON
//   cmake --build build-fuzz --target velkorn_xml_fuzz
// Run (a scratch corpus folder first, the seeds second; the scratch folder
// collects what the fuzzer finds):
//   mkdir -p /tmp/xmlcorpus
//   build-fuzz/server/xml/velkorn_xml_fuzz -dict=server/xml/fuzz/xml.dict \
//         -max_len=4096 -jobs=12 -workers=12 -max_total_time=1200 \
//         /tmp/xmlcorpus server/xml/fuzz/corpus
// Replay one failing input: build-fuzz/server/xml/velkorn_xml_fuzz crash-<sha>
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "xmlfmt.h"

namespace py = pybind11;
using namespace vkxml;

namespace {

// Valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF); every
// byte outside a valid sequence becomes the Latin-1 character it names.
std::string as_utf8(const uint8_t* d, size_t n) {
    std::string o;
    o.reserve(n + n / 4);
    size_t i = 0;
    while (i < n) {
        const uint8_t c = d[i];
        size_t len = 0;
        uint32_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c < 0x80)
            len = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const uint8_t b = d[i + k];
            ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        }
        if (ok) {
            o.append(reinterpret_cast<const char*>(d + i), len);
            i += len;
        } else {
            o += char(0xC0 | (c >> 6));
            o += char(0x80 | (c & 0x3F));
            ++i;
        }
    }
    return o;
}

struct Outcome {
    bool ok = false;
    std::string error;  // the ParseError's text
};

Outcome expat(std::string_view doc, Tree& t, int depth) {
    Outcome r;
    try {
        parse(doc, t, depth, false);
        r.ok = true;
    } catch (py::error_already_set& e) {
        r.error = e.what();
    }
    return r;
}

// Control characters and bytes beyond ASCII as \xNN, so that the report
// shows where two texts part.
std::string shown(std::string_view s) {
    std::string o;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            o += char(c);
        } else {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            o += b;
        }
    }
    return o;
}

[[noreturn]] void differ(std::string_view doc, int depth, const std::string& what) {
    std::fprintf(stderr,
                 "\nquick scan and expat differ (depth limit %d): %s\ndocument (%zu bytes): %s\n",
                 depth, what.c_str(), doc.size(), shown(doc).c_str());
    std::abort();
}

std::string node_text(const Tree& t, int32_t i) {
    const Node& n = t.nodes[size_t(i)];
    std::string s = "<" + shown(t.tag(n));
    for (uint32_t a = n.attr_begin; a < n.attr_end; ++a)
        s += " " + shown(t.str(t.attrs[a].name)) + "=\"" + shown(t.str(t.attrs[a].value)) + "\"";
    s += ">";
    if (n.has_text) s += " text=[" + shown(t.str(n.text)) + "]";
    if (n.has_tail) s += " tail=[" + shown(t.str(n.tail)) + "]";
    return s;
}

// Same nodes, attributes, texts, tails and links; offsets may differ.
void compare(const Tree& a, const Tree& b, std::string_view doc, int depth) {
    if (a.nodes.size() != b.nodes.size()) differ(doc, depth, "number of elements");
    for (size_t i = 0; i < a.nodes.size(); ++i) {
        const Node& x = a.nodes[i];
        const Node& y = b.nodes[i];
        bool same = a.tag(x) == b.tag(y) && x.has_text == y.has_text && x.has_tail == y.has_tail &&
                    (!x.has_text || a.str(x.text) == b.str(y.text)) &&
                    (!x.has_tail || a.str(x.tail) == b.str(y.tail)) && x.first == y.first &&
                    x.last == y.last && x.next == y.next &&
                    x.attr_end - x.attr_begin == y.attr_end - y.attr_begin &&
                    (x.typ < 0) == (y.typ < 0) &&
                    (x.typ < 0 || uint32_t(x.typ) - x.attr_begin == uint32_t(y.typ) - y.attr_begin);
        for (uint32_t k = 0; same && k < x.attr_end - x.attr_begin; ++k) {
            const Attr& p = a.attrs[x.attr_begin + k];
            const Attr& q = b.attrs[y.attr_begin + k];
            same = a.str(p.name) == b.str(q.name) && a.str(p.value) == b.str(q.value);
        }
        if (!same) {
            std::string msg = "element " + std::to_string(i) + ": quick " +
                              node_text(a, int32_t(i)) + " / expat " + node_text(b, int32_t(i));
            differ(doc, depth, msg);
        }
    }
}

void check(std::string_view doc, int depth) {
    // The dispatch as the module does it, into a tree that held a document
    // before (the module reuses one per thread).
    static Tree pooled;
    pooled.clear();
    Tree& t = pooled;
    const bool quick = quick_parse(doc, t, depth);
    Outcome via_dispatch{true, {}};
    if (!quick) {
        t.clear();
        via_dispatch = expat(doc, t, depth);
    }
    Tree ref;
    const Outcome alone = expat(doc, ref, depth);
    if (quick && !alone.ok) differ(doc, depth, "quick scan accepted, expat: " + alone.error);
    if (via_dispatch.ok != alone.ok) differ(doc, depth, "success or failure");
    if (!alone.ok) {
        if (via_dispatch.error != alone.error) differ(doc, depth, "error text");
        return;
    }
    compare(t, ref, doc, depth);
}

}  // namespace

// The embedded interpreter is never finalised; what it keeps at exit is its
// own.  Leaks with a frame of our code (not below libpython) still count.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    try {
        init_std();
    } catch (py::error_already_set& e) {
        std::fprintf(stderr, "set-up failed: %s\n", e.what());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string doc = as_utf8(data, size);
    check(doc, 256);  // the module's default XML_MAX_DEPTH
    check(doc, 3);
    return 0;
}
