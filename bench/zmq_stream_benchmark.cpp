// What a raw message stream costs with many topics: the frames per second a live topic receives
// beside many others, subscribed and ended or kept live, and the memory the stream keeps.
//
//   lomvera_bench_zmq_stream [--topics N] [--frames F] [--cycles C] [--endings E]
//
// Dispatch: N topics "a0000000" and on, then a live topic "z"; a publisher process sends F frames
// of "z" as fast as it can, and the rate is the frames received over the time from the first to
// the last (the publisher drops what the stream does not take in time, at ZeroMQ's high-water
// mark). Memory: the heap in use (glibc's mallinfo2) and the resident size after N topics of 14
// bytes were subscribed, after their subscriptions ended, and after C subscriptions to one topic
// that sends nothing were made and ended one by one; then the heap for N topics with no
// publisher there. Lengths: frames of 1,100 bytes to a topic whose frames look up 100 lengths of
// live topics, short ones (1 to 100 bytes) and long ones (901 to 1,000). Endings: E and 4 E
// subscriptions of one topic ended in the order they were made and in reverse. The publisher
// runs in a child process, so its memory is not counted.

#include <core/constants.hpp>
#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/impl/zmq/message_stream_zmq_raw.hpp>
#include <core/logger.hpp>
#include <core/message_stream.hpp>

#include "number_options.hpp"

#include <zmq.h>

#include <malloc.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace core = qvd::libs::core;
using clock_type = std::chrono::steady_clock;

namespace {

struct options {
    explicit options(lomvera_bench::number_options&& _read)
        : topics(_read.read("--topics", 100000L, 0)), frames(_read.read("--frames", 2000000L, 0)),
          cycles(_read.read("--cycles", 1000000L, 0)), endings(_read.read("--endings", 80000L, 1)) {
        _read.done();
    }
    const long topics;
    const long frames;
    const long cycles;
    const long endings;
};

double mib(double _bytes) { return _bytes / (1024.0 * 1024.0); }

// Bytes the program holds from malloc, whatever it has not given back to the system.
double heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

double resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) * 1024.0;
    return 0;
}

// The publisher's side, in a child process so that its memory is not counted: an XPUB socket
// that reports the subscriptions of topics beginning with "~" or "z" on _events and, told
// "send N" on _commands, sends N frames of "z" and then end marks until told "stop".
int run_publisher(int _commands, int _events) {
    void* const context = zmq_ctx_new();
    void* const socket = zmq_socket(context, ZMQ_XPUB);
    const int on = 1;
    zmq_setsockopt(socket, ZMQ_XPUB_VERBOSE, &on, sizeof on);
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(socket, "tcp://127.0.0.1:*") != 0)
        return 1;
    char endpoint[256];
    std::size_t size = sizeof endpoint;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);
    FILE* const events = fdopen(_events, "w");
    std::fprintf(events, "%s\n", endpoint);
    std::fflush(events);
    const std::string frame = "z-" + std::string(98, 'x');
    bool marking = false;
    std::string command;
    for (;;) {
        if (marking) {
            // Subscriptions wait meanwhile: none is expected while frames go out.
            zmq_send(socket, "z!", 2, ZMQ_DONTWAIT);
            pollfd ready{_commands, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0)
                continue;
        } else {
            zmq_pollitem_t items[] = {{socket, 0, ZMQ_POLLIN, 0}, {nullptr, _commands, ZMQ_POLLIN, 0}};
            zmq_poll(items, 2, -1);
            if ((items[0].revents & ZMQ_POLLIN) != 0) {
                char buffer[256];
                const int length = zmq_recv(socket, buffer, sizeof buffer, 0);
                // Longer ones were cut short: none is awaited.
                if (length >= 2 && length <= static_cast<int>(sizeof buffer) - 2 && buffer[0] == 1 &&
                    (buffer[1] == '~' || buffer[1] == 'z')) {
                    std::fprintf(events, "%.*s\n", length - 1, buffer + 1);
                    std::fflush(events);
                }
            }
            // A closed pipe shows as an error, not as input.
            if ((items[1].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) == 0)
                continue;
        }
        char byte = 0;
        if (read(_commands, &byte, 1) != 1)
            break;
        if (byte != '\n') {
            command += byte;
            continue;
        }
        if (command.rfind("send ", 0) == 0) {
            char* rest = nullptr;
            const long frames = std::strtol(command.c_str() + 5, &rest, 10);
            // "send N L": frames of L bytes "z" in place of the usual ones.
            const long length = std::strtol(rest, nullptr, 10);
            const std::string sent = length > 0 ? std::string(static_cast<std::size_t>(length), 'z') : frame;
            const auto start = clock_type::now();
            for (long i = 0; i < frames; ++i)
                zmq_send(socket, sent.data(), sent.size(), 0);
            std::fprintf(events, "sent %.6f\n", std::chrono::duration<double>(clock_type::now() - start).count());
            std::fflush(events);
            marking = true;
        } else if (command == "stop") {
            marking = false;
        }
        command.clear();
    }
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}

// The parent's view of the publisher process.
class publisher {
public:
    publisher() {
        int commands[2];
        int events[2];
        if (pipe(commands) != 0 || pipe(events) != 0)
            throw std::runtime_error("pipe failed");
        m_child = fork();
        if (m_child < 0)
            throw std::runtime_error("fork failed");
        if (m_child == 0) {
            close(commands[1]);
            close(events[0]);
            _exit(run_publisher(commands[0], events[1]));
        }
        close(commands[0]);
        close(events[1]);
        m_commands = commands[1];
        m_events = fdopen(events[0], "r");
        m_endpoint = next_event();
    }
    ~publisher() {
        // The child ends when its command pipe closes.
        close(m_commands);
        std::fclose(m_events);
        waitpid(m_child, nullptr, 0);
    }
    publisher(const publisher&) = delete;
    publisher& operator=(const publisher&) = delete;

    const std::string& endpoint() const { return m_endpoint; }

    // Subscriptions arrive in the order they were made.
    void wait_for_subscription(const std::string& _topic) {
        while (next_event() != _topic) {
        }
    }
    // The seconds the last "send" took.
    double sending_seconds() {
        for (;;) {
            const std::string event = next_event();
            if (event.rfind("sent ", 0) == 0)
                return std::atof(event.c_str() + 5);
        }
    }
    void command(const std::string& _text) {
        const std::string line = _text + "\n";
        if (write(m_commands, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write failed");
    }

private:
    std::string next_event() {
        char line[256];
        if (std::fgets(line, sizeof line, m_events) == nullptr)
            throw std::runtime_error("the publisher ended");
        return std::string(line, std::strcspn(line, "\n"));
    }

    pid_t m_child = -1;
    int m_commands = -1;
    FILE* m_events = nullptr;
    std::string m_endpoint;
};

// _prefix and _number in _width digits.
std::string numbered(const std::string& _prefix, std::size_t _width, long _number) {
    const std::string digits = std::to_string(_number);
    return _prefix + std::string(_width - std::min(_width, digits.size()), '0') + digits;
}

// Frames per second that "z" receives beside _topics others, ended or kept live.
void dispatch_round(core::events_loop& _loop, publisher& _source, long _topics, bool _kept_live, long _frames) {
    auto stream = _loop.create_zmq_raw_message_stream(_source.endpoint());
    std::vector<core::message_stream::subscription::ptr> others;
    for (long i = 0; i < _topics; ++i)
        others.push_back(stream->subscribe(numbered("a", 7, i), [](boost::string_view) {}));
    long received = 0;
    long dispatched = 0;
    bool ended = false;
    clock_type::time_point first;
    clock_type::time_point last;
    const auto live = stream->subscribe("z", [&](boost::string_view _frame) {
        ++dispatched;
        if (_frame == "z!") {
            ended = true;
            return;
        }
        if (received++ == 0)
            first = clock_type::now();
        last = clock_type::now();
    });
    _source.wait_for_subscription("z");
    if (!_kept_live)
        others.clear();
    const std::size_t looked_up_before = dynamic_cast<const core::message_stream_zmq_raw&>(*stream).looked_up_topics();
    _source.command("send " + std::to_string(_frames));
    const auto work = _loop.create_work();
    _loop.get_io_context().restart();
    while (!ended)
        _loop.get_io_context().run_one();
    _source.command("stop");
    const double sent_per_second = static_cast<double>(_frames) / _source.sending_seconds();
    const double seconds = std::chrono::duration<double>(last - first).count();
    const std::size_t looked_up =
        dynamic_cast<const core::message_stream_zmq_raw&>(*stream).looked_up_topics() - looked_up_before;
    std::printf("%7ld topics %-5s: %ld of %ld frames received (sent at %.0f a second), %.0f frames/s, %.2f topics "
                "looked up a frame\n",
                _topics, _kept_live ? "live" : "ended", received, _frames, sent_per_second,
                seconds > 0 ? received / seconds : 0.0,
                static_cast<double>(looked_up) / static_cast<double>(dispatched));
}

// Frames per second to a topic whose frames look up 100 lengths of live topics first: the
// lengths _shortest to _shortest + 99, the last one the receiver's. Every frame has 1,100 bytes.
void lengths_round(core::events_loop& _loop, publisher& _source, long _frames, std::size_t _shortest) {
    constexpr std::size_t frame_length = 1100;
    auto stream = _loop.create_zmq_raw_message_stream(_source.endpoint());
    std::vector<core::message_stream::subscription::ptr> others;
    // No frame begins with them: each only makes its length looked up.
    for (std::size_t length = _shortest; length < _shortest + 99; ++length)
        others.push_back(stream->subscribe(std::string(length, 'a'), [](boost::string_view) {}));
    long received = 0;
    bool ended = false;
    clock_type::time_point first;
    clock_type::time_point last;
    const auto live = stream->subscribe(std::string(_shortest + 99, 'z'), [&](boost::string_view) {
        if (received++ == 0)
            first = clock_type::now();
        last = clock_type::now();
    });
    // Subscriptions arrive in order: this one comes last.
    const auto end_mark = stream->subscribe("z!", [&](boost::string_view) { ended = true; });
    _source.wait_for_subscription("z!");
    const auto& raw = dynamic_cast<const core::message_stream_zmq_raw&>(*stream);
    const std::size_t looked_up_before = raw.looked_up_topics();
    _source.command("send " + std::to_string(_frames) + " " + std::to_string(frame_length));
    const auto work = _loop.create_work();
    _loop.get_io_context().restart();
    while (!ended)
        _loop.get_io_context().run_one();
    _source.command("stop");
    _source.sending_seconds();
    const double seconds = std::chrono::duration<double>(last - first).count();
    std::printf("100 live lengths of %4zu to %4zu bytes: %ld of %ld frames received, %.0f frames/s, %.2f topics "
                "looked up a frame\n",
                _shortest, _shortest + 99, received, _frames, seconds > 0 ? received / seconds : 0.0,
                static_cast<double>(raw.looked_up_topics() - looked_up_before) / static_cast<double>(received + 1));
}

// The time the loop's thread takes to end _count subscriptions of one topic, in the order they
// were made or in reverse, and the entries of the topic's callbacks visited to take them out.
void ending_round(core::events_loop& _loop, publisher& _source, long _count, bool _reversed) {
    auto stream = _loop.create_zmq_raw_message_stream(_source.endpoint());
    std::vector<core::message_stream::subscription::ptr> subscriptions;
    subscriptions.reserve(static_cast<std::size_t>(_count));
    for (long i = 0; i < _count; ++i)
        subscriptions.push_back(stream->subscribe("reply", [](boost::string_view) {}));
    const auto& raw = dynamic_cast<const core::message_stream_zmq_raw&>(*stream);
    const std::size_t steps_before = raw.removal_steps();
    const auto start = clock_type::now();
    if (_reversed)
        while (!subscriptions.empty())
            subscriptions.pop_back();
    else
        for (auto& subscription : subscriptions)
            subscription.reset();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::printf("%7ld subscriptions of one topic ended %-9s: %.4f s, %.0f ns an ending, %.2f entries visited an "
                "ending\n",
                _count, _reversed ? "reversed" : "in order", seconds, seconds * 1e9 / static_cast<double>(_count),
                static_cast<double>(raw.removal_steps() - steps_before) / static_cast<double>(_count));
}

void memory_round(core::events_loop& _loop, publisher& _source, long _topics, long _cycles) {
    auto stream = _loop.create_zmq_raw_message_stream(_source.endpoint());
    const auto ready = stream->subscribe("~ready", [](boost::string_view) {});
    _source.wait_for_subscription("~ready");
    const double heap_start = heap_in_use();
    const double resident_start = resident_bytes();
    const auto report = [&](const char* _what) {
        std::printf("%-52s heap in use %+8.1f MiB, resident %+8.1f MiB\n", _what, mib(heap_in_use() - heap_start),
                    mib(resident_bytes() - resident_start));
    };
    std::vector<core::message_stream::subscription::ptr> subscriptions;
    for (long i = 0; i < _topics; ++i)
        subscriptions.push_back(stream->subscribe(numbered("topic-", 8, i), [](boost::string_view) {}));
    const auto last = stream->subscribe("~last", [](boost::string_view) {});
    _source.wait_for_subscription("~last");
    const std::string subscribed = std::to_string(_topics) + " topics of 14 bytes subscribed";
    report(subscribed.c_str());
    subscriptions.clear();
    report("their subscriptions ended");
    malloc_trim(0);
    report("the same after malloc_trim");
    const double heap_before = heap_in_use();
    for (long i = 0; i < _cycles; ++i)
        const auto quiet = stream->subscribe("quiet", [](boost::string_view) {});
    const std::string cycled = std::to_string(_cycles) + " subscriptions to a quiet topic made and ended";
    report(cycled.c_str());
    std::printf("%-52s %.1f bytes a cycle\n", "kept by those", (heap_in_use() - heap_before) / std::max(1L, _cycles));
}

// The same topics while no publisher is there: their subscriptions wait in the send queue.
void unconnected_round(core::events_loop& _loop, long _topics) {
    const double heap_start = heap_in_use();
    auto stream = _loop.create_zmq_raw_message_stream("ipc:///tmp/lomvera-bench-nobody-" + std::to_string(getpid()));
    std::vector<core::message_stream::subscription::ptr> subscriptions;
    for (long i = 0; i < _topics; ++i)
        subscriptions.push_back(stream->subscribe(numbered("topic-", 8, i), [](boost::string_view) {}));
    const std::string subscribed = std::to_string(_topics) + " topics of 14 bytes, no publisher";
    std::printf("%-52s heap in use %+8.1f MiB\n", subscribed.c_str(), mib(heap_in_use() - heap_start));
}

} // namespace

int main(int _argc, char** _argv) {
    try {
        const options opts(lomvera_bench::number_options(_argc, _argv));
        // Forked before this process has threads.
        publisher source;
        core::logger log(core::constants::project_name, "bench");
        const auto root = core::core::create(log);
        const auto loop = root->create_events_loop("main");
        std::printf("ZeroMQ message stream benchmark: %ld topics, %ld frames, %ld cycles\n", opts.topics, opts.frames,
                    opts.cycles);
        memory_round(*loop, source, opts.topics, opts.cycles);
        dispatch_round(*loop, source, 0, false, opts.frames);
        dispatch_round(*loop, source, opts.topics, false, opts.frames);
        dispatch_round(*loop, source, opts.topics, true, opts.frames);
        lengths_round(*loop, source, opts.frames / 4, 1);
        lengths_round(*loop, source, opts.frames / 4, 901);
        for (const long count : {opts.endings, 4 * opts.endings}) {
            ending_round(*loop, source, count, false);
            ending_round(*loop, source, count, true);
        }
        unconnected_round(*loop, opts.topics);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lomvera_bench_zmq_stream: %s\n", e.what());
        return 1;
    }
}
