// A message catalogue in the GNU ".mo" form, read without the C library's
// gettext, so that the language can be switched at run time whatever the
// process locale is.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace kvq {

class MoCatalog {
public:
    MoCatalog() = default;
    // Reads the file; false (and an empty catalogue) when it is missing or
    // not a catalogue.
    bool Load(const std::string& path);
    bool LoadBytes(std::string_view bytes);
    // The translation, or the text itself when the catalogue has none.
    std::u16string Translate(std::u16string_view text) const;
    size_t Size() const { return map_.size(); }

private:
    std::unordered_map<std::string, std::string> map_;  // UTF-8
};

}  // namespace kvq
