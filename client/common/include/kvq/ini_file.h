// INI files as Windows programs read and write them: sections and keys
// without regard to letter case, values trimmed (one pair of enclosing
// quotes removed).  Text is UTF-8, or code page 1252 when the bytes are no
// UTF-8 (or when the caller says so).  Writing changes only the line of the
// key (or adds it), keeps every other line byte for byte with its own line
// end, and replaces the file in one step (a new file renamed over it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvq {

class IniFile {
public:
    enum class Encoding { Auto, Utf8, Ansi };

    // Reads the file; a missing or unreadable file reads as empty
    // (Exists() tells which).
    explicit IniFile(std::string path, Encoding encoding = Encoding::Auto);
    static IniFile FromText(std::string_view bytes, Encoding encoding = Encoding::Auto);

    bool Exists() const { return exists_; }
    const std::string& Path() const { return path_; }

    bool SectionExists(std::u16string_view section) const;
    bool ValueExists(std::u16string_view section, std::u16string_view key) const;
    std::optional<std::u16string> Read(std::u16string_view section, std::u16string_view key) const;
    std::u16string ReadString(std::u16string_view section, std::u16string_view key,
                              std::u16string_view def) const;
    // Decimal, or hexadecimal after "$" or "0x"; any other text gives `def`.
    int32_t ReadInteger(std::u16string_view section, std::u16string_view key, int32_t def) const;
    // An integer, non-zero meaning true.
    bool ReadBool(std::u16string_view section, std::u16string_view key, bool def) const;
    // The keys of a section in file order.
    std::vector<std::u16string> Keys(std::u16string_view section) const;
    // Every entry in file order with its value as the file holds it
    // (trimmed, enclosing quotes kept).
    struct Entry {
        std::u16string section, key, text;
    };
    std::vector<Entry> Entries() const;

    // Sets the value in memory: the key's line is replaced, else the key is
    // added at the end of its section, else the section is added.
    void WriteString(std::u16string_view section, std::u16string_view key,
                     std::u16string_view value);
    // The file's bytes as they would be written.
    std::string Bytes() const;
    // Writes the file: a new file beside it, flushed to disk, renamed over
    // the old one (owner and mode kept).  False on failure, with errno set.
    bool Save() const;

    // Integer text as the reader takes it; nullopt for any other text.
    static std::optional<int32_t> ParseInteger(std::u16string_view text);

private:
    IniFile() = default;
    void Parse(std::string_view bytes);
    std::string Encode(std::u16string_view text) const;

    struct Line {
        std::string raw;         // without its end
        std::string end;         // "\r\n", "\n" or "" (the last line)
        std::u16string section;  // a section header: its name
        std::u16string key, value;
        std::u16string text;  // the value before its quotes were removed
        bool isSection = false, isEntry = false;
    };
    std::string path_;
    bool exists_ = false;
    bool utf8_ = true;
    std::string newline_ = "\r\n";
    std::vector<Line> lines_;
};

}  // namespace kvq
