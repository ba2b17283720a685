// A small JSON reader for the reports tarnslotcheck writes: objects,
// arrays, strings, numbers, true, false and null, with bounded nesting.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace slotcheck {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool bValue = false;
    double dValue = 0;
    std::string strValue;                                   // UTF-8
    std::vector<JsonValue> vItems;                          // Array
    std::vector<std::pair<std::string, JsonValue>> vMembers; // Object, in order

    // The member of an object by name, or null.
    const JsonValue *Member(const std::string &strName) const;
};

constexpr unsigned JSON_MAX_DEPTH = 32;

// Parses the whole text as one value (white space around it allowed). False
// with the position and why.
bool ParseJson(const std::string &strText, JsonValue *pOut, std::string *pstrWhy);

// The text as a JSON string literal, quotes included; bytes outside
// printable ASCII are escaped as \u00XX.
std::string JsonQuote(const std::string &str);

} // namespace slotcheck
