// The product skin and the scroll box of the client forms.  No skin engine
// here: the registry records which skins a program offers, and the tab
// lines the product skin adds are a pure function of rectangle and state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kvq/gridfield/numbers.h"

namespace kvq::ui {

struct RegisteredSkin {
    std::u16string Name;
    std::string File;  // empty: a skin class
};

class SkinRegistry {
public:
    // Once per registry: "Aluminum"; the product skin when
    // <programFolder>/Viewer-files/Skins/velkorn-Archiv.skn exists; every
    // other file of that folder ending exactly ".skn", in directory order
    // (named after the file).
    void RegisterAtStart(const std::string& programFolder);
    std::vector<RegisteredSkin> Skins;

private:
    int uses_ = 0;
};

enum class SkinComponent { Tab, Button, Other };
enum class SkinState { Normal, Disabled, HotTrack, Pushed, Checked, CheckedAndHotTrack };

struct SkinRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
};
// A horizontal line from FromX up to (not including) ToX.
struct SkinLine {
    int Y = 0, FromX = 0, ToX = 0;
    Rgb Color = 0;  // as the toolkit writes colours (blue, green, red bytes)
};
// The lines the product skin draws over the base painting: three at the
// top of a hot, pushed or checked tab; none otherwise.
std::vector<SkinLine> PaintBackgroundLines(const SkinRect& r, SkinComponent c, SkinState s);

// The container the forms stack field editors in; it reports scrolling.
class TkvqScrollBox {
public:
    std::function<void(TkvqScrollBox&)> OnScrollVert, OnScrollHorz, AfterScrollVert,
        AfterScrollHorz;
    int Width = 500;
    static constexpr int ScrollEnd = 8;
    void WMVScroll(int code);
    void WMHScroll(int code);
};

}  // namespace kvq::ui
