// The statement texts that need no template, and the static text members of the column store.
#include "store/statement_text.hpp"
#include "store/store_impl.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qvd::store {

namespace {

// The N of a type "char(N)" or "varchar(N)" (fixed is set for CHAR), 0 for any other type.
std::size_t text_width(const std::string& _type, bool& _fixed) {
    _fixed = _type.compare(0, 5, "char(") == 0;
    const std::size_t open = _fixed ? 4 : _type.compare(0, 8, "varchar(") == 0 ? 7 : 0;
    if (open == 0)
        return 0;
    std::size_t width = 0;
    const auto result = std::from_chars(_type.data() + open + 1, _type.data() + _type.size(), width);
    return result.ec == std::errc() && result.ptr < _type.data() + _type.size() && *result.ptr == ')' ? width : 0;
}

// Whether a byte of UTF-8 begins a character: it does unless it continues one.
bool starts_character(const char _byte) { return (static_cast<unsigned char>(_byte) & 0xc0) != 0x80; }

} // namespace

std::string kept_text(const column& _column, const std::string& _str) {
    bool fixed = false;
    const std::size_t width = text_width(_column.type, fixed);
    std::string kept = _str;
    if (width > 0 && kept.size() > width) {
        // Cut where the character after the width-th one begins.
        std::size_t seen = 0;
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (starts_character(kept[i]) && seen++ == width) {
                kept.resize(i);
                break;
            }
    }
    if (fixed)
        kept.erase(kept.find_last_not_of(' ') + 1);
    return kept;
}

namespace {

// The pieces of a count's text; size() adds up the very pieces text() joins.
constexpr std::string_view count_select = "SELECT ";
constexpr std::string_view count_item_open = "COUNT(IF(";
constexpr std::string_view count_item_close = ", 1, NULL))";
constexpr std::string_view count_separator = ", ";
constexpr std::string_view count_from = " FROM ";
constexpr std::string_view count_where = " WHERE ";
constexpr std::string_view count_is_null = " IS NULL";
constexpr std::string_view count_between = " BETWEEN ";
constexpr std::string_view count_and = " AND ";
constexpr std::string_view count_in = " IN (";
constexpr std::string_view count_in_close = ")";

timestamp at(const long long _milliseconds) { return timestamp(std::chrono::milliseconds(_milliseconds)); }

std::size_t time_literal_size(const long long _milliseconds) {
    std::string literal;
    append_time_literal(literal, at(_milliseconds));
    return literal.size();
}

} // namespace

count_text::count_text(const std::string& _table_name, const std::string& _time_column, const bool _timed)
    : m_table_name(_table_name), m_time_column(_time_column), m_timed(_timed) {}

std::size_t count_text::size_of(const std::size_t _items_size, const std::size_t _times, const std::size_t _times_size,
                                const long long _first, const long long _last) const {
    std::size_t size = count_select.size() + _items_size + count_from.size() + m_table_name.size() +
                       count_where.size() + m_time_column.size();
    if (!m_timed)
        return size + count_is_null.size();
    if (_times == 0)
        return size;
    return size + count_between.size() + time_literal_size(_first) + count_and.size() + time_literal_size(_last) +
           count_and.size() + m_time_column.size() + count_in.size() + _times_size +
           (_times - 1) * count_separator.size() + count_in_close.size();
}

bool count_text::fits(const std::string& _conditions, const boost::optional<timestamp>& _time,
                      const std::size_t _budget) const {
    if (m_count >= most_probes)
        return false;
    const std::size_t items_size = m_items.size() + (m_items.empty() ? 0 : count_separator.size()) +
                                   count_item_open.size() + _conditions.size() + count_item_close.size();
    if (!m_timed || !_time)
        return size_of(items_size, m_times.size(), m_times_size, m_times.empty() ? 0 : *m_times.begin(),
                       m_times.empty() ? 0 : *m_times.rbegin()) <= _budget;
    const long long time = _time->get_time_since_epoch().count();
    const bool known = m_times.count(time) != 0;
    const long long first = m_times.empty() ? time : std::min(time, *m_times.begin());
    const long long last = m_times.empty() ? time : std::max(time, *m_times.rbegin());
    return size_of(items_size, m_times.size() + (known ? 0 : 1), m_times_size + (known ? 0 : time_literal_size(time)),
                   first, last) <= _budget;
}

void count_text::add(const std::string& _conditions, const boost::optional<timestamp>& _time) {
    if (!m_items.empty())
        m_items += count_separator;
    m_items += count_item_open;
    m_items += _conditions;
    m_items += count_item_close;
    ++m_count;
    if (m_timed && _time && m_times.insert(_time->get_time_since_epoch().count()).second)
        m_times_size += time_literal_size(_time->get_time_since_epoch().count());
}

void count_text::clear() {
    m_items.clear();
    m_count = 0;
    m_times.clear();
    m_times_size = 0;
}

std::size_t count_text::size() const {
    return size_of(m_items.size(), m_times.size(), m_times_size, m_times.empty() ? 0 : *m_times.begin(),
                   m_times.empty() ? 0 : *m_times.rbegin());
}

std::string count_text::text() const {
    std::string text;
    text.reserve(size());
    text += count_select;
    text += m_items;
    text += count_from;
    text += m_table_name;
    text += count_where;
    text += m_time_column;
    if (!m_timed) {
        text += count_is_null;
        return text;
    }
    if (m_times.empty())
        return text;
    text += count_between;
    append_time_literal(text, at(*m_times.begin()));
    text += count_and;
    append_time_literal(text, at(*m_times.rbegin()));
    text += count_and;
    text += m_time_column;
    text += count_in;
    bool first = true;
    for (const long long time : m_times) {
        if (!first)
            text += count_separator;
        first = false;
        append_time_literal(text, at(time));
    }
    text += count_in_close;
    return text;
}

void for_each_count_statement(const std::string& _table_name, const std::string& _time_column,
                              const std::vector<count_probe>& _probes, const std::size_t _budget,
                              const std::function<bool(const std::string&, const std::vector<std::size_t>&)>& _send) {
    std::vector<std::size_t> order(_probes.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](const std::size_t _a, const std::size_t _b) {
        const auto& a = _probes[_a].time;
        const auto& b = _probes[_b].time;
        return a && (!b || *a < *b);
    });
    const auto untimed =
        std::find_if(order.begin(), order.end(), [&](const std::size_t _i) { return !_probes[_i].time; });
    for (const bool timed : {true, false}) {
        count_text statement(_table_name, _time_column, timed);
        std::vector<std::size_t> counted;
        const auto send = [&] {
            if (counted.empty())
                return true;
            const bool go_on = _send(statement.text(), counted);
            statement.clear();
            counted.clear();
            return go_on;
        };
        for (auto at = timed ? order.begin() : untimed; at != (timed ? untimed : order.end()); ++at) {
            const count_probe& probe = _probes[*at];
            if (!statement.fits(probe.conditions, probe.time, _budget)) {
                if (!send())
                    return;
                if (!statement.fits(probe.conditions, probe.time, _budget))
                    throw std::length_error("The probe of the " + probe.record_name +
                                            " alone does not fit into one statement on table " + _table_name);
            }
            statement.add(probe.conditions, probe.time);
            counted.push_back(*at);
        }
        if (!send())
            return;
    }
}

void append_insert_header(std::string& _text, const table& _table) {
    _text += "INSERT ";
    _text += _table.name;
    _text += '(';
    bool first = true;
    for (const column& c : _table.columns) {
        if (!first)
            _text += ", ";
        first = false;
        _text += c.field;
    }
    _text += ") VALUES ";
}

std::size_t refused_row(const std::string& _message) {
    static const std::string marker = " at row ";
    const std::size_t at = _message.rfind(marker);
    if (at == std::string::npos)
        return 0;
    const char* const first = _message.data() + at + marker.size();
    const char* const last = _message.data() + _message.size();
    std::size_t row = 0;
    const auto result = std::from_chars(first, last, row);
    return result.ec == std::errc() && result.ptr == last ? row : 0;
}

std::string column_store_impl::string_literal(const std::string& _str) {
    std::string text;
    text.reserve(_str.size() + 2);
    append_string_literal(text, _str);
    return text;
}

std::string column_store_impl::to_iso_8601_with_ms_string(const libs::core::timestamp& _timestamp) {
    return _timestamp.to_iso_8601_string(true);
}

template <class Record>
std::string column_store_impl::make_insert(const std::vector<Record>& _piece) {
    return make_insert_text(kind<Record>::table, _piece);
}

template <class Record>
std::string column_store_impl::make_presence_query(const std::string& _table, const Record& _record) {
    return "SELECT 1 FROM " + _table + " WHERE " + probe_conditions(_record) + " LIMIT 1";
}

// The statement texts of every kind, for the callers that look at them.
template std::string column_store_impl::make_insert(const std::vector<position>&);
template std::string column_store_impl::make_insert(const std::vector<external_event>&);
template std::string column_store_impl::make_insert(const std::vector<zone_event>&);
template std::string column_store_impl::make_insert(const std::vector<zone_event_open>&);
template std::string column_store_impl::make_insert(const std::vector<activity>&);
template std::string column_store_impl::make_insert(const std::vector<vehicle_driver_association>&);
template std::string column_store_impl::make_insert(const std::vector<vehicle_driver_association_open>&);
template std::string column_store_impl::make_insert(const std::vector<heartbeat>&);
template std::string column_store_impl::make_insert(const std::vector<node_parameter>&);
template std::string column_store_impl::make_presence_query(const std::string&, const position&);
template std::string column_store_impl::make_presence_query(const std::string&, const external_event&);
template std::string column_store_impl::make_presence_query(const std::string&, const zone_event&);
template std::string column_store_impl::make_presence_query(const std::string&, const activity&);
template std::string column_store_impl::make_presence_query(const std::string&, const vehicle_driver_association&);
template std::string column_store_impl::make_presence_query(const std::string&, const heartbeat&);
template std::string column_store_impl::make_presence_query(const std::string&, const node_parameter&);

} // namespace qvd::store
