// Journal files on disk: atomic durable writes, reads that never lose an unreadable journal.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <core/exception.hpp>

#include "records/activity.hpp"
#include "records/node_parameter.hpp"
#include "recovery/doubt_mark.hpp"
#include "recovery/journal.hpp"
#include "recovery/mark_text.hpp"
#include "recovery/parts_mark.hpp"

namespace {

namespace fs = boost::filesystem;

const std::string example =
    "22 serialization::archive 19 0 0 1 0 0 0 7 0 1 1 5 0a:1b 0 1 4 rate 1 0  0 1 1 0 0 1234567";

std::string slurp(const fs::path& _path) {
    std::ifstream in(_path.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const fs::path& _path, const std::string& _text) { std::ofstream(_path.string(), std::ios::binary) << _text; }

std::string failure_of(const std::function<void()>& _action) {
    try {
        _action();
    } catch (const qvd::libs::core::exception& error) {
        return error.get_string_error();
    }
    return "no failure";
}

// Runs _action in a child that has dropped root, since root passes every permission check.
int as_nobody(const std::function<int()>& _action) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(100);
        ::_exit(_action());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

class journal_file : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / fs::unique_path("lomvera-journal-%%%%-%%%%");
        fs::create_directories(m_dir);
        fs::permissions(m_dir, fs::perms(0777));
        m_file = (m_dir / "node_parameters.bin").string();
    }
    void TearDown() override {
        boost::system::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(m_dir))
            result.push_back(entry.path().filename().string());
        std::sort(result.begin(), result.end());
        return result;
    }

    fs::path m_dir;
    std::string m_file;
};

TEST_F(journal_file, write_puts_exactly_the_text_and_leaves_no_temporary) {
    put(m_file + ".tmp", "stale half-written journal of a crashed run");
    qvd::journal::write_file(m_file, example);
    EXPECT_EQ(slurp(m_file), example);
    EXPECT_EQ(names(), std::vector<std::string>{"node_parameters.bin"});

    qvd::journal::write_file(m_file, "22 serialization::archive 19 0 0 0 0");
    EXPECT_EQ(slurp(m_file), "22 serialization::archive 19 0 0 0 0");
}

TEST_F(journal_file, write_failures_name_the_path_and_leave_no_journal) {
    const std::string missing = (m_dir / "no-such-dir" / "heartbeats.bin").string();
    const std::string message = failure_of([&] { qvd::journal::write_file(missing, example); });
    EXPECT_NE(message.find(missing), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(missing));

    // A component that is a file, not a directory.
    put(m_dir / "plain", "x");
    EXPECT_NE(failure_of([&] { qvd::journal::write_file((m_dir / "plain" / "a.bin").string(), example); }),
              "no failure");
}

TEST_F(journal_file, write_into_a_directory_without_write_permission_fails) {
    fs::permissions(m_dir, fs::perms(0555));
    const int result = as_nobody([&] {
        const std::string message = failure_of([&] { qvd::journal::write_file(m_file, example); });
        return message.find(m_file) != std::string::npos && !fs::exists(m_file) ? 0 : 1;
    });
    if (result == -1)
        GTEST_SKIP() << "no user nobody";
    EXPECT_EQ(result, 0);
}

TEST_F(journal_file, a_full_disk_fails_the_write_and_keeps_the_previous_content) {
    qvd::journal::write_file(m_file, example);
    const std::string big(1 << 20, '7');

    // The file-size limit fails the write the way a full disk does.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string message = failure_of([&] { qvd::journal::write_file(m_file, big); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_NE(message.find("cannot write journal file " + m_file), std::string::npos) << message;
    EXPECT_EQ(slurp(m_file), example);
    EXPECT_EQ(names(), std::vector<std::string>{"node_parameters.bin"});
}

TEST_F(journal_file, reading_an_intact_journal) {
    put(m_file, example);
    const auto batch = qvd::journal::from_file<qvd::node_parameter>(m_file, QVD_SOURCE_LOCATION);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].param_name, std::string("rate"));
    EXPECT_TRUE(fs::exists(m_file));
}

TEST_F(journal_file, an_unparsable_journal_is_moved_aside_with_the_readers_message) {
    qvd::activity activity;
    activity.project_user_params = std::string("user params");
    const std::string whole = qvd::journal::to_string(std::vector<qvd::activity>{activity});
    struct case_t {
        std::string text;
        std::string message;
    };
    const std::vector<case_t> cases = {
        {"", "input stream error"},
        // Cut inside the last string: the archive alone would take "user" as the value.
        {whole.substr(0, whole.size() - 7), "input stream error"},
        {"13 not a journal 19 0 0 0 0", "invalid signature"},
        {whole + " " + whole, "text after the batch"},
        {"22 serialization::archive 19 0 0 9000000 0 0 0 0 0", "input stream error"},
    };
    const std::string file = (m_dir / "activities.bin").string();
    // Another kind's set-aside journal is not this one's.
    put((m_dir / "heartbeats.bin.bad").string(), "");
    EXPECT_TRUE(qvd::journal::set_aside_journals(file).empty());
    std::vector<std::string> set_aside;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        put(file, cases[i].text);
        // Earlier bad journals are kept, not overwritten.
        const std::string aside = i == 0 ? "activities.bin.bad" : "activities.bin.bad." + std::to_string(i);
        const std::string message =
            failure_of([&] { qvd::journal::from_file<qvd::activity>(file, QVD_SOURCE_LOCATION); });
        EXPECT_EQ(message.rfind("journal file " + file + " cannot be parsed (" + cases[i].message + "): set aside as " +
                                    (m_dir / aside).string() + "; ",
                                0),
                  0u)
            << message;
        EXPECT_FALSE(fs::exists(file));
        set_aside.push_back(aside);
        std::sort(set_aside.begin(), set_aside.end());
        EXPECT_EQ(qvd::journal::set_aside_journals(file), set_aside);
        EXPECT_EQ(slurp(m_dir / aside), cases[i].text);
    }
    EXPECT_EQ(names().size(), cases.size() + 1);
}

TEST_F(journal_file, a_journal_that_cannot_be_read_fails_and_stays) {
    // A directory in the journal's place opens but cannot be read.
    fs::create_directory(m_file);
    const std::string message =
        failure_of([&] { qvd::journal::from_file<qvd::node_parameter>(m_file, QVD_SOURCE_LOCATION); });
    EXPECT_NE(message.find(m_file), std::string::npos) << message;
    EXPECT_TRUE(fs::is_directory(m_file));
    fs::remove(m_file);

    put(m_file, example);
    fs::permissions(m_file, fs::perms(0));
    const int result = as_nobody([&] {
        const std::string text =
            failure_of([&] { qvd::journal::from_file<qvd::node_parameter>(m_file, QVD_SOURCE_LOCATION); });
        return text.find("cannot open journal file " + m_file) != std::string::npos ? 0 : 1;
    });
    if (result == -1)
        GTEST_SKIP() << "no user nobody";
    EXPECT_EQ(result, 0);
    fs::permissions(m_file, fs::perms(0644));
    EXPECT_EQ(slurp(m_file), example);
}

// What stands in a journal's place is read only when it is a regular file no larger than the bound,
// and never waited on: a FIFO without a writer, a link to an endless device, a directory. Each fails
// naming the path and stays as it was; a parts mark in such a form reads as one that cannot be read.
TEST_F(journal_file, only_a_regular_file_within_its_bound_is_read) {
    ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
    EXPECT_EQ(failure_of([&] { qvd::journal::from_file<qvd::node_parameter>(m_file, QVD_SOURCE_LOCATION); }),
              "journal file " + m_file + " is not a regular file (a FIFO): not read");
    // Beside the FIFO, a mark that is one too.
    ASSERT_EQ(::mkfifo(qvd::journal::parts_mark_file(m_file).c_str(), 0600), 0);
    const auto mark = qvd::journal::read_parts_mark(m_file);
    ASSERT_TRUE(mark.has_value());
    EXPECT_TRUE(mark->cuts.empty());
    fs::remove(qvd::journal::parts_mark_file(m_file));
    fs::remove(m_file);

    fs::create_symlink("/dev/zero", m_file);
    EXPECT_EQ(failure_of([&] { qvd::journal::from_file<qvd::node_parameter>(m_file, QVD_SOURCE_LOCATION); }),
              "journal file " + m_file + " is not a regular file (a character device): not read");
    EXPECT_TRUE(fs::is_symlink(m_file));
    fs::remove(m_file);

    fs::create_directory(m_file);
    EXPECT_EQ(failure_of([&] { qvd::journal::from_file<qvd::node_parameter>(m_file, QVD_SOURCE_LOCATION); }),
              "journal file " + m_file + " is not a regular file (a directory): not read");
    fs::remove(m_file);

    // A regular file through a link is read; beyond the bound it is not.
    put(m_dir / "target", example);
    fs::create_symlink(m_dir / "target", m_file);
    EXPECT_EQ(qvd::journal::read_file(m_file, example.size()), example);
    EXPECT_EQ(failure_of([&] { qvd::journal::read_file(m_file, example.size() - 1); }),
              "journal file " + m_file + " holds " + std::to_string(example.size()) + " bytes, more than the " +
                  std::to_string(example.size() - 1) + " that a journal of its kind can take: not read");
    EXPECT_EQ(qvd::journal::from_file<qvd::node_parameter>(m_file, QVD_SOURCE_LOCATION).size(), 1u);
}

// The journal and both marks are written under a temporary name that whatever lies there cannot
// redirect or stall: a crash's leftover, a link out of the directory (dangling or not) or a FIFO is
// removed and the file created anew, so the outside file keeps its text and no write waits for a
// reader; a directory there is left alone and the write fails, naming it. Each case runs against
// the journal and both marks, through the functions that write them.
TEST_F(journal_file, whatever_lies_at_a_temporary_name_is_never_written_through) {
    const fs::path outside_dir = fs::temp_directory_path() / fs::unique_path("lomvera-outside-%%%%-%%%%");
    fs::create_directories(outside_dir);
    const fs::path outside = outside_dir / "victim";
    struct case_t {
        const char* name;
        std::function<void(const std::string&)> put_in_place;
        bool written;
    };
    const std::vector<case_t> cases = {
        {"nothing", [](const std::string&) {}, true},
        {"a regular file", [](const std::string& _path) { put(_path, "half-written by a crash"); }, true},
        {"a link to an outside file", [&](const std::string& _path) { fs::create_symlink(outside, _path); }, true},
        {"a dangling link", [&](const std::string& _path) { fs::create_symlink(outside_dir / "nowhere", _path); },
         true},
        {"a FIFO", [](const std::string& _path) { ASSERT_EQ(::mkfifo(_path.c_str(), 0600), 0); }, true},
        {"a directory", [](const std::string& _path) { fs::create_directory(_path); }, false},
    };
    struct writer_t {
        const char* name;
        std::string file;
        std::function<void()> write;
        std::function<bool()> read_back;
    };
    const std::vector<writer_t> writers = {
        {"journal", m_file, [&] { qvd::journal::write_file(m_file, example); },
         [&] { return fs::exists(m_file) && slurp(m_file) == example; }},
        {"parts mark", qvd::journal::parts_mark_file(m_file),
         [&] {
             qvd::journal::write_parts_mark(m_file, {7, 20, {0, 10, 20}});
         },
         [&] {
             const auto mark = qvd::journal::read_parts_mark(m_file);
             return mark && mark->cuts == std::vector<std::size_t>{0, 10, 20};
         }},
        {"doubt mark", qvd::journal::doubt_mark_file(m_file),
         [&] {
             qvd::journal::write_doubt_mark(m_file, {"42", {"node_parameters.bin.bad"}});
         },
         [&] {
             const auto mark = qvd::journal::read_doubt_mark(m_file);
             return mark && mark->highest_key == "42";
         }},
    };
    for (const auto& writer : writers)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(writer.name) + ", " + c.name);
            for (const auto& entry : fs::directory_iterator(m_dir))
                fs::remove_all(entry.path());
            put(outside, "the operator's own file");
            const std::string temporary = writer.file + ".tmp";
            c.put_in_place(temporary);
            // Should an open wait on the FIFO after all, a reader lets it go on and the test fail.
            const int reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK);
            const std::string message = failure_of(writer.write);
            if (reader >= 0)
                ::close(reader);
            if (c.written) {
                EXPECT_EQ(message, "no failure");
                EXPECT_TRUE(writer.read_back());
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(writer.file)));
                EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
            } else {
                EXPECT_EQ(message, "cannot remove what lies at the temporary name of journal file " + temporary +
                                       ": Is a directory");
                EXPECT_FALSE(fs::exists(fs::symlink_status(writer.file)));
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(temporary)));
            }
            EXPECT_EQ(slurp(outside), "the operator's own file");
            EXPECT_FALSE(fs::exists(outside_dir / "nowhere"));
        }
    boost::system::error_code ignored;
    fs::remove_all(outside_dir, ignored);
}

// A mark's numbers are read as the daemon writes them, digits only: a signed, padded or overflowing
// number is damage. A doubt bound of "-1" is no bound below every row, and a parts mark's size
// "-1" no 2^64-1.
TEST_F(journal_file, the_numbers_of_a_mark_are_digits_only) {
    struct case_t {
        const char* text;
        bool number;
    };
    const std::vector<case_t> cases = {
        {"12", true},  {"0", true},     {"18446744073709551615", true},
        {"-1", false}, {"-0", false},   {"+5", false},
        {"", false},   {" 5", false},   {"5 ", false},
        {"5x", false}, {"0x14", false}, {"18446744073709551616", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(qvd::journal::parse_decimal(c.text).has_value(), c.number);
        qvd::journal::write_doubt_mark(m_file, {c.text, {"node_parameters.bin.bad"}});
        const auto doubt = qvd::journal::read_doubt_mark(m_file);
        EXPECT_EQ(doubt.has_value(), c.number);
        if (doubt) {
            EXPECT_EQ(doubt->highest_key, c.text);
        }
    }
    EXPECT_EQ(qvd::journal::parse_decimal("007"), boost::optional<std::uint64_t>(7));

    // A parts mark whose own check holds, with a signed size and last cut: no parts to trust.
    const auto parts_with = [&](const std::string& _lines) {
        put(qvd::journal::parts_mark_file(m_file), qvd::journal::checked_text("lomvera parts 2\n" + _lines));
        const auto mark = qvd::journal::read_parts_mark(m_file);
        return mark ? mark->cuts : std::vector<std::size_t>{99};
    };
    EXPECT_EQ(parts_with("7\n20\n0 10 20\n"), (std::vector<std::size_t>{0, 10, 20}));
    EXPECT_EQ(parts_with("7\n-1\n0 10 -1\n"), std::vector<std::size_t>{});
    EXPECT_EQ(parts_with("7\n20\n0 +10 20\n"), std::vector<std::size_t>{});
    EXPECT_EQ(parts_with("-7\n20\n0 10 20\n"), std::vector<std::size_t>{});
    put(qvd::journal::parts_mark_file(m_file), "lomvera parts 1\n7\n-1\n0 10 -1\n");
    const auto unchecked = qvd::journal::read_parts_mark(m_file);
    ASSERT_TRUE(unchecked);
    EXPECT_TRUE(unchecked->cuts.empty());
}

} // namespace
