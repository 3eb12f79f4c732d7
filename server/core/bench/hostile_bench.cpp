// Work on hostile client bytes before any session check, against expat on
// the same bytes in the same run: 1, 4 and 16 MiB of each shape.  Linear
// work shows as a time per MiB that stays flat while the size grows.
//
// Build and run: cmake --build <build> --target kvq_hostile_bench &&
//                <build>/server/core/kvq_hostile_bench
#include <expat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "logtext.h"
#include "xmlfmt.h"

namespace {

// Best of three runs, in seconds: a run slowed by other load on the machine is dropped, and the
// large start value loses to the first real time.
double seconds(const std::function<void()>& f) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// The parse result is ignored on purpose of timing alone: several shapes are not well-formed, and
// expat stops at the first error, so its time then covers just the part read up to there.
void expat_parse(const std::string& s) {
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_Parse(p, s.data(), int(s.size()), 1);
    XML_ParserFree(p);
}

// Whole units only, so the result may exceed size by up to one unit less a byte; head and tail
// alone come back when they already reach size.
std::string repeat_to(std::string head, const std::string& unit, std::size_t size,
                      const std::string& tail) {
    while (head.size() + tail.size() < size) head += unit;
    return head + tail;
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
    std::function<void(const std::string&)> ours;
};

}  // namespace

int main() {
    std::size_t attr = 0;
    auto attributes = [&](std::size_t size) {
        std::string s = "<kvqReq><x typ=\"str\"";
        // Names count up from a0, so no two attributes are equal and a duplicate check finds no
        // early hit.
        for (attr = 0; s.size() < size; ++attr) s += " a" + std::to_string(attr) + "=\"1\"";
        return s + ">v</x></kvqReq>";
    };
    auto scan = [](const std::string& s) {
        vkxml::Tree t;
        vkxml::quick_parse(s, t, 64);
    };
    auto cut = [](const std::string& s) { kvq::cut_secrets(s, s.size()); };
    const Shape shapes[] = {
        {"many attributes (scanner)", attributes, scan},
        {"many attributes, duplicate last (scanner)",
         [&](std::size_t size) {
             // Repeats the first name, a0, after the last attribute; ">v<" occurs once, at the end
             // of the start tag.
             std::string s = attributes(size);
             return s.insert(s.find(">v<"), " a0=\"1\"");
         },
         scan},
        {"session id starts (log cut)",
         [](std::size_t size) { return repeat_to("<kvqReq>", "<sessionid>", size, "</kvqReq>"); },
         cut},
        {"session id ends (log cut)",
         [](std::size_t size) { return repeat_to("<kvqReq>", "</sessionid", size, "</kvqReq>"); },
         cut},
        {"login data, unclosed (log cut)",
         [](std::size_t size) {
             // Each unit breaks off before its ">", so no complete "</data>" occurs anywhere in
             // the text.
             return repeat_to("<kvqReq>reqAuthenticate", "<data>x</dat", size, "</kvqReq>");
         },
         cut},
    };
    std::printf("%-44s %6s %14s %14s %8s\n", "shape", "MiB", "ours ms/MiB", "expat ms/MiB",
                "ratio");
    for (const Shape& sh : shapes) {
        for (std::size_t mib : {1, 4, 16}) {
            std::string s = sh.make(mib << 20);
            // Uses the real length, since shapes overshoot. 8 ms for 4 MiB gives 2 ms/MiB;
            // quadratic work would show about four times the figure at each step.
            double mb = double(s.size()) / double(1 << 20);
            double ours = seconds([&] { sh.ours(s); }) * 1000.0 / mb;
            double ref = seconds([&] { expat_parse(s); }) * 1000.0 / mb;
            std::printf("%-44s %6zu %14.2f %14.2f %8.2f\n", sh.name, mib, ours, ref, ours / ref);
        }
    }
    return 0;
}
