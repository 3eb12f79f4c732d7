/*
 * Keeps the ownership tree of components and creates the two kinds of image view. A component
 * enters its owner's list when built and leaves it when destroyed; an owner frees what is still
 * listed. Both create functions share configure and answer an exception with a null view.
 */
#include "kvq/image_view.h"

#include <algorithm>
#include <exception>

namespace kvq {

// The owner later calls delete on this pointer, so an owned component must come from new.
Component::Component(Component* owner) : owner_(owner) {
    if (owner_) owner_->owned_.push_back(this);
}

Component::~Component() {
    // Each owned component leaves this list while it is freed.
    while (!owned_.empty()) delete owned_.back();
    // A component deleted before its owner takes itself off the list here; otherwise the owner
    // would delete it a second time.
    if (owner_) {
        auto& l = owner_->owned_;
        l.erase(std::find(l.begin(), l.end(), this));
    }
}

namespace {

// The look both kinds of view share.
void configure(TkvqImageEnMView& v, bool thumbnails) {
    v.Align = TAlign::Client;
    v.BorderStyle = TBorderStyle::None;
    v.BottomGap = 2;
    v.DisplayMode = TMViewDisplayMode::Grid;
    v.EnableMultiSelect = true;
    // The scan pool view keeps the scroll bars its constructor gave it.
    if (thumbnails) v.ScrollBars = TScrollBars::Vertical;
    v.GridWidth = 1;
    v.ImageCacheSize = 10;
    v.KeyInteract = mkiMoveSelected;
    v.MouseInteract = 0;
    v.ParentCtl3D = false;
    v.SelectionColor = kSelectionColor;
    v.SelectionWidth = 4;
    v.SelectionWidthNoFocus = 2;
    v.StoreType = thumbnails ? TMViewStoreType::Thumb : TMViewStoreType::Normal;
    v.Style = TMViewStyle::ACD;
    v.ThumbnailsBackgroundStyle = TBackgroundStyle::CropShadow;
    v.ThumbnailDisplayFilter = TResampleFilter::FastLinear;
    v.TransitionEffect = TTransitionEffect::PushAndSqueezeDown;
    v.VisibleSelection = true;
    v.ThumbWidth = 66;
    v.ThumbHeight = 89;
    v.Tag = 99;
    // Added with OR, so style flags already set remain.
    v.ControlStyle |= csDisplayDragImage;
}

}  // namespace

// A view that already exists is left untouched, so repeated calls are harmless.
void CreateThumbnailView(TkvqImageEnMView*& view, Component* owner, Component* parent) {
    if (view) return;
    try {
        view = new TkvqImageEnMView(owner);
        if (parent) view->Parent = parent;
        configure(*view, true);
        if (parent) view->FlatScrollBars = true;
    } catch (const std::exception&) {
        view = nullptr;
    }
}

TkvqImageEnMView* CreateScanPoolView(Component* owner) {
    try {
        auto* view = new TkvqImageEnMView(owner);
        // Stays hidden and gets no parent here; the caller must also expect null.
        view->Visible = false;
        configure(*view, false);
        return view;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace kvq
