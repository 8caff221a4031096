// What it costs to look for each record of a batch while a journal of its kind lies set aside:
// the column store's count of every record's rows, against a positions table of many rows without
// an index on its times (a column-store engine has none). Two batches: the usual one (half the
// rows of the set-aside batch, stored last, and half new ones, shuffled), and one whose times are
// spread over the whole table, so that the bound of the scan holds every row. Beside them, what
// the same batch costs on the normal path (its one INSERT) and what asking each record with its
// own probe would cost. Run by bench/doubt-benchmark.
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

// 2024-01-15 08:00:00 UTC; the row of sequence number n is 100 ms later per number.
constexpr long long start_ms = 1705305600000;

const char* const database = "lomvera_bench_doubt";

// The values that the table's row of sequence number _n holds (see fill_table).
qvd::position row_of(long long _n) {
    qvd::position p;
    p.trackable_id = _n % 500;
    p.trackable_uid = "obj" + std::to_string(_n % 500);
    p.ts = qvd::libs::core::timestamp(std::chrono::milliseconds(start_ms + _n * 100));
    p.x = static_cast<int>(_n % 10007);
    p.y = static_cast<int>(_n % 997);
    p.area_uid = "area" + std::to_string(_n % 7);
    return p;
}

void fill_table(const mariadb::connection_ref& _connection, long long _rows) {
    _connection->execute("DELETE FROM positions_raw");
    for (long long first = 1; first <= _rows; first += 100000) {
        const long long last = std::min(_rows, first + 99999);
        _connection->execute("INSERT INTO positions_raw (trackable_id, trackable_uid, ts, x, y, area_uid) SELECT seq % "
                             "500, CONCAT('obj', seq % 500), FROM_UNIXTIME(" +
                             std::to_string(start_ms / 1000) + ") + INTERVAL seq * 100000 MICROSECOND, seq % 10007, " +
                             "seq % 997, CONCAT('area', seq % 7) FROM seq_" + std::to_string(first) + "_to_" +
                             std::to_string(last));
    }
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

void usage(const char* _program) {
    std::fprintf(stderr,
                 "usage: %s --port P [--host H] [--user U] [--password W] [--schema FILE] [--rows N] [--piece N] "
                 "[--rounds R] [--probes N]\n",
                 _program);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    lomvera_bench::server_login login;
    std::string schema = "tests/fixtures/column_store_schema.sql";
    long long rows = 1000000;
    long long piece = 1000;
    int rounds = 5;
    int probes = 10;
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
        else if (option == "--piece")
            piece = std::stoll(value);
        else if (option == "--rounds")
            rounds = std::stoi(value);
        else if (option == "--probes")
            probes = std::stoi(value);
        else
            usage(argv[0]);
    }
    if (login.port == 0 || rows < 2 * piece || piece < 2 || rounds < 1 || probes < 1)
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
        std::printf("filling positions_raw with %lld rows...\n", rows);
        std::fflush(stdout);
        fill_table(connection, rows);

        std::mt19937_64 random(7);
        std::vector<batch_case> cases;
        {
            // The set-aside batch's last half stored, the next rows not yet.
            batch_case usual{"usual: the last " + std::to_string(piece / 2) + " rows stored and " +
                                 std::to_string(piece - piece / 2) + " new, shuffled",
                             {},
                             {}};
            for (long long n = rows - piece / 2 + 1; n <= rows + piece - piece / 2; ++n)
                usual.records.push_back(row_of(n));
            std::shuffle(usual.records.begin(), usual.records.end(), random);
            for (const auto& p : usual.records)
                usual.stored.push_back(p.ts.get_time_since_epoch().count() <= start_ms + rows * 100);
            cases.push_back(usual);
        }
        {
            // Times over the whole table: every other record stored, the others moved by 50 ms.
            batch_case spread{"spread over the whole table, every other record stored", {}, {}};
            for (long long i = 0; i < piece; ++i) {
                qvd::position p = row_of(1 + i * (rows - 1) / (piece - 1));
                const bool stored = i % 2 == 0;
                if (!stored)
                    p.ts = p.ts + std::chrono::milliseconds(50);
                spread.records.push_back(p);
                spread.stored.push_back(stored);
            }
            cases.push_back(spread);
        }

        const qvd::libs::core::logger logger("lomvera_bench_doubt", "main");
        const qvd::test_support::no_signal signals;
        const qvd::store::column_store_impl store(login.host, login.user, login.password, database, login.port, signals,
                                                  logger);

        for (const batch_case& c : cases) {
            std::printf("\n%s (%zu records, table of %lld rows)\n", c.name.c_str(), c.records.size(), rows);
            std::vector<double> count_seconds;
            std::vector<double> insert_seconds;
            long long statements = 0;
            for (int round = 0; round <= rounds; ++round) {
                const long long selects_before = com_select(connection);
                auto started = std::chrono::steady_clock::now();
                const std::vector<std::size_t> counts = store.count_present("positions_raw", c.records);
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
                store.insert_positions_raw(c.records);
                const double inserted = seconds_since(started);
                connection->execute("DELETE FROM positions_raw WHERE id > " + before);
                // Round 0 warms the server up and is not counted.
                if (round == 0)
                    continue;
                count_seconds.push_back(counted);
                insert_seconds.push_back(inserted);
                std::printf("  round %d: count %.1f ms in %lld statement(s), insert %.1f ms\n", round, counted * 1e3,
                            statements, inserted * 1e3);
                std::fflush(stdout);
            }
            std::vector<double> probe_seconds;
            for (int i = 0; i < probes; ++i) {
                const auto started = std::chrono::steady_clock::now();
                store.check_presence("positions_raw",
                                     c.records[static_cast<std::size_t>(i) * c.records.size() / probes]);
                probe_seconds.push_back(seconds_since(started));
            }
            const double count_median = median(count_seconds);
            std::printf("  median count: %.1f ms (%.0f records/s), %lld statement(s); median INSERT of the batch: %.1f "
                        "ms; count / INSERT: %.1f\n",
                        count_median * 1e3, c.records.size() / count_median, statements, median(insert_seconds) * 1e3,
                        count_median / median(insert_seconds));
            std::printf("  one probe per record instead: median %.1f ms a probe (%d probes), %.1f s for the batch\n",
                        median(probe_seconds) * 1e3, probes, median(probe_seconds) * c.records.size());
        }
        setup->execute(std::string("DROP DATABASE ") + database);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "error: %s\n", failure.what());
        return 1;
    }
    return 0;
}
