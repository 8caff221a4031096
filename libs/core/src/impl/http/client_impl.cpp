#include <core/impl/http/client_impl.hpp>

#include <core/async_operation_handle_impl.hpp>
#include <core/constants.hpp>
#include <core/exception.hpp>
#include <core/impl/broken_pipes.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace qvd::libs::core::http {

namespace {

// Collects the response body; no exception may cross libcurl.
std::size_t append_body(char* _data, std::size_t _size, std::size_t _count, void* _body) noexcept {
    const std::size_t bytes = _size * _count;
    try {
        static_cast<std::string*>(_body)->append(_data, bytes);
        return bytes;
    } catch (...) {
        // A short count makes libcurl fail the transfer with a write error.
        return 0;
    }
}

struct curl_slist_deleter {
    void operator()(curl_slist* _list) const { curl_slist_free_all(_list); }
};

// Returns a taken easy handle to its pool when the request ends in any way.
class easy_handle_lease {
public:
    easy_handle_lease(easy_handle_pool& _pool, CURL* _handle) : m_pool(_pool), m_handle(_handle) {}
    ~easy_handle_lease() { m_pool.give_back(m_handle); }
    easy_handle_lease(const easy_handle_lease&) = delete;
    easy_handle_lease& operator=(const easy_handle_lease&) = delete;

private:
    easy_handle_pool& m_pool;
    CURL* m_handle;
};

// Redirects followed for one request, as libcurl's own limit.
constexpr long max_redirects = 10;

result failure(CURLcode _code) { return result(std::string("curl_easy_perform failed:") + curl_easy_strerror(_code)); }

// The whole-transfer limit of a request as libcurl takes CURLOPT_TIMEOUT: 0, and the counts it
// refuses (negative ones and those beyond what it holds in milliseconds), mean none.
std::chrono::milliseconds transfer_limit(std::chrono::seconds _timeout) {
    if (_timeout.count() <= 0 || _timeout.count() > std::numeric_limits<int>::max() / 1000)
        return std::chrono::milliseconds::zero();
    return _timeout;
}

struct curl_url_deleter {
    void operator()(CURLU* _url) const { curl_url_cleanup(_url); }
};

// The scheme a Location begins with, in lower case: a letter, then letters, digits, "+", "-" or
// ".", then ":". Empty when it begins with none.
std::string scheme_of(const char* _location) {
    const auto letter = [](char _c) { return (_c >= 'a' && _c <= 'z') || (_c >= 'A' && _c <= 'Z'); };
    std::string scheme;
    for (const char* c = _location; *c != '\0'; ++c) {
        if (*c == ':')
            return scheme;
        const bool allowed = letter(*c) || (!scheme.empty() && ((*c >= '0' && *c <= '9') || std::strchr("+-.", *c)));
        if (!allowed)
            return std::string();
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    return std::string();
}

// A byte that libcurl never takes in an address.
bool has_control_byte(const char* _location) {
    for (const char* c = _location; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return true;
    return false;
}

// Why a redirect's target, as libcurl gives it, is not followed; CURLE_OK when it is. Another
// scheme than http and https is refused for that, also one without "//" after it (mailto:,
// data:, urn:), which libcurl's parser cannot read; a Location that cannot be read at all comes
// back as it was sent and fails with the reason libcurl gives for a bad address.
CURLcode refused_redirect(const char* _location) {
    const std::unique_ptr<CURLU, curl_url_deleter> url(curl_url());
    if (url == nullptr)
        return CURLE_OUT_OF_MEMORY;
    if (curl_url_set(url.get(), CURLUPART_URL, _location, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        if (has_control_byte(_location))
            return CURLE_URL_MALFORMAT;
        const std::string scheme = scheme_of(_location);
        return scheme.empty() || scheme == "http" || scheme == "https" ? CURLE_URL_MALFORMAT
                                                                       : CURLE_UNSUPPORTED_PROTOCOL;
    }
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return CURLE_URL_MALFORMAT;
    // Given in lower case.
    const bool http = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    curl_free(scheme);
    return http ? CURLE_OK : CURLE_UNSUPPORTED_PROTOCOL;
}

// A count below 1 would leave every asynchronous request unsent, or ask for billions of threads.
std::size_t worker_thread_count(int _num_threads) {
    QVD_CHECK(_num_threads >= 1);
    return static_cast<std::size_t>(_num_threads);
}

// The message of the exception in flight, without its location.
std::string current_exception_message() {
    try {
        throw;
    } catch (const exception& e) {
        return e.get_string_error();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

} // namespace

client_impl::client_impl(events_loop& _main_events_loop, core& _core, const component_logger& _logger,
                         const std::string& _address, std::chrono::seconds _timeout,
                         const std::vector<method>& _disabled_methods, int _num_threads)
    : m_main_events_loop(_main_events_loop), m_logger(_logger), m_address(_address), m_timeout(_timeout),
      m_disabled_methods(_disabled_methods.begin(), _disabled_methods.end()), m_shared_curl_data(),
      m_alive(std::make_shared<const bool>(true)),
      m_worker_events_loop(_core.create_events_loop("http_client::worker")),
      m_worker_events_loop_work(m_worker_events_loop->create_work()),
      m_worker_thread_pool(worker_thread_count(_num_threads)) {
    ignore_broken_pipes();
    try {
        for (int i = 0; i < _num_threads; ++i)
            boost::asio::post(m_worker_thread_pool, [this] {
                // A thread-pool job must not throw: that would end the process.
                m_worker_events_loop->run_catch_exceptions(QVD_SOURCE_LOCATION);
            });
    } catch (...) {
        // No destructor runs for a client that failed here: stop the threads already running.
        stop_workers();
        throw;
    }
}

client_impl::~client_impl() { stop_workers(); }

void client_impl::stop_workers() noexcept {
    m_worker_events_loop_work.reset();
    m_worker_events_loop->stop();
    m_worker_thread_pool.join();
}

result client_impl::perform_request(method _method, boost::string_view _address) {
    return perform_request(_method, _address, boost::string_view());
}

result client_impl::perform_request(method _method, boost::string_view _address, boost::string_view _body) {
    return perform_request_impl(_method, _address, _body);
}

async_operation_handle<result>::ptr client_impl::perform_async_request(method _method, std::string _address,
                                                                       callback _callback) {
    return perform_async_request(_method, std::move(_address), std::string(), std::move(_callback));
}

async_operation_handle<result>::ptr client_impl::perform_async_request(method _method, std::string _address,
                                                                       std::string _body, callback _callback) {
    return perform_async_request_impl(_method, std::move(_address), std::move(_body), std::move(_callback));
}

async_operation_handle<result>::ptr client_impl::perform_async_request(method _method, std::string _address,
                                                                       std::string _body) {
    return perform_async_request_impl(_method, std::move(_address), std::move(_body), callback());
}

result client_impl::perform_request_impl(method _method, boost::string_view _address, boost::string_view _body) const {
    // A handle is used by one thread at a time and keeps its connections for the next request.
    CURL* curl_handle = m_easy_handles.take();
    const bool created = curl_handle == nullptr;
    if (created)
        curl_handle = curl_easy_init();
    QVD_CHECK(curl_handle != NULL);
    const easy_handle_lease lease(m_easy_handles, curl_handle);
    if (created)
        set_client_options(curl_handle);

    std::unique_ptr<curl_slist, curl_slist_deleter> headers;
    if (!_body.empty()) {
        headers.reset(curl_slist_append(nullptr, "content-type: application/json"));
        QVD_CHECK(headers != nullptr);
    } else if (_method == method::post) {
        // An empty POST names no type; libcurl would otherwise call its body a form.
        headers.reset(curl_slist_append(nullptr, "Content-Type:"));
        QVD_CHECK(headers != nullptr);
    }

    const char* const method_name = to_string(_method);
    // Every redirect is followed here, hop by hop, each with what is left of the request's limit:
    // libcurl, following a redirect to another server itself, notices the limit only at its next
    // look at the clock, up to a second late. A GET and a POST without a body are sent as
    // libcurl's own methods; the others are named.
    const bool own_method = _body.empty() && (_method == method::get || _method == method::post);
    // 301 and 302 turn a POST into a GET, as libcurl does where it follows them.
    bool posting = _method == method::post;

    // Undoes the method and the body of the handle's previous request; no pointer to an earlier
    // body is left in the handle.
    curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl_handle, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl_handle, CURLOPT_HTTPGET, 1L);
    if (_method == method::post)
        curl_easy_setopt(curl_handle, CURLOPT_POST, 1L);
    if (_method == method::post || !_body.empty()) {
        curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(_body.size()));
        // Never null: libcurl would then read the body from standard input.
        curl_easy_setopt(curl_handle, CURLOPT_POSTFIELDS, _body.empty() ? "" : _body.data());
    }
    if (!own_method)
        curl_easy_setopt(curl_handle, CURLOPT_CUSTOMREQUEST, method_name);
    const std::chrono::milliseconds limit = transfer_limit(m_timeout);
    curl_easy_setopt(curl_handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    const auto start = std::chrono::steady_clock::now();

    std::string body;
    curl_easy_setopt(curl_handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl_handle, CURLOPT_WRITEDATA, &body);

    std::string url;
    url.reserve(m_address.size() + _address.size());
    url.append(m_address).append(_address.data(), _address.size());
    curl_easy_setopt(curl_handle, CURLOPT_URL, url.c_str());

    if (m_disabled_methods.count(_method) != 0)
        return result(std::move(body), 200);

    for (long redirects = 0;; ++redirects) {
        const CURLcode code = curl_easy_perform(curl_handle);
        if (code != CURLE_OK)
            return failure(code);

        long status = 200;
        curl_easy_getinfo(curl_handle, CURLINFO_RESPONSE_CODE, &status);
        const char* location = nullptr;
        curl_easy_getinfo(curl_handle, CURLINFO_REDIRECT_URL, &location);
        if (location == nullptr)
            return result(std::move(body), static_cast<int>(status));

        // The limits libcurl sets where it follows redirects itself.
        if (redirects == max_redirects)
            return failure(CURLE_TOO_MANY_REDIRECTS);
        if (const CURLcode refused = refused_redirect(location); refused != CURLE_OK)
            return failure(refused);
        if (limit != std::chrono::milliseconds::zero()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                limit - (std::chrono::steady_clock::now() - start));
            if (left <= std::chrono::milliseconds::zero())
                return failure(CURLE_OPERATION_TIMEDOUT);
            curl_easy_setopt(curl_handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        curl_easy_setopt(curl_handle, CURLOPT_URL, location);
        body.clear();
        // See Other, and a POST's 301 and 302: the answer is fetched with a GET without a body.
        if (status == 303 || (posting && (status == 301 || status == 302))) {
            curl_easy_setopt(curl_handle, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(curl_handle, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(curl_handle, CURLOPT_HTTPGET, 1L);
            posting = false;
        }
        // Any other redirect repeats the method and the body at the new address.
    }
}

void client_impl::set_client_options(CURL* _curl_handle) const {
    curl_easy_setopt(_curl_handle, CURLOPT_USERAGENT, constants::project_name.c_str());
    curl_easy_setopt(_curl_handle, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(_curl_handle, CURLOPT_CONNECTTIMEOUT, 10L);
    // Redirects are followed by the client, hop by hop.
    curl_easy_setopt(_curl_handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(_curl_handle, CURLOPT_SHARE, m_shared_curl_data.get_ptr());
    // The shared cookie store is used only with the cookie engine on. Set once per handle, which
    // is never reset: curl_easy_reset leaks this setting in libcurl 7.88.
    curl_easy_setopt(_curl_handle, CURLOPT_COOKIEFILE, "");
    // Time limits must not use signals on worker threads.
    curl_easy_setopt(_curl_handle, CURLOPT_NOSIGNAL, 1L);
}

result client_impl::perform_request_on_worker(method _method, boost::string_view _address,
                                              boost::string_view _body) const {
    try {
        return perform_request_impl(_method, _address, _body);
    } catch (...) {
        return result(current_exception_message());
    }
}

async_operation_handle<result>::ptr client_impl::perform_async_request_impl(method _method, std::string _address,
                                                                            std::string _body,
                                                                            callback _callback) const {
    auto request = std::allocate_shared<const async_request>(
        small_object_pool::allocator<async_request>(), async_request{_method, std::move(_address), std::move(_body)});
    auto start =
        small_object_pool::make_pooled([this, alive = std::weak_ptr<const bool>(m_alive), request = std::move(request)](
                                           handle_impl::ptr _self, std::weak_ptr<handle_impl> _weak) {
            if (alive.expired()) {
                // A handle restarted after its client ended: nothing can send the request.
                _self->return_result(result("The HTTP client no longer exists"));
                return;
            }
            // Queued on the worker loop's io_context as events_loop::post does, as a move-only job.
            boost::asio::post(m_worker_events_loop->get_io_context(), worker_job{this, std::move(_weak), request});
        });
    const auto handle = handle_impl::create(m_main_events_loop, std::move(start));
    // Stored before the start, so that no delivery can race with it whatever thread runs the loop.
    if (_callback)
        handle->set_callback(std::move(_callback));
    handle->start();
    return handle;
}

void client_impl::worker_job::operator()() const {
    // Abandoned before a worker took it: never sent.
    if (handle.expired())
        return;
    result outcome = owner->perform_request_on_worker(request->request_method, request->address, request->body);
    if (const auto receiver = handle.lock())
        receiver->return_result(std::move(outcome));
}

} // namespace qvd::libs::core::http
