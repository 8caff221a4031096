/*
 * Moves vehicle-driver associations into the column store one journalled batch per step through a
 * kind_steps over this processor's members. Once a step finds nothing more waiting, the store's
 * open-association table is refilled from the runtime's open rows. A journal left by an
 * interrupted step is finished first, and that step counts as more waiting, so no refill follows
 * it.
 */
#include "transfer/vehicle_driver_associations_processor.hpp"

#include "recovery/journal.hpp"
#include "store/kind.hpp"
#include "transfer/kind_steps.hpp"

namespace qvd {

vehicle_driver_associations_processor::vehicle_driver_associations_processor(runtime::database& _runtime_db,
                                                                             store::column_store& _store,
                                                                             const unsigned int _maximum_piece,
                                                                             const std::string& _persistent_data_dir)
    : m_runtime_db(_runtime_db), m_store(_store), m_max_piece_size(_maximum_piece),
      m_vehicle_driver_associations_file_name(_persistent_data_dir +
                                              store::kind<vehicle_driver_association>::journal_file),
      m_arrival_doubt(m_vehicle_driver_associations_file_name) {}

// With a batch size of 500, a read of 500 rows, or a batch cut to fit the packet limit, returns
// true and skips the refill. A read of 120 rows that all fit, or an empty read, returns false and
// the refill runs.
bool vehicle_driver_associations_processor::processing() {
    if (steps().step(m_max_piece_size))
        return true;

    // Drained: the open table is replaced by every open row.
    const auto open_rows = m_runtime_db.get_vehicle_driver_associations_open();
    m_store.refill_vehicle_driver_associations_open(open_rows);
    return false;
}

void vehicle_driver_associations_processor::processing_after_fault() { steps().finish_found(); }

// Built anew on each call, holding references to these members.
journalled_processor::kind_steps<vehicle_driver_association> vehicle_driver_associations_processor::steps() {
    return {m_runtime_db,
            m_store,
            m_vehicle_driver_associations_file_name,
            m_arrival_doubt,
            &vehicle_driver_associations_processor::vehicle_driver_associations_from_file,
            &vehicle_driver_associations_processor::vehicle_driver_associations_to_string};
}

std::string vehicle_driver_associations_processor::vehicle_driver_associations_to_string(
    const std::vector<vehicle_driver_association>& _vehicle_driver_associations) {
    return journal::to_string(_vehicle_driver_associations);
}

std::vector<vehicle_driver_association> vehicle_driver_associations_processor::vehicle_driver_associations_from_string(
    const std::string& _string) {
    return journal::from_string<vehicle_driver_association>(_string);
}

std::vector<vehicle_driver_association> vehicle_driver_associations_processor::vehicle_driver_associations_from_file(
    const std::string& _file) {
    return journal::from_file<vehicle_driver_association>(_file, QVD_SOURCE_LOCATION);
}

} // namespace qvd
