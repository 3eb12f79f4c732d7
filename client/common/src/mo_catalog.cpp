/*
 * Parses a gettext binary catalogue into a map from UTF-8 source text to UTF-8 translation and
 * answers UTF-16 lookups from it. Loading replaces the previous contents, and a failed load leaves
 * the map empty, so lookups then return their input unchanged.
 */
#include "kvq/mo_catalog.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include "kvq/text.h"

namespace kvq {

bool MoCatalog::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        map_.clear();
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return LoadBytes(ss.str());
}

bool MoCatalog::LoadBytes(std::string_view b) {
    map_.clear();
    // Builds the number byte by byte, so neither alignment nor the host's byte order matters.
    auto u32 = [&](size_t at, bool swap) -> std::optional<uint32_t> {
        if (at + 4 > b.size()) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
        return swap ? uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
                    : uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
    };
    const auto magic = u32(0, false);
    // The second value is the first with its bytes reversed: it shows up when a big-endian file is
    // read as little-endian.
    if (!magic || (*magic != 0x950412deu && *magic != 0xde120495u)) return false;
    const bool swap = *magic == 0xde120495u;
    const auto n = u32(8, swap), orig = u32(12, swap), trans = u32(16, swap);
    if (!n || !orig || !trans) return false;
    auto text = [&](uint32_t table, uint32_t i) -> std::optional<std::string> {
        // A table entry is eight bytes, length then offset: entry 2 of a table at 28 has them at
        // 44 and 48.
        const auto len = u32(size_t(table) + 8 * size_t(i), swap);
        const auto off = u32(size_t(table) + 8 * size_t(i) + 4, swap);
        if (!len || !off || size_t(*off) + *len > b.size()) return std::nullopt;
        std::string s(b.substr(*off, *len));
        return s.substr(0, s.find('\0'));  // plural forms: the first one
    };
    for (uint32_t i = 0; i < *n; ++i) {
        auto o = text(*orig, i), t = text(*trans, i);
        if (!o || !t) {
            map_.clear();
            return false;
        }
        if (!o->empty() && !t->empty()) map_[*o] = *t;  // the empty id is the header
    }
    return true;
}

std::u16string MoCatalog::Translate(std::u16string_view text) const {
    const auto it = map_.find(Utf16ToUtf8(text));
    return it == map_.end() ? std::u16string(text) : Utf8ToUtf16(it->second);
}

}  // namespace kvq
