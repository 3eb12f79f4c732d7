// SeekDesk's language: German texts are the message ids; English comes from
// the catalogue "Seekdesk36.mo" in locale/en/LC_MESSAGES/ beside the program.
#pragma once

#include <string>
#include <string_view>

#include "kvq/ini_file.h"

namespace seekdesk {

inline constexpr std::u16string_view kOptionsSection = u"SeekDeskOptions";

// The translation of a German text into the current language.
std::u16string _(std::u16string_view text);
// Switches the language ("de" or "en") with the catalogues below `localeDir`
// (empty: the program's folder + "locale/").
void UseLanguage(std::u16string_view lang, std::u16string_view localeDir = {});
std::u16string CurrentLanguage();

// "Language" of an existing options file; else "de" without a file, and by
// the locale (1031: "de", any other: "en") for a file without the key.
std::u16string GetLanguageFor(const kvq::IniFile* options, int localeId);

}  // namespace seekdesk
