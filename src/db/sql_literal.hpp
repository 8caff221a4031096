// SQL literals that every session reads alike, whatever its sql_mode: the statement texts of the
// runtime database and of the column store write their values through these.
#pragma once

#include <core/timestamp.hpp>

#include <charconv>
#include <string>
#include <type_traits>

namespace qvd {

// Appends _str as a string literal: quotes doubled, a text holding a backslash as a hex literal.
void append_string_literal(std::string& _text, const std::string& _str);

// Appends the UTC time with its milliseconds, quoted: '2024-05-01 08:00:00.125'.
void append_time_literal(std::string& _text, const libs::core::timestamp& _timestamp);

// Appends an integer in decimal, a minus sign for a negative one.
template <class Number>
void append_number(std::string& _text, Number _number) {
    static_assert(std::is_integral_v<Number>, "number literals are integers");
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, _number);
    _text.append(buffer, result.ptr);
}

} // namespace qvd
