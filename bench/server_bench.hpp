// What the benchmarks against a MariaDB server share: the login options and the timing helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace lomvera_bench {

// The server and account a benchmark logs in with.
struct server_login {
    std::string host = "127.0.0.1";
    std::string user = "lomvera";
    std::string password = "lomvera";
    unsigned port = 0;

    // Takes --host, --port, --user or --password with its value; false for any other option.
    bool take(const std::string& _option, const std::string& _value) {
        if (_option == "--host")
            host = _value;
        else if (_option == "--port")
            port = static_cast<unsigned>(std::stoul(_value));
        else if (_option == "--user")
            user = _value;
        else if (_option == "--password")
            password = _value;
        else
            return false;
        return true;
    }
};

inline double seconds_since(std::chrono::steady_clock::time_point _start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
}

// The middle value; the mean of the two middle ones for an even count.
inline double median(std::vector<double> _values) {
    std::sort(_values.begin(), _values.end());
    const std::size_t middle = _values.size() / 2;
    return _values.size() % 2 ? _values[middle] : (_values[middle - 1] + _values[middle]) / 2;
}

} // namespace lomvera_bench
