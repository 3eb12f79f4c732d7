// The grid-field library that the archive server loads: it brings the
// value of a grid field into its normal form through the grid field's
// editor, with the field definitions read from each profile's database.
//
// Plain C exports, texts as NUL-terminated UTF-16, integers 32-bit.  No
// exception crosses the boundary: a value the library cannot serve comes
// back as the caller's own pointer.  The module state has no lock of its
// own; the server calls under its grid-field lock, from any thread.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvq/common_files.h"
#include "kvq/delimited_list.h"
#include "kvq/gridfield/addfield.h"
#include "kvq/ini_file.h"
#include "kvq/profile_db.h"
#include "kvq/text.h"
#include "kvq/xml_parser.h"
#include "vksql/sql.h"

#define KVQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace kvq;

struct State {
    bool initialized = false;
    std::vector<std::u16string> profiles;
    bool connected = false;  // a connection map exists
    std::map<std::u16string, std::unique_ptr<ProfileDatabase>> connections;
    std::map<std::u16string, std::map<int32_t, std::unique_ptr<TKvqAddfieldComp>>> fields;
    std::unique_ptr<ui::Context> styles;
    std::u16string result;
};

State& state() {
    static State s;
    return s;
}

std::string install_folder() {
    const char* v = std::getenv("velkorn-archiv");
    return v ? v : "";
}

// A profile name is a plain file name.
bool plain_name(const std::u16string& n) {
    return !n.empty() && n != u"." && n != u".." && n.find(u'/') == std::u16string::npos &&
           n.find(u'\\') == std::u16string::npos && n.find(u'\0') == std::u16string::npos;
}

ui::Context& styles() {
    State& s = state();
    if (!s.styles) {
        s.styles = std::make_unique<ui::Context>();
        s.styles->Styles.EditStyleNormal = std::make_unique<ui::StyleController>();
        s.styles->Styles.LabelStyle = std::make_unique<ui::StyleController>();
        s.styles->Styles.LabelStyle->Color = 0xFFFFFF;
        s.styles->Styles.LabelStyle->TextColor = 0x000000;
    }
    return *s.styles;
}

// The editor of one grid field for its stored configuration, or none when
// the configuration does not read.
std::unique_ptr<TKvqAddfieldComp> build_component(const std::u16string& config) {
    auto cfg = ReadGridConfigText(config);
    if (!cfg) return nullptr;
    auto comp =
        std::make_unique<TKvqAddfieldComp>(styles(), nullptr, zfld13_Grid, u"", false, nullptr);
    cfg->UseColumnNames = false;
    comp->compGrid->LoadConfig(cfg.get(), true);
    return comp;
}

ProfileDatabase* connection_of(const std::u16string& profile) {
    auto it = state().connections.find(profile);
    if (it == state().connections.end() || !it->second->Connected()) return nullptr;
    return it->second.get();
}

// The component for a call: the loaded one, else one built for this call
// from the field's definition (kept in `temp`), else none.
TKvqAddfieldComp* component_for(const std::u16string& profile, int32_t id,
                                std::unique_ptr<TKvqAddfieldComp>& temp) {
    State& s = state();
    if (auto p = s.fields.find(profile); p != s.fields.end())
        if (auto f = p->second.find(id); f != p->second.end()) return f->second.get();
    ProfileDatabase* c = connection_of(profile);
    if (!c) return nullptr;
    auto r =
        c->Connection().execute("SELECT values_query FROM sys_addfields WHERE addfieldid = :id",
                                {{"id", static_cast<long long>(id)}});
    if (r.rows.empty() || r.rows[0][0].is_null() || r.rows[0][0].str().empty()) return nullptr;
    temp = build_component(Utf8ToUtf16(r.rows[0][0].str()));
    return temp.get();
}

const char16_t* serve(const char16_t* profile, int32_t id, const char16_t* value, bool exportText) {
    State& s = state();
    if (!s.initialized || !value || !*value || !profile) return value;
    try {
        std::unique_ptr<TKvqAddfieldComp> temp;
        TKvqAddfieldComp* comp = component_for(profile, id, temp);
        if (!comp) return value;
        comp->SetValue(Variant(std::u16string(value)));
        if (exportText) {
            std::u16string header, values;
            comp->compGrid->GetExport(header, values, false);
            s.result = header + u"|" + values;
        } else {
            s.result = comp->compGrid->GetValue(false, false, false);
        }
        return s.result.c_str();
    } catch (...) {
        return value;
    }
}

int32_t disconnect() {
    State& s = state();
    try {
        s.fields.clear();
        s.styles.reset();
        for (auto& [name, p] : s.connections) p->Close();
        s.connections.clear();
        s.connected = false;
        s.result.clear();
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // namespace

KVQ_EXPORT void InitializeDXLibrary() { state().initialized = true; }

KVQ_EXPORT void FinalizeDXLibrary() {
    disconnect();
    state().initialized = false;
}

KVQ_EXPORT int32_t DisconnectDB() { return disconnect(); }

KVQ_EXPORT int32_t ConnectDB(const char16_t* names) {
    State& s = state();
    try {
        DelimitedList list(u';', u'"', true);
        list.SetDelimitedText(names ? std::u16string_view(names) : std::u16string_view());
        if (s.connected) disconnect();
        s.profiles = list.Items;
        s.connected = true;
        const std::string home = install_folder();
        for (const std::u16string& name : s.profiles) {
            try {
                if (!plain_name(name) || s.connections.count(name)) return 4;
                const std::string path = FindEntryNoCase(home, Utf16ToUtf8(name) + ".con", true);
                if (path.empty()) return 4;
                IniFile ini(path, IniFile::Encoding::Ansi);
                if (!ini.Exists()) return 4;
                auto prof = std::make_unique<ProfileDatabase>(ini, home);
                try {
                    prof->Open();
                } catch (const vksql::Error&) {
                    return 2;
                }
                if (!prof->Connected()) return 3;
                s.connections.emplace(name, std::move(prof));
            } catch (...) {
                return 4;
            }
        }
        return 0;
    } catch (...) {
        return 4;
    }
}

KVQ_EXPORT void LoadGridfields() {
    State& s = state();
    if (!s.initialized) return;
    for (const std::u16string& name : s.profiles) {
        try {
            ProfileDatabase* c = connection_of(name);
            if (!c) continue;
            auto& map = s.fields[name];
            map.clear();
            auto r = c->Connection().execute(
                "SELECT addfieldid, values_query FROM sys_addfields WHERE `type` = :t",
                {{"t", 13}});
            for (const auto& row : r.rows) {
                if (row[1].is_null() || row[1].str().empty()) continue;
                if (auto comp = build_component(Utf8ToUtf16(row[1].str())))
                    map[static_cast<int32_t>(row[0].as_int())] = std::move(comp);
            }
        } catch (...) {
            s.fields[name].clear();  // a failing profile serves no field
        }
    }
}

KVQ_EXPORT const char16_t* GetValue(const char16_t* profile, int32_t id, const char16_t* value) {
    return serve(profile, id, value, false);
}

KVQ_EXPORT const char16_t* GetExport(const char16_t* profile, int32_t id, const char16_t* value) {
    return serve(profile, id, value, true);
}
