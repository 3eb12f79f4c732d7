// Values of the client objects whose absence matters: unassigned, Null, or a
// Boolean, whole number, floating number, date-time or text.
#pragma once

#include <cstdint>
#include <string>

#include "kvq/datetime.h"
#include "kvq/format_settings.h"

namespace kvq {

enum class VarType { Unassigned, Null, Boolean, Integer, Int64, Double, Date, String };

class Variant {
public:
    Variant() = default;  // unassigned
    Variant(bool v) : type_(VarType::Boolean), i_(v) {}
    Variant(int32_t v) : type_(VarType::Integer), i_(v) {}
    Variant(int64_t v) : type_(VarType::Int64), i_(v) {}
    Variant(double v) : type_(VarType::Double), d_(v) {}
    Variant(std::u16string v) : type_(VarType::String), s_(std::move(v)) {}
    Variant(const char16_t* v) : type_(VarType::String), s_(v) {}

    static Variant Null() {
        Variant v;
        v.type_ = VarType::Null;
        return v;
    }
    static Variant FromDate(TDateTime d) {
        Variant v;
        v.type_ = VarType::Date;
        v.d_ = d;
        return v;
    }

    VarType Type() const { return type_; }
    bool IsUnassigned() const { return type_ == VarType::Unassigned; }
    bool IsNull() const { return type_ == VarType::Null; }
    // Unassigned or Null: the value is not set.
    bool IsNullOrUnassigned() const { return IsNull() || IsUnassigned(); }
    bool IsNumeric() const {
        return type_ == VarType::Integer || type_ == VarType::Int64 || type_ == VarType::Double;
    }

    // Numeric readings of Boolean, number and date values; 0 for the others.
    int64_t AsInt64() const;
    double AsDouble() const;
    bool AsBoolean() const { return type_ == VarType::Boolean ? i_ != 0 : AsInt64() != 0; }
    const std::u16string& AsStringRef() const { return s_; }

    // The value as text: empty for unassigned and Null; "True"/"False";
    // whole numbers in decimal; floating numbers in the general number form
    // and dates as short date plus long time, both in `fs`; text unchanged.
    std::u16string ToString(const FormatSettings& fs) const;
    std::u16string ToString() const { return ToString(Locale().System); }

    // Same type and value (two Nulls are equal, as are two unassigned values).
    bool operator==(const Variant& o) const;

private:
    VarType type_ = VarType::Unassigned;
    int64_t i_ = 0;
    double d_ = 0;
    std::u16string s_;
};

}  // namespace kvq
