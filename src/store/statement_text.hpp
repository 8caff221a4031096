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
// record's value as the column keeps it (kept_text for a text), or to its compare_null where the
// record has none.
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
        self().compare_null(next_column());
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

// What a count compares of a record, column by column: the compared columns, in table order, each
// with the record's value in one text form: "v" followed by the value as the column keeps it (a
// number in decimal; a time as its literal writes it, which is how a DATETIME(3) column gives it
// back) or "n" for NULL. Equal forms mean equal values, as the probe compares them, so records
// alike have equal forms, and a server that gives a row's columns in these forms (count_element)
// gives back exactly the forms of the probe it matched.
class compared_values : public compared_walk<compared_values> {
public:
    explicit compared_values(const table& _table) : compared_walk(_table) {}

    // The compared columns' names and the record's forms, in table order.
    const std::vector<std::string>& fields() const { return m_fields; }
    const std::vector<std::string>& forms() const { return m_forms; }

private:
    friend class compared_walk<compared_values>;

    template <class Number, class = std::enable_if_t<std::is_integral_v<Number>>>
    void compare(const column& _column, Number _number) {
        std::string& form = add(_column);
        form += 'v';
        append_number(form, _number);
    }

    void compare(const column& _column, const std::string& _kept) { add(_column) = 'v' + _kept; }

    void compare(const column& _column, const timestamp& _timestamp) {
        std::string& form = add(_column);
        form += 'v';
        _timestamp.append_iso_8601_string(form, true);
    }

    void compare_null(const column& _column) { add(_column) = "n"; }

    std::string& add(const column& _column) {
        m_fields.push_back(_column.field);
        return m_forms.emplace_back();
    }

    std::vector<std::string> m_fields;
    std::vector<std::string> m_forms;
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
const std::vector<std::string>& compared_fields() {
    static const std::vector<std::string> fields = [] {
        compared_values values(kind<Record>::table);
        kind<Record>::describe_row(values, Record());
        return values.fields();
    }();
    return fields;
}

// One text of a record's forms, each behind its length: the same for records alike in the column
// store, as a probe compares them, and for no others.
std::string probe_key(const std::vector<std::string>& _forms);

template <class Record>
std::string probe_key(const Record& _record) {
    return probe_key(compared_forms(_record));
}

// The time a record's probe compares in its kind's time column, none when the record has none.
inline boost::optional<timestamp> probe_time(const timestamp& _time) { return _time; }
inline boost::optional<timestamp> probe_time(const boost::optional<timestamp>& _time) { return _time; }

// The expression that gives a column's value in its compared form (compared_values), compared
// byte for byte.
std::string count_element(const std::string& _field);

// What a count asks for one or more records alike: their forms as one row literal, the time they
// compare, and the index of the first such record.
struct count_probe {
    std::string row;
    boost::optional<timestamp> time;
    std::size_t record = 0;
};

// The row literal of a record's forms: ('v...', 'n', ...).
std::string count_row(const std::vector<std::string>& _forms);

// SELECT e1, ..., en, COUNT(*) FROM name WHERE time BETWEEN first AND last AND time IN (times)
// AND (e1, ..., en) IN (rows) GROUP BY 1, ..., n, where e1 ... en are the count_element of the
// compared columns: how many rows match each probe, a row of forms and a count for each probe
// found. The server looks each row up in the sorted list of rows by bisection, so a statement costs
// about one pass over the rows its time condition lets through, however many probes it carries:
// every probe compares the time column, so that pass is bounded by the probes' times, and a row
// whose time none of them has is passed over after one lookup in the sorted IN list. Probes of
// records without a time are counted apart, among the rows WHERE time IS NULL. size() is the exact
// length of text().
class count_text {
public:
    // The most probes of one statement, which bounds the size of its answer.
    static constexpr std::size_t most_probes = 1000;

    count_text(const std::string& _table_name, const std::string& _time_column, const std::vector<std::string>& _fields,
               bool _timed);

    // Whether the probe can be added within most_probes and _budget bytes of text.
    bool fits(const count_probe& _probe, std::size_t _budget) const;
    void add(const count_probe& _probe);
    // Starts again without probes.
    void clear();
    // How many probes were added.
    std::size_t count() const { return m_count; }
    std::size_t size() const;
    std::string text() const;

private:
    // The length of the text with the rows and times given.
    std::size_t size_of(std::size_t _rows_size, std::size_t _times, std::size_t _times_size, long long _first,
                        long long _last) const;

    const std::string m_table_name;
    const std::string m_time_column;
    const bool m_timed;
    // The compared columns' elements joined by ", ", and the GROUP BY's positions.
    std::string m_elements;
    std::string m_positions;
    std::string m_rows;
    std::size_t m_count = 0;
    std::set<long long> m_times;
    // The times' literals, without separators.
    std::size_t m_times_size = 0;
};

// One statement of a count: its text and the probes it counts (indexes into the count's probes).
// A grouped statement is a count_text; one that is not counts its single probe by the probe's
// conditions and answers one count.
struct count_statement {
    std::string text;
    std::vector<std::size_t> probes;
    bool grouped = true;
};

// Cuts a count of _probes into statements of at most _budget bytes and hands each to _send: the
// probes with a time sorted by it, so that each statement's pass is bounded by the times of its
// own probes, then those without. A probe too long to share a statement goes alone, by its
// conditions (_conditions of its index): that text is shorter than the row's INSERT with some
// room to spare (less than the 1 KiB that an INSERT leaves of the packet limit), so a record whose
// row can be inserted can be counted. _send returns false to end the count (its table is
// missing). Returns the probes that no statement within _budget can count, ascending.
std::vector<std::size_t> for_each_count_statement(const std::string& _table_name, const std::string& _time_column,
                                                  const std::vector<std::string>& _fields,
                                                  const std::vector<count_probe>& _probes, std::size_t _budget,
                                                  const std::function<std::string(std::size_t)>& _conditions,
                                                  const std::function<bool(const count_statement&)>& _send);

// The single probe's statement: SELECT COUNT(*) FROM name WHERE conditions.
std::string single_count_text(const std::string& _table_name, const std::string& _conditions);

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
