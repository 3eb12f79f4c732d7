// Members of an object written as the XML object format writes them (US-ASCII
// output, control characters removed, the short form that leaves out empty
// members), from plain values: for answers written from database rows
// without building the objects.  No Python here.
//
//   std::string out;
//   rowxml::member(out, "title", rowxml::Value::text("Rechnung"));
//   // <title typ="str">Rechnung</title>
//
// Rules: a member that is none, false, an empty text or an empty mapping is
// left out (a zero is written); text must be UTF-8 (else member() answers
// false and writes nothing), and every character above U+007F becomes a
// decimal character reference.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvq::rowxml {

struct DateTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
};

struct Value {
    enum class Kind { None, Bool, Int, Text, Date, DateTime };
    Kind kind = Kind::None;
    bool flag = false;
    long long number = 0;
    std::string_view chars;
    DateTime when;

    static Value none() { return {}; }
    static Value boolean(bool b) {
        Value v;
        v.kind = Kind::Bool;
        v.flag = b;
        return v;
    }
    static Value integer(long long n) {
        Value v;
        v.kind = Kind::Int;
        v.number = n;
        return v;
    }
    static Value text(std::string_view s) {
        Value v;
        v.kind = Kind::Text;
        v.chars = s;
        return v;
    }
    static Value date(const DateTime& d) {
        Value v;
        v.kind = Kind::Date;
        v.when = d;
        return v;
    }
    static Value datetime(const DateTime& d) {
        Value v;
        v.kind = Kind::DateTime;
        v.when = d;
        return v;
    }
};

// Appends `utf8` as element text; false (with `out` as it was) where it is
// not UTF-8.
bool text(std::string& out, std::string_view utf8);

// The member `tag` (a name that needs no escaping) of value `v`, or nothing
// where the short form leaves it out; false only for text that is not UTF-8.
bool member(std::string& out, std::string_view tag, const Value& v);

// The member `tag` holding a dict of integers by integer key, in the given
// order; left out when empty.
void int_dict(std::string& out, std::string_view tag,
              const std::vector<std::pair<long long, long long>>& items);

}  // namespace kvq::rowxml
