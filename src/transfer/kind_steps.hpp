#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include "records/row_name.hpp"
#include "recovery/arrival_doubt.hpp"
#include "recovery/journal.hpp"
#include "recovery/journalled_processor.hpp"
#include "recovery/mark_text.hpp"
#include "recovery/parts_mark.hpp"
#include "recovery/runtime_rows_check.hpp"
#include "runtime/database.hpp"
#include "runtime/kind.hpp"
#include "store/kind.hpp"
#include "store/statement_text.hpp"
#include "store/store.hpp"
#include "transfer/move_batch.hpp"

namespace qvd {
namespace journalled_processor {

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
                    mark_each(m_file, _batch.size(), journal::fingerprint(_text));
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
            return finish_each(m_file, journalled, kept, all_records(journalled.size()), operations());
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
