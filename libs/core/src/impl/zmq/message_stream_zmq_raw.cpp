#include <core/impl/zmq/message_stream_zmq_raw.hpp>

#include <boost/asio/error.hpp>

#include <string_view>
#include <utility>

namespace qvd::libs::core {

message_stream_zmq_raw::message_stream_zmq_raw(boost::asio::io_context& _io_context, const component_logger& _logger,
                                               const std::string& _address)
    : m_topics(std::make_shared<topics>()), m_socket(_io_context, ZMQ_SUB), m_logger(_logger) {
    // It sends nothing but subscriptions: none is worth waiting for when it closes.
    m_socket.set_option(ZMQ_LINGER, 0);
    // ZeroMQ drops a subscription that finds the send queue full, also when it sends them all
    // again to a publisher that comes back: unbounded, the queue holds only subscriptions.
    m_socket.set_option(ZMQ_SNDHWM, 0);
    m_socket.connect(_address);
    setup_receive();
}

message_stream_zmq_raw::~message_stream_zmq_raw() {
    const boost::system::error_code error = m_socket.cancel();
    if (error)
        m_logger.log_error(error, QVD_SOURCE_LOCATION);
}

message_stream::subscription::ptr message_stream_zmq_raw::subscribe(boost::string_view _topic, callback _callback) {
    class subscription_impl : public subscription {
    public:
        subscription_impl(std::weak_ptr<topics> _topics, topics::entry& _entry, callbacks_list::iterator _position,
                          std::shared_ptr<message_stream::callback> _callback)
            : m_topics(std::move(_topics)), m_entry(_entry), m_position(_position), m_callback(std::move(_callback)) {}
        // Its entry goes at once, on whatever thread it ends: a topic holds only what its live
        // subscriptions need. The callback goes after it, or after a call of it that is running.
        ~subscription_impl() override {
            if (const std::shared_ptr<topics> owner = m_topics.lock())
                owner->remove(m_entry, m_position);
        }

    private:
        std::weak_ptr<topics> m_topics;
        // Valid while the topics are.
        topics::entry& m_entry;
        const callbacks_list::iterator m_position;
        // The stream holds only a weak pointer to it.
        std::shared_ptr<message_stream::callback> m_callback;
    };

    const auto [entry, made] = m_topics->find_or_make(_topic);
    if (made) {
        try {
            m_socket.set_option(ZMQ_SUBSCRIBE, _topic.data(), _topic.size());
        } catch (...) {
            // Not left unsubscribed, so that a later subscribe tries again.
            m_topics->forget(*entry);
            throw;
        }
    }
    const auto owned = std::make_shared<message_stream::callback>(std::move(_callback));
    const callbacks_list::iterator position = m_topics->add(*entry, owned);
    try {
        return std::make_unique<subscription_impl>(m_topics, *entry, position, owned);
    } catch (...) {
        m_topics->remove(*entry, position);
        throw;
    }
}

std::size_t message_stream_zmq_raw::held_callbacks() const { return m_topics->held_callbacks(); }

std::size_t message_stream_zmq_raw::looked_up_topics() const { return m_topics->looked_up(); }

std::size_t message_stream_zmq_raw::removal_steps() const { return m_topics->removal_steps(); }

void message_stream_zmq_raw::setup_receive() {
    const component_logger* const logger = &m_logger;
    const std::weak_ptr<topics> weak_topics = m_topics;
    message_stream_zmq_raw* const self = this;
    m_socket.async_receive([logger, weak_topics, self](const boost::system::error_code& _error, zmq::message& _frame) {
        if (_error) {
            if (_error != boost::asio::error::operation_aborted)
                logger->log_error(_error, QVD_SOURCE_LOCATION);
            return;
        }
        // Holds the topics through the dispatch, even when a callback destroys the stream.
        const std::shared_ptr<topics> held = weak_topics.lock();
        if (!held)
            return;
        self->setup_receive();
        held->dispatch(_frame.view());
    });
}

std::size_t message_stream_zmq_raw::topic_hash::operator()(boost::string_view _text) const noexcept {
    return std::hash<std::string_view>()(std::string_view(_text.data(), _text.size()));
}

std::pair<message_stream_zmq_raw::topics::entry*, bool> message_stream_zmq_raw::topics::find_or_make(
    boost::string_view _topic) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(_topic);
    if (found != m_entries.end())
        return {&*found, false};
    return {&*m_entries.try_emplace(std::string(_topic)).first, true};
}

void message_stream_zmq_raw::topics::forget(const entry& _entry) noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(_entry.first);
}

message_stream_zmq_raw::callbacks_list::iterator message_stream_zmq_raw::topics::add(
    entry& _entry, const std::shared_ptr<message_stream::callback>& _callback) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    callbacks_list& callbacks = _entry.second;
    const auto position = callbacks.insert(callbacks.end(), _callback);
    if (callbacks.size() > 1)
        return position;
    try {
        ++m_live_lengths[_entry.first.size()];
    } catch (...) {
        callbacks.erase(position);
        throw;
    }
    return position;
}

void message_stream_zmq_raw::topics::remove(entry& _entry, callbacks_list::iterator _position) noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    callbacks_list& callbacks = _entry.second;
    // A dispatch holds copies of the entries it calls: this one may go while it runs.
    callbacks.erase(_position);
    ++m_removal_steps;
    if (!callbacks.empty())
        return;
    // The topic stays subscribed, and keeps its entry for that, but its length no longer counts.
    const auto length = m_live_lengths.find(_entry.first.size());
    if (--length->second == 0)
        m_live_lengths.erase(length);
}

void message_stream_zmq_raw::topics::dispatch(boost::string_view _frame) {
    // A callback that receives a frame itself, running the loop, finds the spare taken.
    callbacks_vector current = std::move(m_spare);
    find(_frame, current);
    // Each is held through its call, so that a callback ending its own subscription finishes
    // safely; one ended since the copy, here or on another thread, is not called.
    for (const std::weak_ptr<message_stream::callback>& weak_callback : current)
        if (const std::shared_ptr<message_stream::callback> callback = weak_callback.lock())
            (*callback)(_frame);
    current.clear();
    m_spare = std::move(current);
}

void message_stream_zmq_raw::topics::find(boost::string_view _frame, callbacks_vector& _callbacks) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [length, count] : m_live_lengths) {
        if (length > _frame.size())
            break;
        ++m_looked_up;
        const auto position = m_entries.find(_frame.substr(0, length));
        // A topic of this length whose subscriptions all ended serves nobody: the next one is taken.
        if (position != m_entries.end() && !position->second.empty()) {
            // A stable copy: a callback may subscribe to this very topic; the new one gets the next frame.
            _callbacks.assign(position->second.begin(), position->second.end());
            return;
        }
    }
}

std::size_t message_stream_zmq_raw::topics::held_callbacks() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t held = 0;
    for (const auto& [topic, callbacks] : m_entries)
        held += callbacks.size();
    return held;
}

std::size_t message_stream_zmq_raw::topics::looked_up() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_looked_up;
}

std::size_t message_stream_zmq_raw::topics::removal_steps() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_removal_steps;
}

} // namespace qvd::libs::core
