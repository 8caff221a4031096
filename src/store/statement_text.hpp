// The statement texts of the column store, built without a server: rows, probes, INSERTs (their
// literals are db/sql_literal's); the counts' statements are store/count_text's.
#pragma once

#include "db/sql_literal.hpp"
#include "records/row_name.hpp"
#include "store/kind.hpp"
#include "store/prepared_insert.hpp"
#include "store/store.hpp"

#include <core/timestamp.hpp>

#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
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

    // A name joined from another table is written as any value.
    template <class T>
    row_values& name(const T& _name) {
        return value(_name);
    }

    row_values& name_or_blank(const boost::optional<std::string>& _name) { return value_or_blank(_name); }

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

// The walk of a probe over a row description, fed by the same description as row_values: each
// column in table order; the compared ones (every column the insert writes but a default and the
// names joined from other tables, which are renamed at any time) go to Derived's compare with the
// record's value as the column keeps it (kept_text for a text), or to its compare_null, told the
// value's type, where the record has none.
template <class Derived>
class compared_walk {
public:
    explicit compared_walk(const table& _table) : m_columns(_table.columns) {}

    Derived& keyword_default() {
        next_column();
        return self();
    }

    template <class Number, class = std::enable_if_t<std::is_integral_v<Number>>>
    Derived& value(Number _number) {
        self().compare(next_column(), _number);
        return self();
    }

    Derived& value(const std::string& _str) {
        const column& c = next_column();
        self().compare(c, kept_text(c, _str));
        return self();
    }

    Derived& value(const timestamp& _timestamp) {
        self().compare(next_column(), _timestamp);
        return self();
    }

    template <class T>
    Derived& value(const boost::optional<T>& _optional) {
        if (_optional)
            return value(*_optional);
        self().template compare_null<T>(next_column());
        return self();
    }

    Derived& value_or_blank(const boost::optional<std::string>& _optional) {
        return value(_optional ? *_optional : std::string(" "));
    }

    template <class T>
    Derived& name(const T&) {
        next_column();
        return self();
    }

    Derived& name_or_blank(const boost::optional<std::string>&) {
        next_column();
        return self();
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }

    const column& next_column() {
        if (m_index >= m_columns.size())
            throw std::logic_error("a row description has more values than its table has columns");
        return m_columns[m_index++];
    }

    const std::vector<column>& m_columns;
    std::size_t m_index = 0;
};

// The conditions of a probe: every compared column holds exactly the record's value as the column
// keeps it, NULL-safe, texts compared byte for byte whatever the column's collation. The condition
// of _first_column (the kind's time) leads: most rows fail at once on it.
class row_conditions : public compared_walk<row_conditions> {
public:
    row_conditions(const table& _table, std::string_view _first_column)
        : compared_walk(_table), m_first_column(_first_column) {}

    // The conditions joined by " AND ", the first column's first.
    std::string text() const {
        if (m_first.empty() || m_rest.empty())
            return m_first + m_rest;
        return m_first + " AND " + m_rest;
    }

private:
    friend class compared_walk<row_conditions>;

    template <class Number, class = std::enable_if_t<std::is_integral_v<Number>>>
    void compare(const column& _column, Number _number) {
        append_number(begin_condition(_column), _number);
    }

    void compare(const column& _column, const std::string& _kept) {
        std::string& text = begin_condition(_column);
        append_string_literal(text, _kept);
        text += " COLLATE utf8mb4_nopad_bin";
    }

    void compare(const column& _column, const timestamp& _timestamp) {
        append_time_literal(begin_condition(_column), _timestamp);
    }

    template <class T>
    void compare_null(const column& _column) {
        std::string& text = condition_text(_column);
        text += _column.field;
        text += " IS NULL";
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

    const std::string_view m_first_column;
    std::string m_first;
    std::string m_rest;
};

// The conditions of a probe of _record (the WHERE of "SELECT 1 FROM table WHERE ... LIMIT 1").
template <class Record>
std::string probe_conditions(const Record& _record) {
    row_conditions conditions(kind<Record>::table, kind<Record>::time_column);
    kind<Record>::describe_row(conditions, _record);
    return conditions.text();
}

// How a compared column's values compare: numbers and times in the column's own type, as the
// probe's conditions compare them (a DATETIME(6) holding 09.010000 equals '... 09.010', a DATETIME
// holding 09 equals '... 09.000'), texts byte for byte.
enum class compared_as { number, time, text };

// A compared column of a kind's table.
struct compared_column {
    std::string field;
    compared_as as;
};

// What a count compares of a record, column by column, in table order: the record's value as the
// column keeps it in one text form each, exactly as the server gives back a row's value that
// equals it (count_text): a number in decimal, a time with its milliseconds, a text as its bytes.
// A NULL takes the form of a neutral value (0, the epoch, an empty text) and a bit in the NULL
// mask, the last form: bit i is set where compared column i is NULL. So equal forms mean values
// equal as the probe compares them, records alike have equal forms, and NULL is told from every
// value by the mask alone, never by a form.
class compared_values : public compared_walk<compared_values> {
public:
    explicit compared_values(const table& _table) : compared_walk(_table) {}

    // The compared columns, in table order.
    const std::vector<compared_column>& columns() const { return m_columns; }
    // A form for each compared column, then the NULL mask's.
    std::vector<std::string> forms() const {
        std::vector<std::string> result = m_forms;
        std::string& mask = result.emplace_back();
        append_number(mask, m_null_mask);
        return result;
    }

    // The neutral time of a NULL, as the count's expressions write it.
    static constexpr const char* null_time = "1970-01-01 00:00:00.000";

private:
    friend class compared_walk<compared_values>;

    template <class Number, class = std::enable_if_t<std::is_integral_v<Number>>>
    void compare(const column& _column, Number _number) {
        append_number(add(_column, compared_as::number), _number);
    }

    void compare(const column& _column, const std::string& _kept) { add(_column, compared_as::text) = _kept; }

    void compare(const column& _column, const timestamp& _timestamp) {
        _timestamp.append_iso_8601_string(add(_column, compared_as::time), true);
    }

    template <class T>
    void compare_null(const column& _column) {
        if (m_columns.size() >= 63)
            throw std::logic_error("a NULL mask holds at most 63 columns");
        m_null_mask |= std::uint64_t(1) << m_columns.size();
        if constexpr (std::is_integral_v<T>)
            add(_column, compared_as::number) = "0";
        else if constexpr (std::is_same_v<T, timestamp>)
            add(_column, compared_as::time) = null_time;
        else
            add(_column, compared_as::text);
    }

    std::string& add(const column& _column, const compared_as _as) {
        m_columns.push_back({_column.field, _as});
        return m_forms.emplace_back();
    }

    std::vector<compared_column> m_columns;
    std::vector<std::string> m_forms;
    std::uint64_t m_null_mask = 0;
};

// The forms of _record's compared values (compared_values).
template <class Record>
std::vector<std::string> compared_forms(const Record& _record) {
    compared_values values(kind<Record>::table);
    kind<Record>::describe_row(values, _record);
    return values.forms();
}

// The columns a probe of the kind compares, in table order.
template <class Record>
const std::vector<compared_column>& compared_columns() {
    static const std::vector<compared_column> columns = [] {
        compared_values values(kind<Record>::table);
        kind<Record>::describe_row(values, Record());
        return values.columns();
    }();
    return columns;
}

// One text of a record's forms, each behind its length: the same for records alike in the column
// store, as a probe compares them, and for no others.
std::string probe_key(const std::vector<std::string>& _forms);

template <class Record>
std::string probe_key(const Record& _record) {
    return probe_key(compared_forms(_record));
}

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
