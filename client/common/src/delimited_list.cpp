/*
 * Turns a list of strings into one delimited line and parses such a line into items. DelimitedText
 * uses the delimiter, quote character and strictness held in the object, while CommaText is fixed
 * to commas and double quotes in the loose mode. In loose mode blanks also separate items, so the
 * writer quotes items that hold blanks or are empty; in strict mode only the delimiter separates
 * bare items.
 */
#include "kvq/delimited_list.h"

#include "kvq/text.h"

namespace kvq {

namespace {

std::u16string join(const std::vector<std::u16string>& items, char16_t delim, char16_t quote,
                    bool strict) {
    // A single empty item would otherwise look the same as an empty list, so it is written as two
    // quotes.
    if (items.size() == 1 && items[0].empty())
        return quote ? std::u16string(2, quote) : std::u16string();
    std::u16string out;
    for (size_t n = 0; n < items.size(); ++n) {
        const std::u16string& s = items[n];
        bool quoted = false;
        if (quote) {
            quoted = !strict && s.empty();
            for (char16_t c : s)
                if (c == delim || c == quote || (!strict && c <= u' ')) {
                    quoted = true;
                    break;
                }
        }
        if (n) out += delim;
        if (!quoted) {
            out += s;
            continue;
        }
        out += quote;
        for (char16_t c : s) {
            out += c;
            // A quote inside is doubled, so a"b becomes "a""b", and split reads the pair as one
            // character.
            if (c == quote) out += quote;
        }
        out += quote;
    }
    return out;
}

std::vector<std::u16string> split(std::u16string_view t, char16_t delim, char16_t quote,
                                  bool strict) {
    std::vector<std::u16string> items;
    size_t p = 0;
    const size_t n = t.size();
    auto blank = [&](size_t i) { return i < n && t[i] >= 1 && t[i] <= u' '; };
    if (!strict)
        while (blank(p)) ++p;
    while (p < n) {
        std::u16string s;
        if (quote && t[p] == quote) {
            ++p;
            while (p < n) {
                if (t[p] == quote) {
                    if (p + 1 < n && t[p + 1] == quote) {
                        s += quote;
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                s += t[p++];
            }
        } else {
            // In loose mode a blank ends a bare item too, so "a b" gives two items even without a
            // delimiter.
            const size_t b = p;
            while (p < n && t[p] != delim && (strict || t[p] > u' ')) ++p;
            s.assign(t.substr(b, p - b));
        }
        items.push_back(std::move(s));
        if (!strict)
            while (blank(p)) ++p;
        if (p < n && t[p] == delim) {
            // A delimiter at the very end stands before one more empty item: "a," gives "a" and
            // "".
            if (p + 1 == n) items.emplace_back();
            do {
                ++p;
            } while (!strict && blank(p));
        }
    }
    return items;
}

}  // namespace

std::u16string DelimitedList::DelimitedText() const {
    return join(Items, Delimiter, QuoteChar, StrictDelimiter);
}

void DelimitedList::SetDelimitedText(std::u16string_view text) {
    // split builds a new vector before Items is replaced, so text may point into one of the old
    // items.
    Items = split(text, Delimiter, QuoteChar, StrictDelimiter);
}

std::u16string DelimitedList::CommaText() const { return join(Items, u',', QuotationMark, false); }

void DelimitedList::SetCommaText(std::u16string_view text) {
    Items = split(text, u',', QuotationMark, false);
}

// Gives the first match, or -1 when there is none.
int DelimitedList::IndexOf(std::u16string_view text) const {
    for (size_t i = 0; i < Items.size(); ++i)
        if (SameText(Items[i], text)) return int(i);
    return -1;
}

}  // namespace kvq
