// The runtime database's statements that depend on a batch or a key, checked without a server: a
// wrong cut of a read shows here, not at the first recovery.

#include "runtime/kind.hpp"
#include "runtime/statement_text.hpp"

#include "support/core_values.hpp"

#include <gtest/gtest.h>

#include <boost/optional.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using qvd::test_support::at_ms;
namespace runtime = qvd::runtime;

// 2024-05-01 08:00:00.125 UTC
const qvd::timestamp some_time = at_ms(1714550400125);

// Each expected text is a kind's read statement with one key filter appended: an IN list holding
// the batch's keys in batch order, each printed as a bare decimal. The string compare pins every
// byte, including the raw literals' leading newline and indentation, so any change to a read's
// template shows here.
TEST(runtime_sql, each_kinds_read_by_key_is_its_read_cut_before_its_filter) {
    qvd::position position;
    // A negative id and the largest signed 64-bit value go into the list unquoted, with their sign
    // and full width kept.
    position.id = -5;
    qvd::position other_position;
    other_position.id = 9223372036854775807;
    EXPECT_EQ(runtime::by_key_statement(std::vector<qvd::position>{position, other_position}),
              "SELECT id, trackable_id, obj_uid, mac_address, ts, x, y, z, sublocation_uid, fom, sfsn, slvr_mode, "
              "edge_corr, pe_dims, type, project_uid, inactive, to_type_id FROM position_histories WHERE id IN (-5, "
              "9223372036854775807)");

    qvd::external_event event;
    // 2147483647 is the largest signed 32-bit value, printed as it stands.
    event.id = 2147483647;
    EXPECT_EQ(runtime::by_key_statement(std::vector<qvd::external_event>{event}),
              "SELECT ee.id, ee.object_uid, ee.object_name, ee.mac_address, ee.event_info, ee.event_type, ee.ts, "
              "ee.area_uid, sl.name as area_name, ee.project_uid, tags.name as project_name, ee.x, ee.y, ee.z, "
              "ee.created_at FROM external_events ee LEFT JOIN tags ON ee.project_uid = tags.uid LEFT JOIN "
              "sublocations sl ON ee.area_uid = sl.uid WHERE ee.id IN (2147483647)");

    // Keyed by the leave row; the read's own filter stays.
    qvd::zone_event stay;
    // Only the leave ids reach the list: for these two stays it is (2, 4), and the enter ids 1 and
    // 3 appear nowhere. The key column is ze2.id, the leave row's alias, and the key filter comes
    // after the read's own related_event and action conditions.
    stay.id_enter = 1;
    stay.id_leave = 2;
    qvd::zone_event other_stay;
    other_stay.id_enter = 3;
    other_stay.id_leave = 4;
    EXPECT_EQ(runtime::by_key_statement(std::vector<qvd::zone_event>{stay, other_stay}),
              "SELECT ze1.id AS id_enter,ze2.id AS id_leave,ze2.obj_uid AS trackable_uid, tko.name AS "
              "trackable_name, ze2.sublocation_uid AS area_uid, sl.name AS area_name, ze1.created_at AS "
              "enter_time, ze2.created_at AS leave_time, ze2.duration, ze2.zone_uid, zn.name as zone_name, "
              "ze2.zone_type_name, ze2.project_uid, tags.name as project_name, ze1.x AS enter_x, ze1.y AS enter_y, "
              "ze1.z AS enter_z, ze2.x AS leave_x, ze2.y AS leave_y, ze2.z AS leave_z FROM zone_event_history ze2 "
              "JOIN zone_event_history ze1 ON ze1.uid = ze2.related_event LEFT JOIN tags on ze1.project_uid = "
              "tags.uid LEFT JOIN sublocations sl on ze1.sublocation_uid = sl.uid LEFT JOIN zones zn on "
              "ze1.zone_uid = zn.uid LEFT JOIN trackable_objects tko on ze1.obj_uid = tko.uid WHERE "
              "ze2.related_event IS NOT NULL AND ze2.`action` = 'leave' AND ze2.id IN (2, 4)");

    qvd::activity activity;
    // 18446744073709551615 is the largest unsigned 64-bit value. The text must show it unsigned,
    // since a signed print would give -1.
    activity.id = 18446744073709551615ull;
    EXPECT_EQ(runtime::by_key_statement(std::vector<qvd::activity>{activity}), R"(
                SELECT 
                    a.*, 
                    c.name AS company_name, 
                    p.name as project_name, 
                    p.user_params as project_user_params
                FROM activities a
                left JOIN view_companies c ON c.uid = a.company_uid
                left JOIN view_projects p ON p.uid = a.project_uid
                WHERE a.id IN (18446744073709551615))");

    // Whether or not the removal time has passed: neither that filter nor the order is kept.
    qvd::vehicle_driver_association association;
    association.id = 5;
    // The same raw-string template as the read, so its blank line and trailing spaces must match
    // exactly.
    EXPECT_EQ(runtime::by_key_statement(std::vector<qvd::vehicle_driver_association>{association}), R"(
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
                WHERE vda.id IN (5))");

    qvd::heartbeat heartbeat;
    // Together with the id 0 below, this covers both ends of the unsigned 64-bit range. A zero id
    // is listed like any other, not skipped.
    heartbeat.id = 18446744073709551615ul;
    qvd::heartbeat other_heartbeat;
    other_heartbeat.id = 0;
    EXPECT_EQ(runtime::by_key_statement(std::vector<qvd::heartbeat>{heartbeat, other_heartbeat}), R"(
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
                WHERE `id` IN (18446744073709551615, 0))");

    // The whole unsigned range of the id.
    qvd::node_parameter parameter;
    parameter.id = 4294967295u;
    qvd::node_parameter other_parameter;
    // 2147483648 is one past the signed 32-bit maximum. It must print as this positive number, not
    // wrap to a negative one.
    other_parameter.id = 2147483648u;
    // node_parameters_vector is the batch container for this kind. It is passed here in place of a
    // std::vector.
    EXPECT_EQ(runtime::by_key_statement(qvd::node_parameters_vector{parameter, other_parameter}), R"(
                SELECT *
                FROM node_parameters_staging
                WHERE id IN (4294967295, 2147483648))");
}

// highest_key_statement is a fixed C string per kind, compared with EXPECT_STREQ. Each one takes
// MAX(id) over the whole table, with no filter or join, unlike the readable-up-to statements
// below.
TEST(runtime_sql, each_kinds_highest_key_is_the_highest_id_of_its_whole_table) {
    EXPECT_STREQ(runtime::kind<qvd::position>::highest_key_statement, "SELECT MAX(id) FROM position_histories");
    EXPECT_STREQ(runtime::kind<qvd::external_event>::highest_key_statement, "SELECT MAX(id) FROM external_events");
    EXPECT_STREQ(runtime::kind<qvd::zone_event>::highest_key_statement, "SELECT MAX(id) FROM zone_event_history");
    EXPECT_STREQ(runtime::kind<qvd::activity>::highest_key_statement, "SELECT MAX(id) FROM activities");
    EXPECT_STREQ(runtime::kind<qvd::vehicle_driver_association>::highest_key_statement,
                 "SELECT MAX(id) FROM vehicle_driver_associations");
    EXPECT_STREQ(runtime::kind<qvd::heartbeat>::highest_key_statement, "SELECT MAX(id) FROM heartbeats");
    EXPECT_STREQ(runtime::kind<qvd::node_parameter>::highest_key_statement,
                 "SELECT MAX(id) FROM node_parameters_staging");
}

// The read's own filter and inner join, but not its clock: a clock set back would hide a closed row.
TEST(runtime_sql, each_kinds_readable_rows_up_to_a_key_keep_the_reads_filter_and_its_inner_join) {
    // Each statement keeps the read's row-dropping filter, appends id <= key, and ends in LIMIT 1,
    // so the server can stop at the first match. For position the filter is trackable_id is not
    // NULL, and -5 keeps its sign in the comparison.
    EXPECT_EQ(runtime::readable_up_to_statement<qvd::position>(-5),
              "SELECT 1 FROM position_histories WHERE trackable_id is not NULL AND id <= -5 LIMIT 1");
    EXPECT_EQ(runtime::readable_up_to_statement<qvd::external_event>(2147483647),
              "SELECT 1 FROM external_events ee WHERE ee.id <= 2147483647 LIMIT 1");
    // The inner JOIN to the enter row stays, because a leave row whose related_event matches no
    // enter row would drop out of the read. The LEFT JOINs of the read are gone, since in SQL a
    // LEFT JOIN never removes rows.
    EXPECT_EQ(runtime::readable_up_to_statement<qvd::zone_event>(12),
              "SELECT 1 FROM zone_event_history ze2 JOIN zone_event_history ze1 ON ze1.uid = ze2.related_event WHERE "
              "ze2.related_event IS NOT NULL AND ze2.`action` = 'leave' AND ze2.id <= 12 LIMIT 1");
    EXPECT_EQ(runtime::readable_up_to_statement<qvd::activity>(18446744073709551615ull),
              "SELECT 1 FROM activities a WHERE a.id <= 18446744073709551615 LIMIT 1");
    // Here the association keeps its removed_at IS NOT NULL condition, which the by-key statement
    // above does not carry.
    EXPECT_EQ(runtime::readable_up_to_statement<qvd::vehicle_driver_association>(5),
              "SELECT 1 FROM vehicle_driver_associations vda WHERE vda.removed_at IS NOT NULL AND vda.id <= 5 LIMIT 1");
    // The backticked `id` follows the heartbeat read's own quoting of its columns.
    EXPECT_EQ(runtime::readable_up_to_statement<qvd::heartbeat>(18446744073709551615ul),
              "SELECT 1 FROM heartbeats WHERE `id` <= 18446744073709551615 LIMIT 1");
    EXPECT_EQ(runtime::readable_up_to_statement<qvd::node_parameter>(4294967295u),
              "SELECT 1 FROM node_parameters_staging WHERE id <= 4294967295 LIMIT 1");
}

TEST(runtime_sql, other_kinds_delete_by_id_alone) {
    qvd::position position;
    position.id = -5;
    // A value-initialised position contributes id 0. Every record of the batch is listed, in
    // order, defaults included.
    EXPECT_EQ(runtime::delete_statement(std::vector<qvd::position>{position, qvd::position{}}),
              "DELETE FROM position_histories WHERE id IN (-5, 0)");
    qvd::zone_event stay;
    stay.id_enter = 5;
    stay.id_leave = 6;
    // A zone event deletes both of its rows, enter then leave, giving (5, 6). The by-key read
    // above lists the leave id alone.
    EXPECT_EQ(runtime::delete_statement(std::vector<qvd::zone_event>{stay}),
              "DELETE FROM zone_event_history WHERE id IN (5, 6)");
    qvd::heartbeat heartbeat;
    heartbeat.id = 18446744073709551615ul;
    EXPECT_EQ(runtime::delete_statement(std::vector<qvd::heartbeat>{heartbeat}),
              "DELETE FROM heartbeats WHERE id IN (18446744073709551615)");
}

// Every record gets the same mac address and name, so the delete statement varies only with the
// id, the value and the time. Those are what pick a record's list below.
qvd::node_parameter parameter(std::uint32_t _id, boost::optional<std::string> _value,
                              boost::optional<qvd::timestamp> _ts) {
    qvd::node_parameter result;
    result.id = _id;
    result.mac_address = std::string("0a:1b");
    result.param_name = std::string("rate");
    result.param_value = std::move(_value);
    result.ts = _ts;
    return result;
}

// The statement first narrows to every id in batch order, then ORs one group for each way a record
// holds value and time. The groups run in this order, each listing its records in batch order:
// both present (7, 3), value absent (8), time absent (9), both absent (4294967295, 2). Absent
// fields become IS NULL tests, not tuple members. The empty text of id 9 is a present value, so it
// is matched as '' and not as NULL. A present time is cut to milliseconds on both sides:
// some_time's .125 plus 874 ms gives .999. The nopad binary collation keeps the trailing blank of
// "on " significant.
TEST(runtime_sql, a_node_parameter_is_deleted_only_while_it_holds_the_value_and_time_read) {
    // Each way of holding a value and a time has its own list, in batch order; a way no record
    // takes has none.
    EXPECT_EQ(runtime::delete_statement(qvd::node_parameters_vector{
                  parameter(7, std::string("10"), some_time), parameter(4294967295u, boost::none, boost::none),
                  parameter(8, boost::none, some_time + std::chrono::milliseconds(874)),
                  parameter(9, std::string(""), boost::none), parameter(3, std::string("on "), some_time),
                  parameter(2, boost::none, boost::none)}),
              "DELETE FROM node_parameters_staging WHERE id IN (7, 4294967295, 8, 9, 3, 2) AND (((id, "
              "CONVERT(param_value USING utf8mb4) COLLATE utf8mb4_nopad_bin, ts - INTERVAL MICROSECOND(ts) % 1000 "
              "MICROSECOND) IN ((7, '10', '2024-05-01 08:00:00.125'), (3, 'on ', '2024-05-01 08:00:00.125'))) OR "
              "(param_value IS NULL AND (id, ts - INTERVAL MICROSECOND(ts) % 1000 MICROSECOND) IN ((8, "
              "'2024-05-01 08:00:00.999'))) OR (ts IS NULL AND (id, CONVERT(param_value USING utf8mb4) COLLATE "
              "utf8mb4_nopad_bin) IN ((9, ''))) OR (param_value IS NULL AND ts IS NULL AND id IN (4294967295, 2)))");

    // Quotes doubled, a backslash in hex digits: the same text whatever the session's sql_mode.
    EXPECT_EQ(runtime::delete_statement(qvd::node_parameters_vector{parameter(1, std::string("O'Brien"), boost::none),
                                                                    parameter(2, std::string("a\\b"), boost::none)}),
              "DELETE FROM node_parameters_staging WHERE id IN (1, 2) AND ((ts IS NULL AND (id, "
              "CONVERT(param_value USING utf8mb4) COLLATE utf8mb4_nopad_bin) IN ((1, 'O''Brien'), (2, _utf8mb4 "
              "X'615C62'))))");
}

} // namespace
