/*
 * Keeps a doubt mark beside a journal as a small text file at the journal's path plus ".doubt".
 * Writing builds a header line, a "highest key" line and one "set aside" line per name, then hands
 * them to checked_text and write_file. Reading undoes this and gives none for anything it cannot
 * take whole.
 */
#include "recovery/doubt_mark.hpp"

#include <algorithm>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "recovery/journal.hpp"
#include "recovery/mark_text.hpp"

namespace qvd {
namespace journal {

namespace {

const char* const mark_header = "lomvera doubt 1";
const std::string key_line = "highest key ";
const std::string set_aside_line = "set aside ";

} // namespace

std::string doubt_mark_file(const std::string& _journal) { return _journal + ".doubt"; }

void write_doubt_mark(const std::string& _journal, const doubt_mark& _mark) {
    std::string lines = std::string(mark_header) + '\n' + key_line + _mark.highest_key + '\n';
    for (const std::string& name : _mark.set_aside)
        lines += set_aside_line + name + '\n';
    write_file(doubt_mark_file(_journal), checked_text(lines));
}

boost::optional<doubt_mark> read_doubt_mark(const std::string& _journal) {
    const std::string file = doubt_mark_file(_journal);
    boost::system::error_code error;
    // Checked without following a link and without throwing: a missing mark is simply none, while
    // any other file there is read and judged.
    if (boost::filesystem::symlink_status(file, error).type() == boost::filesystem::file_not_found)
        return boost::none;
    try {
        const auto lines = checked_lines(read_file(file));
        if (!lines)
            return boost::none;
        std::istringstream text(*lines);
        std::string line;
        // The header must match exactly and the key line must come second. A key line from a later
        // format or a damaged file fails here.
        if (!std::getline(text, line) || line != mark_header || !std::getline(text, line) ||
            line.compare(0, key_line.size(), key_line) != 0)
            return boost::none;
        doubt_mark mark;
        mark.highest_key = line.substr(key_line.size());
        // Keys are never negative: "-1" or "-0" is damage, not a bound below every row.
        if (!parse_decimal(mark.highest_key))
            return boost::none;
        // Every remaining line must be a set-aside entry. One stray line rejects the whole mark
        // rather than dropping that entry.
        while (std::getline(text, line)) {
            if (line.compare(0, set_aside_line.size(), set_aside_line) != 0)
                return boost::none;
            mark.set_aside.push_back(line.substr(set_aside_line.size()));
        }
        // Sorted on reading, so the list is in the order the struct promises whatever order the
        // file gave.
        std::sort(mark.set_aside.begin(), mark.set_aside.end());
        return mark;
    } catch (const std::exception&) {
        // Unreadable: as if there were none; the bound is taken again.
        return boost::none;
    }
}

void remove_doubt_mark(const std::string& _journal) { boost::filesystem::remove(doubt_mark_file(_journal)); }

} // namespace journal
} // namespace qvd
