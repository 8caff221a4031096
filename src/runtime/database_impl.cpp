/*
 * Reads, deletes and maintains the runtime database's tables through one generic path per
 * operation, each kind's SQL text and column facts coming from kind<Record> and statement_text.
 * Reads go through load or load_by_key into load_rows, which runs the query and fills one record
 * per row: read_key first, then read_fields, both drawing columns from a field_reader that caches
 * column indexes. Deletions go through remove, maintenance statements through maintain, and key
 * probes through highest and readable. The public overrides only forward to these templates with
 * their own source location, so that traces and failures name the operation that was called.
 */
#include "runtime/database_impl.hpp"

#include "records/row_name.hpp"
#include "runtime/kind.hpp"
#include "runtime/statement_text.hpp"

#include <core/exception.hpp>
#include <core/logger.hpp>
#include <core/source_location.hpp>

#include <mariadb_client/connection.hpp>
#include <mariadb_client/date_time.hpp>
#include <mariadb_client/result_set.hpp>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/optional/optional_io.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvd::runtime {

namespace {

// The most records a read reserves before it knows how many rows came: a huge limit must not
// allocate for rows that are not there.
constexpr std::size_t records_reserved_before_query = 10000;

using to_timestamp_function = libs::core::timestamp (*)(const mariadb::date_time&);

// Reads the current row's columns by name into record fields.
class field_reader {
public:
    // _column names the column last asked for, so that a failure can name it.
    field_reader(const mariadb::result_set& _result, to_timestamp_function _to_timestamp, const char*& _column)
        : m_result(_result), m_to_timestamp(_to_timestamp), m_column(_column) {}

    // Every typed getter goes through index, so the caller's column pointer names the column of
    // the last getter called, including the one that throws. A NULL column read by a getter other
    // than through optional is left to the result set to handle.
    std::string text(const char* _column) const { return m_result.get_string(index(_column)); }
    timestamp time(const char* _column) const { return m_to_timestamp(m_result.get_date_time(index(_column))); }
    int s8(const char* _column) const { return m_result.get_signed8(index(_column)); }
    int s32(const char* _column) const { return m_result.get_signed32(index(_column)); }
    long long s64(const char* _column) const { return m_result.get_signed64(index(_column)); }
    std::uint32_t u32(const char* _column) const { return m_result.get_unsigned32(index(_column)); }
    unsigned long long u64(const char* _column) const { return m_result.get_unsigned64(index(_column)); }
    // An unsigned column whose field holds 32 bits: a wider value is an error, never its low bits.
    std::uint32_t u32_of_u64(const char* _column) const {
        const unsigned long long value = u64(_column);
        // Example: 4294967295 passes and becomes the field's value; 4294967296 throws an
        // out_of_range that names the column and the number, which load_rows then reports with the
        // row.
        if (value > std::numeric_limits<std::uint32_t>::max())
            throw std::out_of_range(std::string(_column) + " " + std::to_string(value) + " does not fit in 32 bits");
        return static_cast<std::uint32_t>(value);
    }

    // Sets the field only when the column is not NULL.
    template <class T, class Value>
    void optional(boost::optional<T>& _field, const char* _column,
                  Value (field_reader::*_get)(const char*) const) const {
        // Two lookups of the same name follow each other here: get_is_null, then the getter. The
        // second is answered by the branch that looks at the entry just before m_next, so no
        // search is repeated. The getter's value is converted to the field's type with
        // static_cast, so a getter wider than the field gives only what the cast keeps.
        if (!m_result.get_is_null(index(_column)))
            _field = static_cast<T>((this->*_get)(_column));
    }

private:
    // The column names are the same literals, read in the same order on every row: each is
    // looked up by name once per result, then found by its address next to the last one read.
    std::uint32_t index(const char* _column) const {
        // Set before any lookup, so that a failure inside column_index itself still reports the
        // column that was asked for.
        m_column = _column;
        // The usual case once the first row is done: the next name asked for is the entry after
        // the last one used, so the lookup is one pointer comparison and the cursor advances.
        if (m_next < m_indexes.size() && m_indexes[m_next].first == _column)
            return m_indexes[m_next++].second;
        // The same name as the lookup just served, as optional's get_is_null followed by its
        // getter.
        if (m_next > 0 && m_indexes[m_next - 1].first == _column)
            return m_indexes[m_next - 1].second;
        // Reached when reading restarts, as at the key column of a new row. Example: with 20
        // cached entries and m_next at 20, asking for "id" again finds it at 0 and sets m_next to
        // 1, after which the rest of the row takes the fast path.
        for (std::size_t i = 0; i < m_indexes.size(); ++i)
            if (m_indexes[i].first == _column) {
                m_next = i + 1;
                return m_indexes[i].second;
            }
        // A name never seen in this result (or the same text at another address, since entries
        // match by pointer) is resolved by name once and appended, and the cursor moves past it.
        m_indexes.emplace_back(_column, m_result.column_index(_column));
        m_next = m_indexes.size();
        return m_indexes.back().second;
    }

    // The reader lives for one query only: it holds the result set by reference and its cached
    // indexes are valid only for that result's columns.
    const mariadb::result_set& m_result;
    to_timestamp_function m_to_timestamp;
    // A reference to a variable of load_rows, so that the column last asked for outlives the
    // reader and can be named in the failure text.
    const char*& m_column;
    // Pairs of column-name pointer and column index, in the order the columns were first asked
    // for; mutable because the getters are const.
    mutable std::vector<std::pair<const char*, std::uint32_t>> m_indexes;
    // The index of the entry expected next; it equals m_indexes.size() after the last new column
    // was added.
    mutable std::size_t m_next = 0;
};

using r = field_reader;

// Each kind: its key columns first (so a failing row can be named by row_name), then the rest.

void read_key(const r& _r, position& _p) { _p.id = _r.s64("id"); }
// Reading order is the cache order: a later change of the order still reads the right columns, but
// each column out of place costs a linear search on every row.
void read_fields(const r& _r, position& _p) {
    _p.trackable_id = _r.s32("trackable_id");
    _p.trackable_uid = _r.text("obj_uid");
    _r.optional(_p.mac_address, "mac_address", &r::text);
    _p.ts = _r.time("ts");
    _r.optional(_p.x, "x", &r::s32);
    _r.optional(_p.y, "y", &r::s32);
    _r.optional(_p.z, "z", &r::s32);
    _p.area_uid = _r.text("sublocation_uid");
    _r.optional(_p.fom, "fom", &r::s32);
    _r.optional(_p.sfsn, "sfsn", &r::s32);
    _r.optional(_p.slvr_mode, "slvr_mode", &r::text);
    _r.optional(_p.edge_corr, "edge_corr", &r::s8);
    _r.optional(_p.pe_dims, "pe_dims", &r::s8);
    _r.optional(_p.type, "type", &r::text);
    _r.optional(_p.project_uid, "project_uid", &r::text);
    _r.optional(_p.inactive, "inactive", &r::s8);
    _r.optional(_p.to_type_id, "to_type_id", &r::s8);
}

// A closed zone event's key is the pair of its enter and leave row ids; both are read before any
// other field so that row_name can name the event if a later column fails.
void read_key(const r& _r, zone_event& _e) {
    _e.id_enter = _r.s32("id_enter");
    _e.id_leave = _r.s32("id_leave");
}
void read_fields(const r& _r, zone_event& _e) {
    _e.trackable_uid = _r.text("trackable_uid");
    _r.optional(_e.trackable_name, "trackable_name", &r::text);
    _r.optional(_e.area_uid, "area_uid", &r::text);
    _r.optional(_e.area_name, "area_name", &r::text);
    _e.enter_time = _r.time("enter_time");
    _e.leave_time = _r.time("leave_time");
    _r.optional(_e.duration, "duration", &r::s32);
    _r.optional(_e.zone_uid, "zone_uid", &r::text);
    _r.optional(_e.zone_name, "zone_name", &r::text);
    _r.optional(_e.zone_type_name, "zone_type_name", &r::text);
    _r.optional(_e.project_uid, "project_uid", &r::text);
    _r.optional(_e.project_name, "project_name", &r::text);
    _r.optional(_e.x_enter, "enter_x", &r::s32);
    _r.optional(_e.y_enter, "enter_y", &r::s32);
    _r.optional(_e.z_enter, "enter_z", &r::s32);
    _r.optional(_e.x_leave, "leave_x", &r::s32);
    _r.optional(_e.y_leave, "leave_y", &r::s32);
    _r.optional(_e.z_leave, "leave_z", &r::s32);
}

// An open zone event has only its enter row, so its key is the single id.
void read_key(const r& _r, zone_event_open& _e) { _e.id = _r.s32("id"); }
void read_fields(const r& _r, zone_event_open& _e) {
    _e.trackable_uid = _r.text("trackable_uid");
    _r.optional(_e.trackable_name, "trackable_name", &r::text);
    _r.optional(_e.area_uid, "area_uid", &r::text);
    _r.optional(_e.area_name, "area_name", &r::text);
    _e.enter_time = _r.time("enter_time");
    _r.optional(_e.zone_uid, "zone_uid", &r::text);
    _r.optional(_e.zone_name, "zone_name", &r::text);
    _r.optional(_e.zone_type_name, "zone_type_name", &r::text);
    _r.optional(_e.project_uid, "project_uid", &r::text);
    _r.optional(_e.project_name, "project_name", &r::text);
    _r.optional(_e.x_enter, "enter_x", &r::s32);
    _r.optional(_e.y_enter, "enter_y", &r::s32);
    _r.optional(_e.z_enter, "enter_z", &r::s32);
}

// The external event's id is read as a signed 32-bit value, matching the int key that highest_key
// and readable_up_to use for this kind.
void read_key(const r& _r, external_event& _e) { _e.id = _r.s32("id"); }
void read_fields(const r& _r, external_event& _e) {
    _r.optional(_e.object_uid, "object_uid", &r::text);
    _r.optional(_e.mac_address, "mac_address", &r::text);
    _r.optional(_e.event_info, "event_info", &r::text);
    _r.optional(_e.event_type, "event_type", &r::text);
    _e.ts = _r.time("ts");
    _r.optional(_e.area_uid, "area_uid", &r::text);
    _r.optional(_e.area_name, "area_name", &r::text);
    _r.optional(_e.project_uid, "project_uid", &r::text);
    _r.optional(_e.project_name, "project_name", &r::text);
    _r.optional(_e.x, "x", &r::s32);
    _r.optional(_e.y, "y", &r::s32);
    _r.optional(_e.z, "z", &r::s32);
    _r.optional(_e.object_name, "object_name", &r::text);
    _r.optional(_e.created_at, "created_at", &r::time);
}

// The activity key is unsigned 64-bit, matching the unsigned long long key of highest_key and
// readable_up_to.
void read_key(const r& _r, activity& _a) { _a.id = _r.u64("id"); }
void read_fields(const r& _r, activity& _a) {
    _a.created_at = _r.time("created_at");
    _a.created_by = _r.text("created_by");
    _a.action = _r.text("action");
    _a.object = _r.text("object");
    _r.optional(_a.plist, "plist", &r::text);
    _r.optional(_a.project_uid, "project_uid", &r::text);
    _r.optional(_a.company_uid, "company_uid", &r::text);
    _r.optional(_a.on_behalf, "on_behalf", &r::text);
    _r.optional(_a.ip, "ip", &r::text);
    _r.optional(_a.company_name, "company_name", &r::text);
    _r.optional(_a.project_name, "project_name", &r::text);
    _r.optional(_a.project_user_params, "project_user_params", &r::text);
}

// The columns both association kinds share, in reading order up to created_y.
template <class Association>
void read_association_start(const r& _r, Association& _v) {
    // Shared by both association kinds; each caller continues with its own columns after
    // created_y, the closed kind with the removal columns and both with project_uid.
    _r.optional(_v.event_id, "event_id", &r::text);
    _r.optional(_v.vehicle_uid, "vehicle_uid", &r::text);
    _r.optional(_v.vehicle_mac, "vehicle_mac", &r::text);
    _r.optional(_v.vehicle_name, "vehicle_name", &r::text);
    _r.optional(_v.driver_uid, "driver_uid", &r::text);
    _r.optional(_v.driver_mac, "driver_mac", &r::text);
    _r.optional(_v.driver_name, "driver_name", &r::text);
    _r.optional(_v.created_at, "created_at", &r::time);
    _r.optional(_v.created_area_uid, "created_area_uid", &r::text);
    _r.optional(_v.created_x, "created_x", &r::s32);
    _r.optional(_v.created_y, "created_y", &r::s32);
}

// A closed association: the shared start, then its removal fields, then the project.
void read_key(const r& _r, vehicle_driver_association& _v) { _v.id = _r.s32("id"); }
void read_fields(const r& _r, vehicle_driver_association& _v) {
    read_association_start(_r, _v);
    _r.optional(_v.removed_at, "removed_at", &r::time);
    _r.optional(_v.removed_area_uid, "removed_area_uid", &r::text);
    _r.optional(_v.removed_x, "removed_x", &r::s32);
    _r.optional(_v.removed_y, "removed_y", &r::s32);
    _r.optional(_v.project_uid, "project_uid", &r::text);
}

// An open association has no removal columns; project_uid follows the shared start directly.
void read_key(const r& _r, vehicle_driver_association_open& _v) { _v.id = _r.s32("id"); }
void read_fields(const r& _r, vehicle_driver_association_open& _v) {
    read_association_start(_r, _v);
    _r.optional(_v.project_uid, "project_uid", &r::text);
}

void read_key(const r& _r, heartbeat& _h) { _h.id = _r.u64("id"); }
void read_fields(const r& _r, heartbeat& _h) {
    _r.optional(_h.ts, "ts", &r::time);
    // The server computes 271 or 260; only the low 32 bits are kept.
    _r.optional(_h.message_type, "message_type", &r::s64);
    // message_type was read with the 64-bit getter and narrowed to the field's type by optional's
    // cast.
    _r.optional(_h.mac_address, "mac_address", &r::text);
    _r.optional(_h.trackable_uid, "trackable_uid", &r::text);
    _r.optional(_h.area_uid, "area_uid", &r::text);
    _r.optional(_h.company_uid, "company_uid", &r::text);
    _r.optional(_h.project_uid, "project_uid", &r::text);
    _r.optional(_h.x, "x", &r::s32);
    _r.optional(_h.y, "y", &r::s32);
    _r.optional(_h.z, "z", &r::s32);
    // flags_raw is read as unsigned 64 bits and refused when it does not fit in 32, instead of
    // being cut to its low bits.
    _r.optional(_h.flags_raw, "flags_raw", &r::u32_of_u64);
    _r.optional(_h.parent_mac_address, "parent_mac_address", &r::text);
    _r.optional(_h.bridge_mac_address, "bridge_mac_address", &r::text);
    _r.optional(_h.reporting_frequency, "reporting_frequency", &r::s32);
    _r.optional(_h.ranging_frequency, "ranging_frequency", &r::s32);
    _r.optional(_h.category, "category", &r::text);
    _r.optional(_h.sw_version, "sw_version", &r::text);
}

// The node parameter key is an unsigned 32-bit id, the type of its highest_key and readable_up_to
// overloads.
void read_key(const r& _r, node_parameter& _n) { _n.id = _r.u32("id"); }
void read_fields(const r& _r, node_parameter& _n) {
    _r.optional(_n.mac_address, "mac_address", &r::text);
    _r.optional(_n.obj_uid, "obj_uid", &r::text);
    _r.optional(_n.param_name, "param_name", &r::text);
    _r.optional(_n.param_value, "param_value", &r::text);
    _r.optional(_n.ts, "ts", &r::time);
}

// The logged time of the first and of the last record, empty for an empty batch.
template <class Record, class Time>
std::pair<boost::optional<const Time&>, boost::optional<const Time&>> first_and_last(
    const std::vector<Record>& _records, Time Record::*_logged_time) {
    // Both empty, so the log line of an empty batch prints two absent times instead of reading an
    // element that is not there.
    if (_records.empty())
        return {};
    // References into the records, not copies: the pair must be used while the vector is alive and
    // unchanged, as the log lines right after each call do.
    return {boost::optional<const Time&>(_records.front().*_logged_time),
            boost::optional<const Time&>(_records.back().*_logged_time)};
}

// A key column, read with the getter of the key's type.
template <class Key>
Key key_value(const mariadb::result_set& _result, const std::uint32_t _index) {
    // Only 32- and 64-bit integer keys have a getter below; any other key type fails to compile
    // here instead of being read with a wrong width.
    static_assert(std::is_integral_v<Key> && (sizeof(Key) == 4 || sizeof(Key) == 8), "keys are 32 or 64 bits");
    // Chosen by width and sign at compile time. Example: a long long key uses get_signed64, an int
    // key get_signed32, a std::uint32_t key get_unsigned32.
    if constexpr (sizeof(Key) == 4 && std::is_signed_v<Key>)
        return _result.get_signed32(_index);
    else if constexpr (sizeof(Key) == 4)
        return _result.get_unsigned32(_index);
    else if constexpr (std::is_signed_v<Key>)
        return _result.get_signed64(_index);
    else
        return _result.get_unsigned64(_index);
}

// The "table: message" of the first row of an OPTIMIZE answer that reports an error, if any.
boost::optional<std::string> error_row(mariadb::result_set& _answer) {
    // Reads the answer row by row and stops at the first one typed as an error; status and note
    // rows are passed over.
    while (_answer.next()) {
        // The server's letter case of the type is not part of its meaning.
        if (boost::iequals(_answer.get_string("Msg_type"), "error"))
            return _answer.get_string("Table") + ": " + _answer.get_string("Msg_text");
    }
    // Every row read and none an error: the table was optimised, or only reported notes.
    return boost::none;
}

} // namespace

// Every setting goes to the shared connection base, which is given "runtime database" as the name
// under which it reports.
database_impl::database_impl(const std::string& _host_name, const std::string& _user_name, const std::string& _password,
                             const std::string& _schema, unsigned int _port,
                             const libs::core::events_loop::signals_handle& _signals, const libs::core::logger& _logger,
                             unsigned int _timeout_seconds, cancellation* _cancellation)
    : qvd_mariadb(_host_name, _user_name, _password, _schema, _port, _signals, _logger, "runtime database",
                  _timeout_seconds, _cancellation) {}

database_impl::~database_impl() = default;

template <class Record>
std::vector<Record> database_impl::load(libs::core::source_location _source_location,
                                        boost::optional<unsigned int> _limit) const {
    using facts = kind<Record>;
    // The kind's read statement, to which a limit is appended only for kinds that define text
    // before a limit.
    std::string statement = facts::read_statement;
    // The open kinds are read whole: they have no text before a limit.
    if constexpr (facts::before_limit != nullptr)
        if (_limit)
            statement += facts::before_limit + std::to_string(*_limit);
    // Reserved before the query, so that the batch's records lie below the result set in the heap
    // and are reused by the next batch instead of being given back to the kernel when the batch
    // ends; a limit beyond that bound, or none, reserves the rest once the rows have come.
    return load_rows<Record>(_source_location, statement,
                             _limit ? std::min<std::size_t>(*_limit, records_reserved_before_query)
                                    : records_reserved_before_query);
}

template <class Record>
std::vector<Record> database_impl::load_by_key(libs::core::source_location _source_location,
                                               const std::vector<Record>& _batch) const {
    // The statement reads exactly the rows of the batch's keys, so at most as many rows as the
    // batch holds are expected, within the same reservation bound.
    return load_rows<Record>(_source_location, by_key_statement(_batch),
                             std::min<std::size_t>(_batch.size(), records_reserved_before_query));
}

template <class Record>
std::vector<Record> database_impl::load_rows(libs::core::source_location _source_location,
                                             const std::string& _statement, const std::size_t _reserve) const {
    using facts = kind<Record>;
    // The trace guard lives until the function returns, so it spans the query and the reading of
    // every row.
    const auto trace = get_logger().enter_function_short(_source_location, "");
    get_logger().debug(facts::loading_text);
    std::vector<Record> result;
    // At least this much capacity before any row arrives. Example: a limit of 500 reserves 500; a
    // limit of 50000 reserves 10000 here, and the 50000 once the row count is known.
    result.reserve(_reserve);
    // Names the row being read, so that an operator can find a row the types refuse; the text
    // is built only when one fails.
    enum class reading { none, row, fields };
    // Which part of a row is being read: none between rows, row while its key columns are read,
    // fields after the key is in the record.
    reading stage = reading::none;
    std::size_t row_number = 0;
    const char* column = nullptr;
    // The text added to a failure: empty outside a row; otherwise the table, the row and the
    // column last asked for. Example: the key of the third row failing at "id" gives " (table T,
    // row 3 of the result, column id)" with T the kind's table.
    const auto row_being_read = [&](const std::exception&) {
        if (stage == reading::none)
            return std::string();
        // Once the key is read the record itself can be named by row_name; before that only its
        // position in the result is known.
        const std::string row =
            stage == reading::row ? "row " + std::to_string(row_number) + " of the result" : row_name(result.back());
        return std::string(" (table ") + facts::table + ", " + row +
               (column != nullptr ? std::string(", column ") + column : std::string()) + ")";
    };
    run(
        [&](mariadb::connection& _connection) {
            const mariadb::result_set_ref rows = _connection.query(_statement);
            // Grows the vector once to the full row count when it exceeds the reservation, so the
            // loop below never reallocates.
            if (rows->row_count() > result.capacity())
                result.reserve(static_cast<std::size_t>(rows->row_count()));
            // Built after the query, for this result only; it updates column as each field is
            // asked for.
            const field_reader reader(*rows, &qvd_mariadb::to_timestamp, column);
            while (rows->next()) {
                // One-based and taken before the record is added: the first row is row 1.
                row_number = result.size() + 1;
                stage = reading::row;
                // The record is added before its fields are read, so result.back() is the row
                // being read and row_name can use its key when read_fields fails.
                result.emplace_back();
                read_key(reader, result.back());
                stage = reading::fields;
                read_fields(reader, result.back());
                // Back to none once the row is whole, so a failure after the last row is not
                // blamed on it.
                stage = reading::none;
            }
        },
        _source_location, row_being_read);
    // The kind's logged-time field of the first and last rows read, for the done line alongside
    // the count.
    const auto times = first_and_last(result, facts::logged_time);
    get_logger().debug(facts::done_text) % result.size() % times.first % times.second;
    return result;
}

template <class Record>
unsigned long long database_impl::remove(libs::core::source_location _source_location,
                                         const std::vector<Record>& _batch) const {
    using facts = kind<Record>;
    // Same trace and log shape as a read, but the times logged are those of the batch being
    // deleted.
    const auto trace = get_logger().enter_function_short(_source_location, "");
    const auto times = first_and_last(_batch, facts::logged_time);
    get_logger().debug(facts::deleting_text) % _batch.size() % times.first % times.second;
    // The count is whatever execute reports for the kind's delete statement, returned as it is.
    const unsigned long long count = execute(delete_statement(_batch), _source_location);
    get_logger().debug("result: %1%") % count;
    return count;
}

template <class Record>
boost::optional<key_of<Record>> database_impl::highest(libs::core::source_location _source_location) const {
    using facts = kind<Record>;
    const auto trace = get_logger().enter_function_short(_source_location, "");
    get_logger().debug("reading the highest key of table %1%") % facts::table;
    boost::optional<key_of<Record>> key;
    run(
        [&](mariadb::connection& _connection) {
            const mariadb::result_set_ref rows = _connection.query(facts::highest_key_statement);
            // No row, or a first row holding NULL, leaves the key absent: the caller then sees the
            // table as having no highest key.
            if (rows->next() && !rows->get_is_null(0))
                key = key_value<key_of<Record>>(*rows, 0);
        },
        _source_location);
    get_logger().debug("result: %1%") % key;
    return key;
}

template <class Record>
bool database_impl::readable(libs::core::source_location _source_location, const key_of<Record> _key) const {
    using facts = kind<Record>;
    const auto trace = get_logger().enter_function_short(_source_location, "");
    get_logger().debug("looking for a row of table %1% that the read gives with a key of at most %2%") % facts::table %
        _key;
    const bool found = run(
        [&](mariadb::connection& _connection) {
            // The answer is only whether the query returned at least one row; no column of it is
            // read.
            return _connection.query(readable_up_to_statement<Record>(_key))->next();
        },
        _source_location);
    get_logger().debug("result: %1%") % (found ? 1 : 0);
    return found;
}

unsigned long long database_impl::maintain(libs::core::source_location _source_location, const char* _text,
                                           const std::string& _statement) const {
    const auto trace = get_logger().enter_function_short(_source_location, "");
    // The statement is logged by its text argument, not by its SQL, which may be long.
    get_logger().debug(_text);
    // The count reported by execute for the statement, logged and returned to the caller.
    const unsigned long long count = execute(_statement, _source_location);
    get_logger().debug("result: %1%") % count;
    return count;
}

// Each public read and delete below only names its kind and passes a source location taken inside
// itself, so traces name the public method.
std::vector<position> database_impl::get_positions(unsigned int _limit) const {
    return load<position>(QVD_SOURCE_LOCATION, _limit);
}

std::vector<zone_event> database_impl::get_zone_events(unsigned int _limit) const {
    return load<zone_event>(QVD_SOURCE_LOCATION, _limit);
}

std::vector<zone_event_open> database_impl::get_zone_events_open() const {
    // The open kinds are read without a limit: every row their read statement gives.
    return load<zone_event_open>(QVD_SOURCE_LOCATION, boost::none);
}

std::vector<external_event> database_impl::get_external_events(unsigned int _limit) const {
    return load<external_event>(QVD_SOURCE_LOCATION, _limit);
}

std::vector<activity> database_impl::get_activities(unsigned int _limit) const {
    return load<activity>(QVD_SOURCE_LOCATION, _limit);
}

std::vector<vehicle_driver_association> database_impl::get_vehicle_driver_associations(unsigned int _limit) const {
    return load<vehicle_driver_association>(QVD_SOURCE_LOCATION, _limit);
}

std::vector<vehicle_driver_association_open> database_impl::get_vehicle_driver_associations_open() const {
    return load<vehicle_driver_association_open>(QVD_SOURCE_LOCATION, boost::none);
}

std::vector<heartbeat> database_impl::get_heartbeats(unsigned int _limit) const {
    return load<heartbeat>(QVD_SOURCE_LOCATION, _limit);
}

node_parameters_vector database_impl::get_node_parameters(unsigned int _limit) const {
    return load<node_parameter>(QVD_SOURCE_LOCATION, _limit);
}

unsigned long long database_impl::delete_positions(const std::vector<position>& _positions) const {
    return remove(QVD_SOURCE_LOCATION, _positions);
}

unsigned long long database_impl::delete_external_events(const std::vector<external_event>& _external_events) const {
    return remove(QVD_SOURCE_LOCATION, _external_events);
}

unsigned long long database_impl::delete_activities(const std::vector<activity>& _activities) const {
    return remove(QVD_SOURCE_LOCATION, _activities);
}

unsigned long long database_impl::delete_zone_events(const std::vector<zone_event>& _zone_events) const {
    return remove(QVD_SOURCE_LOCATION, _zone_events);
}

unsigned long long database_impl::delete_vehicle_driver_associations(
    const std::vector<vehicle_driver_association>& _vehicle_driver_associations) const {
    return remove(QVD_SOURCE_LOCATION, _vehicle_driver_associations);
}

unsigned long long database_impl::delete_heartbeats(const std::vector<heartbeat>& _heartbeats) const {
    return remove(QVD_SOURCE_LOCATION, _heartbeats);
}

unsigned long long database_impl::delete_node_parameters(const node_parameters_vector& _node_parameters) const {
    return remove(QVD_SOURCE_LOCATION, _node_parameters);
}

unsigned long long database_impl::drop_positions_indexes() const {
    // IF EXISTS on every index, so running this again after the indexes are gone does not fail.
    return maintain(QVD_SOURCE_LOCATION, "dropping indexes in table position_histories",
                    "ALTER TABLE position_histories"
                    "    DROP INDEX IF EXISTS sublocation_uid_index_position_histories,"
                    "    DROP INDEX IF EXISTS obj_uid_index_position_histories,"
                    "    DROP INDEX IF EXISTS ts_index_position_histories,"
                    "    DROP INDEX IF EXISTS to_type_id_index_position_histories");
}

unsigned long long database_impl::drop_zone_events_indexes() const {
    return maintain(QVD_SOURCE_LOCATION, "dropping indexes in table zone_event_history",
                    "ALTER TABLE zone_event_history    DROP INDEX IF EXISTS events_created_at");
}

unsigned long long database_impl::delete_position_histories_hot(unsigned int _interval_min) const {
    std::stringstream statement;
    // The interval comes from an unsigned int, so only digits enter the statement. Example: 30
    // gives "... INTERVAL 30 MINUTE", comparing ts with the server's NOW().
    statement << "DELETE FROM position_histories_hot WHERE ts < (NOW() - INTERVAL " << _interval_min << " MINUTE)";
    return maintain(QVD_SOURCE_LOCATION, "deleting data from table position_histories_hot", statement.str());
}

std::vector<position> database_impl::rows_to_delete(const std::vector<position>& _positions) const {
    // Each rows_to_delete reads through load_by_key, so its rows are read and logged as the kind's
    // regular read reads them.
    return load_by_key(QVD_SOURCE_LOCATION, _positions);
}

std::vector<external_event> database_impl::rows_to_delete(const std::vector<external_event>& _external_events) const {
    return load_by_key(QVD_SOURCE_LOCATION, _external_events);
}

std::vector<zone_event> database_impl::rows_to_delete(const std::vector<zone_event>& _zone_events) const {
    return load_by_key(QVD_SOURCE_LOCATION, _zone_events);
}

std::vector<activity> database_impl::rows_to_delete(const std::vector<activity>& _activities) const {
    return load_by_key(QVD_SOURCE_LOCATION, _activities);
}

std::vector<vehicle_driver_association> database_impl::rows_to_delete(
    const std::vector<vehicle_driver_association>& _vehicle_driver_associations) const {
    return load_by_key(QVD_SOURCE_LOCATION, _vehicle_driver_associations);
}

std::vector<heartbeat> database_impl::rows_to_delete(const std::vector<heartbeat>& _heartbeats) const {
    return load_by_key(QVD_SOURCE_LOCATION, _heartbeats);
}

node_parameters_vector database_impl::rows_to_delete(const node_parameters_vector& _node_parameters) const {
    return load_by_key(QVD_SOURCE_LOCATION, _node_parameters);
}

std::vector<long long> database_impl::zone_event_history_ids(const std::vector<zone_event>& _zone_events) const {
    const libs::core::source_location here = QVD_SOURCE_LOCATION;
    const auto trace = get_logger().enter_function_short(here, "");
    // Collects the ids that the zone events' delete would name, with the same helper the delete
    // statement uses, so the query asks for exactly those rows.
    comma_separated_list_builder list;
    for (const zone_event& event : _zone_events)
        kind<zone_event>::delete_ids(list, event);
    const mariadb::result_set_ref rows =
        query("SELECT id FROM zone_event_history WHERE id IN (" + list.get() + ")", here);
    std::vector<long long> ids;
    // Read as signed 32 bits and widened into long long for the caller.
    while (rows->next())
        ids.push_back(rows->get_signed32("id"));
    get_logger().debug("result: %1%") % ids.size();
    return ids;
}

// Each highest_key overload runs the kind's highest-key statement through highest, returning the
// key in the kind's key type.
boost::optional<long long> database_impl::highest_key(kind_tag<position>) const {
    return highest<position>(QVD_SOURCE_LOCATION);
}

boost::optional<int> database_impl::highest_key(kind_tag<external_event>) const {
    return highest<external_event>(QVD_SOURCE_LOCATION);
}

boost::optional<int> database_impl::highest_key(kind_tag<zone_event>) const {
    return highest<zone_event>(QVD_SOURCE_LOCATION);
}

boost::optional<unsigned long long> database_impl::highest_key(kind_tag<activity>) const {
    return highest<activity>(QVD_SOURCE_LOCATION);
}

boost::optional<int> database_impl::highest_key(kind_tag<vehicle_driver_association>) const {
    return highest<vehicle_driver_association>(QVD_SOURCE_LOCATION);
}

boost::optional<unsigned long> database_impl::highest_key(kind_tag<heartbeat>) const {
    return highest<heartbeat>(QVD_SOURCE_LOCATION);
}

boost::optional<std::uint32_t> database_impl::highest_key(kind_tag<node_parameter>) const {
    return highest<node_parameter>(QVD_SOURCE_LOCATION);
}

// Each readable_up_to overload runs one query through readable with the key converted to the
// kind's key type.
bool database_impl::readable_up_to(kind_tag<position>, long long _key) const {
    return readable<position>(QVD_SOURCE_LOCATION, _key);
}

bool database_impl::readable_up_to(kind_tag<external_event>, int _key) const {
    return readable<external_event>(QVD_SOURCE_LOCATION, _key);
}

bool database_impl::readable_up_to(kind_tag<zone_event>, int _key) const {
    return readable<zone_event>(QVD_SOURCE_LOCATION, _key);
}

bool database_impl::readable_up_to(kind_tag<activity>, unsigned long long _key) const {
    return readable<activity>(QVD_SOURCE_LOCATION, _key);
}

bool database_impl::readable_up_to(kind_tag<vehicle_driver_association>, int _key) const {
    return readable<vehicle_driver_association>(QVD_SOURCE_LOCATION, _key);
}

bool database_impl::readable_up_to(kind_tag<heartbeat>, unsigned long _key) const {
    return readable<heartbeat>(QVD_SOURCE_LOCATION, _key);
}

bool database_impl::readable_up_to(kind_tag<node_parameter>, std::uint32_t _key) const {
    return readable<node_parameter>(QVD_SOURCE_LOCATION, _key);
}

void database_impl::optimize_tables() {
    // Eight tables, optimised in this order; a table earlier in the list is optimised before a
    // later one is tried.
    static const std::vector<std::string> tables{
        "external_events", "zone_event_history",          "position_histories",     "activities",
        "heartbeats",      "vehicle_driver_associations", "nodes_obj_associations", "node_parameters_staging"};
    // Taken here: inside the lambda the location would name the lambda instead of this function.
    const libs::core::source_location here = QVD_SOURCE_LOCATION;
    // One wrapped run per table, so each statement is run and reported on its own.
    for (const std::string& table : tables) {
        // The trace and the done line stay inside the wrapping, as the statement does.
        const boost::optional<std::string> refusal = run(
            [&](mariadb::connection& _connection) {
                const auto trace = get_logger().enter_function_short(here, "Optimizing table " + table);
                // The whole answer is read for an error row before the lambda returns; a table
                // without one logs done.
                const boost::optional<std::string> error = error_row(*_connection.query("optimize table " + table));
                if (!error)
                    get_logger().debug("done");
                return error;
            },
            here);
        // The first refused table ends the loop: the tables after it in the list are not
        // optimised, and the exception carries the table and the server's message.
        if (refusal)
            throw libs::core::exception(*refusal, here);
    }
}

} // namespace qvd::runtime
