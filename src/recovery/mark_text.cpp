#include "recovery/mark_text.hpp"

#include <charconv>
#include <sstream>
#include <system_error>

namespace qvd {
namespace journal {

std::uint64_t fingerprint(const std::string& _text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : _text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string checked_text(const std::string& _lines) { return _lines + std::to_string(fingerprint(_lines)) + '\n'; }

boost::optional<std::string> checked_lines(const std::string& _text) {
    // The checksum line is the last; what it covers ends with the newline before it.
    const auto last = _text.size() >= 2 ? _text.rfind('\n', _text.size() - 2) : std::string::npos;
    if (last == std::string::npos || _text.back() != '\n')
        return boost::none;
    std::istringstream check(_text.substr(last + 1));
    std::uint64_t sum = 0;
    std::string rest;
    if (!(check >> sum) || check >> rest || sum != fingerprint(_text.substr(0, last + 1)))
        return boost::none;
    return _text.substr(0, last + 1);
}

boost::optional<std::uint64_t> parse_decimal(const std::string& _text) {
    // An unsigned number takes no sign and no blank: nothing but digits reaches the end.
    std::uint64_t number = 0;
    const char* const end = _text.data() + _text.size();
    const auto result = std::from_chars(_text.data(), end, number);
    if (result.ec != std::errc() || result.ptr != end)
        return boost::none;
    return number;
}

} // namespace journal
} // namespace qvd
