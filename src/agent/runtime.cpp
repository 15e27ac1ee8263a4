/*
 * Drives the agent's life: run() dials the cloud, sends the hello frame and serves incoming frames
 * until the connection ends. It then waits with a doubling backoff capped at 60 s and dials again.
 * serveConnection passes each JSON object to _handle, which logs control frames, stops on a
 * rejected key and answers rpc frames with an rpc-result. socket holds the current connection so
 * that stop() can close it and send() can push frames; stopped is checked between attempts.
 */
#include "agent/runtime.h"

#include "core/errors.h"
#include "core/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <sstream>
#include <boost/system/system_error.hpp>

namespace tovrel {

namespace {

constexpr std::chrono::milliseconds kMaxBackoff{60000};

// as_tuple lets a cancelled timer simply return instead of throwing.
asio::awaitable<void> timerWait(asio::io_context& io, std::chrono::milliseconds d) {
    asio::steady_timer t(io, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

struct AgentJob {};

AgentRuntime::AgentRuntime(asio::io_context& io, AgentConfig config, LogFn log)
    : config(std::move(config)), log(std::move(log)), io_(io) {
    // wait is a replaceable member; by default it is a real timer on io_.
    wait = [this](std::chrono::milliseconds d) { return timerWait(io_, d); };
}

AgentRuntime::~AgentRuntime() = default;

asio::awaitable<void> AgentRuntime::run() {
    // Example: with a reconnectDelay of 1 s, failed attempts wait 1, 2, 4 s and so on, then 60 s
    // each time. Getting the hello out resets the delay.
    auto backoff = reconnectDelay;
    while (!stopped) {
        std::string const url = config.wsUrl();
        boost::system::error_code ec;
        std::string failure;
        bool failed = false;
        auto connection = co_await dialCloud(io_.get_executor(), url, linkOptions, ec, failure);
        if (!connection) {
            failed = true;
        } else {
            socket = connection;
            log("agent: соединился с " + url);
            // The hello goes out before anything is read, and a failed write counts as a failed
            // attempt.
            co_await connection->write(jsonStringify(_helloFrame()), ec);
            if (ec) {
                failed = true;
                failure = ec.message();
            } else {
                backoff = reconnectDelay;
                bool keepRunning = true;
                try {
                    keepRunning = co_await serveConnection(connection, failure);
                    // serveConnection reports a failure through the string; an empty string means
                    // the connection ended in order.
                    failed = !failure.empty();
                } catch (const std::exception& e) {
                    failed = true;  // a result frame could not be written
                    failure = e.what();
                }
                // false comes only after a rejected key: the link is closed and run() ends without
                // reconnecting.
                if (!keepRunning) {
                    connection->close();
                    socket.reset();
                    co_return;
                }
            }
        }
        if (failed) {
            log("agent: не соединилось — " + failure);
        } else {
            log("agent: облако закрыло соединение");
            backoff = reconnectDelay;
        }
        socket.reset();
        // A stop() during a connection has set stopped, so the loop ends without waiting.
        if (stopped) break;
        co_await wait(backoff);
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
}

asio::awaitable<bool> AgentRuntime::serveConnection(std::shared_ptr<CloudSocket> connection, std::string& failure) {
    for (;;) {
        boost::system::error_code ec;
        auto message = co_await connection->next(ec);
        if (!message) {
            if (ec) failure = ec.message();
            co_return true;
        }
        // Frames that are not text, not JSON or not objects are dropped.
        if (!message->text) continue;
        boost::system::error_code parseEc;
        json::value frame = parseJson(message->data, parseEc);
        // The raw text is released once parsed, before a possibly long request runs.
        message->data = {};
        if (parseEc || !frame.is_object()) continue;
        // _handle finishes before the next message is taken, so rpc requests on one connection are
        // answered one at a time.
        if (!co_await _handle(*connection, frame.get_object())) co_return false;
    }
}

// Runs from the SIGINT handler on the same context. close() ends the reader, next() returns
// nullopt, and run() then sees stopped.
void AgentRuntime::stop() {
    stopped = true;
    if (socket) socket->close();
}

json::object AgentRuntime::_helloFrame() const {
    json::object hello;
    hello["t"] = "agent-hello";
    hello["key"] = config.key;
    hello["name"] = config.name;
    json::array names;
    for (auto const& [name, profile] : effectiveConnections()) names.emplace_back(name);
    hello["connections"] = std::move(names);
    json::array mounts;
    for (auto const& m : config.mounts) mounts.push_back(json::object{{"name", m.name}, {"mode", m.mode}});
    hello["mounts"] = std::move(mounts);
    if (config.allowRemoteConnections) hello["remoteConfigurable"] = true;
    if (config.allowBuild) hello["build"] = true;
    if (config.exec && !config.exec->allow.empty()) hello["exec"] = true;
    if (config.http && !config.http->allow.empty()) hello["http"] = true;
    if (!config.lsp.empty()) {
        json::array langs;
        for (auto const& [lang, command] : config.lsp) langs.emplace_back(lang);
        hello["lsp"] = std::move(langs);
    }
    return hello;
}

// Returns an empty set for a missing path, an unreadable file, invalid UTF-8, JSON that is not an
// object or a parse failure. The object is wrapped as a connections field so that the config
// parser checks it.
OrderedMap<ConnectionProfile> AgentRuntime::_remoteConnections() const {
    auto const path = config.remoteConnectionsPath();
    if (!path) return {};
    try {
        std::ifstream in(*path, std::ios::binary);
        if (!in) return {};
        std::ostringstream buf;
        buf << in.rdbuf();
        std::string const text = std::move(buf).str();
        if (!isValidUtf8(text)) return {};
        boost::system::error_code ec;
        json::value v = parseJson(text, ec);
        if (ec || !v.is_object()) return {};
        json::object wrapper;
        wrapper["connections"] = std::move(v);
        return AgentConfig::fromJson(wrapper).connections;
    } catch (const std::exception&) {
        return {};  // a broken file of the cloud's never stops the owner's profiles
    }
}

OrderedMap<ConnectionProfile> AgentRuntime::effectiveConnections() const {
    auto result = _remoteConnections();
    // Local profiles are set after the remote ones, so on a shared name the local profile is the
    // one kept.
    for (auto const& [name, profile] : config.connections) result.set(name, profile);
    return result;
}

asio::awaitable<bool> AgentRuntime::_handle(CloudSocket& connection, const json::object& frame) {
    auto const* t = frame.if_contains("t");
    std::string const kind = t ? textOf(*t) : "null";
    if (kind == "agent-ok") {
        log("agent: облако приняло (компания " + textOr(frame.if_contains("companyId"), "null") + ")");
        co_return true;
    }
    if (kind == "error") {
        auto const* reason = frame.if_contains("reason");
        if (reason && reason->is_string() && reason->get_string() == "integration-key") {
            log("agent: ключ не принят — останов (выпустите новый в кабинете компании)");
            stopped = true;
            co_return false;
        }
        log("agent: ошибка облака — " + textOr(frame.if_contains("error"), "null"));
        co_return true;
    }
    if (kind != "rpc") co_return true;

    // id is echoed back in the result. Any exception becomes ok=false with a message, so one bad
    // request does not end the connection.
    std::string const id = textOr(frame.if_contains("id"));
    json::object result;
    try {
        json::value value = co_await _rpc(frame);
        result["ok"] = true;
        result["value"] = std::move(value);
    } catch (const DataSourceException& e) {
        result["ok"] = false;
        result["error"] = e.message;
    } catch (const std::exception& e) {
        result["ok"] = false;
        result["error"] = e.what();
    } catch (...) {
        result["ok"] = false;
        result["error"] = "неизвестная ошибка";
    }
    result["t"] = "rpc-result";
    result["id"] = id;
    // Large values (a file's Base64) go out in place, not copied into the frame.
    JsonPieces pieces = jsonStringifyPieces(result);
    boost::system::error_code ec;
    co_await connection.write(pieces.pieces, ec);
    // A failed result write throws, and run() catches it as a failed connection.
    if (ec) throw boost::system::system_error(ec);
    co_return true;
}

// Does nothing without a connection. The frame is serialised at once, and the coroutine keeps its
// own reference to the socket, so the write can finish after socket is reset.
void AgentRuntime::send(json::object frame) {
    if (!socket) return;
    asio::co_spawn(
        io_,
        [connection = socket, text = jsonStringify(frame)]() mutable -> asio::awaitable<void> {
            // A failed write shows up in the connection's own reader.
            boost::system::error_code ignored;
            co_await connection->write(std::move(text), ignored);
        },
        asio::detached);
}

}  // namespace tovrel
