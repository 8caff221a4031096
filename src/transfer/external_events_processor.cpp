/*
 * Moves external events from the runtime database into the column store through a journal, in the
 * same way as the other journalled kinds. Each call builds a kind_steps<external_event> from this
 * processor's members. The arrival doubt lives in m_arrival_doubt, so what it learns carries over
 * from one step to the next.
 */
#include "transfer/external_events_processor.hpp"

#include "recovery/journal.hpp"
#include "store/kind.hpp"
#include "transfer/kind_steps.hpp"

namespace qvd {

external_events_processor::external_events_processor(runtime::database& _runtime_db, store::column_store& _store,
                                                     const unsigned int _maximum_piece,
                                                     const std::string& _persistent_data_dir)
    : m_runtime_db(_runtime_db), m_store(_store), m_max_piece_size(_maximum_piece),
      m_external_events_file_name(_persistent_data_dir + store::kind<external_event>::journal_file),
      m_arrival_doubt(m_external_events_file_name) {}

// If a journal left by an interrupted step exists, step finishes it and returns true. Otherwise it
// moves one new batch of at most m_max_piece_size rows and returns whether more rows may wait.
bool external_events_processor::processing() { return steps().step(m_max_piece_size); }

// If finishing fails, finish_found clears what the doubt knows and rethrows, so the next step
// reads the set-aside files again.
void external_events_processor::processing_after_fault() { steps().finish_found(); }

journalled_processor::kind_steps<external_event> external_events_processor::steps() {
    return {m_runtime_db,
            m_store,
            m_external_events_file_name,
            m_arrival_doubt,
            &external_events_processor::external_events_from_file,
            &external_events_processor::external_events_to_string};
}

std::string external_events_processor::external_events_to_string(const std::vector<external_event>& _external_events) {
    return journal::to_string(_external_events);
}

std::vector<external_event> external_events_processor::external_events_from_string(const std::string& _string) {
    return journal::from_string<external_event>(_string);
}

std::vector<external_event> external_events_processor::external_events_from_file(const std::string& _file) {
    return journal::from_file<external_event>(_file, QVD_SOURCE_LOCATION);
}

} // namespace qvd
