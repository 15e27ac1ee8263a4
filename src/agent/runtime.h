// AgentRuntime: the agent's one central object. It owns the configuration,
// the log sink, the current cloud connection and the state that outlives
// requests, runs the connection loop and serves requests strictly one at a
// time. The operations (_ls, _read, ...) are thin: each calls into its room.
#pragma once

#include "agent/cloud_link.h"
#include "core/config.h"
#include "core/json.h"
#include "core/ordered_map.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

struct AgentJob;  // a running background job

class AgentRuntime {
public:
    using LogFn = std::function<void(std::string_view line)>;
    using WaitFn = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

    AgentRuntime(asio::io_context& io, AgentConfig config, LogFn log);
    ~AgentRuntime();
    AgentRuntime(const AgentRuntime&) = delete;
    AgentRuntime& operator=(const AgentRuntime&) = delete;

    // The connection loop; completes after stop() or a rejected key.
    asio::awaitable<void> run();
    void stop();

    json::object _helloFrame() const;
    OrderedMap<ConnectionProfile> effectiveConnections() const;
    OrderedMap<ConnectionProfile> _remoteConnections() const;

    // Handles one decoded frame; false ends the connection loop.
    asio::awaitable<bool> _handle(CloudSocket& connection, const json::object& frame);
    // Dispatches one "rpc" frame to its operation.
    asio::awaitable<json::value> _rpc(const json::object& frame);

    // Sends a frame on the current connection, if there is one; frames sent
    // between connections have nowhere to go and are dropped.
    void send(json::object frame);

    // Operations (one per rpc op).
    asio::awaitable<json::value> _ls(std::string mount, std::string path);
    asio::awaitable<json::value> _read(std::string mount, std::string path);
    asio::awaitable<json::value> _write(std::string mount, std::string path, std::string b64);
    asio::awaitable<json::value> _hash(std::string mount, std::string path);
    asio::awaitable<json::value> _texts(std::string mount, std::string path, std::vector<std::string> ext,
                                        std::int64_t maxFiles);

    const AgentConfig config;
    LogFn log;
    std::chrono::milliseconds reconnectDelay{5000};
    bool stopped = false;
    std::shared_ptr<CloudSocket> socket;
    OrderedMap<std::shared_ptr<AgentJob>> jobs;

    // Seams for tests: how the back-off wait is carried out, and the link's
    // keep-alive timing.
    WaitFn wait;
    CloudLinkOptions linkOptions;

private:
    // Reads and handles frames until the connection ends; false when a
    // frame ended the loop for good. A failure is left in `failure`.
    asio::awaitable<bool> serveConnection(std::shared_ptr<CloudSocket> connection, std::string& failure);

    asio::io_context& io_;
};

}  // namespace tovrel
