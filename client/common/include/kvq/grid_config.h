// The layout of a grid-type index field: a grid configuration with its
// ordered columns.  The ordinals of the enumerations are what the XML
// carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvq/base_objects.h"

namespace kvq {

enum TkvqColumnType : int32_t {
    cltEdit,
    cltDate,
    cltNumber,
    cltCurrency,
    cltList,
    cltDBList,
    cltAutoIncrement,
    cltFloat
};
enum TkvqValueType : int32_t { vltString, vltInteger, vltFloat, vltDate, vltCurrency };
enum TkvqSummaryKind : int32_t { smtNone, smtSum, smtMin, smtMax, smtCount, smtAverage };
enum TkvqListType : int32_t { lstNone, lstItems, lstAddfieldItems, lstAddfieldValues, lstQuery };
// The kind of client view an editor serves.
enum TkvqViewKind : uint8_t {
    tvkViewer,
    tvkImporter,
    tvkAdministrator,
    tvNormal,
    tvRecord,
    tvkWorkplace,
    tvkResub,
    tvkFavorites,
    tvkNone
};

// One column.  `Name` is the column's own and stands beside the root's
// name.  Construction leaves the root values zero.
class TkvqColumnConfig : public TkvqBaseObject {
public:
    TkvqColumnConfig() : TkvqBaseObject(ZeroRoot{}), ListItems(NewStrictList()) {}
    using TkvqBaseObject::Clone;
    // Every column value, no root value; list items one for one.
    void Clone(const TkvqColumnConfig& Source);

    std::u16string Name;
    std::u16string Fieldname;
    TkvqColumnType ColumnType = cltEdit;
    TkvqValueType ValueType = vltString;
    TkvqSummaryKind SummaryType = smtNone;
    bool ReadOnly = false;
    std::u16string DisplayFormat;
    std::u16string EditFormat;
    std::u16string Expression;
    std::u16string DefaultValue;
    TkvqListType ListType = lstNone;
    std::unique_ptr<DelimitedList> ListItems;
    int32_t ListAddfield = -1;  // no field
    std::u16string ListQuery;
    int32_t ColWidth = -1;  // no width set
};

// The whole grid.  Construction leaves the root values zero.  Its `Reset`
// and `Clone` are its own: a reset through a root reference runs the root's.
class TkvqGridConfig : public TkvqBaseObject {
public:
    TkvqGridConfig()
        : TkvqBaseObject(ZeroRoot{}), Columns(std::make_unique<OwnedList<TkvqColumnConfig>>()) {}

    // Defaults again and no columns; `AlternateRows` and `MultiSelect` stay.
    void Reset();
    using TkvqBaseObject::Clone;
    // Copies the settings and appends copies of the source's columns behind
    // the columns already here: reset first for an exact copy.
    void Clone(const TkvqGridConfig& Source);

    std::u16string Displayname;
    bool ShowHeader = true;
    bool ShowSummary = false;
    bool ShowGroupbybox = false;
    bool ShowIndicator = false;
    bool UsePopups = false;
    bool UseColumnNames = false;
    bool ExportAddfields = false;
    bool ExportUnicode = false;
    bool ManualSorting = false;
    bool AlternateRows = false;
    bool MultiSelect = false;
    bool Stamp_Transparent = false;
    int32_t Stamp_Size = 100;
    std::u16string Stamp_Color = u"#000000";
    std::u16string SearchField;
    std::unique_ptr<OwnedList<TkvqColumnConfig>> Columns;
};

}  // namespace kvq
