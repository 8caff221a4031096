#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <core/source_location.hpp>

namespace qvd {
namespace journal {

// The most bytes a journal file can rightly hold. A batch is journalled only when its INSERT fits
// into one packet of the column store, no packet is larger than 1 GiB (the server's ceiling of
// max_allowed_packet), and a batch's journal text is never longer than twice its INSERT.
constexpr std::size_t largest_journal = std::size_t(2) << 30;

// The most bytes of a file kept beside a journal (its parts mark: a few numbers per part).
constexpr std::size_t largest_journal_companion = std::size_t(16) << 20;

// Journal text of a batch: a Boost text archive of the vector, without a closing newline.
template <typename Record>
std::string to_string(const std::vector<Record>& _batch);

// Batch held in a journal text; a text cut short, or claiming more records or string bytes than it
// holds, fails with "input stream error", and one with text after the batch fails too.
template <typename Record>
std::vector<Record> from_string(const std::string& _string);

// Batch held in a journal file. A file that cannot be read stays in place; one that cannot be
// parsed is moved aside and the failure names both paths; both fail with an exception located at
// _location.
template <typename Record>
std::vector<Record> from_file(const std::string& _file, const libs::core::source_location& _location);

// Writes _text to _file through a synced temporary file (_file + ".tmp") renamed onto it, then
// syncs the directory. The temporary is created anew, never opened through what lies at its name:
// a file, a link or a FIFO there is removed first; a directory there fails the write, naming it.
void write_file(const std::string& _file, const std::string& _text);

// Whole content of _file as it was when opened. Only a regular file is read, opened without
// blocking (a FIFO or a device in its place is never waited on nor read), and only when it holds
// at most _bound bytes; otherwise, or when it cannot be opened or read, throws naming the path.
std::string read_file(const std::string& _file, std::size_t _bound = largest_journal_companion);

// The names (without the directory) of the journals of _file's name set aside beside it and not
// settled yet (_file's name + ".bad" or + ".bad.N"), sorted; throws when the directory cannot be
// listed.
std::vector<std::string> set_aside_journals(const std::string& _file);

// Settles the set-aside journals _names (as set_aside_journals gives them) beside _file: each is
// renamed to its name + ".settled" (or ".settled.N" when that is taken), and the directory synced;
// one that is gone is passed over. _renamed receives the pairs of old and new paths as each rename
// is done, so that it holds them also when a later rename or the sync throws (naming the file).
void settle_set_aside(const std::string& _file, const std::vector<std::string>& _names,
                      std::vector<std::pair<std::string, std::string>>& _renamed);

// Renames _file to the first free name of _file + ".bad", ".bad.1", ...; returns that name.
std::string move_aside(const std::string& _file);

// How a message about the journal _file begins: "journal file PATH: ".
std::string message_prefix(const std::string& _file);

// What a journal set aside means for its kind, as its messages say.
inline constexpr const char* doubt_after_set_aside =
    "the next batches of its kind are checked record by record until no row it can have held is left to read";

} // namespace journal
} // namespace qvd
