#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include <core/timestamp.hpp>

#include "runtime/database.hpp"
#include "runtime/kind.hpp"
#include "store/kind.hpp"
#include "store/store.hpp"
#include "transfer/doubt_mark.hpp"
#include "transfer/journal.hpp"
#include "transfer/parts_mark.hpp"
#include "transfer/runtime_rows_check.hpp"

namespace qvd {
namespace journalled_processor {

// The steps every processor shares. kind_steps runs them for one record kind, reading the kind's
// table and journal name from store::kind and its runtime read and delete from runtime::kind, so
// the seven processor classes stay plain shells.

// Whether a kind's new batches may hold rows that already arrived in the column store: a journal
// of the kind was set aside (it could not be parsed, or held other rows), and the rows its batch
// held may have been inserted and not deleted. They may come back in any order, among new rows
// (concurrent writers commit their ids late, associations close late), so while the doubt holds a
// batch is checked record by record. The doubt is bounded by the highest key of the kind's runtime
// table when it was first known: a row of a set-aside batch that is still there has no higher key.
// The bound is kept beside the journal with the names of the set-aside journals it was taken for,
// so that a restart keeps it; the doubt is settled once the kind's read gives no row up to it, and
// the set-aside files are then renamed to say so. Kept in memory once known; unknown at start and
// after a failed recovery, when it is taken from the files beside the journal, so that a crash
// between setting a journal aside and the next batch still finds it.
class arrival_doubt {
public:
    explicit arrival_doubt(const std::string& _journal) : m_journal(_journal) {}

    // Whether a set-aside journal of the kind, not settled yet, raises the doubt; so does a
    // directory that cannot be listed.
    bool holds() {
        if (!m_known) {
            m_bound.reset();
            try {
                m_set_aside = journal::set_aside_journals(m_journal);
                m_listed = true;
                m_holds = !m_set_aside.empty();
            } catch (const std::exception&) {
                m_set_aside.clear();
                m_listed = false;
                m_holds = true;
            }
            // A mark left by a settlement that was cut short, or by set-aside files an operator
            // removed, bounds nothing.
            if (!m_holds) {
                boost::system::error_code ignored;
                boost::filesystem::remove(journal::doubt_mark_file(m_journal), ignored);
            }
            m_known = true;
        }
        return m_holds;
    }

    // While the doubt holds: its bound, the highest key a row of a set-aside batch can have. The one
    // kept beside the journal when it was taken for every set-aside journal there is, else
    // _highest_key's (the kind's highest runtime key now), which is then kept; none when the
    // kind's table holds no row, so that no row of a set-aside batch is left.
    template <typename Key, typename Highest_key>
    boost::optional<Key> bound(Highest_key&& _highest_key) {
        if (!m_bound) {
            const boost::optional<journal::doubt_mark> mark = journal::read_doubt_mark(m_journal);
            boost::optional<Key> kept;
            if (mark && m_listed &&
                std::includes(mark->set_aside.begin(), mark->set_aside.end(), m_set_aside.begin(), m_set_aside.end()))
                kept = key_of<Key>(mark->highest_key);
            if (!kept) {
                const boost::optional<Key> highest = _highest_key();
                if (!highest)
                    return boost::none;
                // With a directory that cannot be listed, which journals it covers is not known:
                // kept in memory only.
                if (m_listed)
                    journal::write_doubt_mark(m_journal, journal::doubt_mark{std::to_string(*highest), m_set_aside});
                kept = *highest;
            }
            m_bound = std::to_string(*kept);
        }
        return key_of<Key>(*m_bound);
    }

    // No row of a set-aside batch is left to read (_reason says why): settled, here and in the
    // files, each set-aside journal renamed to say so and the bound removed. A failed rename leaves
    // the doubt settled in memory only, told to _warn: after a restart the bound is asked again.
    template <typename Warn>
    void settle(const std::string& _reason, Warn&& _warn) {
        m_known = true;
        m_holds = false;
        m_bound.reset();
        try {
            for (const auto& renamed : journal::settle_set_aside(m_journal))
                _warn("journal file " + renamed.first + ", set aside earlier, is settled (" + _reason +
                      "): renamed to " + renamed.second);
            journal::remove_doubt_mark(m_journal);
        } catch (const std::exception& error) {
            _warn("the journals set aside beside " + m_journal + " are settled (" + _reason +
                  ") but cannot be marked so (" + error.what() + "): after a restart the doubt is checked again");
        }
    }

    // A recovery failed, perhaps by setting its journal aside: ask the files again.
    void forget() { m_known = false; }

private:
    // The key a decimal text gives, none when it is no key of the type.
    template <typename Key>
    static boost::optional<Key> key_of(const std::string& _text) {
        Key key{};
        const char* const end = _text.data() + _text.size();
        const auto result = std::from_chars(_text.data(), end, key);
        if (result.ec != std::errc() || result.ptr != end)
            return boost::none;
        return key;
    }

    const std::string m_journal;
    bool m_known = false;
    bool m_holds = false;
    // The set-aside journals found, and whether the directory could be listed.
    std::vector<std::string> m_set_aside;
    bool m_listed = false;
    // The bound once known, in decimal.
    boost::optional<std::string> m_bound;
};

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

// The written values of a record as one text, fed by the row description that the insert and the
// probe use: two records with the same text cannot be told apart by a probe.
class row_key {
public:
    row_key& keyword_default() { return *this; }

    template <class Number, class = std::enable_if_t<std::is_integral_v<Number>>>
    row_key& value(const Number _number) {
        return append('n', std::to_string(_number));
    }
    row_key& value(const std::string& _str) { return append('s', _str); }
    row_key& value(const libs::core::timestamp& _timestamp) {
        return append('t', std::to_string(_timestamp.get_time_since_epoch().count()));
    }
    template <class T>
    row_key& value(const boost::optional<T>& _optional) {
        if (_optional)
            return value(*_optional);
        return append('-', std::string());
    }
    // The insert writes an absent value as a blank.
    row_key& value_or_blank(const boost::optional<std::string>& _optional) {
        return value(_optional ? *_optional : std::string(" "));
    }

    const std::string& text() const { return m_text; }

private:
    row_key& append(const char _tag, const std::string& _value) {
        m_text += _tag;
        m_text += std::to_string(_value.size());
        m_text += ':';
        m_text += _value;
        return *this;
    }

    std::string m_text;
};

template <typename Record>
std::string written_values(const Record& _record) {
    row_key key;
    store::kind<Record>::describe_row(key, _record);
    return key.text();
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
// store holds a row with the record's written values, which an older identical row (a twin)
// satisfies too; _key gives those values, so that records alike are probed once. A missing row is
// certain, a found one is not. The parts went in one after the other, so they are checked from the
// first, each with spread probes of its own, and none after the first part with a missing probe
// counts as arrived. Under the records rule the end of the leading run is searched for and checked
// with spread probes; one missing there moves the end back before it. Where the probes disagree
// with the order of the parts, more is inserted rather than less.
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
// written values of record _doubted[j] (_key gives them): records alike share those rows, the
// first ones first, so that no record counts as arrived without a row of its own. A row found may
// still be an older identical one. Returns the indexes of the records taken as arrived, ascending.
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

// Inserts the records of a batch from _from on, in as many parts as the packet limit needs. The
// parts are planned first, and unless the batch goes in whole with one statement _mark is given
// their bounds before the first part is inserted.
template <typename Batch, typename Fitting, typename Insert, typename Mark>
void insert_rest(const Batch& _batch, const std::size_t _from, Fitting&& _fitting, Insert&& _insert, Mark&& _mark) {
    const auto at = [&](const std::size_t _index) { return _batch.begin() + static_cast<std::ptrdiff_t>(_index); };
    std::vector<std::size_t> bounds{_from};
    while (bounds.back() < _batch.size()) {
        const std::size_t first = bounds.back();
        // The whole batch is measured and sent without a copy, the common case.
        const std::size_t fitting = first == 0 ? _fitting(_batch) : _fitting(Batch(at(first), _batch.end()));
        if (fitting == 0)
            throw std::logic_error("no record of the batch fits into one statement");
        bounds.push_back(first + std::min(fitting, _batch.size() - first));
    }
    if (bounds.size() < 2)
        return;
    if (_from > 0 || bounds.size() > 2)
        _mark(bounds);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (bounds[i] == 0 && bounds[i + 1] == _batch.size())
            _insert(_batch);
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
    // Whether the column store holds a row with the record's written values.
    std::function<bool(const record&)> probe;
    // For each record of a batch, how many rows of the column store hold its written values.
    std::function<std::vector<std::size_t>(const Batch&)> count;
    // The record's written values as one text: records alike give the same.
    std::function<std::string(const record&)> key;
    // Whether the kind's table takes an INSERT whole or not at all.
    std::function<bool()> transactional;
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
// journal of the kind was set aside), the journalled batch is handed to it instead, to insert only
// what did not arrive. Returns whether more rows may wait. Nothing is inserted unless the journal
// is on disk.
template <typename Batch>
bool move_batch(const std::string& _file, const unsigned int _max_piece_size, const batch_operations<Batch>& _do,
                const std::function<void(const Batch&)>& _finish_doubted) {
    auto batch = _do.read(_max_piece_size);
    if (batch.empty())
        return false;
    const bool full = batch.size() == _max_piece_size;
    const std::size_t fitting = _do.fitting(batch);
    const bool cut = fitting < batch.size();
    if (cut)
        batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(fitting), batch.end());
    journal::write_file(_file, _do.to_string(batch));
    if (_finish_doubted) {
        // From here on a crash leaves the batch to the recovery, which asks each record again.
        _finish_doubted(batch);
        return full || cut;
    }
    _do.insert(batch);
    _do.remove(batch);
    boost::filesystem::remove(_file);
    return full || cut;
}

// Finishes a batch left in the journal: inserts the records that did not arrive, in as many parts
// as the packet limit needs, then deletes the batch from the runtime database but for the records
// _kept (ascending); the mark and the journal are removed last. With _doubted (a journal of the
// kind was set aside), only those records (ascending) can have arrived and each is asked on its
// own (arrived_each); no mark is left for its parts, as every recovery under the doubt asks each
// record again. Without, the rule comes from the mark beside the journal and, where it would rest
// on that, the table's engine (_do.transactional); what the probes cannot settle is warned of.
template <typename Batch>
finished finish_batch(const std::string& _file, const Batch& _batch, const std::vector<std::size_t>& _kept,
                      const boost::optional<std::vector<std::size_t>>& _doubted, const batch_operations<Batch>& _do) {
    const auto subset = [&](const std::vector<std::size_t>& _indexes) {
        Batch result;
        result.reserve(_indexes.size());
        for (const std::size_t i : _indexes)
            result.push_back(_batch[i]);
        return result;
    };
    const std::string records = std::to_string(_batch.size()) + " records";
    finished result;
    result.records = _batch.size();
    result.kept = _kept;
    if (_doubted) {
        const std::vector<std::size_t> rows =
            _doubted->empty() ? std::vector<std::size_t>() : _do.count(subset(*_doubted));
        const std::vector<std::size_t> arrived = arrived_each(_batch, *_doubted, rows, _do.key);
        for (std::size_t i = 0, next = 0; i < _batch.size(); ++i) {
            if (next < arrived.size() && arrived[next] == i)
                ++next;
            else
                result.inserted.push_back(i);
        }
        if (!arrived.empty())
            _do.warn("journal file " + _file + ": a journal of its kind was set aside, so its " + records +
                     " were looked for one by one: " + std::to_string(arrived.size()) +
                     " found in the column store are taken as arrived (a row found may be an older identical one), " +
                     std::to_string(result.inserted.size()) + " are inserted");
        if (!result.inserted.empty())
            insert_rest(subset(result.inserted), 0, _do.fitting, _do.insert, [](const std::vector<std::size_t>&) {});
    } else if (!_batch.empty()) {
        const std::uint64_t print = journal::fingerprint(_do.to_string(_batch));
        auto mark = journal::read_parts_mark(_file);
        // A mark left beside another batch's journal says nothing of this one. It may also be this
        // batch's, damaged where no check sees it (the earlier format has none): then its parts that
        // arrived are inserted again, which the operator must hear of.
        if (mark && !mark->cuts.empty() && (mark->fingerprint != print || mark->size != _batch.size())) {
            _do.warn("journal file " + _file + ": its parts mark " + journal::parts_mark_file(_file) +
                     " names another batch (" + std::to_string(mark->size) + " records, fingerprint " +
                     std::to_string(mark->fingerprint) + "; the journal holds " + records + ", fingerprint " +
                     std::to_string(print) + "), so it is not used: the batch is checked as one inserted whole, " +
                     "and where it went in by parts, rows of the parts that arrived may be stored twice");
            mark = boost::none;
        }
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
        if (rule == arrival_rule::records) {
            part_starts.resize(_batch.size() + 1);
            std::iota(part_starts.begin(), part_starts.end(), std::size_t(0));
        }
        const arrival found = arrived_part(_batch, part_starts, rule, _do.probe, _do.key);
        if (!found.doubt.empty())
            _do.warn("journal file " + _file + ": cannot tell which of its " + records + " arrived (" + found.doubt +
                     "); the records from " + std::to_string(found.arrived + 1) +
                     " on are inserted, so that none is lost, though one that had arrived is then stored twice");
        for (std::size_t i = found.arrived; i < _batch.size(); ++i)
            result.inserted.push_back(i);
        insert_rest(_batch, found.arrived, _do.fitting, _do.insert, [&](const std::vector<std::size_t>& _bounds) {
            journal::write_parts_mark(_file, journal::parts_mark{print, _batch.size(), _bounds});
        });
    }
    if (!_batch.empty()) {
        if (_kept.empty())
            _do.remove(_batch);
        else {
            std::vector<std::size_t> deleted;
            for (std::size_t i = 0, next = 0; i < _batch.size(); ++i) {
                if (next < _kept.size() && _kept[next] == i)
                    ++next;
                else
                    deleted.push_back(i);
            }
            if (!deleted.empty())
                _do.remove(subset(deleted));
        }
    }
    // Without the mark the journal reads as a whole batch, which by now it is.
    journal::remove_parts_mark(_file);
    boost::filesystem::remove(_file);
    return result;
}

// The steps of one journalled kind, over the members of its processor: the seven processors
// differ only in the record kind, in what runs before a new batch (the hot purge of positions)
// and in what follows the drain (the refill of an open table).
template <typename Record>
class kind_steps {
public:
    using batch = std::vector<Record>;
    using key_type = decltype(runtime::kind<Record>::key(std::declval<const Record&>()));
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
            return move_batch<batch>(m_file, _max_piece_size, operations(), {});
        return move_batch<batch>(m_file, _max_piece_size, operations(),
                                 [&](const batch& _batch) { finish_new(_batch, *bound); });
    }

    bool step(const unsigned int _max_piece_size) const {
        return step(_max_piece_size, [] {});
    }

    // Finishes the batch an interrupted step left in the journal, first checked against the
    // runtime rows its delete would remove; under the doubt each record is asked on its own.
    finished finish_found() const {
        try {
            const batch journalled = m_from_file(m_file);
            std::vector<std::size_t> kept;
            boost::optional<std::vector<std::size_t>> doubted;
            if (!journalled.empty()) {
                kept = check_runtime_rows(m_runtime_db, m_file, journalled, QVD_SOURCE_LOCATION);
                // Its own insert, whole or in parts, may have run too: every record is asked.
                if (m_doubt.holds()) {
                    doubted.emplace(journalled.size());
                    std::iota(doubted->begin(), doubted->end(), std::size_t(0));
                }
            }
            return finish_batch(m_file, journalled, kept, doubted, operations());
        } catch (...) {
            // A journal set aside takes its mark along.
            boost::system::error_code error;
            if (boost::filesystem::symlink_status(m_file, error).type() == boost::filesystem::file_not_found)
                boost::filesystem::remove(journal::parts_mark_file(m_file), error);
            m_doubt.forget();
            throw;
        }
    }

    // Finishes a batch just read and journalled while the doubt holds: only its records with a key
    // up to _bound can have been in a set-aside batch, and each of them is asked on its own. It was
    // read just now, so it is not checked against the runtime rows.
    finished finish_new(const batch& _batch, const key_type _bound) const {
        std::vector<std::size_t> doubted;
        for (std::size_t i = 0; i < _batch.size(); ++i)
            if (runtime::kind<Record>::key(_batch[i]) <= _bound)
                doubted.push_back(i);
        return finish_batch(m_file, _batch, {}, boost::optional<std::vector<std::size_t>>(std::move(doubted)),
                            operations());
    }

private:
    // While the doubt holds and the kind's read can still give a row up to its bound: the bound.
    // Otherwise none, the doubt being settled when it held.
    boost::optional<key_type> doubt_bound() const {
        if (!m_doubt.holds())
            return boost::none;
        const runtime::kind_tag<Record> tag;
        const boost::optional<key_type> bound = m_doubt.bound<key_type>([&] { return m_runtime_db.highest_key(tag); });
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
        result.key = &written_values<Record>;
        result.transactional = [this] { return m_store.has_transactions(store::kind<Record>::table.name); };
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
