/*
 * Keeps the program's current language and its message catalog in one shared state and translates
 * texts through it. UseLanguage picks the folder, then replaces language and catalog together;
 * translation and the language query take the same mutex, so they never see a half-made change.
 * GetLanguageFor only works out which language to use and changes nothing.
 */
#include "seekdesk/language.h"

#include <filesystem>
#include <mutex>

#include "kvq/common_utils.h"
#include "kvq/mo_catalog.h"
#include "kvq/text.h"

namespace seekdesk {

namespace {

struct State {
    std::mutex mu;
    std::u16string lang = u"de";
    kvq::MoCatalog catalog;
};

State& state() {
    // Created on first use, so a text translated while other static objects are still being built
    // finds the state ready.
    static State s;
    return s;
}

}  // namespace

std::u16string _(std::u16string_view text) {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.catalog.Translate(text);
}

void UseLanguage(std::u16string_view lang, std::u16string_view localeDir) {
    State& s = state();
    std::u16string dir(localeDir);
    if (dir.empty()) {
        // Beside the program (the build), else the installed share/locale
        // (a program in /usr/bin must not own /usr/bin/locale).
        const std::u16string exe = kvq::KvData().ExeDir;
        dir = exe + u"locale/";
        const std::u16string shared = exe + u"../share/locale/";
        std::error_code ec;
        // The error_code form keeps a missing folder from throwing. If neither folder exists, dir
        // stays the one beside the program.
        if (!std::filesystem::is_directory(kvq::Utf16ToUtf8(dir), ec) &&
            std::filesystem::is_directory(kvq::Utf16ToUtf8(shared), ec))
            dir = shared;
    }
    // dir can't be empty here: it is either the caller's non-empty folder or one ending in
    // "locale/".
    if (dir.back() != u'/') dir += u'/';
    std::lock_guard<std::mutex> lk(s.mu);
    s.lang = lang;
    s.catalog = kvq::MoCatalog();
    // German is the language of the texts themselves
    if (lang != u"de")
        s.catalog.Load(
            kvq::Utf16ToUtf8(dir + std::u16string(lang) + u"/LC_MESSAGES/Seekdesk36.mo"));
}

std::u16string CurrentLanguage() {
    State& s = state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.lang;
}

std::u16string GetLanguageFor(const kvq::IniFile* options, int localeId) {
    try {
        std::u16string lang = u"de";
        if (options && options->Exists())
            lang = options->ReadString(kOptionsSection, u"Language", u"");
        // Reached with an empty text when the options file exists but names no language. Without
        // an options file the result is German whatever the locale.
        if (lang.empty()) lang = localeId == 1031 ? u"de" : u"en";
        return lang;
    } catch (...) {
        return u"de";
    }
}

}  // namespace seekdesk
