/*
 * Checks the client objects: the values they start with, what setting a field value marks as
 * modified, and above all what a clone copies, keeps or creates anew. Most clone tests fill a
 * source with richSource, clone it through cloneInto with named flags and compare the target with
 * the source or with marker values it held before. The image view tests call Clone directly with
 * small made-up pages. Views belong to a Component or a unique_ptr and not to the document, and a
 * document that is freed clears its views, so a view has to outlive the documents that point to
 * it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvq/objects.h"
#include "object_test_util.h"

using namespace kvq;
using objtest::ExpectRows;
using objtest::Show;
using Bytes = std::vector<uint8_t>;

TEST(Objects, NewValues) {
    const TkvqAddField a;
    // The row for Items tests the pointer before the count, so a missing list fails as "false"
    // instead of crashing the test.
    ExpectRows("add field",
               {{"Rights", Show(a.Rights), "-1"},
                {"GeneralPropertiesModified", Show(a.GeneralPropertiesModified), "true"},
                {"Items", Show(a.Items && a.Items->Count() == 0), "true"},
                {"ID", Show(a.ID), "-1"},
                {"Value", Show(a.Value), "Null"}});
    EXPECT_EQ(TkvqAddField(42).ID, 42);
    const TkvqStateField st;
    ExpectRows("state field", {{"Bitmask", Show(st.Bitmask), "0"},
                               {"Flags", Show(st.Flags), "0"},
                               {"Rights", Show(st.Rights), "0"},
                               {"ControlType", Show(st.ControlType), "-1"}});
    const TkvqSvnField v;
    ExpectRows("version", {{"ID", Show(v.ID), "-1"},
                           {"Gdocid", Show(v.Gdocid), "-1"},
                           {"Version", Show(v.Version), "-1"},
                           {"Revision", Show(v.Revision), "-1"},
                           {"Userid", Show(v.Userid), "-1"},
                           {"Typ", Show(v.Typ), "0"},
                           {"Status", Show(v.Status()), "0"},
                           {"Date", Show(v.Date), Show(0.0)}});
    const TkvqWorkflow w;
    // TkvqWorkflow has a Status member of its own that hides the Status() of the root class. The
    // two start differently, 0 and -1, so the qualified call is needed to reach the root value.
    ExpectRows("workflow", {{"TimID", Show(w.TimID), "-1"},
                            {"TimRef", Show(w.TimRef), "-1"},
                            {"Gdocid", Show(w.Gdocid), "-1"},
                            {"WfID", Show(w.WfID), "-1"},
                            {"HistID", Show(w.HistID), "-1"},
                            {"UseridWork", Show(w.UseridWork), "-1"},
                            {"GroupID", Show(w.GroupID), "0"},
                            {"Status", Show(w.Status), "0"},
                            {"root Status", Show(w.TkvqBaseObject::Status()), "-1"},
                            {"Modified", Show(w.Modified), "false"}});
    const TkvqDLM l;
    // A new lifecycle entry starts at -693594 and not at 0 like the Date of a new TkvqSvnField, so
    // a test for zero does not recognise its start value.
    ExpectRows("lifecycle", {{"Date", Show(l.Date), Show(-693594.0)},
                             {"ID", Show(l.ID), "-1"},
                             {"Typ", Show(l.Typ), "-1"},
                             {"Duration", Show(l.Duration), "-1"},
                             {"Items strict", Show(l.Items->StrictDelimiter), "true"}});
    const TkvqFtxPos f;
    ExpectRows("hit", {{"Color", Show(f.Color), Show(uint32_t(0x1C44C7))},
                       {"WordList", Show(f.WordList->empty()), "true"}});
    const TkvqDocument d;
    ExpectRows(
        "document",
        {{"InEditMode", Show(d.InEditMode()), "true"},
         {"Initialized", Show(d.Initialized()), "true"},
         {"lists", Show(d.AddFields && d.StateFields && d.SvnHistory && d.Workflows && d.History),
          "true"}});
}

// Covers both SetValue forms: a state field turns a TFieldState into a boolean, and an add field
// takes a value and a high value with a separate modified flag for each.
TEST(Objects, SetValueOfFields) {
    TkvqStateField s;
    // The stored value has two states, not three: fsNone ends as false just like fsUnset, so the
    // difference cannot be read back from Value.
    const std::pair<TFieldState, bool> cases[] = {{fsSet, true}, {fsUnset, false}, {fsNone, false}};
    for (auto [state, want] : cases) {
        s.SetValue(state, true);
        EXPECT_EQ(s.Value, Variant(want)) << int(state);
        EXPECT_TRUE(s.Modified);
    }
    TkvqAddField a;
    // The flags differ on purpose. The third argument lands in Modified and the fourth in
    // ModifiedHigh, and the value is stored even though its own flag is false.
    a.SetValue(Variant(u"1"), Variant(u"9"), false, true);
    EXPECT_EQ(a.Value, Variant(u"1"));
    EXPECT_EQ(a.ValueHigh, Variant(u"9"));
    EXPECT_FALSE(a.Modified);
    EXPECT_TRUE(a.ModifiedHigh);
}

TEST(Objects, EntryClones) {
    TkvqDLM l;
    l.Typ = 2;
    // An entry with a semicolon and an empty entry are cases where a copy by way of joined text
    // could change the list. The clone must keep these three entries as they are.
    l.Items->Items = {u"a;b", u"", u"c"};
    l.Date = 45000.5;
    TkvqDLM lc;
    lc.Clone(l);
    EXPECT_EQ(lc.Typ, 2);
    EXPECT_EQ(lc.Items->Items, l.Items->Items);
    EXPECT_EQ(lc.Date, 45000.5);

    TkvqADEntry e;
    // Set to be left behind: Clone carries Mail and HasUser over, but the target keeps its initial
    // ID of -1 instead of taking the 5.
    e.ID = 5;
    e.Mail = u"m@x";
    e.HasUser = true;
    TkvqADEntry ec;
    ec.Clone(e);
    EXPECT_EQ(ec.Mail, u"m@x");
    EXPECT_TRUE(ec.HasUser);
    EXPECT_EQ(ec.ID, -1);  // no root value

    TkvqStateField sf;
    sf.Flags = 4;
    // Flags exists in TkvqStateField and again in its base TkvqBaseField. The values 4 and 1
    // differ, so a clone that misses one of them or copies one into the other fails.
    sf.TkvqBaseField::Flags = 1;
    sf.Func = 3;
    TkvqStateField sc;
    sc.Clone(sf);
    EXPECT_EQ(sc.Flags, 4);
    EXPECT_EQ(sc.TkvqBaseField::Flags, 1);
    EXPECT_EQ(sc.Func, 3);
}

namespace {

// A source document with something in every part a clone copies.
std::unique_ptr<TkvqDocument> richSource() {
    auto s = std::make_unique<TkvqDocument>();
    s->ID = 11;
    s->SortingPos = 3;
    // Like SrcLoc further down, the name is filled so that the first case of OverItsFlags can
    // prove that it stays empty in the target.
    s->SetName(u"not copied");
    s->ArcID = 2;
    s->DocName = u"Invoice";
    // The four streams hold different bytes, so a clone that swaps two of them is noticed, even
    // for AnnoStream and LetterStream, which are both one byte long.
    s->DocStream->Bytes = {1, 2, 3};
    s->OriStream->Bytes = {4, 5};
    s->AnnoStream->Bytes = {6};
    s->LetterStream->Bytes = {7};
    s->Annotations->push_back(std::make_unique<TkvqAnnotation>());
    s->Annotations->back()->Page = 2;
    s->SelectedPages->Items = {u"1", u"3"};
    s->HasPreview = true;
    s->DocLinkList = {{5, u"link", 1, 6}};
    s->DocType = 4;
    s->SetInEditMode(true);
    // True in the source while the target is expected to show false: copied annotations do not
    // count as modified in the clone.
    s->Modified_Annos = true;
    s->AboUserid->Items = {u"7", u"a b"};
    s->Expired = Variant(true);
    s->HasComment = true;
    s->SrcLoc = u"not copied";
    // Gives the IDs 100, 101 and 102. Each field gets one item and one right, so a nested list
    // that is shared or doubled by cloning can be told from a proper copy.
    for (int i = 0; i < 3; ++i) {
        s->AddFields->push_back(std::make_unique<TkvqAddField>(100 + i));
        s->AddFields->back()->Items->Items = {u"x"};
        s->AddFields->back()->FieldRights->push_back(std::make_unique<TkvqFieldRight>());
    }
    s->StateFields->push_back(std::make_unique<TkvqStateField>());
    for (int i = 0; i < 2; ++i) {
        s->SvnHistory->push_back(std::make_unique<TkvqSvnField>());
        s->Workflows->push_back(std::make_unique<TkvqWorkflow>());
        s->History->push_back(std::make_unique<TkvqHistory>());
    }
    // Only the last history entry has a text, which lets a test check that contents came across
    // and in which position, beyond the number of entries.
    s->History->back()->Msg = u"checked";
    return s;
}

// The defaults are the plain clone, so a case names just the flag it changes and {} means no
// change. Designated initializers must follow the order of declaration.
struct Flags {
    bool WithTempID = false, WithOriStream = true, WithProcesses = true, WithThumbnailView = true,
         OnlyDoc = false, WithDocStream = true;
};

// Clone takes six bools in a row, where a swapped pair would still compile. Passing the named
// members here keeps that order in one place for the tests that use Flags.
void cloneInto(TkvqDocument& t, TkvqDocument& s, Flags f) {
    t.Clone(s, f.WithTempID, f.WithOriStream, f.WithProcesses, f.WithThumbnailView, f.OnlyDoc,
            f.WithDocStream);
}

}  // namespace

// Each case runs on a fresh source and target: prepare changes them before the clone, and check
// compares them afterwards, also with the TempID the target had just before cloning.
TEST(DocumentClone, OverItsFlags) {
    struct Case {
        const char* what;
        Flags flags;
        std::function<void(TkvqDocument& s, TkvqDocument& t)> prepare;
        std::function<void(const TkvqDocument& s, const TkvqDocument& t,
                           const std::u16string& oldTempID)>
            check;
    };
    // Marks stream content the target had beforehand. {9, 9} occurs in no stream of the source, so
    // a check can tell a stream left alone from one that was copied or emptied.
    const Bytes targetBytes{9, 9};
    const Case cases[] = {
        {"as the connection hands a document over",
         {},
         [](TkvqDocument&, TkvqDocument&) {},
         [&](const TkvqDocument& s, const TkvqDocument& t, const std::u16string& old) {
             EXPECT_EQ(t.ErrorCode(), 0);
             // Without WithTempID the target keeps its own temporary ID, although the real ID on
             // the next line is taken from the source.
             EXPECT_EQ(t.TempID, old);
             EXPECT_EQ(t.ID, 11);
             EXPECT_EQ(t.SortingPos, 3);
             EXPECT_EQ(t.Name(), u"");
             EXPECT_EQ(t.SrcLoc, u"");
             EXPECT_EQ(t.DocName, u"Invoice");
             EXPECT_EQ(t.DocStream->Bytes, s.DocStream->Bytes);
             EXPECT_EQ(t.OriStream->Bytes, s.OriStream->Bytes);
             EXPECT_EQ(t.AnnoStream->Bytes, s.AnnoStream->Bytes);
             EXPECT_EQ(t.LetterStream->Bytes, s.LetterStream->Bytes);
             ASSERT_EQ(t.Annotations->size(), 1u);
             // The annotation has to be a new object. With a shared one, a change in one document
             // would show in the other.
             EXPECT_NE(t.Annotations->at(0).get(), s.Annotations->at(0).get());
             EXPECT_EQ(t.Annotations->at(0)->Page, 2);
             EXPECT_EQ(t.SelectedPages->Items, s.SelectedPages->Items);
             EXPECT_TRUE(t.HasPreview);
             EXPECT_EQ(t.DocLinkList.size(), 1u);
             EXPECT_EQ(t.AboUserid->Items, s.AboUserid->Items);
             EXPECT_FALSE(t.Modified_Annos);
             EXPECT_TRUE(t.HasComment);
             EXPECT_EQ(t.Expired, Variant(true));
             // The clone state must have ended on both documents, since a leftover state would
             // make either one look busy.
             EXPECT_FALSE(t.InCloneProcess());
             EXPECT_FALSE(s.InCloneProcess());
         }},
        {"WithTempID from a source with a GUID",
         {.WithTempID = true},
         [](TkvqDocument&, TkvqDocument&) {},
         [](const TkvqDocument& s, const TkvqDocument& t, const std::u16string&) {
             EXPECT_EQ(t.TempID, s.TempID);
         }},
        {"WithTempID from a source with the zero GUID",
         {.WithTempID = true},
         [](TkvqDocument& s, TkvqDocument&) { s.TempID = kNullGuid; },
         [](const TkvqDocument&, const TkvqDocument& t, const std::u16string& old) {
             // A zero GUID is not handed on: the target gets a new ID that is neither zero nor the
             // one it had.
             EXPECT_FALSE(IsNullGuid(t.TempID));
             EXPECT_NE(t.TempID, old);
         }},
        {"OnlyDoc",
         {.OnlyDoc = true},
         [](TkvqDocument&, TkvqDocument&) {},
         [&](const TkvqDocument&, const TkvqDocument& t, const std::u16string&) {
             // OnlyDoc leaves streams, annotations, selected pages and HasPreview as the target
             // had them. The plain values and the lists, such as DocType, the links and AddFields,
             // are still copied.
             for (auto* st : {&t.DocStream, &t.OriStream, &t.AnnoStream, &t.LetterStream})
                 EXPECT_EQ((*st)->Bytes, targetBytes);
             // These are the two annotations that the loop below puts into the target; the source
             // has one.
             EXPECT_EQ(t.Annotations->size(), 2u);
             EXPECT_EQ(t.SelectedPages->Items, std::vector<std::u16string>{u"9"});
             EXPECT_FALSE(t.HasPreview);
             EXPECT_EQ(t.DocLinkList.size(), 1u);
             EXPECT_EQ(t.DocType, 4);
             EXPECT_TRUE(t.HasComment);
             EXPECT_EQ(t.AddFields->size(), 3u);  // the lists still come across
         }},
        {"without WithDocStream",
         {.WithDocStream = false},
         [](TkvqDocument&, TkvqDocument&) {},
         [](const TkvqDocument&, const TkvqDocument& t, const std::u16string&) {
             // Leaving out the document stream empties the target's stream, so its two marker
             // bytes are gone. This differs from the next case, where the original stream is left
             // untouched.
             EXPECT_EQ(t.DocStream->Size(), 0u);
             EXPECT_EQ(t.AnnoStream->Size(), 1u);
         }},
        {"without WithOriStream",
         {.WithOriStream = false},
         [](TkvqDocument&, TkvqDocument&) {},
         [&](const TkvqDocument&, const TkvqDocument& t, const std::u16string&) {
             // Here the old bytes remain, unlike DocStream without its flag, so a caller that
             // skips this copy still finds the target's former content.
             EXPECT_EQ(t.OriStream->Bytes, targetBytes);
             EXPECT_EQ(t.DocStream->Size(), 3u);
         }},
        {"WithProcesses while the source loads",
         {},
         [](TkvqDocument& s, TkvqDocument&) { s.StartLoadProcess(); },
         [](const TkvqDocument& s, const TkvqDocument& t, const std::u16string&) {
             // The target takes over the load state of the source, but not the clone state that is
             // active during the copy.
             EXPECT_TRUE(t.InLoadProcess());
             EXPECT_FALSE(t.InCloneProcess());
             EXPECT_FALSE(t.InSaveProcess());
             EXPECT_FALSE(s.InCloneProcess());
         }},
        {"without WithProcesses",
         {.WithProcesses = false},
         [](TkvqDocument& s, TkvqDocument& t) {
             s.StartLoadProcess();
             t.StartMoveProcess();
         },
         [](const TkvqDocument&, const TkvqDocument& t, const std::u16string&) {
             // The load state of the source does not come across, and the move state the target
             // already had survives the clone.
             EXPECT_FALSE(t.InLoadProcess());
             EXPECT_TRUE(t.InMoveProcess());
         }},
        {"source without ID: an editable target",
         {},
         [](TkvqDocument& s, TkvqDocument& t) {
             s.ID = -1;
             s.SetInEditMode(false);
             t.ID = 5;
         },
         [](const TkvqDocument&, const TkvqDocument& t, const std::u16string&) {
             // The ID of -1 replaces the target's 5, and the target becomes editable although the
             // source was set to not editable.
             EXPECT_EQ(t.ID, -1);
             EXPECT_TRUE(t.InEditMode());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = richSource();
        TkvqDocument t;
        // The list holds pointers to the unique_ptr members, since the unique_ptrs themselves
        // cannot be copied into an initializer list.
        for (auto* st : {&t.DocStream, &t.OriStream, &t.AnnoStream, &t.LetterStream})
            (*st)->Bytes = targetBytes;
        t.Annotations->push_back(std::make_unique<TkvqAnnotation>());
        t.Annotations->push_back(std::make_unique<TkvqAnnotation>());
        t.SelectedPages->Items = {u"9"};
        c.prepare(*s, t);
        // Read after prepare and before the clone, because the clone may replace it.
        const std::u16string old = t.TempID;
        cloneInto(t, *s, c.flags);
        c.check(*s, t, old);
    }
}

TEST(DocumentClone, SymbolicArcIdOnlyWhenPositive) {
    // The target starts at 7. Source values 0 and -1 leave it there, and 5 replaces it, so a
    // source without a positive value cannot wipe the target's.
    for (auto [src, want] : {std::pair<int64_t, int64_t>{0, 7}, {-1, 7}, {5, 5}}) {
        auto s = richSource();
        s->SymbolicArcID = src;
        TkvqDocument t;
        t.SymbolicArcID = 7;
        cloneInto(t, *s, {});
        EXPECT_EQ(t.SymbolicArcID, want) << src;
    }
}

// Clones twice into a target that already has entries, to show that lists are replaced and not
// appended to, and that their entries are copies down to the nested lists.
TEST(DocumentClone, ListsBecomeNewObjectsOnce) {
    auto s = richSource();
    TkvqDocument t;
    // Five entries against three in the source: the surplus must be gone afterwards, so
    // overwriting the first three would not be enough.
    for (int i = 0; i < 5; ++i) t.AddFields->push_back(std::make_unique<TkvqAddField>(i));
    t.History->push_back(std::make_unique<TkvqHistory>());
    cloneInto(t, *s, {});
    cloneInto(t, *s, {});
    ASSERT_EQ(t.AddFields->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const TkvqAddField& got = *t.AddFields->at(i);
        const TkvqAddField& src = *s->AddFields->at(i);
        EXPECT_NE(&got, &src);
        EXPECT_EQ(got.ID, src.ID);
        EXPECT_EQ(got.Items->Items, src.Items->Items);
        EXPECT_NE(got.Items.get(), src.Items.get());
        ASSERT_EQ(got.FieldRights->size(), 1u);  // not doubled by the second clone
        EXPECT_NE(got.FieldRights->at(0).get(), src.FieldRights->at(0).get());
        EXPECT_TRUE(got.GeneralPropertiesModified);
    }
    // Writes through the clone and reads the source, where the right keeps its start value of -1.
    // This proves that the rights are separate objects.
    t.AddFields->at(0)->FieldRights->at(0)->Rights = 7;
    EXPECT_EQ(s->AddFields->at(0)->FieldRights->at(0)->Rights, -1);
    EXPECT_EQ(t.StateFields->size(), 1u);
    EXPECT_EQ(t.SvnHistory->size(), 2u);
    EXPECT_EQ(t.Workflows->size(), 2u);
    ASSERT_EQ(t.History->size(), 2u);
    EXPECT_EQ(t.History->back()->Msg, u"checked");
}

// ---- image views

namespace {

// Makes a two-byte page whose byte value identifies it, with compression and resolution chosen by
// the caller, so that tests can see which of these a clone keeps.
TkvqViewImage page(uint8_t b, int tiff, double dpi) {
    TkvqViewImage i;
    i.Bytes = {b, b};
    i.TiffCompression = tiff;
    i.BitsPerSample = 1;
    i.SamplesPerPixel = 3;
    i.DpiX = i.DpiY = dpi;
    return i;
}

// Holds what thumbnail and scan pool views have in common. Scroll bars, visibility and store type
// differ between the two and are checked in SetUp instead.
void expectCommonLook(const TkvqImageEnMView& v) {
    ExpectRows("view", {{"Align", Show(int(v.Align)), Show(int(TAlign::Client))},
                        {"BorderStyle", Show(int(v.BorderStyle)), Show(int(TBorderStyle::None))},
                        {"BottomGap", Show(v.BottomGap), "2"},
                        {"EnableMultiSelect", Show(v.EnableMultiSelect), "true"},
                        {"GridWidth", Show(v.GridWidth), "1"},
                        {"ImageCacheSize", Show(v.ImageCacheSize), "10"},
                        {"KeyInteract", Show(v.KeyInteract), Show(uint32_t(mkiMoveSelected))},
                        {"MouseInteract", Show(v.MouseInteract), "0"},
                        {"ParentCtl3D", Show(v.ParentCtl3D), "false"},
                        {"SelectionColor", Show(v.SelectionColor), Show(uint32_t(0x76D6BC))},
                        {"SelectionWidth", Show(v.SelectionWidth), "4"},
                        {"SelectionWidthNoFocus", Show(v.SelectionWidthNoFocus), "2"},
                        {"Style", Show(int(v.Style)), Show(int(TMViewStyle::ACD))},
                        {"VisibleSelection", Show(v.VisibleSelection), "true"},
                        {"ThumbWidth", Show(v.ThumbWidth), "66"},
                        {"ThumbHeight", Show(v.ThumbHeight), "89"},
                        {"Tag", Show(v.Tag), "99"},
                        {"drag image", Show((v.ControlStyle & csDisplayDragImage) != 0), "true"}});
}

}  // namespace

TEST(ImageView, SetUp) {
    Component form;
    Component panel;
    TkvqImageEnMView* none = nullptr;
    // The pointer is passed by reference and is null here, so the function creates the view and
    // stores it in the variable.
    CreateThumbnailView(none, &form, nullptr);
    ASSERT_NE(none, nullptr);
    expectCommonLook(*none);
    EXPECT_EQ(none->Owner(), &form);
    EXPECT_EQ(none->Parent, nullptr);
    EXPECT_EQ(none->ScrollBars, TScrollBars::Vertical);
    EXPECT_FALSE(none->FlatScrollBars);
    EXPECT_TRUE(none->Visible);
    EXPECT_EQ(none->StoreType, TMViewStoreType::Thumb);

    TkvqImageEnMView* withParent = nullptr;
    CreateThumbnailView(withParent, &form, &panel);
    EXPECT_EQ(withParent->Parent, &panel);
    // The parent decides this: the view made without one has FlatScrollBars false, and this one
    // has it true.
    EXPECT_TRUE(withParent->FlatScrollBars);

    TkvqImageEnMView* kept = withParent;
    kept->Tag = 5;
    // A pointer that already holds a view is left alone: the Tag of 5 is not set back to 99, and
    // no third component joins the form.
    CreateThumbnailView(kept, nullptr, nullptr);
    EXPECT_EQ(kept, withParent);
    EXPECT_EQ(kept->Tag, 5);
    EXPECT_EQ(form.ComponentCount(), 2u);

    // Made without an owner, so the caller has to free it, here through the unique_ptr.
    std::unique_ptr<TkvqImageEnMView> pool(CreateScanPoolView(nullptr));
    ASSERT_NE(pool, nullptr);
    expectCommonLook(*pool);
    EXPECT_FALSE(pool->Visible);
    EXPECT_EQ(pool->StoreType, TMViewStoreType::Normal);
    EXPECT_EQ(pool->ScrollBars, TScrollBars::Both);  // unchanged
    EXPECT_EQ(pool->Owner(), nullptr);

    delete none;  // a view freed on its own leaves its owner
    EXPECT_EQ(form.ComponentCount(), 1u);
}

// In these rows withThumbnailView decides whether a missing target view is created. A view the
// target already has is refilled even when the flag is false, and OnlyDoc leaves it as it was.
TEST(DocumentClone, ThumbnailView) {
    Component owner;
    struct Case {
        const char* what;
        bool targetView, withThumbnailView, onlyDoc;
        bool wantView;
        size_t wantPages;
    } cases[] = {
        {"no target view, not asked", false, false, false, false, 0},
        {"no target view, asked", false, true, false, true, 2},
        {"target view replaced", true, false, false, true, 2},
        {"OnlyDoc touches no view", true, true, true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TkvqDocument s, t;
        TkvqImageEnMView* sv = nullptr;
        CreateThumbnailView(sv, &owner, nullptr);
        sv->Images = {page(1, 4, 300), page(2, 5, 300)};
        s.ThumbnailView = sv;
        TkvqImageEnMView* tv = nullptr;
        if (c.targetView) {
            CreateThumbnailView(tv, &owner, nullptr);
            tv->Images = {page(9, 1, 72)};
            t.ThumbnailView = tv;
        }
        t.Clone(s, false, true, true, c.withThumbnailView, c.onlyDoc, true);
        ASSERT_EQ(t.ThumbnailView != nullptr, c.wantView);
        if (!c.wantView) continue;
        if (c.targetView) {
            // The view is refilled in place, so pointers held elsewhere to the target's view stay
            // valid.
            EXPECT_EQ(t.ThumbnailView, tv);
        }
        // A view created by the clone belongs to the owner of the source's view but gets no
        // parent, so it is not placed on a form.
        EXPECT_EQ(t.ThumbnailView->Owner(), &owner);
        EXPECT_EQ(t.ThumbnailView->Parent, nullptr);
        ASSERT_EQ(t.ThumbnailView->ImageCount(), c.wantPages);
        if (c.onlyDoc) continue;
        for (size_t i = 0; i < 2; ++i) {
            const TkvqViewImage& got = t.ThumbnailView->Images[i];
            EXPECT_EQ(got.Bytes, sv->Images[i].Bytes);
            EXPECT_EQ(got.TiffCompression, sv->Images[i].TiffCompression);
            EXPECT_EQ(got.SamplesPerPixel, 3);
            // page() does not set these two BMP values, so they come from making the thumbnails,
            // while the bytes and the TIFF compression are those of the source.
            EXPECT_EQ(got.BmpVersion, TBmpVersion::OS2V2);
            EXPECT_EQ(got.BmpCompression, TBmpCompression::RLE);
            EXPECT_EQ(got.DpiX, 0);  // thumbnails carry no resolution
        }
    }
}

// Pages are copied just when the source's pool is loaded, but both state flags come across either
// way. In the first row the target therefore keeps its one old page.
TEST(DocumentClone, ScanPoolView) {
    struct Case {
        const char* what;
        bool loaded, targetView, withThumbnailView;
        bool wantView;
        size_t wantPages;
    } cases[] = {
        {"not loaded: flags only", false, true, true, true, 1},
        {"loaded into the target's view", true, true, false, true, 2},
        {"loaded, no target view, asked", true, false, true, true, 2},
        {"loaded, no target view, not asked", true, false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The views outlive the documents, which clear them when freed.
        std::unique_ptr<TkvqImageEnMView> sv(CreateScanPoolView(nullptr)), tv;
        TkvqDocument s, t;
        sv->Images = {page(1, 4, 300), page(2, 5, 200)};
        s.ScanPoolView = sv.get();
        s.ScanPoolViewLoaded = c.loaded;
        s.ScanPoolViewchanged = true;
        if (c.targetView) {
            tv.reset(CreateScanPoolView(nullptr));
            tv->Images = {page(9, 1, 72)};
            t.ScanPoolView = tv.get();
        }
        t.Clone(s, false, true, true, c.withThumbnailView, false, true);
        EXPECT_EQ(t.ScanPoolViewLoaded, c.loaded);
        EXPECT_TRUE(t.ScanPoolViewchanged);
        ASSERT_EQ(t.ScanPoolView != nullptr, c.wantView);
        if (!c.wantView) continue;
        // tv is declared before the documents and so is destroyed after them, which lets t clear
        // the view before it is freed.
        if (!c.targetView) tv.reset(t.ScanPoolView);  // made without an owner: ours to free
        EXPECT_EQ(t.ScanPoolView->Owner(), nullptr);
        EXPECT_FALSE(t.ScanPoolView->Visible);
        ASSERT_EQ(t.ScanPoolView->ImageCount(), c.wantPages);
        if (!c.loaded) continue;
        EXPECT_EQ(t.ScanPoolView->Images[1].Bytes, sv->Images[1].Bytes);
        // The pool keeps the resolution, here 200 for the second page, where thumbnails are reset
        // to 0.
        EXPECT_EQ(t.ScanPoolView->Images[1].DpiX, 200);
        EXPECT_EQ(t.ScanPoolView->Images[1].DpiY, 200);
    }
}

TEST(DocumentClone, ViewSharedByBothDocumentsKeepsItsImages) {
    Component owner;
    TkvqImageEnMView* v = nullptr;
    CreateThumbnailView(v, &owner, nullptr);
    v->Images = {page(1, 4, 0), page(2, 4, 0)};
    TkvqDocument s, t;
    // Source and target point to the same view. Clearing the target's view before copying would
    // also empty the source, so the expected count is 2, neither 0 nor a doubled 4.
    s.ThumbnailView = t.ThumbnailView = v;
    t.Clone(s, false, true, true, true, false, true);
    EXPECT_EQ(v->ImageCount(), 2u);
}

TEST(Document, FreeingClearsViewsButLeavesThem) {
    Component owner;
    TkvqImageEnMView* v = nullptr;
    CreateThumbnailView(v, &owner, nullptr);
    v->Images = {page(1, 4, 0)};
    {
        TkvqDocument d;
        d.ThumbnailView = v;
    }
    EXPECT_EQ(owner.ComponentCount(), 1u);
    // The document empties the view it pointed to, while the view itself stays with its owner,
    // which still counts one component.
    EXPECT_EQ(v->ImageCount(), 0u);
}

TEST(DocumentClone, AFailedStreamCopyIsReportedAndTheCloneGoesOn) {
    auto s = richSource();
    TkvqDocument t;
    // Without this stream the copy of OriStream has no destination and fails in the middle of the
    // clone.
    t.OriStream.reset();  // a stream the target no longer has
    cloneInto(t, *s, {});
    // The failure is reported through the error code of the target and does not stop the steps
    // after it: the later streams, the annotations and the plain values are still expected.
    EXPECT_EQ(t.ErrorCode(), 5013);
    EXPECT_EQ(t.AnnoStream->Bytes, s->AnnoStream->Bytes);
    EXPECT_EQ(t.LetterStream->Bytes, s->LetterStream->Bytes);
    EXPECT_EQ(t.Annotations->size(), 1u);
    EXPECT_EQ(t.DocType, 4);
    EXPECT_TRUE(t.HasComment);
    // The clone state also has to be ended on both documents when a step failed.
    EXPECT_FALSE(t.InCloneProcess());
    EXPECT_FALSE(s->InCloneProcess());
}
