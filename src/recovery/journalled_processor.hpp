#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include "records/row_name.hpp"
#include "runtime/database.hpp"
#include "runtime/kind.hpp"
#include "store/kind.hpp"
#include "store/statement_text.hpp"
#include "store/store.hpp"
#include "recovery/arrival.hpp"
#include "recovery/arrival_doubt.hpp"
#include "recovery/journal.hpp"
#include "recovery/mark_text.hpp"
#include "recovery/parts_mark.hpp"
#include "recovery/runtime_rows_check.hpp"

namespace qvd {
namespace journalled_processor {

// The steps every processor shares: a new batch moved through its journal (move_batch), a
// journalled batch finished by the rules of its mark (finish_by_mark) or, after a journal of its
// kind was set aside, record by record (finish_each). kind_steps runs them for one record kind,
// reading the kind's table and journal name from store::kind and its runtime read and delete from
// runtime::kind, so the seven processor classes stay plain shells.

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

// What moving and finishing a batch does on the kind's databases, named: kind_steps gives the real
// operations, the tests plain ones.
template <typename Batch>
struct batch_operations {
    using record = typename Batch::value_type;

    // At most _limit rows of the runtime table, as the kind reads them.
    std::function<Batch(unsigned int _limit)> read;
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

// Moves one new batch: read, journal, insert, delete, remove the journal. A batch whose INSERT
// would exceed the column store's packet limit is cut to the prefix that fits before it is
// journalled; the rest stays in the runtime table for the next batch. With _finish_doubted (a
// journal of the kind was set aside), _mark_doubted is given the batch and its journal text before
// the journal is written, and the journalled batch is handed to _finish_doubted instead, to insert
// only what did not arrive. Returns whether more rows may wait. Nothing is inserted unless the
// journal is on disk.
template <typename Batch>
bool move_batch(const std::string& _file, const unsigned int _max_piece_size, const batch_operations<Batch>& _do,
                const std::function<void(const Batch&, const std::string&)>& _mark_doubted,
                const std::function<void(const Batch&)>& _finish_doubted) {
    auto batch = _do.read(_max_piece_size);
    if (batch.empty())
        return false;
    const bool full = batch.size() == _max_piece_size;
    const std::size_t fitting = _do.fitting(batch);
    const bool cut = fitting < batch.size();
    if (cut)
        batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(fitting), batch.end());
    const std::string text = _do.to_string(batch);
    if (_finish_doubted) {
        // A mark left first, so that no journal of the batch is ever without it.
        _mark_doubted(batch, text);
        journal::write_file(_file, text);
        // From here on a crash leaves the batch to the recovery, which asks each record again.
        _finish_doubted(batch);
        return full || cut;
    }
    journal::write_file(_file, text);
    _do.insert(batch);
    _do.remove(batch);
    boost::filesystem::remove(_file);
    return full || cut;
}

namespace detail {

// How many of a warning's records it names.
constexpr std::size_t named_records = 10;

// The records _indexes (ascending) of _batch by name: up to named_records, then how many more.
template <typename Batch>
std::string record_names(const Batch& _batch, const std::vector<std::size_t>& _indexes,
                         const batch_operations<Batch>& _do) {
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
                   const boost::optional<std::uint64_t> _print, const batch_operations<Batch>& _do) {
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
               const batch_operations<Batch>& _do) {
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

// Every index below _size, ascending.
inline std::vector<std::size_t> every(const std::size_t _size) {
    std::vector<std::size_t> result(_size);
    std::iota(result.begin(), result.end(), std::size_t(0));
    return result;
}

// Marks the batch of the journal _file (_size records, journal text of fingerprint _print) as one
// whose records are looked for one by one, and so recovered.
inline void mark_each(const std::string& _file, const std::size_t _size, const std::uint64_t _print) {
    journal::write_parts_mark(_file, journal::parts_mark{_print, _size, {}, true});
}

} // namespace detail

// Finishes a batch journalled while a journal of its kind lies set aside, record by record (below).
template <typename Batch>
finished finish_each(const std::string& _file, const Batch& _batch, const std::vector<std::size_t>& _kept,
                     const std::vector<std::size_t>& _doubted, const batch_operations<Batch>& _do,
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
                        const batch_operations<Batch>& _do) {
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
                return finish_each(_file, _batch, _kept, detail::every(_batch.size()), _do, true);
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
                     const std::vector<std::size_t>& _doubted, const batch_operations<Batch>& _do, const bool _marked) {
    finished result;
    result.records = _batch.size();
    result.kept = _kept;
    if (!_doubted.empty() && !_marked)
        detail::mark_each(_file, _batch.size(), journal::fingerprint(_do.to_string(_batch)));
    const store::presence_count counted =
        _doubted.empty() ? store::presence_count{} : _do.count(detail::subset(_batch, _doubted));
    if (!counted.unsent.empty()) {
        std::vector<std::size_t> unsent;
        for (const std::size_t i : counted.unsent)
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

// The steps of one journalled kind, over the members of its processor: the seven processors
// differ only in the record kind, in what runs before a new batch (the hot purge of positions)
// and in what follows the drain (the refill of an open table).
template <typename Record>
class kind_steps {
public:
    using batch = std::vector<Record>;
    using key_type = runtime::key_of<Record>;
    using from_file_function = batch (*)(const std::string&);
    using to_string_function = std::string (*)(const batch&);

    kind_steps(runtime::database& _runtime_db, store::column_store& _store, const std::string& _file,
               arrival_doubt& _doubt, from_file_function _from_file, to_string_function _to_string)
        : m_runtime_db(_runtime_db), m_store(_store), m_file(_file), m_doubt(_doubt), m_from_file(_from_file),
          m_to_string(_to_string) {}

    // One step: a journal left by an interrupted step is finished, and the step returns true;
    // else _before_read runs and a new batch is moved, checked record by record while a set-aside
    // journal's rows may be among it. Returns whether more rows may wait.
    template <typename Before_read>
    bool step(const unsigned int _max_piece_size, Before_read&& _before_read) const {
        if (boost::filesystem::exists(m_file)) {
            finish_found();
            return true;
        }
        _before_read();
        const boost::optional<key_type> bound = doubt_bound();
        if (!bound)
            return move_batch<batch>(m_file, _max_piece_size, operations(), {}, {});
        std::vector<std::size_t> doubted;
        return move_batch<batch>(
            m_file, _max_piece_size, operations(),
            [&](const batch& _batch, const std::string& _text) {
                doubted = doubted_records(_batch, *bound);
                if (!doubted.empty())
                    detail::mark_each(m_file, _batch.size(), journal::fingerprint(_text));
            },
            [&](const batch& _batch) { finish_each(m_file, _batch, {}, doubted, operations(), !doubted.empty()); });
    }

    bool step(const unsigned int _max_piece_size) const {
        return step(_max_piece_size, [] {});
    }

    // Finishes the batch an interrupted step left in the journal, first checked against the
    // runtime rows its delete would remove; while the doubt holds, every record is looked for on
    // its own, as its own insert, whole or in parts, may have run too.
    finished finish_found() const {
        try {
            const batch journalled = m_from_file(m_file);
            std::vector<std::size_t> kept;
            if (!journalled.empty())
                kept = check_runtime_rows(m_runtime_db, m_file, journalled, QVD_SOURCE_LOCATION);
            if (journalled.empty() || !m_doubt.list_set_aside())
                return finish_by_mark(m_file, journalled, kept, operations());
            return finish_each(m_file, journalled, kept, detail::every(journalled.size()), operations());
        } catch (...) {
            // A journal set aside takes its mark along.
            boost::system::error_code error;
            if (boost::filesystem::symlink_status(m_file, error).type() == boost::filesystem::file_not_found)
                boost::filesystem::remove(journal::parts_mark_file(m_file), error);
            m_doubt.list_again();
            throw;
        }
    }

private:
    // The records of a batch just read that a set-aside batch can have held: those with a key up to
    // _bound. It was read just now, so it is not checked against the runtime rows.
    static std::vector<std::size_t> doubted_records(const batch& _batch, const key_type _bound) {
        std::vector<std::size_t> doubted;
        for (std::size_t i = 0; i < _batch.size(); ++i)
            if (runtime::kind<Record>::key(_batch[i]) <= _bound)
                doubted.push_back(i);
        return doubted;
    }

    // While the doubt holds and the kind's read can still give a row up to its bound: the bound.
    // Otherwise none, the doubt being settled when it held.
    boost::optional<key_type> doubt_bound() const {
        if (!m_doubt.list_set_aside())
            return boost::none;
        const runtime::kind_tag<Record> tag;
        const boost::optional<key_type> bound =
            m_doubt.read_or_take_bound<key_type>([&] { return m_runtime_db.highest_key(tag); });
        if (bound && m_runtime_db.readable_up_to(tag, *bound))
            return bound;
        const std::string table = runtime::kind<Record>::table;
        m_doubt.settle(bound ? "no row of " + table + " with a key up to " + std::to_string(*bound) + " is left to read"
                             : table + " holds no row",
                       [this](const std::string& _text) { m_store.log_warning(_text); });
        return boost::none;
    }

    batch_operations<batch> operations() const {
        batch_operations<batch> result;
        result.read = [this](const unsigned int _limit) { return (m_runtime_db.*runtime::kind<Record>::read)(_limit); };
        result.fitting = [this](const batch& _batch) { return m_store.fitting_rows(_batch); };
        result.to_string = m_to_string;
        result.insert = [this](const batch& _batch) { (m_store.*store::kind<Record>::insert)(_batch); };
        result.remove = [this](const batch& _batch) { (m_runtime_db.*runtime::kind<Record>::remove)(_batch); };
        result.probe = [this](const Record& _record) {
            return m_store.check_presence(store::kind<Record>::table.name, _record);
        };
        result.count = [this](const batch& _batch) {
            return m_store.count_present(store::kind<Record>::table.name, _batch);
        };
        result.key = [](const Record& _record) { return store::probe_key(_record); };
        result.transactional = [this] { return m_store.has_transactions(store::kind<Record>::table.name); };
        result.name = [](const Record& _record) { return row_name(_record); };
        result.warn = [this](const std::string& _text) { m_store.log_warning(_text); };
        return result;
    }

    runtime::database& m_runtime_db;
    store::column_store& m_store;
    const std::string& m_file;
    arrival_doubt& m_doubt;
    const from_file_function m_from_file;
    const to_string_function m_to_string;
};

} // namespace journalled_processor
} // namespace qvd
