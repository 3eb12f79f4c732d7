// Helpers the editor and grid tests share: regional settings pinned for a
// test, UTF-8 views of texts, the style contexts of the library and of a
// client form, and an editor whose events are recorded in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kvq/gridfield/addfield.h"
#include "kvq/text.h"

namespace kvq::testutil {

inline std::string u8(const std::u16string& s) { return Utf16ToUtf8(s); }

// Both regional settings of the process set to one locale for a test.
class Regional {
public:
    explicit Regional(const char* name) : saved_(Locale()) {
        Locale().System = Locale().User = FormatSettings::FromLocale(name);
    }
    ~Regional() { Locale() = saved_; }

private:
    ClientLocale saved_;
};

// The library's context: only the normal edit style and the label style.
inline ui::Context library_context() {
    ui::Context c;
    c.Styles.EditStyleNormal = std::make_unique<ui::StyleController>();
    c.Styles.LabelStyle = std::make_unique<ui::StyleController>();
    c.Styles.LabelStyle->TextColor = 0x333333;
    return c;
}

// A form's context with every edit style.
inline ui::Context form_context() {
    ui::Context c = library_context();
    auto style = [](Rgb colour) {
        auto s = std::make_unique<ui::StyleController>();
        s->Color = colour;
        return s;
    };
    c.Styles.EditStyleMandatory = style(ui::ColorMandatory);
    c.Styles.EditStyleModified = style(ui::ColorModified);
    c.Styles.EditStyleReadOnly = style(ui::ColorReadOnly);
    c.Styles.EditStyleNotInList = style(0x0000FF);
    return c;
}

// An editor of a form with its events recorded in order.
struct Rig {
    ui::Context ctx = form_context();
    std::unique_ptr<TKvqAddfieldComp> e;
    std::vector<std::string> events;
    explicit Rig(eAddFieldType t) {
        e = std::make_unique<TKvqAddfieldComp>(ctx, nullptr, t, u"F", false, nullptr);
        e->OnModified = [this](TKvqAddfieldComp&) { events.push_back("modified"); };
        e->OnValueSet = [this](const Variant& v, const Variant& h, bool m, bool mh) {
            std::string line = "set ";
            line += u8(v.ToString());
            line += "|";
            line += u8(h.ToString());
            if (m) line += " M";
            if (mh) line += " MH";
            events.push_back(line);
        };
        e->OnReturnSearch = [this] { events.push_back("search"); };
        e->OnComboCloseUp = [this](TKvqAddfieldComp&) { events.push_back("closeup"); };
        e->OnGridExportClick = [this](TKvqAddfieldComp&) { events.push_back("export"); };
        e->OnGridStampClick = [this](TKvqAddfieldComp&) { events.push_back("stamp"); };
    }
    Rgb color(ui::Control* c) { return dynamic_cast<ui::Styled*>(c)->Color(); }
};

}  // namespace kvq::testutil
