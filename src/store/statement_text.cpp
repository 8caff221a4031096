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

std::string probe_key(const std::vector<std::string>& _forms) {
    std::string key;
    for (const std::string& form : _forms) {
        key += std::to_string(form.size());
        key += ':';
        key += form;
    }
    return key;
}

std::string count_element(const std::string& _field) {
    return "IFNULL(CONCAT('v', CONVERT(" + _field + " USING utf8mb4)) COLLATE utf8mb4_nopad_bin, 'n')";
}

std::string count_row(const std::vector<std::string>& _forms) {
    std::string row = "(";
    for (std::size_t i = 0; i < _forms.size(); ++i) {
        if (i > 0)
            row += ", ";
        append_string_literal(row, _forms[i]);
    }
    row += ')';
    return row;
}

namespace {

// The pieces of a count's text; size() adds up the very pieces text() joins.
constexpr std::string_view count_select = "SELECT ";
constexpr std::string_view count_star = ", COUNT(*)";
constexpr std::string_view count_separator = ", ";
constexpr std::string_view count_from = " FROM ";
constexpr std::string_view count_where = " WHERE ";
constexpr std::string_view count_is_null = " IS NULL";
constexpr std::string_view count_between = " BETWEEN ";
constexpr std::string_view count_and = " AND ";
constexpr std::string_view count_in = " IN (";
constexpr std::string_view count_close = ")";
constexpr std::string_view count_rows_open = " AND (";
constexpr std::string_view count_rows_in = ") IN (";
constexpr std::string_view count_group = ") GROUP BY ";

timestamp at(const long long _milliseconds) { return timestamp(std::chrono::milliseconds(_milliseconds)); }

std::size_t time_literal_size(const long long _milliseconds) {
    std::string literal;
    append_time_literal(literal, at(_milliseconds));
    return literal.size();
}

} // namespace

count_text::count_text(const std::string& _table_name, const std::string& _time_column,
                       const std::vector<std::string>& _fields, const bool _timed)
    : m_table_name(_table_name), m_time_column(_time_column), m_timed(_timed) {
    for (std::size_t i = 0; i < _fields.size(); ++i) {
        if (i > 0) {
            m_elements += count_separator;
            m_positions += count_separator;
        }
        m_elements += count_element(_fields[i]);
        m_positions += std::to_string(i + 1);
    }
}

std::size_t count_text::size_of(const std::size_t _rows_size, const std::size_t _times, const std::size_t _times_size,
                                const long long _first, const long long _last) const {
    std::size_t size = count_select.size() + m_elements.size() + count_star.size() + count_from.size() +
                       m_table_name.size() + count_where.size() + m_time_column.size() + count_rows_open.size() +
                       m_elements.size() + count_rows_in.size() + _rows_size + count_group.size() + m_positions.size();
    if (!m_timed)
        return size + count_is_null.size();
    if (_times == 0)
        return size;
    return size + count_between.size() + time_literal_size(_first) + count_and.size() + time_literal_size(_last) +
           count_and.size() + m_time_column.size() + count_in.size() + _times_size +
           (_times - 1) * count_separator.size() + count_close.size();
}

bool count_text::fits(const count_probe& _probe, const std::size_t _budget) const {
    if (m_count >= most_probes)
        return false;
    const std::size_t rows_size = m_rows.size() + (m_rows.empty() ? 0 : count_separator.size()) + _probe.row.size();
    if (!m_timed || !_probe.time)
        return size_of(rows_size, m_times.size(), m_times_size, m_times.empty() ? 0 : *m_times.begin(),
                       m_times.empty() ? 0 : *m_times.rbegin()) <= _budget;
    const long long time = _probe.time->get_time_since_epoch().count();
    const bool known = m_times.count(time) != 0;
    const long long first = m_times.empty() ? time : std::min(time, *m_times.begin());
    const long long last = m_times.empty() ? time : std::max(time, *m_times.rbegin());
    return size_of(rows_size, m_times.size() + (known ? 0 : 1), m_times_size + (known ? 0 : time_literal_size(time)),
                   first, last) <= _budget;
}

void count_text::add(const count_probe& _probe) {
    if (!m_rows.empty())
        m_rows += count_separator;
    m_rows += _probe.row;
    ++m_count;
    if (m_timed && _probe.time && m_times.insert(_probe.time->get_time_since_epoch().count()).second)
        m_times_size += time_literal_size(_probe.time->get_time_since_epoch().count());
}

void count_text::clear() {
    m_rows.clear();
    m_count = 0;
    m_times.clear();
    m_times_size = 0;
}

std::size_t count_text::size() const {
    return size_of(m_rows.size(), m_times.size(), m_times_size, m_times.empty() ? 0 : *m_times.begin(),
                   m_times.empty() ? 0 : *m_times.rbegin());
}

std::string count_text::text() const {
    std::string text;
    text.reserve(size());
    text += count_select;
    text += m_elements;
    text += count_star;
    text += count_from;
    text += m_table_name;
    text += count_where;
    text += m_time_column;
    if (!m_timed) {
        text += count_is_null;
    } else if (!m_times.empty()) {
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
        text += count_close;
    }
    text += count_rows_open;
    text += m_elements;
    text += count_rows_in;
    text += m_rows;
    text += count_group;
    text += m_positions;
    return text;
}

std::string single_count_text(const std::string& _table_name, const std::string& _conditions) {
    return "SELECT COUNT(*) FROM " + _table_name + " WHERE " + _conditions;
}

std::vector<std::size_t> for_each_count_statement(const std::string& _table_name, const std::string& _time_column,
                                                  const std::vector<std::string>& _fields,
                                                  const std::vector<count_probe>& _probes, const std::size_t _budget,
                                                  const std::function<std::string(std::size_t)>& _conditions,
                                                  const std::function<bool(const count_statement&)>& _send) {
    std::vector<std::size_t> order(_probes.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](const std::size_t _a, const std::size_t _b) {
        const auto& a = _probes[_a].time;
        const auto& b = _probes[_b].time;
        return a && (!b || *a < *b);
    });
    const auto untimed =
        std::find_if(order.begin(), order.end(), [&](const std::size_t _i) { return !_probes[_i].time; });
    std::vector<std::size_t> unsent;
    const auto ended = [&] {
        std::sort(unsent.begin(), unsent.end());
        return unsent;
    };
    for (const bool timed : {true, false}) {
        count_text statement(_table_name, _time_column, _fields, timed);
        count_statement grouped;
        const auto send = [&] {
            if (grouped.probes.empty())
                return true;
            grouped.text = statement.text();
            const bool go_on = _send(grouped);
            statement.clear();
            grouped.probes.clear();
            return go_on;
        };
        for (auto at = timed ? order.begin() : untimed; at != (timed ? untimed : order.end()); ++at) {
            const count_probe& probe = _probes[*at];
            if (!statement.fits(probe, _budget)) {
                if (!send())
                    return ended();
                if (!statement.fits(probe, _budget)) {
                    // Alone, by its conditions: about as long as the row's INSERT.
                    count_statement single{single_count_text(_table_name, _conditions(*at)), {*at}, false};
                    if (single.text.size() > _budget)
                        unsent.push_back(*at);
                    else if (!_send(single))
                        return ended();
                    continue;
                }
            }
            statement.add(probe);
            grouped.probes.push_back(*at);
        }
        if (!send())
            return ended();
    }
    return ended();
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
