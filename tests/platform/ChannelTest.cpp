/*
 * Pins down what senders and readers of a Channel can rely on. Values leave in the order they were
 * sent, the first finish or fail closes the channel, and whatever is still buffered is drained
 * before a reader sees that end. Later tests read through range-for, from several threads at once,
 * and with a stop token.
 */
#include "platform/Channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using platform::Channel;

namespace {

// A type of its own, so that EXPECT_THROW shows the stored error itself came back and not some
// other runtime_error.
struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
};

}  // namespace

TEST(Channel, DeliversValuesInOrderThenEndsNormallyForGood) {
    Channel<int> channel;
    EXPECT_TRUE(channel.send(1));
    EXPECT_TRUE(channel.send(2));
    EXPECT_EQ(channel.tryReceive(), 1);
    EXPECT_TRUE(channel.send(3));
    channel.finish();
    // Ended does not mean drained: 2 and 3 are still buffered here and are delivered below, after
    // which every receive gives nullopt.
    EXPECT_TRUE(channel.isEnded());
    EXPECT_FALSE(channel.send(4));
    channel.fail(std::make_exception_ptr(Boom()));  // the first end stands
    EXPECT_EQ(channel.receive(), 2);
    EXPECT_EQ(channel.receive(), 3);
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_EQ(channel.receive(), std::nullopt);
    EXPECT_EQ(channel.tryReceive(), std::nullopt);
}

TEST(Channel, AFailedChannelDrainsThenRethrowsItsErrorOnEveryReceive) {
    Channel<double> channel;
    channel.send(0.5);
    channel.fail(std::make_exception_ptr(Boom()));
    // A finish after a failure changes nothing; the error is still thrown below.
    channel.finish();
    EXPECT_FALSE(channel.send(1.0));
    EXPECT_EQ(channel.receive(), 0.5);
    EXPECT_THROW(channel.receive(), Boom);
    EXPECT_THROW(channel.receive(), Boom);
    EXPECT_THROW(channel.tryReceive(), Boom);
}

TEST(Channel, FailingWithoutAnErrorIsStillAFailure) {
    Channel<int> channel;
    // A null exception_ptr has nothing to rethrow, so readers must get a runtime_error instead of
    // a normal end.
    channel.fail(nullptr);
    EXPECT_THROW(channel.receive(), std::runtime_error);
}

TEST(Channel, TryReceiveOnAnOpenEmptyChannelReturnsNothingYet) {
    Channel<int> channel;
    // nullopt alone does not tell an empty open channel from a finished one; isEnded does.
    EXPECT_EQ(channel.tryReceive(), std::nullopt);
    EXPECT_FALSE(channel.isEnded());
    EXPECT_EQ(channel.bufferedCount(), 0u);
}

TEST(Channel, RangeForReadsUntilTheEndAndRethrowsAFailure) {
    Channel<int> channel;
    for (int i = 0; i < 3; ++i) channel.send(i);
    channel.finish();
    std::vector<int> seen;
    for (int value : channel) seen.push_back(value);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));

    Channel<int> failing;
    failing.send(7);
    failing.fail(std::make_exception_ptr(Boom()));
    seen.clear();
    // The loop body runs for 7 before the error leaves the loop.
    EXPECT_THROW(
        {
            for (int value : failing) seen.push_back(value);
        },
        Boom);
    EXPECT_EQ(seen, (std::vector<int>{7}));
}

TEST(Channel, ReadersOnOtherThreadsShareTheStreamAndEachValueArrivesOnce) {
    constexpr int count = 2000;
    auto channel = std::make_shared<Channel<int>>();
    // Sized up front because the threads keep references to its elements; growing it would break
    // them.
    std::vector<std::vector<int>> perReader(4);
    std::vector<std::thread> readers;
    for (auto& received : perReader) {
        readers.emplace_back([channel, &received] {
            while (auto value = channel->receive()) received.push_back(*value);
        });
    }
    std::thread producer([channel] {
        for (int i = 0; i < count; ++i) channel->send(i);
        channel->finish();
    });
    producer.join();
    for (auto& reader : readers) reader.join();

    std::vector<int> all;
    for (const auto& received : perReader) {
        // How the values are split between readers is arbitrary, but each share must rise, since
        // values are handed out in order. Merged and sorted, they must be exactly 0 to 1999, with
        // none lost or doubled.
        EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
        all.insert(all.end(), received.begin(), received.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

TEST(Channel, AWaitingReceiveReturnsWhenItsStopIsRequested) {
    Channel<int> channel;
    // Starts as 42, so a nullopt afterwards can only come from receive.
    std::optional<int> result = 42;
    std::jthread reader([&](std::stop_token stop) { result = channel.receive(stop); });
    // The stop may arrive before or during the wait; both must give nullopt. The join makes it
    // correct to read result here.
    reader.request_stop();
    reader.join();
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(channel.isEnded());
    // A value sent afterwards is still there for the next reader.
    channel.send(5);
    std::stop_source unused;
    EXPECT_EQ(channel.receive(unused.get_token()), 5);
}
