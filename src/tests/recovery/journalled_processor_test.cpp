// The recovery's search for the end of what arrived, and the parts it inserts, on plain numbers.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "records/node_parameter.hpp"
#include "recovery/arrival_doubt.hpp"
#include "recovery/doubt_mark.hpp"
#include "recovery/journalled_processor.hpp"
#include "recovery/mark_text.hpp"
#include "recovery/parts_mark.hpp"
#include "store/statement_text.hpp"

namespace {

using batch = std::vector<int>;

batch numbers(std::size_t _n) {
    batch result(_n);
    std::iota(result.begin(), result.end(), 0);
    return result;
}

// A directory of the test's own, removed with it, and the path of a journal in it.
struct scratch_dir {
    explicit scratch_dir(const char* _model)
        : path(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(_model)) {
        boost::filesystem::create_directories(path);
    }
    ~scratch_dir() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const boost::filesystem::path path;
    const std::string journal = (path / "numbers.bin").string();
};

// The operations of a recovery on plain numbers: the column store is a multiset of values, a record
// is its own key, and every part fits up to _limit records.
struct number_store {
    std::multiset<int> rows;
    // The records whose probes no statement can carry.
    std::set<int> unsent;
    batch inserted;
    std::vector<batch> inserts;
    batch deleted;
    std::vector<std::string> warnings;
    std::size_t limit = 1000;
    bool transactions = true;
    bool engine_asked = false;

    qvd::journalled_processor::finish_operations<batch> operations() {
        qvd::journalled_processor::finish_operations<batch> result;
        result.fitting = [this](const batch& _batch) { return std::min(_batch.size(), limit); };
        result.to_string = [](const batch& _batch) { return std::to_string(_batch.size()) + " numbers"; };
        result.insert = [this](const batch& _batch) {
            rows.insert(_batch.begin(), _batch.end());
            inserted.insert(inserted.end(), _batch.begin(), _batch.end());
            inserts.push_back(_batch);
        };
        result.remove = [this](const batch& _batch) { deleted.insert(deleted.end(), _batch.begin(), _batch.end()); };
        result.probe = [this](int _record) { return rows.count(_record) != 0; };
        result.count = [this](const batch& _batch) {
            qvd::store::presence_count counted;
            for (std::size_t i = 0; i < _batch.size(); ++i) {
                counted.rows.push_back(unsent.count(_batch[i]) != 0 ? 0 : rows.count(_batch[i]));
                if (unsent.count(_batch[i]) != 0)
                    counted.not_looked_for.push_back(i);
            }
            return counted;
        };
        result.key = [](int _record) { return std::to_string(_record); };
        result.transactional = [this] {
            engine_asked = true;
            return transactions;
        };
        result.name = [](int _record) { return "row id " + std::to_string(_record); };
        result.warn = [this](const std::string& _text) { warnings.push_back(_text); };
        return result;
    }
};

// Each case: batch size and how many leading records arrived. All and none cost what probing the
// first and the last record costs; anything between costs about log2(n) probes more.
TEST(arrived_prefix, finds_the_end_of_what_arrived_within_a_few_probes) {
    struct case_t {
        std::size_t size;
        std::size_t arrived;
        std::size_t most_probes;
    };
    const std::vector<case_t> cases = {
        {0, 0, 0},       {1, 0, 1},       {1, 1, 1},       {2, 0, 1},       {2, 1, 2},     {2, 2, 2},
        {3, 1, 3},       {3, 2, 3},       {1000, 0, 1},    {1000, 1000, 2}, {1000, 1, 12}, {1000, 2, 12},
        {1000, 500, 12}, {1000, 998, 12}, {1000, 999, 12}, {1001, 333, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " records, " + std::to_string(c.arrived) + " arrived");
        std::size_t probes = 0;
        const auto probe = [&](int _record) {
            ++probes;
            return static_cast<std::size_t>(_record) < c.arrived;
        };
        EXPECT_EQ(qvd::journalled_processor::arrived_prefix(numbers(c.size), probe), c.arrived);
        EXPECT_LE(probes, c.most_probes);
    }
}

// Records stand for rows by their values: the column store holds the values of the records that
// arrived and those of older rows, some equal to records of the batch (twins). A found probe can
// be a twin's, a missing one cannot lie. Each case: the rule, the batch, the part bounds (none: one
// per record, or the whole batch), what arrived, which records have an older twin, and what the
// recovery must take as arrived; whether the probes leave a doubt to warn of.
TEST(arrived_part, takes_as_arrived_only_what_twins_alone_cannot_show) {
    using qvd::journalled_processor::arrival_rule;
    struct case_t {
        const char* name;
        arrival_rule rule;
        std::size_t size;
        std::vector<std::size_t> cuts;
        std::size_t arrived;
        std::vector<std::size_t> twins;
        std::size_t taken;
        bool doubt;
    };
    const std::vector<std::size_t> all_probed = {0, 14, 28, 42, 56, 70, 84, 99};
    // A batch of 1000 in 11 parts, three of them in; the probes of the last part and those spread
    // over the whole batch all meet twins.
    std::vector<std::size_t> eleven_parts;
    for (std::size_t i = 0; i < 11; ++i)
        eleven_parts.push_back(i * 91);
    eleven_parts.push_back(1000);
    std::vector<std::size_t> twins_far_on = qvd::journalled_processor::spread(910, 1000);
    for (const std::size_t i : qvd::journalled_processor::spread(0, 1000))
        twins_far_on.push_back(i);
    const std::vector<case_t> cases = {
        {"whole, none, twin of the first", arrival_rule::whole, 100, {}, 0, {0}, 0, false},
        {"whole, none, twins of first and last", arrival_rule::whole, 100, {}, 0, {0, 99}, 0, false},
        {"whole, none, twins in the middle", arrival_rule::whole, 100, {}, 0, {14, 42, 56}, 0, false},
        {"whole, all, twins", arrival_rule::whole, 100, {}, 100, {0, 99}, 100, false},
        {"whole, none, no twin", arrival_rule::whole, 100, {}, 0, {}, 0, false},
        {"whole, one record arrived", arrival_rule::whole, 1, {}, 1, {}, 1, false},
        // Every probed record has a twin: cannot be told from a batch that arrived.
        {"whole, none, every probed record a twin", arrival_rule::whole, 100, {}, 0, all_probed, 100, false},
        {"parts, first part in", arrival_rule::parts, 100, {0, 40, 80, 100}, 40, {}, 40, false},
        {"parts, two parts in", arrival_rule::parts, 100, {0, 40, 80, 100}, 80, {}, 80, false},
        {"parts, all in", arrival_rule::parts, 100, {0, 40, 80, 100}, 100, {}, 100, false},
        {"parts, none, twins of first and last", arrival_rule::parts, 100, {0, 40, 80, 100}, 0, {0, 99}, 0, true},
        {"parts, first in, twin of the last", arrival_rule::parts, 100, {0, 40, 80, 100}, 40, {99}, 40, true},
        {"parts after an earlier arrival", arrival_rule::parts, 100, {30, 60, 100}, 60, {}, 60, false},
        {"parts after an earlier arrival, none", arrival_rule::parts, 100, {30, 60, 100}, 30, {}, 30, false},
        // No part after the first with a missing probe counts, whatever its own probes find.
        {"parts, three of eleven in, twins far on", arrival_rule::parts, 1000, eleven_parts, 273, twins_far_on, 273,
         true},
        // Records before the first cut are probed too: a changed cut takes nothing as arrived.
        {"parts, first cut 8 where nothing arrived", arrival_rule::parts, 20, {8, 10, 20}, 0, {}, 0, true},
        {"parts, first cut 19 where nothing arrived", arrival_rule::parts, 20, {19, 20}, 0, {}, 0, true},
        {"parts, records before the first cut and its part in",
         arrival_rule::parts,
         20,
         {8, 10, 20},
         10,
         {},
         10,
         false},
        {"parts, records before the first cut in, a cut moved back",
         arrival_rule::parts,
         20,
         {8, 12, 20},
         10,
         {},
         8,
         true},
        {"records, none, twin of the first", arrival_rule::records, 100, {}, 0, {0}, 0, true},
        {"records, none, twins of first and last", arrival_rule::records, 100, {}, 0, {0, 99}, 0, true},
        {"records, none, twins of first and second", arrival_rule::records, 100, {}, 0, {0, 1}, 2, false},
        {"records, half in", arrival_rule::records, 100, {}, 50, {}, 50, false},
        {"records, half in, twin of the last", arrival_rule::records, 100, {}, 50, {99}, 50, true},
        {"records, half in, twins in the rest", arrival_rule::records, 100, {}, 50, {60, 85, 99}, 50, true},
        {"records, two in", arrival_rule::records, 100, {}, 2, {}, 2, false},
        {"records, all in", arrival_rule::records, 100, {}, 100, {}, 100, false},
        {"records, none", arrival_rule::records, 100, {}, 0, {}, 0, false},
        // One record found alone could be a twin's: inserted again.
        {"records, one of one in", arrival_rule::records, 1, {}, 1, {}, 0, true},
        {"records, first in", arrival_rule::records, 100, {}, 1, {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const batch records = numbers(c.size);
        std::set<int> store(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(c.arrived));
        for (const std::size_t twin : c.twins)
            store.insert(records[twin]);
        std::vector<std::size_t> cuts = c.cuts;
        if (cuts.empty() && c.rule == arrival_rule::records) {
            cuts.resize(c.size + 1);
            std::iota(cuts.begin(), cuts.end(), std::size_t(0));
        } else if (cuts.empty())
            cuts = {0, c.size};
        const auto found = qvd::journalled_processor::arrived_part(
            records, cuts, c.rule, [&](int _record) { return store.count(_record) != 0; },
            [](int _record) { return std::to_string(_record); });
        EXPECT_EQ(found.arrived, c.taken);
        EXPECT_EQ(!found.doubt.empty(), c.doubt) << found.doubt;
    }
}

// Records alike are probed once: a batch of one value costs one probe, a whole batch at most eight.
TEST(arrived_part, probes_records_alike_once_and_a_whole_batch_at_eight_places) {
    using qvd::journalled_processor::arrival_rule;
    for (const bool alike : {true, false}) {
        SCOPED_TRACE(alike ? "alike" : "distinct");
        const batch records = alike ? batch(100, 7) : numbers(100);
        std::size_t probes = 0;
        const auto found = qvd::journalled_processor::arrived_part(
            records, {0, 100}, arrival_rule::whole,
            [&](int) {
                ++probes;
                return true;
            },
            [](int _record) { return std::to_string(_record); });
        EXPECT_EQ(found.arrived, 100u);
        EXPECT_EQ(probes, alike ? 1u : 8u);
    }
    // Records alike to one that arrived are not taken for a doubt in the rest.
    batch records = numbers(100);
    records[70] = records[10];
    std::vector<std::size_t> cuts(101);
    std::iota(cuts.begin(), cuts.end(), std::size_t(0));
    const auto found = qvd::journalled_processor::arrived_part(
        records, cuts, arrival_rule::records, [&](int _record) { return _record < 50; },
        [](int _record) { return std::to_string(_record); });
    EXPECT_EQ(found.arrived, 50u);
    EXPECT_TRUE(found.doubt.empty()) << found.doubt;
}

// The records asked for go in order, each part as long as the limit allows, the last one whatever
// is left; unless the whole batch goes in with one statement, the mark is left before the first
// part with the parts' bounds in the batch, each part beginning with a record it inserts.
TEST(insert_records, inserts_the_records_asked_for_in_parts_of_the_limit) {
    struct case_t {
        std::size_t size;
        std::vector<std::size_t> indexes;
        std::size_t limit;
        std::vector<std::size_t> parts;
        std::vector<std::size_t> cuts; // empty: no mark
    };
    const std::vector<case_t> cases = {
        {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 100, {10}, {}},
        {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, {4, 4, 2}, {0, 4, 8, 10}},
        {10, {3, 4, 5, 6, 7, 8, 9}, 100, {7}, {3, 10}},
        {10, {3, 4, 5, 6, 7, 8, 9}, 3, {3, 3, 1}, {3, 6, 9, 10}},
        {10, {9}, 4, {1}, {9, 10}},
        // Records taken as arrived between them (a batch under the doubt): a part runs from a record
        // it inserts to the next part's first.
        {10, {1, 3, 5, 7, 9}, 2, {2, 2, 1}, {1, 5, 9, 10}},
        {10, {0, 2, 3, 8}, 100, {4}, {0, 10}},
        {10, {}, 4, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " records, " + std::to_string(c.indexes.size()) + " asked, limit " +
                     std::to_string(c.limit));
        batch inserted;
        std::vector<std::size_t> parts;
        std::vector<std::size_t> marked;
        const batch all = numbers(c.size);
        qvd::journalled_processor::insert_records(
            all, c.indexes, [&](const batch& _part) { return std::min(_part.size(), c.limit); },
            [&](const batch& _part) {
                // The mark is left before the first part.
                EXPECT_EQ(marked.empty(), c.cuts.empty());
                parts.push_back(_part.size());
                inserted.insert(inserted.end(), _part.begin(), _part.end());
            },
            [&](const std::vector<std::size_t>& _cuts) {
                EXPECT_TRUE(inserted.empty());
                marked = _cuts;
            });
        EXPECT_EQ(parts, c.parts);
        EXPECT_EQ(marked, c.cuts);
        EXPECT_EQ(inserted, qvd::journalled_processor::detail::subset(all, c.indexes));
    }
}

// A whole recovery on plain numbers beside a real journal file: a batch that does not fit one
// statement leaves its mark before its first part; a failure keeps journal and mark; the next
// recovery goes on from the parts that arrived and removes both; what the probes cannot settle is
// warned of, naming the journal.
TEST(finish_by_mark, marks_a_split_recovery_and_warns_naming_the_journal) {
    namespace fs = boost::filesystem;
    const scratch_dir scratch("lomvera-finish-%%%%-%%%%");
    const std::string& journal = scratch.journal;
    const batch records = numbers(100);
    number_store store;
    store.limit = 30;
    std::size_t inserts = 0;
    std::size_t fail_at = 2;
    std::vector<std::size_t> bounds = {0, 30, 60, 90, 100};
    auto operations = store.operations();
    const auto insert = operations.insert;
    operations.insert = [&](const batch& _part) {
        if (++inserts == fail_at)
            throw std::runtime_error("refused");
        if (inserts == 1) {
            const auto mark = qvd::journal::read_parts_mark(journal);
            ASSERT_TRUE(mark);
            EXPECT_EQ(mark->cuts, bounds);
        }
        insert(_part);
    };
    const auto finish = [&] { return qvd::journalled_processor::finish_by_mark(journal, records, {}, operations); };
    std::ofstream(journal) << "journal";

    // Nothing arrived, the last record has an older twin: inserted whole, in parts, until one fails.
    store.rows.insert(99);
    EXPECT_THROW(finish(), std::runtime_error);
    EXPECT_TRUE(store.warnings.empty());
    EXPECT_EQ(store.inserted, batch(records.begin(), records.begin() + 30));
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(qvd::journal::parts_mark_file(journal)));
    EXPECT_TRUE(store.deleted.empty());

    // The first part arrived: the rest goes, in parts of its own, and the twin of the last record is
    // warned of.
    inserts = 0;
    fail_at = 0;
    bounds = {30, 60, 90, 100};
    store.inserted.clear();
    const auto done = finish();
    EXPECT_EQ(store.inserted, batch(records.begin() + 30, records.end()));
    EXPECT_EQ(done.records, 100u);
    EXPECT_EQ(done.inserted.front(), 30u);
    EXPECT_EQ(done.inserted.size(), 70u);
    ASSERT_EQ(store.warnings.size(), 1u);
    EXPECT_EQ(store.warnings[0].rfind("journal file " + journal + ": ", 0), 0u) << store.warnings[0];
    EXPECT_EQ(store.deleted, records);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(qvd::journal::parts_mark_file(journal)));
}

// A mark reads back as written; one changed byte anywhere in it, or anything appended, leaves no
// trustworthy mark (no cuts). The earlier format, without a check, is still read.
TEST(parts_mark, is_read_only_when_its_own_check_holds) {
    const scratch_dir scratch("lomvera-mark-%%%%-%%%%");
    const std::string& journal = scratch.journal;
    const std::string file = qvd::journal::parts_mark_file(journal);
    const auto slurp = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    qvd::journal::write_parts_mark(journal, {12345, 20, {0, 10, 20}});
    auto mark = qvd::journal::read_parts_mark(journal);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->fingerprint, 12345u);
    EXPECT_EQ(mark->size, 20u);
    EXPECT_EQ(mark->cuts, (std::vector<std::size_t>{0, 10, 20}));
    const std::string text = slurp();
    EXPECT_EQ(text.rfind("lomvera parts 2\n12345\n20\n0 10 20\n", 0), 0u) << text;

    struct case_t {
        const char* name;
        std::string text;
        std::vector<std::size_t> cuts;
    };
    std::string first_cut = text;
    first_cut[first_cut.find("0 10 20")] = '8';
    std::string checksum = text;
    checksum[checksum.size() - 2] = checksum[checksum.size() - 2] == '1' ? '2' : '1';
    const std::vector<case_t> cases = {
        {"as written", text, {0, 10, 20}},
        {"a digit of the first cut changed", first_cut, {}},
        {"a digit of the checksum changed", checksum, {}},
        {"a line appended", text + "7\n", {}},
        {"without its checksum line", text.substr(0, text.rfind('\n', text.size() - 2) + 1), {}},
        {"cut short", text.substr(0, text.size() - 1), {}},
        {"empty", "", {}},
        {"the earlier format", "lomvera parts 1\n12345\n20\n0 10 20\n", {0, 10, 20}},
        {"the earlier format, first cut changed", "lomvera parts 1\n12345\n20\n8 10 20\n", {8, 10, 20}},
        {"the earlier format with a checksum line", "lomvera parts 1\n12345\n20\n0 10 20\n99\n", {}},
        {"an unknown format", "lomvera parts 4\n12345\n20\n0 10 20\n", {}},
        {"the format of Each without its checksum line", "lomvera parts 3\neach\n12345\n20\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        mark = qvd::journal::read_parts_mark(journal);
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->cuts, c.cuts);
    }
}

// A mark of the rule Each reads back as written, names its batch and holds no cuts; changed or
// holding anything but its rule, fingerprint and size, it is not trusted (neither each nor cuts).
// A mark of parts is still written, and read, in the format of the previous version.
TEST(parts_mark, a_mark_of_each_reads_back_and_one_of_parts_keeps_its_format) {
    const scratch_dir scratch("lomvera-mark-each-%%%%-%%%%");
    const std::string& journal = scratch.journal;
    const std::string file = qvd::journal::parts_mark_file(journal);
    const auto slurp = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    qvd::journal::write_parts_mark(journal, {12345, 20, {}, true});
    const std::string text = slurp();
    EXPECT_EQ(text, qvd::journal::checked_text("lomvera parts 3\neach\n12345\n20\n"));

    struct case_t {
        const char* name;
        std::string text;
        bool each;
        std::vector<std::size_t> cuts;
    };
    std::string size = text;
    size[size.find("\n20\n") + 1] = '3';
    const auto checked = [](const std::string& _lines) { return qvd::journal::checked_text(_lines); };
    const std::vector<case_t> cases = {
        {"as written", text, true, {}},
        {"a digit of the size changed", size, false, {}},
        {"another rule", checked("lomvera parts 3\nparts\n12345\n20\n0 10 20\n"), false, {}},
        {"without its rule", checked("lomvera parts 3\n12345\n20\n"), false, {}},
        {"with cuts", checked("lomvera parts 3\neach\n12345\n20\n0 10 20\n"), false, {}},
        {"a sign", checked("lomvera parts 3\neach\n12345\n-20\n"), false, {}},
        {"parts as the previous version wrote them",
         checked("lomvera parts 2\n12345\n20\n0 10 20\n"),
         false,
         {0, 10, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        const auto mark = qvd::journal::read_parts_mark(journal);
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->each, c.each);
        EXPECT_EQ(mark->cuts, c.cuts);
        if (c.each || !c.cuts.empty()) {
            EXPECT_EQ(mark->fingerprint, 12345u);
            EXPECT_EQ(mark->size, 20u);
        }
    }
    qvd::journal::write_parts_mark(journal, {12345, 20, {0, 10, 20}});
    EXPECT_EQ(slurp(), checked("lomvera parts 2\n12345\n20\n0 10 20\n"));
}

// Beside a journal file: the rule the recovery chooses from the mark and the table's engine, and
// what it inserts. The batch is 0..19; the column store holds its first records (those that
// arrived) and perhaps twins. Each case: the mark's text (empty: no mark; "v2": a mark written now
// with the cuts given), whether the table has transactions, what arrived, the twins, and the first
// record inserted (20: none); whether the engine was asked.
TEST(finish_by_mark, chooses_the_rule_from_the_mark_and_the_engine) {
    namespace fs = boost::filesystem;
    struct case_t {
        const char* name;
        std::string mark;
        std::vector<std::size_t> cuts;
        bool transactions;
        std::size_t arrived;
        std::vector<std::size_t> twins;
        std::size_t from;
        bool asked;
    };
    const std::vector<case_t> cases = {
        {"whole, none", "", {}, true, 0, {}, 0, true},
        {"whole, all", "", {}, true, 20, {}, 20, true},
        // Rows found at the front of a batch on a transactional table are twins.
        {"whole, twins of the first records", "", {}, true, 0, {0, 1, 2}, 0, true},
        {"no transactions, a leading run", "", {}, false, 12, {}, 12, true},
        {"no transactions, none", "", {}, false, 0, {}, 0, true},
        {"no transactions, all", "", {}, false, 20, {}, 20, true},
        {"no transactions beside a mark", "v2", {0, 10, 20}, false, 15, {}, 15, true},
        {"mark, first part in", "v2", {0, 10, 20}, true, 10, {}, 10, true},
        {"mark, first part in, twins in the last", "v2", {0, 10, 20}, true, 10, {10, 19}, 10, true},
        {"mark after an earlier arrival", "v2", {5, 10, 20}, true, 10, {}, 10, true},
        {"mark of another batch", "lomvera parts 1\n1\n20\n0 10 20\n", {}, true, 10, {}, 0, true},
        {"damaged mark, a leading run", "lomvera parts 2\n1\n20\n0 10 20\n1\n", {}, true, 12, {}, 12, false},
        {"unreadable mark, none", "garbage", {}, true, 0, {}, 0, false},
        {"earlier format, first part in", "v1", {0, 10, 20}, true, 10, {}, 10, true},
        {"earlier format, first cut changed, none", "v1", {8, 10, 20}, true, 0, {}, 0, true},
        {"earlier format, first cut changed, some", "v1", {19, 20}, true, 6, {}, 0, true},
    };
    const scratch_dir scratch("lomvera-rules-%%%%-%%%%");
    const fs::path& dir = scratch.path;
    const std::string& journal = scratch.journal;
    const batch records = numbers(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        number_store store;
        store.transactions = c.transactions;
        const auto operations = store.operations();
        const std::uint64_t print = qvd::journal::fingerprint(operations.to_string(records));
        std::ofstream(journal) << "journal";
        if (c.mark == "v2")
            qvd::journal::write_parts_mark(journal, {print, 20, c.cuts});
        else if (c.mark == "v1") {
            std::string cuts;
            for (const std::size_t cut : c.cuts)
                cuts += (cuts.empty() ? "" : " ") + std::to_string(cut);
            std::ofstream(qvd::journal::parts_mark_file(journal)) << "lomvera parts 1\n"
                                                                  << print << "\n20\n"
                                                                  << cuts << "\n";
        } else if (!c.mark.empty())
            std::ofstream(qvd::journal::parts_mark_file(journal)) << c.mark;
        store.rows.insert(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(c.arrived));
        for (const std::size_t twin : c.twins)
            store.rows.insert(records[twin]);
        qvd::journalled_processor::finish_by_mark(journal, records, {}, operations);
        EXPECT_EQ(store.inserted, batch(records.begin() + static_cast<std::ptrdiff_t>(c.from), records.end()));
        EXPECT_EQ(store.engine_asked, c.asked);
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_FALSE(fs::exists(qvd::journal::parts_mark_file(journal)));
    }
}

// A mark that names another batch is not used: the batch is checked as one inserted whole. Where
// it is this batch's mark, damaged where the earlier format has no check, the parts that arrived
// are inserted again; the warning names the journal and the mark and says so.
TEST(finish_by_mark, warns_of_a_mark_of_another_batch) {
    namespace fs = boost::filesystem;
    const scratch_dir scratch("lomvera-other-mark-%%%%-%%%%");
    const std::string& journal = scratch.journal;
    const batch records = numbers(20);
    // With transactions the batch is checked as one whole; without, as a leading run, which the
    // first part that arrived is: only the rest goes in.
    for (const bool transactions : {true, false}) {
        SCOPED_TRACE(transactions ? "with transactions" : "without");
        number_store store;
        store.transactions = transactions;
        const auto operations = store.operations();
        const std::uint64_t print = qvd::journal::fingerprint(operations.to_string(records));
        std::ofstream(journal) << "journal";
        // The first part of {0, 10, 20} arrived; the mark's size was damaged to 21.
        std::ofstream(qvd::journal::parts_mark_file(journal)) << "lomvera parts 1\n" << print << "\n21\n0 10 21\n";
        store.rows.insert(records.begin(), records.begin() + 10);
        qvd::journalled_processor::finish_by_mark(journal, records, {}, operations);
        EXPECT_EQ(store.inserted, transactions ? records : batch(records.begin() + 10, records.end()));
        ASSERT_EQ(store.warnings.size(), 1u);
        EXPECT_EQ(store.warnings[0], "journal file " + journal + ": its parts mark " + journal +
                                         ".parts names another batch (21 records, fingerprint " +
                                         std::to_string(print) + "; the journal holds 20 records, fingerprint " +
                                         std::to_string(print) + "), so it is not used: the batch is checked " +
                                         (transactions ? "as one inserted whole, "
                                                       : "as a leading run of records, its table having no "
                                                         "transactions, ") +
                                         "and where it went in by parts, rows of the parts that arrived may be "
                                         "stored twice");
        EXPECT_FALSE(fs::exists(qvd::journal::parts_mark_file(journal)));
    }
}

// The decision after a set-aside journal, record by record. The set-aside batch's rows that arrived
// (and stayed in the runtime table) come back in any order among new rows; each record is taken as
// arrived only on a row of its own. Records are numbers; a record above the bound is not asked.
// Each case: the batch, the records that may have arrived (at most the bound), the column store's
// rows, and the records that must be inserted.
TEST(arrived_each, takes_a_record_as_arrived_only_on_a_row_of_its_own) {
    struct case_t {
        const char* name;
        batch records;
        std::size_t bound; // records at most this index may have arrived
        std::multiset<int> rows;
        batch inserted;
    };
    const std::vector<case_t> cases = {
        // Associations read by creation: five created inside the set-aside range closed later.
        {"rows interleaved", {1, 2, 101, 3, 102, 4, 5}, 6, {1, 2, 3, 4, 5}, {101, 102}},
        // A writer's rows took ids below the set-aside batch's and were committed after it was read.
        {"rows before the set-aside run", {7, 8, 9, 10, 11, 12}, 5, {10, 11, 12}, {7, 8, 9}},
        {"none arrived", {1, 2, 3}, 2, {}, {1, 2, 3}},
        {"all arrived", {1, 2, 3}, 2, {1, 2, 3}, {}},
        // Two records alike, one row: one of them is inserted.
        {"twins in a doubt batch, one row", {5, 5, 6}, 2, {5, 6}, {5}},
        {"twins in a doubt batch, two rows", {5, 5, 6}, 2, {5, 5, 6}, {}},
        // Found, though it was no record of the set-aside batch: the admitted twin case.
        {"an older identical row", {1, 2}, 1, {1}, {2}},
        // Above the bound nothing is asked: an older identical row does not stand for it.
        {"above the bound", {1, 2, 3}, 0, {1, 2, 3}, {2, 3}},
        {"nothing to ask", {1, 2}, batch::size_type(-1), {}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> doubted;
        for (std::size_t i = 0; c.bound != std::size_t(-1) && i <= c.bound && i < c.records.size(); ++i)
            doubted.push_back(i);
        std::vector<std::size_t> rows;
        for (const std::size_t i : doubted)
            rows.push_back(c.rows.count(c.records[i]));
        const auto arrived = qvd::journalled_processor::arrived_each(
            c.records, doubted, rows, [](int _record) { return std::to_string(_record); });
        batch inserted;
        for (std::size_t i = 0, next = 0; i < c.records.size(); ++i) {
            if (next < arrived.size() && arrived[next] == i)
                ++next;
            else
                inserted.push_back(c.records[i]);
        }
        EXPECT_EQ(inserted, c.inserted);
    }

    // Alike is as the column store keeps a record, the same for the count and for the decision: two
    // node parameters whose values differ only in blanks beyond param_value's 8000 characters are
    // stored alike, and one such row stands for one of them.
    qvd::node_parameter blanks;
    blanks.mac_address = std::string("A0B1C2D3E4F5");
    blanks.param_name = std::string("note");
    blanks.param_value = "v" + std::string(8000, ' ');
    qvd::node_parameter more_blanks = blanks;
    more_blanks.param_value = "v" + std::string(8001, ' ');
    const qvd::node_parameters_vector parameters = {blanks, more_blanks};
    const auto key = [](const qvd::node_parameter& _record) { return qvd::store::probe_key(_record); };
    EXPECT_EQ(key(blanks), key(more_blanks));
    EXPECT_EQ(qvd::journalled_processor::arrived_each(parameters, {0, 1}, {1, 1}, key), std::vector<std::size_t>{0});
}

// A batch finished under the doubt: it is marked as one recovered record by record before anything
// is looked for (a mark of parts found there is replaced), only the missing records go in, in
// parts of the limit, the batch is deleted but for the rows kept, and what was taken as arrived is
// warned of, naming the journal.
TEST(finish_each, inserts_each_missing_record_and_keeps_changed_rows) {
    namespace fs = boost::filesystem;
    const scratch_dir scratch("lomvera-each-%%%%-%%%%");
    const std::string& journal = scratch.journal;
    std::ofstream(journal) << "journal";
    qvd::journal::write_parts_mark(journal, {1, 10, {0, 5, 10}});
    number_store store;
    store.limit = 2;
    store.rows = {0, 2, 4, 6, 8};
    const batch records = numbers(10);
    const std::vector<std::size_t> doubted = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto operations = store.operations();
    bool marked = false;
    operations.count = [&, count = operations.count](const batch& _batch) {
        const auto mark = qvd::journal::read_parts_mark(journal);
        EXPECT_TRUE(mark && mark->each && mark->cuts.empty() && mark->size == 10u &&
                    mark->fingerprint == qvd::journal::fingerprint(operations.to_string(records)));
        marked = true;
        return count(_batch);
    };
    const auto done = qvd::journalled_processor::finish_each(journal, records, {3, 7}, doubted, operations);
    EXPECT_TRUE(marked);
    EXPECT_EQ(store.inserted, (batch{1, 3, 5, 7, 9}));
    EXPECT_EQ(store.inserts, (std::vector<batch>{{1, 3}, {5, 7}, {9}}));
    EXPECT_EQ(done.inserted, (std::vector<std::size_t>{1, 3, 5, 7, 9}));
    EXPECT_EQ(done.kept, (std::vector<std::size_t>{3, 7}));
    EXPECT_EQ(store.deleted, (batch{0, 1, 2, 4, 5, 6, 8, 9}));
    EXPECT_FALSE(store.engine_asked);
    ASSERT_EQ(store.warnings.size(), 2u);
    EXPECT_EQ(store.warnings[0], "journal file " + journal +
                                     ": a journal of its kind was set aside, so its 10 records were looked for one by "
                                     "one: 5 found in the column store are taken as arrived (a row found may be an "
                                     "older identical one), 5 are inserted");
    // The rows kept: both versions end in the column store, which an operator must be able to trace.
    EXPECT_EQ(store.warnings[1], "journal file " + journal +
                                     ": 2 of its 10 records changed in the runtime database since they were "
                                     "journalled (row id 3, row id 7): each is finished as journalled and its row is "
                                     "kept, so that a later batch moves its new values; the column store then holds "
                                     "both versions");
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(qvd::journal::parts_mark_file(journal)));

    // A new batch: only the records up to the bound are looked for, and the warning counts what was
    // decided; with none found there is nothing to warn of.
    for (const bool found : {true, false}) {
        SCOPED_TRACE(found ? "one found" : "none found");
        number_store fresh;
        if (found)
            fresh.rows = {1, 4};
        std::ofstream(journal) << "journal";
        const auto each =
            qvd::journalled_processor::finish_each(journal, numbers(5), {}, {0, 1, 2}, fresh.operations());
        EXPECT_EQ(each.inserted.size(), found ? 4u : 5u);
        if (found) {
            ASSERT_EQ(fresh.warnings.size(), 1u);
            EXPECT_EQ(fresh.warnings[0],
                      "journal file " + journal +
                          ": a journal of its kind was set aside, so the 3 of its 5 records that a set-aside batch "
                          "can have held were looked for one by one: 1 found in the column store are taken as "
                          "arrived (a row found may be an older identical one), 4 are inserted");
        } else {
            EXPECT_TRUE(fresh.warnings.empty());
        }
    }
}

// A batch under the doubt leaves the mark of the rule Each: when the set-aside journal is then
// removed by hand and a crash after its first part leaves the journal, the recovery (no longer
// under the doubt) counts every record again, with transactions or without, and inserts only
// what is missing: none is lost, none stored twice. A mark of Each of another batch (left by a
// crash before its journal was written) is not followed.
TEST(finish_each, a_batch_under_the_doubt_is_recovered_record_by_record_without_it) {
    namespace fs = boost::filesystem;
    const scratch_dir scratch("lomvera-each-mark-%%%%-%%%%");
    const std::string& journal = scratch.journal;
    const batch records = numbers(10);
    for (const bool transactions : {true, false}) {
        SCOPED_TRACE(transactions ? "with transactions" : "without transactions");
        std::ofstream(journal) << "journal";
        number_store store;
        store.limit = 2;
        store.transactions = transactions;
        store.rows = {0, 2, 4, 6, 8};
        auto operations = store.operations();
        struct crash {};
        operations.insert = [&, insert = operations.insert](const batch& _part) {
            if (!store.inserts.empty())
                throw crash();
            insert(_part);
        };
        EXPECT_THROW(
            qvd::journalled_processor::finish_each(journal, records, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, operations),
            crash);
        EXPECT_EQ(store.inserted, (batch{1, 3}));
        const auto mark = qvd::journal::read_parts_mark(journal);
        ASSERT_TRUE(mark);
        EXPECT_TRUE(mark->each);

        store.inserted.clear();
        store.inserts.clear();
        store.warnings.clear();
        qvd::journalled_processor::finish_by_mark(journal, records, {}, store.operations());
        EXPECT_EQ(store.inserted, (batch{5, 7, 9}));
        EXPECT_FALSE(store.engine_asked);
        ASSERT_EQ(store.warnings.size(), 1u);
        EXPECT_EQ(store.warnings[0], "journal file " + journal +
                                         ": a journal of its kind was set aside, so its 10 records were looked for "
                                         "one by one: 7 found in the column store are taken as arrived (a row found "
                                         "may be an older identical one), 3 are inserted");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_FALSE(fs::exists(qvd::journal::parts_mark_file(journal)));
    }

    // Another batch's: the journal went in whole or not at all, and here it did not.
    std::ofstream(journal) << "journal";
    qvd::journal::write_parts_mark(journal, {qvd::journal::fingerprint("another batch"), 10, {}, true});
    number_store store;
    store.rows = {0, 2, 4, 6, 8};
    qvd::journalled_processor::finish_by_mark(journal, records, {}, store.operations());
    EXPECT_EQ(store.inserted, records);
    EXPECT_TRUE(store.warnings.empty());
    EXPECT_FALSE(fs::exists(qvd::journal::parts_mark_file(journal)));
}

// A record whose probe no statement can carry is inserted without being looked for, so that it is
// not lost; the warning names the journal and the record, also behind records alike and in a new
// batch of which only some records are looked for.
TEST(finish_each, inserts_a_record_that_cannot_be_looked_for_and_names_it) {
    const scratch_dir scratch("lomvera-each-unsent-%%%%-%%%%");
    const std::string& journal = scratch.journal;
    struct case_t {
        const char* name;
        batch records;
        std::vector<std::size_t> doubted;
        std::vector<std::size_t> inserted;
        std::string named;
    };
    const std::vector<case_t> cases = {
        {"every record looked for", numbers(5), {0, 1, 2, 3, 4}, {2, 4}, "1 of its 5 records"},
        {"records alike ahead", batch{0, 0, 1, 2, 3}, {0, 1, 2, 3, 4}, {1, 3}, "1 of its 5 records"},
        {"some records looked for", batch{5, 6, 0, 2, 1}, {2, 3, 4}, {0, 1, 3}, "1 of its 5 records"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(journal) << "journal";
        number_store store;
        store.rows = {0, 1, 2, 3};
        store.unsent = {2};
        const auto done = qvd::journalled_processor::finish_each(journal, c.records, {}, c.doubted, store.operations());
        EXPECT_EQ(done.inserted, c.inserted);
        ASSERT_EQ(store.warnings.size(), 2u);
        EXPECT_EQ(store.warnings[0], "journal file " + journal + ": the probes of " + c.named +
                                         " are longer than any statement the column store takes (row id 2): each is "
                                         "inserted without being looked for, so that none is lost, though one that "
                                         "had arrived is then stored twice");
    }
}

// The warning of rows kept names up to ten of them, then how many more.
TEST(finish_by_mark, names_up_to_ten_rows_kept) {
    const scratch_dir scratch("lomvera-kept-%%%%-%%%%");
    const std::string& journal = scratch.journal;
    const std::string ten = "row id 0, row id 1, row id 2, row id 3, row id 4, row id 5, row id 6, row id 7, row "
                            "id 8, row id 9";
    struct case_t {
        std::size_t kept;
        std::string names;
    };
    for (const case_t& c : std::vector<case_t>{{10, ten}, {11, ten + " and 1 more"}, {12, ten + " and 2 more"}}) {
        SCOPED_TRACE(std::to_string(c.kept) + " kept");
        std::ofstream(journal) << "journal";
        number_store store;
        std::vector<std::size_t> kept(c.kept);
        std::iota(kept.begin(), kept.end(), std::size_t(0));
        qvd::journalled_processor::finish_by_mark(journal, numbers(20), kept, store.operations());
        ASSERT_EQ(store.warnings.size(), 1u);
        EXPECT_EQ(store.warnings[0], "journal file " + journal + ": " + std::to_string(c.kept) +
                                         " of its 20 records changed in the runtime database since they were "
                                         "journalled (" +
                                         c.names +
                                         "): each is finished as journalled and its row is kept, so that a later "
                                         "batch moves its new values; the column store then holds both versions");
        EXPECT_EQ(store.deleted.size(), 20 - c.kept);
    }
}

// The doubt's bound beside the journal: taken from the runtime database when the doubt is first
// known, kept for a restart, taken again for a journal set aside later or when its file is damaged;
// a settlement renames the set-aside files and removes it; with the table empty there is no bound.
TEST(arrival_doubt, keeps_its_bound_across_a_restart_until_it_is_settled) {
    namespace fs = boost::filesystem;
    const scratch_dir scratch("lomvera-doubt-%%%%-%%%%");
    const fs::path& dir = scratch.path;
    const std::string& journal = scratch.journal;
    const auto names = [&] {
        std::set<std::string> result;
        for (const auto& entry : fs::directory_iterator(dir))
            result.insert(entry.path().filename().string());
        return result;
    };
    std::size_t asked = 0;
    long long highest = 2000;
    const auto highest_key = [&] {
        ++asked;
        return boost::optional<long long>(highest);
    };
    using qvd::journalled_processor::arrival_doubt;

    EXPECT_FALSE(arrival_doubt(journal).list_set_aside());
    std::ofstream(journal + ".bad") << "spoiled";
    {
        arrival_doubt doubt(journal);
        ASSERT_TRUE(doubt.list_set_aside());
        EXPECT_EQ(doubt.read_or_take_bound<long long>(highest_key), boost::optional<long long>(2000));
        EXPECT_EQ(doubt.read_or_take_bound<long long>(highest_key), boost::optional<long long>(2000));
        EXPECT_EQ(asked, 1u);
        EXPECT_EQ(names(), (std::set<std::string>{"numbers.bin.bad", "numbers.bin.doubt"}));
    }
    // A restart: the bound is the one kept, whatever the table holds now.
    highest = 5000;
    {
        arrival_doubt doubt(journal);
        ASSERT_TRUE(doubt.list_set_aside());
        EXPECT_EQ(doubt.read_or_take_bound<long long>(highest_key), boost::optional<long long>(2000));
        EXPECT_EQ(asked, 1u);
        // Another journal set aside since: its rows may reach further.
        std::ofstream(journal + ".bad.1") << "spoiled";
        doubt.list_again();
        ASSERT_TRUE(doubt.list_set_aside());
        EXPECT_EQ(doubt.read_or_take_bound<long long>(highest_key), boost::optional<long long>(5000));
        EXPECT_EQ(asked, 2u);
    }
    // A damaged bound is taken again; so is one that is no key of the kind.
    highest = 6000;
    {
        std::ofstream(qvd::journal::doubt_mark_file(journal), std::ios::app) << "x";
        arrival_doubt doubt(journal);
        ASSERT_TRUE(doubt.list_set_aside());
        EXPECT_EQ(doubt.read_or_take_bound<long long>(highest_key), boost::optional<long long>(6000));
        EXPECT_EQ(asked, 3u);
        arrival_doubt narrow(journal);
        ASSERT_TRUE(narrow.list_set_aside());
        highest = 7;
        EXPECT_EQ(narrow.read_or_take_bound<signed char>([&] {
            ++asked;
            return boost::optional<signed char>(7);
        }),
                  boost::optional<signed char>(7));
        EXPECT_EQ(asked, 4u);
    }
    {
        arrival_doubt doubt(journal);
        ASSERT_TRUE(doubt.list_set_aside());
        std::vector<std::string> warnings;
        doubt.settle("none left", [&](const std::string& _text) { warnings.push_back(_text); });
        EXPECT_FALSE(doubt.list_set_aside());
        EXPECT_EQ(names(), (std::set<std::string>{"numbers.bin.bad.1.settled", "numbers.bin.bad.settled"}));
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_EQ(warnings[0], "journal file " + journal +
                                   ".bad, set aside earlier, is settled (none left): renamed to " + journal +
                                   ".bad.settled");
        EXPECT_FALSE(arrival_doubt(journal).list_set_aside());
    }
    // A settlement renames only the set-aside journals its bound was taken for: one set aside after
    // the listing keeps a doubt of its own, with a bound taken for it.
    {
        std::ofstream(journal + ".bad") << "spoiled";
        arrival_doubt doubt(journal);
        ASSERT_TRUE(doubt.list_set_aside());
        highest = 8000;
        EXPECT_EQ(doubt.read_or_take_bound<long long>(highest_key), boost::optional<long long>(8000));
        std::ofstream(journal + ".bad.1") << "spoiled later";
        std::vector<std::string> warnings;
        doubt.settle("none left", [&](const std::string& _text) { warnings.push_back(_text); });
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(names(), (std::set<std::string>{"numbers.bin.bad.1", "numbers.bin.bad.1.settled",
                                                  "numbers.bin.bad.settled", "numbers.bin.bad.settled.1"}));
        ASSERT_TRUE(doubt.list_set_aside());
        const std::size_t asked_before = asked;
        highest = 9000;
        EXPECT_EQ(doubt.read_or_take_bound<long long>(highest_key), boost::optional<long long>(9000));
        EXPECT_EQ(asked, asked_before + 1);
        const auto mark = qvd::journal::read_doubt_mark(journal);
        ASSERT_TRUE(mark);
        EXPECT_EQ(mark->set_aside, std::vector<std::string>{"numbers.bin.bad.1"});
        doubt.settle("none left", [](const std::string&) {});
        EXPECT_FALSE(doubt.list_set_aside());
        EXPECT_FALSE(fs::exists(qvd::journal::doubt_mark_file(journal)));
    }
    for (const auto& entry : fs::directory_iterator(dir))
        fs::remove(entry.path());

    // A settlement whose second rename fails names the file the first one renamed: a name that the
    // suffix makes longer than the system takes.
    {
        const std::string too_long = "numbers.bin.bad." + std::string(236, '0') + "1";
        std::ofstream(journal + ".bad") << "spoiled";
        std::ofstream((dir / too_long).string()) << "spoiled";
        arrival_doubt doubt(journal);
        ASSERT_TRUE(doubt.list_set_aside());
        EXPECT_TRUE(doubt.read_or_take_bound<long long>(highest_key));
        std::vector<std::string> warnings;
        doubt.settle("none left", [&](const std::string& _text) { warnings.push_back(_text); });
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].find("the journals set aside beside " + journal +
                                   " are settled (none left) but cannot all be marked so ("),
                  0u)
            << warnings[0];
        EXPECT_NE(warnings[0].find("cannot rename set-aside journal file " + (dir / too_long).string()),
                  std::string::npos)
            << warnings[0];
        EXPECT_NE(warnings[0].find("File name too long); renamed already: " + journal + ".bad to " + journal +
                                   ".bad.settled: after a restart the doubt is checked again for those not renamed"),
                  std::string::npos)
            << warnings[0];
        EXPECT_FALSE(doubt.list_set_aside());
        EXPECT_TRUE(arrival_doubt(journal).list_set_aside());
    }
    for (const auto& entry : fs::directory_iterator(dir))
        fs::remove(entry.path());

    // A bound left by a settlement cut short bounds nothing; an empty table gives none.
    qvd::journal::write_doubt_mark(journal, {"12", {"numbers.bin.bad"}});
    EXPECT_FALSE(arrival_doubt(journal).list_set_aside());
    EXPECT_FALSE(fs::exists(qvd::journal::doubt_mark_file(journal)));
    std::ofstream(journal + ".bad") << "spoiled";
    arrival_doubt doubt(journal);
    ASSERT_TRUE(doubt.list_set_aside());
    // An empty table gives none; built with its storage set, or GCC warns of an uninitialised copy.
    EXPECT_FALSE(doubt.read_or_take_bound<long long>([] { return boost::make_optional(false, 0LL); }));
    EXPECT_FALSE(fs::exists(qvd::journal::doubt_mark_file(journal)));
}

} // namespace
