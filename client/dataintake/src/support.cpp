/*
 * Supplies the checks, parsers and database steps that the rest of the program builds on. The
 * program first asks IsFileFree whether the job file is still in use, then has Get_OldStatus split
 * the document id and load the status columns before anything is written. InsertSVN runs after
 * archiving, because its row needs the document's final Gdocid. ParseInt64 serves both the ids and
 * the status values, so its idea of a number holds for the whole job.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "kvq/common_methods.h"
#include "kvq/dataintake/intake.h"
#include "kvq/text.h"
#include "helpers.h"
#include "vk/version.h"

namespace kvq::intake {

using namespace detail;

namespace {

// Lets unique_ptr close the directory on every return, including the early one from inside the
// inner loop.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// Whether a process other than this one has the file (device, inode) open.
bool open_elsewhere(dev_t dev, ino_t ino) {
    // Without /proc no user of the file can be found, and it counts as not open.
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) return false;
    const std::string self = std::to_string(::getpid());
    while (dirent* p = ::readdir(proc.get())) {
        const std::string pid = p->d_name;
        // Processes are the entries named in digits alone. This process is left out, so its own
        // handles never make a file look busy.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        const std::string fds = "/proc/" + pid + "/fd";
        std::unique_ptr<DIR, DirCloser> d(::opendir(fds.c_str()));
        if (!d) continue;  // gone, or another user's process we may not see
        while (dirent* e = ::readdir(d.get())) {
            if (e->d_name[0] == '.') continue;
            struct stat st;
            // stat follows the descriptor's link to the open file. Device and inode identify it
            // even if it was opened under another name, such as a hard link.
            if (::stat((fds + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == dev &&
                st.st_ino == ino)
                return true;
        }
    }
    return false;
}

// The text of a column value as the database client shows it.
std::u16string value_text(const vksql::Value& v) {
    switch (v.kind()) {
        case vksql::Kind::Null: return {};
        case vksql::Kind::Int: return Utf8ToUtf16(std::to_string(v.as_int()));
        case vksql::Kind::UInt: return Utf8ToUtf16(std::to_string(v.as_uint()));
        case vksql::Kind::Float: {
            char buf[64];
            // to_chars writes the shortest digits that read back to the same double, at most 24
            // characters, so the buffer suffices. It adds no terminating zero, hence the length
            // from r.ptr.
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_double());
            return Utf8ToUtf16(std::string(buf, r.ptr));
        }
        default: return Utf8ToUtf16(v.str());
    }
}

// The digits at the start of a text (blanks and a sign before them), 0
// without any.
int64_t leading_number(std::u16string_view t) {
    // "-7x" gives -7 and "abc" gives 0. Get_OldStatus falls back on this when ParseInt64 refuses a
    // column's text.
    size_t i = 0;
    while (i < t.size() && t[i] == u' ') ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) neg = t[i++] == u'-';
    uint64_t v = 0;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') v = v * 10 + (t[i++] - u'0');
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

}  // namespace

// False as well for a file that cannot be opened or is not a regular one. True means that no
// process visible to this user has it open at this moment; another may open it right after.
bool IsFileFree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return ok && !open_elsewhere(st.st_dev, st.st_ino);
}

// Counts UTF-16 units, so a character outside the basic plane takes two. A shorter text comes back
// whole.
std::u16string LeftChars(std::u16string_view text, uint16_t count) {
    return std::u16string(text.substr(0, count));
}

// Empty items between separators are kept, but an empty rest after the last one is dropped:
// "a;;b;" gives "a", "" and "b", and an empty text gives no items.
std::vector<std::u16string> SplitText(std::u16string_view text, char16_t separator, bool trim) {
    auto item = [trim](std::u16string s) { return trim ? trimmed(s) : s; };
    std::vector<std::u16string> items;
    std::u16string current;
    for (char16_t c : text) {
        if (c == separator) {
            items.push_back(item(std::move(current)));
            // A moved-from string has no guaranteed content, so it must be cleared before the next
            // item is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) items.push_back(item(std::move(current)));
    return items;
}

// Takes leading blanks, a sign, and decimal digits or hex ones after "$" or "0x": "$FF" gives 255
// and "-0x10" gives -16. Anything after the digits, even a blank, makes it fail, as does a text
// without digits. On failure value keeps what it held.
bool ParseInt64(std::u16string_view t, int64_t& value) {
    size_t i = 0;
    while (i < t.size() && t[i] == u' ') ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) neg = t[i++] == u'-';
    int base = 10;
    if (i < t.size() && t[i] == u'$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == u'0' && (t[i + 1] == u'x' || t[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i >= t.size()) return false;
    uint64_t v = 0;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i];
        unsigned d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return false;
        // Tested before multiplying, since v * base + d would otherwise wrap unnoticed.
        // 18446744073709551615 still passes and comes out as -1.
        if (v > (UINT64_MAX - d) / base) return false;
        v = v * base + d;
    }
    if (neg) {
        // The negative range reaches one further than the positive: 2^63 is allowed here and
        // becomes INT64_MIN.
        if (v > uint64_t(INT64_MAX) + 1) return false;
        value = static_cast<int64_t>(0 - v);
    } else {
        value = static_cast<int64_t>(v);  // above 2^63-1: the same 64 bits
    }
    return true;
}

std::string ProgramFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink does not terminate the text, so the length has to come from n.
    std::string p(buf, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    // For a program directly in the root, substr(0, 0) would give an empty folder instead of "/".
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::u16string GetProgramVersion() {
    std::u16string v = Utf8ToUtf16(vk::build_version);
    if (!v.empty() && v[0] == u'v') v.erase(0, 1);
    return v;
}

std::u16string ProcessLanguageId() { return IntToStr(UserLocaleId()); }

// "7.1234" sets Arcid 7 and Gdocid 1234; "1234" sets Gdocid alone. A malformed id throws to the
// caller, since the job would not know its document, while an error in reading the states is only
// reported.
void Get_OldStatus(Intake& intake, ImportJob& job) {
    std::u16string arc, doc = job.DocID;
    if (const size_t dot = job.DocID.find(u'.'); dot != std::u16string::npos) {
        arc = job.DocID.substr(0, dot);
        doc = job.DocID.substr(dot + 1);
    }
    int64_t v = 0;
    if (!arc.empty()) {
        // Arcid has 32 bits, so a larger number is refused here before the cast could cut it.
        if (!ParseInt64(arc, v) || v < INT32_MIN || v > INT32_MAX) throw not_an_integer(arc);
        job.Arcid = static_cast<int32_t>(v);
    }
    if (!doc.empty()) {
        if (!ParseInt64(doc, v)) throw not_an_integer(doc);
        job.Gdocid = v;
    }
    job.OldState0Bit0 = false;
    try {
        auto& con = intake.Con();
        const size_t n =
            con.execute("show columns from sys_doc where Field like 'docstate_%'").rows.size();
        // Sized by the table even for a new document, whose old states are thus all 0. WriteStatus
        // checks its column numbers against this size.
        job.OldStates.assign(n, 0);
        job.NewStates.assign(n, 0);
        if (doc.empty()) return;
        auto r =
            con.execute("select * from sys_doc where gdocid = :gdocid", {{"gdocid", job.Gdocid}});
        if (r.rows.empty()) return;
        // The reference points into r and is valid as long as r lives. The columns must be
        // numbered from 0 without a gap, or the lookup throws and the remaining states stay 0.
        auto column = [&](const std::string& name) -> const vksql::Value& {
            for (size_t c = 0; c < r.columns.size(); ++c)
                if (r.columns[c].name == name) return r.rows[0][c];
            throw vksql::Error(vksql::ErrorKind::Interface, 0,
                               "Feld '" + name + "' nicht gefunden");
        };
        const vksql::Value& s0 = column("docstate_0");
        if (s0.kind() == vksql::Kind::Int || s0.kind() == vksql::Kind::UInt) {
            job.OldState0 = s0.as_int();
        } else if (!s0.is_null()) {
            int64_t x = 0;
            if (!ParseInt64(value_text(s0), x)) throw not_an_integer(value_text(s0));
            job.OldState0 = x;
        }
        job.OldState0Bit0 = (job.OldState0 & 1) != 0;
        for (size_t i = 0; i < n; ++i) {
            const std::u16string text = value_text(column("docstate_" + std::to_string(i)));
            int64_t x = 0;
            if (ParseInt64(text, x)) {
                job.OldStates[i] = x;
            } else {
                intake.Line(u"Fehler: Status " + text +
                            u" ist kein gültiger Integer. Wird übersprungen... ");
                job.OldStates[i] = leading_number(text);
            }
        }
    } catch (const std::exception& e) {
        intake.Line(u"Fehler bei Get_OldStatus: " + Utf8ToUtf16(e.what()));
    }
}

// A database without the sys_svn table is no error: the entry is left out and the result is true.
// On false the caller sets its own exit code, but the document stays archived.
bool InsertSVN(Intake& intake, ImportJob& job) {
    try {
        auto& con = intake.Con();
        if (!has_table(con, "sys_svn")) return true;
        // an empty value goes as NULL: a strict server refuses "" for the
        // number and date columns
        con.execute(
            "insert into sys_svn (gdocid, svn_link, svn_version, svn_revision, svn_date, svn_info)"
            " values (:gdocid, :link, :version, :revision, :date, :info)",
            {{"gdocid", job.Gdocid},
             {"link", text_or_null(job.SVN_Link)},
             {"version", text_or_null(job.SVN_Version)},
             {"revision", text_or_null(job.SVN_Revision)},
             {"date", text_or_null(job.SVN_Datum)},
             {"info", text_or_null(job.SVN_Info)}});
        return true;
    } catch (const std::exception& e) {
        intake.Line(u"Error in InsertSVN " + Utf8ToUtf16(e.what()));
        return false;
    }
}

}  // namespace kvq::intake
