#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qvd {
namespace journalled_processor {

// Which records of a journalled batch arrived in the column store, by what the probes and counts
// of the column store tell: the rules Whole, Parts and Records (arrived_part) and Each
// (arrived_each). Plain decisions, without a file or a server.

// How many leading records of a batch already have their row in the column store, when what
// arrived is a prefix of the batch and _probe is truthful. One probe of the first record tells
// "none", one of the last "all"; between those a binary search finds the end in about log2 of the
// batch size probes.
template <typename Batch, typename Probe>
std::size_t arrived_prefix(const Batch& _batch, Probe&& _probe) {
    if (_batch.empty() || !_probe(_batch.front()))
        return 0;
    if (_batch.size() == 1 || _probe(_batch.back()))
        return _batch.size();
    // _batch[arrived] has its row, _batch[missing] has not.
    std::size_t arrived = 0;
    std::size_t missing = _batch.size() - 1;
    while (missing - arrived > 1) {
        const std::size_t middle = arrived + (missing - arrived) / 2;
        if (_probe(_batch[middle]))
            arrived = middle;
        else
            missing = middle;
    }
    return missing;
}

// The records of [_first, _last) a check probes: all of them up to eight, else the first, the last
// and six evenly between.
inline std::vector<std::size_t> spread(const std::size_t _first, const std::size_t _last) {
    constexpr std::size_t most = 8;
    std::vector<std::size_t> result;
    if (_last <= _first)
        return result;
    const std::size_t count = _last - _first;
    if (count <= most) {
        for (std::size_t i = _first; i < _last; ++i)
            result.push_back(i);
        return result;
    }
    for (std::size_t i = 0; i < most; ++i)
        result.push_back(_first + i * (count - 1) / (most - 1));
    return result;
}

// How a journalled batch can have arrived. A new batch goes in with one INSERT, all of it or
// nothing (whole). A recovery that inserts in parts leaves a mark of their bounds first, and each
// part goes in whole, in order (parts). Beside a mark that cannot be trusted, or into a table whose
// engine has no transactions, any leading run of records may be in (records). After a journal of
// the kind was set aside, records are asked one by one instead (see arrived_each).
enum class arrival_rule { whole, parts, records };

// What the probes tell of a journalled batch: how many leading records are taken as arrived, what,
// if anything, they could not settle (empty when they agree), and whether a probe found a record
// missing.
struct arrival {
    std::size_t arrived = 0;
    std::string doubt;
    bool missing = false;
};

// Decides how much of a batch arrived. _part_starts are the records where the parts of the batch
// begin, ascending, followed by the batch's size; records before the first of them (found arrived
// by the recovery that cut the parts) are probed as one more part. _probe tells whether the column
// store holds a row with the record's compared values (every value its insert writes but a default
// and the names joined from other tables, as the column keeps it), which an older identical row (a
// twin) satisfies too; _key gives a text that is the same for records alike in the column store
// (the key of those values), so that records alike are probed once. A missing row is certain, a
// found one is not. The parts went in one after the other, so they are checked from the first,
// each with spread probes of its own, and none after the first part with a missing probe counts as
// arrived. Under the records rule the end of the leading run is searched for and checked with
// spread probes; one missing there moves the end back before it. Where the probes disagree with
// the order of the parts, more is inserted rather than less.
template <typename Batch, typename Probe, typename Key>
arrival arrived_part(const Batch& _batch, const std::vector<std::size_t>& _part_starts, const arrival_rule _rule,
                     Probe&& _probe, Key&& _key) {
    arrival result;
    std::map<std::string, bool> known;
    const auto found = [&](const std::size_t _index) {
        std::string key = _key(_batch[_index]);
        const auto at = known.find(key);
        if (at != known.end())
            return at->second;
        const bool present = _probe(_batch[_index]);
        if (!present)
            result.missing = true;
        known.emplace(std::move(key), present);
        return present;
    };
    // The parts probed: those of the mark, behind the records before its first part.
    std::vector<std::size_t> checked = _part_starts;
    if (checked.front() > 0)
        checked.insert(checked.begin(), 0);
    const auto part_arrived = [&](const std::size_t _part) {
        for (const std::size_t i : spread(checked[_part], checked[_part + 1]))
            if (!found(i))
                return false;
        return true;
    };
    const auto record_text = [](const std::size_t _index) { return "record " + std::to_string(_index + 1); };

    std::size_t parts = 0;
    if (_rule != arrival_rule::records) {
        while (parts + 1 < checked.size() && part_arrived(parts))
            ++parts;
        if (parts == 0 && _part_starts.front() > 0)
            result.doubt = "a record before the first part of the mark is missing, though it was found before";
    } else {
        // Parts from limit on did not arrive.
        std::size_t limit = checked.size() - 1;
        for (;;) {
            std::vector<std::size_t> candidates(limit);
            std::iota(candidates.begin(), candidates.end(), std::size_t(0));
            parts = arrived_prefix(candidates, part_arrived);
            std::size_t missing = _batch.size();
            for (const std::size_t i : spread(0, checked[parts]))
                if (!found(i)) {
                    missing = i;
                    break;
                }
            if (missing == _batch.size())
                break;
            // Nothing from the missing record's part on arrived: the rows found after it are twins.
            limit =
                static_cast<std::size_t>(std::upper_bound(checked.begin(), checked.end(), missing) - checked.begin()) -
                1;
            result.doubt = record_text(missing) + " is missing while rows equal to later records are there";
        }
    }
    result.arrived = checked[parts];
    if (_rule == arrival_rule::whole)
        return result;

    // What did not arrive should not be found, but for rows equal to records that did.
    std::set<std::string> arrived_keys;
    for (std::size_t i = 0; i < result.arrived; ++i)
        arrived_keys.insert(_key(_batch[i]));
    if (result.doubt.empty())
        for (const std::size_t i : spread(result.arrived, _batch.size()))
            if (arrived_keys.count(_key(_batch[i])) == 0 && found(i)) {
                result.doubt = "a row equal to " + record_text(i) + " is there while " + record_text(result.arrived) +
                               " before it is missing";
                break;
            }

    // Records taken as arrived on one probe alone could be an older twin's: inserted again.
    if (_rule == arrival_rule::records && result.arrived > 0) {
        std::set<std::string> probed;
        for (const std::size_t i : spread(0, result.arrived))
            probed.insert(_key(_batch[i]));
        if (probed.size() < 2) {
            result.doubt = "only one record's values were found (" + record_text(0) +
                           "), which an older identical row would give as well";
            result.arrived = 0;
        }
    }
    return result;
}

// Under the doubt after a set-aside journal: which records arrived, each on its own, in whatever
// order the rows came. _doubted are the records (indexes of _batch, ascending) that a set-aside
// batch can have held; the others did not arrive. _rows[j] rows of the column store hold the
// compared values of record _doubted[j] as the column store keeps them. Records alike there (_key
// gives the same text, as the count that gave _rows groups them) share those rows, the first ones
// first, so that no record counts as arrived without a row of its own. A row found may still be an
// older identical one. Returns the indexes of the records taken as arrived, ascending.
template <typename Batch, typename Key>
std::vector<std::size_t> arrived_each(const Batch& _batch, const std::vector<std::size_t>& _doubted,
                                      const std::vector<std::size_t>& _rows, Key&& _key) {
    if (_rows.size() != _doubted.size())
        throw std::logic_error("a count of rows for each record probed was expected");
    std::map<std::string, std::size_t> rows_left;
    std::vector<std::size_t> arrived;
    for (std::size_t j = 0; j < _doubted.size(); ++j) {
        auto& left = rows_left.emplace(_key(_batch[_doubted[j]]), _rows[j]).first->second;
        if (left > 0) {
            --left;
            arrived.push_back(_doubted[j]);
        }
    }
    return arrived;
}

} // namespace journalled_processor
} // namespace qvd
