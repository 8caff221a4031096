// The statement texts of the runtime database that depend on a batch or a key, built without a
// server from the texts of runtime::kind.
#pragma once

#include "db/sql_literal.hpp"
#include "runtime/kind.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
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

namespace detail {

// The words of an SQL text, as blanks, tabs and line ends part them; one or many alike.
inline std::vector<std::string> words(const std::string& _text) {
    std::istringstream text(_text);
    std::vector<std::string> result;
    for (std::string word; text >> word;)
        result.push_back(word);
    return result;
}

inline bool is_keyword(const std::string& _word, const char* _keyword) { return boost::iequals(_word, _keyword); }

inline bool has_keyword(const std::vector<std::string>& _words, const char* _keyword) {
    return std::any_of(_words.begin(), _words.end(),
                       [&](const std::string& _word) { return is_keyword(_word, _keyword); });
}

// A condition on the key after _head: the head's own filter goes on with AND.
inline std::string key_condition(const std::string& _head, const char* _key_column) {
    return std::string(has_keyword(words(_head), "WHERE") ? "AND " : "WHERE ") + _key_column;
}

[[noreturn]] inline void throw_no(const char* _what, const char* _table) {
    throw std::logic_error(std::string("no ") + _what + " in the read of " + _table);
}

} // namespace detail

// A recovery's read of the rows of _batch's keys: the kind's read statement cut where its last
// read_filter begins, the condition that its key_column is IN the keys, and ")". A read without its
// filter is a fault of the kind's texts (std::logic_error).
template <class Record>
std::string by_key_statement(const std::vector<Record>& _batch) {
    using facts = kind<Record>;
    static const std::string head = [] {
        const std::string read = facts::read_statement;
        const std::size_t filter = read.rfind(facts::read_filter);
        if (filter == std::string::npos)
            detail::throw_no(facts::read_filter, facts::table);
        const std::string cut = read.substr(0, filter);
        return cut + detail::key_condition(cut, facts::key_column) + " IN (";
    }();
    comma_separated_list_builder keys;
    for (const Record& record : _batch)
        keys.add(facts::key(record));
    return head + keys.get() + ")";
}

// Whether the kind's read can still give a row whose key is at most _key: one row or none. Asked
// of the read's own tables and filter, from its FROM to its ORDER BY or LIMIT, without the LEFT
// JOINs, which only add names and take no row away, and without its clock_filter, as the clock may
// go back; its words joined by one blank.
template <class Record>
std::string readable_up_to_statement(key_of<Record> _key) {
    using facts = kind<Record>;
    static const std::string head = [] {
        std::vector<std::string> read = detail::words(facts::read_statement);
        if (facts::clock_filter != nullptr) {
            const std::vector<std::string> clock = detail::words(facts::clock_filter);
            const auto at = std::search(read.begin(), read.end(), clock.begin(), clock.end());
            if (at == read.end())
                detail::throw_no(facts::clock_filter, facts::table);
            read.erase(at, at + static_cast<std::ptrdiff_t>(clock.size()));
        }
        const auto from = std::find_if(read.begin(), read.end(),
                                       [](const std::string& _word) { return detail::is_keyword(_word, "FROM"); });
        // One past the last LIMIT; the first word when there is none.
        const auto after_limit = std::find_if(read.rbegin(), read.rend(), [](const std::string& _word) {
                                     return detail::is_keyword(_word, "LIMIT");
                                 }).base();
        if (from == read.end() || after_limit == read.begin() || after_limit <= from)
            detail::throw_no("FROM ... LIMIT", facts::table);
        const auto order = std::find_if(from, after_limit - 1,
                                        [](const std::string& _word) { return detail::is_keyword(_word, "ORDER"); });
        std::string text = "SELECT 1";
        for (auto word = from; word != order; ++word) {
            if (detail::is_keyword(*word, "LEFT") && word + 1 != order && detail::is_keyword(*(word + 1), "JOIN")) {
                // From its JOIN up to the next join or the filter.
                ++word;
                while (word + 1 != order && !detail::is_keyword(*(word + 1), "LEFT") &&
                       !detail::is_keyword(*(word + 1), "JOIN") && !detail::is_keyword(*(word + 1), "WHERE"))
                    ++word;
                continue;
            }
            text += ' ';
            text += *word;
        }
        return text + ' ' + detail::key_condition(text, facts::key_column) + " <= ";
    }();
    std::string text = head;
    append_number(text, _key);
    text += " LIMIT 1";
    return text;
}

} // namespace qvd::runtime
