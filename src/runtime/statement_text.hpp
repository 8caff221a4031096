// The statement texts of the runtime database that depend on a batch or a key, built without a
// server from the texts of runtime::kind.
#pragma once

#include "db/sql_literal.hpp"
#include "runtime/kind.hpp"

#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvd::runtime {

// Builds the id list of a deletion or of a read by key: values separated by ", ".
struct comma_separated_list_builder {
    const char* m_comma = "";
    std::stringstream m_result;

    template <class T>
    void add(const T& _value) {
        m_result << m_comma << _value;
        m_comma = ", ";
    }

    std::string get() const { return m_result.str(); }
};

// Most kinds delete by id alone.
template <class Record>
void append_delete_guard(std::string&, const std::vector<Record>&) {}

// A node parameter's row goes only while it holds the value and time of its record (see
// kind<node_parameter>::unchanged).
inline void append_delete_guard(std::string& _text, const node_parameters_vector& _batch) {
    std::vector<const node_parameter*> ways[4];
    for (const node_parameter& parameter : _batch)
        ways[(parameter.param_value ? 0 : 1) + (parameter.ts ? 0 : 2)].push_back(&parameter);
    _text += " AND (";
    const char* separator = "";
    for (std::size_t way = 0; way < 4; ++way) {
        if (ways[way].empty())
            continue;
        _text += separator;
        separator = " OR ";
        _text += kind<node_parameter>::unchanged[way];
        const char* comma = "";
        for (const node_parameter* parameter : ways[way]) {
            _text += comma;
            comma = ", ";
            if (way == 3) {
                append_number(_text, parameter->id);
                continue;
            }
            _text += '(';
            append_number(_text, parameter->id);
            if (parameter->param_value) {
                _text += ", ";
                append_string_literal(_text, *parameter->param_value);
            }
            if (parameter->ts) {
                _text += ", ";
                append_time_literal(_text, *parameter->ts);
            }
            _text += ')';
        }
        _text += "))";
    }
    _text += ')';
}

// The deletion of _batch: the kind's delete_statement, the ids delete_ids writes, ")" and the
// kind's guard.
template <class Record>
std::string delete_statement(const std::vector<Record>& _batch) {
    using facts = kind<Record>;
    comma_separated_list_builder ids;
    for (const Record& record : _batch)
        facts::delete_ids(ids, record);
    std::string text = facts::delete_statement + ids.get() + ")";
    append_delete_guard(text, _batch);
    return text;
}

// A recovery's read of the rows of _batch's keys: the kind's read statement cut where its last
// read_filter begins, by_key_condition, the keys and ")". A read without its filter is a fault of
// the kind's texts (std::logic_error).
template <class Record>
std::string by_key_statement(const std::vector<Record>& _batch) {
    using facts = kind<Record>;
    static const std::string head = [] {
        const std::string read = facts::read_statement;
        const std::size_t filter = read.rfind(facts::read_filter);
        if (filter == std::string::npos)
            throw std::logic_error(std::string("no filter \"") + facts::read_filter + "\" in the read of " +
                                   facts::table);
        return read.substr(0, filter) + facts::by_key_condition;
    }();
    comma_separated_list_builder keys;
    for (const Record& record : _batch)
        keys.add(facts::key(record));
    return head + keys.get() + ")";
}

// Whether the kind's read can still give a row whose key is at most _key: one row or none.
template <class Record>
std::string readable_up_to_statement(key_of<Record> _key) {
    std::string text = kind<Record>::readable_statement;
    append_number(text, _key);
    text += " LIMIT 1";
    return text;
}

} // namespace qvd::runtime
