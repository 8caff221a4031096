#include <core/async_operation_handle.hpp>
#include <core/constants.hpp>
#include <core/core.hpp>
#include <core/events_loop.hpp>
#include <core/exception.hpp>
#include <core/http/client.hpp>
#include <core/http/method.hpp>
#include <core/http/result.hpp>
#include <core/logger.hpp>

#include "support/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qvd::libs::core;
using namespace std::chrono_literals;
using qvd::test_support::http_request;
using qvd::test_support::http_response;
using qvd::test_support::http_server;

namespace {

const std::string failed_prefix = "curl_easy_perform failed:";

// The data of a result as a value.
boost::optional<std::string> data_of(const http::result& _result) {
    if (const auto data = _result.data())
        return std::string(*data);
    return boost::none;
}

// The data, or else the error text.
std::string text_of(const http::result& _result) { return data_of(_result).value_or(_result.error().value_or("")); }

// The length a request announced; none counts as 0.
std::size_t content_length(const http_request& _request) {
    const auto length = _request.headers.find("content-length");
    return length == _request.headers.end() ? 0 : std::stoul(length->second);
}

// Holds requests back until opened; never longer than 10 s, so a failing test cannot hang.
class gate {
public:
    void open() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    void close() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_opened.wait_for(lock, 10s, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// Locations that libcurl cannot read as an address.
const std::vector<std::string>& unreadable_locations() {
    // A TAB, 0x01 and 0x7f; "z" is no hexadecimal digit and ends each escape.
    static const std::vector<std::string> locations{"/a\tz", "/a\x01z", "/a\x7fz"};
    return locations;
}

// Locations that are followed, each with the target it leads to.
std::vector<std::pair<std::string, std::string>> odd_locations(const http_server& _server) {
    const std::string authority = "127.0.0.1:" + std::to_string(_server.port());
    return {{"/a b", "/a%20b"},
            {"HTTP://" + authority + "/upper", "/upper"},
            {"//" + authority + "/no-scheme", "/no-scheme"},
            {"relative", "/odd-location/relative"},
            {"?q=1", "/odd-location/4?q=1"},
            {"/%7e\xc3\xa9", "/%7e%c3%a9"}};
}

// Answers with the request's method, target and body; some targets behave as their name says.
http_response routes(const http_request& _request, http_server& _server, gate& _gate) {
    const std::string& target = _request.target;
    if (target == "/missing")
        return {404, "missing", {}};
    if (target == "/empty")
        return {204, "", {}};
    if (target == "/broken")
        return {500, "broken", {}};
    if (target == "/redirect")
        return {302, "", {{"Location", "/arrived"}}};
    if (target == "/redirect-missing")
        return {302, "", {{"Location", "/missing"}}};
    if (target == "/loop")
        return {302, "", {{"Location", "/loop"}}};
    if (target == "/redirect-ftp")
        return {302, "", {{"Location", "ftp://127.0.0.1:1/file"}}};
    if (target.rfind("/status/", 0) == 0)
        return {std::stoi(target.substr(8, 3)), "redirecting", {{"Location", "/arrived"}}};
    if (target == "/slow-redirect") {
        _server.pause(400ms);
        return {307, "", {{"Location", "/slow-redirect"}}};
    }
    if (target.rfind("/odd-location/", 0) == 0 && target.find_first_not_of("0123456789", 14) == std::string::npos)
        return {307, "", {{"Location", odd_locations(_server).at(std::stoul(target.substr(14))).first}}};
    if (target.rfind("/bad-location/", 0) == 0)
        return {307, "", {{"Location", unreadable_locations().at(std::stoul(target.substr(14)))}}};
    if (target == "/slow-hop") {
        _server.pause(1s);
        return {307, "", {{"Location", "/slow-target"}}};
    }
    if (target == "/slow-target")
        _server.pause(1500ms);
    if (target == "/late-target")
        _server.pause(5s);
    if (target.rfind("/scheme/", 0) == 0)
        return {std::stoi(target.substr(8, 3)), "", {{"Location", target.substr(12)}}};
    if (target == "/see-other-loop")
        return {303, "", {{"Location", "/loop"}}};
    if (target == "/set-cookie")
        return {200, "set", {{"Set-Cookie", "session=s3cr3t; Path=/"}}};
    if (target == "/slow")
        _server.pause(10s);
    if (target == "/linger")
        _server.pause(200ms);
    if (target.rfind("/hold", 0) == 0)
        _gate.wait();
    const auto cookie = _request.headers.find("cookie");
    return {200,
            _request.method + " " + target + (cookie != _request.headers.end() ? " " + cookie->second : "") +
                (_request.body.empty() ? "" : " " + _request.body),
            {}};
}

struct core_http_client : ::testing::Test {
    logger log{constants::project_name, "main"};
    core::ptr root = core::create(log);
    events_loop::ptr loop = root->create_events_loop("main");
    gate held;
    http_server server{[this](const http_request& _request) { return routes(_request, server, held); }};

    ~core_http_client() override { held.open(); }

    http::client::ptr make_client(int _threads = 4, std::vector<http::method> _disabled = {},
                                  std::chrono::seconds _timeout = 10s) {
        return loop->create_http_client(server.base_address(), _timeout, _disabled, _threads);
    }

    // Runs the main loop on this thread until _done holds; false after 20 s.
    bool run_until(const std::function<bool()>& _done) {
        loop->get_io_context().restart();
        const auto work = loop->create_work();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!_done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            loop->get_io_context().run_one_for(10ms);
        }
        return true;
    }

    // Sends one asynchronous request and waits for its result on the main loop.
    http::result deliver(http::client& _client, http::method _method, const std::string& _address) {
        boost::optional<http::result> received;
        const auto handle = _client.perform_async_request(_method, _address,
                                                          [&](http::result _result) { received = std::move(_result); });
        EXPECT_TRUE(run_until([&] { return received.has_value(); }));
        return received.value_or(http::result("no delivery"));
    }
};

} // namespace

TEST_F(core_http_client, requests_carry_the_method_the_joined_address_and_the_body) {
    const std::string json = "{\"values\":[" + std::string(200000, '7') + "]}";
    struct request_case {
        std::string base_suffix;
        http::method method;
        std::string address;
        std::string body;
        std::string target;
        std::string verb;
    };
    // Cases with the same base share a client, whose easy handle then carries one request's
    // settings into the next.
    const std::vector<request_case> cases{
        {"", http::method::post, "/json", json, "/json", "POST"},
        {"", http::method::get, "/plain", "", "/plain", "GET"},
        // Plain concatenation: no slash is added between the two.
        {"/api", http::method::get, "v1", "", "/apiv1", "GET"},
        {"/api/", http::method::post, "items", json, "/api/items", "POST"},
        {"", http::method::put, "/put", "{}", "/put", "PUT"},
        {"", http::method::post, "/empty-post", "", "/empty-post", "POST"},
        {"", http::method::get, "/get-with-body", "{}", "/get-with-body", "GET"},
        {"", http::method::del, "/gone", "", "/gone", "DELETE"},
    };
    std::map<std::string, http::client::ptr> clients;
    std::size_t seen = 0;
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.target);
        auto& client = clients[c.base_suffix];
        if (!client)
            client = loop->create_http_client(server.base_address() + c.base_suffix, 10s, {}, 1);
        const http::result result = client->perform_request(c.method, c.address, c.body);
        ASSERT_TRUE(server.wait_for_requests(++seen));
        const http_request request = server.requests().back();
        EXPECT_EQ(request.method, c.verb);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.headers.at("user-agent"), "lomvera");
        EXPECT_EQ(request.body, c.body);
        if (c.body.empty()) {
            EXPECT_FALSE(request.has_header("content-type"));
            EXPECT_FALSE(request.has_header("transfer-encoding"));
            EXPECT_EQ(request.headers.count("content-length") ? request.headers.at("content-length") : "0", "0");
        } else {
            EXPECT_EQ(request.headers.at("content-type"), "application/json");
        }
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(result.status_code(), 200);
        EXPECT_EQ(text_of(result), c.verb + " " + c.target + (c.body.empty() ? "" : " " + c.body));
        EXPECT_FALSE(result.error());
    }
}

TEST_F(core_http_client, the_final_status_decides_between_data_and_error) {
    struct status_case {
        std::string address;
        boost::optional<int> code;
        boost::optional<std::string> data;
        boost::optional<std::string> error;
    };
    const std::vector<status_case> cases{
        {"/missing", 404, boost::none, std::string("missing")},
        {"/empty", 204, std::string(), boost::none},
        {"/broken", 500, boost::none, std::string("broken")},
        {"/redirect", 200, std::string("GET /arrived"), boost::none},
        {"/redirect-missing", 404, boost::none, std::string("missing")},
        {"/loop", boost::none, boost::none, failed_prefix + "Number of redirects hit maximum amount"},
        // Redirects stay within HTTP.
        {"/redirect-ftp", boost::none, boost::none, failed_prefix + "Unsupported protocol"},
    };
    const auto client = make_client();
    for (const status_case& c : cases) {
        SCOPED_TRACE(c.address);
        const http::result result = client->perform_request(http::method::get, c.address);
        EXPECT_EQ(result.status_code(), c.code);
        EXPECT_EQ(data_of(result), c.data);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(result.ok(), c.data.has_value());
    }
    // The first request of the loop and at most ten redirects.
    std::size_t loops = 0;
    for (const http_request& request : server.requests())
        loops += request.target == "/loop";
    EXPECT_EQ(loops, 11u);
}

// A followed redirect is the request HTTP prescribes for its status: 303 turns every method into
// a GET without a body, 301 and 302 turn only a POST into one, 307 and 308 change nothing.
TEST_F(core_http_client, a_followed_redirect_sends_the_method_and_body_that_http_prescribes) {
    struct redirect_case {
        http::method method;
        std::string body;
        int status;
        std::string verb;
        bool body_kept;
    };
    const std::string json = "{\"k\":\"v\"}";
    const std::vector<redirect_case> cases{
        {http::method::post, json, 303, "GET", false},  {http::method::post, json, 302, "GET", false},
        {http::method::post, json, 301, "GET", false},  {http::method::post, json, 307, "POST", true},
        {http::method::post, json, 308, "POST", true},  {http::method::post, "", 303, "GET", false},
        {http::method::post, "", 307, "POST", false},   {http::method::put, json, 303, "GET", false},
        {http::method::put, json, 302, "PUT", true},    {http::method::put, json, 301, "PUT", true},
        {http::method::put, json, 307, "PUT", true},    {http::method::put, "", 302, "PUT", false},
        {http::method::del, "", 303, "GET", false},     {http::method::del, "", 302, "DELETE", false},
        {http::method::del, json, 302, "DELETE", true}, {http::method::del, json, 308, "DELETE", true},
        {http::method::get, "", 303, "GET", false},     {http::method::get, "", 301, "GET", false},
        {http::method::get, json, 303, "GET", false},   {http::method::get, json, 307, "GET", true},
    };
    // One worker: its easy handle carries each request's settings into the next.
    const auto client = make_client(1);
    for (const bool async : {false, true}) {
        for (const redirect_case& c : cases) {
            const std::string address = "/status/" + std::to_string(c.status);
            SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + address + " body " + c.body +
                         (async ? " async" : " blocking"));
            const std::size_t before = server.request_count();
            http::result result = async ? [&] {
                boost::optional<http::result> received;
                const auto handle = client->perform_async_request(
                    c.method, address, c.body, [&](http::result _result) { received = std::move(_result); });
                EXPECT_TRUE(run_until([&] { return received.has_value(); }));
                return received.value_or(http::result("no delivery"));
            }()
                                        : client->perform_request(c.method, address, c.body);
            const std::string sent_body = c.body_kept ? c.body : "";
            // The redirect's own body is not part of the result.
            EXPECT_EQ(data_of(result), c.verb + " /arrived" + (sent_body.empty() ? "" : " " + sent_body));
            EXPECT_EQ(result.status_code(), 200);
            const std::vector<http_request> requests = server.requests();
            ASSERT_EQ(requests.size(), before + 2);
            EXPECT_EQ(requests[before].method, http::to_string(c.method));
            EXPECT_EQ(requests[before].body, c.body);
            const http_request& follow_up = requests[before + 1];
            EXPECT_EQ(follow_up.method, c.verb);
            EXPECT_EQ(follow_up.target, "/arrived");
            EXPECT_EQ(follow_up.body, sent_body);
            EXPECT_FALSE(follow_up.has_header("transfer-encoding"));
            EXPECT_EQ(content_length(follow_up), sent_body.size());
            // A request without a body names no content type.
            EXPECT_EQ(follow_up.headers.count("content-type") ? follow_up.headers.at("content-type") : "none",
                      sent_body.empty() ? "none" : "application/json");
        }
    }
}

// The limits of libcurl's own redirects hold for every method.
TEST_F(core_http_client, redirects_of_every_method_stay_within_http_and_end_after_ten) {
    const auto client = make_client(1);
    for (const http::method method : {http::method::get, http::method::post, http::method::put, http::method::del}) {
        SCOPED_TRACE(http::to_string(method));
        std::size_t before = server.request_count();
        const http::result looped = client->perform_request(method, "/loop", "{}");
        EXPECT_FALSE(looped.status_code());
        EXPECT_EQ(looped.error(), failed_prefix + "Number of redirects hit maximum amount");
        // The first request and ten redirects.
        EXPECT_EQ(server.request_count() - before, 11u);

        before = server.request_count();
        const http::result other_then_looped = client->perform_request(method, "/see-other-loop", "{}");
        EXPECT_EQ(other_then_looped.error(), failed_prefix + "Number of redirects hit maximum amount");
        EXPECT_EQ(server.request_count() - before, 11u);

        before = server.request_count();
        const http::result ftp = client->perform_request(method, "/redirect-ftp", "{}");
        EXPECT_FALSE(ftp.status_code());
        EXPECT_EQ(ftp.error(), failed_prefix + "Unsupported protocol");
        EXPECT_EQ(server.request_count() - before, 1u);
    }
}

TEST_F(core_http_client, an_unreadable_location_fails_every_method_for_the_same_reason) {
    const auto client = make_client(1);
    for (std::size_t location = 0; location < unreadable_locations().size(); ++location) {
        for (const http::method method :
             {http::method::get, http::method::post, http::method::put, http::method::del}) {
            // With a body and without: libcurl follows some of these, the client the others.
            for (const std::string body : {"", "{}"}) {
                SCOPED_TRACE(std::string(http::to_string(method)) + " location " + std::to_string(location) + " body " +
                             body);
                const std::size_t before = server.request_count();
                const http::result result =
                    client->perform_request(method, "/bad-location/" + std::to_string(location), body);
                EXPECT_FALSE(result.status_code());
                EXPECT_EQ(result.error(), failed_prefix + "URL using bad/illegal format or missing URL");
                EXPECT_EQ(server.request_count() - before, 1u);
            }
        }
    }
}

// A Location that names another scheme than http or https is refused for that, with or without
// "//" after the scheme, whatever the method, the body and the status.
TEST_F(core_http_client, a_redirect_to_another_scheme_fails_every_method_as_unsupported) {
    const auto client = make_client(1);
    const std::vector<std::string> locations{
        "mailto:someone@example.com", "data:text/plain,hello",  "urn:isbn:0451450523",
        "tel:+1-816-555-1212",        "javascript:alert(1)",    "ftp:file",
        "ftp://127.0.0.1:1/file",     "gopher://127.0.0.1:1/x", "Made-Up+1.0:thing"};
    for (const std::string& location : locations) {
        for (const http::method method :
             {http::method::get, http::method::post, http::method::put, http::method::del}) {
            for (const std::string body : {"", "{}"}) {
                for (const int status : {302, 303, 307}) {
                    SCOPED_TRACE(std::string(http::to_string(method)) + " " + std::to_string(status) + " to " +
                                 location + " body " + body);
                    const std::size_t before = server.request_count();
                    const http::result result =
                        client->perform_request(method, "/scheme/" + std::to_string(status) + "/" + location, body);
                    EXPECT_FALSE(result.status_code());
                    EXPECT_EQ(result.error(), failed_prefix + "Unsupported protocol");
                    EXPECT_EQ(server.request_count() - before, 1u);
                }
            }
        }
    }
}

// A first server answers after 0.6 s with a redirect to a second one, which takes 5 s. The
// request ends when its limit of 1 s is up, whoever follows the redirect and whatever the method
// becomes: libcurl, following a redirect to another server itself, looks at the limit late.
TEST_F(core_http_client, a_redirected_request_ends_when_its_time_limit_is_up) {
    http_server first{[this](const http_request& _request) -> http_response {
        server.pause(600ms);
        return {std::stoi(_request.target.substr(1)), "", {{"Location", server.base_address() + "/late-target"}}};
    }};
    struct chain {
        http::method method;
        std::string body;
        int status;
    };
    const std::vector<chain> chains{
        {http::method::get, "", 302},    {http::method::get, "", 307},    {http::method::post, "", 302},
        {http::method::post, "", 307},   {http::method::post, "{}", 303}, {http::method::post, "{}", 301},
        {http::method::post, "{}", 307}, {http::method::put, "{}", 303},  {http::method::put, "{}", 308},
        {http::method::del, "", 302},
    };
    const auto client = loop->create_http_client(first.base_address(), 1s, {}, 1);
    for (const chain& c : chains) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::to_string(c.status) + " body " + c.body);
        const std::size_t before = server.request_count();
        const auto start = std::chrono::steady_clock::now();
        const http::result result = client->perform_request(c.method, "/" + std::to_string(c.status), c.body);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.error(), failed_prefix + "Timeout was reached");
        // The limit ran out on the second hop.
        EXPECT_EQ(server.request_count() - before, 1u);
        EXPECT_GE(took, 950);
        EXPECT_LE(took, 1100);
    }
}

// The client follows every redirect itself: a hop to another host carries neither the user and
// password of the request's address nor the cookies of the first host, which the first host gets.
TEST_F(core_http_client, a_redirect_to_another_host_carries_no_credentials_nor_cookies) {
    http_server other{[](const http_request&) -> http_response { return {200, "other", {}}; }};
    const std::string other_address = "http://localhost:" + std::to_string(other.port()) + "/seen";
    http_server first{[&](const http_request& _request) -> http_response {
        if (_request.target == "/set-cookie")
            return {200, "set", {{"Set-Cookie", "session=s3cr3t; Path=/"}}};
        return {std::stoi(_request.target.substr(1)), "", {{"Location", other_address}}};
    }};
    const auto client =
        loop->create_http_client("http://user:secret@127.0.0.1:" + std::to_string(first.port()), 10s, {}, 1);
    ASSERT_EQ(text_of(client->perform_request(http::method::get, "/set-cookie")), "set");
    struct chain {
        http::method method;
        std::string body;
        int status;
    };
    const std::vector<chain> chains{{http::method::get, "", 302},
                                    {http::method::post, "", 301},
                                    {http::method::post, "{}", 303},
                                    {http::method::post, "{}", 307},
                                    {http::method::put, "{}", 308}};
    for (const chain& c : chains) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + std::to_string(c.status) + " body " + c.body);
        EXPECT_EQ(text_of(client->perform_request(c.method, "/" + std::to_string(c.status), c.body)), "other");
    }
    for (const http_request& request : first.requests()) {
        SCOPED_TRACE(request.target);
        EXPECT_TRUE(request.has_header("authorization"));
        if (request.target != "/set-cookie") {
            EXPECT_TRUE(request.has_header("cookie"));
        }
    }
    const std::vector<http_request> seen = other.requests();
    EXPECT_EQ(seen.size(), chains.size());
    for (const http_request& request : seen) {
        SCOPED_TRACE(request.method);
        EXPECT_FALSE(request.has_header("authorization"));
        EXPECT_FALSE(request.has_header("cookie"));
    }
}

TEST_F(core_http_client, odd_but_readable_locations_are_followed_by_every_method) {
    const auto client = make_client(1);
    const auto locations = odd_locations(server);
    for (std::size_t location = 0; location < locations.size(); ++location) {
        for (const http::method method :
             {http::method::get, http::method::post, http::method::put, http::method::del}) {
            for (const std::string body : {"", "{}"}) {
                SCOPED_TRACE(std::string(http::to_string(method)) + " location " + locations[location].first +
                             " body " + body);
                const http::result result =
                    client->perform_request(method, "/odd-location/" + std::to_string(location), body);
                EXPECT_EQ(result.status_code(), 200);
                EXPECT_EQ(text_of(result), std::string(http::to_string(method)) + " " + locations[location].second +
                                               (body.empty() ? "" : " " + body));
            }
        }
    }
}

// Every answer of the loop takes 400 ms: the limit of 1 s ends the request at its third redirect
// at the latest, however the machine is loaded.
TEST_F(core_http_client, followed_redirects_share_the_time_limit_of_their_request) {
    const auto client = make_client(1, {}, 1s);
    for (const http::method method : {http::method::get, http::method::post, http::method::put, http::method::del}) {
        SCOPED_TRACE(http::to_string(method));
        const std::size_t before = server.request_count();
        const http::result late = client->perform_request(method, "/slow-redirect", "{}");
        EXPECT_FALSE(late.status_code());
        EXPECT_EQ(late.error(), failed_prefix + "Timeout was reached");
        EXPECT_LE(server.request_count() - before, 3u);
    }
}

// The first hop answers after 1 s and the next one after 1.5 s: together beyond the limit of 2 s,
// each within it. Given a whole limit of its own, the next hop would succeed.
TEST_F(core_http_client, the_next_hop_of_a_redirect_gets_what_is_left_of_the_time_limit) {
    const auto client = make_client(8, {}, 2s);
    std::map<std::string, http::result> results;
    std::vector<async_operation_handle<http::result>::ptr> handles;
    for (const http::method method : {http::method::get, http::method::post, http::method::put, http::method::del}) {
        for (const std::string body : {"", "{}"}) {
            const std::string name = std::string(http::to_string(method)) + " body " + body;
            handles.push_back(client->perform_async_request(method, "/slow-hop", body, [&, name](http::result _result) {
                results.emplace(name, std::move(_result));
            }));
        }
    }
    ASSERT_TRUE(run_until([&] { return results.size() == handles.size(); }));
    for (const auto& [name, result] : results) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(result.status_code());
        EXPECT_EQ(result.error(), failed_prefix + "Timeout was reached");
    }
}

TEST_F(core_http_client, transport_failures_give_only_an_error_text) {
    unsigned short closed_port = 0;
    {
        boost::asio::io_context io_context;
        boost::asio::ip::tcp::acceptor acceptor(
            io_context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        closed_port = acceptor.local_endpoint().port();
    }
    const auto refused = loop->create_http_client("http://127.0.0.1:" + std::to_string(closed_port), 10s, {}, 1);
    const http::result refusal = refused->perform_request(http::method::get, "/");
    EXPECT_FALSE(refusal.status_code());
    EXPECT_FALSE(refusal.data());
    EXPECT_EQ(refusal.error(), failed_prefix + "Couldn't connect to server");

    const auto hasty = make_client(1, {}, 1s);
    const http::result late = hasty->perform_request(http::method::get, "/slow");
    EXPECT_FALSE(late.status_code());
    EXPECT_FALSE(late.data());
    EXPECT_EQ(late.error(), failed_prefix + "Timeout was reached");
    const http::result async_late = deliver(*hasty, http::method::get, "/slow");
    EXPECT_EQ(async_late.error(), failed_prefix + "Timeout was reached");
}

// libcurl raises no SIGPIPE guard of its own under CURLOPT_NOSIGNAL, and a TLS write to a peer
// that went away would otherwise end the process.
TEST_F(core_http_client, a_client_leaves_writes_to_a_closed_peer_to_fail_as_errors) {
    const auto client = make_client(1);
    struct sigaction disposition {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &disposition), 0);
    EXPECT_EQ(disposition.sa_handler, SIG_IGN);
}

TEST_F(core_http_client, disabled_methods_are_answered_locally_and_never_sent) {
    const auto client = make_client(2, {http::method::post, http::method::del, http::method::post});
    const http::result blocking = client->perform_request(http::method::post, "/posted", "{\"a\":1}");
    EXPECT_EQ(blocking.status_code(), 200);
    EXPECT_EQ(data_of(blocking), std::string());
    const http::result async = deliver(*client, http::method::del, "/deleted");
    EXPECT_EQ(async.status_code(), 200);
    EXPECT_EQ(data_of(async), std::string());
    EXPECT_TRUE(client->perform_request(http::method::get, "/sent").ok());
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/sent");
}

TEST_F(core_http_client, asynchronous_results_arrive_on_the_main_loop) {
    const auto client = make_client(10);
    std::map<int, std::string> received;
    std::set<std::thread::id> delivery_threads;
    std::vector<async_operation_handle<http::result>::ptr> handles;
    for (int i = 0; i < 200; ++i) {
        handles.push_back(client->perform_async_request(http::method::put, "/n/" + std::to_string(i),
                                                        "{\"n\":" + std::to_string(i) + "}",
                                                        [&, i](http::result _result) {
                                                            received[i] = std::move(_result).data().value_or("no data");
                                                            delivery_threads.insert(std::this_thread::get_id());
                                                        }));
    }
    ASSERT_TRUE(run_until([&] { return received.size() == 200; }));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(received[i], "PUT /n/" + std::to_string(i) + " {\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(delivery_threads, std::set<std::thread::id>{std::this_thread::get_id()});
    for (const auto& handle : handles)
        EXPECT_TRUE(handle->is_complete());
    // At most one connection per worker thread.
    EXPECT_LE(server.accepts(), 10u);
}

TEST_F(core_http_client, sequential_requests_reuse_one_connection_per_thread) {
    const auto client = make_client(4);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(client->perform_request(http::method::get, "/seq").ok());
    EXPECT_EQ(server.accepts(), 1u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(deliver(*client, http::method::get, "/async-seq").ok());
    EXPECT_LE(server.accepts(), 4u);
    EXPECT_EQ(server.request_count(), 2000u);
}

TEST_F(core_http_client, released_handles_are_skipped_or_dropped) {
    const auto client = make_client(1);
    int calls = 0;
    auto running = client->perform_async_request(http::method::get, "/hold", [&](http::result) { ++calls; });
    ASSERT_TRUE(server.wait_for_requests(1));
    // The only worker is busy: this one waits in the queue and is released there.
    auto queued = client->perform_async_request(http::method::get, "/abandoned", [&](http::result) { ++calls; });
    queued.reset();
    // Released while it runs: sent, and its result dropped.
    running.reset();
    held.open();
    const http::result after = deliver(*client, http::method::get, "/after");
    EXPECT_EQ(text_of(after), "GET /after");
    run_until([] { return true; });
    EXPECT_EQ(calls, 0);
    std::vector<std::string> targets;
    for (const http_request& request : server.requests())
        targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/hold", "/after"}));
}

TEST_F(core_http_client, a_failing_request_is_reported_and_its_worker_goes_on) {
    const auto client = make_client(1);
    const auto bad_method = static_cast<http::method>(9);
    const http::result failed = deliver(*client, bad_method, "/never");
    EXPECT_FALSE(failed.status_code());
    EXPECT_EQ(failed.error(), std::string("Unknown enumeration value"));
    // The single worker is still there.
    EXPECT_TRUE(deliver(*client, http::method::get, "/still").ok());
    EXPECT_EQ(server.request_count(), 1u);

    try {
        client->perform_request(bad_method, "/never");
        ADD_FAILURE() << "no exception";
    } catch (const exception& e) {
        EXPECT_EQ(e.get_string_error(), "Unknown enumeration value");
        EXPECT_NE(std::string(e.what()).find("include/core/http/method"), std::string::npos) << e.what();
    }
    EXPECT_THROW(http::to_string(http::method::_count), exception);
    EXPECT_STREQ(http::to_string(http::method::del), "DELETE");
}

TEST_F(core_http_client, cookies_set_by_one_request_are_sent_by_the_next) {
    const auto client = make_client(2);
    // A request in progress on another thread holds one easy handle, so the cookie is set through
    // a second one and read back through the first.
    std::thread holder([&] { client->perform_request(http::method::get, "/hold"); });
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(text_of(client->perform_request(http::method::get, "/set-cookie")), "set");
    held.open();
    holder.join();
    EXPECT_EQ(text_of(client->perform_request(http::method::get, "/check")), "GET /check session=s3cr3t");
    EXPECT_EQ(text_of(deliver(*client, http::method::get, "/async-check")), "GET /async-check session=s3cr3t");
    // Another client has a store of its own.
    EXPECT_EQ(text_of(make_client(1)->perform_request(http::method::get, "/other")), "GET /other");
}

TEST_F(core_http_client, the_short_factory_gives_ten_workers_and_no_disabled_method) {
    const auto client = loop->create_http_client(server.base_address(), 10s);
    int delivered = 0;
    std::vector<async_operation_handle<http::result>::ptr> handles;
    for (int i = 0; i < 11; ++i)
        handles.push_back(client->perform_async_request(http::method::post, "/hold/" + std::to_string(i), "{}",
                                                        [&](http::result _result) { delivered += _result.ok(); }));
    ASSERT_TRUE(server.wait_for_requests(10));
    // Every worker is held: the eleventh request waits in the queue.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.request_count(), 10u);
    held.open();
    ASSERT_TRUE(run_until([&] { return delivered == 11; }));
    EXPECT_EQ(server.request_count(), 11u);
}

TEST_F(core_http_client, restart_sends_the_same_request_again_while_the_client_lives) {
    auto client = make_client(2);
    std::vector<std::string> results;
    held.open();
    const auto handle =
        client->perform_async_request(http::method::post, "/hold-again", "{\"k\":\"v\"}",
                                      [&](http::result _result) { results.push_back(text_of(_result)); });
    ASSERT_TRUE(run_until([&] { return results.size() == 1; }));
    // Held by the server, so that the second run cannot have completed yet when it is asked.
    held.close();
    handle->restart();
    EXPECT_FALSE(handle->is_complete());
    ASSERT_TRUE(server.wait_for_requests(2));
    held.open();
    ASSERT_TRUE(run_until([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[0], "POST /hold-again {\"k\":\"v\"}");
    EXPECT_EQ(server.request_count(), 2u);

    client.reset();
    handle->restart();
    ASSERT_TRUE(run_until([&] { return results.size() == 3; }));
    EXPECT_EQ(results[2], "The HTTP client no longer exists");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(core_http_client, destruction_finishes_running_and_queued_requests) {
    auto client = make_client(1);
    std::vector<std::string> results;
    const auto save = [&](http::result _result) { results.push_back(text_of(_result)); };
    const auto running = client->perform_async_request(http::method::get, "/linger", save);
    ASSERT_TRUE(server.wait_for_requests(1));
    const auto queued = client->perform_async_request(http::method::get, "/queued", save);
    client.reset();
    EXPECT_EQ(server.request_count(), 2u);
    ASSERT_TRUE(run_until([&] { return results.size() == 2; }));
    EXPECT_EQ(results, (std::vector<std::string>{"GET /linger", "GET /queued"}));
}
