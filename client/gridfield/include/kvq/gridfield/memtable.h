// The in-memory table behind a grid field: typed fields (text, 32-bit
// integer, floating number, date), records in a positional list where an
// insert goes before the current record, open and closed.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "kvq/format_settings.h"
#include "kvq/variant.h"

namespace kvq {

enum class FieldType { Text, Integer, Float, Date };

// A text a field cannot take, or a use of the table it does not allow.
class TableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TableField {
    std::u16string Name;
    FieldType Type = FieldType::Text;
};

class TkvqMemTable {
public:
    std::vector<TableField> Fields;
    // One value per field; Null for no value.
    std::vector<std::vector<Variant>> Records;
    bool Active = false;
    int Current = -1;  // the current record, -1 when there is none

    // Fields are defined while the table is closed; a name that is already
    // there (without regard to case) raises.
    void AddField(std::u16string name, FieldType type);
    void ClearFields();
    void Open();
    void Close();
    // Position of a field by name without regard to case, or -1.
    int FindField(std::u16string_view name) const;

    // A new empty record before the current one (the only one in an empty
    // table); it becomes current.  Its index.
    int Insert();
    void Delete(int record);
    void Empty();
    int RecordCount() const { return static_cast<int>(Records.size()); }

    // A text converted by the field's type in `fs`: integers in decimal,
    // floating numbers with its decimal separator, dates in its short form;
    // texts as they are.  TableError when the text does not convert (the
    // value stays); the empty text clears the value.
    void SetText(int record, int field, std::u16string_view text, const FormatSettings& fs);
    // A value of a matching kind (Int64 or Integer for integers, Double for
    // floating numbers, Date for dates, String for texts; Null clears).
    void SetValue(int record, int field, const Variant& value);
    const Variant& Value(int record, int field) const;

private:
    void check_open() const;
};

}  // namespace kvq
