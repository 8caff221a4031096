// The "--name value" pairs of a benchmark whose options are all numbers.
#pragma once

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace lomvera_bench {

// Each option is read once, by its name, with its default and the least value it takes; what the
// command line holds beyond the options read is refused by done.
class number_options {
public:
    // Throws when an option has no value.
    number_options(int _argc, char** _argv) {
        if (_argc % 2 == 0)
            throw std::invalid_argument("every option takes a value");
        for (int i = 1; i + 1 < _argc; i += 2)
            m_given[_argv[i]] = std::atol(_argv[i + 1]);
    }

    // The value of _name, or _default; throws when it is below _minimum.
    template <typename T>
    T read(const std::string& _name, T _default, long _minimum) {
        const auto given = m_given.find(_name);
        if (given == m_given.end())
            return _default;
        const long value = given->second;
        m_given.erase(given);
        if (value < _minimum)
            throw std::invalid_argument("bad value for " + _name);
        return static_cast<T>(value);
    }

    // Throws when the command line names an option that was not read.
    void done() const {
        if (!m_given.empty())
            throw std::invalid_argument("unknown option " + m_given.begin()->first);
    }

private:
    std::map<std::string, long> m_given;
};

} // namespace lomvera_bench
