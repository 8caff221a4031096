#include <core/impl/zmq/message_stream_zmq_raw.hpp>

#include <boost/asio/error.hpp>

#include <algorithm>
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
        subscription_impl(std::weak_ptr<topics> _topics, topics::entry& _entry,
                          std::shared_ptr<message_stream::callback> _callback)
            : m_topics(std::move(_topics)), m_entry(_entry), m_callback(std::move(_callback)) {}
        // Its entry goes at once: a topic holds only what its live subscriptions need.
        ~subscription_impl() override {
            if (const std::shared_ptr<topics> owner = m_topics.lock())
                owner->remove(m_entry, m_callback);
        }

    private:
        std::weak_ptr<topics> m_topics;
        // Valid while the topics are.
        topics::entry& m_entry;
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
    // Made first, so that a failing add leaves no entry behind without its subscription.
    auto subscription = std::make_unique<subscription_impl>(m_topics, *entry, owned);
    m_topics->add(*entry, owned);
    return subscription;
}

std::size_t message_stream_zmq_raw::held_callbacks() const { return m_topics->held_callbacks(); }

std::size_t message_stream_zmq_raw::looked_up_topics() const { return m_topics->looked_up(); }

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
        self->process_message(_frame.view());
    });
}

void message_stream_zmq_raw::process_message(boost::string_view _frame) {
    if (const callbacks_vector* const callbacks = m_topics->find(_frame))
        call_callbacks(*callbacks, _frame);
}

void message_stream_zmq_raw::call_callbacks(const callbacks_vector& _callbacks, boost::string_view _frame) {
    // A stable copy: a callback may subscribe to this very topic; the new one gets the next frame.
    const callbacks_vector current = _callbacks;
    for (const std::weak_ptr<message_stream::callback>& weak_callback : current) {
        // Held through the call, so that a callback ending its own subscription finishes safely.
        if (const std::shared_ptr<message_stream::callback> callback = weak_callback.lock())
            (*callback)(_frame);
    }
}

std::size_t message_stream_zmq_raw::topic_hash::operator()(boost::string_view _text) const noexcept {
    return std::hash<std::string_view>()(std::string_view(_text.data(), _text.size()));
}

std::pair<message_stream_zmq_raw::topics::entry*, bool> message_stream_zmq_raw::topics::find_or_make(
    boost::string_view _topic) {
    const auto found = m_entries.find(_topic);
    if (found != m_entries.end())
        return {&*found, false};
    return {&*m_entries.try_emplace(std::string(_topic)).first, true};
}

void message_stream_zmq_raw::topics::forget(const entry& _entry) noexcept { m_entries.erase(_entry.first); }

void message_stream_zmq_raw::topics::add(entry& _entry, const std::shared_ptr<message_stream::callback>& _callback) {
    callbacks_vector& callbacks = _entry.second;
    callbacks.push_back(_callback);
    if (callbacks.size() > 1)
        return;
    try {
        ++m_live_lengths[_entry.first.size()];
    } catch (...) {
        callbacks.clear();
        throw;
    }
}

void message_stream_zmq_raw::topics::remove(entry& _entry,
                                            const std::shared_ptr<message_stream::callback>& _callback) noexcept {
    callbacks_vector& callbacks = _entry.second;
    // Found by owner, not by expiry: a dispatch may hold the callback while it ends its own subscription.
    const auto position =
        std::find_if(callbacks.begin(), callbacks.end(), [&](const std::weak_ptr<message_stream::callback>& _slot) {
            return !_slot.owner_before(_callback) && !_callback.owner_before(_slot);
        });
    if (position == callbacks.end())
        return;
    callbacks.erase(position);
    if (!callbacks.empty())
        return;
    // The topic stays subscribed, and keeps its entry for that, but nothing more.
    callbacks_vector().swap(callbacks);
    const auto length = m_live_lengths.find(_entry.first.size());
    if (--length->second == 0)
        m_live_lengths.erase(length);
}

const message_stream_zmq_raw::callbacks_vector* message_stream_zmq_raw::topics::find(boost::string_view _frame) {
    for (const auto& [length, count] : m_live_lengths) {
        if (length > _frame.size())
            break;
        ++m_looked_up;
        const auto position = m_entries.find(_frame.substr(0, length));
        // A topic of this length whose subscriptions all ended serves nobody: the next one is taken.
        if (position != m_entries.end() && !position->second.empty())
            return &position->second;
    }
    return nullptr;
}

std::size_t message_stream_zmq_raw::topics::held_callbacks() const {
    std::size_t held = 0;
    for (const auto& [topic, callbacks] : m_entries)
        held += callbacks.size();
    return held;
}

} // namespace qvd::libs::core
