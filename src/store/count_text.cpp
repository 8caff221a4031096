// The statements of a count.
#include "store/count_text.hpp"

#include "db/sql_literal.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <string_view>

namespace qvd::store {

namespace {

// The neutral time of a NULL as a typed literal, which keeps a time column's element a time.
const std::string null_time_literal = std::string("TIMESTAMP'") + compared_values::null_time + "'";

} // namespace

// For a text column, CONVERT to utf8mb4 with the binary no-pad collation compares raw bytes, so
// case, accents and trailing spaces all count. A NULL becomes the empty string, and the NULL mask
// tells it apart from a real empty value.
std::string compared_element(const compared_column& _column) {
    switch (_column.as) {
    case compared_as::number:
        return "IFNULL(" + _column.field + ", 0)";
    case compared_as::time:
        return "IFNULL(" + _column.field + ", " + null_time_literal + ")";
    case compared_as::text:
        // The text case breaks out to the shared return after the switch, which also serves any
        // value the switch does not list.
        break;
    }
    return "IFNULL(CONVERT(" + _column.field + " USING utf8mb4), '') COLLATE utf8mb4_nopad_bin";
}

std::string returned_element(const compared_column& _column) {
    switch (_column.as) {
    case compared_as::number:
        // + 0 drops what a column's own text adds to the number: ZEROFILL's zeros, a text's
        // leading zeros.
        return "CAST(" + compared_element(_column) + " + 0 AS CHAR)";
    case compared_as::time:
        // The inner cast fixes the precision at three fraction digits whatever the column's own
        // precision, and the outer cast turns it into text. A row's time therefore comes back in
        // the same shape as the probe's form.
        return "CAST(CAST(" + compared_element(_column) + " AS DATETIME(3)) AS CHAR)";
    case compared_as::text:
        break;
    }
    return compared_element(_column);
}

// Column i is weighted by 2^i, and column 0 carries no multiplier since its weight is 1. Example
// with columns a, b, c: "(a IS NULL) + (b IS NULL) * 2 + (c IS NULL) * 4". A row where a and c are
// NULL gives 1 + 0 + 4 = 5.
std::string null_mask_element(const std::vector<compared_column>& _columns) {
    std::string mask;
    for (std::size_t i = 0; i < _columns.size(); ++i) {
        if (i > 0)
            mask += " + ";
        mask += '(';
        mask += _columns[i].field;
        mask += " IS NULL)";
        if (i > 0) {
            mask += " * ";
            append_number(mask, std::uint64_t(1) << i);
        }
    }
    return mask;
}

// _forms holds one entry more than _columns, with the mask last. Index _columns.size() is that
// mask and is written bare, like a number form. Time forms are put in quotes as they stand. Text
// forms go through append_string_literal.
std::string count_row(const std::vector<compared_column>& _columns, const std::vector<std::string>& _forms) {
    std::string row = "(";
    for (std::size_t i = 0; i < _forms.size(); ++i) {
        if (i > 0)
            row += ", ";
        if (i == _columns.size() || _columns[i].as == compared_as::number) {
            row += _forms[i];
        } else if (_columns[i].as == compared_as::time) {
            row += '\'';
            row += _forms[i];
            row += '\'';
        } else {
            append_string_literal(row, _forms[i]);
        }
    }
    row += ')';
    return row;
}

namespace {

// The pieces of a count's text; size() adds up the very pieces text() joins.
constexpr std::string_view count_select = "SELECT ";
// size_of and text() use these same constants, so the exact length that size() promises holds only
// while both keep joining identical pieces.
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

// Turns milliseconds since the epoch, as kept in m_times, back into the timestamp that
// append_time_literal formats.
timestamp at(const long long _milliseconds) { return timestamp(std::chrono::milliseconds(_milliseconds)); }

// The size is measured by formatting the literal, so it matches whatever append_time_literal
// writes for that time.
std::size_t time_literal_size(const long long _milliseconds) {
    std::string literal;
    append_time_literal(literal, at(_milliseconds));
    return literal.size();
}

} // namespace

// The parts that stay the same from one batch to the next are built once here. For two columns,
// m_returned becomes "r1, r2, CAST(mask AS CHAR)", m_compared becomes "c1, c2, mask", and
// m_positions becomes "1, 2, 3". The mask is the last GROUP BY position.
count_text::count_text(const std::string& _table_name, const std::string& _time_column,
                       const std::vector<compared_column>& _columns, const bool _timed)
    : m_table_name(_table_name), m_time_column(_time_column), m_timed(_timed) {
    for (std::size_t i = 0; i < _columns.size(); ++i) {
        m_returned += returned_element(_columns[i]);
        m_returned += count_separator;
        m_compared += compared_element(_columns[i]);
        m_compared += count_separator;
        m_positions += std::to_string(i + 1);
        m_positions += count_separator;
    }
    const std::string mask = null_mask_element(_columns);
    m_returned += "CAST(" + mask + " AS CHAR)";
    m_compared += mask;
    m_positions += std::to_string(_columns.size() + 1);
}

// The sum follows text() piece by piece. An untimed statement adds only " IS NULL". A timed
// statement with no times adds nothing. Otherwise it adds the BETWEEN bounds and the IN list.
std::size_t count_text::size_of(const std::size_t _rows_size, const std::size_t _times, const std::size_t _times_size,
                                const long long _first, const long long _last) const {
    std::size_t size = count_select.size() + m_returned.size() + count_star.size() + count_from.size() +
                       m_table_name.size() + count_where.size() + m_time_column.size() + count_rows_open.size() +
                       m_compared.size() + count_rows_in.size() + _rows_size + count_group.size() + m_positions.size();
    if (!m_timed)
        return size + count_is_null.size();
    if (_times == 0)
        return size;
    // This is reached only with _times >= 1, so _times - 1 separators are counted. For example, 3
    // times add 2 separators of 2 bytes each.
    return size + count_between.size() + time_literal_size(_first) + count_and.size() + time_literal_size(_last) +
           count_and.size() + m_time_column.size() + count_in.size() + _times_size +
           (_times - 1) * count_separator.size() + count_close.size();
}

// Works out the length the text would have with the probe added, without changing the statement.
// The ", " before the new row is counted only when rows already exist.
bool count_text::fits(const count_probe& _probe, const std::size_t _budget) const {
    if (m_count >= most_probes)
        return false;
    const std::size_t rows_size = m_rows.size() + (m_rows.empty() ? 0 : count_separator.size()) + _probe.row.size();
    // Here the set of times stays the same. That covers an untimed statement, and also a timed
    // statement given a probe without a time.
    if (!m_timed || !_probe.time)
        return size_of(rows_size, m_times.size(), m_times_size, m_times.empty() ? 0 : *m_times.begin(),
                       m_times.empty() ? 0 : *m_times.rbegin()) <= _budget;
    const long long time = _probe.time->get_time_since_epoch().count();
    // A time already in the set adds no literal. A new time adds one literal and can widen the
    // BETWEEN bounds: with times {10, 20}, a probe at 5 makes first 5 and last 20.
    const bool known = m_times.count(time) != 0;
    const long long first = m_times.empty() ? time : std::min(time, *m_times.begin());
    const long long last = m_times.empty() ? time : std::max(time, *m_times.rbegin());
    return size_of(rows_size, m_times.size() + (known ? 0 : 1), m_times_size + (known ? 0 : time_literal_size(time)),
                   first, last) <= _budget;
}

// Callers call fits first, and the size bound holds only if they do. m_times_size grows only when
// insert reports a time that is new, so probes sharing a time add its literal once.
void count_text::add(const count_probe& _probe) {
    if (!m_rows.empty())
        m_rows += count_separator;
    m_rows += _probe.row;
    ++m_count;
    if (m_timed && _probe.time && m_times.insert(_probe.time->get_time_since_epoch().count()).second)
        m_times_size += time_literal_size(_probe.time->get_time_since_epoch().count());
}

// The table, the columns' elements and the positions are kept, so the same object builds the next
// statement of the same pass.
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

// Since size() is exact, reserve allows one allocation. m_times is a std::set and so is ascending:
// begin() is the lower BETWEEN bound, rbegin() is the upper bound, and the IN list comes out
// sorted.
std::string count_text::text() const {
    std::string text;
    text.reserve(size());
    text += count_select;
    text += m_returned;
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
    text += m_compared;
    text += count_rows_in;
    text += m_rows;
    text += count_group;
    text += m_positions;
    return text;
}

std::string single_count_text(const std::string& _table_name, const std::string& _conditions) {
    return "SELECT COUNT(*) FROM " + _table_name + " WHERE " + _conditions;
}

std::vector<std::size_t> for_each_count_statement(const std::string& _table_name, const count_plan& _plan,
                                                  const std::size_t _budget,
                                                  const std::function<bool(const count_statement&)>& _send) {
    const std::vector<count_probe>& probes = _plan.probes;
    std::vector<std::size_t> order(probes.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Timed probes come before untimed ones and are ordered by time. Two untimed probes compare as
    // equal, and stable_sort keeps equal probes in their original plan order.
    std::stable_sort(order.begin(), order.end(), [&](const std::size_t _a, const std::size_t _b) {
        const auto& a = probes[_a].time;
        const auto& b = probes[_b].time;
        return a && (!b || *a < *b);
    });
    // Divides order into the timed range [begin, untimed) and the untimed range [untimed, end).
    const auto untimed =
        std::find_if(order.begin(), order.end(), [&](const std::size_t _i) { return !probes[_i].time; });
    std::vector<std::size_t> unsent;
    // Every exit goes through this lambda, so the probes left unsent are returned in ascending
    // order even when _send stops the count early.
    const auto ended = [&] {
        std::sort(unsent.begin(), unsent.end());
        return unsent;
    };
    // Each pass gets its own count_text, because m_timed is fixed when the object is built.
    for (const bool timed : {true, false}) {
        count_text statement(_table_name, _plan.time_column, _plan.columns, timed);
        count_statement grouped;
        // An empty group returns true without calling _send. Clearing happens after the call, so
        // the statement and the group are ready for the next probes.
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
            const count_probe& probe = probes[*at];
            // A probe that does not fit first flushes the current statement. If it still does not
            // fit an empty statement, it is too long to share one. It is then counted alone by its
            // first record's conditions, or recorded as unsent if even that text exceeds _budget.
            // The continue keeps it out of the grouped statement.
            if (!statement.fits(probe, _budget)) {
                if (!send())
                    return ended();
                if (!statement.fits(probe, _budget)) {
                    // Alone, by its conditions: about as long as the row's INSERT.
                    const count_statement single{
                        single_count_text(_table_name, _plan.conditions(probe.first_record)), {*at}, false};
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
        // Flushes whatever the pass has left over before the next pass starts or the function
        // returns.
        if (!send())
            return ended();
    }
    return ended();
}

} // namespace qvd::store
