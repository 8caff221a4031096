// The statement texts of the column store, built without a server: rows, probes, INSERTs (their
// literals are db/sql_literal's).
#pragma once

#include "db/sql_literal.hpp"
#include "records/row_name.hpp"
#include "store/kind.hpp"
#include "store/prepared_insert.hpp"
#include "store/store.hpp"

#include <core/timestamp.hpp>

#include <boost/optional.hpp>

#include <cstddef>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvd::store {

// _str as _column keeps it: a text longer than a CHAR(N) or VARCHAR(N) column is cut to its first N
// characters, as the server stores it when the rest is blanks (with only a note, in the sessions'
// strict mode too), and a CHAR column gives its value back without trailing blanks. Characters are
// counted as the server counts them in the sessions' utf8mb4. Every other value the sessions'
// strict mode lets in is kept as written.
std::string kept_text(const column& _column, const std::string& _str);

// The values of one row, separated by a comma alone.
class row_values {
public:
    explicit row_values(std::string& _text) : m_text(_text) {}

    row_values& keyword_default() {
        separate();
        m_text += "DEFAULT";
        return *this;
    }

    template <class Number, class = std::enable_if_t<std::is_integral_v<Number>>>
    row_values& value(Number _number) {
        separate();
        append_number(m_text, _number);
        return *this;
    }

    row_values& value(const std::string& _str) {
        separate();
        append_string_literal(m_text, _str);
        return *this;
    }

    row_values& value(const timestamp& _timestamp) {
        separate();
        append_time_literal(m_text, _timestamp);
        return *this;
    }

    // An absent value is NULL.
    template <class T>
    row_values& value(const boost::optional<T>& _optional) {
        if (_optional)
            return value(*_optional);
        separate();
        m_text += "NULL";
        return *this;
    }

    // An absent value is a single blank, for NOT NULL text columns.
    row_values& value_or_blank(const boost::optional<std::string>& _optional) {
        if (_optional)
            return value(*_optional);
        separate();
        m_text += "' '";
        return *this;
    }

private:
    void separate() {
        if (m_first)
            m_first = false;
        else
            m_text += ',';
    }

    std::string& m_text;
    bool m_first = true;
};

// The conditions of a probe: every column that the insert writes holds exactly the record's value
// as the column keeps it (kept_text), NULL-safe, texts compared byte for byte whatever the column's
// collation. Fed by the same row description as row_values, so the columns compared are the
// columns written. The condition of _first_column (the kind's time) leads: a count holds each row
// against many probes, and most of them fail at once on it.
class row_conditions {
public:
    row_conditions(const table& _table, std::string_view _first_column)
        : m_columns(_table.columns), m_first_column(_first_column) {}

    // A column left to its default is not compared.
    row_conditions& keyword_default() {
        next_column();
        return *this;
    }

    template <class Number, class = std::enable_if_t<std::is_integral_v<Number>>>
    row_conditions& value(Number _number) {
        append_number(begin_condition(next_column()), _number);
        return *this;
    }

    row_conditions& value(const std::string& _str) {
        const column& c = next_column();
        std::string& text = begin_condition(c);
        append_string_literal(text, kept_text(c, _str));
        text += " COLLATE utf8mb4_nopad_bin";
        return *this;
    }

    row_conditions& value(const timestamp& _timestamp) {
        append_time_literal(begin_condition(next_column()), _timestamp);
        return *this;
    }

    template <class T>
    row_conditions& value(const boost::optional<T>& _optional) {
        if (_optional)
            return value(*_optional);
        const column& c = next_column();
        std::string& text = condition_text(c);
        text += c.field;
        text += " IS NULL";
        return *this;
    }

    row_conditions& value_or_blank(const boost::optional<std::string>& _optional) {
        return value(_optional ? *_optional : std::string(" "));
    }

    // The conditions joined by " AND ", the first column's first.
    std::string text() const {
        if (m_first.empty() || m_rest.empty())
            return m_first + m_rest;
        return m_first + " AND " + m_rest;
    }

private:
    const column& next_column() {
        if (m_index >= m_columns.size())
            throw std::logic_error("a row description has more values than its table has columns");
        return m_columns[m_index++];
    }

    // Where the column's condition goes, ready for it.
    std::string& condition_text(const column& _column) {
        std::string& text = _column.field == m_first_column ? m_first : m_rest;
        if (!text.empty())
            text += " AND ";
        return text;
    }

    std::string& begin_condition(const column& _column) {
        std::string& text = condition_text(_column);
        text += _column.field;
        text += " <=> ";
        return text;
    }

    const std::vector<column>& m_columns;
    const std::string_view m_first_column;
    std::size_t m_index = 0;
    std::string m_first;
    std::string m_rest;
};

// The conditions of a probe of _record (the WHERE of "SELECT 1 FROM table WHERE ... LIMIT 1"). Two
// records whose conditions read alike are alike in the column store: the same rows hold them.
template <class Record>
std::string probe_conditions(const Record& _record) {
    row_conditions conditions(kind<Record>::table, kind<Record>::time_column);
    kind<Record>::describe_row(conditions, _record);
    return conditions.text();
}

// The time a record's probe compares in its kind's time column, none when the record has none.
inline boost::optional<timestamp> probe_time(const timestamp& _time) { return _time; }
inline boost::optional<timestamp> probe_time(const boost::optional<timestamp>& _time) { return _time; }

// What a count asks for one or more records alike: their probe's conditions, the time those
// compare, and the first such record's name for a failure.
struct count_probe {
    std::string conditions;
    boost::optional<timestamp> time;
    std::string record_name;
};

// SELECT COUNT(IF(conditions, 1, NULL)), ... FROM name WHERE time BETWEEN first AND last AND time
// IN (times): for each of several probes, how many rows match it, in one scan of the table. Every
// probe compares the time column, so the scan is bounded by the probes' times and a row whose time
// none of them has is passed over after one lookup in the sorted IN list. Probes of records without
// a time are counted apart, among the rows WHERE time IS NULL. size() is the exact length of text().
class count_text {
public:
    // The most probes of one statement. Each row at one of the statement's times is held against
    // every probe of it, so a statement's cost grows with the square of its probes; a count of many
    // records takes statements of at most this many, each one scan of the table.
    static constexpr std::size_t most_probes = 1000;

    count_text(const std::string& _table_name, const std::string& _time_column, bool _timed);

    // Whether the probe can be added within most_probes and _budget bytes of text.
    bool fits(const std::string& _conditions, const boost::optional<timestamp>& _time, std::size_t _budget) const;
    void add(const std::string& _conditions, const boost::optional<timestamp>& _time);
    // Starts again without probes.
    void clear();
    // How many probes were added.
    std::size_t count() const { return m_count; }
    std::size_t size() const;
    std::string text() const;

private:
    // The length of the text with the items and times given.
    std::size_t size_of(std::size_t _items_size, std::size_t _times, std::size_t _times_size, long long _first,
                        long long _last) const;

    const std::string m_table_name;
    const std::string m_time_column;
    const bool m_timed;
    std::string m_items;
    std::size_t m_count = 0;
    std::set<long long> m_times;
    // The times' literals, without separators.
    std::size_t m_times_size = 0;
};

// Cuts a count of _probes into statements (count_text) and hands each to _send with the indexes of
// the probes it counts, in the order of its items: the probes with a time sorted by it, so that
// each statement's scan is bounded by the times of its own probes, then those without. _send
// returns false to end the count (its table is missing). A probe too long for _budget alone throws
// std::length_error naming its record.
void for_each_count_statement(const std::string& _table_name, const std::string& _time_column,
                              const std::vector<count_probe>& _probes, std::size_t _budget,
                              const std::function<bool(const std::string&, const std::vector<std::size_t>&)>& _send);

void append_insert_header(std::string& _text, const table& _table);

// Appends one record's row, in parentheses.
template <class Record>
void append_row(std::string& _text, const Record& _record) {
    _text += '(';
    row_values values(_text);
    kind<Record>::describe_row(values, _record);
    _text += ')';
}

// Builds into _insert the INSERT name(columns) VALUES (row), (row), ... of the leading records of
// [_first, _last) that fit in _budget bytes: rows are appended until one passes the budget, and the
// text is cut after the last row that fits. Returns how many rows it carries, 0 when the first one
// alone does not fit; _first_size receives the length of the first row's statement.
template <class Iterator>
std::size_t build_insert_text(prepared_insert& _insert, const table& _table, Iterator _first, Iterator _last,
                              std::size_t _budget, std::size_t& _first_size) {
    std::string& text = _insert.text;
    text.clear();
    std::size_t header_size = _table.name.size() + 16;
    for (const column& c : _table.columns)
        header_size += c.field.size() + 2;
    text.reserve(header_size + 512);
    append_insert_header(text, _table);
    _insert.header_end = text.size();

    const auto size = static_cast<std::size_t>(_last - _first);
    std::size_t count = 0;
    std::size_t row_start = text.size();
    for (Iterator record = _first; record != _last; ++record) {
        const std::size_t end_of_previous = text.size();
        if (record != _first)
            text += ", ";
        row_start = text.size();
        append_row(text, *record);
        if (record == _first)
            _first_size = text.size();
        if (text.size() > _budget) {
            text.resize(end_of_previous);
            break;
        }
        if (record == _first) {
            _insert.first_row_end = text.size();
            if (size > 1) {
                // Rows of a batch are alike: the first one sizes the rest, with room for longer texts.
                const std::size_t row_size = text.size() - row_start + 2;
                text.reserve(text.size() + (size - 1) * (row_size + row_size / 4 + 16));
            }
        }
        _insert.last_row_start = row_start;
        ++count;
    }
    _insert.count = count;
    return count;
}

// The whole INSERT of the records [_first, _last).
template <class Iterator>
std::string make_insert_text(const table& _table, Iterator _first, Iterator _last) {
    prepared_insert insert;
    std::size_t first_size = 0;
    build_insert_text(insert, _table, _first, _last, std::string::npos, first_size);
    return std::move(insert.text);
}

template <class Record>
std::string make_insert_text(const table& _table, const std::vector<Record>& _piece) {
    return make_insert_text(_table, _piece.begin(), _piece.end());
}

// Whether the row of _record is the text's [_start, _end), rebuilt into _scratch.
template <class Record>
bool row_text_is(const std::string& _text, std::size_t _start, std::size_t _end, const Record& _record,
                 std::string& _scratch) {
    _scratch.clear();
    append_row(_scratch, _record);
    return _text.compare(_start, _end - _start, _scratch) == 0;
}

// The 1-based position within its INSERT of the row the server refused, as its message ends
// ("Data too long for column 'mac_address' at row 3"); 0 when the message names no row.
std::size_t refused_row(const std::string& _message);

// " (table T, row id N)" for the record of [_first, _last) that the server's message names; empty
// when it names none of them.
template <class Iterator>
std::string refused_record_text(const std::string& _message, const table& _table, Iterator _first, Iterator _last) {
    const std::size_t row = refused_row(_message);
    if (row == 0 || row > static_cast<std::size_t>(_last - _first))
        return {};
    return " (table " + _table.name + ", " + row_name(*(_first + static_cast<std::ptrdiff_t>(row - 1))) + ")";
}

} // namespace qvd::store
