// Helpers of the object-model tests: values as printable text, so that a
// table of field, value and expectation reads in one line per field.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvq/format_settings.h"
#include "kvq/text.h"
#include "kvq/variant.h"

namespace objtest {

inline std::string Show(const std::u16string& s) { return "'" + kvq::Utf16ToUtf8(s) + "'"; }
inline std::string Show(const char16_t* s) { return Show(std::u16string(s)); }
inline std::string Show(bool b) { return b ? "true" : "false"; }
inline std::string Show(int32_t v) { return std::to_string(v); }
inline std::string Show(int64_t v) { return std::to_string(v); }
inline std::string Show(uint32_t v) { return std::to_string(v); }
inline std::string Show(double v) { return std::to_string(v); }
inline std::string Show(const kvq::Variant& v) {
    if (v.IsUnassigned()) return "unassigned";
    if (v.IsNull()) return "Null";
    return "variant " + Show(v.ToString());
}

struct Row {
    const char* field;
    std::string got;
    std::string want;
};

inline void ExpectRows(const char* what, const std::vector<Row>& rows) {
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << what << "." << r.field;
}

// Sets the program's and the user's settings for one test.
struct LocaleScope {
    kvq::ClientLocale saved = kvq::Locale();
    explicit LocaleScope(const char* name) {
        kvq::Locale().System = kvq::FormatSettings::FromLocale(name);
        kvq::Locale().User = kvq::Locale().System;
    }
    ~LocaleScope() { kvq::Locale() = saved; }
};

}  // namespace objtest
