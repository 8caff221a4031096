/*
 * Runs the test HTTP server. The constructor binds a loopback acceptor and starts accept_loop,
 * which moves each accepted socket into the state's list and starts a serve thread for it. Each
 * serve thread records every request under m_mutex, wakes waiters on m_changed, then writes the
 * handler's answer. m_mutex guards the request record, the socket list, the connection threads and
 * m_stopping. The destructor sets m_stopping first, then stops accepting, shuts open sockets down
 * and joins every thread.
 */
#include "support/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <random>

namespace qvd::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct http_server::state {
    asio::io_context io_context;
    asio::ip::tcp::acceptor acceptor{io_context};
    // Owned here until the end, so that a stop never shuts down a descriptor reused meanwhile.
    std::list<asio::ip::tcp::socket> sockets;
};

http_server::http_server(handler _handler, std::optional<closing> _closing)
    : m_handler(std::move(_handler)), m_closing(_closing), m_state(std::make_unique<state>()) {
    // Port 0 lets the kernel pick a free port, which is read back once listening.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_state->acceptor.open(endpoint.protocol());
    m_state->acceptor.bind(endpoint);
    m_state->acceptor.listen();
    m_port = m_state->acceptor.local_endpoint().port();
    // Started last, so accept_loop only ever sees a bound, listening acceptor and a set m_port.
    m_accept_thread = std::thread([this] { accept_loop(); });
}

http_server::~http_server() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the accept wake-up, so accept_loop returns on the resulting error instead of
        // retrying; the notify ends any pause early.
        m_stopping = true;
    }
    m_changed.notify_all();
    // Shutting a listening socket down wakes a blocked accept on Linux.
    ::shutdown(m_state->acceptor.native_handle(), SHUT_RDWR);
    // Joined before walking the sockets, so neither the socket list nor the thread vector can grow
    // anymore.
    m_accept_thread.join();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // A socket already closed by reset mode reports not open and is skipped; shutting the rest
        // down wakes serve threads blocked in read.
        for (auto& socket : m_state->sockets)
            if (socket.is_open())
                ::shutdown(socket.native_handle(), SHUT_RDWR);
    }
    // Joined outside the lock, since serve threads still take m_mutex before they finish.
    for (auto& thread : m_connection_threads)
        thread.join();
}

std::string http_server::base_address() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::vector<http_request> http_server::requests() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::size_t http_server::request_count() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

std::size_t http_server::accepts() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->sockets.size();
}

bool http_server::wait_for_requests(std::size_t _count, std::chrono::milliseconds _timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, _timeout, [&] { return m_requests.size() >= _count; });
}

void http_server::pause(std::chrono::milliseconds _delay) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, _delay, [&] { return m_stopping; });
}

void http_server::accept_loop() {
    for (;;) {
        asio::ip::tcp::socket socket(m_state->io_context);
        boost::system::error_code error;
        m_state->acceptor.accept(socket, error);
        // The lock is taken only after accept returns, so other calls are not blocked meanwhile.
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        // Errors while not stopping are skipped, and accepting goes on.
        if (error)
            continue;
        socket.set_option(asio::ip::tcp::no_delay(true), error);
        m_state->sockets.push_back(std::move(socket));
        // std::list keeps this address valid across later push_back calls, so the thread may hold
        // a pointer.
        asio::ip::tcp::socket* const accepted = &m_state->sockets.back();
        // The list size after the push is the accept order, 1 for the first connection.
        const std::size_t connection = m_state->sockets.size();
        m_connection_threads.emplace_back([this, accepted, connection] { serve(*accepted, connection); });
    }
}

void http_server::serve(boost::asio::ip::tcp::socket& _socket, std::size_t _connection) {
    beast::flat_buffer buffer;
    // Seeded by connection number, so each connection's closing delay repeats from run to run.
    std::mt19937 random(static_cast<std::mt19937::result_type>(_connection));
    for (int answers = 1;; ++answers) {
        beast::http::request<beast::http::string_body> request;
        boost::system::error_code error;
        beast::http::read(_socket, buffer, request, error);
        if (error)
            break;

        http_request seen;
        seen.method = std::string(request.method_string());
        seen.target = std::string(request.target());
        seen.body = request.body();
        seen.connection = _connection;
        // For a repeated header name, only the last value is kept.
        for (const auto& field : request) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char _c) { return static_cast<char>(std::tolower(_c)); });
            seen.headers[name] = std::string(field.value());
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(seen);
        }
        m_changed.notify_all();

        const http_response answer = m_handler(seen);
        beast::http::response<beast::http::string_body> response(static_cast<beast::http::status>(answer.status),
                                                                 request.version());
        for (const auto& header : answer.headers)
            response.set(header.first, header.second);
        response.body() = answer.body;
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        beast::http::write(_socket, response, error);
        if (error || !request.keep_alive())
            break;
        // For example, after_answers 2 and max_delay 500 ends the connection after its second
        // answer, following a sleep drawn from 0 to 500 microseconds, without having said
        // "Connection: close".
        if (m_closing && answers == m_closing->after_answers) {
            using delay = std::chrono::microseconds;
            std::this_thread::sleep_for(
                delay(std::uniform_int_distribution<delay::rep>(0, m_closing->max_delay.count())(random)));
            break;
        }
    }
    boost::system::error_code ignored;
    // Closing under the lock keeps the destructor from shutting down this socket while it is being
    // closed.
    if (m_closing && m_closing->reset) {
        // Under the lock that a stop takes to shut the sockets down.
        const std::lock_guard<std::mutex> lock(m_mutex);
        _socket.close(ignored);
        return;
    }
    // The socket stays open in the list until the destructor runs.
    _socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

} // namespace qvd::test_support
