#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include "recovery/arrival.hpp"
#include "recovery/journal.hpp"
#include "recovery/mark_text.hpp"
#include "recovery/parts_mark.hpp"
#include "store/store.hpp"

namespace qvd {
namespace journalled_processor {

// What finishes a journalled batch: by the rules of its mark (finish_by_mark) or, after a journal
// of its kind was set aside, record by record (finish_each), inserting in as many parts as the
// packet limit needs (insert_records). The transfer's kind steps call them for one record kind.

namespace detail {

// The records _indexes (ascending) of _batch.
template <typename Batch>
Batch subset(const Batch& _batch, const std::vector<std::size_t>& _indexes) {
    Batch result;
    result.reserve(_indexes.size());
    for (const std::size_t i : _indexes)
        result.push_back(_batch[i]);
    return result;
}

// The indexes below _size that are not in _indexes (ascending).
inline std::vector<std::size_t> others(const std::size_t _size, const std::vector<std::size_t>& _indexes) {
    std::vector<std::size_t> result;
    for (std::size_t i = 0, next = 0; i < _size; ++i) {
        if (next < _indexes.size() && _indexes[next] == i)
            ++next;
        else
            result.push_back(i);
    }
    return result;
}

} // namespace detail

// Inserts the records _indexes (ascending) of a batch, in order, in as many parts as the packet
// limit needs. The parts are planned first, and unless the whole batch goes in with one statement
// _mark is given their bounds in the batch before the first part is inserted: the records where
// the parts begin, then the batch's size. Each part begins with a record it inserts, so that a
// probe of it tells whether the part went in; the records before the first part, and those of a
// part that are not in _indexes, are not inserted (they arrived).
template <typename Batch, typename Fitting, typename Insert, typename Mark>
void insert_records(const Batch& _batch, const std::vector<std::size_t>& _indexes, Fitting&& _fitting, Insert&& _insert,
                    Mark&& _mark) {
    if (_indexes.empty())
        return;
    const bool all = _indexes.size() == _batch.size();
    const Batch chosen = all ? Batch() : detail::subset(_batch, _indexes);
    const Batch& records = all ? _batch : chosen;
    const auto at = [&](const std::size_t _index) { return records.begin() + static_cast<std::ptrdiff_t>(_index); };
    std::vector<std::size_t> bounds{0};
    while (bounds.back() < records.size()) {
        const std::size_t first = bounds.back();
        // The whole batch is measured and sent without a copy, the common case.
        const std::size_t fitting = first == 0 ? _fitting(records) : _fitting(Batch(at(first), records.end()));
        if (fitting == 0)
            throw std::logic_error("no record of the batch fits into one statement");
        bounds.push_back(first + std::min(fitting, records.size() - first));
    }
    if (!all || bounds.size() > 2) {
        std::vector<std::size_t> cuts;
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
            cuts.push_back(_indexes[bounds[i]]);
        cuts.push_back(_batch.size());
        _mark(cuts);
    }
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (bounds[i] == 0 && bounds[i + 1] == records.size())
            _insert(records);
        else
            _insert(Batch(at(bounds[i]), at(bounds[i + 1])));
    }
}

// What finishing a journalled batch does on the kind's databases, named: the transfer's kind steps
// give the real operations (with the read of a new batch), the tests plain ones.
template <typename Batch>
struct finish_operations {
    using record = typename Batch::value_type;

    // How many leading records of a batch one INSERT carries within the packet limit.
    std::function<std::size_t(const Batch&)> fitting;
    // The journal text of a batch.
    std::function<std::string(const Batch&)> to_string;
    // Inserts a batch into the column store with one statement.
    std::function<void(const Batch&)> insert;
    // Deletes a batch from the runtime database.
    std::function<void(const Batch&)> remove;
    // Whether the column store holds a row with the record's compared values.
    std::function<bool(const record&)> probe;
    // For each record of a batch, how many rows of the column store hold its compared values, and
    // which records no statement can look for.
    std::function<store::presence_count(const Batch&)> count;
    // A text that is the same for records alike in the column store, as probe and count compare
    // them.
    std::function<std::string(const record&)> key;
    // Whether the kind's table takes an INSERT whole or not at all.
    std::function<bool()> transactional;
    // The runtime row a record came from, as messages name it.
    std::function<std::string(const record&)> name;
    // Logs what a recovery could not settle or took on trust.
    std::function<void(const std::string&)> warn;
};

// What a recovery did with a journalled batch.
struct finished {
    std::size_t records = 0;
    // The records inserted, ascending.
    std::vector<std::size_t> inserted;
    // The records whose runtime rows changed in place since they were journalled: not deleted.
    std::vector<std::size_t> kept;
};

namespace detail {

// How many of a warning's records it names.
constexpr std::size_t named_records = 10;

// The records _indexes (ascending) of _batch by name: up to named_records, then how many more.
template <typename Batch>
std::string record_names(const Batch& _batch, const std::vector<std::size_t>& _indexes,
                         const finish_operations<Batch>& _do) {
    std::string names;
    for (std::size_t i = 0; i < _indexes.size() && i < named_records; ++i)
        names += (i == 0 ? "" : ", ") + _do.name(_batch[_indexes[i]]);
    if (_indexes.size() > named_records)
        names += " and " + std::to_string(_indexes.size() - named_records) + " more";
    return names;
}

// Inserts the records _indexes (ascending) of _batch, with a parts mark of the journal _file
// before the first part unless the whole batch goes in with one statement (insert_records). The
// mark names the batch by _print, the journal text's fingerprint, made from the batch only when a
// mark is written and none is given.
template <typename Batch>
void insert_marked(const std::string& _file, const Batch& _batch, const std::vector<std::size_t>& _indexes,
                   const boost::optional<std::uint64_t> _print, const finish_operations<Batch>& _do) {
    insert_records(_batch, _indexes, _do.fitting, _do.insert, [&](const std::vector<std::size_t>& _cuts) {
        const std::uint64_t print = _print ? *_print : journal::fingerprint(_do.to_string(_batch));
        journal::write_parts_mark(_file, journal::parts_mark{print, _batch.size(), _cuts});
    });
}

// The end of every recovery: the batch deleted from the runtime database but for the records _kept
// (ascending), which are warned of, the mark and the journal removed last. Without the mark the
// journal reads as a whole batch, which by then it is.
template <typename Batch>
void end_batch(const std::string& _file, const Batch& _batch, const std::vector<std::size_t>& _kept,
               const finish_operations<Batch>& _do) {
    if (!_kept.empty())
        _do.warn(journal::message_prefix(_file) + std::to_string(_kept.size()) + " of its " +
                 std::to_string(_batch.size()) + " records changed in the runtime database since they were " +
                 "journalled (" + record_names(_batch, _kept, _do) + "): each is finished as journalled and its " +
                 "row is kept, so that a later batch moves its new values; the column store then holds both " +
                 "versions");
    if (!_batch.empty()) {
        if (_kept.empty())
            _do.remove(_batch);
        else if (const auto deleted = others(_batch.size(), _kept); !deleted.empty())
            _do.remove(subset(_batch, deleted));
    }
    journal::remove_parts_mark(_file);
    boost::filesystem::remove(_file);
}

} // namespace detail

// Every record of a batch of _size: their indexes, ascending.
inline std::vector<std::size_t> all_records(const std::size_t _size) {
    std::vector<std::size_t> result(_size);
    std::iota(result.begin(), result.end(), std::size_t(0));
    return result;
}

// Marks the batch of the journal _file (_size records, journal text of fingerprint _print) as one
// whose records are looked for one by one, and so recovered.
inline void mark_each(const std::string& _file, const std::size_t _size, const std::uint64_t _print) {
    journal::write_parts_mark(_file, journal::parts_mark{_print, _size, {}, true});
}

// Finishes a batch journalled while a journal of its kind lies set aside, record by record (below).
template <typename Batch>
finished finish_each(const std::string& _file, const Batch& _batch, const std::vector<std::size_t>& _kept,
                     const std::vector<std::size_t>& _doubted, const finish_operations<Batch>& _do,
                     bool _marked = false);

// Finishes a batch left in the journal by the rule of how it can have gone in: the mark beside the
// journal (each: finish_each for every record; parts; one that cannot be trusted: records; none:
// whole) and, where the rule would rest on whole INSERTs, the table's engine (_do.transactional;
// without transactions: records). The records that did not arrive are inserted, in as many parts
// as the packet limit needs, with a mark of those parts before the first; what the probes cannot
// settle is warned of. Then the batch is deleted but for the records _kept (ascending) and the
// mark and the journal are removed.
template <typename Batch>
finished finish_by_mark(const std::string& _file, const Batch& _batch, const std::vector<std::size_t>& _kept,
                        const finish_operations<Batch>& _do) {
    finished result;
    result.records = _batch.size();
    result.kept = _kept;
    if (!_batch.empty()) {
        const std::string records = std::to_string(_batch.size()) + " records";
        const std::uint64_t print = journal::fingerprint(_do.to_string(_batch));
        auto mark = journal::read_parts_mark(_file);
        const bool ours = mark && mark->fingerprint == print && mark->size == _batch.size();
        if (mark && mark->each) {
            // Its records were looked for one by one, and those that arrived lie anywhere in it.
            if (ours)
                return finish_each(_file, _batch, _kept, all_records(_batch.size()), _do, true);
            // Such a mark is written before its journal: one of another batch was left by a crash
            // before that journal was written, and says nothing of this one.
            mark = boost::none;
        }
        // A mark left beside another batch's journal says nothing of this one. It may also be this
        // batch's, damaged where no check sees it (the earlier format has none): then its parts that
        // arrived are inserted again, which the operator must hear of.
        const bool foreign = mark && !mark->cuts.empty() && !ours;
        const journal::parts_mark dropped = foreign ? *mark : journal::parts_mark{};
        if (foreign)
            mark = boost::none;
        std::vector<std::size_t> part_starts;
        arrival_rule rule = arrival_rule::whole;
        if (mark && !mark->cuts.empty()) {
            part_starts = mark->cuts;
            rule = arrival_rule::parts;
        } else if (!mark)
            part_starts = {0, _batch.size()};
        else
            rule = arrival_rule::records;
        // What an interrupted INSERT leaves in a table without transactions is its first rows.
        if (rule != arrival_rule::records && !_do.transactional())
            rule = arrival_rule::records;
        if (foreign)
            _do.warn(journal::message_prefix(_file) + "its parts mark " + journal::parts_mark_file(_file) +
                     " names another batch (" + std::to_string(dropped.size) + " records, fingerprint " +
                     std::to_string(dropped.fingerprint) + "; the journal holds " + records + ", fingerprint " +
                     std::to_string(print) + "), so it is not used: the batch is checked " +
                     (rule == arrival_rule::records ? "as a leading run of records, its table having no transactions, "
                                                    : "as one inserted whole, ") +
                     "and where it went in by parts, rows of the parts that arrived may be stored twice");
        if (rule == arrival_rule::records) {
            part_starts.resize(_batch.size() + 1);
            std::iota(part_starts.begin(), part_starts.end(), std::size_t(0));
        }
        const arrival found = arrived_part(_batch, part_starts, rule, _do.probe, _do.key);
        if (!found.doubt.empty())
            _do.warn(journal::message_prefix(_file) + "cannot tell which of its " + records + " arrived (" +
                     found.doubt + "); the records from " + std::to_string(found.arrived + 1) +
                     " on are inserted, so that none is lost, though one that had arrived is then stored twice");
        for (std::size_t i = found.arrived; i < _batch.size(); ++i)
            result.inserted.push_back(i);
        detail::insert_marked(_file, _batch, result.inserted, print, _do);
    }
    detail::end_batch(_file, _batch, _kept, _do);
    return result;
}

// Finishes a batch journalled while a journal of its kind lies set aside, by the rule Each: the
// records _doubted (ascending) are those a set-aside batch can have held, and each is looked for
// on its own (arrived_each); every other record is inserted without being looked for, and so is a
// doubted record that no statement can look for, with a warning. Before any is looked for, the
// batch is marked as one recovered record by record, unless it is _marked already: the records
// that arrived may lie anywhere in it, so a recovery counts each again, also once the set-aside
// journal is removed and whatever the table's engine. What is not taken as arrived is inserted in
// as many parts as the packet limit needs (with nothing doubted, under a mark of those parts as a
// recovery's parts have, unless the whole batch goes in with one statement). Records taken as
// arrived are warned of. Then the batch is deleted but for the records _kept (ascending) and the
// mark and the journal are removed.
template <typename Batch>
finished finish_each(const std::string& _file, const Batch& _batch, const std::vector<std::size_t>& _kept,
                     const std::vector<std::size_t>& _doubted, const finish_operations<Batch>& _do,
                     const bool _marked) {
    finished result;
    result.records = _batch.size();
    result.kept = _kept;
    if (!_doubted.empty() && !_marked)
        mark_each(_file, _batch.size(), journal::fingerprint(_do.to_string(_batch)));
    const store::presence_count counted =
        _doubted.empty() ? store::presence_count{} : _do.count(detail::subset(_batch, _doubted));
    if (!counted.not_looked_for.empty()) {
        std::vector<std::size_t> unsent;
        for (const std::size_t i : counted.not_looked_for)
            unsent.push_back(_doubted[i]);
        _do.warn(journal::message_prefix(_file) + "the probes of " + std::to_string(unsent.size()) + " of its " +
                 std::to_string(_batch.size()) + " records are longer than any statement the column store takes (" +
                 detail::record_names(_batch, unsent, _do) + "): each is inserted without being looked for, so " +
                 "that none is lost, though one that had arrived is then stored twice");
    }
    const std::vector<std::size_t> arrived = arrived_each(_batch, _doubted, counted.rows, _do.key);
    result.inserted = detail::others(_batch.size(), arrived);
    if (!arrived.empty()) {
        const std::string records = std::to_string(_batch.size()) + " records";
        _do.warn(journal::message_prefix(_file) + "a journal of its kind was set aside, so " +
                 (_doubted.size() == _batch.size() ? "its " + records
                                                   : "the " + std::to_string(_doubted.size()) + " of its " + records +
                                                         " that a set-aside batch can have held") +
                 " were looked for one by one: " + std::to_string(arrived.size()) +
                 " found in the column store are taken as arrived (a row found may be an older identical one), " +
                 std::to_string(result.inserted.size()) + " are inserted");
    }
    if (_doubted.empty())
        detail::insert_marked(_file, _batch, result.inserted, boost::none, _do);
    else
        insert_records(_batch, result.inserted, _do.fitting, _do.insert, [](const std::vector<std::size_t>&) {});
    detail::end_batch(_file, _batch, _kept, _do);
    return result;
}

} // namespace journalled_processor
} // namespace qvd
