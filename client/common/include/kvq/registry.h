// The per-user registry values the Windows programs keep, as a small INI
// file of ours: "registry.ini" in the user's product folder, one section
// per key path ("\Software\velkorn\Archiv_V3\Viewer\Login").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kvq/ini_file.h"

namespace kvq {

class TRegistry {
public:
    // The store in the user's product folder.
    TRegistry();
    explicit TRegistry(std::string path) : path_(std::move(path)) {}

    // Opens a key; with `canCreate` a missing key (and the file) is made.
    // False when the key is missing and may not be made, or cannot be.
    bool OpenKey(std::u16string_view key, bool canCreate);
    void CloseKey();
    bool ValueExists(std::u16string_view name) const;
    std::u16string ReadString(std::u16string_view name) const;
    bool WriteString(std::u16string_view name, std::u16string_view value);

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::u16string key_;
    std::optional<IniFile> file_;
};

}  // namespace kvq
