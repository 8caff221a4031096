// The text of the marks a recovery keeps beside a journal (parts, doubt): checked lines and plain
// numbers, so that a damaged mark is never taken for a sound one.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>

namespace qvd {
namespace journal {

// Fingerprint of a text (64-bit FNV-1a); that of a journal's text names its batch in the parts mark.
std::uint64_t fingerprint(const std::string& _text);

// The text of a mark: _lines (each ending with a newline) followed by a line holding the
// fingerprint of every byte before it.
std::string checked_text(const std::string& _lines);

// The lines of such a text without the checksum line; none when the check does not hold.
boost::optional<std::string> checked_lines(const std::string& _text);

// A number of a mark: decimal digits only (as the daemon writes them), within 64 bits; none for
// anything else, a sign or a blank included.
boost::optional<std::uint64_t> parse_decimal(const std::string& _text);

} // namespace journal
} // namespace qvd
