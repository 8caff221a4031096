#pragma once

#include "runtime/database.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qvd::runtime {

// The runtime side of each record kind, in one place: the operations of runtime::database that
// read a batch of it and delete one (the transfer calls them through here), the table a failed
// read names, the time the debug lines show for the first and the last record, the debug texts
// and the statements, exactly as the runtime database has always been asked: every blank counts,
// those at the ends of lines included. A limited read appends before_limit and the limit to its
// statement; a deletion appends the ids delete_ids writes, separated by ", ", and ")", and a
// node parameter's then the condition that its row is unchanged (kind<node_parameter>). The open
// kinds are read whole and never deleted, so they have no limit, deletion or deleting text. A
// recovery's check reads the rows of a batch's keys (key, in the read's key_column) with the
// read's own statement, cut where its last read_filter begins, so that it takes the very columns
// and joins of a read; compare tells which of a row's fields say which row it is (identity: a
// journal whose record differs there holds other rows) and which may be corrected in place after a
// read (may_change: the row then stays for the next batch, which moves its new values). After a
// journal was set aside, highest_key_statement asks for the highest key in the kind's table, and
// the read's own tables and filter but for its clock_filter (none: nullptr), with a condition on
// key_column, whether the read can still give a row whose key is at most one.
// runtime/statement_text.hpp builds the statements from these texts. The columns a read takes are
// in database_impl.cpp; the column-store side of a kind is store::kind.
template <class Record>
struct kind;

// The done line of every read but that of the open zone events.
inline constexpr const char* done_text_of_most_reads = "done, size = %1%, first ts = %2%, last ts = %3%";

template <>
struct kind<position> {
    static constexpr auto read = &database::get_positions;
    static constexpr auto remove = &database::delete_positions;
    static constexpr const char* table = "position_histories";
    static constexpr auto logged_time = &position::ts;
    static constexpr const char* loading_text = "loading data from table position_histories";
    static constexpr const char* read_statement =
        "SELECT id, trackable_id, obj_uid, mac_address, ts, x, y, z, sublocation_uid, fom, sfsn, slvr_mode, "
        "edge_corr, pe_dims, type, project_uid, inactive, to_type_id FROM position_histories WHERE "
        "trackable_id is not NULL LIMIT ";
    static constexpr const char* before_limit = "";
    static constexpr const char* done_text = done_text_of_most_reads;
    static constexpr const char* deleting_text =
        "deleting %1% rows from position_histories. First ts = %2%, last ts = %3%";
    static constexpr const char* delete_statement = "DELETE FROM position_histories WHERE id IN (";

    template <class Ids>
    static void delete_ids(Ids& _ids, const position& _position) {
        _ids.add(_position.id);
    }

    // A recovery's check: the rows of the batch's keys, whatever their trackable_id.
    static long long key(const position& _position) { return _position.id; }
    static constexpr const char* read_filter = "WHERE trackable_id";
    static constexpr const char* key_column = "id";
    static constexpr const char* highest_key_statement = "SELECT MAX(id) FROM position_histories";
    static constexpr const char* clock_filter = nullptr;

    // A row is the tracked object at its time; the rest may be corrected in place.
    template <class Compare>
    static void compare(Compare& _c, const position& _journal, const position& _row) {
        _c.identity("obj_uid", _journal.trackable_uid, _row.trackable_uid);
        _c.identity("ts", _journal.ts, _row.ts);
        _c.may_change("trackable_id", _journal.trackable_id, _row.trackable_id);
        _c.may_change("mac_address", _journal.mac_address, _row.mac_address);
        _c.may_change("x", _journal.x, _row.x);
        _c.may_change("y", _journal.y, _row.y);
        _c.may_change("z", _journal.z, _row.z);
        _c.may_change("sublocation_uid", _journal.area_uid, _row.area_uid);
        _c.may_change("fom", _journal.fom, _row.fom);
        _c.may_change("sfsn", _journal.sfsn, _row.sfsn);
        _c.may_change("slvr_mode", _journal.slvr_mode, _row.slvr_mode);
        _c.may_change("edge_corr", _journal.edge_corr, _row.edge_corr);
        _c.may_change("pe_dims", _journal.pe_dims, _row.pe_dims);
        _c.may_change("type", _journal.type, _row.type);
        _c.may_change("project_uid", _journal.project_uid, _row.project_uid);
        _c.may_change("inactive", _journal.inactive, _row.inactive);
        _c.may_change("to_type_id", _journal.to_type_id, _row.to_type_id);
    }
};

template <>
struct kind<external_event> {
    static constexpr auto read = &database::get_external_events;
    static constexpr auto remove = &database::delete_external_events;
    static constexpr const char* table = "external_events";
    static constexpr auto logged_time = &external_event::ts;
    static constexpr const char* loading_text = "loading data from table external_events";
    static constexpr const char* read_statement =
        "SELECT ee.id, ee.object_uid, ee.object_name, ee.mac_address, ee.event_info, ee.event_type, ee.ts, "
        "ee.area_uid, sl.name as area_name, ee.project_uid, tags.name as project_name, ee.x, ee.y, ee.z, "
        "ee.created_at FROM external_events ee LEFT JOIN tags ON ee.project_uid = tags.uid LEFT JOIN "
        "sublocations sl ON ee.area_uid = sl.uid LIMIT ";
    static constexpr const char* before_limit = "";
    static constexpr const char* done_text = done_text_of_most_reads;
    static constexpr const char* deleting_text =
        "deleting %1% rows from external_events. First ts = %2%, last ts = %3%";
    static constexpr const char* delete_statement = "DELETE FROM external_events WHERE id IN (";

    template <class Ids>
    static void delete_ids(Ids& _ids, const external_event& _event) {
        _ids.add(_event.id);
    }

    static int key(const external_event& _event) { return _event.id; }
    static constexpr const char* read_filter = "LIMIT ";
    static constexpr const char* key_column = "ee.id";
    static constexpr const char* highest_key_statement = "SELECT MAX(id) FROM external_events";
    static constexpr const char* clock_filter = nullptr;

    // A row is the object's event at its time. The area's and the project's names are other tables'
    // rows, renamed at any time, and not compared.
    template <class Compare>
    static void compare(Compare& _c, const external_event& _journal, const external_event& _row) {
        _c.identity("object_uid", _journal.object_uid, _row.object_uid);
        _c.may_change("mac_address", _journal.mac_address, _row.mac_address);
        _c.may_change("event_info", _journal.event_info, _row.event_info);
        _c.may_change("event_type", _journal.event_type, _row.event_type);
        _c.identity("ts", _journal.ts, _row.ts);
        _c.may_change("area_uid", _journal.area_uid, _row.area_uid);
        _c.may_change("project_uid", _journal.project_uid, _row.project_uid);
        _c.may_change("x", _journal.x, _row.x);
        _c.may_change("y", _journal.y, _row.y);
        _c.may_change("z", _journal.z, _row.z);
        _c.may_change("object_name", _journal.object_name, _row.object_name);
        _c.may_change("created_at", _journal.created_at, _row.created_at);
    }
};

template <>
struct kind<zone_event> {
    static constexpr auto read = &database::get_zone_events;
    static constexpr auto remove = &database::delete_zone_events;
    static constexpr const char* table = "zone_event_history";
    static constexpr auto logged_time = &zone_event::enter_time;
    static constexpr const char* loading_text = "loading closed zone events from table zone_event_history";
    static constexpr const char* read_statement =
        "SELECT ze1.id AS id_enter,ze2.id AS id_leave,ze2.obj_uid AS trackable_uid, tko.name AS "
        "trackable_name, ze2.sublocation_uid AS area_uid, sl.name AS area_name, ze1.created_at AS "
        "enter_time, ze2.created_at AS leave_time, ze2.duration, ze2.zone_uid, zn.name as zone_name, "
        "ze2.zone_type_name, ze2.project_uid, tags.name as project_name, ze1.x AS enter_x, ze1.y AS enter_y, "
        "ze1.z AS enter_z, ze2.x AS leave_x, ze2.y AS leave_y, ze2.z AS leave_z FROM zone_event_history ze2 "
        "JOIN zone_event_history ze1 ON ze1.uid = ze2.related_event LEFT JOIN tags on ze1.project_uid = "
        "tags.uid LEFT JOIN sublocations sl on ze1.sublocation_uid = sl.uid LEFT JOIN zones zn on "
        "ze1.zone_uid = zn.uid LEFT JOIN trackable_objects tko on ze1.obj_uid = tko.uid WHERE "
        "ze2.related_event IS NOT NULL AND ze2.`action` = 'leave' LIMIT ";
    static constexpr const char* before_limit = "";
    static constexpr const char* done_text = done_text_of_most_reads;
    static constexpr const char* deleting_text =
        "deleting %1% rows from zone_event_history. First enter_time = %2%, last = %3%";
    static constexpr const char* delete_statement = "DELETE FROM zone_event_history WHERE id IN (";

    template <class Ids>
    static void delete_ids(Ids& _ids, const zone_event& _event) {
        // A stay is two rows: its enter row and its leave row.
        _ids.add(_event.id_enter);
        _ids.add(_event.id_leave);
    }

    // Keyed by the leave row, which names its enter row.
    static int key(const zone_event& _event) { return _event.id_leave; }
    static constexpr const char* read_filter = "LIMIT ";
    static constexpr const char* key_column = "ze2.id";
    // Every row of the table, enter rows too: a stay's leave row has no higher id than the highest.
    static constexpr const char* highest_key_statement = "SELECT MAX(id) FROM zone_event_history";
    static constexpr const char* clock_filter = nullptr;

    // A row is the object's stay from its enter row and time. The names of the object, area, zone and
    // project are other tables' rows, and not compared.
    template <class Compare>
    static void compare(Compare& _c, const zone_event& _journal, const zone_event& _row) {
        _c.identity("enter row id", _journal.id_enter, _row.id_enter);
        _c.identity("enter created_at", _journal.enter_time, _row.enter_time);
        _c.may_change("enter x", _journal.x_enter, _row.x_enter);
        _c.may_change("enter y", _journal.y_enter, _row.y_enter);
        _c.may_change("enter z", _journal.z_enter, _row.z_enter);
        _c.may_change("created_at", _journal.leave_time, _row.leave_time);
        _c.may_change("x", _journal.x_leave, _row.x_leave);
        _c.may_change("y", _journal.y_leave, _row.y_leave);
        _c.may_change("z", _journal.z_leave, _row.z_leave);
        _c.may_change("duration", _journal.duration, _row.duration);
        _c.identity("obj_uid", _journal.trackable_uid, _row.trackable_uid);
        _c.may_change("sublocation_uid", _journal.area_uid, _row.area_uid);
        _c.may_change("zone_uid", _journal.zone_uid, _row.zone_uid);
        _c.may_change("zone_type_name", _journal.zone_type_name, _row.zone_type_name);
        _c.may_change("project_uid", _journal.project_uid, _row.project_uid);
    }
};

template <>
struct kind<zone_event_open> {
    static constexpr auto read = &database::get_zone_events_open;
    static constexpr const char* table = "zone_event_history";
    static constexpr auto logged_time = &zone_event_open::enter_time;
    static constexpr const char* loading_text = "loading open zoen events from table zone_event_history";
    static constexpr const char* read_statement =
        "SELECT   ze.id,   ze.obj_uid AS trackable_uid,   tko.name AS trackable_name,   ze.sublocation_uid "
        "AS area_uid,   sl.name AS area_name,   ze.created_at AS enter_time,   ze.zone_uid,   zn.name as "
        "zone_name,   ze.zone_type_name,   ze.project_uid,   tags.name as project_name,   ze.x AS enter_x,   "
        "ze.y AS enter_y,   ze.z AS enter_z FROM zone_event_history ze LEFT JOIN tags on ze.project_uid = "
        "tags.uid LEFT JOIN sublocations sl on ze.sublocation_uid = sl.uid LEFT JOIN zones zn on ze.zone_uid "
        "= zn.uid LEFT JOIN trackable_objects tko on ze.obj_uid = tko.uid WHERE ze.related_event IS NULL AND "
        "ze.`action` = 'enter' ";
    static constexpr const char* before_limit = nullptr;
    static constexpr const char* done_text = "done, size = %1%, first enter_time = %2%, last = %3%";
};

template <>
struct kind<activity> {
    static constexpr auto read = &database::get_activities;
    static constexpr auto remove = &database::delete_activities;
    static constexpr const char* table = "activities";
    static constexpr auto logged_time = &activity::created_at;
    static constexpr const char* loading_text = "loading data from table activities";
    static constexpr const char* read_statement = R"(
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
    static constexpr const char* before_limit = " ";
    static constexpr const char* done_text = done_text_of_most_reads;
    static constexpr const char* deleting_text = "deleting %1% rows from activities. First ts = %2%, last ts = %3%";
    static constexpr const char* delete_statement = "DELETE FROM activities WHERE id IN (";

    template <class Ids>
    static void delete_ids(Ids& _ids, const activity& _activity) {
        _ids.add(_activity.id);
    }

    static unsigned long long key(const activity& _activity) { return _activity.id; }
    static constexpr const char* read_filter = "LIMIT";
    static constexpr const char* key_column = "a.id";
    static constexpr const char* highest_key_statement = "SELECT MAX(id) FROM activities";
    static constexpr const char* clock_filter = nullptr;

    // A row is the action on the object at its time. The company's and the project's names and the
    // project's parameters are other tables' rows, and not compared.
    template <class Compare>
    static void compare(Compare& _c, const activity& _journal, const activity& _row) {
        _c.identity("created_at", _journal.created_at, _row.created_at);
        _c.may_change("created_by", _journal.created_by, _row.created_by);
        _c.identity("action", _journal.action, _row.action);
        _c.identity("object", _journal.object, _row.object);
        _c.may_change("plist", _journal.plist, _row.plist);
        _c.may_change("project_uid", _journal.project_uid, _row.project_uid);
        _c.may_change("company_uid", _journal.company_uid, _row.company_uid);
        _c.may_change("on_behalf", _journal.on_behalf, _row.on_behalf);
        _c.may_change("ip", _journal.ip, _row.ip);
    }
};

// The texts joined into one, at compile time.
template <std::size_t... N>
constexpr std::array<char, (N + ...) - sizeof...(N) + 1> join_texts(const char (&... _parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> joined{};
    std::size_t at = 0;
    for (const std::string_view part : {std::string_view(_parts, N - 1)...})
        for (const char c : part)
            joined[at++] = c;
    return joined;
}

// The reads of the closed and the open associations take the same first 12 columns, from the same
// tables: one text of each, so that the two reads cannot differ there. The closed read has always
// had a blank line after event_id.
inline constexpr char association_select[] = R"(
                SELECT 
                    vda.id,
                    vda.event_id,
)";
inline constexpr char association_columns[] = R"(                    vda.vehicle_uid,
                    vda.vehicle_mac,
                    vehicle.name AS vehicle_name,
                    vda.driver_uid,
                    vda.driver_mac,
                    driver.name AS driver_name,  
                    vda.created_at,
                    vda.created_sublocation_uid AS created_area_uid,
                    vda.created_x,
                    vda.created_y,
)";
inline constexpr char association_from[] = R"(                FROM vehicle_driver_associations vda
                    LEFT JOIN trackable_objects vehicle ON (vda.vehicle_uid = vehicle.uid)
                    LEFT JOIN trackable_objects driver  ON (vda.driver_uid  = driver.uid)
)";
inline constexpr auto closed_association_read =
    join_texts(association_select, R"(                    
)",
               association_columns, R"(                    vda.removed_at,
                    vda.removed_sublocation_uid AS removed_area_uid,
                    vda.removed_x,
                    vda.removed_y,
                    vda.project_uid
)",
               association_from, R"(                WHERE vda.removed_at IS NOT NULL AND vda.removed_at < NOW()
                ORDER BY created_at LIMIT 
            )");
inline constexpr auto open_association_read =
    join_texts(association_select, association_columns, R"(                    vda.project_uid
)",
               association_from, R"(                WHERE vda.removed_at IS NULL OR vda.removed_at > NOW()
                ORDER BY created_at;
            )");

template <>
struct kind<vehicle_driver_association> {
    static constexpr auto read = &database::get_vehicle_driver_associations;
    static constexpr auto remove = &database::delete_vehicle_driver_associations;
    static constexpr const char* table = "vehicle_driver_associations";
    static constexpr auto logged_time = &vehicle_driver_association::created_at;
    static constexpr const char* loading_text = "loading closed VDAs from table vehicle_driver_associations";
    static constexpr const char* read_statement = closed_association_read.data();
    static constexpr const char* before_limit = " ";
    static constexpr const char* done_text = done_text_of_most_reads;
    static constexpr const char* deleting_text =
        "deleting %1% closed Vdas from vehicle_driver_associations. First ts = %2%, last = %3%";
    static constexpr const char* delete_statement = "DELETE FROM vehicle_driver_associations WHERE id IN (";

    template <class Ids>
    static void delete_ids(Ids& _ids, const vehicle_driver_association& _association) {
        _ids.add(_association.id);
    }

    static int key(const vehicle_driver_association& _association) { return _association.id; }
    static constexpr const char* read_filter = "WHERE vda.removed_at";
    static constexpr const char* key_column = "vda.id";
    static constexpr const char* highest_key_statement = "SELECT MAX(id) FROM vehicle_driver_associations";
    // The settlement leaves the read's clock out: a clock set back (a fall-back of daylight saving
    // time, a time zone changed) makes a row closed a moment ago read as open, while it can still
    // come back to the read.
    static constexpr const char* clock_filter = "AND vda.removed_at < NOW()";

    // A row is the vehicle and the driver from the time they were associated. Their names are other
    // tables' rows, and not compared.
    template <class Compare>
    static void compare(Compare& _c, const vehicle_driver_association& _journal,
                        const vehicle_driver_association& _row) {
        _c.may_change("event_id", _journal.event_id, _row.event_id);
        _c.identity("vehicle_uid", _journal.vehicle_uid, _row.vehicle_uid);
        _c.may_change("vehicle_mac", _journal.vehicle_mac, _row.vehicle_mac);
        _c.identity("driver_uid", _journal.driver_uid, _row.driver_uid);
        _c.may_change("driver_mac", _journal.driver_mac, _row.driver_mac);
        _c.identity("created_at", _journal.created_at, _row.created_at);
        _c.may_change("created_sublocation_uid", _journal.created_area_uid, _row.created_area_uid);
        _c.may_change("created_x", _journal.created_x, _row.created_x);
        _c.may_change("created_y", _journal.created_y, _row.created_y);
        _c.may_change("removed_at", _journal.removed_at, _row.removed_at);
        _c.may_change("removed_sublocation_uid", _journal.removed_area_uid, _row.removed_area_uid);
        _c.may_change("removed_x", _journal.removed_x, _row.removed_x);
        _c.may_change("removed_y", _journal.removed_y, _row.removed_y);
        _c.may_change("project_uid", _journal.project_uid, _row.project_uid);
    }
};

template <>
struct kind<vehicle_driver_association_open> {
    static constexpr auto read = &database::get_vehicle_driver_associations_open;
    static constexpr const char* table = "vehicle_driver_associations";
    static constexpr auto logged_time = &vehicle_driver_association_open::created_at;
    static constexpr const char* loading_text = "loading open VDAs from vehicle_driver_associations";
    static constexpr const char* read_statement = open_association_read.data();
    static constexpr const char* before_limit = nullptr;
    static constexpr const char* done_text = done_text_of_most_reads;
};

template <>
struct kind<heartbeat> {
    static constexpr auto read = &database::get_heartbeats;
    static constexpr auto remove = &database::delete_heartbeats;
    static constexpr const char* table = "heartbeats";
    static constexpr auto logged_time = &heartbeat::ts;
    static constexpr const char* loading_text = "loading heartbeats from table heartbeats";
    static constexpr const char* read_statement = R"(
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
    static constexpr const char* before_limit = " ";
    static constexpr const char* done_text = done_text_of_most_reads;
    static constexpr const char* deleting_text =
        "deleting %1% rows from table heartbeats. First ts = %2%, last ts = %3%";
    static constexpr const char* delete_statement = "DELETE FROM heartbeats WHERE id IN (";

    template <class Ids>
    static void delete_ids(Ids& _ids, const heartbeat& _heartbeat) {
        _ids.add(_heartbeat.id);
    }

    static unsigned long key(const heartbeat& _heartbeat) { return _heartbeat.id; }
    static constexpr const char* read_filter = "LIMIT";
    static constexpr const char* key_column = "`id`";
    static constexpr const char* highest_key_statement = "SELECT MAX(id) FROM heartbeats";
    static constexpr const char* clock_filter = nullptr;

    // A row is the node's message at its time.
    template <class Compare>
    static void compare(Compare& _c, const heartbeat& _journal, const heartbeat& _row) {
        _c.identity("ts", _journal.ts, _row.ts);
        _c.may_change("is_announce", _journal.message_type, _row.message_type);
        _c.identity("mac_address", _journal.mac_address, _row.mac_address);
        _c.may_change("trackable_uid", _journal.trackable_uid, _row.trackable_uid);
        _c.may_change("area_uid", _journal.area_uid, _row.area_uid);
        _c.may_change("company_uid", _journal.company_uid, _row.company_uid);
        _c.may_change("project_uid", _journal.project_uid, _row.project_uid);
        _c.may_change("x", _journal.x, _row.x);
        _c.may_change("y", _journal.y, _row.y);
        _c.may_change("z", _journal.z, _row.z);
        _c.may_change("flags_raw", _journal.flags_raw, _row.flags_raw);
        _c.may_change("parent_mac_address", _journal.parent_mac_address, _row.parent_mac_address);
        _c.may_change("bridge_mac_address", _journal.bridge_mac_address, _row.bridge_mac_address);
        _c.may_change("reporting_frequency", _journal.reporting_frequency, _row.reporting_frequency);
        _c.may_change("ranging_frequency", _journal.ranging_frequency, _row.ranging_frequency);
        _c.may_change("category", _journal.category, _row.category);
        _c.may_change("sw_version", _journal.sw_version, _row.sw_version);
    }
};

template <>
struct kind<node_parameter> {
    static constexpr auto read = &database::get_node_parameters;
    static constexpr auto remove = &database::delete_node_parameters;
    static constexpr const char* table = "node_parameters_staging";
    static constexpr auto logged_time = &node_parameter::ts;
    static constexpr const char* loading_text = "loading data from table node_parameters_staging";
    static constexpr const char* read_statement = R"(
                SELECT *
                FROM node_parameters_staging
                LIMIT
            )";
    static constexpr const char* before_limit = " ";
    static constexpr const char* done_text = done_text_of_most_reads;
    static constexpr const char* deleting_text =
        "deleting %1% rows from table node_parameters_staging. First ts = %2%, last = %3% ";
    static constexpr const char* delete_statement = "DELETE FROM node_parameters_staging WHERE id IN (";

    template <class Ids>
    static void delete_ids(Ids& _ids, const node_parameter& _node_parameter) {
        _ids.add(_node_parameter.id);
    }

    // The whole unsigned range: an id above the signed one must not be written negative.
    static std::uint32_t key(const node_parameter& _node_parameter) { return _node_parameter.id; }
    static constexpr const char* read_filter = "LIMIT";
    static constexpr const char* key_column = "id";
    static constexpr const char* highest_key_statement = "SELECT MAX(id) FROM node_parameters_staging";
    static constexpr const char* clock_filter = nullptr;

    // A staging row may take a newer value and time in place after its batch was read: the
    // deletion removes it only while it still holds what was read and moved. After the ids come
    // " AND (", for the records of each way of holding a value and a time (both, the time alone,
    // the value alone, neither) one IN of their ids and what they hold, joined by " OR ", and ")".
    // A value compares byte for byte whatever the column's character set and collation; a time as
    // the read cuts it, to milliseconds, whatever the column's precision and the session's
    // rounding. The server looks a row up in such a list by bisection, never condition by condition.
    static constexpr const char* unchanged[4] = {
        "((id, CONVERT(param_value USING utf8mb4) COLLATE utf8mb4_nopad_bin, ts - INTERVAL MICROSECOND(ts) % 1000 "
        "MICROSECOND) IN (",
        "(param_value IS NULL AND (id, ts - INTERVAL MICROSECOND(ts) % 1000 MICROSECOND) IN (",
        "(ts IS NULL AND (id, CONVERT(param_value USING utf8mb4) COLLATE utf8mb4_nopad_bin) IN (",
        "(param_value IS NULL AND ts IS NULL AND id IN ("};

    // A staging row is the latest value of one parameter of one node: its value and time may be
    // replaced in place after the read, while the node and the parameter stay.
    template <class Compare>
    static void compare(Compare& _c, const node_parameter& _journal, const node_parameter& _row) {
        _c.identity("mac_address", _journal.mac_address, _row.mac_address);
        _c.identity("obj_uid", _journal.obj_uid, _row.obj_uid);
        _c.identity("param_name", _journal.param_name, _row.param_name);
        _c.may_change("param_value", _journal.param_value, _row.param_value);
        _c.may_change("ts", _journal.ts, _row.ts);
    }
};

// The type of a kind's key.
template <class Record>
using key_of = decltype(kind<Record>::key(std::declval<const Record&>()));

} // namespace qvd::runtime
