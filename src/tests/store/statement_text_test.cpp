// The SQL texts of the column store, checked without a server.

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

TEST(store_sql, string_literal_keeps_plain_text_and_never_lets_a_value_out) {
    struct case_t {
        std::string value;
        std::string literal;
    };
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
    for (const auto& c : cases)
        EXPECT_EQ(column_store_impl::string_literal(c.value), c.literal) << c.value;
}

TEST(store_sql, time_text_is_the_timestamps_utc_text_with_three_digits_of_milliseconds) {
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(timestamp()), "1970-01-01 00:00:00.000");
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(some_time), "2024-03-05 07:08:09.010");
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(951782400005)), "2000-02-29 00:00:00.005");
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(253402300799999)), "9999-12-31 23:59:59.999");
    // A short year would be read by the server as another one ("99-06-15" as 1999).
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(-59028694154993)), "0099-06-15 12:30:45.007");
    EXPECT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(-30610224000001)), "0999-12-31 23:59:59.999");

    // The fast form must agree with the timestamp's own text everywhere, the odd ranges included.
    std::mt19937_64 random(42);
    std::uniform_int_distribution<long long> any_time(-100000000000000LL, 300000000000000LL);
    std::vector<long long> counts = {0,  1,     999,       1000,          86399999,        86400000,
                                     -1, -1000, -86400001, 4107542400000, 253402300800000, 253402300800001};
    for (int i = 0; i < 20000; ++i)
        counts.push_back(any_time(random));
    for (const long long count : counts)
        ASSERT_EQ(column_store_impl::to_iso_8601_with_ms_string(at_ms(count)), at_ms(count).to_iso_8601_string(true))
            << count;
}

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
    const std::string columns =
        "INSERT positions_raw(id, trackable_id, trackable_uid, mac_address, ts, fom, sfsn, slvr_mode, edge_corr, "
        "pe_dims, type, x, y, z, area_uid, project_uid, inactive, to_type_id) VALUES ";
    const std::string full_row =
        "(DEFAULT,17,'T1','A0B1C2D3E4F5','2024-03-05 07:08:09.010',3,-4,'m',1,2,'t',-350,0,7,'A1','P1',0,5)";
    const std::string empty_row = "(DEFAULT,0,'',NULL,'1970-01-01 00:00:00.000',NULL,NULL,NULL,NULL,NULL,NULL,"
                                  "NULL,NULL,NULL,'',NULL,NULL,NULL)";

    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::position>{full_position()}), columns + full_row);
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::position>{full_position(), qvd::position()}),
              columns + full_row + ", " + empty_row);

    // Many rows: same text whatever the reservation guessed from the first one.
    std::vector<qvd::position> many(300, full_position());
    many[150].trackable_uid = std::string(2000, 'u');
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
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::zone_event>{event}),
              "INSERT zone_events(trackable_uid, trackable_name, area_uid, area_name, enter_time, leave_time, "
              "duration, zone_uid, zone_name, project_uid, project_name, leave_x, leave_y, leave_z, enter_x, "
              "enter_y, enter_z, zone_type_name) VALUES ('T',' ',NULL,NULL,'2024-03-05 07:08:09.010',"
              "'2024-03-05 07:08:10.000',NULL,NULL,NULL,NULL,NULL,-4,-5,-6,1,2,3,NULL)");

    qvd::zone_event_open open;
    open.trackable_uid = "T";
    open.trackable_name = std::string("O'Brien");
    open.enter_time = some_time;
    open.zone_type_name = std::string("");
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::zone_event_open>{open}),
              "INSERT zone_events_open(trackable_uid, trackable_name, area_uid, area_name, enter_time, zone_uid, "
              "zone_name, project_uid, project_name, enter_x, enter_y, enter_z, zone_type_name) VALUES "
              "('T','O''Brien',NULL,NULL,'2024-03-05 07:08:09.010',NULL,NULL,NULL,NULL,NULL,NULL,NULL,'')");

    qvd::activity a;
    a.id = 18446744073709551615ULL;
    a.created_at = some_time;
    a.created_by = "u";
    a.action = "add";
    a.object = "zone";
    a.company_name = std::string("C");
    a.project_name = std::string("P");
    EXPECT_EQ(column_store_impl::make_insert(std::vector<qvd::activity>{a}),
              "INSERT sys_journal_staging(id, created_at, created_by, action, object, plist, project_uid, "
              "company_uid, on_behalf, ip, project_name, company_name, project_user_params) VALUES "
              "(18446744073709551615,'2024-03-05 07:08:09.010','u','add','zone',NULL,NULL,NULL,NULL,NULL,'P','C',"
              "NULL)");

    qvd::vehicle_driver_association_open v;
    v.id = -2;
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
    EXPECT_EQ(column_store_impl::make_insert(qvd::node_parameters_vector{n, qvd::node_parameter()}),
              "INSERT node_parameters(mac_address, obj_uid, param_name, param_value, ts) VALUES "
              "('M',NULL,NULL,'it''s',NULL), (NULL,NULL,NULL,NULL,NULL)");
}

// A probe asks for a row holding every value that the insert writes: NULL-safe, texts byte for
// byte as the column keeps them (CHAR columns give their values back without trailing blanks), the
// column left to its default not compared, the kind's time compared first.
TEST(store_sql, presence_queries_compare_every_written_column) {
    const qvd::position p = full_position();
    EXPECT_EQ(column_store_impl::make_presence_query("positions_raw", p),
              "SELECT 1 FROM positions_raw WHERE ts <=> '2024-03-05 07:08:09.010' AND trackable_id <=> 17 AND "
              "trackable_uid <=> 'T1' COLLATE utf8mb4_nopad_bin AND mac_address <=> 'A0B1C2D3E4F5' COLLATE "
              "utf8mb4_nopad_bin AND fom <=> 3 AND sfsn <=> -4 AND slvr_mode <=> 'm' COLLATE utf8mb4_nopad_bin AND "
              "edge_corr <=> 1 AND pe_dims <=> 2 AND type <=> 't' COLLATE utf8mb4_nopad_bin AND x <=> -350 AND y <=> "
              "0 AND z <=> 7 AND area_uid <=> 'A1' COLLATE utf8mb4_nopad_bin AND project_uid <=> 'P1' COLLATE "
              "utf8mb4_nopad_bin AND inactive <=> 0 AND to_type_id <=> 5 LIMIT 1");

    qvd::zone_event z;
    z.trackable_uid = "T  ";
    z.enter_time = some_time;
    EXPECT_EQ(column_store_impl::make_presence_query("zone_events", z),
              "SELECT 1 FROM zone_events WHERE enter_time <=> '2024-03-05 07:08:09.010' AND trackable_uid <=> 'T' "
              "COLLATE utf8mb4_nopad_bin AND trackable_name <=> ' ' COLLATE utf8mb4_nopad_bin AND area_uid IS NULL "
              "AND area_name IS NULL AND leave_time <=> '1970-01-01 00:00:00.000' AND duration IS NULL AND zone_uid "
              "IS NULL AND zone_name IS NULL AND project_uid IS NULL AND project_name IS NULL AND leave_x IS NULL AND "
              "leave_y IS NULL AND leave_z IS NULL AND enter_x IS NULL AND enter_y IS NULL AND enter_z IS NULL AND "
              "zone_type_name IS NULL LIMIT 1");

    // sys_journal is asked with the staging table's columns.
    qvd::activity a;
    a.created_at = some_time;
    a.action = "a\\";
    a.object = "zone";
    EXPECT_EQ(column_store_impl::make_presence_query("sys_journal", a),
              "SELECT 1 FROM sys_journal WHERE created_at <=> '2024-03-05 07:08:09.010' AND id <=> 0 AND "
              "created_by <=> '' COLLATE utf8mb4_nopad_bin AND action <=> _utf8mb4 X'615C' COLLATE "
              "utf8mb4_nopad_bin AND object <=> 'zone' COLLATE utf8mb4_nopad_bin AND plist IS NULL AND "
              "project_uid IS NULL AND company_uid IS NULL AND on_behalf IS NULL AND ip IS NULL AND project_name "
              "IS NULL AND company_name IS NULL AND project_user_params IS NULL LIMIT 1");

    // Without a time, the time's condition still leads.
    qvd::node_parameter n;
    n.mac_address = std::string("M");
    n.param_name = std::string("p");
    n.param_value = std::string("v'");
    EXPECT_EQ(column_store_impl::make_presence_query("node_parameters", n),
              "SELECT 1 FROM node_parameters WHERE ts IS NULL AND mac_address <=> 'M' COLLATE utf8mb4_nopad_bin AND "
              "obj_uid IS NULL AND param_name <=> 'p' COLLATE utf8mb4_nopad_bin AND param_value <=> 'v''' COLLATE "
              "utf8mb4_nopad_bin LIMIT 1");

    // The other kinds: the time's condition, then one per other column of the table, in table order.
    const auto expect_every_column = [](const std::string& _query, const qvd::store::table& _table,
                                        const std::string& _time) {
        EXPECT_NE(_query.find(" WHERE " + _time + " "), std::string::npos) << _query;
        std::size_t at = _query.find(" AND ");
        for (const auto& c : _table.columns) {
            if (c.field == _time)
                continue;
            at = _query.find(" " + c.field + " ", at);
            EXPECT_NE(at, std::string::npos) << c.field << " in " << _query;
        }
    };
    qvd::external_event e;
    e.ts = some_time;
    expect_every_column(column_store_impl::make_presence_query("external_events", e), column_store::external_events,
                        "ts");
    qvd::vehicle_driver_association v;
    v.id = 42;
    expect_every_column(column_store_impl::make_presence_query("vehicle_driver_associations", v),
                        column_store::vehicle_driver_associations, "created_at");
    qvd::heartbeat h;
    h.id = 18446744073709551615UL;
    expect_every_column(column_store_impl::make_presence_query("heartbeats", h), column_store::heartbeats, "ts");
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
        EXPECT_EQ(qvd::store::kept_text({"f", c.type, "yes"}, c.text), c.kept);
    }
    qvd::node_parameter n;
    n.param_value = "v" + std::string(8000, ' ');
    qvd::node_parameter more = n;
    more.param_value = "v" + std::string(8001, ' ');
    EXPECT_EQ(qvd::store::probe_conditions(n), qvd::store::probe_conditions(more));
    // 8000 characters fit the column whole: kept as the cut ones are.
    more.param_value = "v" + std::string(7999, ' ');
    EXPECT_EQ(qvd::store::probe_conditions(n), qvd::store::probe_conditions(more));
    more.param_value = "v" + std::string(7998, ' ');
    EXPECT_NE(qvd::store::probe_conditions(n), qvd::store::probe_conditions(more));
}

// A count asks several probes in one scan bounded by their times, each time once in the IN list;
// probes of records without a time go to a statement of their own. size() is the text's length.
TEST(store_sql, a_count_bounds_its_scan_by_the_probes_times) {
    qvd::node_parameter n;
    n.param_name = std::string("p");
    n.ts = some_time;
    qvd::node_parameter later = n;
    later.ts = some_time + std::chrono::milliseconds(1990);
    qvd::node_parameter same_time = n;
    same_time.param_name = std::string("q");

    qvd::store::count_text timed("node_parameters", "ts", true);
    EXPECT_EQ(timed.size(), timed.text().size());
    for (const auto* record : {&later, &n, &same_time}) {
        const std::string conditions = qvd::store::probe_conditions(*record);
        EXPECT_TRUE(timed.fits(conditions, record->ts, 100000));
        timed.add(conditions, record->ts);
        EXPECT_EQ(timed.size(), timed.text().size());
        EXPECT_FALSE(timed.fits(conditions, record->ts, timed.size()));
    }
    EXPECT_EQ(timed.count(), 3u);
    const auto conditions_of = [](const std::string& _name, const std::string& _time) {
        return "ts <=> '" + _time + "' AND mac_address IS NULL AND obj_uid IS NULL AND param_name <=> '" + _name +
               "' COLLATE utf8mb4_nopad_bin AND param_value IS NULL";
    };
    EXPECT_EQ(timed.text(), "SELECT COUNT(IF(" + conditions_of("p", "2024-03-05 07:08:11.000") +
                                ", 1, NULL)), COUNT(IF(" + conditions_of("p", "2024-03-05 07:08:09.010") +
                                ", 1, NULL)), COUNT(IF(" + conditions_of("q", "2024-03-05 07:08:09.010") +
                                ", 1, NULL)) FROM node_parameters WHERE ts BETWEEN '2024-03-05 07:08:09.010' AND "
                                "'2024-03-05 07:08:11.000' AND ts IN ('2024-03-05 07:08:09.010', '2024-03-05 "
                                "07:08:11.000')");
    // The probe's own conditions, as the presence query has them.
    EXPECT_EQ(column_store_impl::make_presence_query("node_parameters", n),
              "SELECT 1 FROM node_parameters WHERE " + qvd::store::probe_conditions(n) + " LIMIT 1");

    qvd::store::count_text untimed("heartbeats", "ts", false);
    qvd::heartbeat h;
    h.id = 7;
    untimed.add(qvd::store::probe_conditions(h), boost::none);
    EXPECT_EQ(untimed.text(),
              "SELECT COUNT(IF(" + qvd::store::probe_conditions(h) + ", 1, NULL)) FROM heartbeats WHERE ts IS NULL");
    EXPECT_EQ(untimed.text().find("SELECT COUNT(IF(ts IS NULL AND id <=> 7 AND "), 0u);
    EXPECT_EQ(untimed.size(), untimed.text().size());
    untimed.clear();
    EXPECT_EQ(untimed.count(), 0u);
}

// A count of a large batch: statements of at most count_text::most_probes probes and of the
// budget's bytes, each probe in exactly one, each statement's scan bounded by the times of its own
// probes (in time order, so that the ranges do not overlap), those without a time last. A probe
// longer than the budget alone is refused, naming its record.
TEST(store_sql, a_count_of_many_records_is_cut_into_bounded_statements) {
    std::mt19937 random(11);
    std::vector<qvd::store::count_probe> probes;
    for (int i = 0; i < 10000; ++i) {
        qvd::position p = full_position();
        p.trackable_uid = "T" + std::to_string(i % 10);
        p.ts = some_time + std::chrono::milliseconds(100 * (i / 10));
        probes.push_back({qvd::store::probe_conditions(p), p.ts, "row id " + std::to_string(i)});
    }
    for (int i = 0; i < 30; ++i) {
        qvd::heartbeat h;
        h.id = static_cast<unsigned long>(i);
        probes.push_back({qvd::store::probe_conditions(h), boost::none, "untimed"});
    }
    std::shuffle(probes.begin(), probes.end(), random);

    for (const std::size_t budget : {std::size_t(64) << 20, std::size_t(16) << 10}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        std::vector<int> counted(probes.size());
        std::size_t statements = 0;
        bool untimed_seen = false;
        long long last_end = std::numeric_limits<long long>::min();
        qvd::store::for_each_count_statement(
            "positions_raw", "ts", probes, budget,
            [&](const std::string& _text, const std::vector<std::size_t>& _counted) {
                ++statements;
                EXPECT_LE(_text.size(), budget);
                EXPECT_LE(_counted.size(), qvd::store::count_text::most_probes);
                EXPECT_FALSE(_counted.empty());
                const bool timed = probes[_counted.front()].time.has_value();
                EXPECT_FALSE(timed && untimed_seen);
                long long first = std::numeric_limits<long long>::max();
                long long last = std::numeric_limits<long long>::min();
                for (const std::size_t i : _counted) {
                    ++counted[i];
                    EXPECT_EQ(probes[i].time.has_value(), timed);
                    if (probes[i].time) {
                        first = std::min<long long>(first, probes[i].time->get_time_since_epoch().count());
                        last = std::max<long long>(last, probes[i].time->get_time_since_epoch().count());
                    }
                }
                if (!timed) {
                    untimed_seen = true;
                    EXPECT_NE(_text.find(" WHERE ts IS NULL"), std::string::npos);
                    return true;
                }
                std::string bounds;
                qvd::append_time_literal(bounds, at_ms(first));
                bounds += " AND ";
                qvd::append_time_literal(bounds, at_ms(last));
                EXPECT_NE(_text.find(" WHERE ts BETWEEN " + bounds + " AND ts IN ("), std::string::npos);
                // Records of one time may fall on both sides of a cut; the ranges never cross.
                EXPECT_LE(last_end, first);
                last_end = last;
                return true;
            });
        EXPECT_TRUE(untimed_seen);
        EXPECT_EQ(std::count(counted.begin(), counted.end(), 1), static_cast<long>(probes.size()));
        if (budget > (1 << 20)) {
            EXPECT_EQ(statements, 11u);
        } else {
            EXPECT_GT(statements, 11u);
        }
    }

    // A count whose send ends it (a missing table) sends no more.
    std::size_t sent = 0;
    qvd::store::for_each_count_statement("positions_raw", "ts", probes, std::size_t(64) << 20,
                                         [&](const std::string&, const std::vector<std::size_t>&) {
                                             ++sent;
                                             return false;
                                         });
    EXPECT_EQ(sent, 1u);

    try {
        qvd::store::for_each_count_statement("positions_raw", "ts", probes, 200,
                                             [](const std::string&, const std::vector<std::size_t>&) { return true; });
        ADD_FAILURE() << "no refusal";
    } catch (const std::length_error& error) {
        EXPECT_EQ(std::string(error.what()).find("The probe of the "), 0u) << error.what();
    }
}

} // namespace
