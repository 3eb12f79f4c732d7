/*
 * Collects the available skins, supplies the highlight lines of a tab and passes scroll messages
 * on to callbacks. The skin list is filled once and then shared by later callers; the other
 * functions do not depend on it.
 */
#include "kvq/gridfield/ui/skin.h"

#include <filesystem>
#include <system_error>

#include "kvq/text.h"

namespace kvq::ui {

void SkinRegistry::RegisterAtStart(const std::string& programFolder) {
    // Further calls just raise the counter, so skins are not listed twice.
    if (uses_++ > 0) return;
    namespace fs = std::filesystem;
    Skins.push_back({u"Aluminum", {}});
    const fs::path dir = fs::path(programFolder) / "Viewer-files" / "Skins";
    std::error_code ec;
    if (fs::is_regular_file(dir / "velkorn-Archiv.skn", ec))
        Skins.push_back({u"velkorn-Archiv", {}});
    // The error_code overloads keep a missing folder from throwing; the loop then does not run.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        const fs::path p = it->path();
        // The archive skin was already entered above with an empty path.
        if (p.extension() != ".skn" || p.filename() == "velkorn-Archiv.skn") continue;
        Skins.push_back({Utf8ToUtf16(p.stem().string()), p.string()});
    }
}

std::vector<SkinLine> PaintBackgroundLines(const SkinRect& r, SkinComponent c, SkinState s) {
    if (c != SkinComponent::Tab) return {};
    if (s != SkinState::HotTrack && s != SkinState::Pushed && s != SkinState::Checked &&
        s != SkinState::CheckedAndHotTrack)
        return {};
    // Each line is one pixel wider per side than the one above, which rounds the corners: 2 to 48,
    // 1 to 49, then 0 to 50.
    return {{r.Top, r.Left + 2, r.Right - 2, 0x1E4B8F},
            {r.Top + 1, r.Left + 1, r.Right - 1, 0x1975FF},
            {r.Top + 2, r.Left, r.Right, 0x1975FF}};
}

void TkvqScrollBox::WMVScroll(int code) {
    // The end of scrolling goes to the After handler alone.
    if (code == ScrollEnd) {
        if (AfterScrollVert) AfterScrollVert(*this);
    } else if (OnScrollVert) {
        OnScrollVert(*this);
    }
}

void TkvqScrollBox::WMHScroll(int code) {
    if (code == ScrollEnd) {
        if (AfterScrollHorz) AfterScrollHorz(*this);
    } else if (OnScrollHorz) {
        OnScrollHorz(*this);
    }
}

}  // namespace kvq::ui
