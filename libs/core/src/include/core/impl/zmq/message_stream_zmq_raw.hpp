#pragma once

#include <core/logger.hpp>
#include <core/message_stream.hpp>
#include <core/zmq/asio_socket.hpp>

#include <boost/unordered/unordered_map.hpp>
#include <boost/utility/string_view.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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

private:
    // In the order of subscription; the subscriptions own the callbacks.
    using callbacks_vector = std::vector<std::weak_ptr<message_stream::callback>>;

    // Hashes a topic and a part of a frame alike, so that frames are looked up without a copy.
    struct topic_hash {
        using is_transparent = void;
        std::size_t operator()(boost::string_view _text) const noexcept;
    };
    using topic_equal = std::equal_to<>;

    // Every topic subscribed on the socket, which stays so for the stream's life, with the
    // callbacks of its live subscriptions. Shared with the receive in flight and with the
    // subscriptions, which remove their own entries when they end.
    class topics {
    public:
        using entry = std::pair<const std::string, callbacks_vector>;

        // The entry of _topic, made when there was none, and whether it was made. An entry stays
        // in place for the stream's life.
        std::pair<entry*, bool> find_or_make(boost::string_view _topic);
        // Undoes the making of an entry that has no callbacks yet.
        void forget(const entry& _entry) noexcept;
        void add(entry& _entry, const std::shared_ptr<message_stream::callback>& _callback);
        void remove(entry& _entry, const std::shared_ptr<message_stream::callback>& _callback) noexcept;
        // The callbacks of the shortest topic with live subscriptions that begins _frame: of the
        // topics that begin it, it sorts first. Null when there is none.
        const callbacks_vector* find(boost::string_view _frame);
        std::size_t held_callbacks() const;
        std::size_t looked_up() const { return m_looked_up; }

    private:
        boost::unordered_map<std::string, callbacks_vector, topic_hash, topic_equal> m_entries;
        // How many topics with live subscriptions have each length: only the frame's beginnings of
        // these lengths are looked up.
        std::map<std::size_t, std::size_t> m_live_lengths;
        std::size_t m_looked_up = 0;
    };

    void setup_receive();
    void process_message(boost::string_view _frame);
    static void call_callbacks(const callbacks_vector& _callbacks, boost::string_view _frame);

    std::shared_ptr<topics> m_topics;
    zmq::asio_socket m_socket;
    const component_logger& m_logger;
};

} // namespace qvd::libs::core
