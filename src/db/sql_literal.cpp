#include "db/sql_literal.hpp"

namespace qvd {

void append_string_literal(std::string& _text, const std::string& _str) {
    // One plain pass over the bytes: far cheaper than find_first_of's search per byte.
    bool quote = false;
    bool backslash = false;
    for (const char c : _str) {
        if (c == '\\') {
            backslash = true;
            break;
        }
        quote = quote || c == '\'';
    }
    if (!quote && !backslash) {
        _text += '\'';
        _text += _str;
        _text += '\'';
        return;
    }
    if (!backslash) {
        // A doubled quote is read as one quote in every sql_mode.
        _text += '\'';
        for (const char c : _str) {
            if (c == '\'')
                _text += '\'';
            _text += c;
        }
        _text += '\'';
        return;
    }
    // A backslash reads differently with and without NO_BACKSLASH_ESCAPES; hex digits never do.
    // The introducer gives the literal the connection's character set, as a quoted one has.
    static const char digits[] = "0123456789ABCDEF";
    _text += "_utf8mb4 X'";
    for (const char c : _str) {
        const auto byte = static_cast<unsigned char>(c);
        _text += digits[byte >> 4];
        _text += digits[byte & 0x0f];
    }
    _text += '\'';
}

void append_time_literal(std::string& _text, const libs::core::timestamp& _timestamp) {
    _text += '\'';
    _timestamp.append_iso_8601_string(_text, true);
    _text += '\'';
}

} // namespace qvd
