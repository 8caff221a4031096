#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "recovery/mark_text.hpp"

namespace qvd {
namespace journalled_processor {

// Whether a kind's new batches may hold rows that already arrived in the column store: a journal
// of the kind was set aside (it could not be parsed, or held other rows), and the rows its batch
// held may have been inserted and not deleted. They may come back in any order, among new rows
// (concurrent writers commit their ids late, associations close late), so while the doubt holds a
// batch is checked record by record. The doubt is bounded by the highest key of the kind's runtime
// table when it was first known: a row of a set-aside batch that is still there has no higher key.
// The bound is kept beside the journal (NAME.doubt) with the names of the set-aside journals it was
// taken for, so that a restart keeps it; the doubt is settled once the kind's read gives no row up
// to it, and those journals are then renamed to say so. What the files say is kept in memory once
// read; they are read again at start, after a failed recovery (which may have set its journal
// aside) and after a settlement (another journal may lie set aside).
class arrival_doubt {
public:
    explicit arrival_doubt(const std::string& _journal);

    // Whether the doubt holds: a set-aside journal of the kind, not settled yet, lies beside the
    // journal, or the directory cannot be listed. Lists the directory when the files are to be read
    // again, and then removes a bound that no set-aside journal needs.
    bool list_set_aside();

    // While the doubt holds: its bound, the highest key a row of a set-aside batch can have, in
    // decimal. The one in NAME.doubt when it was taken for every set-aside journal listed and
    // _usable takes it, else the kind's highest runtime key, asked of _highest_key (none when the
    // kind's table holds no row: no row of a set-aside batch is left) and written to NAME.doubt.
    boost::optional<std::string> read_or_take_bound(const std::function<bool(const std::string&)>& _usable,
                                                    const std::function<boost::optional<std::string>()>& _highest_key);

    // The same with the key's own type: a kept bound that is no Key is taken again.
    template <typename Key, typename Highest_key>
    boost::optional<Key> read_or_take_bound(Highest_key&& _highest_key) {
        const boost::optional<std::string> bound =
            read_or_take_bound([](const std::string& _decimal) { return key_of<Key>(_decimal).has_value(); },
                               [&]() -> boost::optional<std::string> {
                                   const boost::optional<Key> highest = _highest_key();
                                   if (!highest)
                                       return boost::none;
                                   return std::to_string(*highest);
                               });
        // None built with its storage set, as key_of builds it.
        return bound ? key_of<Key>(*bound) : boost::make_optional(false, Key());
    }

    // No row of a set-aside batch is left to read (_reason says why): renames the set-aside journals
    // listed, those the bound was taken for, to say they are settled, each told to _warn, and
    // removes NAME.doubt. A journal set aside since keeps its own doubt: the next call of
    // list_set_aside lists the directory again. A failed rename leaves the doubt settled in memory
    // only, told to _warn: after a restart the bound is asked again.
    void settle(const std::string& _reason, const std::function<void(const std::string&)>& _warn);

    // A recovery failed, perhaps by setting its journal aside: the files are to be read again.
    void list_again();

private:
    // The key of type Key that a bound's digits give; none beyond Key's range.
    template <typename Key>
    static boost::optional<Key> key_of(const std::string& _decimal) {
        const boost::optional<std::uint64_t> number = journal::parse_decimal(_decimal);
        const bool fits = number && *number <= static_cast<std::uint64_t>(std::numeric_limits<Key>::max());
        // Built with its storage set either way, or the sanitizer build's GCC warns of an
        // uninitialised copy.
        return boost::make_optional(fits, static_cast<Key>(fits ? *number : 0));
    }

    const std::string m_journal;
    // Whether the files were read since they were last to be read again.
    bool m_known = false;
    bool m_holds = false;
    // The set-aside journals found, and whether the directory could be listed.
    std::vector<std::string> m_set_aside;
    bool m_listed = false;
    // The bound once known, in decimal.
    boost::optional<std::string> m_bound;
};

} // namespace journalled_processor
} // namespace qvd
