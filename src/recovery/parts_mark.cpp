#include "recovery/parts_mark.hpp"

#include <sstream>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "recovery/journal.hpp"
#include "recovery/mark_text.hpp"

namespace qvd {
namespace journal {

namespace {

// The mark's lines end with a checksum line of their own: the fingerprint of every byte before it.
// A mark of parts keeps this format, which the previous version reads too.
const char* const mark_header = "lomvera parts 2";
// A mark of the rule Each: checked as above, its second line the rule, then the fingerprint and
// the size. The previous version does not trust it, as it does not trust any unknown format.
const char* const ruled_mark_header = "lomvera parts 3";
const char* const each_rule = "each";
// The format of earlier versions, without a check: still read, so that an upgrade in the middle of
// a split recovery finishes it.
const char* const unchecked_mark_header = "lomvera parts 1";

} // namespace

std::string parts_mark_file(const std::string& _journal) { return _journal + ".parts"; }

void write_parts_mark(const std::string& _journal, const parts_mark& _mark) {
    std::ostringstream text;
    if (_mark.each) {
        text << ruled_mark_header << '\n' << each_rule << '\n' << _mark.fingerprint << '\n' << _mark.size << '\n';
        write_file(parts_mark_file(_journal), checked_text(text.str()));
        return;
    }
    text << mark_header << '\n' << _mark.fingerprint << '\n' << _mark.size << '\n';
    for (std::size_t i = 0; i < _mark.cuts.size(); ++i)
        text << (i == 0 ? "" : " ") << _mark.cuts[i];
    text << '\n';
    write_file(parts_mark_file(_journal), checked_text(text.str()));
}

boost::optional<parts_mark> read_parts_mark(const std::string& _journal) {
    const std::string file = parts_mark_file(_journal);
    boost::system::error_code error;
    // A mark that cannot be looked for may be there.
    if (boost::filesystem::symlink_status(file, error).type() == boost::filesystem::file_not_found)
        return boost::none;
    parts_mark mark;
    try {
        std::string content = read_file(file);
        std::istringstream header_line(content);
        std::string header;
        std::getline(header_line, header);
        const bool ruled = header == ruled_mark_header;
        if (header == mark_header || ruled) {
            auto lines = checked_lines(content);
            if (!lines)
                return mark;
            content = std::move(*lines);
        } else if (header != unchecked_mark_header)
            return mark;
        std::istringstream text(content);
        std::getline(text, header);
        if (ruled) {
            std::string rule;
            std::getline(text, rule);
            if (rule != each_rule)
                return mark;
        }
        // The fingerprint, the size and the cuts, each digits only: "-1" is no size.
        std::vector<std::uint64_t> numbers;
        for (std::string word; text >> word;) {
            const auto number = parse_decimal(word);
            if (!number)
                return mark;
            numbers.push_back(*number);
        }
        if (ruled) {
            // Each: the fingerprint and the size, nothing more.
            if (numbers.size() != 2)
                return mark;
            mark.fingerprint = numbers[0];
            mark.size = numbers[1];
            mark.each = true;
            return mark;
        }
        if (numbers.size() < 4)
            return mark;
        mark.fingerprint = numbers[0];
        mark.size = numbers[1];
        const std::vector<std::size_t> cuts(numbers.begin() + 2, numbers.end());
        bool sound = cuts.back() == mark.size;
        for (std::size_t i = 1; sound && i < cuts.size(); ++i)
            sound = cuts[i - 1] < cuts[i];
        if (sound)
            mark.cuts = cuts;
    } catch (const std::exception&) {
        // Unreadable: taken as a mark without parts.
    }
    return mark;
}

void remove_parts_mark(const std::string& _journal) { boost::filesystem::remove(parts_mark_file(_journal)); }

} // namespace journal
} // namespace qvd
