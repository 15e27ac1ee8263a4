// A loopback stand-in for the cloud: a WebSocket server on its own thread
// that accepts the agent, records every frame it sends, and lets a test send
// frames, close, refuse connections or fall silent. Every wait has a
// deadline and fails with what was seen instead of hanging.
#pragma once

#include "core/json.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::test {

using namespace std::chrono_literals;

// A certificate and its key, in PEM files, for a cloud that speaks wss://.
struct TlsIdentity {
    std::string certFile;
    std::string keyFile;
};

// Makes a self-signed certificate for the host name `name` (also its only
// subject alternative name) in dir, with the openssl command.
TlsIdentity makeSelfSignedIdentity(const std::string& dir, const std::string& name);

class TestCloud {
public:
    explicit TestCloud(std::optional<TlsIdentity> tls = std::nullopt);
    ~TestCloud();
    TestCloud(const TestCloud&) = delete;
    TestCloud& operator=(const TestCloud&) = delete;

    // "ws://127.0.0.1:<port>" (wss:// with TLS); the agent adds the path /ws.
    std::string url() const;
    unsigned short port() const;

    // While refusing, connections are dropped before the WebSocket handshake.
    void setRefusing(bool refusing);

    // Connections accepted so far (handshake completed).
    int connections() const;
    bool waitConnections(int n, std::chrono::milliseconds timeout = 5s);
    // True once the current connection has ended (or there is none).
    bool waitDisconnected(std::chrono::milliseconds timeout = 5s);
    // The request target of the last handshake, e.g. "/ws".
    std::string lastTarget() const;

    // Keeps at most this many bytes of each frame received (a benchmark's
    // large results need not be copied out whole).
    void setKeepBytes(std::size_t bytes);
    // The next text frame not yet taken; nullopt after the timeout.
    std::optional<std::string> nextFrame(std::chrono::milliseconds timeout = 5s);
    // Takes frames until one satisfies pred; nullopt after the timeout.
    std::optional<json::object> waitFrame(const std::function<bool(const json::object&)>& pred,
                                          std::chrono::milliseconds timeout = 5s);

    void sendText(std::string text);
    void sendBinary(std::string bytes);
    void send(const json::object& frame);
    // Sends an "rpc" frame and waits for the "rpc-result" with its id.
    std::optional<json::object> rpc(json::object frame, std::chrono::milliseconds timeout = 10s);
    // The raw text of the next "rpc-result" frame with this id.
    std::optional<std::string> rawResult(const std::string& id, std::chrono::milliseconds timeout = 10s);

    // Closes the current connection with a normal close.
    void close();
    // Stops reading from the current connection, so pings go unanswered.
    void goSilent();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tovrel::test
