// Global hotkeys: the shortcut codes of the options file, their key
// combinations and texts, and the hotkey object that grabs its combination
// through a port (X11 in the program, a fake in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace seekdesk {

// Modifier bits of a combination (the X11 masks).
inline constexpr unsigned kModShift = 1, kModControl = 4, kModAlt = 8;

struct KeyCombo {
    uint32_t keysym = 0;
    unsigned mods = 0;
    bool operator==(const KeyCombo&) const = default;
};

// Low byte: the Windows virtual-key code; 0x2000 Shift, 0x4000 Control,
// 0x8000 Alt.  nullopt for 0 and for keys the table does not hold.
std::optional<KeyCombo> ShortCutToKey(uint16_t code);
// As the shortcut is written for users: "Ctrl+B", "Ctrl+Alt+M".
std::u16string ShortCutToText(uint16_t code);

struct HotKeyPort {
    virtual ~HotKeyPort() = default;
    // False when another program holds the combination.
    virtual bool Grab(const KeyCombo& combo) = 0;
    virtual void Ungrab(const KeyCombo& combo) = 0;
};

// One configured hotkey; inactive until switched on, and again when the
// combination cannot be had.
class THotKey {
public:
    THotKey(HotKeyPort& port, uint16_t code, int tag) : port_(port), HotKey(code), Tag(tag) {}
    ~THotKey() { SetActive(false); }
    THotKey(const THotKey&) = delete;
    THotKey& operator=(const THotKey&) = delete;
    void SetActive(bool on);
    bool Active() const { return active_; }
    std::optional<KeyCombo> Combo() const { return ShortCutToKey(HotKey); }

private:
    HotKeyPort& port_;
    bool active_ = false;

public:
    const uint16_t HotKey;
    const int Tag;
};

}  // namespace seekdesk
