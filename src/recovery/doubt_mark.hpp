#pragma once

#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace qvd {
namespace journal {

// The bound a kind keeps beside its journal while journals of it lie set aside: the highest key of
// the kind's runtime table when the doubt was first known, and the set-aside journals it was taken
// for. A row that a set-aside batch held and that is still in the runtime table has no higher key,
// whatever order rows arrived in, so the doubt lasts while the kind's read can give a row up to it.
struct doubt_mark {
    // Decimal, as the kind's key.
    std::string highest_key;
    // File names without the directory, sorted.
    std::vector<std::string> set_aside;
};

// _journal + ".doubt".
std::string doubt_mark_file(const std::string& _journal);

// Writes the mark durably (synced temporary file renamed onto it, directory synced), its lines
// followed by a checksum of them.
void write_doubt_mark(const std::string& _journal, const doubt_mark& _mark);

// The mark beside _journal; none when there is none, or when it cannot be read or fails its check.
boost::optional<doubt_mark> read_doubt_mark(const std::string& _journal);

// Removes the mark; a missing one is no error.
void remove_doubt_mark(const std::string& _journal);

} // namespace journal
} // namespace qvd
