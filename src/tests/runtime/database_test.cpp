/*
 * Integration tests for the runtime database layer, run against a shared MariaDB server. Each test
 * fills a freshly loaded schema with rows through raw SQL, then calls the read, delete, index,
 * optimise, purge or key-query methods of database_impl. It checks the returned records, the rows
 * left in the table and the lines the captured logger received; one test also checks the exact
 * statement texts in the server's general log. The fixture builds the schema, logger, signal watch
 * and database in SetUp and releases them in reverse order in TearDown, and its helpers read ids
 * and index names straight from the server so that checks never depend on the code under test.
 */
#include "db_test_support.hpp"

#include "runtime/database_impl.hpp"
#include "runtime/kind.hpp"
#include "runtime/statement_text.hpp"

#include <core/exception.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using qvd::db_test::captured_logger;
using qvd::db_test::log_time;
using qvd::db_test::signal_watch;
using qvd::test_support::query_sql;
using qvd::test_support::query_value;
using qvd::test_support::run_sql;
using qvd::test_support::shared_mariadb;
using qvd::test_support::test_database_name;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The time of a UTC text as a timestamp.
qvd::timestamp utc(const std::string& _text) {
    // Parses a "YYYY-MM-DD HH:MM:SS[.mmm]" text by fixed character offsets, with no validation;
    // tm_year counts from 1900 and tm_mon from zero, so "2024-05-01 08:00:00.125" gives year 124,
    // month 4, day 1 and 125 ms.
    std::tm fields{};
    fields.tm_year = std::stoi(_text.substr(0, 4)) - 1900;
    fields.tm_mon = std::stoi(_text.substr(5, 2)) - 1;
    fields.tm_mday = std::stoi(_text.substr(8, 2));
    fields.tm_hour = std::stoi(_text.substr(11, 2));
    fields.tm_min = std::stoi(_text.substr(14, 2));
    fields.tm_sec = std::stoi(_text.substr(17, 2));
    // Milliseconds are read only when the text goes past the seconds, taking the three characters
    // after the point; texts without a fraction give 0 ms, so "2024-01-01 00:00:01" and
    // "2024-01-01 00:00:01.000" compare equal.
    const unsigned ms = _text.size() > 20 ? static_cast<unsigned>(std::stoi(_text.substr(20, 3))) : 0;
    // timegm reads the fields as UTC rather than local time, so the expected timestamps do not
    // depend on the time zone of the machine running the tests.
    return qvd::timestamp(timegm(&fields), ms);
}

// Fixture giving each test its own schema on the shared server plus a database_impl bound to it;
// tests seed rows with sql() and inspect the server directly with ids() and indexes().
class runtime_database : public ::testing::Test {
protected:
    // The objects are built in dependency order: the signal watch takes the logger's handle, and
    // the database takes the watch handle and the logger, so each is created after what it uses.
    void SetUp() override {
        LOMVERA_REQUIRE_MARIADB();
        // A fresh schema name with the given prefix is loaded with the runtime tables; the
        // returned name is kept in m_schema and every helper query runs inside it.
        m_schema = qvd::db_test::load_runtime_database(test_database_name("lomvera_db_rt_"));
        m_logger = std::make_unique<captured_logger>();
        m_watch = std::make_unique<signal_watch>(m_logger->get());
        const auto& server = shared_mariadb();
        m_database = std::make_unique<qvd::runtime::database_impl>(server.host, server.user, server.password, m_schema,
                                                                   server.port, m_watch->handle(), m_logger->get());
    }

    // Released in reverse order of construction, so the database is gone before the watch and
    // logger whose handles it was given.
    void TearDown() override {
        m_database.reset();
        m_watch.reset();
        m_logger.reset();
    }

    // Runs one or more statements in the test's schema through the test-support helper, not
    // through database_impl, so test data and later changes never depend on the code under test.
    void sql(const std::string& _sql) const { run_sql(shared_mariadb(), _sql, m_schema); }

    // Reads the id column as text in the server's ascending id order; a NULL id shows as "NULL",
    // and ids beyond the signed 64-bit range compare as written without any conversion.
    std::vector<std::string> ids(const std::string& _table) const {
        std::vector<std::string> result;
        for (const auto& row : query_sql(shared_mariadb(), "SELECT id FROM " + _table + " ORDER BY id", m_schema))
            result.push_back(row.at(0).value_or("NULL"));
        return result;
    }

    // Lists the index names of one table in the current schema; DISTINCT folds a multi-column
    // index into one entry, and the table name is spliced into the text, so callers pass only
    // literal table names.
    std::vector<std::string> indexes(const std::string& _table) const {
        std::vector<std::string> result;
        for (const auto& row : query_sql(shared_mariadb(),
                                         "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                                         "table_schema = DATABASE() AND table_name = '" +
                                             _table + "'",
                                         m_schema))
            result.push_back(row.at(0).value_or(""));
        // Sorted in byte order so comparisons do not depend on the server's row order; "PRIMARY"
        // in capitals sorts ahead of the lowercase index names.
        std::sort(result.begin(), result.end());
        return result;
    }

    // One state of a kind's table, reached from the one before by _sql, and what the checks after
    // a set-aside journal say of it; whether the read holds a readable row back by the clock alone.
    template <class Record>
    struct key_case {
        const char* what;
        // Run before the case's checks, on whatever rows the earlier cases left; an empty text
        // runs nothing and checks the same state with another bound.
        std::string sql;
        qvd::runtime::key_of<Record> bound;
        // The expected result of highest_key; none stands for an empty table.
        boost::optional<qvd::runtime::key_of<Record>> highest;
        bool readable;
        // Set where readable_up_to reports a row the kind's read does not give yet, such as an
        // association whose removal time is still ahead of the server clock.
        bool held_by_clock = false;
    };

    // Runs the cases in order; in each, readable_up_to also agrees with what the kind's read gives
    // but for the rows its clock holds back.
    template <class Record>
    void check_keys(const std::vector<key_case<Record>>& _cases) const {
        using facts = qvd::runtime::kind<Record>;
        // Bound as the base interface so facts::read, a pointer to a member of
        // qvd::runtime::database, can be applied to it with ".*".
        const qvd::runtime::database& database = *m_database;
        for (const key_case<Record>& c : _cases) {
            SCOPED_TRACE(std::string(facts::table) + ": " + c.what);
            // Cases are cumulative: each one's SQL changes the state left by those before, so
            // reordering them changes what every later case expects.
            if (!c.sql.empty())
                sql(c.sql);
            EXPECT_EQ(database.highest_key(qvd::runtime::kind_tag<Record>{}), c.highest);
            EXPECT_EQ(database.readable_up_to(qvd::runtime::kind_tag<Record>{}, c.bound), c.readable);
            // A limit of 1000 is far above any row count these cases build, so the read returns
            // every row it would give.
            const std::vector<Record> read = (database.*facts::read)(1000);
            // The read must hold a record with a key at most the bound exactly when readable_up_to
            // says so and the clock does not hold it back; for a removal an hour ahead, readable
            // is true, held_by_clock is true, and no such record is expected.
            EXPECT_EQ(std::any_of(read.begin(), read.end(),
                                  [&](const Record& _record) { return facts::key(_record) <= c.bound; }),
                      c.readable && !c.held_by_clock)
                << "the kind's read";
        }
    }

    ::testing::AssertionResult logged(const std::string& _text) const {
        // wait_for from the test-support logger decides success; on failure the message lists
        // every captured line so the mismatch can be seen in the output.
        if (m_logger->wait_for(_text))
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "no line with \"" << _text << "\" among:";
        for (const auto& line : m_logger->lines())
            failure << "\n  " << line;
        return failure;
    }

    // Name of this test's schema, filled in SetUp and passed to every helper query.
    std::string m_schema;
    std::unique_ptr<captured_logger> m_logger;
    std::unique_ptr<signal_watch> m_watch;
    // Held by pointer so SetUp can build it only after the schema, logger and watch exist, and
    // TearDown can release it first.
    std::unique_ptr<qvd::runtime::database_impl> m_database;
};

// Column list shared by the position tests; each appends VALUES tuples with all eighteen columns
// in this order.
const char* const insert_positions =
    "INSERT INTO position_histories (id, trackable_id, obj_uid, mac_address, ts, x, y, z, sublocation_uid, fom, "
    "sfsn, slvr_mode, edge_corr, pe_dims, type, project_uid, inactive, to_type_id) VALUES ";

// Three rows cover every field set, most fields NULL or empty, and a NULL trackable_id, which the
// read's WHERE clause leaves out.
TEST_F(runtime_database, reads_positions_with_every_field) {
    sql(std::string(insert_positions) +
        "(10, 1, 'obj-1', '00:aa', '2024-05-01 08:00:00.125', 1200, -340, -1, 'area-1', 3, 17, 'auto', -1, 2, "
        "'uwb', 'prj-1', 1, 5),"
        "(11, 2, NULL, NULL, '2024-05-01 08:00:01.000', NULL, NULL, NULL, '', NULL, NULL, '', NULL, NULL, NULL, "
        "NULL, NULL, NULL),"
        "(12, NULL, 'obj-9', NULL, '2024-05-01 08:00:02.000', 0, 0, 0, 'area-2', NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL)");

    // A limit above the three rows, so any row missing from the result was filtered rather than
    // cut off by LIMIT.
    const auto positions = m_database->get_positions(10);

    // The row without a trackable id is not moved.
    ASSERT_EQ(positions.size(), 2u);
    // Row 10 sets every column, so each field of the record is checked against its column,
    // negative coordinates included.
    const qvd::position& full = positions[0];
    EXPECT_EQ(full.id, 10);
    EXPECT_EQ(full.trackable_id, 1);
    EXPECT_EQ(full.trackable_uid, "obj-1");
    EXPECT_EQ(full.mac_address, std::string("00:aa"));
    EXPECT_EQ(full.ts, utc("2024-05-01 08:00:00.125"));
    EXPECT_EQ(full.x, 1200);
    EXPECT_EQ(full.y, -340);
    EXPECT_EQ(full.z, -1);
    EXPECT_EQ(full.area_uid, "area-1");
    EXPECT_EQ(full.fom, 3);
    EXPECT_EQ(full.sfsn, 17);
    EXPECT_EQ(full.slvr_mode, std::string("auto"));
    EXPECT_EQ(full.edge_corr, -1);
    EXPECT_EQ(full.pe_dims, 2);
    EXPECT_EQ(full.type, std::string("uwb"));
    EXPECT_EQ(full.project_uid, std::string("prj-1"));
    EXPECT_EQ(full.inactive, short{1});
    EXPECT_EQ(full.to_type_id, 5);

    // Row 11 mixes NULLs and empty texts, to show which fields become none and which keep an empty
    // value.
    const qvd::position& sparse = positions[1];
    EXPECT_EQ(sparse.id, 11);
    EXPECT_EQ(sparse.trackable_uid, ""); // NULL uid reads as empty text
    EXPECT_FALSE(sparse.mac_address);
    EXPECT_FALSE(sparse.x);
    EXPECT_FALSE(sparse.fom);
    EXPECT_EQ(sparse.slvr_mode, std::string("")); // an empty text is not NULL
    EXPECT_FALSE(sparse.edge_corr);
    EXPECT_FALSE(sparse.inactive);
    EXPECT_FALSE(sparse.to_type_id);

    // The logger prints a header naming the method, then indented lines; first and last ts come
    // from the returned records, so row 12, which is filtered out, does not appear.
    EXPECT_TRUE(logged("qvd::runtime::database_impl::get_positions: "));
    EXPECT_TRUE(logged("    | loading data from table position_histories"));
    EXPECT_TRUE(logged("    | done, size = 2, first ts =  " + log_time("2024-05-01 08:00:00.125") +
                       ", last ts =  " + log_time("2024-05-01 08:00:01.000")));
}

// Three rows in one table show that the limit caps the batch at each size, down to zero.
TEST_F(runtime_database, position_limit_bounds_the_batch) {
    sql(std::string(insert_positions) +
        "(1, 1, 'a', NULL, '2024-01-01 00:00:01', NULL, NULL, NULL, 's', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL),"
        "(2, 1, 'a', NULL, '2024-01-01 00:00:02', NULL, NULL, NULL, 's', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL),"
        "(3, 1, 'a', NULL, '2024-01-01 00:00:03', NULL, NULL, NULL, 's', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL)");

    EXPECT_EQ(m_database->get_positions(2).size(), 2u);
    const auto one = m_database->get_positions(1);
    ASSERT_EQ(one.size(), 1u);
    // With a single record its time is both the first and the last in the summary line.
    EXPECT_TRUE(logged("done, size = 1, first ts =  " + log_time("2024-01-01 00:00:01.000") +
                       ", last ts =  " + log_time("2024-01-01 00:00:01.000")));
    EXPECT_TRUE(m_database->get_positions(0).empty());
    // An empty batch logs "--" in place of both times.
    EXPECT_TRUE(logged("done, size = 0, first ts = --, last ts = --"));
    // A limit far above the rows present reserves room only for those.
    EXPECT_EQ(m_database->get_positions(4294967295u).size(), 3u);
}

// Each case seeds rows the read must refuse; the thrown exception's text must carry the reason
// and, in parentheses, the table, row id and column, while what() must carry a
// "database_impl.cpp:" location.
TEST_F(runtime_database, a_refused_row_is_named_in_the_failure) {
    struct case_t {
        const char* name;
        std::string rows;
        std::function<void(const qvd::runtime::database&)> read;
        std::vector<std::string> expected;
    };
    const std::vector<case_t> cases{
        {"NULL time of a position",
         std::string(insert_positions) +
             "(20, 1, 'a', NULL, '2024-01-01 00:00:01', NULL, NULL, NULL, 's', NULL, NULL, NULL, NULL, NULL, NULL, "
             "NULL, NULL, NULL),"
             "(21, 1, 'a', NULL, NULL, NULL, NULL, NULL, 's', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
         [](const qvd::runtime::database& _db) { _db.get_positions(10); },
         {"invalid date format", " (table position_histories, row id 21, column ts)"}},
        {"zero date of a position",
         "SET SESSION sql_mode = ''; DELETE FROM position_histories; " + std::string(insert_positions) +
             "(-22, 1, 'a', NULL, '0000-00-00 00:00:00', NULL, NULL, NULL, 's', NULL, NULL, NULL, NULL, NULL, NULL, "
             "NULL, NULL, NULL)",
         [](const qvd::runtime::database& _db) { _db.get_positions(10); },
         {"Invalid date time: 0000-00-00T00:00:00.000", " (table position_histories, row id -22, column ts)"}},
        {"NULL creation time of an activity",
         "INSERT INTO activities (id, created_at, created_by, action, object) VALUES (5, NULL, 'u', 'a', 'o')",
         [](const qvd::runtime::database& _db) { _db.get_activities(10); },
         {"invalid date format", " (table activities, row id 5, column created_at)"}},
        {"heartbeat flags wider than 32 bits",
         "INSERT INTO heartbeats (id, ts, flags_raw) VALUES (7, '2024-01-01 00:00:00', 'ffffffff'), "
         "(8, '2024-01-01 00:00:01', '100000000')",
         [](const qvd::runtime::database& _db) { _db.get_heartbeats(10); },
         {"flags_raw 4294967296 does not fit in 32 bits", " (table heartbeats, row id 8, column flags_raw)"}},
        {"NULL leave time of a zone event",
         "INSERT INTO zone_event_history (id, uid, related_event, `action`, obj_uid, created_at) VALUES "
         "(1, 'e1', NULL, 'enter', 'o', '2024-01-01 00:00:00'), (2, 'l1', 'e1', 'leave', 'o', NULL)",
         [](const qvd::runtime::database& _db) { _db.get_zone_events(10); },
         {"invalid date format", " (table zone_event_history, enter row id 1, leave row id 2, column leave_time)"}},
    };
    // Rows accumulate across cases; each read touches only its own table, so rows left by earlier
    // cases in other tables do not interfere.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        sql(c.rows);
        try {
            c.read(*m_database);
            // ADD_FAILURE rather than FAIL so the remaining cases still run when one read does not
            // throw.
            ADD_FAILURE() << "the read did not fail";
        } catch (const qvd::libs::core::exception& e) {
            for (const auto& part : c.expected)
                EXPECT_THAT(e.get_string_error(), HasSubstr(part));
            // what() carries the source location, while get_string_error() carries only the
            // message.
            EXPECT_THAT(e.what(), HasSubstr("database_impl.cpp:"));
        }
    }
}

// Dropping the table makes the read's query fail on the server.
TEST_F(runtime_database, a_failing_query_keeps_the_server_text) {
    sql("DROP TABLE external_events");
    try {
        m_database->get_external_events(5);
        FAIL() << "the read did not fail";
    } catch (const qvd::libs::core::exception& e) {
        // The error text must equal the server's message exactly, with the schema-qualified table
        // name and nothing added around it.
        EXPECT_EQ(e.get_string_error(), "Table '" + m_schema + ".external_events' doesn't exist");
    }
}

// Rows 1 and 2 form a stay with every lookup present, rows 3 and 4 a stay with no lookups, row 5 a
// leave row whose related enter row is absent, and row 6 an enter row not yet left.
TEST_F(runtime_database, reads_closed_and_open_zone_events) {
    sql("INSERT INTO tags (uid, name) VALUES ('prj-1', 'Project One');"
        "INSERT INTO sublocations (uid, name) VALUES ('area-1', 'Hall A');"
        "INSERT INTO zones (uid, name) VALUES ('zone-1', 'Entrance');"
        "INSERT INTO trackable_objects (uid, name) VALUES ('obj-1', 'Forklift 7');"
        "INSERT INTO zone_event_history (id, uid, related_event, `action`, obj_uid, sublocation_uid, zone_uid, "
        "zone_type_name, project_uid, created_at, duration, x, y, z) VALUES "
        "(1, 'ze-1', NULL, 'enter', 'obj-1', 'area-1', 'zone-1', 'entrance', 'prj-1', '2024-05-01 07:59:00.000', "
        "NULL, -5, 6, 7),"
        "(2, 'ze-2', 'ze-1', 'leave', 'obj-1', 'area-1', 'zone-1', 'entrance', 'prj-1', '2024-05-01 08:04:30.500', "
        "330, 8, -9, 10),"
        "(3, 'ze-3', NULL, 'enter', 'obj-x', NULL, NULL, NULL, NULL, '2024-05-01 09:00:00.000', NULL, NULL, NULL, "
        "NULL),"
        "(4, 'ze-4', 'ze-3', 'leave', 'obj-x', NULL, NULL, NULL, NULL, '2024-05-01 09:01:00.000', NULL, NULL, NULL, "
        "NULL),"
        "(5, 'ze-5', 'ze-missing', 'leave', 'obj-1', NULL, NULL, NULL, NULL, '2024-05-01 09:02:00.000', 1, NULL, "
        "NULL, NULL),"
        "(6, 'ze-6', NULL, 'enter', 'obj-1', 'area-1', 'zone-1', 'entrance', 'prj-1', '2024-05-01 10:00:00.250', "
        "NULL, 1, 2, 3)");

    const auto closed = m_database->get_zone_events(10);
    // The leave row whose enter row is missing is not a closed stay.
    ASSERT_EQ(closed.size(), 2u);
    // Times and coordinates come from both rows of the pair (enter from the first, leave from the
    // second), the duration comes from the leave row, and the names come from LEFT JOINs on the
    // enter row's uids.
    const qvd::zone_event& named = closed[0];
    EXPECT_EQ(named.id_enter, 1);
    EXPECT_EQ(named.id_leave, 2);
    EXPECT_EQ(named.enter_time, utc("2024-05-01 07:59:00.000"));
    EXPECT_EQ(named.leave_time, utc("2024-05-01 08:04:30.500"));
    EXPECT_EQ(named.x_enter, -5);
    EXPECT_EQ(named.y_enter, 6);
    EXPECT_EQ(named.z_enter, 7);
    EXPECT_EQ(named.x_leave, 8);
    EXPECT_EQ(named.y_leave, -9);
    EXPECT_EQ(named.z_leave, 10);
    EXPECT_EQ(named.duration, 330);
    EXPECT_EQ(named.trackable_uid, "obj-1");
    EXPECT_EQ(named.trackable_name, std::string("Forklift 7"));
    EXPECT_EQ(named.area_uid, std::string("area-1"));
    EXPECT_EQ(named.area_name, std::string("Hall A"));
    EXPECT_EQ(named.zone_uid, std::string("zone-1"));
    EXPECT_EQ(named.zone_name, std::string("Entrance"));
    EXPECT_EQ(named.zone_type_name, std::string("entrance"));
    EXPECT_EQ(named.project_uid, std::string("prj-1"));
    EXPECT_EQ(named.project_name, std::string("Project One"));

    // No tags, sub-location, zone or trackable object match this stay, so every joined name reads
    // as none, as do its NULL columns.
    const qvd::zone_event& unnamed = closed[1];
    EXPECT_EQ(unnamed.id_enter, 3);
    EXPECT_EQ(unnamed.id_leave, 4);
    EXPECT_EQ(unnamed.trackable_uid, "obj-x");
    EXPECT_FALSE(unnamed.trackable_name);
    EXPECT_FALSE(unnamed.area_uid);
    EXPECT_FALSE(unnamed.area_name);
    EXPECT_FALSE(unnamed.zone_name);
    EXPECT_FALSE(unnamed.project_name);
    EXPECT_FALSE(unnamed.duration);
    EXPECT_FALSE(unnamed.x_enter);
    EXPECT_FALSE(unnamed.z_leave);
    EXPECT_TRUE(logged("loading closed zone events from table zone_event_history"));

    // Both rows of each stay go; the orphan leave row and the open enter row stay.
    EXPECT_EQ(m_database->delete_zone_events(closed), 4u);
    // Ids 1 to 4 are gone; 5 and 6 were never part of a closed stay.
    EXPECT_EQ(ids("zone_event_history"), (std::vector<std::string>{"5", "6"}));
    // The log counts the two records passed in, while "result" counts the four table rows removed;
    // first and last enter_time come from the first and last record.
    EXPECT_TRUE(logged("deleting 2 rows from zone_event_history. First enter_time =  " +
                       log_time("2024-05-01 07:59:00.000") + ", last =  " + log_time("2024-05-01 09:00:00.000")));
    EXPECT_TRUE(logged("result: 4"));

    // Open events are enter rows with no related event; with rows 1 to 4 deleted, only row 6
    // remains.
    const auto open = m_database->get_zone_events_open();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, 6);
    EXPECT_EQ(open[0].trackable_uid, "obj-1");
    EXPECT_EQ(open[0].trackable_name, std::string("Forklift 7"));
    EXPECT_EQ(open[0].area_uid, std::string("area-1"));
    EXPECT_EQ(open[0].area_name, std::string("Hall A"));
    EXPECT_EQ(open[0].enter_time, utc("2024-05-01 10:00:00.250"));
    EXPECT_EQ(open[0].zone_uid, std::string("zone-1"));
    EXPECT_EQ(open[0].zone_name, std::string("Entrance"));
    EXPECT_EQ(open[0].zone_type_name, std::string("entrance"));
    EXPECT_EQ(open[0].project_uid, std::string("prj-1"));
    EXPECT_EQ(open[0].project_name, std::string("Project One"));
    EXPECT_EQ(open[0].x_enter, 1);
    EXPECT_EQ(open[0].y_enter, 2);
    EXPECT_EQ(open[0].z_enter, 3);
    EXPECT_TRUE(logged("loading open zoen events from table zone_event_history"));
    EXPECT_TRUE(logged("done, size = 1, first enter_time =  " + log_time("2024-05-01 10:00:00.250") +
                       ", last =  " + log_time("2024-05-01 10:00:00.250")));
}

// Row 7 fills every column, row 8 has NULLs, an empty text and uids with no lookup rows, and row 9
// stays beyond the limit of 2.
TEST_F(runtime_database, reads_and_deletes_external_events) {
    sql("INSERT INTO tags (uid, name) VALUES ('prj-1', 'Project One');"
        "INSERT INTO sublocations (uid, name) VALUES ('area-1', 'Hall A');"
        "INSERT INTO external_events (id, object_uid, object_name, mac_address, event_info, event_type, ts, "
        "area_uid, project_uid, x, y, z, created_at) VALUES "
        "(7, 'obj-1', 'Forklift 7', '00:aa', 'button 1 pressed', 'button', '2024-05-01 08:01:00.000', 'area-1', "
        "'prj-1', -1, -2, -3, '2024-05-01 08:01:00.020'),"
        "(8, NULL, NULL, NULL, '', NULL, '2024-05-01 08:02:00.000', 'area-9', 'prj-9', NULL, NULL, NULL, NULL),"
        "(9, 'obj-2', NULL, NULL, NULL, NULL, '2024-05-01 08:03:00.000', NULL, NULL, NULL, NULL, NULL, NULL)");

    const auto events = m_database->get_external_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, 7);
    EXPECT_EQ(events[0].object_uid, std::string("obj-1"));
    EXPECT_EQ(events[0].object_name, std::string("Forklift 7"));
    EXPECT_EQ(events[0].mac_address, std::string("00:aa"));
    EXPECT_EQ(events[0].event_info, std::string("button 1 pressed"));
    EXPECT_EQ(events[0].event_type, std::string("button"));
    EXPECT_EQ(events[0].ts, utc("2024-05-01 08:01:00.000"));
    EXPECT_EQ(events[0].area_uid, std::string("area-1"));
    EXPECT_EQ(events[0].area_name, std::string("Hall A"));
    EXPECT_EQ(events[0].project_uid, std::string("prj-1"));
    EXPECT_EQ(events[0].project_name, std::string("Project One"));
    EXPECT_EQ(events[0].x, -1);
    EXPECT_EQ(events[0].y, -2);
    EXPECT_EQ(events[0].z, -3);
    EXPECT_EQ(events[0].created_at, utc("2024-05-01 08:01:00.020"));

    // A NULL column reads as none, while an empty event_info keeps its empty value.
    EXPECT_FALSE(events[1].object_uid);
    EXPECT_EQ(events[1].event_info, std::string(""));
    EXPECT_EQ(events[1].area_uid, std::string("area-9"));
    EXPECT_FALSE(events[1].area_name); // no such sub-location
    EXPECT_FALSE(events[1].project_name);
    EXPECT_FALSE(events[1].x);
    EXPECT_FALSE(events[1].created_at);

    EXPECT_EQ(m_database->delete_external_events(events), 2u);
    // Row 9 was never read, so it survives the deletion.
    EXPECT_EQ(ids("external_events"), std::vector<std::string>{"9"});
    // First and last ts come from the two deleted records, in the order they were read.
    EXPECT_TRUE(logged("deleting 2 rows from external_events. First ts =  " + log_time("2024-05-01 08:01:00.000") +
                       ", last ts =  " + log_time("2024-05-01 08:02:00.000")));
    // Rows already gone: nothing more is deleted.
    EXPECT_EQ(m_database->delete_external_events(events), 0u);
    EXPECT_TRUE(logged("result: 0"));
}

// The activity ids are 2^63 and above, beyond the signed 64-bit range, so the record's unsigned id
// must keep them whole through read and delete.
TEST_F(runtime_database, reads_and_deletes_activities) {
    sql("INSERT INTO companies (uid, name) VALUES ('cmp-1', 'Lomvera Logistics');"
        "INSERT INTO projects (uid, name, user_params) VALUES ('prj-1', 'Warehouse', '{\"shift\":\"early\"}');"
        "INSERT INTO activities (id, created_at, created_by, action, object, plist, project_uid, company_uid, "
        "on_behalf, ip) VALUES "
        "(9223372036854775808, '2024-05-01 09:00:00.000', 'admin', 'update', 'zone', 'a b', 'prj-1', 'cmp-1', "
        "'boss', '192.0.2.10'),"
        "(9223372036854775809, '2024-05-01 09:05:00.000', '', 'login', 'session', NULL, 'prj-9', NULL, NULL, NULL),"
        "(9223372036854775810, '2024-05-01 09:06:00.000', 'x', 'y', 'z', NULL, NULL, NULL, NULL, NULL)");

    const auto activities = m_database->get_activities(2);
    ASSERT_EQ(activities.size(), 2u);
    EXPECT_EQ(activities[0].id, 9223372036854775808ull);
    EXPECT_EQ(activities[0].created_at, utc("2024-05-01 09:00:00.000"));
    EXPECT_EQ(activities[0].created_by, "admin");
    EXPECT_EQ(activities[0].action, "update");
    EXPECT_EQ(activities[0].object, "zone");
    EXPECT_EQ(activities[0].plist, std::string("a b"));
    EXPECT_EQ(activities[0].project_uid, std::string("prj-1"));
    EXPECT_EQ(activities[0].company_uid, std::string("cmp-1"));
    EXPECT_EQ(activities[0].on_behalf, std::string("boss"));
    EXPECT_EQ(activities[0].ip, std::string("192.0.2.10"));
    // Company and project names and the project's user_params come from LEFT JOINs on
    // view_companies and view_projects.
    EXPECT_EQ(activities[0].company_name, std::string("Lomvera Logistics"));
    EXPECT_EQ(activities[0].project_name, std::string("Warehouse"));
    EXPECT_EQ(activities[0].project_user_params, std::string("{\"shift\":\"early\"}"));

    // created_by is a plain text, so an empty value stays an empty string rather than becoming
    // none.
    EXPECT_EQ(activities[1].created_by, "");
    EXPECT_FALSE(activities[1].plist);
    EXPECT_EQ(activities[1].project_uid, std::string("prj-9"));
    EXPECT_FALSE(activities[1].project_name);
    EXPECT_FALSE(activities[1].project_user_params);
    EXPECT_FALSE(activities[1].company_name);
    EXPECT_TRUE(logged("loading data from table activities"));

    EXPECT_EQ(m_database->delete_activities(activities), 2u);
    // Only the third activity, not part of the batch of two, is left.
    EXPECT_EQ(ids("activities"), std::vector<std::string>{"9223372036854775810"});
    EXPECT_TRUE(logged("deleting 2 rows from activities. First ts =  " + log_time("2024-05-01 09:00:00.000") +
                       ", last ts =  " + log_time("2024-05-01 09:05:00.000")));
}

// Row 1 was closed in the past, row 2 was closed with a NULL creation time, row 3 is open, and row
// 4's removal is a day ahead of the server clock, which makes it open too.
TEST_F(runtime_database, reads_closed_and_open_vehicle_driver_associations) {
    sql("INSERT INTO trackable_objects (uid, name) VALUES ('veh-1', 'Truck 3'), ('drv-1', 'Alex');"
        "INSERT INTO vehicle_driver_associations (id, event_id, vehicle_uid, vehicle_mac, driver_uid, driver_mac, "
        "created_at, created_sublocation_uid, created_x, created_y, removed_at, removed_sublocation_uid, removed_x, "
        "removed_y, project_uid) VALUES "
        "(1, 'ev-1', 'veh-1', '00:10', 'drv-1', '00:20', '2024-05-01 06:00:00.000', 'area-2', -10, 20, "
        "'2024-05-01 14:00:00.000', 'area-3', 15, -25, 'prj-2'),"
        "(2, NULL, 'veh-9', NULL, 'drv-9', NULL, NULL, NULL, NULL, NULL, '2024-05-02 00:00:00.000', NULL, NULL, "
        "NULL, NULL),"
        "(3, 'ev-3', 'veh-1', NULL, 'drv-1', NULL, '2024-05-01 14:05:00.000', 'area-2', 1, 2, NULL, NULL, NULL, "
        "NULL, 'prj-2'),"
        "(4, 'ev-4', NULL, NULL, NULL, NULL, '2024-05-01 15:00:00.000', NULL, NULL, NULL, NOW() + INTERVAL 1 DAY, "
        "NULL, NULL, NULL, NULL)");

    // The closed read takes rows with removed_at set and earlier than NOW(), so rows 3 and 4 are
    // excluded.
    const auto closed = m_database->get_vehicle_driver_associations(10);
    // Ordered by creation time; a NULL creation time comes first.
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].id, 2);
    // Row 2 has no vehicle or driver lookup rows and no creation time; its removal time alone
    // makes it closed.
    EXPECT_FALSE(closed[0].created_at);
    EXPECT_FALSE(closed[0].vehicle_name);
    EXPECT_FALSE(closed[0].driver_name);
    EXPECT_EQ(closed[0].vehicle_uid, std::string("veh-9"));
    EXPECT_EQ(closed[0].removed_at, utc("2024-05-02 00:00:00.000"));
    const auto& full = closed[1];
    EXPECT_EQ(full.id, 1);
    EXPECT_EQ(full.event_id, std::string("ev-1"));
    EXPECT_EQ(full.vehicle_uid, std::string("veh-1"));
    EXPECT_EQ(full.vehicle_mac, std::string("00:10"));
    EXPECT_EQ(full.vehicle_name, std::string("Truck 3"));
    EXPECT_EQ(full.driver_uid, std::string("drv-1"));
    EXPECT_EQ(full.driver_mac, std::string("00:20"));
    EXPECT_EQ(full.driver_name, std::string("Alex"));
    EXPECT_EQ(full.created_at, utc("2024-05-01 06:00:00.000"));
    EXPECT_EQ(full.created_area_uid, std::string("area-2"));
    EXPECT_EQ(full.created_x, -10);
    EXPECT_EQ(full.created_y, 20);
    EXPECT_EQ(full.removed_at, utc("2024-05-01 14:00:00.000"));
    EXPECT_EQ(full.removed_area_uid, std::string("area-3"));
    EXPECT_EQ(full.removed_x, 15);
    EXPECT_EQ(full.removed_y, -25);
    EXPECT_EQ(full.project_uid, std::string("prj-2"));
    // "--" stands for row 2's missing creation time, and an optional time prints with one more
    // leading blank than a plain one.
    EXPECT_TRUE(logged("done, size = 2, first ts =  --, last ts =   " + log_time("2024-05-01 06:00:00.000")));

    // The open read takes rows with no removal or a removal after NOW(), ordered by creation time,
    // so row 3 (14:05) comes before row 4 (15:00).
    const auto open = m_database->get_vehicle_driver_associations_open();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].id, 3);
    EXPECT_EQ(open[0].vehicle_name, std::string("Truck 3"));
    EXPECT_EQ(open[0].driver_name, std::string("Alex"));
    EXPECT_EQ(open[0].created_at, utc("2024-05-01 14:05:00.000"));
    EXPECT_EQ(open[0].created_x, 1);
    EXPECT_EQ(open[0].project_uid, std::string("prj-2"));
    EXPECT_EQ(open[1].id, 4); // removal still ahead
    EXPECT_FALSE(open[1].vehicle_uid);
    EXPECT_TRUE(logged("loading open VDAs from vehicle_driver_associations"));

    EXPECT_EQ(m_database->delete_vehicle_driver_associations(closed), 2u);
    // Rows 3 and 4 were never in the closed batch and stay.
    EXPECT_EQ(ids("vehicle_driver_associations"), (std::vector<std::string>{"3", "4"}));
    EXPECT_TRUE(logged("deleting 2 closed Vdas from vehicle_driver_associations. First ts =  --, last =   " +
                       log_time("2024-05-01 06:00:00.000")));
}

// message_type is computed in the SELECT as 271 when is_announce is 1 and 260 otherwise, a NULL
// is_announce included; flags_raw is hex text converted to an unsigned number.
TEST_F(runtime_database, reads_heartbeats_with_unsigned_flags) {
    sql("INSERT INTO heartbeats (id, ts, is_announce, mac_address, trackable_uid, area_uid, company_uid, "
        "project_uid, x, y, z, flags_raw, parent_mac_address, bridge_mac_address, reporting_frequency, "
        "ranging_frequency, category, sw_version) VALUES "
        "(1, '2024-05-01 08:00:00.000', 1, '00:01', 'obj-1', 'area-1', 'cmp-1', 'prj-1', 1200, -340, 0, 'ff', "
        "'00:f0', '00:f1', 10, 5, 'tag', '2.4.1'),"
        "(2, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '80000000', NULL, NULL, NULL, NULL, NULL, NULL),"
        "(3, '2024-05-01 08:00:03.000', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'FFFFFFFF', NULL, NULL, "
        "NULL, NULL, NULL, NULL),"
        "(18446744073709551615, '2024-05-01 08:00:04.000', 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL, '')");

    const auto heartbeats = m_database->get_heartbeats(10);
    ASSERT_EQ(heartbeats.size(), 4u);
    struct expected_t {
        unsigned long id;
        int message_type;
        boost::optional<std::uint32_t> flags;
    };
    // 'ff' becomes 255, '80000000' and 'FFFFFFFF' keep the top bit, and a NULL flags_raw reads as
    // none; the last id is the largest unsigned 64-bit value.
    const std::vector<expected_t> expected{{1, 271, std::uint32_t{255}},
                                           {2, 260, std::uint32_t{0x80000000}},
                                           {3, 260, std::uint32_t{0xffffffff}},
                                           {18446744073709551615ul, 271, boost::none}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(heartbeats[i].id, expected[i].id);
        EXPECT_EQ(heartbeats[i].message_type, expected[i].message_type);
        EXPECT_EQ(heartbeats[i].flags_raw, expected[i].flags);
    }
    const qvd::heartbeat& full = heartbeats[0];
    EXPECT_EQ(full.ts, utc("2024-05-01 08:00:00.000"));
    EXPECT_EQ(full.mac_address, std::string("00:01"));
    EXPECT_EQ(full.trackable_uid, std::string("obj-1"));
    EXPECT_EQ(full.area_uid, std::string("area-1"));
    EXPECT_EQ(full.company_uid, std::string("cmp-1"));
    EXPECT_EQ(full.project_uid, std::string("prj-1"));
    EXPECT_EQ(full.x, 1200);
    EXPECT_EQ(full.y, -340);
    EXPECT_EQ(full.z, 0);
    EXPECT_EQ(full.parent_mac_address, std::string("00:f0"));
    EXPECT_EQ(full.bridge_mac_address, std::string("00:f1"));
    EXPECT_EQ(full.reporting_frequency, 10);
    EXPECT_EQ(full.ranging_frequency, 5);
    EXPECT_EQ(full.category, std::string("tag"));
    EXPECT_EQ(full.sw_version, std::string("2.4.1"));
    EXPECT_FALSE(heartbeats[1].ts);
    EXPECT_FALSE(heartbeats[1].mac_address);
    EXPECT_EQ(heartbeats[3].sw_version, std::string(""));
    // An optional time prints one level deeper: a third blank.
    EXPECT_TRUE(logged("done, size = 4, first ts =   " + log_time("2024-05-01 08:00:00.000") +
                       ", last ts =   " + log_time("2024-05-01 08:00:04.000")));

    // Deletes records 1 and 3 of the read (ids 2 and the largest id); the first has no ts, so the
    // log shows "--" for the first time.
    EXPECT_EQ(m_database->delete_heartbeats({heartbeats[1], heartbeats[3]}), 2u);
    EXPECT_EQ(ids("heartbeats"), (std::vector<std::string>{"1", "3"}));
    EXPECT_TRUE(logged("deleting 2 rows from table heartbeats. First ts =  --, last ts =   " +
                       log_time("2024-05-01 08:00:04.000")));
}

// Ids 3000000000 and 4294967295 lie above the signed 32-bit range; row 3000000000 has no value and
// no time.
TEST_F(runtime_database, node_parameters_above_the_signed_range_are_deleted) {
    sql("INSERT INTO node_parameters_staging (id, mac_address, obj_uid, param_name, param_value, ts) VALUES "
        "(7, '0a:1b', NULL, 'rate', '', '2024-05-01 08:00:00.000'),"
        "(3000000000, NULL, 'obj-1', NULL, NULL, NULL),"
        "(4294967295, '0a:1c', 'obj-2', 'battery', '88', '2024-05-01 08:00:02.000')");

    const auto parameters = m_database->get_node_parameters(10);
    ASSERT_EQ(parameters.size(), 3u);
    EXPECT_EQ(parameters[0].id, 7u);
    EXPECT_EQ(parameters[0].mac_address, std::string("0a:1b"));
    EXPECT_FALSE(parameters[0].obj_uid);
    EXPECT_EQ(parameters[0].param_name, std::string("rate"));
    EXPECT_EQ(parameters[0].param_value, std::string(""));
    EXPECT_EQ(parameters[0].ts, utc("2024-05-01 08:00:00.000"));
    EXPECT_EQ(parameters[1].id, 3000000000u);
    EXPECT_FALSE(parameters[1].ts);
    EXPECT_EQ(parameters[2].id, 4294967295u);

    // A recovery finds them by key: an id above the signed range is not written negative.
    EXPECT_EQ(m_database->rows_to_delete({parameters[1], parameters[2]}).size(), 2u);
    // Deleting the same two records removes both table rows and leaves row 7, which was not in the
    // batch.
    EXPECT_EQ(m_database->delete_node_parameters({parameters[1], parameters[2]}), 2u);
    EXPECT_EQ(ids("node_parameters_staging"), std::vector<std::string>{"7"});
    // This summary line ends in a blank after the last time, and the text must match it exactly.
    EXPECT_TRUE(logged("deleting 2 rows from table node_parameters_staging. First ts =  --, last =   " +
                       log_time("2024-05-01 08:00:02.000") + " "));
}

// Three rows, the first with a negative id, are read in one batch and then deleted in two steps.
TEST_F(runtime_database, deletes_exactly_the_given_positions) {
    sql(std::string(insert_positions) +
        "(-5, 1, 'a', NULL, '2024-01-01 00:00:01', NULL, NULL, NULL, 's', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL),"
        "(6, 1, 'a', NULL, '2024-01-01 00:00:02', NULL, NULL, NULL, 's', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL),"
        "(7, 1, 'a', NULL, '2024-01-01 00:00:03', NULL, NULL, NULL, 's', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL)");
    const auto positions = m_database->get_positions(10);
    ASSERT_EQ(positions.size(), 3u);

    // One record, with a negative id: no separator, the minus sign kept.
    EXPECT_EQ(m_database->delete_positions({positions[0]}), 1u);
    EXPECT_EQ(ids("position_histories"), (std::vector<std::string>{"6", "7"}));
    EXPECT_TRUE(logged("deleting 1 rows from position_histories. First ts =  " + log_time("2024-01-01 00:00:01.000") +
                       ", last ts =  " + log_time("2024-01-01 00:00:01.000")));
    EXPECT_TRUE(logged("qvd::runtime::database_impl::delete_positions: "));

    // Part of the batch already gone: the rest is deleted.
    EXPECT_EQ(m_database->delete_positions(positions), 2u);
    EXPECT_TRUE(ids("position_histories").empty());
    EXPECT_TRUE(logged("result: 2"));
}

// position_histories starts with four secondary indexes besides PRIMARY; dropping them returns 0,
// and so does dropping again when none are left.
TEST_F(runtime_database, drops_the_indexes_once_and_again) {
    EXPECT_EQ(indexes("position_histories"),
              (std::vector<std::string>{"PRIMARY", "obj_uid_index_position_histories",
                                        "sublocation_uid_index_position_histories",
                                        "to_type_id_index_position_histories", "ts_index_position_histories"}));
    EXPECT_EQ(m_database->drop_positions_indexes(), 0u);
    EXPECT_EQ(indexes("position_histories"), std::vector<std::string>{"PRIMARY"});
    EXPECT_TRUE(logged("dropping indexes in table position_histories"));
    // Nothing left to drop: still a success.
    EXPECT_EQ(m_database->drop_positions_indexes(), 0u);

    EXPECT_EQ(m_database->drop_zone_events_indexes(), 0u);
    // zone_event_history keeps PRIMARY and zone_event_history_uid after the drop; whatever else it
    // had is gone.
    EXPECT_EQ(indexes("zone_event_history"), (std::vector<std::string>{"PRIMARY", "zone_event_history_uid"}));
    EXPECT_EQ(m_database->drop_zone_events_indexes(), 0u);
    EXPECT_TRUE(logged("dropping indexes in table zone_event_history"));
    EXPECT_TRUE(logged("result: 0"));
}

// The tables optimize_tables works through; heartbeats is fifth, which the error test below relies
// on.
const std::vector<std::string> optimised_tables{
    "external_events", "zone_event_history",          "position_histories",     "activities",
    "heartbeats",      "vehicle_driver_associations", "nodes_obj_associations", "node_parameters_staging"};

// Each table gets one "Optimizing table" line and one indented "done" line.
TEST_F(runtime_database, optimises_the_eight_tables) {
    m_database->optimize_tables();
    for (const auto& table : optimised_tables)
        EXPECT_TRUE(logged("qvd::runtime::database_impl::optimize_tables: Optimizing table " + table)) << table;
    EXPECT_EQ(m_logger->lines_with("    | done").size(), optimised_tables.size());
}

// With heartbeats dropped, optimisation must throw at that table and not go on to the tables after
// it.
TEST_F(runtime_database, optimisation_stops_at_an_error_row) {
    sql("DROP TABLE heartbeats");
    try {
        m_database->optimize_tables();
        FAIL() << "the optimisation did not fail";
    } catch (const qvd::libs::core::exception& e) {
        // The error text begins with the schema-qualified table name and a colon, followed by the
        // server's message.
        EXPECT_THAT(e.get_string_error(), StartsWith(m_schema + ".heartbeats: "));
        EXPECT_THAT(e.get_string_error(), HasSubstr("heartbeats' doesn't exist"));
    }
    EXPECT_TRUE(logged("Optimizing table heartbeats"));
    EXPECT_TRUE(m_logger->lines_with("Optimizing table vehicle_driver_associations").empty());
    EXPECT_TRUE(m_logger->lines_with("Optimizing table node_parameters_staging").empty());
    // Only the four tables before heartbeats finished, so four "done" lines were logged.
    EXPECT_EQ(m_logger->lines_with("    | done").size(), 4u);
}

// Row times are set relative to the server's NOW(), so the test does not depend on the test
// machine's clock: 2 hours and 31 minutes ago lie beyond a 30 minute window, 29 minutes ago and 1
// hour ahead do not.
TEST_F(runtime_database, purges_hot_positions_by_the_server_clock) {
    sql("INSERT INTO position_histories_hot (id, obj_uid, ts) VALUES "
        "(1, 'a', NOW() - INTERVAL 2 HOUR), (2, 'a', NOW() - INTERVAL 31 MINUTE), "
        "(3, 'a', NOW() - INTERVAL 29 MINUTE), (4, 'a', NOW() + INTERVAL 1 HOUR)");

    EXPECT_EQ(m_database->delete_position_histories_hot(30), 2u);
    EXPECT_EQ(ids("position_histories_hot"), (std::vector<std::string>{"3", "4"}));
    EXPECT_TRUE(logged("deleting data from table position_histories_hot"));
    EXPECT_TRUE(logged("result: 2"));

    // With a window of 0 minutes, the row 29 minutes old goes too; the row an hour ahead still
    // stays.
    EXPECT_EQ(m_database->delete_position_histories_hot(0), 1u);
    EXPECT_EQ(ids("position_histories_hot"), std::vector<std::string>{"4"});
}

// The sample fixture loads rows for every kind; the counts are what that file holds for each read.
TEST_F(runtime_database, sample_rows_load_and_read) {
    qvd::test_support::run_sql_file(shared_mariadb(), "tests/fixtures/runtime_sample.sql", m_schema);
    EXPECT_EQ(m_database->get_positions(100).size(), 3u);
    EXPECT_EQ(m_database->get_zone_events(100).size(), 1u);
    EXPECT_EQ(m_database->get_external_events(100).size(), 2u);
    EXPECT_EQ(m_database->get_activities(100).size(), 2u);
    EXPECT_EQ(m_database->get_vehicle_driver_associations(100).size(), 1u);
    EXPECT_EQ(m_database->get_vehicle_driver_associations_open().size(), 1u);
    EXPECT_EQ(m_database->get_heartbeats(100).size(), 2u);
    EXPECT_EQ(m_database->get_node_parameters(100).size(), 2u);
    EXPECT_EQ(m_database->delete_position_histories_hot(30), 1u);
}

// The statement texts the server has always been sent, every blank counted (those at the ends of
// lines included): the operators' own tooling on the runtime database may know them.
const char* const sent_select_positions =
    "SELECT id, trackable_id, obj_uid, mac_address, ts, x, y, z, sublocation_uid, fom, sfsn, slvr_mode, "
    "edge_corr, pe_dims, type, project_uid, inactive, to_type_id FROM position_histories WHERE "
    "trackable_id is not NULL LIMIT ";
const char* const sent_select_zone_events =
    "SELECT ze1.id AS id_enter,ze2.id AS id_leave,ze2.obj_uid AS trackable_uid, tko.name AS "
    "trackable_name, ze2.sublocation_uid AS area_uid, sl.name AS area_name, ze1.created_at AS "
    "enter_time, ze2.created_at AS leave_time, ze2.duration, ze2.zone_uid, zn.name as zone_name, "
    "ze2.zone_type_name, ze2.project_uid, tags.name as project_name, ze1.x AS enter_x, ze1.y AS enter_y, "
    "ze1.z AS enter_z, ze2.x AS leave_x, ze2.y AS leave_y, ze2.z AS leave_z FROM zone_event_history ze2 "
    "JOIN zone_event_history ze1 ON ze1.uid = ze2.related_event LEFT JOIN tags on ze1.project_uid = "
    "tags.uid LEFT JOIN sublocations sl on ze1.sublocation_uid = sl.uid LEFT JOIN zones zn on "
    "ze1.zone_uid = zn.uid LEFT JOIN trackable_objects tko on ze1.obj_uid = tko.uid WHERE "
    "ze2.related_event IS NOT NULL AND ze2.`action` = 'leave' LIMIT ";
const char* const sent_select_zone_events_open =
    "SELECT   ze.id,   ze.obj_uid AS trackable_uid,   tko.name AS trackable_name,   ze.sublocation_uid "
    "AS area_uid,   sl.name AS area_name,   ze.created_at AS enter_time,   ze.zone_uid,   zn.name as "
    "zone_name,   ze.zone_type_name,   ze.project_uid,   tags.name as project_name,   ze.x AS enter_x,   "
    "ze.y AS enter_y,   ze.z AS enter_z FROM zone_event_history ze LEFT JOIN tags on ze.project_uid = "
    "tags.uid LEFT JOIN sublocations sl on ze.sublocation_uid = sl.uid LEFT JOIN zones zn on ze.zone_uid "
    "= zn.uid LEFT JOIN trackable_objects tko on ze.obj_uid = tko.uid WHERE ze.related_event IS NULL AND "
    "ze.`action` = 'enter' ";
const char* const sent_select_external_events =
    "SELECT ee.id, ee.object_uid, ee.object_name, ee.mac_address, ee.event_info, ee.event_type, ee.ts, "
    "ee.area_uid, sl.name as area_name, ee.project_uid, tags.name as project_name, ee.x, ee.y, ee.z, "
    "ee.created_at FROM external_events ee LEFT JOIN tags ON ee.project_uid = tags.uid LEFT JOIN "
    "sublocations sl ON ee.area_uid = sl.uid LIMIT ";
// Raw string literals keep their leading newline, indentation and trailing blanks; the comparison
// trims only the ends, so every inner blank must match what is sent.
const char* const sent_select_activities = R"(
                SELECT 
                    a.*, 
                    c.name AS company_name, 
                    p.name as project_name, 
                    p.user_params as project_user_params
                FROM activities a
                left JOIN view_companies c ON c.uid = a.company_uid
                left JOIN view_projects p ON p.uid = a.project_uid
                LIMIT
            )";
const char* const sent_select_vehicle_driver_associations = R"(
                SELECT 
                    vda.id,
                    vda.event_id,
                    
                    vda.vehicle_uid,
                    vda.vehicle_mac,
                    vehicle.name AS vehicle_name,
                    vda.driver_uid,
                    vda.driver_mac,
                    driver.name AS driver_name,  
                    vda.created_at,
                    vda.created_sublocation_uid AS created_area_uid,
                    vda.created_x,
                    vda.created_y,
                    vda.removed_at,
                    vda.removed_sublocation_uid AS removed_area_uid,
                    vda.removed_x,
                    vda.removed_y,
                    vda.project_uid
                FROM vehicle_driver_associations vda
                    LEFT JOIN trackable_objects vehicle ON (vda.vehicle_uid = vehicle.uid)
                    LEFT JOIN trackable_objects driver  ON (vda.driver_uid  = driver.uid)
                WHERE vda.removed_at IS NOT NULL AND vda.removed_at < NOW()
                ORDER BY created_at LIMIT 
            )";
// Ends with a semicolon and indentation; as_logged strips both, since the server logs the
// statement without them.
const char* const sent_select_vehicle_driver_associations_open = R"(
                SELECT 
                    vda.id,
                    vda.event_id,
                    vda.vehicle_uid,
                    vda.vehicle_mac,
                    vehicle.name AS vehicle_name,
                    vda.driver_uid,
                    vda.driver_mac,
                    driver.name AS driver_name,  
                    vda.created_at,
                    vda.created_sublocation_uid AS created_area_uid,
                    vda.created_x,
                    vda.created_y,
                    vda.project_uid
                FROM vehicle_driver_associations vda
                    LEFT JOIN trackable_objects vehicle ON (vda.vehicle_uid = vehicle.uid)
                    LEFT JOIN trackable_objects driver  ON (vda.driver_uid  = driver.uid)
                WHERE vda.removed_at IS NULL OR vda.removed_at > NOW()
                ORDER BY created_at;
            )";
// The conversions to message_type and an unsigned flags_raw happen here in the SELECT, not in the
// C++ reading the rows.
const char* const sent_select_heartbeats = R"(
                SELECT
                    `id`,
                    `ts`,
                    CAST(IF(`is_announce` = 1, 271, 260) as unsigned) as `message_type`,
                    `mac_address`,
                    `trackable_uid`,
                    `area_uid`,
                    `company_uid`,
                    `project_uid`,
                    `x`,
                    `y`,
                    `z`,
                    CAST(CONV(`flags_raw`, 16, 10) as unsigned) as `flags_raw`,
                    `parent_mac_address`,
                    `bridge_mac_address`,
                    `reporting_frequency`,
                    `ranging_frequency`,
                    `category`,
                    `sw_version`
                FROM heartbeats
                LIMIT
            )";
const char* const sent_select_node_parameters = R"(
                SELECT *
                FROM node_parameters_staging
                LIMIT
            )";

// The general log of the shared server as a table, on for one test.
class general_log {
public:
    // Emptied first: a server kept from an earlier run may have logged a session of the same id.
    explicit general_log(const std::string& _schema) : m_sessions(sessions_in(_schema)) {
        // Logging is switched off, the log table emptied, output sent to the mysql.general_log
        // table, and logging switched back on; the session list was read first, in the member
        // initializer.
        run_sql(shared_mariadb(), "SET GLOBAL general_log = 'OFF'; TRUNCATE TABLE mysql.general_log; "
                                  "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 'ON'");
    }
    // Turns logging off when the test ends; log_output stays set to TABLE.
    ~general_log() { run_sql(shared_mariadb(), "SET GLOBAL general_log = 'OFF'"); }
    general_log(const general_log&) = delete;
    general_log& operator=(const general_log&) = delete;

    // The server logs a statement without the blanks around it and without a final semicolon.
    static std::string as_logged(const std::string& _statement) {
        // Only spaces and newlines are trimmed, plus semicolons at the end; for example "\n
        // SELECT 1;\n  " gives "SELECT 1", and a text of only blanks gives an empty string.
        const std::size_t first = _statement.find_first_not_of(" \n");
        const std::size_t last = _statement.find_last_not_of(" \n;");
        return first == std::string::npos ? std::string() : _statement.substr(first, last - first + 1);
    }

    // The statements of the sessions that were in _schema before the log was on.
    std::vector<std::string> statements() const {
        // Only Query entries from the recorded sessions are returned, so statements from this
        // helper's own queries and from other sessions are left out.
        std::vector<std::string> result;
        for (const auto& row : query_sql(shared_mariadb(), "SELECT argument FROM mysql.general_log WHERE "
                                                           "command_type = 'Query' AND thread_id IN (" +
                                                               m_sessions + ")"))
            result.push_back(row.at(0).value_or(""));
        return result;
    }

private:
    // One of them may be a session that is just ending; it adds nothing to the log.
    static std::string sessions_in(const std::string& _schema) {
        // Seeded with "0" so the IN list is never empty even when no session is on the schema.
        std::string result = "0";
        // Only sessions already using _schema when the log object is built count; the helper's own
        // connection is excluded by CONNECTION_ID().
        for (const auto& row :
             query_sql(shared_mariadb(), "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + _schema +
                                             "' AND ID <> CONNECTION_ID()"))
            result += ", " + row.at(0).value_or("0");
        return result;
    }

    // Comma-separated session ids, fixed at construction.
    const std::string m_sessions;
};

// The fields of two records of one kind that differ, as the kind lists them for a recovery's check.
struct differing_fields {
    // Records the field name whenever the two values are not equal under the type's operator==.
    template <class T>
    void identity(const char* _field, const T& _one, const T& _other) {
        if (!(_one == _other))
            fields.push_back(_field);
    }
    // Fields a recovery's check treats as changeable are compared the same way, so a difference in
    // any listed field is reported.
    template <class T>
    void may_change(const char* _field, const T& _one, const T& _other) {
        identity(_field, _one, _other);
    }

    std::vector<std::string> fields;
};

// A recovery's check reads the rows of a batch's keys with the read's own columns and joins: every
// kind's rows come back as the read gave them, in every field the check compares.
TEST_F(runtime_database, the_rows_of_a_batchs_keys_come_back_as_read) {
    qvd::test_support::run_sql_file(shared_mariadb(), "tests/fixtures/runtime_sample.sql", m_schema);
    // A generic lambda, so the same check runs for each record type; the record type and its kind
    // facts come from the batch's element type.
    const auto check = [this](const auto& _batch) {
        using record = typename std::decay_t<decltype(_batch)>::value_type;
        using facts = qvd::runtime::kind<record>;
        ASSERT_FALSE(_batch.empty()) << facts::table;
        // rows_to_delete looks up the batch's keys again; every record of the batch must come back
        // as exactly one row.
        const auto rows = m_database->rows_to_delete(_batch);
        ASSERT_EQ(rows.size(), _batch.size()) << facts::table;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Rows are matched to records by key, since the lookup need not return them in the
            // batch's order.
            const auto read = std::find_if(_batch.begin(), _batch.end(), [&](const record& _record) {
                return facts::key(_record) == facts::key(rows[i]);
            });
            ASSERT_NE(read, _batch.end()) << facts::table;
            differing_fields differences;
            // The kind's compare visits each field with identity or may_change; any field name
            // collected means the lookup's columns or joins differ from the read's.
            facts::compare(differences, *read, rows[i]);
            EXPECT_EQ(differences.fields, std::vector<std::string>{}) << facts::table;
        }
    };
    check(m_database->get_positions(100));
    check(m_database->get_external_events(100));
    check(m_database->get_zone_events(100));
    check(m_database->get_activities(100));
    check(m_database->get_vehicle_driver_associations(100));
    check(m_database->get_heartbeats(100));
    check(m_database->get_node_parameters(100));
}

TEST_F(runtime_database, each_kinds_read_and_deletion_send_the_texts_they_always_sent) {
    // Turned on before any call, and the sessions it follows were fixed here; statements sent
    // earlier in this session are not in the log because it was emptied.
    const general_log logging(m_schema);
    const qvd::runtime::database_impl& database = *m_database;
    // Every read uses a limit of 2, so the limited texts end in "2", or in " 2" after the raw
    // literals' trailing blank.
    database.get_positions(2);
    database.get_external_events(2);
    database.get_activities(2);
    database.get_zone_events(2);
    database.get_zone_events_open();
    database.get_vehicle_driver_associations(2);
    database.get_vehicle_driver_associations_open();
    database.get_heartbeats(2);
    database.get_node_parameters(2);

    // Rows that are not there: the statements are sent all the same.
    qvd::position position;
    position.id = -5;
    // A default position has id 0, which appears in the sent text as "(-5, 0)".
    database.delete_positions({position, qvd::position{}});
    qvd::external_event external_event;
    external_event.id = 5;
    // A duplicated record is sent twice in the IN list, as given.
    database.delete_external_events({external_event, external_event});
    qvd::activity activity;
    activity.id = 18446744073709551615ull;
    // The largest unsigned 64-bit id is written in full, not as a negative number.
    database.delete_activities({activity});
    qvd::zone_event zone_event;
    zone_event.id_enter = 5;
    zone_event.id_leave = 6;
    qvd::zone_event other_zone_event;
    other_zone_event.id_enter = 7;
    other_zone_event.id_leave = 8;
    // Each stay contributes its enter and leave ids in turn, giving "(5, 6, 7, 8)".
    database.delete_zone_events({zone_event, other_zone_event});
    qvd::vehicle_driver_association association;
    association.id = 5;
    database.delete_vehicle_driver_associations({association});
    qvd::heartbeat heartbeat;
    heartbeat.id = 5;
    database.delete_heartbeats({heartbeat});
    qvd::node_parameter node_parameter;
    node_parameter.id = 4294967295u;
    // For node parameters the IN list is followed by a guard matching the value and time that were
    // read; a default record has neither, so both are compared with IS NULL.
    database.delete_node_parameters({node_parameter});

    const std::vector<std::string> sent = logging.statements();
    // The expected texts are trimmed by as_logged before comparison, so only their ends may differ
    // from what the server logged.
    const std::vector<std::string> expected{std::string(sent_select_positions) + "2",
                                            std::string(sent_select_external_events) + "2",
                                            std::string(sent_select_activities) + " 2",
                                            std::string(sent_select_zone_events) + "2",
                                            sent_select_zone_events_open,
                                            std::string(sent_select_vehicle_driver_associations) + " 2",
                                            sent_select_vehicle_driver_associations_open,
                                            std::string(sent_select_heartbeats) + " 2",
                                            std::string(sent_select_node_parameters) + " 2",
                                            "DELETE FROM position_histories WHERE id IN (-5, 0)",
                                            "DELETE FROM external_events WHERE id IN (5, 5)",
                                            "DELETE FROM activities WHERE id IN (18446744073709551615)",
                                            "DELETE FROM zone_event_history WHERE id IN (5, 6, 7, 8)",
                                            "DELETE FROM vehicle_driver_associations WHERE id IN (5)",
                                            "DELETE FROM heartbeats WHERE id IN (5)",
                                            "DELETE FROM node_parameters_staging WHERE id IN (4294967295) AND "
                                            "((param_value IS NULL AND ts IS NULL AND id IN (4294967295)))"};
    // Each expected statement must appear among the logged ones; their order and any other
    // statements are not checked.
    for (const std::string& statement : expected)
        EXPECT_THAT(sent, ::testing::Contains(general_log::as_logged(statement)));
}

// After a journal was set aside: the kind's highest key now, and whether its read can still give a
// row whose key is at most a bound, for rows below, at and above the bound and rows the read does
// not give until they change.
TEST_F(runtime_database, each_kinds_highest_key_and_rows_readable_up_to_a_key) {
    using qvd::activity;
    using qvd::external_event;
    using qvd::heartbeat;
    using qvd::node_parameter;
    using qvd::position;
    using qvd::vehicle_driver_association;
    using qvd::zone_event;
    // Builds a position row with a given id and trackable id, the only column the positions read
    // filters on.
    const auto position_row = [](const std::string& _id, const std::string& _trackable_id) {
        return "INSERT INTO position_histories (id, trackable_id, obj_uid, ts, sublocation_uid) VALUES (" + _id + ", " +
               _trackable_id + ", 'o', '2024-01-01 00:00:00', 's')";
    };
    // A NULL trackable id keeps the row below the bound from being readable until the UPDATE gives
    // it one; with negative keys, bound -4 lies below row -3 and bound -3 reaches it, while the
    // highest key stays 20.
    check_keys<position>({
        {"empty", "", 10, boost::none, false},
        {"a row above the bound", position_row("20", "1"), 10, 20, false},
        {"a row without a trackable id below it", position_row("5", "NULL"), 10, 20, false},
        {"that row once it has one", "UPDATE position_histories SET trackable_id = 2 WHERE id = 5", 10, 20, true},
        {"a row at the bound", "DELETE FROM position_histories WHERE id = 5; " + position_row("10", "1"), 10, 20, true},
        {"negative keys", "DELETE FROM position_histories WHERE id = 10; " + position_row("-3", "1"), -4, 20, false},
        {"a negative bound at a row", "", -3, 20, true},
    });

    const auto event_row = [](const std::string& _id) {
        return "INSERT INTO external_events (id, ts) VALUES (" + _id + ", '2024-01-01 00:00:00')";
    };
    // The last case uses the largest signed 32-bit bound; rows 3 and 20 are both at or below it.
    check_keys<external_event>({
        {"empty", "", 10, boost::none, false},
        {"a row above the bound", event_row("20"), 10, 20, false},
        {"a row at the bound", event_row("10"), 10, 20, true},
        {"a row below it", "DELETE FROM external_events WHERE id = 10; " + event_row("3"), 10, 20, true},
        {"the highest bound", "", 2147483647, 20, true},
    });

    // Builds one zone_event_history row; _related is SQL, either NULL or a quoted uid of an enter
    // row.
    const auto zone_row = [](const std::string& _id, const std::string& _uid, const std::string& _related,
                             const std::string& _action) {
        return "INSERT INTO zone_event_history (id, uid, related_event, `action`, obj_uid, created_at) VALUES (" + _id +
               ", '" + _uid + "', " + _related + ", '" + _action + "', 'o', '2024-01-01 00:00:00')";
    };
    // highest_key follows the largest id in the table, whether or not a row forms a stay; the last
    // case pairs leave row 2 with the new enter row 30, and that stay counts as readable at bound
    // 10, so a stay's key is not its enter row id.
    check_keys<zone_event>({
        {"empty", "", 10, boost::none, false},
        {"an enter row without its leave row", zone_row("1", "e1", "NULL", "enter"), 10, 1, false},
        {"a leave row without its enter row", zone_row("2", "l2", "'e-gone'", "leave"), 10, 2, false},
        {"the first stay left, its leave row at the bound", zone_row("10", "l10", "'e1'", "leave"), 10, 10, true},
        {"a stay above the bound",
         "DELETE FROM zone_event_history WHERE id IN (1, 10); " + zone_row("11", "e11", "NULL", "enter") + "; " +
             zone_row("12", "l12", "'e11'", "leave"),
         10, 12, false},
        {"the enter row of the lone leave row, above the bound", zone_row("30", "e-gone", "NULL", "enter"), 10, 30,
         true},
    });

    const auto activity_row = [](const std::string& _id) {
        return "INSERT INTO activities (id, created_at, created_by, action, object) VALUES (" + _id +
               ", '2024-01-01 00:00:00', 'u', 'a', 'o')";
    };
    // Bounds and keys around 2^63 check that unsigned 64-bit keys are compared as unsigned.
    check_keys<activity>({
        {"empty", "", 9223372036854775808ull, boost::none, false},
        {"a row above the bound", activity_row("18446744073709551615"), 9223372036854775808ull, 18446744073709551615ull,
         false},
        {"a row at the bound", activity_row("9223372036854775808"), 9223372036854775808ull, 18446744073709551615ull,
         true},
        {"a row below it", "DELETE FROM activities WHERE id = 9223372036854775808; " + activity_row("5"),
         9223372036854775808ull, 18446744073709551615ull, true},
    });

    // Builds an association with a given id and a removal time written as SQL (NULL, a literal or
    // an expression on NOW()).
    const auto association_row = [](const std::string& _id, const std::string& _removed_at) {
        return "INSERT INTO vehicle_driver_associations (id, created_at, removed_at) VALUES (" + _id +
               ", '2024-01-01 00:00:00', " + _removed_at + ")";
    };
    // An open association is never readable; one whose removal is ahead of the server clock is
    // reported readable but not yet given by the read, so held_by_clock is set; once its removal
    // has passed, the read gives it.
    check_keys<vehicle_driver_association>({
        {"empty", "", 10, boost::none, false},
        {"an open association below the bound", association_row("3", "NULL"), 10, 3, false},
        // What a clock set back shows of a row closed a moment ago: it is not read yet, but can come
        // back to the read, so the doubt holds.
        {"one whose removal is still ahead", association_row("4", "NOW() + INTERVAL 1 HOUR"), 10, 4, true, true},
        {"only that one", "DELETE FROM vehicle_driver_associations WHERE id = 3", 10, 4, true, true},
        {"the open one back",
         "INSERT INTO vehicle_driver_associations (id, created_at, removed_at) VALUES (3, '2024-01-01 00:00:00', NULL)",
         10, 4, true, true},
        {"the open one once removed",
         "UPDATE vehicle_driver_associations SET removed_at = '2024-01-02 00:00:00' WHERE id = 3", 10, 4, true},
        {"a closed one above the bound, the one ahead below it",
         "DELETE FROM vehicle_driver_associations WHERE id = 3; " + association_row("20", "'2024-01-02 00:00:00'"), 10,
         20, true, true},
        {"the one ahead opened again", "UPDATE vehicle_driver_associations SET removed_at = NULL WHERE id = 4", 10, 20,
         false},
        {"and closed ahead again",
         "UPDATE vehicle_driver_associations SET removed_at = NOW() + INTERVAL 1 HOUR WHERE id = 4", 10, 20, true,
         true},
        {"the removal once passed",
         "UPDATE vehicle_driver_associations SET removed_at = NOW() - INTERVAL 1 SECOND WHERE id = 4", 10, 20, true},
        {"a closed one at the bound",
         "DELETE FROM vehicle_driver_associations WHERE id = 4; " + association_row("10", "'2024-01-02 00:00:00'"), 10,
         20, true},
    });

    // Heartbeats are inserted with a NULL ts, which the read accepts, as in the heartbeat read
    // test.
    const auto heartbeat_row = [](const std::string& _id) {
        return "INSERT INTO heartbeats (id, ts) VALUES (" + _id + ", NULL)";
    };
    check_keys<heartbeat>({
        {"empty", "", 100, boost::none, false},
        {"a row above the bound", heartbeat_row("18446744073709551615"), 100, 18446744073709551615ul, false},
        {"a row at the bound", heartbeat_row("100"), 100, 18446744073709551615ul, true},
        {"a row below it", "DELETE FROM heartbeats WHERE id = 100; " + heartbeat_row("1"), 100, 18446744073709551615ul,
         true},
    });

    // Only the id is inserted; keys are unsigned, with the bound 3000000000 above the signed
    // 32-bit range.
    const auto parameter_row = [](const std::string& _id) {
        return "INSERT INTO node_parameters_staging (id) VALUES (" + _id + ")";
    };
    check_keys<node_parameter>({
        {"empty", "", 3000000000u, boost::none, false},
        {"a row above the bound", parameter_row("4294967295"), 3000000000u, 4294967295u, false},
        {"a row at the bound", parameter_row("3000000000"), 3000000000u, 4294967295u, true},
        {"a row below it", "DELETE FROM node_parameters_staging WHERE id = 3000000000; " + parameter_row("7"),
         3000000000u, 4294967295u, true},
    });

    // These lines were logged somewhere during the cases above: an optional key prints with two
    // blanks after "result:" (" 30") or as "--" when there is none, and a boolean prints as 1 or
    // 0.
    EXPECT_TRUE(logged("qvd::runtime::database_impl::highest_key: "));
    EXPECT_TRUE(logged("    | reading the highest key of table zone_event_history"));
    EXPECT_TRUE(logged("    | result:  30"));
    EXPECT_TRUE(logged("    | result: --"));
    EXPECT_TRUE(logged("qvd::runtime::database_impl::readable_up_to: "));
    EXPECT_TRUE(logged("    | looking for a row of table node_parameters_staging that the read gives with a key of "
                       "at most 3000000000"));
    EXPECT_TRUE(logged("    | result: 1"));
    EXPECT_TRUE(logged("    | result: 0"));
}

// Both key queries fail once the table is gone, and each must pass on the server's message with a
// source location in what().
TEST_F(runtime_database, a_failing_key_query_keeps_the_server_text) {
    sql("DROP TABLE heartbeats");
    // Wrapped as callables so the same try and catch checks each query in turn.
    const std::vector<std::function<void()>> calls{
        [&] { m_database->highest_key(qvd::runtime::kind_tag<qvd::heartbeat>{}); },
        [&] { m_database->readable_up_to(qvd::runtime::kind_tag<qvd::heartbeat>{}, 5); }};
    for (const auto& call : calls) {
        try {
            call();
            // ADD_FAILURE so the second query is still tried when the first does not throw.
            ADD_FAILURE() << "the query did not fail";
        } catch (const qvd::libs::core::exception& e) {
            EXPECT_EQ(e.get_string_error(), "Table '" + m_schema + ".heartbeats' doesn't exist");
            EXPECT_THAT(e.what(), HasSubstr("database_impl.cpp:"));
        }
    }
}

// A node parameter's staging row takes a newer value and time in place: the deletion after the
// batch was moved removes a row only while it holds what was read, compared exactly, whatever the
// column's collation, character set and time precision.
TEST_F(runtime_database, a_node_parameter_replaced_after_its_read_stays_for_the_next_batch) {
    // One staging row per entry, with id equal to its position plus one; a non-empty change is
    // applied after the read and must keep that row from being deleted.
    struct row_t {
        const char* what;
        std::string value;  // as inserted, SQL
        std::string ts;     // as inserted, SQL
        std::string change; // the SET list of an update between the read and the delete; empty: none
    };
    // The changes include ones a collation or a time precision could treat as equal: letter case,
    // a trailing blank, an accent, a doubled quote or backslash, a fraction of a second, and NULL
    // against an empty text.
    const std::vector<row_t> rows{
        {"unchanged", "'10'", "'2024-05-01 08:00:00.125999'", ""},
        {"a new value", "'10'", "'2024-05-01 08:00:00.125'", "param_value = '11'"},
        {"a new time", "'10'", "'2024-05-01 08:00:00.125'", "ts = '2024-05-01 08:00:00.126'"},
        {"a new time in the next second", "'10'", "'2024-05-01 08:00:00.999'", "ts = '2024-05-01 08:00:01'"},
        {"no value, unchanged", "NULL", "'2024-05-01 08:00:00'", ""},
        {"no value, then an empty one", "NULL", "'2024-05-01 08:00:00'", "param_value = ''"},
        {"an empty value, then none", "''", "'2024-05-01 08:00:00'", "param_value = NULL"},
        {"no time, unchanged", "'x'", "NULL", ""},
        {"no time, then one", "'x'", "NULL", "ts = '2024-05-01 08:00:00'"},
        {"a time, then none", "'x'", "'2024-05-01 08:00:00'", "ts = NULL"},
        {"neither, unchanged", "NULL", "NULL", ""},
        {"neither, then a value", "NULL", "NULL", "param_value = 'v'"},
        {"quotes, unchanged", "'O''Brien ''x'''", "'2024-05-01 08:00:00'", ""},
        {"quotes, one more", "'O''Brien'", "'2024-05-01 08:00:00'", "param_value = 'O''''Brien'"},
        {"a backslash, unchanged", "X'615C62'", "'2024-05-01 08:00:00'", ""},
        {"a backslash, then two", "X'615C62'", "'2024-05-01 08:00:00'", "param_value = X'615C5C62'"},
        {"trailing blanks, unchanged", "'on  '", "'2024-05-01 08:00:00'", ""},
        {"a trailing blank more", "'on'", "'2024-05-01 08:00:00'", "param_value = 'on '"},
        {"another letter case", "'on'", "'2024-05-01 08:00:00'", "param_value = 'ON'"},
        {"an accent", "'Zurich'", "'2024-05-01 08:00:00'", "param_value = 'Zürich'"},
        {"accents, unchanged", "'Zürich'", "'2024-05-01 08:00:00'", ""},
    };
    // Columns whose own comparison would take several of those changes for none.
    const std::vector<std::string> columns{
        "MODIFY param_value TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NULL, MODIFY ts DATETIME(6) NULL",
        "MODIFY param_value VARCHAR(64) CHARACTER SET latin1 COLLATE latin1_swedish_ci NULL, MODIFY ts DATETIME(6) NULL",
        "MODIFY param_value TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NULL, MODIFY ts DATETIME(3) NULL",
    };
    // The same rows are tried under each column definition; the table is emptied before it is
    // altered, so each pass starts from none.
    for (const std::string& column : columns) {
        SCOPED_TRACE(column);
        sql("DELETE FROM node_parameters_staging; ALTER TABLE node_parameters_staging " + column);
        std::string insert =
            "INSERT INTO node_parameters_staging (id, mac_address, param_name, param_value, ts) VALUES ";
        // One INSERT holds every row, with ids 1 to n in the order of rows.
        for (std::size_t i = 0; i < rows.size(); ++i)
            insert += (i == 0 ? "(" : ", (") + std::to_string(i + 1) + ", 'm', 'p', " + rows[i].value + ", " +
                      rows[i].ts + ")";
        sql(insert);
        const qvd::node_parameters_vector read = m_database->get_node_parameters(100);
        ASSERT_EQ(read.size(), rows.size());

        // Only changed rows are updated, each by its id; those ids are expected to remain, in
        // ascending order to match ids().
        std::vector<std::string> staying;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!rows[i].change.empty()) {
                sql("UPDATE node_parameters_staging SET " + rows[i].change + " WHERE id = " + std::to_string(i + 1));
                staying.push_back(std::to_string(i + 1));
            }
        // The returned count must equal the rows left unchanged, and the table must then hold
        // exactly the changed ones.
        EXPECT_EQ(m_database->delete_node_parameters(read), rows.size() - staying.size());
        ASSERT_EQ(ids("node_parameters_staging"), staying);

        // The next batch moves the new values, and its deletion takes them.
        const qvd::node_parameters_vector next = m_database->get_node_parameters(100);
        ASSERT_EQ(next.size(), staying.size());
        for (const qvd::node_parameter& parameter : next) {
            // Looks up the first read's record by id minus one, which relies on that read listing
            // rows in id order.
            const qvd::node_parameter& before = read.at(parameter.id - 1);
            // Each row in the next batch must differ from its first read in value or time, since
            // only changed rows survived.
            EXPECT_TRUE(parameter.param_value != before.param_value || parameter.ts != before.ts)
                << rows.at(parameter.id - 1).what;
        }
        // Nothing changes between this read and its deletion, so every row goes.
        EXPECT_EQ(m_database->delete_node_parameters(next), next.size());
        EXPECT_TRUE(ids("node_parameters_staging").empty());
    }
}

// The guard keeps the deletion a lookup of the primary key.
TEST_F(runtime_database, a_node_parameters_deletion_looks_its_rows_up_by_the_primary_key) {
    // Generates 5000 rows with a recursive CTE, the session's recursion limit being set to 5000 so
    // it can reach that count; every third value and every fifth time is NULL, so the guard meets
    // each NULL combination, and ANALYZE TABLE refreshes the statistics the plan is chosen from.
    sql("SET SESSION max_recursive_iterations = 5000; "
        "INSERT INTO node_parameters_staging (id, param_value, ts) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
        "SELECT i + 1 FROM n WHERE i < 5000) SELECT i, IF(i % 3 = 0, NULL, CONCAT('v', i)), IF(i % 5 = 0, NULL, "
        "'2024-05-01 08:00:00.125') FROM n; ANALYZE TABLE node_parameters_staging");
    const qvd::node_parameters_vector batch = m_database->get_node_parameters(500);
    ASSERT_EQ(batch.size(), 500u);
    // EXPLAIN is applied to the same text delete_statement builds for the batch, so the plan is
    // the one the deletion would run.
    const auto plan = query_sql(shared_mariadb(), "EXPLAIN " + qvd::runtime::delete_statement(batch), m_schema);
    // A single-table deletion gives one plan row.
    ASSERT_EQ(plan.size(), 1u);
    // id, select_type, table, type, possible_keys, key, ...
    EXPECT_EQ(plan[0].at(3), std::string("range"));
    EXPECT_EQ(plan[0].at(5), std::string("PRIMARY"));
    // The deletion still removes all 500 rows read, none of which changed.
    EXPECT_EQ(m_database->delete_node_parameters(batch), 500u);
}

} // namespace
