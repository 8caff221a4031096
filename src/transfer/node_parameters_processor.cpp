/*
 * Moves node parameters into the column store one journalled batch per step by handing this
 * processor's members to a kind_steps, and finishes any batch an interrupted step left in its
 * journal. The static converters below are what that journal is written and reread with.
 */
#include "transfer/node_parameters_processor.hpp"

#include "recovery/journal.hpp"
#include "store/kind.hpp"
#include "transfer/kind_steps.hpp"

namespace qvd {

node_parameters_processor::node_parameters_processor(runtime::database& _runtime_db, store::column_store& _store,
                                                     const unsigned int _maximum_piece,
                                                     const std::string& _persistent_data_dir)
    : m_runtime_db(_runtime_db), m_store(_store), m_max_piece_size(_maximum_piece),
      m_node_parameters_file_name(_persistent_data_dir + store::kind<node_parameter>::journal_file),
      m_arrival_doubt(m_node_parameters_file_name) {}

// Also true right after a found journal was finished, so the caller calls again before any new
// rows are read.
bool node_parameters_processor::processing() { return steps().step(m_max_piece_size); }

void node_parameters_processor::processing_after_fault() { steps().finish_found(); }

// Holds only references to these members, so the returned steps must not outlive this processor.
journalled_processor::kind_steps<node_parameter> node_parameters_processor::steps() {
    return {m_runtime_db,
            m_store,
            m_node_parameters_file_name,
            m_arrival_doubt,
            &node_parameters_processor::node_parameters_from_file,
            &node_parameters_processor::node_parameters_to_string};
}

std::string node_parameters_processor::node_parameters_to_string(const node_parameters_vector& _node_parameters) {
    return journal::to_string(_node_parameters);
}

node_parameters_vector node_parameters_processor::node_parameters_from_string(const std::string& _string) {
    return journal::from_string<node_parameter>(_string);
}

node_parameters_vector node_parameters_processor::node_parameters_from_file(const std::string& _file) {
    return journal::from_file<node_parameter>(_file, QVD_SOURCE_LOCATION);
}

} // namespace qvd
