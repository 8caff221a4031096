#pragma once

#include <core/logger.hpp>
#include <core/message_stream.hpp>
#include <core/zmq/asio_socket.hpp>

#include <boost/unordered/unordered_map.hpp>
#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace qvd::libs::core {

// A ZeroMQ SUB socket handing each frame over whole to the callbacks of its topic.
class message_stream_zmq_raw : public message_stream {
public:
    // Connects to the publisher at _address; throws boost::system::system_error.
    message_stream_zmq_raw(boost::asio::io_context& _io_context, const component_logger& _logger,
                           const std::string& _address);
    ~message_stream_zmq_raw() override;

    subscription::ptr subscribe(boost::string_view _topic, callback _callback) override;

    // The callbacks held for live subscriptions, over every topic.
    std::size_t held_callbacks() const;
    // The topics looked up to find the receivers of the frames so far.
    std::size_t looked_up_topics() const;
    // The entries of a topic's callbacks visited to take ended subscriptions out, so far.
    std::size_t removal_steps() const;

private:
    // In the order of subscription; the subscriptions own the callbacks. A list, so that an
    // ending subscription takes its own entry out without looking for it.
    using callbacks_list = std::list<std::weak_ptr<message_stream::callback>>;
    // The callbacks of one frame, taken while the topics are locked and called after.
    using callbacks_vector = std::vector<std::weak_ptr<message_stream::callback>>;

    // Hashes a topic and a part of a frame alike, so that frames are looked up without a copy.
    struct topic_hash {
        using is_transparent = void;
        std::size_t operator()(boost::string_view _text) const noexcept;
    };
    using topic_equal = std::equal_to<>;

    // Every topic subscribed on the socket, which stays so for the stream's life, with the
    // callbacks of its live subscriptions. Shared with the receive in flight and with the
    // subscriptions, which take their own entries out when they end, on any thread: every
    // operation locks.
    class topics {
    public:
        using entry = std::pair<const std::string, callbacks_list>;

        // The entry of _topic, made when there was none, and whether it was made. An entry stays
        // in place for the stream's life.
        std::pair<entry*, bool> find_or_make(boost::string_view _topic);
        // Undoes the making of an entry that has no callbacks yet.
        void forget(const entry& _entry) noexcept;
        callbacks_list::iterator add(entry& _entry, const std::shared_ptr<message_stream::callback>& _callback);
        void remove(entry& _entry, callbacks_list::iterator _position) noexcept;
        // Calls the callbacks of the first topic with live subscriptions that begins _frame, in
        // subscription order; a callback whose subscription ended meanwhile is skipped.
        void dispatch(boost::string_view _frame);
        std::size_t held_callbacks() const;
        std::size_t looked_up() const;
        std::size_t removal_steps() const;

    private:
        // Of the topics that begin _frame, the shortest sorts first; none when no live one does.
        void find(boost::string_view _frame, callbacks_vector& _callbacks);

        mutable std::mutex m_mutex;
        boost::unordered_map<std::string, callbacks_list, topic_hash, topic_equal> m_entries;
        // How many topics with live subscriptions have each length: only the frame's beginnings of
        // these lengths are looked up.
        std::map<std::size_t, std::size_t> m_live_lengths;
        std::size_t m_looked_up = 0;
        std::size_t m_removal_steps = 0;
        // Kept from one frame to the next on the receiving thread, so that a frame allocates nothing.
        callbacks_vector m_spare;
    };

    void setup_receive();

    std::shared_ptr<topics> m_topics;
    zmq::asio_socket m_socket;
    const component_logger& m_logger;
};

} // namespace qvd::libs::core
