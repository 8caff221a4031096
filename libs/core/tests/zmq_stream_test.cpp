#include "zmq_fixture.hpp"

#include <core/impl/zmq/message_stream_zmq_raw.hpp>
#include <core/message_stream.hpp>
#include <core/zmq/manager.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

using namespace qvd::libs::core;
using namespace zmq_test;
namespace qz = qvd::libs::core::zmq;

namespace {

// A publisher that also sees each subscription a stream sends, duplicates included.
class publisher {
public:
    explicit publisher(::zmq::context_t& _context, const std::string& _endpoint = "tcp://127.0.0.1:*")
        : m_socket(_context, ::zmq::socket_type::xpub) {
        m_socket.set(::zmq::sockopt::linger, 0);
        m_socket.set(::zmq::sockopt::xpub_verbose, 1);
        m_socket.set(::zmq::sockopt::rcvtimeo, 5000);
        m_socket.bind(_endpoint);
        m_endpoint = m_socket.get(::zmq::sockopt::last_endpoint);
    }

    const std::string& endpoint() const { return m_endpoint; }

    // The topics subscribed from now until every one of _topics was seen; empty after 5 s.
    std::vector<std::string> subscriptions_until(std::set<std::string> _topics) {
        std::vector<std::string> seen;
        while (!_topics.empty()) {
            ::zmq::message_t message;
            if (!m_socket.recv(message))
                return {};
            const std::string text = message.to_string();
            if (text.empty() || text[0] != 1)
                continue;
            seen.push_back(text.substr(1));
            _topics.erase(seen.back());
        }
        return seen;
    }

    void publish(const std::string& _frame) { m_socket.send(::zmq::buffer(_frame)); }

private:
    ::zmq::socket_t m_socket;
    std::string m_endpoint;
};

struct core_zmq_stream : loop_fixture {
    publisher pub{peers};

    // A raw stream whose connection to the publisher stands.
    message_stream::ptr connected_raw_stream(message_stream::subscription::ptr& _ready) {
        message_stream::ptr stream = loop->create_zmq_raw_message_stream(pub.endpoint());
        _ready = stream->subscribe("~ready", [](boost::string_view) {});
        EXPECT_FALSE(pub.subscriptions_until({"~ready"}).empty());
        return stream;
    }

    // What a raw stream holds and looks up, which its interface does not show.
    static const message_stream_zmq_raw& raw(const message_stream::ptr& _stream) {
        return dynamic_cast<const message_stream_zmq_raw&>(*_stream);
    }

    // A callback that records each frame under a name.
    message_stream::callback record(const std::string& _name) {
        return [this, _name](boost::string_view _frame) { received.emplace_back(_name, std::string(_frame)); };
    }

    std::vector<std::pair<std::string, std::string>> received;
};

using record_list = std::vector<std::pair<std::string, std::string>>;

} // namespace

TEST_F(core_zmq_stream, each_frame_goes_to_the_first_subscribed_topic_it_begins_with) {
    struct example {
        std::vector<std::string> topics;
        std::vector<std::string> frames;
        record_list expected;
    };
    const std::vector<example> examples = {
        {{"ab", "a", "b"}, {"abc", "ax", "b1", "ab"}, {{"a", "abc"}, {"a", "ax"}, {"b", "b1"}, {"a", "ab"}}},
        // The empty topic sorts first and begins every frame.
        {{"a", ""}, {"abc", "z", ""}, {{"", "abc"}, {"", "z"}, {"", ""}}},
        // Byte order: "\xff" sorts after every letter.
        {{"\xff", "x"}, {"\xff\x01", "xy"}, {{"\xff", "\xff\x01"}, {"x", "xy"}}},
    };
    for (const example& e : examples) {
        received.clear();
        publisher source(peers);
        const message_stream::ptr stream = loop->create_zmq_raw_message_stream(source.endpoint());
        std::vector<message_stream::subscription::ptr> subscriptions;
        for (const std::string& topic : e.topics)
            subscriptions.push_back(stream->subscribe(topic, record(topic)));
        ASSERT_FALSE(source.subscriptions_until({e.topics.begin(), e.topics.end()}).empty());
        for (const std::string& frame : e.frames)
            source.publish(frame);
        ASSERT_TRUE(run_until([&] { return received.size() == e.expected.size(); }));
        EXPECT_EQ(received, e.expected);
    }
}

// A topic counts as matching only while one of its subscriptions lives: once they have all
// ended, its frames go to the next topic that begins them.
TEST_F(core_zmq_stream, a_topic_whose_subscriptions_all_ended_yields_to_the_next_matching_one) {
    struct example {
        std::string name;
        std::vector<std::string> topics;
        // Indexes into topics of the subscriptions ended before the frames are published.
        std::vector<std::size_t> ended;
        std::vector<std::string> frames;
        record_list expected;
    };
    const std::vector<example> examples = {
        {"shorter topic ended", {"a", "ab"}, {0}, {"abc-1", "abc-2", "ax"}, {{"ab", "abc-1"}, {"ab", "abc-2"}}},
        {"empty topic ended", {"", "ab", "b"}, {0}, {"abc", "b1", "z"}, {{"ab", "abc"}, {"b", "b1"}}},
        {"two topics ended", {"a", "ab", "abc"}, {0, 1}, {"abcd", "abx"}, {{"abc", "abcd"}}},
        // One of two subscriptions left: the topic still matches first.
        {"one of two ended", {"a", "a", "ab"}, {0}, {"abc"}, {{"a", "abc"}}},
        // A new subscription to an ended topic makes it match first again.
        {"ended and subscribed again", {"a", "ab", "a"}, {0}, {"abc"}, {{"a", "abc"}}},
        // Another topic of the same length still lives.
        {"one of a length ended", {"ab", "ac", "b"}, {0}, {"abx", "acx", "b1"}, {{"ac", "acx"}, {"b", "b1"}}},
        {"the longest ended", {"abc", "a", "abcd"}, {0, 2}, {"abcde", "ax"}, {{"a", "abcde"}, {"a", "ax"}}},
        // "b" keeps the length of "a" looked up: the ended "a" found there must not take the frame.
        {"ended beside a live one of its length", {"a", "b", "ab"}, {0}, {"abc", "b1"}, {{"ab", "abc"}, {"b", "b1"}}},
    };
    for (const example& e : examples) {
        SCOPED_TRACE(e.name);
        received.clear();
        publisher source(peers);
        const message_stream::ptr stream = loop->create_zmq_raw_message_stream(source.endpoint());
        std::vector<message_stream::subscription::ptr> subscriptions;
        for (const std::string& topic : e.topics)
            subscriptions.push_back(stream->subscribe(topic, record(topic)));
        const auto sentinel = stream->subscribe("~end", record("~end"));
        ASSERT_FALSE(source.subscriptions_until({"~end"}).empty());
        for (const std::size_t index : e.ended)
            subscriptions[index].reset();
        for (const std::string& frame : e.frames)
            source.publish(frame);
        // Frames arrive in order: the sentinel's comes after every other.
        source.publish("~end");
        ASSERT_TRUE(run_until([&] { return !received.empty() && received.back().first == "~end"; }));
        received.pop_back();
        EXPECT_EQ(received, e.expected);
    }
}

TEST_F(core_zmq_stream, a_live_subscription_gets_every_frame_after_a_shorter_topic_ended) {
    message_stream::subscription::ptr ready;
    const message_stream::ptr stream = connected_raw_stream(ready);
    auto shorter = stream->subscribe("a", record("a"));
    const auto longer = stream->subscribe("ab", record("ab"));
    ASSERT_FALSE(pub.subscriptions_until({"a", "ab"}).empty());
    shorter.reset();
    record_list expected;
    for (int i = 0; i < 100; ++i) {
        const std::string frame = "abc-" + std::to_string(i);
        pub.publish(frame);
        expected.emplace_back("ab", frame);
    }
    ASSERT_TRUE(run_until([&] { return received.size() == expected.size(); }));
    EXPECT_EQ(received, expected);
}

// A program that subscribes per request to a topic that rarely speaks must not grow with every
// request: an ended subscription's entry goes without waiting for a frame of its topic.
TEST_F(core_zmq_stream, a_quiet_topic_holds_only_what_its_live_subscriptions_need) {
    message_stream::subscription::ptr ready;
    const message_stream::ptr stream = connected_raw_stream(ready);
    const auto busy = stream->subscribe("busy", record("busy"));
    auto kept = stream->subscribe("quiet", record("kept"));
    ASSERT_FALSE(pub.subscriptions_until({"busy", "quiet"}).empty());
    for (int i = 0; i < 1000; ++i) {
        const auto ended = stream->subscribe("quiet", record("ended"));
        // Frames of another topic come and go meanwhile.
        if (i % 100 == 0) {
            pub.publish("busy-" + std::to_string(i));
            ASSERT_TRUE(run_until([&] { return received.size() == static_cast<std::size_t>(i / 100 + 1); }));
        }
    }
    // "~ready", "busy" and the kept one.
    EXPECT_EQ(raw(stream).held_callbacks(), 3u);
    received.clear();
    pub.publish("quiet-1");
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    EXPECT_EQ(received, (record_list{{"kept", "quiet-1"}}));
    kept.reset();
    EXPECT_EQ(raw(stream).held_callbacks(), 2u);
    // A subscription that ends while its own frame is dispatched leaves nothing behind either.
    message_stream::subscription::ptr own;
    own = stream->subscribe("quiet", [&](boost::string_view _frame) {
        own.reset();
        received.emplace_back("own", std::string(_frame));
    });
    pub.publish("quiet-2");
    ASSERT_TRUE(run_until([&] { return received.size() == 2; }));
    EXPECT_EQ(raw(stream).held_callbacks(), 2u);
}

// A frame's topic is found by looking up the frame's beginnings of the live topics' lengths, so
// the number of topics looked up for it does not grow with the number of topics subscribed.
TEST_F(core_zmq_stream, finding_a_frames_topic_looks_up_no_more_topics_when_many_are_subscribed) {
    struct example {
        std::size_t topics;
        bool kept_live;
    };
    for (const example& e : {example{10, false}, example{10, true}, example{10000, false}, example{10000, true}}) {
        SCOPED_TRACE(std::to_string(e.topics) + (e.kept_live ? " topics kept live" : " topics ended"));
        received.clear();
        publisher source(peers);
        const message_stream::ptr stream = loop->create_zmq_raw_message_stream(source.endpoint());
        std::vector<message_stream::subscription::ptr> many;
        for (std::size_t i = 0; i < e.topics; ++i) {
            const std::string number = std::to_string(i);
            // "a0000000" and on: each sorts before "z" and is as long as the frames' beginnings.
            many.push_back(stream->subscribe("a" + std::string(7 - number.size(), '0') + number, record("a")));
        }
        const auto live = stream->subscribe("z", record("z"));
        // Subscriptions travel in order: the last one's arrival tells that all arrived.
        ASSERT_FALSE(source.subscriptions_until({"z"}).empty());
        if (!e.kept_live)
            many.clear();
        const std::size_t before = raw(stream).looked_up_topics();
        // Taken by no live topic when the "a" topics ended, by "a0000005" when they live.
        source.publish("a0000005-frame");
        constexpr std::size_t frames = 20;
        for (std::size_t i = 0; i < frames; ++i)
            source.publish("z-frame-" + std::to_string(i));
        ASSERT_TRUE(run_until([&] { return !received.empty() && received.back().second == "z-frame-19"; }));
        EXPECT_EQ(received.size(), frames + (e.kept_live ? 1 : 0));
        // At most one look-up per length of a live topic: 1 and 8.
        EXPECT_LE(raw(stream).looked_up_topics() - before, 2 * (frames + 1));
    }
}

// Once the last topic of a length has ended, frames no longer look that length up, whichever
// thread ended it.
TEST_F(core_zmq_stream, a_length_whose_last_topic_ended_is_no_longer_looked_up) {
    for (const bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "ended on another thread" : "ended on the loop's thread");
        received.clear();
        publisher source(peers);
        const message_stream::ptr stream = loop->create_zmq_raw_message_stream(source.endpoint());
        auto longer = stream->subscribe("abc", record("abc"));
        const auto live = stream->subscribe("z", record("z"));
        ASSERT_FALSE(source.subscriptions_until({"abc", "z"}).empty());
        if (elsewhere)
            std::thread([&] { longer.reset(); }).join();
        else
            longer.reset();
        const std::size_t before = raw(stream).looked_up_topics();
        source.publish("abcdef");
        source.publish("z1");
        ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
        EXPECT_EQ(received, (record_list{{"z", "z1"}}));
        // Only the length of "z", once a frame.
        EXPECT_EQ(raw(stream).looked_up_topics() - before, 2u);
    }
}

// A reply topic that once had many waiting subscriptions holds nothing of them once they ended.
TEST_F(core_zmq_stream, a_topic_that_had_many_subscriptions_keeps_nothing_of_them) {
    message_stream::subscription::ptr ready;
    const message_stream::ptr stream = connected_raw_stream(ready);
    std::vector<message_stream::subscription::ptr> many;
    for (int i = 0; i < 10000; ++i)
        many.push_back(stream->subscribe("reply", record("many")));
    ASSERT_FALSE(pub.subscriptions_until({"reply"}).empty());
    EXPECT_EQ(raw(stream).held_callbacks(), 10001u);
    // Half of them end on another thread.
    std::thread([&] { many.resize(5000); }).join();
    EXPECT_EQ(raw(stream).held_callbacks(), 5001u);
    many.clear();
    EXPECT_EQ(raw(stream).held_callbacks(), 1u);
    const auto last = stream->subscribe("reply", record("last"));
    pub.publish("reply-1");
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    EXPECT_EQ(received, (record_list{{"last", "reply-1"}}));
}

// An ending takes out only its own entry, without looking for it among the others of its topic:
// 80,000 subscriptions of one topic cost as much to end in any order, and little.
TEST_F(core_zmq_stream, ending_a_subscription_costs_as_much_however_many_its_topic_has) {
    constexpr std::size_t count = 80000;
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    std::map<std::string, std::vector<std::size_t>> orders;
    orders["made"] = order;
    orders["reversed"].assign(order.rbegin(), order.rend());
    std::shuffle(order.begin(), order.end(), std::mt19937(53));
    orders["shuffled"] = order;
    message_stream::subscription::ptr ready;
    const message_stream::ptr stream = connected_raw_stream(ready);
    std::map<std::string, std::size_t> steps;
    for (const auto& [name, ending] : orders) {
        SCOPED_TRACE(name);
        std::vector<message_stream::subscription::ptr> subscriptions;
        for (std::size_t i = 0; i < count; ++i)
            subscriptions.push_back(stream->subscribe("reply", [](boost::string_view) {}));
        const std::size_t before = raw(stream).removal_steps();
        for (const std::size_t index : ending)
            subscriptions[index].reset();
        steps[name] = raw(stream).removal_steps() - before;
        // A few steps an ending, not one per subscription still there.
        EXPECT_LE(steps[name], 2 * count);
        EXPECT_EQ(raw(stream).held_callbacks(), 1u);
    }
    const auto [least, most] = std::minmax_element(
        steps.begin(), steps.end(), [](const auto& _a, const auto& _b) { return _a.second < _b.second; });
    EXPECT_LE(most->second, 2 * std::max<std::size_t>(least->second, 1));
}

// Subscriptions end on other threads while the frames of their topics are dispatched. A callback
// is never called for a frame whose dispatch began after its subscription's end had returned, and
// what the stream holds and looks up stays true.
TEST_F(core_zmq_stream, subscriptions_end_safely_on_other_threads_while_frames_flow) {
    const message_stream::ptr stream = loop->create_zmq_raw_message_stream(pub.endpoint());
    // The first three keep a first subscription, which tells when each of their frames starts
    // being dispatched; every subscription of the others ends, and with it a length to look up.
    std::vector<std::string> topics{"a1", "b22", "c333"};
    constexpr std::size_t kept = 3;
    for (std::size_t length = 5; length < 25; ++length)
        topics.push_back("e" + std::string(length - 1, '5'));
    std::set<std::string> all(topics.begin(), topics.end());
    const auto sequence_of = [](boost::string_view _frame) {
        return std::stoull(std::string(_frame.substr(_frame.find('-') + 1)));
    };
    std::atomic<std::uint64_t> started{0};
    std::vector<message_stream::subscription::ptr> markers;
    for (std::size_t t = 0; t < kept; ++t)
        markers.push_back(stream->subscribe(topics[t], [&](boost::string_view _frame) {
            if (_frame.find("-final") == boost::string_view::npos)
                started = sequence_of(_frame);
            else
                received.emplace_back("final", std::string(_frame));
        }));
    constexpr std::size_t count = 2000;
    constexpr std::uint64_t not_ended = std::numeric_limits<std::uint64_t>::max();
    // The latest frame started when each subscription's end had returned.
    std::vector<std::atomic<std::uint64_t>> ended_at(count);
    std::atomic<std::size_t> calls{0};
    std::atomic<std::size_t> late_calls{0};
    std::vector<message_stream::subscription::ptr> subscriptions;
    for (std::size_t i = 0; i < count; ++i) {
        ended_at[i] = not_ended;
        subscriptions.push_back(stream->subscribe(topics[i % topics.size()], [&, i](boost::string_view _frame) {
            ++calls;
            const std::uint64_t end = ended_at[i];
            if (end != not_ended && sequence_of(_frame) > end)
                ++late_calls;
        }));
    }
    ASSERT_FALSE(pub.subscriptions_until(all).empty());

    std::atomic<bool> publishing{true};
    // A few frames ahead of the dispatch at most: far ahead, the publisher drops frames at times.
    std::thread publisher_thread([&] {
        for (std::uint64_t sequence = 1; publishing; ++sequence) {
            while (publishing && sequence > started + 10)
                std::this_thread::yield();
            // Every other frame is of a kept topic, whose first subscription tells that it came.
            const std::size_t topic =
                sequence % 2 == 0 ? (sequence / 2) % kept : kept + (sequence / 2) % (topics.size() - kept);
            pub.publish(topics[topic] + "-" + std::to_string(sequence));
        }
    });
    constexpr std::size_t enders = 4;
    std::atomic<std::size_t> done{0};
    std::vector<std::thread> ender_threads;
    for (std::size_t e = 0; e < enders; ++e)
        ender_threads.emplace_back([&, e] {
            for (std::size_t i = e; i < count; i += enders) {
                subscriptions[i].reset();
                const std::uint64_t at = started;
                ended_at[i] = at;
                // Lets a few frames through between two endings, within a bound.
                const auto limit = std::chrono::steady_clock::now() + 200ms;
                while (started == at && std::chrono::steady_clock::now() < limit)
                    std::this_thread::yield();
            }
            ++done;
        });
    const bool ended = run_until([&] { return done == enders; });
    publishing = false;
    publisher_thread.join();
    for (auto& thread : ender_threads)
        thread.join();
    ASSERT_TRUE(ended);
    EXPECT_GT(calls.load(), 0u);
    EXPECT_EQ(late_calls.load(), 0u);
    EXPECT_EQ(raw(stream).held_callbacks(), kept);
    // Frames come in order: once this one is in, every earlier one is.
    pub.publish("a1-final");
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    // The lengths of the ended topics are looked up no more.
    const std::size_t before = raw(stream).looked_up_topics();
    pub.publish(topics.back() + "-final");
    pub.publish("a1-final");
    ASSERT_TRUE(run_until([&] { return received.size() == 2; }));
    EXPECT_EQ(received, (record_list{{"final", "a1-final"}, {"final", "a1-final"}}));
    // Lengths 2, 3 and 4 for the first frame, 2 for the second.
    EXPECT_EQ(raw(stream).looked_up_topics() - before, 4u);
}

// ZeroMQ drops a subscription that finds the socket's send queue full (1000 messages by default):
// subscribing many topics at once, or a publisher that comes or comes back after them, must not
// lose any.
TEST_F(core_zmq_stream, every_subscription_reaches_the_publisher_however_many_are_made_at_once) {
    std::set<std::string> topics;
    // Of one length, so that no topic begins another.
    for (int i = 1000; i < 4000; ++i)
        topics.insert("topic-" + std::to_string(i));
    for (const bool publisher_first : {true, false}) {
        SCOPED_TRACE(publisher_first ? "publisher bound first" : "publisher bound after the subscriptions");
        received.clear();
        const std::string endpoint = free_tcp_endpoint();
        std::unique_ptr<publisher> source;
        if (publisher_first)
            source = std::make_unique<publisher>(peers, endpoint);
        const message_stream::ptr stream = loop->create_zmq_raw_message_stream(endpoint);
        if (publisher_first) {
            const auto ready = stream->subscribe("~ready", [](boost::string_view) {});
            ASSERT_FALSE(source->subscriptions_until({"~ready"}).empty());
        }
        std::vector<message_stream::subscription::ptr> subscriptions;
        for (const std::string& topic : topics)
            subscriptions.push_back(stream->subscribe(topic, record(topic)));
        if (!publisher_first)
            source = std::make_unique<publisher>(peers, endpoint);
        ASSERT_FALSE(source->subscriptions_until(topics).empty());
        source->publish("topic-3999!");
        source->publish("topic-1000!");
        ASSERT_TRUE(run_until([&] { return received.size() == 2; }));
        EXPECT_EQ(received, (record_list{{"topic-3999", "topic-3999!"}, {"topic-1000", "topic-1000!"}}));
    }
}

TEST_F(core_zmq_stream, json_stream_marks_letter_topics_and_hands_over_the_document) {
    const message_stream::ptr stream = loop->create_zmq_message_stream(pub.endpoint());
    const auto news = stream->subscribe("news", record("news"));
    const auto digit = stream->subscribe("1st", record("1st"));
    const auto marked = stream->subscribe("#x", record("#x"));
    const std::vector<std::string> subscribed = pub.subscriptions_until({"#news", "1st", "#x"});
    EXPECT_EQ(std::set<std::string>(subscribed.begin(), subscribed.end()),
              (std::set<std::string>{"#news", "1st", "#x"}));
    for (const char* frame : {"news {\"n\":1}", "#news {\"n\":2}", "#news no document", "#newsroom{\"r\":1} tail",
                              "#news", "1st{}", "#x {\"x\":[]}", "#news {\"last\":true}"})
        pub.publish(frame);
    ASSERT_TRUE(run_until([&] { return received.size() == 5; }));
    EXPECT_EQ(received, (record_list{{"news", "{\"n\":2}"},
                                     {"news", "{\"r\":1} tail"},
                                     {"1st", "{}"},
                                     {"#x", "{\"x\":[]}"},
                                     {"news", "{\"last\":true}"}}));
}

TEST_F(core_zmq_stream, raw_stream_hands_over_frames_whole) {
    const message_stream::ptr raw = loop->create_zmq_raw_message_stream(pub.endpoint());
    const auto raw_all = raw->subscribe("", record("raw"));
    ASSERT_FALSE(pub.subscriptions_until({""}).empty());
    const message_stream::ptr json = loop->create_zmq_message_stream(pub.endpoint());
    const auto json_all = json->subscribe("", record("json"));
    ASSERT_FALSE(pub.subscriptions_until({""}).empty());
    for (const char* frame : {"t no document", "", "t{\"a\":1}"})
        pub.publish(frame);
    ASSERT_TRUE(run_until([&] { return received.size() == 4; }));
    record_list raw_frames, json_frames;
    for (const auto& r : received)
        (r.first == "raw" ? raw_frames : json_frames).push_back(r);
    EXPECT_EQ(raw_frames, (record_list{{"raw", "t no document"}, {"raw", ""}, {"raw", "t{\"a\":1}"}}));
    EXPECT_EQ(json_frames, (record_list{{"json", "{\"a\":1}"}}));
}

TEST_F(core_zmq_stream, a_second_subscription_to_a_topic_shares_its_socket_subscription) {
    message_stream::subscription::ptr ready;
    const message_stream::ptr stream = connected_raw_stream(ready);
    const auto first = stream->subscribe("a", record("1"));
    const auto second = stream->subscribe("a", record("2"));
    const auto sentinel = stream->subscribe("zz", record("zz"));
    // Subscriptions travel in order: a second one for "a" would come before "zz".
    EXPECT_EQ(pub.subscriptions_until({"zz"}), (std::vector<std::string>{"a", "zz"}));
    pub.publish("a1");
    pub.publish("a2");
    ASSERT_TRUE(run_until([&] { return received.size() == 4; }));
    EXPECT_EQ(received, (record_list{{"1", "a1"}, {"2", "a1"}, {"1", "a2"}, {"2", "a2"}}));
}

TEST_F(core_zmq_stream, a_destroyed_subscription_is_not_called_again) {
    message_stream::subscription::ptr ready;
    const message_stream::ptr stream = connected_raw_stream(ready);
    auto first = stream->subscribe("t", record("1"));
    const auto second = stream->subscribe("t", record("2"));
    ASSERT_FALSE(pub.subscriptions_until({"t"}).empty());
    pub.publish("t1");
    ASSERT_TRUE(run_until([&] { return received.size() == 2; }));
    first.reset();
    pub.publish("t2");
    pub.publish("t3");
    ASSERT_TRUE(run_until([&] { return received.size() == 4; }));
    EXPECT_EQ(received, (record_list{{"1", "t1"}, {"2", "t1"}, {"2", "t2"}, {"2", "t3"}}));
}

TEST_F(core_zmq_stream, a_callback_subscribing_to_its_own_topic_joins_from_the_next_frame) {
    message_stream::subscription::ptr ready;
    const message_stream::ptr stream = connected_raw_stream(ready);
    std::vector<message_stream::subscription::ptr> joined;
    const auto first = stream->subscribe("t", [&](boost::string_view _frame) {
        received.emplace_back("first", std::string(_frame));
        // Enough to move the topic's callbacks elsewhere in memory while they are being called.
        if (joined.empty())
            for (int i = 0; i < 50; ++i)
                joined.push_back(stream->subscribe("t", record("joined")));
    });
    const auto second = stream->subscribe("t", record("second"));
    ASSERT_FALSE(pub.subscriptions_until({"t"}).empty());
    pub.publish("t1");
    pub.publish("t2");
    ASSERT_TRUE(run_until([&] { return received.size() == 54; }));
    record_list expected{{"first", "t1"}, {"second", "t1"}, {"first", "t2"}, {"second", "t2"}};
    expected.insert(expected.end(), 50, {"joined", "t2"});
    EXPECT_EQ(received, expected);
}

TEST_F(core_zmq_stream, callbacks_ending_their_own_subscription_or_stream_touch_nothing_destroyed) {
    message_stream::subscription::ptr ready;
    message_stream::ptr stream = connected_raw_stream(ready);
    // The captured texts live in the callbacks: reading them after the end would be caught.
    const std::string own_text(64, 's');
    message_stream::subscription::ptr own;
    own = stream->subscribe("own", [&, own_text](boost::string_view) {
        own.reset();
        received.emplace_back("own", own_text);
    });
    const std::string stream_text(64, 'm');
    const auto ender = stream->subscribe("end", [&, stream_text](boost::string_view) {
        stream.reset();
        received.emplace_back("end", stream_text);
    });
    ASSERT_FALSE(pub.subscriptions_until({"own", "end"}).empty());
    pub.publish("own1");
    pub.publish("own2");
    pub.publish("end1");
    pub.publish("end2");
    ASSERT_TRUE(run_until([&] { return !stream; }));
    // Nothing is left pending once the stream is gone.
    ready.reset();
    loop->run();
    EXPECT_EQ(received, (record_list{{"own", own_text}, {"end", stream_text}}));
    EXPECT_EQ(logged_count("message_stream_zmq_raw.cpp"), 0u);
}

TEST_F(core_zmq_stream, a_throwing_callback_skips_the_rest_of_its_frame_and_the_stream_goes_on) {
    message_stream::subscription::ptr ready;
    const message_stream::ptr stream = connected_raw_stream(ready);
    int calls = 0;
    const auto thrower = stream->subscribe("t", [&](boost::string_view) {
        if (++calls == 1)
            throw std::runtime_error("callback failed");
    });
    const auto after = stream->subscribe("t", record("after"));
    ASSERT_FALSE(pub.subscriptions_until({"t"}).empty());
    pub.publish("t1");
    pub.publish("t2");
    EXPECT_THROW(run_until([&] { return received.size() == 1; }), std::runtime_error);
    loop->get_io_context().restart();
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    EXPECT_EQ(received, (record_list{{"after", "t2"}}));
    EXPECT_EQ(calls, 2);
}

TEST_F(core_zmq_stream, a_receive_that_fails_is_logged_once_and_ends) {
    message_stream::subscription::ptr ready;
    const message_stream::ptr stream = connected_raw_stream(ready);
    const auto all = stream->subscribe("t", record("t"));
    ASSERT_FALSE(pub.subscriptions_until({"t"}).empty());
    pub.publish("t1");
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    zmq_ctx_shutdown(qz::get_context(loop->get_io_context())->handle());
    loop->run();
    pub.publish("t2");
    loop->run();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(logged_count("message_stream_zmq_raw.cpp"), 1u);
}

TEST_F(core_zmq_stream, a_stream_destroyed_with_frames_queued_ends_cleanly) {
    message_stream::subscription::ptr ready;
    message_stream::ptr stream = connected_raw_stream(ready);
    const auto all = stream->subscribe("t", [&](boost::string_view _frame) {
        received.emplace_back("t", std::string(_frame));
        loop->stop();
    });
    ASSERT_FALSE(pub.subscriptions_until({"t"}).empty());
    for (int i = 0; i < 500; ++i)
        pub.publish("t" + std::to_string(i));
    loop->run();
    stream.reset();
    loop->get_io_context().restart();
    loop->run();
    EXPECT_EQ(received.size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    loop.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(core_zmq_stream, refused_endpoints_throw_system_errors) {
    for (const std::string endpoint : {"nonsense", "foo://bar"}) {
        SCOPED_TRACE(endpoint);
        try {
            loop->create_zmq_raw_message_stream(endpoint);
            ADD_FAILURE() << "accepted";
        } catch (const boost::system::system_error& _error) {
            EXPECT_EQ(_error.code().message(),
                      endpoint == "nonsense" ? zmq_strerror(EINVAL) : zmq_strerror(EPROTONOSUPPORT));
        }
        EXPECT_THROW(loop->create_zmq_message_stream(endpoint), boost::system::system_error);
    }
}

TEST_F(core_zmq_stream, a_pub_socket_of_the_loop_feeds_a_stream) {
    const std::string endpoint = free_tcp_endpoint();
    const qz::socket::ptr source = loop->get_zmq().bind(qz::socket::type::pub, endpoint);
    const message_stream::ptr stream = loop->create_zmq_message_stream(endpoint);
    const auto news = stream->subscribe("news", record("news"));
    // Published until the subscription has reached the socket.
    ASSERT_TRUE(run_until([&] {
        if (received.empty())
            source->try_send(qz::message(boost::string_view("#news {\"n\":1}")));
        return !received.empty();
    }));
    EXPECT_EQ(received.front(), std::make_pair(std::string("news"), std::string("{\"n\":1}")));
}
