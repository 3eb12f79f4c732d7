/*
 * Appends typed XML elements for plain values to a string owned by the caller; nothing is kept
 * between calls. The value's kind decides which element is written, and small helpers add digits,
 * dates and the surrounding tags. Text is first decoded into code points and then escaped, so
 * ill-formed UTF-8 is noticed on the way. Functions that can fail remember the length of the
 * output at their start and cut back to it, so a refused value leaves no half-written element.
 */
#include "requests/files/rowxml.h"

#include <charconv>

namespace kvq::rowxml {

namespace {

// The longest value, -9223372036854775808, takes 20 characters, so 24 always suffice and the error
// result of to_chars needs no test.
void put_number(std::string& out, long long n) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}

// Writes the last two digits only: 7 gives 07, 123 would give 23. Values must not be negative.
void put_2(std::string& out, int v) {
    out += char('0' + v / 10 % 10);
    out += char('0' + v % 10);
}

// The year is padded to four digits, so 987 becomes 0987; a fifth digit would be lost.
void put_date(std::string& out, const DateTime& d) {
    const int y = d.year;
    out += char('0' + y / 1000 % 10);
    out += char('0' + y / 100 % 10);
    out += char('0' + y / 10 % 10);
    out += char('0' + y % 10);
    out += '-';
    put_2(out, d.month);
    out += '-';
    put_2(out, d.day);
}

// As str() of a datetime: the microseconds only when there are any.
void put_datetime(std::string& out, const DateTime& d) {
    put_date(out, d);
    out += ' ';
    put_2(out, d.hour);
    out += ':';
    put_2(out, d.minute);
    out += ':';
    put_2(out, d.second);
    if (d.micro) {
        out += '.';
        // Always six digits: 4500 microseconds are written as 004500.
        for (int div = 100000; div; div /= 10) out += char('0' + d.micro / div % 10);
    }
}

void open(std::string& out, std::string_view tag, std::string_view typ) {
    out += '<';
    out += tag;
    out += " typ=\"";
    out += typ;
    out += "\">";
}

void close(std::string& out, std::string_view tag) {
    out += "</";
    out += tag;
    out += '>';
}

// The code point of the UTF-8 sequence at s[i] (advancing i); -1 where it is
// not a well-formed sequence.
long next_code_point(std::string_view s, std::size_t& i) {
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) return c;
    // Gives the number of bytes that follow. Continuation bytes, and C0 and C1, which could only
    // start overlong forms, are no valid lead bytes.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    if (more < 0 || c > 0xF4) return -1;
    // The mask keeps the payload bits of the lead byte: 1F, 0F or 07 for one, two or three
    // following bytes. For C3 A9 that is 3, then 3 * 64 + 41 = 233.
    long cp = c & (0x3F >> more);
    const long least[] = {0, 0x80, 0x800, 0x10000};
    const int n = more;
    for (; more; --more) {
        if (i >= s.size()) return -1;
        const unsigned char k = static_cast<unsigned char>(s[i++]);
        if ((k & 0xC0) != 0x80) return -1;
        cp = cp << 6 | (k & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range, and
    // surrogates. `n` is needed because the loop has counted `more` down.
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return cp;
}

}  // namespace

bool text(std::string& out, std::string_view utf8) {
    const std::size_t mark = out.size();
    for (std::size_t i = 0; i < utf8.size();) {
        const long cp = next_code_point(utf8, i);
        if (cp < 0) {
            out.resize(mark);
            return false;
        }
        switch (cp) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // An XML parser turns a literal carriage return into a line feed; the reference
            // preserves it.
            case '\r': out += "&#13;"; break;
            case '\t':
            case '\n': out += char(cp); break;
            default:
                if (cp >= 0x80) {
                    out += "&#";
                    put_number(out, cp);
                    out += ';';
                } else if (cp >= 0x20 && cp != 0x7F) {
                    out += char(cp);
                }  // other control characters are removed
        }
    }
    return true;
}

bool member(std::string& out, std::string_view tag, const Value& v) {
    switch (v.kind) {
        case Value::Kind::None: return true;
        case Value::Kind::Bool:
            if (!v.flag) return true;
            open(out, tag, "bool");
            out += "True";
            break;
        case Value::Kind::Int:
            open(out, tag, "int");
            put_number(out, v.number);
            break;
        case Value::Kind::Text: {
            // Only a text that is empty from the start is left out. One made of removed control
            // characters alone still gives an element, with no content.
            if (v.chars.empty()) return true;
            // Taken before the opening tag, because text() restores only to its own start and
            // would leave that tag behind.
            const std::size_t mark = out.size();
            open(out, tag, "str");
            if (!text(out, v.chars)) {
                out.resize(mark);
                return false;
            }
            break;
        }
        case Value::Kind::Date:
            open(out, tag, "date");
            put_date(out, v.when);
            break;
        case Value::Kind::DateTime:
            open(out, tag, "datetime");
            put_datetime(out, v.when);
            break;
    }
    // Reached only by cases that opened an element; those that write nothing have returned.
    close(out, tag);
    return true;
}

void int_dict(std::string& out, std::string_view tag,
              const std::vector<std::pair<long long, long long>>& items) {
    if (items.empty()) return;
    open(out, tag, "dict");
    // Keys are neither sorted nor checked for duplicates; a key given twice is written twice.
    for (const auto& [key, value] : items) {
        out += "<item typ=\"int\" tagtyp=\"int\" name=\"";
        put_number(out, key);
        out += "\">";
        put_number(out, value);
        out += "</item>";
    }
    close(out, tag);
}

}  // namespace kvq::rowxml
