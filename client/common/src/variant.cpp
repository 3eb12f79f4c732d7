/*
 * Reads a tagged value as an integer, a double or text, and compares two such values. The tag
 * type_ decides which member counts: booleans and integers share i_, doubles and dates share d_,
 * and strings use s_. The numeric readers do not parse strings; they give 0 for them, as for empty
 * values.
 */
#include "kvq/variant.h"

#include <cmath>

#include "kvq/text.h"

namespace kvq {

int64_t Variant::AsInt64() const {
    switch (type_) {
        case VarType::Boolean:
        case VarType::Integer:
        case VarType::Int64: return i_;
        case VarType::Double:
        // llround takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN and
        // infinities have no integer value and give 0.
        case VarType::Date: return std::isfinite(d_) ? int64_t(std::llround(d_)) : 0;
        default: return 0;
    }
}

double Variant::AsDouble() const {
    switch (type_) {
        case VarType::Boolean:
        case VarType::Integer:
        case VarType::Int64: return double(i_);
        case VarType::Double:
        case VarType::Date: return d_;
        default: return 0;
    }
}

std::u16string Variant::ToString(const FormatSettings& fs) const {
    switch (type_) {
        case VarType::Unassigned:
        case VarType::Null: return {};
        case VarType::Boolean: return i_ ? u"True" : u"False";
        case VarType::Integer:
        case VarType::Int64: return IntToStr(i_);
        case VarType::Double: return FloatToStrGeneral(d_, fs);
        case VarType::Date: return DateTimeToStr(d_, fs);
        case VarType::String: return s_;
    }
    return {};
}

bool Variant::operator==(const Variant& o) const {
    // Nothing is converted for the comparison: an Integer 1 and an Int64 1 are different.
    if (type_ != o.type_) return false;
    switch (type_) {
        case VarType::Unassigned:
        case VarType::Null: return true;
        case VarType::Boolean:
        case VarType::Integer:
        case VarType::Int64: return i_ == o.i_;
        case VarType::Double:
        case VarType::Date: return d_ == o.d_;
        case VarType::String: return s_ == o.s_;
    }
    return false;
}

}  // namespace kvq
