/*
 * Turns a 16-bit shortcut code into a key symbol with modifier flags for grabbing, or into text
 * for display. The low byte holds the key, and the bits 0x2000, 0x4000 and 0x8000 mean Shift, Ctrl
 * and Alt. Both conversions look the key up through key_of, so they accept the same keys. The
 * hotkey object grabs and releases its combination through a port and keeps whether the grab
 * holds.
 */
#include "seekdesk/hotkeys.h"

#include "kvq/text.h"

namespace seekdesk {

namespace {

struct Key {
    uint8_t vk;
    uint32_t keysym;
    const char16_t* name;
};

// Keys other than letters, digits and function keys.
constexpr Key kKeys[] = {
    {0x08, 0xFF08, u"BkSp"},  {0x09, 0xFF09, u"Tab"},     {0x0D, 0xFF0D, u"Enter"},
    {0x13, 0xFF13, u"Pause"}, {0x1B, 0xFF1B, u"Esc"},     {0x20, 0x0020, u"Space"},
    {0x21, 0xFF55, u"PgUp"},  {0x22, 0xFF56, u"PgDn"},    {0x23, 0xFF57, u"End"},
    {0x24, 0xFF50, u"Home"},  {0x25, 0xFF51, u"Left"},    {0x26, 0xFF52, u"Up"},
    {0x27, 0xFF53, u"Right"}, {0x28, 0xFF54, u"Down"},    {0x2D, 0xFF63, u"Ins"},
    {0x2E, 0xFFFF, u"Del"},   {0x6A, 0xFFAA, u"Num *"},   {0x6B, 0xFFAB, u"Num +"},
    {0x6D, 0xFFAD, u"Num -"}, {0x6E, 0xFFAE, u"Num Del"}, {0x6F, 0xFFAF, u"Num /"},
};

// Letters give the lower-case key symbol but the capital as name: 0x41 becomes 0x61 and "A".
// Function keys count from 0x70, so 0x7B becomes 0xFFC9 and "F12".
std::optional<std::pair<uint32_t, std::u16string>> key_of(uint8_t vk) {
    if (vk >= 'A' && vk <= 'Z') return std::pair{uint32_t(vk - 'A' + 'a'), std::u16string(1, vk)};
    if (vk >= '0' && vk <= '9') return std::pair{uint32_t(vk), std::u16string(1, vk)};
    if (vk >= 0x60 && vk <= 0x69)
        return std::pair{uint32_t(0xFFB0 + vk - 0x60), u"Num " + kvq::IntToStr(vk - 0x60)};
    if (vk >= 0x70 && vk <= 0x87)
        return std::pair{uint32_t(0xFFBE + vk - 0x70), u"F" + kvq::IntToStr(vk - 0x70 + 1)};
    for (const auto& k : kKeys)
        if (k.vk == vk) return std::pair{k.keysym, std::u16string(k.name)};
    return std::nullopt;
}

}  // namespace

std::optional<KeyCombo> ShortCutToKey(uint16_t code) {
    const auto key = key_of(uint8_t(code & 0xFF));
    if (!key) return std::nullopt;
    KeyCombo c{key->first, 0};
    if (code & 0x2000) c.mods |= kModShift;
    if (code & 0x4000) c.mods |= kModControl;
    if (code & 0x8000) c.mods |= kModAlt;
    return c;
}

// For 0x6041 the low byte is "A" and two modifier bits are set, which gives "Shift+Ctrl+A". An
// unknown key gives an empty text even with modifiers set.
std::u16string ShortCutToText(uint16_t code) {
    const auto key = key_of(uint8_t(code & 0xFF));
    if (!key) return {};
    std::u16string text;
    if (code & 0x2000) text += u"Shift+";
    if (code & 0x4000) text += u"Ctrl+";
    if (code & 0x8000) text += u"Alt+";
    return text + key->second;
}

void THotKey::SetActive(bool on) {
    if (on == active_) return;
    const auto combo = Combo();
    if (!on) {
        if (combo) port_.Ungrab(*combo);
        active_ = false;
        return;
    }
    // Without a valid combination, or when the grab fails, active_ stays false, so a later call
    // with true tries again.
    active_ = combo && port_.Grab(*combo);
}

}  // namespace seekdesk
