#include <core/regular_file.hpp>

#include <core/posix.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

namespace qvd::libs::core {

namespace {

file_read failed(const file_read_status _status, const int _error) {
    file_read result;
    result.status = _status;
    result.error = _error;
    return result;
}

file_read not_regular(const mode_t _mode) {
    file_read result;
    result.status = file_read_status::not_regular;
    result.type = _mode & S_IFMT;
    return result;
}

file_read too_large(const std::size_t _size) {
    file_read result;
    result.status = file_read_status::too_large;
    result.size = _size;
    return result;
}

} // namespace

file_read read_regular_file(const std::string& _path, const std::size_t _bound) {
    struct stat status;
    // A path that cannot be looked at is left to the open, which says why.
    if (::stat(_path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return not_regular(status.st_mode);
    const unique_descriptor fd(::open(_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid())
        return failed(file_read_status::open_failed, errno);
    if (::fstat(fd.get(), &status) != 0)
        return failed(file_read_status::read_failed, errno);
    if (!S_ISREG(status.st_mode))
        return not_regular(status.st_mode);
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size > _bound)
        return too_large(size);
    // One byte beyond the bound tells a file without a size that holds more.
    const std::size_t limit =
        size > 0 ? size : (_bound < std::numeric_limits<std::size_t>::max() ? _bound + 1 : _bound);
    file_read result;
    result.text.reserve(size);
    if (!read_up_to(fd.get(), limit, result.text))
        return failed(file_read_status::read_failed, errno);
    if (result.text.size() > _bound)
        return too_large(result.text.size());
    return result;
}

} // namespace qvd::libs::core
