// What it costs to look for each record of a batch while a journal of its kind lies set aside:
// the column store's count of every record's rows, against a positions table of many rows without
// an index on its times (a column-store engine has none), for batches of several sizes and tables
// of several shapes (K tracked objects reporting at each time step, so that K rows share a time; 0:
// one object per row). Two batches each: the usual one (half the rows of the set-aside batch,
// stored last, and half new ones, shuffled), and one whose times are spread over the whole table,
// so that the count meets every row of those times (with K = 1000 and 1000 records, every row of
// the table). Beside them, what the same batch costs on the normal path (its one INSERT) and what
// asking each record with its own probe would cost. Last, node parameters without a time: a batch
// of them against a table of many rows without one, all of which the count meets. Run by
// bench/doubt-benchmark.
#include "records/node_parameter.hpp"
#include "records/position.hpp"
#include "store/store_impl.hpp"

#include "support/core_values.hpp"

#include <core/logger.hpp>

#include <mariadb_client/mariadb.hpp>

#include "server_bench.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lomvera_bench::median;
using lomvera_bench::seconds_since;

// 2024-01-15 08:00:00 UTC; rows are 100 ms apart per time step.
constexpr long long start_ms = 1705305600000;

const char* const database = "lomvera_bench_doubt";

// How the table's rows are made: _objects tracked objects (0: one per row), each reporting once
// per time step, so that _objects rows share a time.
struct shape {
    long long objects;

    long long object_of(long long _n) const { return objects == 0 ? _n : _n % objects; }
    long long step_of(long long _n) const { return objects == 0 ? _n : _n / objects; }
    std::string name() const {
        return objects == 0 ? "one object per row" : std::to_string(objects) + " tracked object(s)";
    }
};

// The values that the table's row of sequence number _n holds (see fill_table).
qvd::position row_of(const shape& _shape, long long _n) {
    qvd::position p;
    p.trackable_id = static_cast<int>(_shape.object_of(_n) % 1000000);
    p.trackable_uid = "obj" + std::to_string(_shape.object_of(_n));
    p.ts = qvd::libs::core::timestamp(std::chrono::milliseconds(start_ms + _shape.step_of(_n) * 100));
    p.x = static_cast<int>(_n % 10007);
    p.y = static_cast<int>(_n % 997);
    p.area_uid = "area" + std::to_string(_n % 7);
    return p;
}

void fill_table(const mariadb::connection_ref& _connection, const shape& _shape, long long _rows) {
    _connection->execute("DELETE FROM positions_raw");
    const std::string object = _shape.objects == 0 ? "seq" : "seq % " + std::to_string(_shape.objects);
    const std::string step = _shape.objects == 0 ? "seq" : "seq DIV " + std::to_string(_shape.objects);
    for (long long first = 1; first <= _rows; first += 100000) {
        const long long last = std::min(_rows, first + 99999);
        _connection->execute("INSERT INTO positions_raw (trackable_id, trackable_uid, ts, x, y, area_uid) SELECT (" +
                             object + ") % 1000000, CONCAT('obj', " + object + "), FROM_UNIXTIME(" +
                             std::to_string(start_ms / 1000) + ") + INTERVAL (" + step +
                             ") * 100000 MICROSECOND, seq % 10007, seq % 997, CONCAT('area', seq % 7) FROM seq_" +
                             std::to_string(first) + "_to_" + std::to_string(last));
    }
    _connection->execute("ANALYZE TABLE positions_raw");
}

long long com_select(const mariadb::connection_ref& _connection) {
    const auto result = _connection->query("SHOW GLOBAL STATUS LIKE 'Com_select'");
    result->next();
    return std::stoll(result->get_string(1));
}

struct batch_case {
    std::string name;
    std::vector<qvd::position> records;
    // Whether record i is stored.
    std::vector<bool> stored;
};

std::vector<batch_case> cases_of(const shape& _shape, long long _rows, long long _piece, std::mt19937_64& _random) {
    std::vector<batch_case> cases;
    // The set-aside batch's last half stored, the next rows not yet.
    batch_case usual{"usual", {}, {}};
    for (long long n = _rows - _piece / 2 + 1; n <= _rows + _piece - _piece / 2; ++n) {
        usual.records.push_back(row_of(_shape, n));
        usual.stored.push_back(n <= _rows);
    }
    std::vector<std::size_t> order(usual.records.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), _random);
    batch_case shuffled{usual.name, {}, {}};
    for (const std::size_t i : order) {
        shuffled.records.push_back(usual.records[i]);
        shuffled.stored.push_back(usual.stored[i]);
    }
    cases.push_back(shuffled);
    // Times over the whole table: every other record stored, the others of the same time but
    // another place, so that the count meets every row of each record's time.
    batch_case spread{"spread", {}, {}};
    for (long long i = 0; i < _piece; ++i) {
        qvd::position p = row_of(_shape, 1 + i * (_rows - 1) / (_piece - 1));
        const bool stored = i % 2 == 0;
        if (!stored)
            p.x = *p.x + 20000;
        spread.records.push_back(p);
        spread.stored.push_back(stored);
    }
    cases.push_back(spread);
    return cases;
}

std::vector<long long> numbers_of(const std::string& _list) {
    std::vector<long long> result;
    std::stringstream text(_list);
    for (std::string item; std::getline(text, item, ',');)
        result.push_back(std::stoll(item));
    return result;
}

void usage(const char* _program) {
    std::fprintf(stderr,
                 "usage: %s --port P [--host H] [--user U] [--password W] [--schema FILE] [--rows N] "
                 "[--pieces N,N,...] [--shapes K,K,...] [--rounds R] [--probes N] [--untimed-rows N]\n",
                 _program);
    std::exit(2);
}

// Node parameters without a time: _rows stored rows, none with a time, and a batch of _piece
// records without one, every other one stored. Prints the median count over _rounds rounds.
void count_untimed(const mariadb::connection_ref& _connection, const qvd::store::column_store_impl& _store,
                   long long _rows, long long _piece, int _rounds) {
    std::printf("\nfilling node_parameters with %lld rows without a time...\n", _rows);
    std::fflush(stdout);
    _connection->execute("DELETE FROM node_parameters");
    for (long long first = 1; first <= _rows; first += 100000) {
        const long long last = std::min(_rows, first + 99999);
        _connection->execute("INSERT INTO node_parameters (mac_address, obj_uid, param_name, param_value) SELECT "
                             "CONCAT('M', seq % 5000), CONCAT('obj', seq % 20000), CONCAT('param', seq % 50), "
                             "CONCAT('value ', seq) FROM seq_" +
                             std::to_string(first) + "_to_" + std::to_string(last));
    }
    _connection->execute("ANALYZE TABLE node_parameters");
    qvd::node_parameters_vector batch;
    std::vector<bool> stored;
    for (long long i = 0; i < _piece; ++i) {
        const long long n = 1 + i * (_rows - 1) / (_piece - 1);
        qvd::node_parameter p;
        p.mac_address = "M" + std::to_string(n % 5000);
        p.obj_uid = "obj" + std::to_string(n % 20000);
        p.param_name = "param" + std::to_string(n % 50);
        p.param_value = (i % 2 == 0 ? "value " : "other ") + std::to_string(n);
        batch.push_back(p);
        stored.push_back(i % 2 == 0);
    }
    std::printf("without a time, batch of %lld records:\n", _piece);
    std::vector<double> count_seconds;
    long long statements = 0;
    for (int round = 0; round <= _rounds; ++round) {
        const long long selects_before = com_select(_connection);
        const auto started = std::chrono::steady_clock::now();
        const std::vector<std::size_t> counts = _store.count_present("node_parameters", batch).rows;
        const double counted = seconds_since(started);
        statements = com_select(_connection) - selects_before;
        for (std::size_t i = 0; i < counts.size(); ++i)
            if ((counts[i] != 0) != stored[i])
                throw std::runtime_error("node parameter " + std::to_string(i) + " counted " +
                                         std::to_string(counts[i]));
        if (round == 0)
            continue;
        count_seconds.push_back(counted);
        std::printf("  round %d: count %.1f ms in %lld statement(s)\n", round, counted * 1e3, statements);
        std::fflush(stdout);
    }
    std::printf("  median count: %.1f ms (%.1f us a record) against %lld rows without a time\n",
                median(count_seconds) * 1e3, median(count_seconds) * 1e6 / static_cast<double>(_piece), _rows);
    _connection->execute("DELETE FROM node_parameters");
}

// One line of the summary: a batch's median count per record.
struct figure {
    std::string shape;
    std::string batch;
    long long piece;
    double seconds;
    long long statements;
};

} // namespace

int main(int argc, char** argv) {
    lomvera_bench::server_login login;
    std::string schema = "tests/fixtures/column_store_schema.sql";
    long long rows = 1000000;
    std::vector<long long> pieces = {1000, 10000};
    std::vector<long long> shapes = {1, 10, 0};
    int rounds = 3;
    int probes = 5;
    long long untimed_rows = 600000;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            usage(argv[0]);
        const std::string value = argv[++i];
        if (login.take(option, value))
            continue;
        if (option == "--schema")
            schema = value;
        else if (option == "--rows")
            rows = std::stoll(value);
        else if (option == "--pieces")
            pieces = numbers_of(value);
        else if (option == "--shapes")
            shapes = numbers_of(value);
        else if (option == "--rounds")
            rounds = std::stoi(value);
        else if (option == "--probes")
            probes = std::stoi(value);
        else if (option == "--untimed-rows")
            untimed_rows = std::stoll(value);
        else
            usage(argv[0]);
    }
    if (login.port == 0 || pieces.empty() || shapes.empty() || rounds < 1 || probes < 1 || untimed_rows < 0 ||
        (untimed_rows > 0 && untimed_rows < pieces.front()))
        usage(argv[0]);
    for (const long long piece : pieces)
        if (piece < 2 || rows < 2 * piece)
            usage(argv[0]);

    try {
        const auto setup = mariadb::connection::create(
            mariadb::account::create(login.host, login.user, login.password, "", login.port));
        setup->execute(std::string("DROP DATABASE IF EXISTS ") + database + "; CREATE DATABASE " + database +
                       " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
        const auto connection = mariadb::connection::create(
            mariadb::account::create(login.host, login.user, login.password, database, login.port));
        connection->set_charset("utf8mb4");
        std::ifstream schema_file(schema);
        std::stringstream schema_text;
        schema_text << schema_file.rdbuf();
        if (schema_text.str().empty())
            throw std::runtime_error("cannot read " + schema);
        connection->execute(schema_text.str());

        const qvd::libs::core::logger logger("lomvera_bench_doubt", "main");
        const qvd::test_support::no_signal signals;
        const qvd::store::column_store_impl store(login.host, login.user, login.password, database, login.port, signals,
                                                  logger);
        std::mt19937_64 random(7);
        std::vector<figure> figures;
        for (const long long objects : shapes) {
            const shape table_shape{objects};
            std::printf("\nfilling positions_raw with %lld rows, %s...\n", rows, table_shape.name().c_str());
            std::fflush(stdout);
            fill_table(connection, table_shape, rows);
            for (const long long piece : pieces)
                for (const batch_case& c : cases_of(table_shape, rows, piece, random)) {
                    std::printf("%s, %s batch of %zu records:\n", table_shape.name().c_str(), c.name.c_str(),
                                c.records.size());
                    std::vector<double> count_seconds;
                    std::vector<double> insert_seconds;
                    long long statements = 0;
                    for (int round = 0; round <= rounds; ++round) {
                        const long long selects_before = com_select(connection);
                        auto started = std::chrono::steady_clock::now();
                        const std::vector<std::size_t> counts = store.count_present("positions_raw", c.records).rows;
                        const double counted = seconds_since(started);
                        statements = com_select(connection) - selects_before;
                        for (std::size_t i = 0; i < counts.size(); ++i)
                            if ((counts[i] != 0) != c.stored[i])
                                throw std::runtime_error("record " + std::to_string(i) + " counted " +
                                                         std::to_string(counts[i]) +
                                                         (c.stored[i] ? ", though stored" : ", though not stored"));
                        // The normal path's INSERT of the same batch, taken out again afterwards.
                        const auto last_id = connection->query("SELECT MAX(id) AS id FROM positions_raw");
                        last_id->next();
                        const std::string before = std::to_string(last_id->get_signed64("id"));
                        started = std::chrono::steady_clock::now();
                        for (std::size_t first = 0; first < c.records.size();) {
                            const std::vector<qvd::position> rest(c.records.begin() + static_cast<long>(first),
                                                                  c.records.end());
                            const std::size_t fitting = store.fitting_rows(rest);
                            store.insert_positions_raw(
                                std::vector<qvd::position>(rest.begin(), rest.begin() + static_cast<long>(fitting)));
                            first += fitting;
                        }
                        const double inserted = seconds_since(started);
                        connection->execute("DELETE FROM positions_raw WHERE id > " + before);
                        // Round 0 warms the server up and is not counted.
                        if (round == 0)
                            continue;
                        count_seconds.push_back(counted);
                        insert_seconds.push_back(inserted);
                        std::printf("  round %d: count %.1f ms in %lld statement(s), insert %.1f ms\n", round,
                                    counted * 1e3, statements, inserted * 1e3);
                        std::fflush(stdout);
                    }
                    const double count_median = median(count_seconds);
                    figures.push_back({table_shape.name(), c.name, piece, count_median, statements});
                    std::printf("  median count: %.1f ms (%.1f us a record), %lld statement(s); median INSERT: "
                                "%.1f ms; count / INSERT: %.1f\n",
                                count_median * 1e3, count_median * 1e6 / static_cast<double>(c.records.size()),
                                statements, median(insert_seconds) * 1e3, count_median / median(insert_seconds));
                    if (piece == pieces.front()) {
                        std::vector<double> probe_seconds;
                        for (int i = 0; i < probes; ++i) {
                            const auto started = std::chrono::steady_clock::now();
                            store.check_presence("positions_raw",
                                                 c.records[static_cast<std::size_t>(i) * c.records.size() /
                                                           static_cast<std::size_t>(probes)]);
                            probe_seconds.push_back(seconds_since(started));
                        }
                        std::printf("  one probe per record instead: median %.1f ms a probe (%d probes), %.1f s "
                                    "for the batch\n",
                                    median(probe_seconds) * 1e3, probes,
                                    median(probe_seconds) * static_cast<double>(c.records.size()));
                    }
                    std::fflush(stdout);
                }
        }
        std::printf("\nper record, against the batch of %lld of the same shape:\n", pieces.front());
        for (const figure& f : figures) {
            double base = 0;
            for (const figure& b : figures)
                if (b.shape == f.shape && b.batch == f.batch && b.piece == pieces.front())
                    base = b.seconds / static_cast<double>(b.piece);
            const double per_record = f.seconds / static_cast<double>(f.piece);
            std::printf("  %-22s %-7s %6lld records: %8.1f ms, %3lld statement(s), %6.1f us a record, %.2f\n",
                        f.shape.c_str(), f.batch.c_str(), f.piece, f.seconds * 1e3, f.statements, per_record * 1e6,
                        per_record / base);
        }
        if (untimed_rows > 0)
            count_untimed(connection, store, untimed_rows, pieces.front(), rounds);
        setup->execute(std::string("DROP DATABASE ") + database);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "error: %s\n", failure.what());
        return 1;
    }
    return 0;
}
