/*
 * Converts argument lists between the forms in which they travel: a byte record of 16-bit texts, a
 * quoted line, a text with escaped spaces, and a command line. Each form has its own quoting
 * rules, so a text must be split by the function that matches the way it was built. Other
 * functions read the timing and debug switches, parse numbers leniently, count files by mask and
 * find a free file name.
 */
#include "seekdesk/params.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "kvq/common_files.h"
#include "kvq/text.h"

namespace seekdesk {

namespace {

bool contains(std::u16string_view s, std::u16string_view part) {
    return s.find(part) != std::u16string_view::npos;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Folders count as well as files, so a folder can also block a name in UniqueFileName.
bool exists(const std::u16string& path) {
    struct stat st;
    return ::stat(kvq::Utf16ToUtf8(path).c_str(), &st) == 0;
}

}  // namespace

// Writes each character low byte first, a zero unit after each item and one more after the last.
// The single item "AB" becomes the bytes 41 00 42 00 00 00 00 00.
std::string EncodeCopyData(const Items& items) {
    std::string out;
    auto put = [&out](char16_t c) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    };
    for (const auto& item : items) {
        for (char16_t c : item) put(c);
        put(0);
    }
    put(0);
    return out;
}

Items DecodeCopyData(std::string_view record) {
    Items items;
    std::u16string cur;
    // Reads whole pairs only, so an odd last byte is ignored. An item that has no closing zero is
    // not returned.
    for (size_t i = 0; i + 1 < record.size(); i += 2) {
        // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into the other
        // half.
        const char16_t c = char16_t(uint8_t(record[i]) | (uint8_t(record[i + 1]) << 8));
        if (c != 0) {
            cur += c;
            continue;
        }
        if (cur.empty()) break;  // the empty text ends the list
        items.push_back(std::move(cur));
        cur.clear();
    }
    return items;
}

std::u16string HandOverText(const Items& args) {
    std::u16string out;
    bool first = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::u16string& a = args[i];
        if (contains(a, u"-time")) {
            ++i;  // and its number
            continue;
        }
        if (contains(a, u"-debug")) continue;
        std::u16string kept = a;
        const std::u16string lower = kvq::LowerCase(a);
        // The quotes go in after the first three characters, so -L:my file becomes -L:"my file".
        // The lower-case copy serves the test alone, and the argument keeps its own case.
        if ((contains(lower, u"-l:") || contains(lower, u"-a:")) && contains(a, u" "))
            kept = a.substr(0, 3) + u"\"" + a.substr(std::min<size_t>(3, a.size())) + u"\"";
        if (!first) out += u' ';
        out += kept;
        first = false;
    }
    return out;
}

ShowArgs WalkShowArgs(const Items& args) {
    ShowArgs r;
    for (size_t i = 0; i < args.size(); ++i) {
        if (contains(args[i], u"-time")) {
            ++i;
            r.intervalSet = true;
            // The number is in seconds: "-time" followed by "5" gives 5000. With no argument after
            // it the interval is 0.
            r.intervalMs = (i < args.size() ? LeadingInt(args[i]) : 0) * 1000;
        }
        // After "-time" the index stands on the number, or past the end when there is none, hence
        // the new bounds test.
        if (i < args.size() && contains(args[i], u"-debug")) r.logOn = true;
    }
    return r;
}

// Reads as far as the text is a number and ignores the rest: " -12ab" gives -12, "$1F" and "0x1F"
// give 31, and a text without digits gives 0.
int64_t LeadingInt(std::u16string_view t) {
    size_t i = 0;
    while (i < t.size() && t[i] == u' ') ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) neg = t[i++] == u'-';
    int base = 10;
    if (i < t.size() && t[i] == u'$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == u'0' && (t[i + 1] == u'x' || t[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        int d;
        const char16_t c = t[i];
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        // Keeps the value within INT64_MAX / 1000, so WalkShowArgs can multiply it by 1000 without
        // overflow. Further digits are dropped.
        if (v > (INT64_MAX / 1000 - d) / base) break;  // stays a usable interval
        v = v * base + d;
    }
    return neg ? -v : v;
}

std::u16string QuoteItem(std::u16string_view item, std::u16string_view alsoQuoted,
                         bool quoteControls) {
    bool quote = false;
    for (char16_t c : item)
        if (c == u' ' || c == u'"' || (quoteControls && c < 32) ||
            alsoQuoted.find(c) != std::u16string_view::npos)
            quote = true;
    if (!quote) return std::u16string(item);
    std::u16string out = u"\"";
    for (char16_t c : item) {
        // A quote inside is doubled, so say "hi" becomes "say ""hi""". An empty item has nothing
        // to trigger quoting and stays empty.
        if (c == u'"') out += u'"';
        out += c;
    }
    return out + u"\"";
}

std::u16string JoinQuotedItems(const Items& items, bool quoteControls) {
    // A sole empty item needs a visible pair of quotes, or it would look the same as an empty
    // list.
    if (items.size() == 1 && items[0].empty()) return u"\"\"";
    std::u16string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += u' ';
        out += QuoteItem(items[i], {}, quoteControls);
    }
    return out;
}

std::u16string JoinViewerParams(const Items& items) { return JoinQuotedItems(items, true); }

Items SplitTextForm(std::u16string_view text) {
    Items items;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == u' ' && (i == 0 || text[i - 1] != u'\\')) {
            items.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    if (start < text.size()) items.emplace_back(text.substr(start));
    for (auto& item : items)
        for (size_t p; (p = item.find(u"\\ ")) != std::u16string::npos;) item.erase(p, 1);
    return items;
}

Items SplitCommandLine(std::u16string_view t) {
    Items out;
    std::u16string cur;
    bool inArg = false, inQuote = false;
    size_t i = 0;
    while (i < t.size()) {
        const char16_t c = t[i];
        if (!inQuote && (c == u' ' || c == u'\t')) {
            if (inArg) out.push_back(std::move(cur));
            cur.clear();
            inArg = false;
            ++i;
            continue;
        }
        // Set before the character is examined, so a bare pair of quotes still yields an empty
        // argument.
        inArg = true;
        if (c == u'\\') {
            // Backslashes are special only before a quote, where each two give one. Two and a
            // quote give one backslash and leave the quote to open or close; three and a quote
            // give one backslash and a literal quote.
            size_t k = 0;
            while (i + k < t.size() && t[i + k] == u'\\') ++k;
            if (i + k < t.size() && t[i + k] == u'"') {
                cur.append(k / 2, u'\\');
                if (k % 2) {
                    cur += u'"';
                    i += k + 1;
                } else {
                    i += k;  // the quote opens or closes
                }
            } else {
                cur.append(k, u'\\');
                i += k;
            }
        } else if (c == u'"') {
            // Within quotes a doubled quote stands for one literal quote, and the quoted part goes
            // on.
            if (inQuote && i + 1 < t.size() && t[i + 1] == u'"') {
                cur += u'"';
                i += 2;
            } else {
                inQuote = !inQuote;
                ++i;
            }
        } else {
            cur += c;
            ++i;
        }
    }
    if (inArg) out.push_back(std::move(cur));
    return out;
}

// Only the part after the last slash is matched as a pattern. Subfolders that match are counted
// too, and a folder that can't be opened counts as 0.
int32_t CountMaskFiles(std::u16string_view mask) {
    const size_t slash = mask.rfind(u'/');
    const std::u16string dir =
        slash == std::u16string_view::npos ? u"." : std::u16string(mask.substr(0, slash + 1));
    const std::u16string_view pattern =
        slash == std::u16string_view::npos ? mask : mask.substr(slash + 1);
    std::unique_ptr<DIR, DirCloser> d(opendir(kvq::Utf16ToUtf8(dir).c_str()));
    if (!d) return 0;
    int32_t n = 0;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (kvq::MatchesFileMask(kvq::Utf8ToUtf16(name), pattern)) ++n;
    }
    return n;
}

std::u16string UniqueFileName(std::u16string_view folder, std::u16string_view name,
                              std::u16string_view ext) {
    std::u16string dir(folder);
    if (!dir.empty() && dir.back() != u'/') dir += u'/';
    const std::u16string base(name);
    int32_t n = CountMaskFiles(dir + base + std::u16string(ext));
    if (n == 0) return base;
    while (exists(dir + base + u"_" + kvq::IntToStr(n) + std::u16string(ext))) ++n;
    return base + u"_" + kvq::IntToStr(n);
}

std::u16string GetFileVersionText() { return kvq::Utf8ToUtf16(SEEKDESK_VERSION); }

}  // namespace seekdesk
