// The connection loop in-process, against the test cloud, with the back-off
// wait recorded instead of slept so the whole sequence runs in milliseconds.
#include "agent/runtime.h"
#include "support/agent_process.h"
#include "support/test_cloud.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::TestCloud;

// Runs an AgentRuntime on its own io thread. Log lines and back-off waits are collected under mu,
// and the condition variable is notified so test threads can wait on them. The runtime's wait is
// replaced by recordWait, so no real back-off is slept.
class Harness {
public:
    explicit Harness(AgentConfig config) {
        runtime = std::make_unique<AgentRuntime>(io, std::move(config), [this](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
            cv.notify_all();
        });
        runtime->wait = [this](std::chrono::milliseconds d) { return recordWait(d); };
    }

    // stop is posted onto the io thread. io is stopped either way once waitEnded returns, so join
    // cannot hang on a loop that ignores stop.
    ~Harness() {
        if (thread.joinable()) {
            asio::post(io, [this] { runtime->stop(); });
            if (!waitEnded(5s)) io.stop();
            io.stop();
            thread.join();
        }
    }

    void start() {
        // The completion handler records that run ended and whether it ended with an exception.
        asio::co_spawn(io, runtime->run(), [this](std::exception_ptr e) {
            std::lock_guard lock(mu);
            ended = true;
            crashed = static_cast<bool>(e);
            cv.notify_all();
        });
        // co_spawn is queued before io.run starts, so the loop begins as soon as the thread runs.
        thread = std::thread([this] { io.run(); });
    }

    void stop() {
        asio::post(io, [this] { runtime->stop(); });
    }

    bool waitEnded(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return ended; });
    }

    bool waitLog(const std::string& text, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] {
            for (auto const& l : lines)
                if (l.find(text) != std::string::npos) return true;
            return false;
        });
    }

    bool waitWaits(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return waits.size() >= n; });
    }

    std::vector<std::string> logLines() {
        std::lock_guard lock(mu);
        return lines;
    }

    std::vector<long> waitSeconds() {
        std::lock_guard lock(mu);
        std::vector<long> out;
        // Whole seconds: a wait of 5000 ms is recorded as 5.
        for (auto w : waits) out.push_back(static_cast<long>(w.count() / 1000));
        return out;
    }

    // Runs on the io thread at each back-off wait, with its index.
    std::function<void(std::size_t)> onWait;

    asio::io_context io;
    std::unique_ptr<AgentRuntime> runtime;

private:
    asio::awaitable<void> recordWait(std::chrono::milliseconds d) {
        // The index is the wait's position in order: 0 for the first wait, 1 for the second, and
        // so on.
        std::size_t index;
        {
            std::lock_guard lock(mu);
            index = waits.size();
            waits.push_back(d);
            cv.notify_all();
        }
        // onWait runs after mu is released, because callbacks call into the runtime and the test
        // cloud.
        if (onWait) onWait(index);
        // A 1 ms timer keeps the wait asynchronous while the whole sequence still finishes in
        // milliseconds.
        asio::steady_timer t(io, 1ms);
        co_await t.async_wait(asio::use_awaitable);
    }

    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> waits;
    bool ended = false;
    bool crashed = false;
};

AgentConfig configFor(const TestCloud& cloud) {
    AgentConfig c;
    c.key = "k";
    c.cloud = cloud.url();
    return c;
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (auto const& l : lines) n += l.starts_with(prefix);
    return n;
}

TEST(ConnectionLoop, BackoffDoublesUpToAMinuteWhileTheCloudIsUnreachable) {
    TestCloud cloud;
    cloud.setRefusing(true);
    Harness h(configFor(cloud));
    // Stopping at index 7 leaves eight waits. Starting from 5, each wait doubles, 5, 10, 20, 40,
    // and then stays capped at 60.
    h.onWait = [&](std::size_t i) {
        if (i == 7) h.runtime->stop();
    };
    h.start();
    ASSERT_TRUE(h.waitEnded(10s));
    EXPECT_EQ(h.waitSeconds(), (std::vector<long>{5, 10, 20, 40, 60, 60, 60, 60}));
    EXPECT_EQ(countLines(h.logLines(), "agent: не соединилось — "), 8u);
}

TEST(ConnectionLoop, BackoffStartsAgainAtFiveAfterAConnectionWasUp) {
    TestCloud cloud;
    cloud.setRefusing(true);
    Harness h(configFor(cloud));
    // At the third wait (20s) the cloud accepts again. After the close the next wait is back at 5.
    // Refusing again from index 3 makes the following wait 10, and index 4 stops the loop.
    h.onWait = [&](std::size_t i) {
        if (i == 2) cloud.setRefusing(false);
        if (i == 3) cloud.setRefusing(true);
        if (i == 4) h.runtime->stop();
    };
    h.start();
    ASSERT_TRUE(cloud.waitConnections(1));
    ASSERT_TRUE(cloud.nextFrame());  // hello
    cloud.close();
    ASSERT_TRUE(h.waitEnded(10s));
    EXPECT_EQ(h.waitSeconds(), (std::vector<long>{5, 10, 20, 5, 10}));
    auto const lines = h.logLines();
    EXPECT_EQ(countLines(lines, "agent: соединился с " + cloud.url() + "/ws"), 1u);
    EXPECT_EQ(countLines(lines, "agent: облако закрыло соединение"), 1u);
}

TEST(ConnectionLoop, StopDuringAWaitEndsTheLoopWhenTheWaitIsOver) {
    TestCloud cloud;
    cloud.setRefusing(true);
    Harness h(configFor(cloud));
    // The stop during the first wait lets that wait finish, and the loop then ends without dialing
    // again.
    h.onWait = [&](std::size_t) { h.runtime->stop(); };
    h.start();
    ASSERT_TRUE(h.waitEnded(5s));
    EXPECT_EQ(h.waitSeconds(), (std::vector<long>{5}));
    EXPECT_EQ(countLines(h.logLines(), "agent: не соединилось — "), 1u);
}

TEST(ConnectionLoop, StopWhileConnectedClosesAndEndsAtOnce) {
    TestCloud cloud;
    Harness h(configFor(cloud));
    h.start();
    ASSERT_TRUE(cloud.waitConnections(1));
    ASSERT_TRUE(cloud.nextFrame());
    h.stop();
    ASSERT_TRUE(h.waitEnded(5s));
    EXPECT_TRUE(cloud.waitDisconnected());
    auto const lines = h.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "agent: облако закрыло соединение");
    // Stopping while connected records no back-off wait.
    EXPECT_TRUE(h.waitSeconds().empty());
}

TEST(ConnectionLoop, RejectedKeyEndsForGood) {
    TestCloud cloud;
    Harness h(configFor(cloud));
    h.start();
    ASSERT_TRUE(cloud.waitConnections(1));
    cloud.send({{"t", "error"}, {"reason", "integration-key"}, {"error", "revoked"}});
    ASSERT_TRUE(h.waitEnded(5s));
    auto const lines = h.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "agent: ключ не принят — останов (выпустите новый в кабинете компании)");
    EXPECT_TRUE(h.waitSeconds().empty());
    // stopped is set by the refusal itself; this test never calls stop.
    EXPECT_TRUE(h.runtime->stopped);
    EXPECT_EQ(cloud.connections(), 1);
}

TEST(ConnectionLoop, SilentPeerFailsTheConnectionAfterTwoKeepAliveIntervals) {
    TestCloud cloud;
    cloud.goSilent();  // reads the hello, then never again: pings go unanswered
    Harness h(configFor(cloud));
    // With 100 ms intervals, the unanswered pings end the connection after about 200 ms instead of
    // minutes.
    h.runtime->linkOptions.keepAliveInterval = 100ms;
    h.onWait = [&](std::size_t) { h.runtime->stop(); };
    h.start();
    ASSERT_TRUE(h.waitEnded(10s));
    // The failure came after the hello, so the wait is the initial one.
    EXPECT_EQ(h.waitSeconds(), (std::vector<long>{5}));
    EXPECT_EQ(countLines(h.logLines(), "agent: не соединилось — "), 1u);
}

TEST(ConnectionLoop, AnsweredPingsKeepAQuietConnectionUp) {
    TestCloud cloud;
    Harness h(configFor(cloud));
    // The sleep spans about ten 50 ms intervals. A single connection afterwards shows that
    // answered pings kept the link up.
    h.runtime->linkOptions.keepAliveInterval = 50ms;
    h.start();
    ASSERT_TRUE(cloud.waitConnections(1));
    // Several intervals of silence from the cloud's side, pings answered.
    std::this_thread::sleep_for(500ms);
    auto const reply = cloud.rpc({{"id", "1"}, {"op", "job.list"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cloud.connections(), 1);
    EXPECT_EQ(countLines(h.logLines(), "agent: не соединилось"), 0u);
}

TEST(ConnectionLoop, InvalidUtf8TextEndsOnlyThatConnection) {
    // A text message that is not UTF-8 breaks the WebSocket protocol, and the
    // link fails it; the agent logs that and dials again.
    TestCloud cloud;
    Harness h(configFor(cloud));
    // The second wait (index 1) stops the loop, so the redial after the first wait can be checked.
    h.onWait = [&](std::size_t i) {
        if (i == 1) h.runtime->stop();
    };
    h.start();
    ASSERT_TRUE(cloud.waitConnections(1));
    cloud.sendText("{\"t\":\"\xff\"}");
    ASSERT_TRUE(cloud.waitConnections(2));
    EXPECT_TRUE(cloud.rpc({{"id", "after"}, {"op", "job.list"}}));
    EXPECT_EQ(h.waitSeconds().at(0), 5);
    EXPECT_EQ(countLines(h.logLines(), "agent: не соединилось — "), 1u);
}

class EffectiveConnections : public ::testing::Test {
protected:
    AgentConfig config(const std::string& ownerJson) {
        boost::system::error_code ec;
        // configPath is set inside the temp dir, and connections.remote.json is written to that
        // same dir.
        auto c = AgentConfig::fromJson(parseJson(ownerJson, ec).get_object());
        c.configPath = dir.file("agent.json");
        return c;
    }
    std::vector<std::string> names(const AgentConfig& c) {
        asio::io_context io;
        // Each call builds a fresh runtime, so every names() call reads the files as they stand at
        // that moment.
        AgentRuntime rt(io, c, [](std::string_view) {});
        std::vector<std::string> out;
        for (auto const& [name, p] : rt.effectiveConnections()) out.push_back(name + ":" + p.host);
        return out;
    }
    test::TempDir dir;
};

TEST_F(EffectiveConnections, OwnerProfilesWinAndKeepTheCloudsPlace) {
    auto const c = config(R"({"connections":{"b":{"host":"owner-b"},"c":{"host":"owner-c"}}})");
    // The cloud's order a, b is kept, the owner's host replaces b's, and c is appended. The entry
    // "x":3, which is not an object, is skipped.
    dir.write("connections.remote.json",
              R"({"a":{"kind":"pgsql","host":"cloud-a"},"b":{"host":"cloud-b"},"x":3})");
    EXPECT_EQ(names(c), (std::vector<std::string>{"a:cloud-a", "b:owner-b", "c:owner-c"}));
}

TEST_F(EffectiveConnections, ABrokenOrMissingCloudFileLeavesTheOwnersProfiles) {
    auto const c = config(R"({"connections":{"b":{"host":"owner-b"}}})");
    std::vector<std::string> const ownerOnly{"b:owner-b"};
    EXPECT_EQ(names(c), ownerOnly);
    // A truncated file, an array, a string and a host with a byte that is not UTF-8 all leave the
    // owner's profiles unchanged.
    for (const char* broken : {"{", "[1]", "\"x\"", "{\"a\":{\"host\":\"\xff\"}}"}) {
        SCOPED_TRACE(broken);
        dir.write("connections.remote.json", broken);
        EXPECT_EQ(names(c), ownerOnly);
    }
}

TEST_F(EffectiveConnections, TheFileIsReadAnewEveryTime) {
    auto const c = config("{}");
    asio::io_context io;
    // The runtime is built once before the file exists, so the second result can only come from
    // reading the file again.
    AgentRuntime rt(io, c, [](std::string_view) {});
    EXPECT_TRUE(rt.effectiveConnections().empty());
    dir.write("connections.remote.json", R"({"n":{"kind":"mysql","passwordEnv":"HOME"}})");
    auto const conns = rt.effectiveConnections();
    ASSERT_EQ(conns.size(), 1u);
    // A mysql profile without a port gets 3306.
    EXPECT_EQ(conns.find("n")->port, 3306);
    EXPECT_EQ(conns.find("n")->password, "");  // no environment for the cloud's profiles
    // The owner's "{}" config has no key, so the hello carries an empty key.
    EXPECT_EQ(jsonStringify(rt._helloFrame()),
              R"({"t":"agent-hello","key":"","name":"агент","connections":["n"],"mounts":[]})");
}

}  // namespace
}  // namespace tovrel
