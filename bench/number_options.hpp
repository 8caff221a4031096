// The "--name value" pairs of a benchmark whose options are all numbers.
#pragma once

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace lomvera_bench {

// One option: its name, the least value it takes and where its value goes.
struct number_option {
    std::string name;
    long minimum;
    std::function<void(long)> store;
};

// An option that sets _value.
template <typename T>
number_option number(std::string _name, T& _value, long _minimum) {
    return {std::move(_name), _minimum, [&_value](long _read) { _value = static_cast<T>(_read); }};
}

// Stores every pair of the command line; throws on an unknown name, a missing value or a value
// below its option's minimum.
inline void parse_numbers(int _argc, char** _argv, std::initializer_list<number_option> _options) {
    if (_argc % 2 == 0)
        throw std::invalid_argument("every option takes a value");
    for (int i = 1; i + 1 < _argc; i += 2) {
        const std::string name = _argv[i];
        const long value = std::atol(_argv[i + 1]);
        bool known = false;
        for (const number_option& option : _options) {
            if (option.name != name)
                continue;
            if (value < option.minimum)
                throw std::invalid_argument("bad value for " + name);
            option.store(value);
            known = true;
        }
        if (!known)
            throw std::invalid_argument("unknown option " + name);
    }
}

} // namespace lomvera_bench
