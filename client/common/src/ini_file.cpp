/*
 * Holds an INI file as a list of lines and writes it back with the untouched lines byte for byte
 * the same. Parse stores each line's raw bytes and ending beside the decoded section, key and
 * value; the read methods search that list, and WriteString replaces or inserts entries in it.
 * Changes stay in memory until Save. Section and key names are compared with SameText, and of
 * duplicate entries the first one counts.
 */
#include "kvq/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "kvq/text.h"

namespace kvq {

namespace {

// Returns a view into s, so the text behind it must outlive the result. Only blanks and tabs are
// cut.
std::u16string_view trim(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
    return s.substr(b, e - b);
}

}  // namespace

// A file that cannot be opened is no error: the object is empty and exists_ is not set.
IniFile::IniFile(std::string path, Encoding encoding) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    std::string bytes;
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
        exists_ = true;
    }
    // Auto takes UTF-8 only if all the bytes decode as such. Plain ASCII does too, so special
    // characters written to such a file later go out as UTF-8.
    utf8_ = encoding == Encoding::Utf8 ||
            (encoding == Encoding::Auto && TryUtf8ToUtf16(bytes).has_value());
    Parse(bytes);
}

// Sets no path; the result is meant to be fetched with Bytes.
IniFile IniFile::FromText(std::string_view bytes, Encoding encoding) {
    IniFile f;
    f.exists_ = true;
    f.utf8_ = encoding == Encoding::Utf8 ||
              (encoding == Encoding::Auto && TryUtf8ToUtf16(bytes).has_value());
    f.Parse(bytes);
    return f;
}

void IniFile::Parse(std::string_view bytes) {
    // a byte-order mark stays in the first line's bytes, but not in its name
    size_t from = 0;
    bool firstEnd = true;
    std::u16string section;
    while (from < bytes.size()) {
        size_t nl = bytes.find('\n', from);
        Line line;
        // The last line may have no line break. Its end then stays empty, which WriteString looks
        // for before it adds anything behind it.
        if (nl == std::string_view::npos) {
            line.raw = bytes.substr(from);
            from = bytes.size();
        } else {
            // The test nl > from keeps the look-back inside this line. For "a=1\r\n" nl is 4, one
            // is taken off for the "\r" and raw gets the three bytes "a=1".
            const bool cr = nl > from && bytes[nl - 1] == '\r';
            line.raw = bytes.substr(from, nl - from - (cr ? 1 : 0));
            line.end = cr ? "\r\n" : "\n";
            // The first line break found sets the style for lines added later.
            if (firstEnd) newline_ = line.end;
            firstEnd = false;
            from = nl + 1;
        }
        std::u16string text = utf8_ ? Utf8ToUtf16(line.raw) : AnsiToUtf16(line.raw);
        // trim does not remove the mark, so without this a header in the first line would not
        // begin with "[".
        if (lines_.empty() && !text.empty() && text[0] == u'\uFEFF') text.erase(0, 1);
        const std::u16string_view t = trim(text);
        if (!t.empty() && t.front() == u'[') {
            // Without a closing bracket the rest of the line is the name; text behind the bracket
            // is ignored, so "[ A ] x" gives "A".
            const size_t close = t.find(u']');
            section = std::u16string(trim(t.substr(
                1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1)));
            line.isSection = true;
        } else if (!t.empty() && t.front() != u';') {
            // Only the first "=" splits: "a=b=c" has the key "a" and the value "b=c". A line
            // without one is kept as raw bytes and is no entry.
            const size_t eq = t.find(u'=');
            if (eq != std::u16string_view::npos) {
                line.isEntry = true;
                line.key = std::u16string(trim(t.substr(0, eq)));
                std::u16string_view v = trim(t.substr(eq + 1));
                // text keeps the quotes for Entries, while value loses one matching outer pair for
                // Read.
                line.text = std::u16string(v);
                // The length test keeps a single quote character from counting as both ends.
                if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') &&
                    v.back() == v.front())
                    v = v.substr(1, v.size() - 2);
                line.value = std::u16string(v);
            }
        }
        // Each line carries the section it stands in; lines before the first header have an empty
        // one.
        line.section = section;
        lines_.push_back(std::move(line));
    }
}

bool IniFile::SectionExists(std::u16string_view section) const {
    for (const auto& l : lines_)
        if (l.isSection && SameText(l.section, section)) return true;
    return false;
}

bool IniFile::ValueExists(std::u16string_view section, std::u16string_view key) const {
    return Read(section, key).has_value();
}

std::optional<std::u16string> IniFile::Read(std::u16string_view section,
                                            std::u16string_view key) const {
    for (const auto& l : lines_)
        if (l.isEntry && SameText(l.section, section) && SameText(l.key, key)) return l.value;
    return std::nullopt;
}

std::u16string IniFile::ReadString(std::u16string_view section, std::u16string_view key,
                                   std::u16string_view def) const {
    auto v = Read(section, key);
    return v ? *v : std::u16string(def);
}

// Accepts a sign, then decimal digits or hex digits after "$" or "0x": "-$10" gives -16. Other
// characters, or a number outside 32 bits, give no value.
std::optional<int32_t> IniFile::ParseInteger(std::u16string_view text) {
    std::u16string_view t = trim(text);
    bool neg = false;
    if (!t.empty() && (t[0] == u'-' || t[0] == u'+')) {
        neg = t[0] == u'-';
        t.remove_prefix(1);
    }
    int base = 10;
    if (!t.empty() && t[0] == u'$') {
        base = 16;
        t.remove_prefix(1);
    } else if (t.size() > 1 && t[0] == u'0' && (t[1] == u'x' || t[1] == u'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    // Catches a sign or hex prefix with no digits behind it, as well as empty text.
    if (t.empty()) return std::nullopt;
    int64_t v = 0;
    for (char16_t c : t) {
        int d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return std::nullopt;
        v = v * base + d;
        // Checked after each digit, so v cannot overflow 64 bits. The decimal limit is one above
        // INT32_MAX so that -2147483648 gets through; the range test below refuses 2147483648
        // without the minus.
        if (v > (base == 16 ? int64_t(UINT32_MAX) : int64_t(INT32_MAX) + 1)) return std::nullopt;
    }
    if (base == 16 && !neg) return int32_t(uint32_t(v));  // $FFFFFFFF is -1, as Delphi reads it
    v = neg ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return int32_t(v);
}

int32_t IniFile::ReadInteger(std::u16string_view section, std::u16string_view key,
                             int32_t def) const {
    auto v = Read(section, key);
    if (!v) return def;
    // Text that is no number counts like a missing key.
    return ParseInteger(*v).value_or(def);
}

// Works on numbers alone: any non-zero value is true, while a word such as "true" gives def.
bool IniFile::ReadBool(std::u16string_view section, std::u16string_view key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

// Keys come in file order and in the file's spelling; duplicates are listed each time.
std::vector<std::u16string> IniFile::Keys(std::u16string_view section) const {
    std::vector<std::u16string> keys;
    for (const auto& l : lines_)
        if (l.isEntry && SameText(l.section, section)) keys.push_back(l.key);
    return keys;
}

std::vector<IniFile::Entry> IniFile::Entries() const {
    std::vector<Entry> out;
    for (const auto& l : lines_)
        if (l.isEntry) out.push_back({l.section, l.key, l.text});
    return out;
}

std::string IniFile::Encode(std::u16string_view text) const {
    return utf8_ ? Utf16ToUtf8(text) : Utf16ToAnsi(text);
}

// Replaces the first entry with this key in place. Otherwise the entry goes behind the last line
// of the section that is not blank, or into a new section at the end of the file.
void IniFile::WriteString(std::u16string_view section, std::u16string_view key,
                          std::u16string_view value) {
    Line entry;
    entry.raw = Encode(std::u16string(key) + u"=" + std::u16string(value));
    entry.section = section;
    entry.key = key;
    entry.value = value;
    entry.text = value;
    entry.isEntry = true;
    size_t lastOfSection = std::string::npos;
    for (size_t i = 0; i < lines_.size(); ++i) {
        Line& l = lines_[i];
        // Blank lines do not count as the section's end, so a new entry lands above the gap before
        // the next header. Comment lines do count.
        if (!SameText(l.section, section) ||
            !(l.isSection || l.isEntry || !trim(Utf8ToUtf16(l.raw)).empty()))
            continue;
        if (l.isEntry && SameText(l.key, key)) {
            // Takes over the old line's ending, so a file without a final line break stays that
            // way.
            entry.end = l.end;
            l = std::move(entry);
            return;
        }
        lastOfSection = i;
    }
    // The last line must have a line break first, or the new header would be joined to it.
    if (lastOfSection == std::string::npos) {
        // a new section at the end of the file
        if (!lines_.empty() && lines_.back().end.empty()) lines_.back().end = newline_;
        Line head;
        head.raw = Encode(u"[" + std::u16string(section) + u"]");
        head.end = newline_;
        head.section = section;
        head.isSection = true;
        lines_.push_back(std::move(head));
        entry.end = newline_;
        lines_.push_back(std::move(entry));
        return;
    }
    Line& after = lines_[lastOfSection];
    entry.end = newline_;
    // Only the last line of the file can lack an ending. It gets one now, and the new entry, which
    // becomes the last line, goes without.
    if (after.end.empty()) after.end = newline_, entry.end.clear();
    lines_.insert(lines_.begin() + lastOfSection + 1, std::move(entry));
}

std::string IniFile::Bytes() const {
    std::string out;
    for (const auto& l : lines_) out += l.raw + l.end;
    return out;
}

// Writes everything to a second file beside the original and renames it over the original at the
// end, so a failure on the way leaves the old content in place. On failure the second file is
// removed and errno tells the cause.
bool IniFile::Save() const {
    const std::string tmp = path_ + ".new";
    struct stat st;
    const bool had = ::stat(path_.c_str(), &st) == 0;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          had ? (st.st_mode & 07777) : 0644);
    if (fd < 0) return false;
    const std::string bytes = Bytes();
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure; otherwise the loop might never end.
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    if (ok && had) {
        // the file stays the owner's it was, with its mode
        [[maybe_unused]] int r1 = ::fchown(fd, st.st_uid, st.st_gid);
        // Comes after fchown, because a change of owner can clear mode bits. An ordinary user may
        // not give files away, so that result is ignored, but the mode must be right.
        ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    }
    // The data must be on disk before the rename makes it the real file.
    ok = ::fsync(fd) == 0 && ok;
    // close and unlink can overwrite errno, so the cause is kept here and put back below.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
        const int err = ok ? errno : saved;
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    return true;
}

}  // namespace kvq
