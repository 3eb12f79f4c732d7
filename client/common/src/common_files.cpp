/*
 * Finds files by name: one search collects all files that fit a mask, optionally through
 * subfolders, and the other looks up a single entry without regard to case. Both read folders
 * directly and close the handle on every way out. A folder that cannot be opened counts as empty
 * and raises no error.
 */
#include "kvq/common_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "kvq/text.h"

namespace kvq {

namespace {

// After a mismatch the last star takes one more character and matching resumes behind it. For
// "a.b.txt" and "*.txt", the first dot fits but "b" does not fit "t", so the star grows to "a.b"
// and the rest matches. Letters compare without regard to case.
bool match(std::u16string_view name, std::u16string_view mask) {
    // iterative glob with one back-track point: linear enough for file names
    size_t n = 0, m = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == u'*') {
            star = m++;
            mark = n;
        } else if (m < mask.size() &&
                   (mask[m] == u'?' || SameText(name.substr(n, 1), mask.substr(m, 1)))) {
            ++n;
            ++m;
        } else if (star != std::u16string_view::npos) {
            m = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == u'*') ++m;
    return m == mask.size();
}

// The result includes the dot and starts at the last one: "a.tar.gz" gives ".gz". Without a dot it
// is empty.
std::u16string_view extension(std::u16string_view name) {
    const size_t dot = name.rfind(u'.');
    return dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot);
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

bool MatchesFileMask(std::u16string_view name, std::u16string_view mask) {
    // "*.*" stands for all names here, even those without a dot, which the plain glob would
    // reject.
    if (mask == u"*.*" || mask == u"*") return true;
    return match(name, mask);
}

// Appends to list without clearing it. Each folder is read twice, first for its subfolders and
// then for its files, so deeper files come before those of the folder itself.
void FindFilesRecursive(std::vector<std::u16string>& list, std::u16string_view folder,
                        std::u16string_view mask, bool recurse, bool checkExtension) {
    std::u16string dir(folder);
    if (dir.empty() || dir.back() != u'/') dir += u'/';
    const std::string dir8 = Utf16ToUtf8(dir);
    auto entries = [&](auto&& each) {
        std::unique_ptr<DIR, DirCloser> d(opendir(dir8.c_str()));
        if (!d) return;
        while (const dirent* e = readdir(d.get())) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            // lstat: a link to a folder is neither descended nor listed
            if (lstat((dir8 + name).c_str(), &st) != 0) continue;
            each(name, st);
        }
    };
    if (recurse)
        entries([&](const std::string& name, const struct stat& st) {
            if (S_ISDIR(st.st_mode))
                FindFilesRecursive(list, dir + Utf8ToUtf16(name), mask, true, checkExtension);
        });
    const std::u16string_view maskExt = extension(mask);
    entries([&](const std::string& name, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) return;
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            // Follows the link to its target; links that lead nowhere or to a folder are left out.
            if (stat((dir8 + name).c_str(), &target) != 0 || S_ISDIR(target.st_mode)) return;
        }
        const std::u16string name16 = Utf8ToUtf16(name);
        if (!MatchesFileMask(name16, mask)) return;
        // The extension must equal that of the mask. With "report*", which has none, "report1"
        // passes and "report1.txt" does not.
        if (checkExtension && !SameText(extension(name16), maskExt)) return;
        list.push_back(dir + name16);
    });
}

}  // namespace kvq

namespace kvq {

// The exact spelling wins over variants in case. Otherwise the first fitting entry in directory
// order is returned with its real spelling, or an empty string if there is none. Only the last
// part is searched this way; folder must be spelled correctly.
std::string FindEntryNoCase(const std::string& folder, const std::string& name, bool filesOnly) {
    auto fits = [filesOnly](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && (!filesOnly || S_ISREG(st.st_mode));
    };
    if (name.empty()) return {};
    const std::string exact = folder + "/" + name;
    if (fits(exact)) return exact;
    // An empty folder means the root, matching the path "/" + name tried above.
    std::unique_ptr<DIR, DirCloser> d(::opendir(folder.empty() ? "/" : folder.c_str()));
    if (!d) return {};
    const std::u16string want = LowerCase(Utf8ToUtf16(name));
    while (dirent* e = ::readdir(d.get())) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        if (LowerCase(Utf8ToUtf16(entry)) == want && fits(folder + "/" + entry))
            return folder + "/" + entry;
    }
    return {};
}

}  // namespace kvq
