#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "recovery/journal.hpp"
#include "recovery/journalled_processor.hpp"

namespace qvd {
namespace journalled_processor {

// What moving and finishing a batch does on the kind's databases, named: kind_steps gives the real
// operations. Finishing needs all but the read.
template <typename Batch>
struct batch_operations : finish_operations<Batch> {
    // At most _limit rows of the runtime table, as the kind reads them.
    std::function<Batch(unsigned int _limit)> read;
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

} // namespace journalled_processor
} // namespace qvd
