// Multi-image views that a document refers to (page thumbnails, scan pool).
// The view here is a model of the settings the client programs give such a
// view and of the pages it holds; it renders nothing.  Views belong to their
// owner component, never to a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvq {

// A component that frees the components it owns (so a component with an
// owner is made with new).  A component freed on its own leaves its owner's
// list.
class Component {
public:
    explicit Component(Component* owner = nullptr);
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    Component* Owner() const { return owner_; }
    size_t ComponentCount() const { return owned_.size(); }

private:
    Component* owner_ = nullptr;
    std::vector<Component*> owned_;
};

enum class TAlign : uint8_t { None, Top, Bottom, Left, Right, Client };
enum class TBorderStyle : uint8_t { None, Single };
enum class TMViewDisplayMode : uint8_t { Grid, Single };
enum class TMViewStyle : uint8_t { Flat, ACD };
enum class TMViewStoreType : uint8_t { Normal, Thumb };
enum class TBackgroundStyle : uint8_t { Normal, CropShadow };
enum class TResampleFilter : uint8_t { None, FastLinear };
enum class TTransitionEffect : uint8_t { None, PushAndSqueezeDown };
enum class TScrollBars : uint8_t { None, Horizontal, Vertical, Both };
enum class TBmpVersion : uint8_t { Default, OS2V2 };
enum class TBmpCompression : uint8_t { None, RLE };

// Sets of key and mouse interactions and control styles, as bits.
enum : uint32_t { mkiMoveSelected = 1 };
enum : uint32_t { mmiScroll = 1, mmiSelect = 2 };
enum : uint32_t { csDisplayDragImage = 1 };

// One image of a view with the input/output settings that travel with it.
struct TkvqViewImage {
    std::vector<uint8_t> Bytes;
    int TiffCompression = 0;
    int BitsPerSample = 8;
    int SamplesPerPixel = 1;
    double DpiX = 0;  // 0: no resolution recorded
    double DpiY = 0;
    TBmpVersion BmpVersion = TBmpVersion::Default;
    TBmpCompression BmpCompression = TBmpCompression::None;
};

class TkvqImageEnMView : public Component {
public:
    explicit TkvqImageEnMView(Component* owner) : Component(owner) {}

    // Settings; a new view has the platform's plain defaults.
    bool Visible = true;
    Component* Parent = nullptr;
    TAlign Align = TAlign::None;
    TBorderStyle BorderStyle = TBorderStyle::Single;
    int BottomGap = 0;
    TMViewDisplayMode DisplayMode = TMViewDisplayMode::Grid;
    bool EnableMultiSelect = false;
    TScrollBars ScrollBars = TScrollBars::Both;
    bool FlatScrollBars = false;
    int GridWidth = 0;
    int ImageCacheSize = 0;
    uint32_t KeyInteract = 0;
    uint32_t MouseInteract = mmiScroll | mmiSelect;
    bool ParentCtl3D = true;
    uint32_t SelectionColor = 0;  // blue, green, red bytes from high to low
    int SelectionWidth = 1;
    int SelectionWidthNoFocus = 1;
    TMViewStoreType StoreType = TMViewStoreType::Normal;
    TMViewStyle Style = TMViewStyle::Flat;
    TBackgroundStyle ThumbnailsBackgroundStyle = TBackgroundStyle::Normal;
    TResampleFilter ThumbnailDisplayFilter = TResampleFilter::None;
    TTransitionEffect TransitionEffect = TTransitionEffect::None;
    bool VisibleSelection = false;
    int ThumbWidth = 0;
    int ThumbHeight = 0;
    int Tag = 0;
    uint32_t ControlStyle = 0;

    std::vector<TkvqViewImage> Images;
    size_t ImageCount() const { return Images.size(); }
    void Clear() { Images.clear(); }
};

// The program's selection colour: red 188, green 214, blue 118.
inline constexpr uint32_t kSelectionColor = 0x76D6BC;

// Creates a thumbnail view owned by `owner` into `view` unless it already
// holds one; `parent` may be none.  On failure `view` is none.
void CreateThumbnailView(TkvqImageEnMView*& view, Component* owner, Component* parent);
// A new invisible view that keeps full images, or none on failure.
TkvqImageEnMView* CreateScanPoolView(Component* owner);

}  // namespace kvq
