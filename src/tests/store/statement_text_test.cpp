// The SQL texts of the column store, checked without a server.

#include "store/count_text.hpp"
#include "store/statement_text.hpp"
#include "store/store_impl.hpp"

#include "support/core_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qvd::timestamp;
using qvd::store::column_store;
using qvd::store::column_store_impl;
using qvd::test_support::at_ms;

// 2024-03-05 07:08:09.010 UTC
const timestamp some_time = at_ms(1709622489010);

// The names of the columns a kind's probe compares, in table order.
template <class Record>
std::vector<std::string> compared_fields() {
    // Keeps only the field name of each compared_column, in the order compared_columns gives them,
    // so the tests below can set a kind's probe columns against a table's column list as plain
    // strings.
    std::vector<std::string> fields;
    for (const qvd::store::compared_column& c : qvd::store::compared_columns<Record>())
        fields.push_back(c.field);
    return fields;
}

// Each case pairs a raw value with the exact literal expected. Plain text goes between single
// quotes with every single quote doubled. Any value holding a backslash is written instead as the
// hex digits of its bytes behind the _utf8mb4 introducer, so its reading does not depend on how
// the server treats a backslash.
TEST(store_sql, string_literal_keeps_plain_text_and_never_lets_a_value_out) {
    struct case_t {
        std::string value;
        std::string literal;
    };
    // The quote cases show the doubling rule at work: O'Brien gains one quote, a value of two
    // quotes becomes six characters, and a value that tries to close the literal and start a new
    // statement stays inside one literal because its quote is doubled.
    const std::vector<case_t> cases = {
        {"A0B1C2D3E4F5", "'A0B1C2D3E4F5'"},
        {"", "''"},
        // Double quotes, comment markers, semicolons, NUL bytes and multi-byte text are inert
        // between single quotes in every sql_mode.
        {"say \"hi\"; -- /* # */", "'say \"hi\"; -- /* # */'"},
        {std::string("a\0b", 3), std::string("'a\0b'", 5)},
        {"Zürich 東京", "'Zürich 東京'"},
        {"O'Brien", "'O''Brien'"},
        {"''", "''''''"},
        {"x'); DROP TABLE t; -- ", "'x''); DROP TABLE t; -- '"},
        // A backslash reads differently under NO_BACKSLASH_ESCAPES, hex digits never do.
        {"a\\b", "_utf8mb4 X'615C62'"},
        {"\\'", "_utf8mb4 X'5C27'"},
        {"\\", "_utf8mb4 X'5C'"},
        {"é\\", "_utf8mb4 X'C3A95C'"},
    };
    // Streaming c.value labels a failing case with its input.
    for (const auto& c : cases)
        EXPECT_EQ(column_store_impl::string_literal(c.value), c.literal) << c.value;
}

// The expected texts are UTC, with a four-digit year and exactly three fraction digits; a default
// timestamp formats as the epoch.
TEST(store_sql, time_text_is_the_timestamps_utc_text_with_three_digits_of_milliseconds) {
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(timestamp()), "1970-01-01 00:00:00.000");
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(some_time), "2024-03-05 07:08:09.010");
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(951782400005)), "2000-02-29 00:00:00.005");
    // The last millisecond that still has a four-digit year, 253402300799999, must format in full.
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(253402300799999)), "9999-12-31 23:59:59.999");
    // A short year would be read by the server as another one ("99-06-15" as 1999).
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(-59028694154993)), "0099-06-15 12:30:45.007");
    // One millisecond before a year boundary, on a negative count: the result must be 23:59:59.999
    // of year 999, so the borrow across the boundary has to be right.
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(-30610224000001)), "0999-12-31 23:59:59.999");

    // The fast form must agree with the timestamp's own text everywhere, the odd ranges included.
    std::mt19937_64 random(42);
    // The range covers counts before the epoch and counts beyond 253402300800000, the first
    // millisecond after 9999-12-31 23:59:59.999, where the year takes a fifth digit.
    std::uniform_int_distribution<long long> any_time(-100000000000000LL, 300000000000000LL);
    // Hand-picked counts sit on either side of second and day boundaries (999 and 1000, 86399999
    // and 86400000, -1, -1000, -86400001) and just past the last four-digit-year instant.
    std::vector<long long> counts = {0,  1,     999,       1000,          86399999,        86400000,
                                     -1, -1000, -86400001, 4107542400000, 253402300800000, 253402300800001};
    for (int i = 0; i < 20000; ++i)
        counts.push_back(any_time(random));
    // ASSERT_EQ ends the test at the first disagreement instead of reporting thousands. The
    // reference text is the timestamp's own to_iso_8601_string(true).
    for (const long long count : counts)
        ASSERT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(count)), at_ms(count).to_iso_8601_string(true))
            << count;
}

// Builds a position with every field set, using distinct values that include negatives (sfsn -4, x
// -350) and a zero (y), so each column's value can be found in the insert and probe texts. id is
// set to 99, yet the insert writes DEFAULT for it.
qvd::position full_position() {
    qvd::position p;
    p.id = 99;
    p.trackable_id = 17;
    p.trackable_uid = "T1";
    p.mac_address = std::string("A0B1C2D3E4F5");
    p.ts = some_time;
    p.fom = 3;
    p.sfsn = -4;
    p.slvr_mode = std::string("m");
    p.edge_corr = 1;
    p.pe_dims = 2;
    p.type = std::string("t");
    p.x = -350;
    p.y = 0;
    p.z = 7;
    p.area_uid = "A1";
    p.project_uid = std::string("P1");
    p.inactive = static_cast<short>(0);
    p.to_type_id = 5;
    return p;
}

TEST(store_sql, position_insert_has_the_schemas_columns_default_id_and_one_row_per_record) {
    // The column list is fixed text in the table's order. id is named, but both rows below give it
    // the value DEFAULT.
    const std::string columns =
        "INSERT positions_raw(id, trackable_id, trackable_uid, mac_address, ts, fom, sfsn, slvr_mode, edge_corr, "
        "pe_dims, type, x, y, z, area_uid, project_uid, inactive, to_type_id) VALUES ";
    const std::string full_row =
        "(DEFAULT,17,'T1','A0B1C2D3E4F5','2024-03-05 07:08:09.010',3,-4,'m',1,2,'t',-350,0,7,'A1','P1',0,5)";
    // A default-constructed position writes NULL for its optional fields. trackable_id still
    // writes 0, trackable_uid and area_uid write '', and ts writes the epoch.
    const std::string empty_row = "(DEFAULT,0,'',NULL,'1970-01-01 00:00:00.000',NULL,NULL,NULL,NULL,NULL,NULL,"
                                  "NULL,NULL,NULL,'',NULL,NULL,NULL)";

    // One record gives exactly one row, with no separator after it.
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::position>{full_position()}), columns + full_row);
    // Rows are joined by ", " with nothing after the last one.
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::position>{full_position(), qvd::position()}),
              columns + full_row + ", " + empty_row);

    // Many rows: same text whatever the reservation guessed from the first one.
    std::vector<qvd::position> many(300, full_position());
    // One row about 2000 bytes longer than the others, so a size guessed from the first row falls
    // short partway through; the text must still come out exact.
    many[150].trackable_uid = std::string(2000, 'u');
    // The expected text is built from single-row inserts, each cut after columns.size() characters
    // to drop the shared header, then joined with ", ".
    std::string expected = columns;
    for (std::size_t i = 0; i < many.size(); ++i) {
        qvd::position one = many[i];
        const std::string text = column_store_impl::make_insert(std::vector<qvd::position>{one});
        expected += (i == 0 ? "" : ", ") + text.substr(columns.size());
    }
    EXPECT_EQ(column_store_impl::make_insert(many), expected);
}

TEST(store_sql, inserts_write_each_tables_values_in_schema_order) {
    qvd::zone_event event;
    event.enter_time = some_time;
    event.leave_time = at_ms(1709622490000);
    event.x_enter = 1;
    event.y_enter = 2;
    event.z_enter = 3;
    event.x_leave = -4;
    event.y_leave = -5;
    event.z_leave = -6;
    event.trackable_uid = "T";
    // VALUES follow the table's column order, not the struct's: the leave coordinates (-4,-5,-6)
    // come before the enter coordinates (1,2,3). An unset trackable_name is written as one blank,
    // not NULL or ''.
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::zone_event>{event}),
              "INSERT zone_events(trackable_uid, trackable_name, area_uid, area_name, enter_time, leave_time, "
              "duration, zone_uid, zone_name, project_uid, project_name, leave_x, leave_y, leave_z, enter_x, "
              "enter_y, enter_z, zone_type_name) VALUES ('T',' ',NULL,NULL,'2024-03-05 07:08:09.010',"
              "'2024-03-05 07:08:10.000',NULL,NULL,NULL,NULL,NULL,-4,-5,-6,1,2,3,NULL)");

    qvd::zone_event_open open;
    open.trackable_uid = "T";
    open.trackable_name = std::string("O'Brien");
    open.enter_time = some_time;
    // Setting zone_type_name to an empty string writes '' rather than NULL, so an empty optional
    // text and an unset one stay apart in the row.
    open.zone_type_name = std::string("");
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::zone_event_open>{open}),
              "INSERT zone_events_open(trackable_uid, trackable_name, area_uid, area_name, enter_time, zone_uid, "
              "zone_name, project_uid, project_name, enter_x, enter_y, enter_z, zone_type_name) VALUES "
              "('T','O''Brien',NULL,NULL,'2024-03-05 07:08:09.010',NULL,NULL,NULL,NULL,NULL,NULL,NULL,'')");

    qvd::activity a;
    // The largest 64-bit unsigned id must be written as its full decimal digits, with no sign.
    a.id = 18446744073709551615ULL;
    a.created_at = some_time;
    a.created_by = "u";
    a.action = "add";
    a.object = "zone";
    a.company_name = std::string("C");
    a.project_name = std::string("P");
    // In sys_journal_staging, project_name comes before company_name, so the row ends with 'P','C'
    // and then NULL for project_user_params.
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::activity>{a}),
              "INSERT sys_journal_staging(id, created_at, created_by, action, object, plist, project_uid, "
              "company_uid, on_behalf, ip, project_name, company_name, project_user_params) VALUES "
              "(18446744073709551615,'2024-03-05 07:08:09.010','u','add','zone',NULL,NULL,NULL,NULL,NULL,'P','C',"
              "NULL)");

    qvd::vehicle_driver_association_open v;
    v.id = -2;
    // event_id holds a backslash, so it is written in hex, while the negative id -2 and created_x
    // -1 are written as they are.
    v.event_id = std::string("e\\1");
    v.created_at = some_time;
    v.created_x = -1;
    v.project_uid = std::string("P");
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::vehicle_driver_association_open>{v}),
              "INSERT vehicle_driver_associations_open(id, event_id, vehicle_uid, vehicle_mac, vehicle_name, "
              "driver_uid, driver_mac, driver_name, created_at, created_area_uid, created_x, created_y, "
              "project_uid) VALUES (-2,_utf8mb4 X'655C31',NULL,NULL,NULL,NULL,NULL,NULL,'2024-03-05 07:08:09.010',"
              "NULL,-1,NULL,'P')");

    qvd::heartbeat h;
    h.id = 42;
    // flags_raw at the largest 32-bit unsigned value is written as 4294967295. The unset ts writes
    // NULL here, unlike a position's ts.
    h.flags_raw = 4294967295U;
    h.message_type = 271;
    h.category = std::string("ABC");
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::heartbeat>{h}),
              "INSERT heartbeats(id, ts, message_type, mac_address, trackable_uid, area_uid, company_uid, "
              "project_uid, x, y, z, flags_raw, parent_mac_address, bridge_mac_address, reporting_frequency, "
              "ranging_frequency, category, sw_version) VALUES (42,NULL,271,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,"
              "4294967295,NULL,NULL,NULL,NULL,'ABC',NULL)");

    qvd::node_parameter n;
    n.id = 7;
    n.mac_address = std::string("M");
    n.param_value = std::string("it's");
    // node_parameters has no id column, so n.id is not written. param_value it's gets its quote
    // doubled, and a default record gives a row of five NULLs.
    EXPECT_EQ(column_store_impl::make_insert(qvd::node_parameters_vector{n, qvd::node_parameter()}),
              "INSERT node_parameters(mac_address, obj_uid, param_name, param_value, ts) VALUES "
              "('M',NULL,NULL,'it''s',NULL), (NULL,NULL,NULL,NULL,NULL)");
}

// A probe asks for a row holding every value that the insert writes but the names joined from
// other tables, which are renamed at any time: NULL-safe, texts byte for byte as the column keeps
// them (CHAR columns give their values back without trailing blanks), the column left to its
// default not compared, the kind's time compared first.
TEST(store_sql, presence_queries_compare_every_written_column_but_joined_names) {
    const qvd::position p = full_position();
    // The kind's time, ts, leads, although it is fifth in the table. The other columns follow in
    // table order, id is left out, and each text gets COLLATE utf8mb4_nopad_bin so that trailing
    // blanks count. LIMIT 1 lets the server stop at the first match.
    EXPECT_EQ(column_store_impl::make_presence_query("positions_raw", p),
              "SELECT 1 FROM positions_raw WHERE ts <=> '2024-03-05 07:08:09.010' AND trackable_id <=> 17 AND "
              "trackable_uid <=> 'T1' COLLATE utf8mb4_nopad_bin AND mac_address <=> 'A0B1C2D3E4F5' COLLATE "
              "utf8mb4_nopad_bin AND fom <=> 3 AND sfsn <=> -4 AND slvr_mode <=> 'm' COLLATE utf8mb4_nopad_bin AND "
              "edge_corr <=> 1 AND pe_dims <=> 2 AND type <=> 't' COLLATE utf8mb4_nopad_bin AND x <=> -350 AND y <=> "
              "0 AND z <=> 7 AND area_uid <=> 'A1' COLLATE utf8mb4_nopad_bin AND project_uid <=> 'P1' COLLATE "
              "utf8mb4_nopad_bin AND inactive <=> 0 AND to_type_id <=> 5 LIMIT 1");

    qvd::zone_event z;
    // The trailing blanks are trimmed, as a CHAR column's value is, so the condition reads 'T'.
    // trackable_name and area_name are set but are not compared.
    z.trackable_uid = "T  ";
    z.trackable_name = std::string("Forklift 7");
    z.area_name = std::string("Hall A");
    z.enter_time = some_time;
    // An unset optional becomes IS NULL. leave_time, left unset, is compared with the epoch, the
    // same way an unset position ts was written in the insert.
    EXPECT_EQ(column_store_impl::make_presence_query("zone_events", z),
              "SELECT 1 FROM zone_events WHERE enter_time <=> '2024-03-05 07:08:09.010' AND trackable_uid <=> 'T' "
              "COLLATE utf8mb4_nopad_bin AND area_uid IS NULL AND leave_time <=> '1970-01-01 00:00:00.000' AND "
              "duration IS NULL AND zone_uid IS NULL AND project_uid IS NULL AND leave_x IS NULL AND leave_y IS NULL "
              "AND leave_z IS NULL AND enter_x IS NULL AND enter_y IS NULL AND enter_z IS NULL AND zone_type_name IS "
              "NULL LIMIT 1");

    // sys_journal is asked with the staging table's columns.
    qvd::activity a;
    // Unlike a position's id, sys_journal's id is compared, here with 0 from the default record.
    // company_name is left out, and action holds a backslash, so it goes in hex.
    a.created_at = some_time;
    a.action = "a\\";
    a.object = "zone";
    a.company_name = std::string("C");
    EXPECT_EQ(column_store_impl::make_presence_query("sys_journal", a),
              "SELECT 1 FROM sys_journal WHERE created_at <=> '2024-03-05 07:08:09.010' AND id <=> 0 AND "
              "created_by <=> '' COLLATE utf8mb4_nopad_bin AND action <=> _utf8mb4 X'615C' COLLATE "
              "utf8mb4_nopad_bin AND object <=> 'zone' COLLATE utf8mb4_nopad_bin AND plist IS NULL AND "
              "project_uid IS NULL AND company_uid IS NULL AND on_behalf IS NULL AND ip IS NULL LIMIT 1");

    // Without a time, the time's condition still leads.
    qvd::node_parameter n;
    n.mac_address = std::string("M");
    n.param_name = std::string("p");
    n.param_value = std::string("v'");
    // ts IS NULL still comes first, though ts is the last column of node_parameters. The value v'
    // becomes 'v''' with its quote doubled.
    EXPECT_EQ(column_store_impl::make_presence_query("node_parameters", n),
              "SELECT 1 FROM node_parameters WHERE ts IS NULL AND mac_address <=> 'M' COLLATE utf8mb4_nopad_bin AND "
              "obj_uid IS NULL AND param_name <=> 'p' COLLATE utf8mb4_nopad_bin AND param_value <=> 'v''' COLLATE "
              "utf8mb4_nopad_bin LIMIT 1");

    // The other kinds: the time's condition, then one per compared column, in table order; the
    // joined names have none.
    const auto expect_compared = [](const std::string& _query, const std::vector<std::string>& _fields,
                                    const std::string& _time, const std::vector<std::string>& _names) {
        // The time's condition must come straight after WHERE.
        EXPECT_NE(_query.find(" WHERE " + _time + " "), std::string::npos) << _query;
        // Each find starts from the last match, so the fields must appear in table order. The
        // spaces around each name keep a short name such as x from matching inside a longer one.
        std::size_t at = _query.find(" AND ");
        for (const std::string& field : _fields) {
            // The time is skipped here because it was checked as the leading condition.
            if (field == _time)
                continue;
            at = _query.find(" " + field + " ", at);
            EXPECT_NE(at, std::string::npos) << field << " in " << _query;
        }
        // A joined name must not appear anywhere in the query.
        for (const std::string& name : _names)
            EXPECT_EQ(_query.find(" " + name + " "), std::string::npos) << name << " in " << _query;
    };
    qvd::external_event e;
    e.ts = some_time;
    // area_name is set so the check shows that a present joined name is still left out.
    e.area_name = std::string("Hall A");
    expect_compared(column_store_impl::make_presence_query("external_events", e),
                    compared_fields<qvd::external_event>(), "ts", {"area_name", "project_name"});
    qvd::vehicle_driver_association v;
    v.id = 42;
    expect_compared(column_store_impl::make_presence_query("vehicle_driver_associations", v),
                    compared_fields<qvd::vehicle_driver_association>(), "created_at", {"vehicle_name", "driver_name"});
    qvd::heartbeat h;
    h.id = 18446744073709551615UL;
    expect_compared(column_store_impl::make_presence_query("heartbeats", h), compared_fields<qvd::heartbeat>(), "ts",
                    {});

    // The columns compared, kind by kind: every written column but the default id and the names.
    const auto all_but = [](const qvd::store::table& _table, const std::vector<std::string>& _left_out) {
        std::vector<std::string> fields;
        for (const auto& c : _table.columns)
            if (std::find(_left_out.begin(), _left_out.end(), c.field) == _left_out.end())
                fields.push_back(c.field);
        return fields;
    };
    // Positions compare every column except the id that the insert leaves to its default.
    EXPECT_EQ(compared_fields<qvd::position>(), all_but(column_store::positions_raw, {"id"}));
    EXPECT_EQ(compared_fields<qvd::external_event>(),
              all_but(column_store::external_events, {"area_name", "project_name"}));
    EXPECT_EQ(compared_fields<qvd::zone_event>(),
              all_but(column_store::zone_events, {"trackable_name", "area_name", "zone_name", "project_name"}));
    EXPECT_EQ(compared_fields<qvd::activity>(),
              all_but(column_store::sys_journal_staging, {"company_name", "project_name", "project_user_params"}));
    EXPECT_EQ(compared_fields<qvd::vehicle_driver_association>(),
              all_but(column_store::vehicle_driver_associations, {"vehicle_name", "driver_name"}));
    // Heartbeats and node parameters compare every column, including id where there is one.
    EXPECT_EQ(compared_fields<qvd::heartbeat>(), all_but(column_store::heartbeats, {}));
    EXPECT_EQ(compared_fields<qvd::node_parameter>(), all_but(column_store::node_parameters, {}));
}

// A text as its column keeps it: cut to the width of a CHAR or VARCHAR column, counted in
// characters as the server counts them in utf8mb4, and without trailing blanks in a CHAR column.
// Two records whose texts are kept alike have the same probe.
TEST(store_sql, a_text_is_compared_as_its_column_keeps_it) {
    struct case_t {
        const char* type;
        std::string text;
        std::string kept;
    };
    // A varchar keeps blanks that fit its width but cuts what goes past it, so "abcde   " in
    // varchar(5) ends at the e. Multi-byte text is cut by characters, not bytes. A CHAR column
    // drops trailing spaces only: tabs stay, and all blanks become empty. text and int(11) columns
    // leave the value whole.
    const std::vector<case_t> cases = {
        {"varchar(5)", "abc  ", "abc  "},
        {"varchar(5)", "abcde   ", "abcde"},
        {"varchar(5)", "abcde", "abcde"},
        {"varchar(3)", "\xc3\xa9\xc3\xa9\xe2\x82\xac  ", "\xc3\xa9\xc3\xa9\xe2\x82\xac"},
        {"varchar(2)", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
        {"varchar(3)", "ab\t ", "ab\t"},
        {"char(4)", "ab  ", "ab"},
        {"char(2)", "ab  ", "ab"},
        {"char(3)", "   ", ""},
        {"char(3)", " a\t", " a\t"},
        {"text", "a   ", "a   "},
        {"int(11)", "x ", "x "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
        // The column is described inline as field f of the case's type, so kept_text is tested
        // apart from any real table.
        EXPECT_EQ(qvd::store::kept_text({"f", c.type, "yes"}, c.text), c.kept);
    }
    qvd::node_parameter n;
    // A param_value of 8001 characters against one of 8002: both are cut to 8000, so they become
    // the same text.
    n.param_value = "v" + std::string(8000, ' ');
    qvd::node_parameter more = n;
    more.param_value = "v" + std::string(8001, ' ');
    // The conditions and the key must agree on this, or one check could merge records that the
    // other keeps apart.
    EXPECT_EQ(qvd::store::probe_conditions(n), qvd::store::probe_conditions(more));
    EXPECT_EQ(qvd::store::probe_key(n), qvd::store::probe_key(more));
    // 8000 characters fit the column whole: kept as the cut ones are.
    more.param_value = "v" + std::string(7999, ' ');
    EXPECT_EQ(qvd::store::probe_conditions(n), qvd::store::probe_conditions(more));
    EXPECT_EQ(qvd::store::probe_key(n), qvd::store::probe_key(more));
    more.param_value = "v" + std::string(7998, ' ');
    // 7999 characters is not cut, so it stays one blank shorter and the probe differs.
    EXPECT_NE(qvd::store::probe_conditions(n), qvd::store::probe_conditions(more));
    EXPECT_NE(qvd::store::probe_key(n), qvd::store::probe_key(more));
}

// A count's probe is a record's compared values in one text form each, as the column keeps the
// value and as the server gives it back (a number in decimal, a time with three fraction digits, a
// text as its bytes), a neutral form for NULL, and the NULL mask last; the key joins them behind
// their lengths, so that records alike in the column store share it and no others do.
TEST(store_sql, a_counts_probe_holds_each_compared_value_as_the_column_keeps_it) {
    qvd::node_parameter n;
    n.mac_address = std::string("A0B1C2D3E4F5  ");
    n.param_name = std::string("p");
    n.param_value = std::string("it's a\\b");
    n.ts = some_time;
    const std::vector<std::string> forms = qvd::store::compared_forms(n);
    // Forms follow the compared columns' order: mac_address trimmed to its 12 characters, '' for
    // the unset obj_uid, the texts, the time, and then the mask 2, because only obj_uid, bit 2, is
    // NULL.
    EXPECT_EQ(forms, (std::vector<std::string>{"A0B1C2D3E4F5", "", "p", "it's a\\b", "2024-03-05 07:08:09.010", "2"}));
    const auto& columns = qvd::store::compared_columns<qvd::node_parameter>();
    // In a count row, texts are quoted or written in hex when they hold a backslash, while the
    // time is quoted and the mask is bare.
    EXPECT_EQ(qvd::store::count_row(columns, forms),
              "('A0B1C2D3E4F5', '', 'p', _utf8mb4 X'6974277320615C62', '2024-03-05 07:08:09.010', 2)");
    // The key writes each form's length, then a colon, then the form itself: 12: before the MAC,
    // 0: for the empty obj_uid, 8: before it's a\b, 23: before the time, and 1:2 for the mask.
    EXPECT_EQ(qvd::store::probe_key(n), "12:A0B1C2D3E4F50:1:p8:it's a\\b23:2024-03-05 07:08:09.0101:2");
    // A default record gives '' for its texts and the epoch for its time, with the mask 31, which
    // is 1+2+4+8+16, all five columns NULL.
    EXPECT_EQ(qvd::store::compared_forms(qvd::node_parameter()),
              (std::vector<std::string>{"", "", "", "", "1970-01-01 00:00:00.000", "31"}));

    qvd::position p = full_position();
    // A position's first compared column is trackable_id, 17, since id is left out. The mask is 0
    // because every compared field is set.
    EXPECT_EQ(qvd::store::compared_forms(p).front(), "17");
    EXPECT_EQ(qvd::store::compared_forms(p).back(), "0");
    qvd::heartbeat h;
    h.id = 18446744073709551615UL;
    // rfind at position 0 tests that the row starts with the max id, then the epoch for the unset
    // ts, 0 for message_type and '' for the first text.
    EXPECT_EQ(qvd::store::count_row(qvd::store::compared_columns<qvd::heartbeat>(), qvd::store::compared_forms(h))
                  .rfind("(18446744073709551615, '1970-01-01 00:00:00.000', 0, '', ", 0),
              0u);

    // Numbers and times are compared in the column's own type, texts byte for byte; nothing but
    // the column itself tells NULL.
    using qvd::store::compared_as;
    // NULL becomes 0 inside the lookup. Adding 0 and casting to CHAR hands the number back as the
    // same decimal text that compared_forms builds.
    EXPECT_EQ(qvd::store::compared_element({"x", compared_as::number}), "IFNULL(x, 0)");
    EXPECT_EQ(qvd::store::returned_element({"x", compared_as::number}), "CAST(IFNULL(x, 0) + 0 AS CHAR)");
    EXPECT_EQ(qvd::store::compared_element({"ts", compared_as::time}),
              "IFNULL(ts, TIMESTAMP'1970-01-01 00:00:00.000')");
    // The DATETIME(3) cast fixes exactly three fraction digits, matching the client's time text.
    // NULL reads as the epoch, as in the forms.
    EXPECT_EQ(qvd::store::returned_element({"ts", compared_as::time}),
              "CAST(CAST(IFNULL(ts, TIMESTAMP'1970-01-01 00:00:00.000') AS DATETIME(3)) AS CHAR)");
    // Texts are compared and returned the same way: as utf8mb4 with a no-pad binary collation,
    // with NULL read as ''.
    EXPECT_EQ(qvd::store::compared_element({"t", compared_as::text}),
              "IFNULL(CONVERT(t USING utf8mb4), '') COLLATE utf8mb4_nopad_bin");
    EXPECT_EQ(qvd::store::returned_element({"t", compared_as::text}),
              "IFNULL(CONVERT(t USING utf8mb4), '') COLLATE utf8mb4_nopad_bin");
    // Each column's NULL test is weighted by the next power of two in column order. That gives 2
    // for an unset obj_uid and 31 when all five are NULL, matching the forms above.
    EXPECT_EQ(qvd::store::null_mask_element(columns), "(mac_address IS NULL) + (obj_uid IS NULL) * 2 + (param_name "
                                                      "IS NULL) * 4 + (param_value IS NULL) * 8 + (ts IS NULL) * 16");
    std::vector<std::pair<std::string, compared_as>> kinds;
    for (const auto& c : qvd::store::compared_columns<qvd::vehicle_driver_association>())
        kinds.emplace_back(c.field, c.as);
    // vehicle_name and driver_name are the only table columns missing, and each column's
    // comparison follows its type.
    EXPECT_EQ(kinds, (std::vector<std::pair<std::string, compared_as>>{{"id", compared_as::number},
                                                                       {"event_id", compared_as::text},
                                                                       {"vehicle_uid", compared_as::text},
                                                                       {"vehicle_mac", compared_as::text},
                                                                       {"driver_uid", compared_as::text},
                                                                       {"driver_mac", compared_as::text},
                                                                       {"created_at", compared_as::time},
                                                                       {"created_area_uid", compared_as::text},
                                                                       {"created_x", compared_as::number},
                                                                       {"created_y", compared_as::number},
                                                                       {"removed_at", compared_as::time},
                                                                       {"removed_area_uid", compared_as::text},
                                                                       {"removed_x", compared_as::number},
                                                                       {"removed_y", compared_as::number},
                                                                       {"project_uid", compared_as::text}}));

    // The key tells apart what the lengths would otherwise blur, and records alike share it.
    qvd::node_parameter a;
    a.param_name = std::string("ab");
    a.param_value = std::string("c");
    qvd::node_parameter b;
    b.param_name = std::string("a");
    b.param_value = std::string("bc");
    // Splitting the same letters differently gives param parts 2:ab1:c against 1:a2:bc, so the
    // length prefixes keep the two keys apart.
    EXPECT_NE(qvd::store::probe_key(a), qvd::store::probe_key(b));
    // NULL is told from an empty text, a zero and the epoch by the mask.
    qvd::node_parameter empty;
    empty.param_name = std::string("");
    // An empty param_name has the same form as NULL, but the mask drops from 31 to 27.
    EXPECT_NE(qvd::store::probe_key(empty), qvd::store::probe_key(qvd::node_parameter()));
    qvd::node_parameter epoch;
    epoch.ts = at_ms(0);
    // An epoch ts has the same form as an unset ts, but the mask drops by 16.
    EXPECT_NE(qvd::store::probe_key(epoch), qvd::store::probe_key(qvd::node_parameter()));
    qvd::heartbeat zero;
    zero.message_type = 0;
    // A zero message_type has the same form as an unset one, and only the mask tells them apart.
    EXPECT_NE(qvd::store::probe_key(zero), qvd::store::probe_key(qvd::heartbeat()));
    qvd::node_parameter blanks = a;
    blanks.param_value = "c" + std::string(8000, ' ');
    qvd::node_parameter more_blanks = a;
    more_blanks.param_value = "c" + std::string(9000, ' ');
    // Both values are cut to the 8000-character width and become the same text, so they share a
    // key.
    EXPECT_EQ(qvd::store::probe_key(blanks), qvd::store::probe_key(more_blanks));

    // A joined name is no part of it: a record renamed is the same record.
    qvd::external_event e;
    e.ts = some_time;
    e.area_name = std::string("Hall A");
    qvd::external_event renamed = e;
    renamed.area_name = std::string("Hall B");
    renamed.project_name = std::string("P");
    // Changing area_name and project_name, which are joined names, leaves the key alone.
    EXPECT_EQ(qvd::store::probe_key(e), qvd::store::probe_key(renamed));
    renamed.object_name = std::string("O");
    // object_name is compared, so changing it changes the key.
    EXPECT_NE(qvd::store::probe_key(e), qvd::store::probe_key(renamed));
}

// A count looks every row its time condition lets through up in the sorted list of its probes'
// rows, so its text names each compared column twice (the answer's row and the lookup), however
// many probes it carries; times each once in the IN list, probes of records without a time in a
// statement of their own. size() is the text's length.
TEST(store_sql, a_count_looks_each_row_up_among_its_probes) {
    qvd::node_parameter n;
    n.param_name = std::string("p");
    n.ts = some_time;
    qvd::node_parameter later = n;
    // 1990 ms after 07:08:09.010 is 07:08:11.000, which becomes the range's upper end.
    later.ts = some_time + std::chrono::milliseconds(1990);
    qvd::node_parameter same_time = n;
    same_time.param_name = std::string("q");

    const auto& columns = qvd::store::compared_columns<qvd::node_parameter>();
    // Builds a probe from the record's row and time, the same way the count plan would.
    const auto probe_of = [&](const qvd::node_parameter& _record) {
        return qvd::store::count_probe{qvd::store::count_row(columns, qvd::store::compared_forms(_record)), _record.ts,
                                       0};
    };
    // The last argument is true here for a statement bounded by time and false below for records
    // without one.
    qvd::store::count_text timed("node_parameters", "ts", columns, true);
    // size() matches the text's length even before any probe is added.
    EXPECT_EQ(timed.size(), timed.text().size());
    for (const auto* record : {&later, &n, &same_time}) {
        const qvd::store::count_probe probe = probe_of(*record);
        EXPECT_TRUE(timed.fits(probe, 100000));
        timed.add(probe);
        EXPECT_EQ(timed.size(), timed.text().size());
        // After an add, a budget equal to the current size leaves no room: adding any probe would
        // make the text longer.
        EXPECT_FALSE(timed.fits(probe, timed.size()));
    }
    EXPECT_EQ(timed.count(), 3u);
    std::string returned;
    std::string compared;
    for (const auto& column : columns) {
        returned += qvd::store::returned_element(column) + ", ";
        compared += qvd::store::compared_element(column) + ", ";
    }
    // The selected columns give the mask back as text, while the lookup compares the bare sum.
    returned += "CAST(" + qvd::store::null_mask_element(columns) + " AS CHAR)";
    compared += qvd::store::null_mask_element(columns);
    // BETWEEN spans the earliest and latest times, whatever order they were added in. The IN list
    // gives each time once (two here, since n and same_time share one), and the rows keep the
    // order they were added. Their mask is 11, or 1+2+8. GROUP BY covers the five columns plus the
    // mask.
    EXPECT_EQ(timed.text(),
              "SELECT " + returned +
                  ", COUNT(*) FROM node_parameters WHERE ts BETWEEN '2024-03-05 07:08:09.010' AND '2024-03-05 "
                  "07:08:11.000' AND ts IN ('2024-03-05 07:08:09.010', '2024-03-05 07:08:11.000') AND (" +
                  compared +
                  ") IN (('', '', 'p', '', '2024-03-05 07:08:11.000', 11), ('', '', 'p', '', '2024-03-05 "
                  "07:08:09.010', 11), ('', '', 'q', '', '2024-03-05 07:08:09.010', 11)) GROUP BY 1, 2, 3, 4, 5, 6");

    // A thousand probes: still each column twice.
    qvd::store::count_text many("node_parameters", "ts", columns, true);
    // A thousand probes over ten distinct times, differing by param_value.
    for (int i = 0; i < 1000; ++i) {
        qvd::node_parameter m = n;
        m.param_value = std::to_string(i);
        m.ts = some_time + std::chrono::milliseconds(i % 10);
        many.add(probe_of(m));
    }
    const std::string text = many.text();
    std::size_t elements_named = 0;
    // Counts occurrences of IFNULL(. The mask has none, so the total is exactly the selected
    // columns plus the lookup's columns.
    for (std::size_t at = text.find("IFNULL("); at != std::string::npos; at = text.find("IFNULL(", at + 1))
        ++elements_named;
    EXPECT_EQ(elements_named, 2 * columns.size());
    // None of these per-probe forms may appear: the lookup is one IN list, whatever the number of
    // probes.
    EXPECT_EQ(text.find("COUNT(IF("), std::string::npos);
    EXPECT_EQ(text.find("<=>"), std::string::npos);
    EXPECT_EQ(text.find("CONCAT("), std::string::npos);

    qvd::store::count_text untimed("heartbeats", "ts", qvd::store::compared_columns<qvd::heartbeat>(), false);
    qvd::heartbeat h;
    h.id = 7;
    untimed.add({qvd::store::count_row(qvd::store::compared_columns<qvd::heartbeat>(), qvd::store::compared_forms(h)),
                 boost::none, 0});
    // The first FROM is followed at once by ts IS NULL, so an untimed statement has no BETWEEN or
    // time list.
    EXPECT_EQ(untimed.text().find(" FROM heartbeats WHERE ts IS NULL AND ("), untimed.text().find(" FROM "));
    // The row starts with id 7, then the neutral forms of the unset ts, message_type and first
    // text.
    EXPECT_NE(untimed.text().find(") IN ((7, '1970-01-01 00:00:00.000', 0, '', "), std::string::npos) << untimed.text();
    EXPECT_EQ(untimed.size(), untimed.text().size());
    // clear() empties the statement so it can be reused.
    untimed.clear();
    EXPECT_EQ(untimed.count(), 0u);
}

// A count of a large batch: statements of at most count_text::most_probes probes and of the
// budget's bytes, each probe in exactly one, each statement's pass bounded by the times of its own
// probes (in time order, so that the ranges do not overlap), those without a time last.
TEST(store_sql, a_count_of_many_records_is_cut_into_bounded_statements) {
    std::mt19937 random(11);
    qvd::store::count_plan plan;
    plan.time_column = "ts";
    plan.columns = qvd::store::compared_columns<qvd::position>();
    std::vector<qvd::store::count_probe>& probes = plan.probes;
    // Ten probes for each of 1000 times spaced 100 ms apart, differing only in trackable_uid.
    for (int i = 0; i < 10000; ++i) {
        qvd::position p = full_position();
        p.trackable_uid = "T" + std::to_string(i % 10);
        p.ts = some_time + std::chrono::milliseconds(100 * (i / 10));
        probes.push_back({qvd::store::count_row(plan.columns, qvd::store::compared_forms(p)), p.ts, 0});
    }
    // Thirty probes without a time, told apart by x.
    for (int i = 0; i < 30; ++i) {
        qvd::position p = full_position();
        p.x = i;
        probes.push_back({qvd::store::count_row(plan.columns, qvd::store::compared_forms(p)), boost::none, 0});
    }
    // Shuffling makes sure any time order in the statements comes from the splitting, not from the
    // input.
    std::shuffle(probes.begin(), probes.end(), random);
    // Every row here is short, so a probe sent alone by its conditions fails the test.
    plan.conditions = [](std::size_t) -> std::string {
        ADD_FAILURE() << "a probe sent alone";
        return {};
    };

    // A 64 MiB budget, where only the probe limit cuts, and a 16 KiB one, where the byte budget
    // cuts too.
    for (const std::size_t budget : {std::size_t(64) << 20, std::size_t(16) << 10}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        std::vector<int> counted(probes.size());
        std::size_t statements = 0;
        bool untimed_seen = false;
        // The latest time of the previous timed statement, used to check that the ranges never go
        // backward.
        long long last_end = std::numeric_limits<long long>::min();
        const auto unsent = qvd::store::for_each_count_statement(
            "positions_raw", plan, budget, [&](const qvd::store::count_statement& _statement) {
                ++statements;
                EXPECT_TRUE(_statement.grouped);
                EXPECT_LE(_statement.text.size(), budget);
                EXPECT_LE(_statement.probes.size(), qvd::store::count_text::most_probes);
                EXPECT_FALSE(_statement.probes.empty());
                // The first probe decides whether the statement is timed, and every other probe in
                // it must match (checked in the loop).
                const bool timed = probes[_statement.probes.front()].time.has_value();
                // Once an untimed statement has been seen, no timed one may follow.
                EXPECT_FALSE(timed && untimed_seen);
                long long first = std::numeric_limits<long long>::max();
                long long last = std::numeric_limits<long long>::min();
                for (const std::size_t i : _statement.probes) {
                    ++counted[i];
                    EXPECT_EQ(probes[i].time.has_value(), timed);
                    if (probes[i].time) {
                        first = std::min<long long>(first, probes[i].time->get_time_since_epoch().count());
                        last = std::max<long long>(last, probes[i].time->get_time_since_epoch().count());
                    }
                }
                if (!timed) {
                    untimed_seen = true;
                    EXPECT_NE(_statement.text.find(" WHERE ts IS NULL AND ("), std::string::npos);
                    return true;
                }
                std::string bounds;
                // The bounds are built with the same time-literal writer, so the expected BETWEEN
                // text matches byte for byte.
                qvd::append_time_literal(bounds, at_ms(first));
                bounds += " AND ";
                qvd::append_time_literal(bounds, at_ms(last));
                EXPECT_NE(_statement.text.find(" WHERE ts BETWEEN " + bounds + " AND ts IN ("), std::string::npos);
                // Records of one time may fall on both sides of a cut; the ranges never cross.
                EXPECT_LE(last_end, first);
                last_end = last;
                return true;
            });
        EXPECT_TRUE(unsent.empty());
        EXPECT_TRUE(untimed_seen);
        // Every probe index must be counted exactly once across all statements.
        EXPECT_EQ(std::count(counted.begin(), counted.end(), 1), static_cast<long>(probes.size()));
        if (budget > (1 << 20)) {
            // With the large budget the test expects exactly eleven statements; the small budget
            // must need more.
            EXPECT_EQ(statements, 11u);
        } else {
            EXPECT_GT(statements, 11u);
        }
    }

    // A count whose send ends it (a missing table) sends no more.
    std::size_t sent = 0;
    qvd::store::for_each_count_statement("positions_raw", plan, std::size_t(64) << 20,
                                         [&](const qvd::store::count_statement&) {
                                             ++sent;
                                             // Returning false after the first statement must stop
                                             // the loop.
                                             return false;
                                         });
    EXPECT_EQ(sent, 1u);
}

// A probe too long to share a statement goes alone by its conditions, those of its own first
// record (behind records alike, the probe's index is not its record's), about as long as its row's
// INSERT; one too long for that as well is not sent but named, so that its record is inserted
// rather than lost. The others are counted as ever.
TEST(store_sql, a_probe_too_long_to_share_a_statement_is_counted_alone_or_named) {
    std::vector<qvd::node_parameter> records(3);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].param_name = std::string("p") + std::to_string(i);
        records[i].ts = some_time;
    }
    // A 7000-character param_value makes this record's row too long for some of the budgets below.
    records[1].param_value = std::string(7000, 'v');
    // Record 0 twice: the long record's probe is the second.
    records.insert(records.begin(), records.front());
    const qvd::store::count_plan plan = qvd::store::make_count_plan(records);
    ASSERT_EQ(plan.probes.size(), 3u);
    // The long record's probe is index 1, but its first record is index 2, because of the
    // duplicate.
    ASSERT_EQ(plan.probes[1].first_record, 2u);
    // plan.conditions is called with the record index 2, and the single count built from it must
    // equal the long record's own conditions.
    const std::string alone = qvd::store::single_count_text("node_parameters", plan.conditions(2));
    EXPECT_EQ(alone, "SELECT COUNT(*) FROM node_parameters WHERE " + qvd::store::probe_conditions(records[2]));

    struct case_t {
        const char* name;
        std::size_t budget;
        std::vector<std::size_t> grouped;
        std::vector<std::size_t> single;
        std::vector<std::size_t> unsent;
    };
    const std::vector<case_t> cases = {
        {"room for all", 64 << 10, {0, 1, 2}, {}, {}},
        {"room for the long one alone, by its conditions", alone.size(), {0, 2}, {1}, {}},
        {"no room for it", alone.size() - 1, {0, 2}, {}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> grouped;
        std::vector<std::size_t> single;
        const auto unsent = qvd::store::for_each_count_statement(
            "node_parameters", plan, c.budget, [&](const qvd::store::count_statement& _statement) {
                EXPECT_LE(_statement.text.size(), c.budget);
                if (_statement.grouped) {
                    grouped.insert(grouped.end(), _statement.probes.begin(), _statement.probes.end());
                } else {
                    // Any single statement must be exactly the long record's count.
                    EXPECT_EQ(_statement.text, alone);
                    single.insert(single.end(), _statement.probes.begin(), _statement.probes.end());
                }
                return true;
            });
        // Sorted because the order of statements is not part of what is checked.
        std::sort(grouped.begin(), grouped.end());
        EXPECT_EQ(grouped, c.grouped);
        EXPECT_EQ(single, c.single);
        EXPECT_EQ(unsent, c.unsent);
    }
}

// What lets every row that can be inserted be counted: the count of one record by its conditions is
// longer than the record's INSERT by less than what an INSERT leaves of the packet limit, less
// what a count leaves, whatever the record's values (short or long, present or NULL, texts written
// in hex for a backslash).
template <class Record>
void expect_single_count_within_the_insert_reserve(const Record& _record) {
    SCOPED_TRACE(qvd::store::kind<Record>::table.name);
    // The byte length of a one-row insert, the size against which the count is measured.
    const std::size_t insert = column_store_impl::make_insert(std::vector<Record>{_record}).size();
    const std::size_t count =
        qvd::store::single_count_text(qvd::store::kind<Record>::table.name, qvd::store::probe_conditions(_record))
            .size();
    // The single count must stay under the insert's size plus insert_reserve minus count_reserve.
    EXPECT_LT(count, insert + column_store_impl::insert_reserve - column_store_impl::count_reserve)
        << count << " against an INSERT of " << insert;
    // sys_journal's name is shorter than the staging table's.
    if (const char* const next = qvd::store::kind<Record>::next_table) {
        EXPECT_LE(qvd::store::single_count_text(next, qvd::store::probe_conditions(_record)).size(), count);
    }
}

// Every field of a record set to a value of _text (a number where it is a number).
struct filled {
    std::string text;

    template <class T>
    void operator()(boost::optional<T>& _field) const {
        // Engages the optional with a default value, then fills that value by its own type.
        _field = T();
        (*this)(*_field);
    }
    void operator()(std::string& _field) const { _field = text; }
    void operator()(qvd::timestamp& _field) const { _field = some_time; }
    template <class Number, class = std::enable_if_t<std::is_integral_v<Number>>>
    void operator()(Number& _field) const {
        // Uses the type's minimum, the most negative value for a signed type and 0 for an unsigned
        // one.
        _field = std::numeric_limits<Number>::min();
    }
};

TEST(store_sql, one_records_count_fits_where_its_insert_fits) {
    // Empty, one-character and 5000-character texts, and one with a backslash, which forces the
    // longer hex form.
    for (const std::string& text : {std::string(), std::string("x"), std::string(5000, 'x'), std::string("a\\b")}) {
        SCOPED_TRACE("texts '" + text.substr(0, 10) + "'");
        const filled fill{text};
        qvd::position p;
        // Every field of the kind is filled, so no column falls back to NULL.
        fill(p.trackable_id), fill(p.trackable_uid), fill(p.mac_address), fill(p.ts), fill(p.fom), fill(p.sfsn);
        fill(p.slvr_mode), fill(p.edge_corr), fill(p.pe_dims), fill(p.type), fill(p.x), fill(p.y), fill(p.z);
        fill(p.area_uid), fill(p.project_uid), fill(p.inactive), fill(p.to_type_id);
        expect_single_count_within_the_insert_reserve(p);
        // The default record checks the all-NULL case of the same kind.
        expect_single_count_within_the_insert_reserve(qvd::position());
        qvd::external_event e;
        fill(e.object_uid), fill(e.object_name), fill(e.mac_address), fill(e.event_info), fill(e.event_type);
        fill(e.ts), fill(e.area_uid), fill(e.area_name), fill(e.project_uid), fill(e.project_name), fill(e.x);
        fill(e.y), fill(e.z), fill(e.created_at);
        expect_single_count_within_the_insert_reserve(e);
        expect_single_count_within_the_insert_reserve(qvd::external_event());
        qvd::zone_event z;
        fill(z.trackable_uid), fill(z.trackable_name), fill(z.area_uid), fill(z.area_name), fill(z.enter_time);
        fill(z.leave_time), fill(z.duration), fill(z.zone_uid), fill(z.zone_name), fill(z.project_uid);
        fill(z.project_name), fill(z.x_leave), fill(z.y_leave), fill(z.z_leave), fill(z.x_enter), fill(z.y_enter);
        fill(z.z_enter), fill(z.zone_type_name);
        expect_single_count_within_the_insert_reserve(z);
        expect_single_count_within_the_insert_reserve(qvd::zone_event());
        qvd::activity a;
        fill(a.id), fill(a.created_at), fill(a.created_by), fill(a.action), fill(a.object), fill(a.plist);
        fill(a.project_uid), fill(a.company_uid), fill(a.on_behalf), fill(a.ip), fill(a.project_name);
        fill(a.company_name), fill(a.project_user_params);
        expect_single_count_within_the_insert_reserve(a);
        expect_single_count_within_the_insert_reserve(qvd::activity());
        qvd::vehicle_driver_association v;
        fill(v.id), fill(v.event_id), fill(v.vehicle_uid), fill(v.vehicle_mac), fill(v.vehicle_name);
        fill(v.driver_uid), fill(v.driver_mac), fill(v.driver_name), fill(v.created_at), fill(v.created_area_uid);
        fill(v.created_x), fill(v.created_y), fill(v.removed_at), fill(v.removed_area_uid), fill(v.removed_x);
        fill(v.removed_y), fill(v.project_uid);
        expect_single_count_within_the_insert_reserve(v);
        expect_single_count_within_the_insert_reserve(qvd::vehicle_driver_association());
        qvd::heartbeat h;
        fill(h.id), fill(h.ts), fill(h.message_type), fill(h.mac_address), fill(h.trackable_uid), fill(h.area_uid);
        fill(h.company_uid), fill(h.project_uid), fill(h.x), fill(h.y), fill(h.z), fill(h.flags_raw);
        fill(h.parent_mac_address), fill(h.bridge_mac_address), fill(h.reporting_frequency);
        fill(h.ranging_frequency), fill(h.category), fill(h.sw_version);
        expect_single_count_within_the_insert_reserve(h);
        expect_single_count_within_the_insert_reserve(qvd::heartbeat());
        qvd::node_parameter n;
        fill(n.mac_address), fill(n.obj_uid), fill(n.param_name), fill(n.param_value), fill(n.ts);
        expect_single_count_within_the_insert_reserve(n);
        expect_single_count_within_the_insert_reserve(qvd::node_parameter());
    }
}

} // namespace
