/*
 * Translates Windows paths into local ones by a table of prefixes and folders read from
 * pathmap.ini. Load fills the table through Add, which brings prefixes into one form, and Resolve
 * relies on that form when it compares. A path that is already local is accepted if it lies in a
 * mapped folder. An empty result means refused, and a map without entries refuses every path.
 */
#include "kvq/dataintake/pathmap.h"

#include <filesystem>
#include <system_error>

#include "kvq/common_files.h"
#include "kvq/ini_file.h"
#include "kvq/text.h"

namespace kvq::intake {

namespace {

std::u16string slashes(std::u16string_view text) {
    std::u16string s(text);
    for (char16_t& c : s)
        if (c == u'\\') c = u'/';
    return s;
}

bool is_windows_path(std::u16string_view p) {
    const bool drive = p.size() >= 2 && p[1] == u':' &&
                       ((p[0] >= u'a' && p[0] <= u'z') || (p[0] >= u'A' && p[0] <= u'Z'));
    return drive || (!p.empty() && p[0] == u'\\') || p.substr(0, 2) == u"//";
}

// Whether `path`, resolved (symbolic links of its existing part followed),
// is `folder` or lies below it, by whole components.
bool within(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // weakly_canonical also takes a path whose end does not exist yet. Comparing whole components
    // keeps "/data/ab" out of "/data/a".
    const fs::path p = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return false;
    const fs::path f = fs::weakly_canonical(fs::path(folder), ec);
    if (ec) return false;
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing "/"
        if (pi == p.end() || *pi != *fi) return false;
    }
    for (; pi != p.end(); ++pi)
        if (*pi == "..") return false;
    return true;
}

}  // namespace

PathMap PathMap::Load(const std::string& folder) {
    PathMap map;
    const std::string file = FindEntryNoCase(folder, "pathmap.ini", true);
    if (file.empty()) return map;
    IniFile ini(file);
    for (const std::u16string& key : ini.Keys(u"PathMap"))
        map.Add(key, Utf16ToUtf8(ini.ReadString(u"PathMap", key, u"")));
    return map;
}

void PathMap::Add(std::u16string prefix, std::string folder) {
    // "D:\Archiv\" is kept as "D:/Archiv": without the trailing slash, Resolve can test that a
    // slash or the end follows the prefix.
    prefix = slashes(prefix);
    while (prefix.size() > 1 && prefix.back() == u'/') prefix.pop_back();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (prefix.empty() || folder.empty()) return;
    entries_.emplace_back(std::move(prefix), std::move(folder));
}

std::string PathMap::Resolve(std::u16string_view path) const {
    if (path.empty()) return {};
    if (!is_windows_path(path)) {
        const std::string local = Utf16ToUtf8(path);
        for (const auto& e : entries_)
            if (within(local, e.second)) return local;
        return {};
    }
    const std::u16string p = slashes(path);
    const std::pair<std::u16string, std::string>* best = nullptr;
    for (const auto& e : entries_) {
        const size_t n = e.first.size();
        // The longest prefix wins, and of equal ones the first added. "D:/Archiv" (9 characters)
        // takes "d:/archiv/x" but not "D:/Archiv2", where p[9] is "2".
        if (p.size() >= n && SameText(std::u16string_view(p).substr(0, n), e.first) &&
            (p.size() == n || p[n] == u'/') && (!best || n > best->first.size()))
            best = &e;
    }
    if (!best) return {};
    std::string local = best->second;
    size_t from = best->first.size();
    while (from < p.size()) {
        size_t next = p.find(u'/', from);
        if (next == std::u16string::npos) next = p.size();
        const std::u16string part = p.substr(from, next - from);
        from = next + 1;
        if (part.empty() || part == u".") continue;
        if (part == u"..") return {};  // never above the mapped folder
        const std::string name = Utf16ToUtf8(part);
        // The entry found on disk replaces the given spelling; a component not found is appended
        // as given, so a path still to be created resolves too.
        const std::string found = FindEntryNoCase(local, name);
        local = found.empty() ? local + "/" + name : found;
    }
    // A symbolic link met on the way can lead out of the folder, which the walk over the names
    // does not notice.
    return within(local, best->second) ? local : std::string();
}

}  // namespace kvq::intake
