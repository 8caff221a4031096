// The statements of a count, built without a server: how many rows of a table hold each record's
// compared values, for many records in one pass over the rows at their times.
#pragma once

#include "store/kind.hpp"
#include "store/statement_text.hpp"

#include <core/timestamp.hpp>

#include <boost/optional.hpp>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvd::store {

// The expression a count compares for a column: the column's value in its own type where it is a
// number or a time, its bytes in utf8mb4 where it is a text; NULL takes the neutral value of its
// form (compared_values), so that no element of a compared row is ever NULL. Nothing here can
// become NULL on a value the column holds (as CONCAT does past the packet limit): NULL is told by
// the NULL mask alone.
std::string compared_element(const compared_column& _column);

// The expression that gives back a compared column's value in its form (compared_values), as a
// text: for a row that a probe matched, exactly that probe's form, whatever the column's type (a
// DATETIME(6) or a DATETIME gives a time with three fraction digits, a ZEROFILL number no zeros).
std::string returned_element(const compared_column& _column);

// The NULL mask of a row: bit i set where compared column i IS NULL, read from the column itself.
std::string null_mask_element(const std::vector<compared_column>& _columns);

// What a count asks for one or more records alike: their forms as one row literal, the time they
// compare, and the first such record.
struct count_probe {
    std::string row;
    boost::optional<timestamp> time;
    std::size_t first_record = 0;
};

// The row literal of a record's forms, the NULL mask last: ('text', '2024-03-05 07:08:09.010', 17,
// 0); a number and the mask as numbers, a time and a text as strings.
std::string count_row(const std::vector<compared_column>& _columns, const std::vector<std::string>& _forms);

// The time a record's probe compares in its kind's time column, none when the record has none.
inline boost::optional<timestamp> probe_time(const timestamp& _time) { return _time; }
inline boost::optional<timestamp> probe_time(const boost::optional<timestamp>& _time) { return _time; }

// A count of one batch of a kind, built once and asked of every table that holds the kind's rows:
// one probe for each set of records alike, in the order of their first records, the probe of each
// key (probe_key of a record's forms, which an answer's row gives back), the probe of each record,
// and the conditions of a record counted alone (probe_conditions).
struct count_plan {
    std::string time_column;
    std::vector<compared_column> columns;
    std::vector<count_probe> probes;
    std::unordered_map<std::string, std::size_t> probe_of_key;
    std::vector<std::size_t> probe_of_record;
    std::function<std::string(std::size_t)> conditions;
};

// The plan of a count of _batch, which it refers to.
template <class Record>
count_plan make_count_plan(const std::vector<Record>& _batch) {
    count_plan plan;
    plan.time_column = kind<Record>::time_column;
    plan.columns = compared_columns<Record>();
    plan.probe_of_record.resize(_batch.size());
    for (std::size_t i = 0; i < _batch.size(); ++i) {
        const std::vector<std::string> forms = compared_forms(_batch[i]);
        const auto known = plan.probe_of_key.emplace(probe_key(forms), plan.probes.size());
        plan.probe_of_record[i] = known.first->second;
        if (known.second)
            plan.probes.push_back(
                {count_row(plan.columns, forms), probe_time(_batch[i].*kind<Record>::presence_time), i});
    }
    plan.conditions = [&_batch](const std::size_t _record) { return probe_conditions(_batch[_record]); };
    return plan;
}

// SELECT r1, ..., rn, CAST(m AS CHAR), COUNT(*) FROM name WHERE time BETWEEN first AND last AND time IN (times)
// AND (c1, ..., cn, m) IN (rows) GROUP BY 1, ..., n + 1, where c1 ... cn are the compared_element
// of the compared columns, r1 ... rn their returned_element and m the NULL mask: how many rows
// match each probe, the forms of the probe and a count for each probe found. The server looks each
// row up in the sorted list of rows by bisection, so a statement costs about one pass over the rows
// its time condition lets through, however many probes it carries: every probe compares the time
// column, so that pass is bounded by the probes' times, and a row whose time none of them has is
// passed over after one lookup in the sorted IN list. Probes of records without a time are counted
// apart, among the rows WHERE time IS NULL. size() is the exact length of text().
class count_text {
public:
    // The most probes of one statement, which bounds the size of its answer.
    static constexpr std::size_t most_probes = 1000;

    count_text(const std::string& _table_name, const std::string& _time_column,
               const std::vector<compared_column>& _columns, bool _timed);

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
    // The returned and the compared elements, each joined by ", " with the NULL mask last, and the
    // GROUP BY's positions.
    std::string m_returned;
    std::string m_compared;
    std::string m_positions;
    std::string m_rows;
    std::size_t m_count = 0;
    std::set<long long> m_times;
    // The times' literals, without separators.
    std::size_t m_times_size = 0;
};

// One statement of a count: its text and the probes it counts (indexes into the plan's probes). A
// grouped statement is a count_text; one that is not counts its single probe by the conditions of
// the probe's first record and answers one count.
struct count_statement {
    std::string text;
    std::vector<std::size_t> probes;
    bool grouped = true;
};

// Cuts a count of the plan's probes in table _table_name into statements of at most _budget bytes
// and hands each to _send: the probes with a time sorted by it, so that each statement's pass is
// bounded by the times of its own probes, then those without. A probe too long to share a
// statement goes alone, by the conditions of its first record: that text is shorter than the row's
// INSERT with some room to spare (less than the 1 KiB that an INSERT leaves of the packet limit),
// so a record whose row can be inserted can be counted. _send returns false to end the count (its
// table is missing). Returns the probes that no statement within _budget can count, ascending.
std::vector<std::size_t> for_each_count_statement(const std::string& _table_name, const count_plan& _plan,
                                                  std::size_t _budget,
                                                  const std::function<bool(const count_statement&)>& _send);

// The single probe's statement: SELECT COUNT(*) FROM name WHERE conditions.
std::string single_count_text(const std::string& _table_name, const std::string& _conditions);

} // namespace qvd::store
