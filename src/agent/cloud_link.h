// The link to the cloud: one WebSocket connection (ws:// or wss://).
//
// A read is kept pending at all times: Beast answers pings and runs its
// keep-alive only while a read is outstanding, so messages are read
// continuously into a bounded queue and the request loop takes them one at a
// time. A long request then neither starves the keep-alive nor hides a dead
// peer. Writes are serialised so every frame goes out whole.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

namespace asio = boost::asio;

struct CloudMessage {
    bool text = false;
    std::string data;
};

class CloudSocket {
public:
    struct Impl;
    explicit CloudSocket(std::shared_ptr<Impl> impl);
    ~CloudSocket();

    // The next message; nullopt when the connection has ended. ec stays
    // clear for an orderly end (a close from either side) and holds the
    // failure otherwise.
    asio::awaitable<std::optional<CloudMessage>> next(boost::system::error_code& ec);

    // Writes one text message whole, after any write already under way.
    asio::awaitable<void> write(std::string text, boost::system::error_code& ec);
    // The same for a message made of pieces, which must stay valid until the
    // write completes.
    asio::awaitable<void> write(std::vector<std::string_view> pieces, boost::system::error_code& ec);

    // Starts a normal close with no code or reason; the reader then ends.
    void close();

    // Ends the connection at once, without a close handshake.
    void abort();

private:
    std::shared_ptr<Impl> impl_;
};

struct CloudLinkOptions {
    // Silence after which a ping goes out; twice this without any data from
    // the peer fails the connection.
    std::chrono::milliseconds keepAliveInterval{30000};
    std::chrono::milliseconds handshakeTimeout{30000};
};

// Dials ws:// or wss:// (the cloud's certificate is verified against the
// system trust store, with SNI and a host-name check).
asio::awaitable<std::shared_ptr<CloudSocket>> dialCloud(asio::any_io_executor ex, const std::string& url,
                                                         const CloudLinkOptions& options,
                                                         boost::system::error_code& ec, std::string& error);

}  // namespace tovrel
