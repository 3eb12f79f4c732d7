/*
 * Offers registry-style keys and values on top of one INI file, a key being a section. OpenKey
 * must succeed first: without an open key, reads give nothing and writes return false. Each write
 * saves the file at once.
 */
#include "kvq/registry.h"

#include <filesystem>
#include <fstream>

#include "kvq/common_utils.h"
#include "kvq/text.h"

namespace kvq {

TRegistry::TRegistry() : path_(Utf16ToUtf8(KvData().AppdataVelkornPd + u"registry.ini")) {}

bool TRegistry::OpenKey(std::u16string_view key, bool canCreate) {
    // Closing first means that a failed open leaves no key open, not the earlier one.
    CloseKey();
    IniFile f(path_);
    if (!f.SectionExists(key)) {
        if (!canCreate) return false;
        // an empty section: the key exists from now on, as a created key does
        std::error_code ec;
        // The error code is not looked at, because a missing folder shows up when the write below
        // fails.
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        const std::string bytes = f.Bytes();
        // Keeps the new header from being joined to an unfinished last line.
        if (!bytes.empty() && bytes.back() != '\n') out << "\r\n";
        out << "[" << Utf16ToUtf8(key) << "]\r\n";
        if (!out.flush()) return false;
        f = IniFile(path_);
    }
    key_ = key;
    file_.emplace(std::move(f));
    return true;
}

void TRegistry::CloseKey() {
    file_.reset();
    key_.clear();
}

bool TRegistry::ValueExists(std::u16string_view name) const {
    return file_ && file_->ValueExists(key_, name);
}

std::u16string TRegistry::ReadString(std::u16string_view name) const {
    return file_ ? file_->ReadString(key_, name, u"") : std::u16string();
}

bool TRegistry::WriteString(std::u16string_view name, std::u16string_view value) {
    if (!file_) return false;
    file_->WriteString(key_, name, value);
    return file_->Save();
}

}  // namespace kvq
