#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qvd::libs::core {

// How a read of a regular file ended; each caller words its own messages.
enum class file_read_status {
    read,
    // Something else stands at the path (type tells what); it was not read.
    not_regular,
    // More than the bound (size tells how much, at least); not read.
    too_large,
    // The open failed (error).
    open_failed,
    // The descriptor could not be looked at or read (error).
    read_failed,
};

struct file_read {
    file_read_status status = file_read_status::read;
    // The whole file, when read.
    std::string text;
    // errno of the call that failed.
    int error = 0;
    // The file type bits (S_IFMT) of what stands at the path, when it is no regular file.
    mode_t type = 0;
    // The bytes the file holds, when more than the bound.
    std::size_t size = 0;
};

// The whole of _path when it is a regular file (a symbolic link to one counts) of at most _bound
// bytes. What stands at the path is looked at before the open, so that a FIFO or a device is never
// opened (opening one can block or act), and again on the descriptor, in case it was swapped in
// between; the open does not block. The file is read as it was when opened, up to its size then;
// one that claims no size (as /proc's do) is read to its end, never beyond _bound + 1 bytes.
file_read read_regular_file(const std::string& _path, std::size_t _bound);

} // namespace qvd::libs::core
