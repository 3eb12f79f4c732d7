/*
 * Keeps typed records in memory behind a closed and an open state. Fields are defined while the
 * table is closed; Open then starts with no records, and Insert, Delete and the setters throw
 * unless it is open. Insert and Delete maintain Current, which decides where the next record goes.
 * SetText parses text and SetValue takes finished values, and both store only what suits the
 * field's type.
 */
#include "kvq/gridfield/memtable.h"

#include <limits>

#include "kvq/datetime.h"
#include "kvq/gridfield/numbers.h"
#include "kvq/text.h"

namespace kvq {

void TkvqMemTable::check_open() const {
    if (!Active) throw TableError("Die Tabelle ist nicht geöffnet");
}

void TkvqMemTable::AddField(std::u16string name, FieldType type) {
    // Each record gets its width from Fields when inserted, so a field added later would be
    // missing in existing records.
    if (Active) throw TableError("Felder nur bei geschlossener Tabelle");
    if (FindField(name) >= 0) throw TableError("Feld '" + Utf16ToUtf8(name) + "' doppelt");
    Fields.push_back({std::move(name), type});
}

void TkvqMemTable::ClearFields() {
    Close();
    Fields.clear();
}

void TkvqMemTable::Open() {
    if (Active) throw TableError("Die Tabelle ist bereits geöffnet");
    Active = true;
    Records.clear();
    Current = -1;
}

void TkvqMemTable::Close() {
    Active = false;
    Records.clear();
    Current = -1;
}

// Ignores case, so "recid" finds "RecID" and AddField rejects names differing only in case.
int TkvqMemTable::FindField(std::u16string_view name) const {
    for (size_t i = 0; i < Fields.size(); ++i)
        if (SameText(Fields[i].Name, name)) return static_cast<int>(i);
    return -1;
}

int TkvqMemTable::Insert() {
    check_open();
    // A new record takes the cursor's place and pushes that one back. After Open, inserting A, B
    // and C leaves the order C, B, A.
    const int at = Current < 0 ? 0 : Current;
    Records.insert(Records.begin() + at, std::vector<Variant>(Fields.size(), Variant::Null()));
    Current = at;
    return at;
}

// The record number must lie between 0 and RecordCount() - 1; erase does not check it.
void TkvqMemTable::Delete(int record) {
    check_open();
    Records.erase(Records.begin() + record);
    if (Records.empty())
        Current = -1;
    else if (Current >= RecordCount())
        Current = RecordCount() - 1;
}

// Drops the records but leaves fields and open state as they are, unlike Close.
void TkvqMemTable::Empty() {
    Records.clear();
    Current = -1;
}

void TkvqMemTable::SetText(int record, int field, std::u16string_view text,
                           const FormatSettings& fs) {
    check_open();
    // The checked access comes first: a field of -1 from FindField throws here, before Fields is
    // indexed with it.
    Variant& slot = Records.at(record).at(field);
    if (text.empty()) {
        slot = Variant::Null();
        return;
    }
    switch (Fields[field].Type) {
        case FieldType::Text: slot = Variant(std::u16string(text)); return;
        case FieldType::Integer:
            if (auto v = TextToInt32(text)) {
                slot = Variant(static_cast<int64_t>(*v));
                return;
            }
            break;
        case FieldType::Float:
            if (auto v = TextToFloat(text, fs)) {
                slot = Variant(*v);
                return;
            }
            break;
        case FieldType::Date: {
            TDateTime d = 0;
            if (TryStrToDateTime(text, fs, d)) {
                slot = Variant::FromDate(d);
                return;
            }
            break;
        }
    }
    // Reached when parsing failed. The slot has not been assigned, so the old value remains.
    throw TableError("'" + Utf16ToUtf8(text) + "' ist kein gültiger Wert für das Feld '" +
                     Utf16ToUtf8(Fields[field].Name) + "'");
}

// Stricter than SetText: nothing is parsed, so a text for a number field throws.
void TkvqMemTable::SetValue(int record, int field, const Variant& value) {
    check_open();
    Variant& slot = Records.at(record).at(field);
    if (value.IsNullOrUnassigned()) {
        slot = Variant::Null();
        return;
    }
    switch (Fields[field].Type) {
        case FieldType::Text:
            if (value.Type() != VarType::String) break;
            slot = value;
            return;
        case FieldType::Integer: {
            // Floating-point values are refused even when whole, so 3.0 does not fit an Integer
            // field. An integer does fit a Float field and is converted.
            if (!value.IsNumeric() || value.Type() == VarType::Double) break;
            const int64_t v = value.AsInt64();
            // Values are held in 64 bits but limited to 32, as in SetText: 2147483647 is stored,
            // 2147483648 throws.
            if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
                break;
            slot = Variant(v);
            return;
        }
        case FieldType::Float:
            if (!value.IsNumeric()) break;
            slot = Variant(value.AsDouble());
            return;
        case FieldType::Date:
            if (value.Type() != VarType::Date) break;
            slot = value;
            return;
    }
    throw TableError("Wert passt nicht zum Feld '" + Utf16ToUtf8(Fields[field].Name) + "'");
}

// The reference points into the record, so it must not be kept across an insertion, a deletion or
// Close.
const Variant& TkvqMemTable::Value(int record, int field) const {
    return Records.at(record).at(field);
}

}  // namespace kvq
