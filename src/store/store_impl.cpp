// The operations of the column store on its server: structure check, inserts, probes, refills.
#include "store/store_impl.hpp"

#include "records/row_name.hpp"
#include "store/count_text.hpp"
#include "store/kind.hpp"
#include "store/statement_text.hpp"

#include <core/exception.hpp>

#include <mariadb_client/account.hpp>
#include <mariadb_client/connection.hpp>
#include <mariadb_client/exceptions.hpp>
#include <mariadb_client/result_set.hpp>
#include <mariadb_client/transaction.hpp>

#include <mysqld_error.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <chrono>
#include <locale>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvd::store {

namespace {

// Lowers with a copy of the global locale. The SHOW COLUMNS answers are compared only after this,
// so the expected field, type and null texts of a table description match only when they are
// written in lower case.
std::string lower_case(const std::string& _text) { return boost::algorithm::to_lower_copy(_text, std::locale()); }

// Wraps a value in double quotes for the error messages below, so that an empty value or one with
// trailing spaces still shows as a distinct token.
std::string double_quoted(const std::string& _text) { return "\"" + _text + "\""; }

} // namespace

// The qvd_mariadb base is built and connects first. m_fence_lock is initialised after it, from the
// schema name turned into a string literal, so the body can put it into the GET_LOCK text.
column_store_impl::column_store_impl(const std::string& _host_name, const std::string& _user_name,
                                     const std::string& _password, const std::string& _schema, unsigned int _port,
                                     const libs::core::events_loop::signals_handle& _signals,
                                     const libs::core::logger& _logger, unsigned int _timeout_seconds,
                                     cancellation* _cancellation)
    : qvd_mariadb(_host_name, _user_name, _password, _schema, _port, _signals, _logger, "column store",
                  _timeout_seconds, _cancellation),
      m_fence_lock(string_literal(fence_lock_name(_schema))) {
    // Taken without waiting on every connect and reconnect: while an earlier session still holds
    // it, a probe ends that session first (fence_earlier_sessions). The link opened above is
    // closed so that the first statement connects again with it.
    m_account->set_option("@lomvera_fence", "GET_LOCK(" + m_fence_lock + ", 0)");
    m_connection->disconnect();
}

column_store_impl::~column_store_impl() = default;

// The text goes in as the argument of "%1%" and not as the format itself, so any percent sign it
// holds is printed as it is and not read as a placeholder.
void column_store_impl::log_warning(const std::string& _text) const { get_logger().warning("%1%") % _text; }

// Structure check

bool column_store_impl::check_columns(const table& _table, std::string& _err_str) const {
    // SHOW COLUMNS gives one row per column in the table's own column order. The loop below walks
    // those rows in step with _table.columns, so the expected columns must be listed in that same
    // order.
    const mariadb::result_set_ref result = query("SHOW COLUMNS FROM " + _table.name, QVD_SOURCE_LOCATION);
    // The count is checked before any name. For example, a table with 5 columns against a
    // description of 4 fails here, and no field is compared.
    if (result->row_count() != _table.columns.size()) {
        _err_str = "Table: " + _table.name + ", the number of columns does not match";
        return false;
    }
    for (const column& expected : _table.columns) {
        if (!result->next())
            break;
        // The first mismatch ends the check. Its message puts the server's value first and the
        // expected value second.
        const std::string field = lower_case(result->get_string("Field"));
        if (field != expected.field) {
            _err_str = "Table: " + _table.name + ", field names do not match: " + double_quoted(field) + ", " +
                       double_quoted(expected.field);
            return false;
        }
        // The Type column holds the full declared type text, such as datetime(3), so a length or
        // precision that differs is also a mismatch.
        const std::string type = lower_case(result->get_string("Type"));
        if (type != expected.type) {
            _err_str = "Table: " + _table.name + ", field: " + double_quoted(field) +
                       ": types do not match: " + double_quoted(type) + ", " + double_quoted(expected.type);
            return false;
        }
        // In a SHOW COLUMNS answer, Null is YES or NO. After lowering, expected.null must be "yes"
        // or "no".
        const std::string null = lower_case(result->get_string("Null"));
        if (null != expected.null) {
            _err_str = "Table: " + _table.name + ", field: " + double_quoted(field) +
                       ": null do not match: " + double_quoted(null) + ", " + double_quoted(expected.null);
            return false;
        }
    }
    // Reached only when every listed column matched in position, name, type and nullability.
    // _err_str is then left as it came in.
    return true;
}

// Checks nine tables in the listed order and throws the first mismatch found, so later tables are
// not looked at. err_str is shared because check_columns writes it only when it returns false.
void column_store_impl::check_structure() const {
    std::string err_str;
    for (const table* schema :
         {&positions_raw, &external_events, &zone_events, &zone_events_open, &sys_journal_staging,
          &vehicle_driver_associations, &vehicle_driver_associations_open, &heartbeats, &node_parameters}) {
        if (!check_columns(*schema, err_str))
            QVD_THROW(err_str);
    }
}

// The table name is passed through string_literal, so it is compared as data within the current
// database (DATABASE()).
bool column_store_impl::has_transactions(const std::string& _table) const {
    const auto trace = get_logger().enter_function_short(QVD_SOURCE_LOCATION, "");
    get_logger().debug("asking whether the engine of table %1% has transactions") % _table;
    // The LEFT JOIN still gives a row when the table's engine has no entry in ENGINES.
    // TRANSACTIONS is then NULL, and the answer stays false.
    const mariadb::result_set_ref result =
        query("SELECT t.ENGINE AS engine, e.TRANSACTIONS AS transactions FROM information_schema.TABLES t LEFT JOIN "
              "information_schema.ENGINES e ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = DATABASE() AND "
              "t.TABLE_NAME = " +
                  string_literal(_table),
              QVD_SOURCE_LOCATION);
    // Defaults for when no row comes back (no such table in this schema): the answer is false and
    // "--" is logged as the engine.
    bool transactions = false;
    std::string engine = "--";
    if (result->next()) {
        if (!result->get_is_null("engine"))
            engine = result->get_string("engine");
        // ENGINES.TRANSACTIONS holds YES, NO or NULL. Only YES, in any case, counts as having
        // transactions.
        if (!result->get_is_null("transactions"))
            transactions = lower_case(result->get_string("transactions")) == "yes";
    }
    get_logger().debug("engine %1%, result: %2%") % engine % transactions;
    return transactions;
}

// Inserts

std::size_t column_store_impl::packet_limit(libs::core::source_location _source_location) const {
    // A new session (a reconnect, perhaps to a server restarted with another limit) is asked again.
    if (m_max_allowed_packet == 0 || m_packet_link != m_connection->link_number()) {
        // The value is cast to SIGNED so that get_signed64 can read it.
        const mariadb::result_set_ref result =
            query("SELECT CAST(@@max_allowed_packet AS SIGNED) AS n", _source_location);
        // With no row the limit stays 0. The next call then asks the server again, and until then
        // both budgets are 0.
        m_max_allowed_packet = result->next() ? static_cast<std::size_t>(result->get_signed64("n")) : 0;
        // The link number is recorded with the value, so a reconnect is noticed by comparing it
        // with the current link.
        m_packet_link = m_connection->link_number();
    }
    return m_max_allowed_packet;
}

std::size_t column_store_impl::statement_budget(libs::core::source_location _source_location) const {
    const std::size_t limit = packet_limit(_source_location);
    // Clamped at zero so that a limit below insert_reserve cannot wrap around. For example,
    // 16777216 gives 16777216 - 1024 = 16776192 bytes for the INSERT text.
    return limit > insert_reserve ? limit - insert_reserve : 0;
}

std::size_t column_store_impl::count_budget(libs::core::source_location _source_location) const {
    const std::size_t limit = packet_limit(_source_location);
    // Same as statement_budget but with the 16-byte count_reserve. For example, 1048576 leaves
    // 1048560 bytes for a count statement.
    return limit > count_reserve ? limit - count_reserve : 0;
}

// Builds the INSERT text of the longest leading run of [_first, _last) that fits the statement
// budget into m_prepared. It returns that run's length, and prepared_text can then reuse the text
// for an insert of exactly that run.
template <class Record>
std::size_t column_store_impl::fitting(typename std::vector<Record>::const_iterator _first,
                                       typename std::vector<Record>::const_iterator _last,
                                       libs::core::source_location _source_location) const {
    const table& schema = kind<Record>::table;
    const std::size_t budget = statement_budget(_source_location);
    std::size_t first_size = 0;
    // The text is kept for the insert of these rows that follows.
    m_prepared.for_table = nullptr;
    // build_insert_text is given the budget as a ceiling. It reports the count of rows it took,
    // and first_size, the byte size reported for the first row when even that row does not fit.
    const std::size_t count = build_insert_text(m_prepared, schema, _first, _last, budget, first_size);
    // The text is marked reusable only when it holds at least one row. Together with the earlier
    // reset, this means a build that threw or took nothing never leaves an earlier batch's text
    // looking valid.
    if (count != 0) {
        m_prepared.for_table = &schema;
        m_prepared.first_record = &*_first;
    }
    // An empty range returns 0 without throwing. A non-empty range either returns at least 1 or
    // throws here, which is what lets insert_in_parts always move forward.
    if (count == 0 && _first != _last)
        throw libs::core::exception("The " + row_name(*_first) + " alone does not fit into one INSERT into table " +
                                        schema.name + ": " + std::to_string(first_size) +
                                        " bytes, the server's max_allowed_packet is " +
                                        std::to_string(m_max_allowed_packet),
                                    _source_location);
    // Logged only when the range had to be cut. For example, 6 of 10 rows would be logged as "6 of
    // 10 rows fit".
    if (count < static_cast<std::size_t>(_last - _first))
        get_logger().debug("%1% of %2% rows fit into one statement for table %3% (max_allowed_packet %4%)") % count %
            (_last - _first) % schema.name % m_max_allowed_packet;
    return count;
}

// Reuses the text built by fitting only for the same table, the same first record by address, and
// the same row count. Any other call rebuilds the text into the same buffer.
template <class Record>
const std::string& column_store_impl::prepared_text(typename std::vector<Record>::const_iterator _first,
                                                    typename std::vector<Record>::const_iterator _last) const {
    const table& schema = kind<Record>::table;
    prepared_insert& prepared = m_prepared;
    const bool same_place = prepared.for_table == &schema && _first != _last && prepared.first_record == &*_first &&
                            prepared.count == static_cast<std::size_t>(_last - _first);
    // Used once at most.
    prepared.for_table = nullptr;
    if (same_place) {
        // Other rows could since have come to the same place: the first and the last row must
        // still give the texts they gave.
        std::string scratch;
        // Both the first and the last row are rebuilt into scratch and compared with their
        // stretches of the kept text. When either differs, the code falls through to a full
        // rebuild.
        if (row_text_is(prepared.text, prepared.header_end, prepared.first_row_end, *_first, scratch) &&
            row_text_is(prepared.text, prepared.last_row_start, prepared.text.size(), *(_last - 1), scratch))
            return prepared.text;
    }
    // Built in the same buffer, which keeps its size from batch to batch.
    std::size_t first_size = 0;
    // npos lifts the size ceiling, so every row of the range goes in. Whether the result is too
    // long is decided afterwards by insert, against the budget.
    build_insert_text(prepared, schema, _first, _last, std::string::npos, first_size);
    return prepared.text;
}

// Refuses an empty range, gets the text (reused or built), checks its size against the budget,
// takes the fence, then sends the text. Each of these steps can throw, and none of them splits the
// batch.
template <class Record>
unsigned long long column_store_impl::insert(typename std::vector<Record>::const_iterator _first,
                                             typename std::vector<Record>::const_iterator _last,
                                             libs::core::source_location _source_location) const {
    const table& schema = kind<Record>::table;
    const auto trace = get_logger().enter_function_short(_source_location, "");
    // Without rows the text would end after VALUES; refuse it here instead of at the server.
    if (_first == _last)
        throw libs::core::exception("Cannot insert an empty batch into table " + schema.name, _source_location);
    // The row count is logged before the text is built, so the log shows the batch even when
    // building or sending it fails.
    get_logger().debug("inserting %1% rows into table %2%") % (_last - _first) % schema.name;
    const std::string& text = prepared_text<Record>(_first, _last);
    // Sent anyway, the server would only answer "Server has gone away".
    if (text.size() > statement_budget(_source_location))
        throw libs::core::exception("The INSERT of " + std::to_string(_last - _first) + " rows into table " +
                                        schema.name + " needs " + std::to_string(text.size()) +
                                        " bytes, more than the server's max_allowed_packet of " +
                                        std::to_string(m_max_allowed_packet) + " allows",
                                    _source_location);
    // A session that connected while an earlier one held the lock must not write before it took
    // the lock over: a restart's probe would not wait for an insert it cannot see.
    hold_fence(_source_location);
    // Keeps 0 only if run throws, and in that case the value is never returned.
    unsigned long long count = 0;
    try {
        // The server counts rows within this statement; the operator looks for the runtime row.
        count = run([&](mariadb::connection& _connection) { return _connection.execute(text); }, _source_location,
                    [&](const std::exception& _e) { return refused_record_text(_e.what(), schema, _first, _last); });
    } catch (...) {
        // The server may have been restarted with another limit: read it again next time.
        m_max_allowed_packet = 0;
        // The caught exception is rethrown as it is, after the cached limit has been cleared.
        throw;
    }
    get_logger().debug("result: %1%") % count;
    return count;
}

template <class Record>
unsigned long long column_store_impl::insert(const std::vector<Record>& _piece,
                                             libs::core::source_location _source_location) const {
    return insert<Record>(_piece.begin(), _piece.end(), _source_location);
}

template <class Record>
unsigned long long column_store_impl::insert_in_parts(const std::vector<Record>& _piece,
                                                      libs::core::source_location _source_location) const {
    // An empty piece is passed to insert, which throws "Cannot insert an empty batch". refill
    // therefore skips this call when it has no rows.
    if (_piece.empty())
        return insert(_piece, _source_location);
    unsigned long long count = 0;
    // Each step has fitting build the text for the longest run that fits, then insert sends that
    // same text, because the first address and the count match. For example, 10 rows where 6 fit
    // become [0,6) and then [6,10), if those 4 fit.
    for (auto first = _piece.begin(); first != _piece.end();) {
        // fitting returns at least 1 for a non-empty range or throws, so first always moves on and
        // the loop ends.
        const auto last = first + static_cast<std::ptrdiff_t>(fitting<Record>(first, _piece.end(), _source_location));
        count += insert<Record>(first, last, _source_location);
        first = last;
    }
    return count;
}

// The public operations name their kind; the kind's trait gives the table. The open tables are
// not journalled: they take as many statements as the limit needs.

unsigned long long column_store_impl::insert_positions_raw(const std::vector<position>& _piece) const {
    // Sends the whole piece as one statement. A piece over the budget throws in insert instead of
    // being split, and fitting_rows tells how many leading rows would fit.
    return insert(_piece, QVD_SOURCE_LOCATION);
}

unsigned long long column_store_impl::insert_external_events(const std::vector<external_event>& _piece) const {
    return insert(_piece, QVD_SOURCE_LOCATION);
}

unsigned long long column_store_impl::insert_zone_events(const std::vector<zone_event>& _piece) const {
    return insert(_piece, QVD_SOURCE_LOCATION);
}

unsigned long long column_store_impl::insert_zone_events_open(const std::vector<zone_event_open>& _piece) const {
    // The open tables go through insert_in_parts, so a piece of any size is sent as several
    // statements.
    return insert_in_parts(_piece, QVD_SOURCE_LOCATION);
}

unsigned long long column_store_impl::insert_sys_journal_staging(const std::vector<activity>& _piece) const {
    return insert(_piece, QVD_SOURCE_LOCATION);
}

unsigned long long column_store_impl::insert_vehicle_driver_associations(
    const std::vector<vehicle_driver_association>& _piece) const {
    return insert(_piece, QVD_SOURCE_LOCATION);
}

unsigned long long column_store_impl::insert_vehicle_driver_associations_open(
    const std::vector<vehicle_driver_association_open>& _piece) const {
    return insert_in_parts(_piece, QVD_SOURCE_LOCATION);
}

unsigned long long column_store_impl::insert_heartbeats(const std::vector<heartbeat>& _piece) const {
    return insert(_piece, QVD_SOURCE_LOCATION);
}

unsigned long long column_store_impl::insert_node_parameters(const node_parameters_vector& _piece) const {
    return insert(_piece, QVD_SOURCE_LOCATION);
}

// Statement size

template <class Record>
std::size_t column_store_impl::fitting(const std::vector<Record>& _piece,
                                       libs::core::source_location _source_location) const {
    // The whole vector is passed, so the count is of its leading rows, and the text built for them
    // stays in m_prepared.
    return fitting<Record>(_piece.begin(), _piece.end(), _source_location);
}

// Leaves the built INSERT in m_prepared. A following insert of exactly those leading rows of the
// same vector sends it without building it again.
std::size_t column_store_impl::fitting_rows(const std::vector<position>& _piece) const {
    return fitting(_piece, QVD_SOURCE_LOCATION);
}

std::size_t column_store_impl::fitting_rows(const std::vector<external_event>& _piece) const {
    return fitting(_piece, QVD_SOURCE_LOCATION);
}

std::size_t column_store_impl::fitting_rows(const std::vector<zone_event>& _piece) const {
    return fitting(_piece, QVD_SOURCE_LOCATION);
}

std::size_t column_store_impl::fitting_rows(const std::vector<activity>& _piece) const {
    return fitting(_piece, QVD_SOURCE_LOCATION);
}

std::size_t column_store_impl::fitting_rows(const std::vector<vehicle_driver_association>& _piece) const {
    return fitting(_piece, QVD_SOURCE_LOCATION);
}

std::size_t column_store_impl::fitting_rows(const std::vector<heartbeat>& _piece) const {
    return fitting(_piece, QVD_SOURCE_LOCATION);
}

std::size_t column_store_impl::fitting_rows(const node_parameters_vector& _piece) const {
    return fitting(_piece, QVD_SOURCE_LOCATION);
}

// Presence checks

mariadb::result_set_ref column_store_impl::probe_query(const std::string& _query, const std::string& _table,
                                                       bool _may_be_missing,
                                                       libs::core::source_location _source_location) const {
    try {
        // Sent straight on the connection and not through run, so each failure is turned into the
        // exceptions below and is not retried here.
        return m_connection->query(_query);
    } catch (const mariadb::exception::connection& e) {
        // ER_NO_SUCH_TABLE is the server's error for a table that does not exist. It is only
        // tolerated when _may_be_missing. Any other server error, or a missing table that is not
        // allowed to be missing, becomes a core exception.
        if (!_may_be_missing || e.error_id() != ER_NO_SUCH_TABLE)
            throw libs::core::exception(failure_text(e), _source_location);
        // The flag is static, so it is shared by every instance and every table in the process.
        // The warning appears once per process and names only the first table found missing.
        static std::once_flag logged;
        std::call_once(logged, [&] {
            get_logger().warning("table %1% does not exist in the column store: a row is not looked for there") %
                _table;
        });
        // A null result tells found_in and count_rows that the table does not exist.
        return nullptr;
    } catch (const std::exception& e) {
        // Any other failure, such as a lost connection, is rethrown as a core exception carrying
        // the caller's source location.
        throw libs::core::exception(failure_text(e), _source_location);
    }
}

bool column_store_impl::found_in(const std::string& _query, const std::string& _table, bool _may_be_missing,
                                 libs::core::source_location _source_location) const {
    const mariadb::result_set_ref result = probe_query(_query, _table, _may_be_missing, _source_location);
    // A missing table (a null result) counts as not found. Otherwise any row at all means present,
    // since the presence query has LIMIT 1.
    return result && result->row_count() != 0;
}

template <class Record>
bool column_store_impl::presence(const std::string& _table, const Record& _record,
                                 libs::core::source_location _source_location) const {
    const auto trace = get_logger().enter_function_short(_source_location, "");
    // presence_time is a member pointer from the kind's trait. It picks the record's time field
    // for the log line.
    get_logger().debug("checking presence of row with ts = %1% in table %2%") % _record.*kind<Record>::presence_time %
        _table;
    // Taken before either query, so that both probes run in a session that holds the fence lock.
    hold_fence(_source_location);
    // The table that was named must exist, so a missing table here is an error and not "not
    // found".
    bool found = found_in(make_presence_query(_table, _record), _table, false, _source_location);
    // The table rows move on to is not the daemon's and may not exist.
    const char* const next_table = kind<Record>::next_table;
    if (!found && next_table != nullptr)
        found = found_in(make_presence_query(next_table, _record), next_table, true, _source_location);
    get_logger().debug("result: %1%") % found;
    return found;
}

// Each overload only picks its record kind. presence does the work through that kind's trait.
bool column_store_impl::check_presence(const std::string& _table, const position& _record) const {
    return presence(_table, _record, QVD_SOURCE_LOCATION);
}

bool column_store_impl::check_presence(const std::string& _table, const external_event& _record) const {
    return presence(_table, _record, QVD_SOURCE_LOCATION);
}

bool column_store_impl::check_presence(const std::string& _table, const zone_event& _record) const {
    return presence(_table, _record, QVD_SOURCE_LOCATION);
}

bool column_store_impl::check_presence(const std::string& _table, const activity& _record) const {
    return presence(_table, _record, QVD_SOURCE_LOCATION);
}

bool column_store_impl::check_presence(const std::string& _table, const vehicle_driver_association& _record) const {
    return presence(_table, _record, QVD_SOURCE_LOCATION);
}

bool column_store_impl::check_presence(const std::string& _table, const heartbeat& _record) const {
    return presence(_table, _record, QVD_SOURCE_LOCATION);
}

bool column_store_impl::check_presence(const std::string& _table, const node_parameter& _record) const {
    return presence(_table, _record, QVD_SOURCE_LOCATION);
}

// Counts

std::vector<std::size_t> column_store_impl::count_rows(const std::string& _table, const count_plan& _plan,
                                                       std::vector<std::size_t>& _rows, const bool _may_be_missing,
                                                       libs::core::source_location _source_location) const {
    // Read once per call. Every statement that for_each_count_statement builds for this table must
    // fit within it.
    const std::size_t budget = count_budget(_source_location);
    // Sends one count statement and adds its answer to _rows. It returns false only when the table
    // is missing and _may_be_missing allows that, and true once the answer has been added.
    const auto send = [&](const count_statement& _statement) {
        // A steady clock is used, so a wall-clock change while the statement runs does not distort
        // the measured time.
        const auto started = std::chrono::steady_clock::now();
        mariadb::result_set_ref result;
        try {
            result = probe_query(_statement.text, _table, _may_be_missing, _source_location);
        } catch (const libs::core::exception& e) {
            // A statement's time grows with the rows at its records' times, not with its records:
            // only a larger timeout lets such a table be counted.
            const auto ran =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
            // duration_cast truncates to whole seconds. A failure after 29.9 s with a 30 s timeout
            // counts as 29 s, so it is rethrown unchanged, and only runs that reached the timeout
            // get the longer message.
            if (ran < timeout())
                throw;
            throw libs::core::exception(
                e.get_string_error() + "; a statement counting " + std::to_string(_statement.probes.size()) +
                    " records, about one pass over the rows of table " + _table + " at their times, ran " +
                    std::to_string(ran.count()) + " s: system.database_timeout (" + std::to_string(timeout().count()) +
                    " s) must be longer than such a pass",
                _source_location);
        }
        // The table is missing and is allowed to be: nothing is added for this statement.
        if (!result)
            return false;
        try {
            // An ungrouped statement answers one count in column 0. It is added to the statement's
            // first probe, and an answer with no row adds nothing.
            if (!_statement.grouped) {
                if (result->next())
                    _rows[_statement.probes.front()] += static_cast<std::size_t>(result->get_signed64(0));
                return true;
            }
            // A row of the answer gives back the forms of the probe it matched, byte for byte, the
            // NULL mask last.
            const auto count_column = static_cast<mariadb::u32>(_plan.columns.size() + 1);
            std::vector<std::string> forms(count_column);
            while (result->next()) {
                for (mariadb::u32 i = 0; i < count_column; ++i)
                    forms[i] = result->get_string(i);
                // The forms are turned back into the probe's key and looked up in probe_of_key,
                // which the plan built.
                const auto probe = _plan.probe_of_key.find(probe_key(forms));
                if (probe == _plan.probe_of_key.end())
                    throw std::logic_error("a row counted in table " + _table + " matches none of its probes");
                // Uses += so that counts from the kind's next table, counted into the same vector,
                // add to those of the first table.
                _rows[probe->second] += static_cast<std::size_t>(result->get_signed64(count_column));
            }
        } catch (const std::exception& e) {
            throw libs::core::exception(failure_text(e), _source_location);
        }
        return true;
    };
    // Returns the probe indexes that for_each_count_statement reports as not sent within the
    // budget.
    return for_each_count_statement(_table, _plan, budget, send);
}

// Counts each record's matching rows in _table and in the kind's next table, if it has one.
// Records whose probe could not be sent are listed in not_looked_for instead of getting a count.
template <class Record>
presence_count column_store_impl::counts(const std::string& _table, const std::vector<Record>& _batch,
                                         libs::core::source_location _source_location) const {
    const auto trace = get_logger().enter_function_short(_source_location, "");
    get_logger().debug("counting the rows of %1% records in table %2%") % _batch.size() % _table;
    // Records alike match the same rows: counted once.
    const count_plan plan = make_count_plan(_batch);
    // One zeroed counter per probe and not per record, so records that are alike share one count.
    std::vector<std::size_t> rows(plan.probes.size());
    hold_fence(_source_location);
    // The named table must exist (false). The next table may be missing (true) and then adds
    // nothing.
    std::vector<std::size_t> unsent = count_rows(_table, plan, rows, false, _source_location);
    // The table rows move on to is not the daemon's and may not exist.
    if (const char* const next_table = kind<Record>::next_table) {
        const std::vector<std::size_t> more = count_rows(next_table, plan, rows, true, _source_location);
        unsent.insert(unsent.end(), more.begin(), more.end());
    }
    // The unsent probes of both tables are merged into a set, so a probe left unsent in both
    // appears once and is found quickly.
    const std::set<std::size_t> unsent_probes(unsent.begin(), unsent.end());
    presence_count result;
    // resize value-initialises every count to 0. A record that was not looked for keeps 0 there
    // and is told apart only by its index in not_looked_for.
    result.rows.resize(_batch.size());
    std::size_t found = 0;
    // For example, with 4 records where the first and third are alike, probe_of_record is
    // [0,1,0,2]. If probe 2 was unsent, not_looked_for is [3], and records 0 and 2 both get
    // rows[0].
    for (std::size_t i = 0; i < _batch.size(); ++i) {
        const std::size_t probe = plan.probe_of_record[i];
        if (unsent_probes.count(probe) != 0) {
            result.not_looked_for.push_back(i);
            continue;
        }
        result.rows[i] = rows[probe];
        // Counts records and not probes, so alike records that are present each add one to the
        // logged number.
        found += result.rows[i] != 0;
    }
    get_logger().debug("result: %1% of %2% records found, %3% not looked for") % found % _batch.size() %
        result.not_looked_for.size();
    return result;
}

// Each overload only picks its record kind. counts does the work through that kind's trait.
presence_count column_store_impl::count_present(const std::string& _table, const std::vector<position>& _batch) const {
    return counts(_table, _batch, QVD_SOURCE_LOCATION);
}

presence_count column_store_impl::count_present(const std::string& _table,
                                                const std::vector<external_event>& _batch) const {
    return counts(_table, _batch, QVD_SOURCE_LOCATION);
}

presence_count column_store_impl::count_present(const std::string& _table,
                                                const std::vector<zone_event>& _batch) const {
    return counts(_table, _batch, QVD_SOURCE_LOCATION);
}

presence_count column_store_impl::count_present(const std::string& _table, const std::vector<activity>& _batch) const {
    return counts(_table, _batch, QVD_SOURCE_LOCATION);
}

presence_count column_store_impl::count_present(const std::string& _table,
                                                const std::vector<vehicle_driver_association>& _batch) const {
    return counts(_table, _batch, QVD_SOURCE_LOCATION);
}

presence_count column_store_impl::count_present(const std::string& _table, const std::vector<heartbeat>& _batch) const {
    return counts(_table, _batch, QVD_SOURCE_LOCATION);
}

presence_count column_store_impl::count_present(const std::string& _table, const node_parameters_vector& _batch) const {
    return counts(_table, _batch, QVD_SOURCE_LOCATION);
}

// Truncation

unsigned long long column_store_impl::truncate_table(const std::string& _table) const {
    const auto trace = get_logger().enter_function_short(QVD_SOURCE_LOCATION, "");
    get_logger().debug("truncating table %1%") % _table;
    // Goes through the base's execute, not probe_query, so a table that does not exist is an error
    // here. The returned number is whatever execute reports for TRUNCATE.
    const unsigned long long count = execute("TRUNCATE TABLE " + _table, QVD_SOURCE_LOCATION);
    get_logger().debug("result: %1%") % count;
    return count;
}

// Opens the transaction, deletes every row, inserts the new rows in as many statements as the
// limit needs, and commits. A throw at any step leaves commit unreached.
template <class Record>
unsigned long long column_store_impl::refill(const std::vector<Record>& _rows,
                                             libs::core::source_location _source_location) const {
    const table& schema = kind<Record>::table;
    const auto trace = get_logger().enter_function_short(_source_location, "");
    get_logger().debug("refilling table %1% with %2% rows") % schema.name % _rows.size();
    // TRUNCATE would commit at once and leave the table empty when a row is then refused; a DELETE
    // inside the transaction is undone with the insert. The transaction never reconnects, so no
    // statement of it can land on a new session outside it.
    const mariadb::transaction_ref transaction = run(
        [](mariadb::connection& _connection) {
            return _connection.create_transaction(mariadb::isolation::read_committed, false);
        },
        _source_location);
    // The number of rows deleted is kept only for the debug line. The method returns the number
    // inserted.
    const unsigned long long deleted = execute("DELETE FROM " + schema.name, _source_location);
    // The empty case is kept away from insert_in_parts, which would throw on it, so a refill with
    // no rows just empties the table.
    const unsigned long long count = _rows.empty() ? 0 : insert_in_parts(_rows, _source_location);
    // Commit goes through run like the transaction's creation, so a failure there comes out as
    // this class's exceptions.
    run([&](mariadb::connection&) { transaction->commit(); }, _source_location);
    get_logger().debug("result: %1% rows replaced by %2%") % deleted % count;
    return count;
}

// The open tables are the two that refill serves, each in its own transaction.
unsigned long long column_store_impl::refill_zone_events_open(const std::vector<zone_event_open>& _rows) const {
    return refill(_rows, QVD_SOURCE_LOCATION);
}

unsigned long long column_store_impl::refill_vehicle_driver_associations_open(
    const std::vector<vehicle_driver_association_open>& _rows) const {
    return refill(_rows, QVD_SOURCE_LOCATION);
}

} // namespace qvd::store
