/*
 * Turns a hotkey's search text and settings into viewer switches, saves a picture as PNG, and
 * starts a program, polling for its end if asked. Failure is told by the return value alone:
 * nullopt, false or -1.
 */
#include "seekdesk/action.h"

#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "kvq/text.h"
#include "seekdesk/viewer.h"

namespace seekdesk {

bool IsCanonicalInt32(std::u16string_view text) {
    // converting to a number and back must give the same text
    size_t i = 0;
    if (!text.empty() && text[0] == u'-') i = 1;
    // Refuses an empty text and a lone "-". The limit of ten digits keeps v far inside 64 bits, so
    // the loop cannot overflow before the range check.
    if (i == text.size() || text.size() - i > 10) return false;
    int64_t v = 0;
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < u'0' || text[k] > u'9') return false;
        v = v * 10 + (text[k] - u'0');
    }
    if (i) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    // Converting back catches what the digit loop lets through: "007" comes back as "7" and "-0"
    // as "0", so both are refused.
    return kvq::IntToStr(v) == text;
}

std::u16string TrimControls(std::u16string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] <= u' ') ++b;
    while (e > b && text[e - 1] <= u' ') --e;
    return std::u16string(text.substr(b, e - b));
}

std::optional<Items> HotKeyItems(std::u16string_view text, const HotKeySettings& s,
                                 const std::function<void(const std::u16string&)>& log) {
    Items items;
    if (s.archiveId != -1)
        items.push_back(u"-AID:" + kvq::IntToStr(s.archiveId));
    else if (s.storeId != -1)
        items.push_back(u"-LID:" + kvq::IntToStr(s.storeId));
    else if (!s.storeName.empty())
        items.push_back(u"-L:" + s.storeName);
    // An archive name may accompany a store: storeId 5 with archiveName "X" gives "-LID:5" and
    // "-A:X". An archive id makes the name superfluous.
    if (s.archiveId == -1 && !s.archiveName.empty()) items.push_back(u"-A:" + s.archiveName);
    log(u"lssearch: " + std::u16string(text));
    // Comes after the log call, so an empty search still leaves its log line; the location
    // switches built so far are dropped.
    if (text.empty()) return std::nullopt;

    // a document link in the text: exactly one, or none counts
    static const std::regex link(R"(\bgdocid:(\d+))");
    // Lower case makes the link match in any letter case. The string needs a name because the
    // regex iterators point into it throughout the loop.
    const std::string lower = kvq::Utf16ToUtf8(kvq::LowerCase(text));
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(lower.begin(), lower.end(), link);
         it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1].str());
        log(u"gdocid Match: " + TrimControls(kvq::Utf8ToUtf16(found.back())));
    }
    // Several links count as none: "gdocid:1 gdocid:2" goes on to the branches below, where it is
    // refused under gdocIdSearch and otherwise searched as plain text.
    if (found.size() == 1) {
        items.push_back(u"gdocid:" + kvq::Utf8ToUtf16(found[0]));
        return items;
    }
    if (s.gdocIdSearch) {
        const std::u16string id = TrimControls(text);
        if (!IsCanonicalInt32(id)) return std::nullopt;
        items.push_back(u"gdocid:" + id);
        return items;
    }
    if (s.searchLinks) {
        items.push_back(u"-R:" + std::u16string(text));
    } else {
        std::u16string t(text);
        // Only "-V:" text has its double quotes turned into apostrophes; "-R:" text goes through
        // unchanged.
        for (auto& c : t)
            if (c == u'"') c = u'\'';
        items.push_back(u"-V:" + t);
    }
    // Reached by text searches only, since both document id branches return earlier.
    items.push_back(u"-GO");
    return items;
}

bool WritePng(const Bitmap24& bmp, const std::string& path) {
    // A new file for the user alone: the folder may be the shared temporary
    // folder, where a name that is already there (a link included) may
    // belong to someone else.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // On success the stream owns fd and fclose closes both; on failure fd must be closed
    // separately.
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        std::remove(path.c_str());
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // With no error handler installed, libpng reports a failure in the calls below by jumping back
    // here, which clears ok and continues at the cleanup.
    if (ok && setjmp(png_jmpbuf(png)))
        ok = false;
    else if (ok) {
        png_init_io(png, f);
        png_set_IHDR(png, info, png_uint_32(bmp.width), png_uint_32(bmp.height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < bmp.height; ++y)
            png_write_row(png, const_cast<png_bytep>(bmp.at(0, y)));
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // fclose stands first so that it runs even when ok is already false; its result counts because
    // buffered data may fail to be written only now.
    ok = std::fclose(f) == 0 && ok;
    // Removes a partly written file, which is certainly this call's own because O_EXCL created it.
    if (!ok) std::remove(path.c_str());
    return ok;
}

int ShellExecute_AndWait(EventLoop* loop, std::u16string_view operation,
                         std::u16string_view fileName, std::u16string_view parameter,
                         std::u16string_view directory, uint16_t, bool wait) {
    if (!operation.empty() && operation != u"open") return -1;
    const pid_t pid = SpawnProgram(std::u16string(fileName), SplitCommandLine(parameter),
                                   std::u16string(directory));
    if (pid <= 0) return -1;
    if (!wait) {
        // Without a wait nobody here collects the exit status, so the child is passed on for
        // reaping.
        ReapLater(pid);
        return 0;
    }
    for (;;) {
        int status = 0;
        // Polling before the first sleep lets a program that has already ended return without
        // delay.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Timers and posted work run inside this call, so their handlers may change state before
        // the caller continues.
        if (loop) loop->ProcessMessages();
    }
}

}  // namespace seekdesk
