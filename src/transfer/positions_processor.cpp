/*
 * Moves positions into the column store one journalled batch per step through a kind_steps over
 * this processor's members, purging hot position histories before each new batch is read. A
 * journal left by an interrupted step is finished first, with no purge on that step.
 */
#include "transfer/positions_processor.hpp"

#include "recovery/journal.hpp"
#include "store/kind.hpp"
#include "transfer/kind_steps.hpp"

namespace qvd {

positions_processor::positions_processor(runtime::database& _runtime_db, store::column_store& _store,
                                         const unsigned int _maximum_piece, const std::string& _persistent_data_dir)
    : m_runtime_db(_runtime_db), m_store(_store), m_max_piece_size(_maximum_piece),
      m_positions_raw_file_name(_persistent_data_dir + store::kind<position>::journal_file),
      m_arrival_doubt(m_positions_raw_file_name) {}

// The purge runs only when no journal was found: after that check, and before the doubt bound and
// the batch are read.
bool positions_processor::processing() {
    // Hot positions older than half an hour are purged before every new batch.
    return steps().step(m_max_piece_size, [this] { m_runtime_db.delete_position_histories_hot(30); });
}

// The finished result is dropped; if finishing throws, finish_found lists the doubt again and
// rethrows.
void positions_processor::processing_after_fault() { steps().finish_found(); }

journalled_processor::kind_steps<position> positions_processor::steps() {
    return {m_runtime_db,
            m_store,
            m_positions_raw_file_name,
            m_arrival_doubt,
            &positions_processor::positions_from_file,
            &positions_processor::positions_to_string};
}

std::string positions_processor::positions_to_string(const std::vector<position>& _positions) {
    return journal::to_string(_positions);
}

std::vector<position> positions_processor::positions_from_string(const std::string& _string) {
    return journal::from_string<position>(_string);
}

std::vector<position> positions_processor::positions_from_file(const std::string& _file) {
    return journal::from_file<position>(_file, QVD_SOURCE_LOCATION);
}

} // namespace qvd
