// The bounded read of a regular file: what is no regular file is refused without being opened, a
// file over the bound is refused, a file within it is read whole.
#include <core/posix.hpp>
#include <core/regular_file.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

using qvd::libs::core::file_read;
using qvd::libs::core::file_read_status;
using qvd::libs::core::read_regular_file;
using qvd::libs::core::unique_descriptor;
using qvd::libs::core::write_all;

namespace {

namespace fs = std::filesystem;

class scratch {
public:
    scratch() {
        std::string pattern = (fs::temp_directory_path() / "lomvera_regular_file_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        m_path = pattern;
    }
    ~scratch() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    std::string file(const std::string& _name) const { return m_path + "/" + _name; }

private:
    std::string m_path;
};

void write_text(const std::string& _path, const std::string& _text) {
    const unique_descriptor fd(::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << _path;
    ASSERT_TRUE(write_all(fd.get(), _text));
}

// The read, failed when it has not returned within a bound: an open or a read that waits on a
// FIFO without a writer or a device without an end would never return.
file_read bounded_read(const std::string& _path, const std::size_t _bound) {
    auto pending = std::async(std::launch::async, [&] { return read_regular_file(_path, _bound); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read of " << _path << " did not return";
        // Unblocks an open of a FIFO that waits for a writer, so that the future can end.
        const unique_descriptor writer(::open(_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return pending.get();
}

// Watches _path for opens: whether anything opened it since.
class open_watch {
public:
    explicit open_watch(const std::string& _path) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_TRUE(m_fd.valid());
        EXPECT_GE(::inotify_add_watch(m_fd.get(), _path.c_str(), IN_OPEN), 0) << _path;
    }

    bool opened() const {
        alignas(inotify_event) char buffer[4096];
        const ssize_t got = ::read(m_fd.get(), buffer, sizeof buffer);
        EXPECT_TRUE(got > 0 || errno == EAGAIN);
        return got > 0;
    }

private:
    unique_descriptor m_fd;
};

struct refused_case {
    const char* name;
    // Puts what stands at the path; returns the path.
    std::function<std::string(const scratch&)> make;
    mode_t type;
    // Whether its opens can be watched: /dev/zero is opened by others at any time.
    bool watched;
};

// A FIFO without a writer, a device that never ends (also behind a link) and a directory: each is
// refused by its type, and none is opened, so that a FIFO's open never waits and a device's has no
// effect of its own.
TEST(core_regular_file, what_is_no_regular_file_is_refused_unopened) {
    const std::vector<refused_case> cases = {
        {"fifo_without_writer",
         [](const scratch& _dir) {
             const std::string path = _dir.file("fifo");
             EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
             return path;
         },
         S_IFIFO, true},
        {"endless_device", [](const scratch&) { return std::string("/dev/zero"); }, S_IFCHR, false},
        {"link_to_endless_device",
         [](const scratch& _dir) {
             const std::string path = _dir.file("link");
             fs::create_symlink("/dev/zero", path);
             return path;
         },
         S_IFCHR, false},
        {"directory",
         [](const scratch& _dir) {
             const std::string path = _dir.file("directory");
             fs::create_directory(path);
             return path;
         },
         S_IFDIR, true},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch dir;
        const std::string path = c.make(dir);
        std::optional<open_watch> watch;
        if (c.watched)
            watch.emplace(path);
        const file_read read = bounded_read(path, 1024);
        EXPECT_EQ(read.status, file_read_status::not_regular);
        EXPECT_EQ(read.type, c.type);
        EXPECT_EQ(read.text, "");
        if (watch) {
            EXPECT_FALSE(watch->opened());
        }
    }
}

struct size_case {
    const char* name;
    std::size_t size;
    std::size_t bound;
    file_read_status status;
};

// A file is read whole up to its bound, one byte more is refused with the size it holds.
TEST(core_regular_file, a_file_is_read_whole_within_its_bound) {
    const std::vector<size_case> cases = {
        {"empty", 0, 16, file_read_status::read},
        {"smaller_than_the_bound", 10, 16, file_read_status::read},
        {"at_the_bound", 16, 16, file_read_status::read},
        {"one_byte_over_the_bound", 17, 16, file_read_status::too_large},
        // Larger than one read's chunk.
        {"several_chunks", 200000, 1 << 20, file_read_status::read},
        {"far_over_the_bound", 3 << 20, 1 << 20, file_read_status::too_large},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch dir;
        std::string text;
        for (std::size_t i = 0; i < c.size; ++i)
            text += static_cast<char>('a' + i % 26);
        const std::string path = dir.file("file");
        write_text(path, text);
        const file_read read = bounded_read(path, c.bound);
        EXPECT_EQ(read.status, c.status);
        if (c.status == file_read_status::read) {
            EXPECT_EQ(read.text, text);
        } else {
            EXPECT_EQ(read.size, c.size);
            EXPECT_EQ(read.text, "");
        }
    }
}

// A link to a regular file counts as one.
TEST(core_regular_file, a_link_to_a_regular_file_is_read) {
    const scratch dir;
    write_text(dir.file("target"), "{}\n");
    fs::create_symlink(dir.file("target"), dir.file("link"));
    const file_read read = bounded_read(dir.file("link"), 16);
    EXPECT_EQ(read.status, file_read_status::read);
    EXPECT_EQ(read.text, "{}\n");
}

// A file that claims no size is read to its end, and refused when that passes the bound.
TEST(core_regular_file, a_file_without_a_size_is_read_to_its_end_within_the_bound) {
    struct stat status;
    ASSERT_EQ(::stat("/proc/self/status", &status), 0);
    ASSERT_EQ(status.st_size, 0);
    const file_read whole = bounded_read("/proc/self/status", 1 << 20);
    EXPECT_EQ(whole.status, file_read_status::read);
    EXPECT_NE(whole.text.find("Pid:"), std::string::npos) << whole.text;
    const file_read cut = bounded_read("/proc/self/status", 16);
    EXPECT_EQ(cut.status, file_read_status::too_large);
    EXPECT_EQ(cut.size, 17u);
}

// A path that cannot be opened tells why.
TEST(core_regular_file, a_missing_file_fails_its_open_with_errno) {
    const scratch dir;
    const file_read missing = bounded_read(dir.file("missing"), 16);
    EXPECT_EQ(missing.status, file_read_status::open_failed);
    EXPECT_EQ(missing.error, ENOENT);
    fs::create_symlink(dir.file("missing"), dir.file("dangling"));
    const file_read dangling = bounded_read(dir.file("dangling"), 16);
    EXPECT_EQ(dangling.status, file_read_status::open_failed);
    EXPECT_EQ(dangling.error, ENOENT);
}

} // namespace
