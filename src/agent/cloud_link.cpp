/*
 * Opens a WebSocket to the cloud over plain TCP or TLS and wraps it in a CloudSocket. Its shared
 * Impl holds the stream, the incoming queue and the write-ordering state. dialCloud parses the
 * URL, connects under the handshake timeout, adds TLS with SNI and host-name checks for wss,
 * performs the WebSocket handshake and only then spawns the reader. The reader fills the queue
 * that next() drains, and three never-expiring timers serve as wake-up signals between reader,
 * consumer and successive writers. close() and abort() end the link with or without a close
 * handshake.
 */
#include "agent/cloud_link.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <deque>
#include <variant>

namespace tovrel {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// A 32 MiB write arrives as about 45 MB of Base64 in one frame.
constexpr std::uint64_t kMaxMessage = 64ull << 20;
// Past this much unread input the reader pauses and lets TCP push back.
constexpr std::size_t kMaxQueued = 96ull << 20;

constexpr auto use = asio::use_awaitable;
// as_tuple hands the error back as a value instead of throwing it. Timer waits need this because
// cancellation, the normal wake-up here, completes them with operation_aborted.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Owned through shared_ptr by the CloudSocket and by every coroutine working on it, so the stream
// and timers stay alive until the last of them finishes.
struct CloudSocket::Impl : std::enable_shared_from_this<CloudSocket::Impl> {
    explicit Impl(asio::any_io_executor ex) : arrived(ex), space(ex), writeDone(ex) {
        // These timers never expire; cancel() is how a waiter is woken, and
        // leaving the expiry alone keeps one waiter from waking another.
        for (auto* t : {&arrived, &space, &writeDone}) t->expires_at(asio::steady_timer::time_point::max());
    }

    // Declared before ws, so it is destroyed after it; the TLS stream refers to this context.
    std::unique_ptr<ssl::context> tls;
    // Holds one of the two stream types per connection, and visit() runs the same generic code on
    // whichever is held.
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<SecureWs>> ws;

    std::deque<CloudMessage> queue;
    // Byte total of the message data in queue. The reader pauses on it, and next() subtracts each
    // message it pops.
    std::size_t queued = 0;
    bool ended = false;
    // Left clear for an orderly close, so that next() reports a clean end.
    error_code endError;
    asio::steady_timer arrived, space, writeDone;
    // Writes go out in the order they were asked for: each takes a ticket.
    std::uint64_t nextTicket = 0, serving = 0;
    // Set by close() so the reader can tell its own cancelled read apart from a failure.
    bool closing = false;

    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit([&](auto& p) -> decltype(auto) { return f(*p); }, ws);
    }

    // cancel() completes only the waits pending right now, so a wake with no waiter is lost. Every
    // waiter therefore re-checks its condition in a loop.
    static void wake(asio::steady_timer& t) { t.cancel(); }

    static asio::awaitable<void> sleepUntilWoken(asio::steady_timer& t) {
        co_await t.async_wait(tuple);
    }

    // Each loop reads one whole message into the queue. While more than kMaxQueued bytes are
    // unread, it first waits on space.
    static asio::awaitable<void> reader(std::shared_ptr<Impl> self) {
        beast::flat_buffer buffer;
        for (;;) {
            while (self->queued > kMaxQueued && !self->ended) co_await sleepUntilWoken(self->space);
            error_code ec;
            bool text = false;
            co_await self->visit([&](auto& ws) -> asio::awaitable<void> {
                co_await ws.async_read(buffer, asio::redirect_error(use, ec));
                // got_text reports the type of the message just read, so it must be taken before
                // the next read.
                text = ws.got_text();
            });
            if (ec) {
                // Our own close cancels the pending read and finishes the
                // handshake itself; the connection ends when that is done.
                if (ec == asio::error::operation_aborted && self->closing) co_return;
                self->ended = true;
                // A close from either side is the orderly end of a connection.
                if (ec != websocket::error::closed && ec != asio::error::eof) self->endError = ec;
                wake(self->arrived);
                co_return;
            }
            CloudMessage m{text, beast::buffers_to_string(buffer.data())};
            // The buffer is emptied after each message. After a message over 1 MiB its storage is
            // released, so a single large file does not keep tens of MiB held for the connection's
            // life.
            buffer.consume(buffer.size());
            if (buffer.capacity() > (1u << 20)) buffer.shrink_to_fit();
            // Example: with 90 MiB queued, a 10 MiB message brings the total to 100 MiB, which is
            // above the 96 MiB limit. The next loop then waits until next() has popped enough.
            self->queued += m.data.size();
            self->queue.push_back(std::move(m));
            wake(self->arrived);
        }
    }
};

CloudSocket::CloudSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destruction drops the TCP socket without a close handshake. The Impl lives on while the reader
// or a close still holds it.
CloudSocket::~CloudSocket() { abort(); }

// Queued messages are handed out before the end is reported, so messages read before a close are
// still delivered.
asio::awaitable<std::optional<CloudMessage>> CloudSocket::next(error_code& ec) {
    auto self = impl_;
    for (;;) {
        if (!self->queue.empty()) {
            CloudMessage m = std::move(self->queue.front());
            self->queue.pop_front();
            self->queued -= m.data.size();
            // Wakes a reader paused on the queue limit, which then re-checks the limit itself.
            Impl::wake(self->space);
            co_return m;
        }
        if (self->ended) {
            ec = self->endError;
            co_return std::nullopt;
        }
        co_await Impl::sleepUntilWoken(self->arrived);
    }
}

// text lives in the coroutine frame, so the view in one stays valid until the nested write
// finishes.
asio::awaitable<void> CloudSocket::write(std::string text, error_code& ec) {
    std::vector<std::string_view> one;
    one.emplace_back(text);
    co_await write(std::move(one), ec);
}

asio::awaitable<void> CloudSocket::write(std::vector<std::string_view> pieces, error_code& ec) {
    auto self = impl_;
    // Tickets give first-come order: a writer waits until serving reaches its number, so
    // concurrent writers never interleave frames. serving advances even after a failed write, so
    // later writers are never stuck.
    std::uint64_t const ticket = self->nextTicket++;
    while (self->serving != ticket) co_await Impl::sleepUntilWoken(self->writeDone);
    // Once the reader has recorded a failure, no write is tried and that error is returned.
    if (self->ended && self->endError) {
        ec = self->endError;
    } else {
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(pieces.size());
        for (auto p : pieces) buffers.emplace_back(p.data(), p.size());
        co_await self->visit([&](auto& ws) -> asio::awaitable<void> {
            // Every message goes out as a text frame.
            ws.text(true);
            co_await ws.async_write(buffers, asio::redirect_error(use, ec));
        });
    }
    ++self->serving;
    Impl::wake(self->writeDone);
}

// Only the first call acts, and none once the connection has ended. The close handshake runs in a
// detached coroutine holding Impl, which marks the end itself if the reader has not already done
// so.
void CloudSocket::close() {
    auto self = impl_;
    if (self->closing || self->ended) return;
    self->closing = true;
    auto ex = self->arrived.get_executor();
    asio::co_spawn(
        ex,
        [self]() -> asio::awaitable<void> {
            boost::system::error_code ec;
            co_await self->visit([&](auto& ws) -> asio::awaitable<void> {
                co_await ws.async_close(websocket::close_reason{}, asio::redirect_error(use, ec));
            });
            if (!self->ended) {
                self->ended = true;
                if (ec && ec != websocket::error::closed && ec != asio::error::eof) self->endError = ec;
                Impl::wake(self->arrived);
            }
        },
        asio::detached);
}

// Closing the lowest-layer socket fails every pending operation on the stream, which ends the
// reader. The close error is ignored.
void CloudSocket::abort() {
    if (!impl_) return;
    impl_->visit([](auto& ws) {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    });
}

namespace {

struct Target {
    bool secure = false;
    std::string host, port, hostHeader, path;
};

// Example: a URL with scheme wss, host h, port 8443, path /a and query x=1 gives secure, port
// 8443, host header h:8443 and path /a?x=1. Scheme ws with a bare host gives port 80 and path /.
bool parseTarget(const std::string& url, Target& t, std::string& error) {
    auto r = boost::urls::parse_uri(url);
    if (!r) {
        error = "неверный адрес облака " + url + ": " + r.error().message();
        return false;
    }
    auto const& u = *r;
    std::string const scheme(u.scheme());
    if (scheme == "wss") {
        t.secure = true;
    } else if (scheme != "ws") {
        error = "адрес облака должен начинаться с ws://, wss://, http:// или https://: " + url;
        return false;
    }
    t.host = u.host_address();
    if (t.host.empty()) {
        error = "в адресе облака нет хоста: " + url;
        return false;
    }
    t.port = u.has_port() ? std::string(u.port()) : (t.secure ? "443" : "80");
    t.hostHeader = std::string(u.encoded_host_and_port());
    t.path = std::string(u.encoded_path());
    if (t.path.empty()) t.path = "/";
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return true;
}

template <class Ws>
void setLinkOptions(Ws& ws, const CloudLinkOptions& o) {
    // With the default 30 s interval, idle_timeout is 60 s. A ping goes out after 30 s of silence,
    // and the connection fails at 60 s.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = o.handshakeTimeout;
    // Beast pings after half the idle timeout of silence and gives up after
    // the whole of it: a ping per interval, failure after two.
    t.idle_timeout = o.keepAliveInterval * 2;
    t.keep_alive_pings = true;
    ws.set_option(t);
    // A larger incoming message fails the read and so ends the connection.
    ws.read_message_max(kMaxMessage);
    // Keeps every outgoing message in a single frame.
    ws.auto_fragment(false);
    // Frames from a client are masked through this buffer; the default of
    // 4 KiB would send a large result in thousands of small writes.
    ws.write_buffer_bytes(256 * 1024);
}

}  // namespace

asio::awaitable<std::shared_ptr<CloudSocket>> dialCloud(asio::any_io_executor ex, const std::string& url,
                                                         const CloudLinkOptions& options, error_code& ec,
                                                         std::string& error) {
    Target target;
    if (!parseTarget(url, target, error)) {
        ec = asio::error::invalid_argument;
        co_return nullptr;
    }
    auto fail = [&](std::string_view what) {
        error = std::string(what) + ": " + ec.message();
    };

    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, tuple);
    if ((ec = rec)) {
        fail("не найден " + target.host);
        co_return nullptr;
    }

    auto impl = std::make_shared<CloudSocket::Impl>(ex);
    beast::tcp_stream tcpStream(ex);
    // The handshake timeout also bounds the TCP connect. It is cleared afterwards because the
    // WebSocket timeout settings take over from there.
    tcpStream.expires_after(options.handshakeTimeout);
    auto [cec, ep] = co_await tcpStream.async_connect(endpoints, tuple);
    if ((ec = cec)) {
        fail("не удалось подключиться к " + target.hostHeader);
        co_return nullptr;
    }
    tcpStream.expires_never();
    error_code nodelayEc;
    // Turns Nagle off so small frames go out at once; a failure to set it is ignored.
    tcpStream.socket().set_option(tcp::no_delay(true), nodelayEc);

    if (target.secure) {
        impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
        // Uses the system trust store and rejects a peer whose chain does not verify.
        impl->tls->set_default_verify_paths();
        impl->tls->set_verify_mode(ssl::verify_peer);
        auto ws = std::make_unique<SecureWs>(std::move(tcpStream), *impl->tls);
        auto& tlsStream = ws->next_layer();
        // SNI lets a server on a shared address pick the right certificate. On failure, ec takes
        // the OpenSSL error code.
        if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), target.host.c_str())) {
            ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
            fail("TLS");
            co_return nullptr;
        }
        tlsStream.set_verify_callback(ssl::host_name_verification(target.host));
        beast::get_lowest_layer(*ws).expires_after(options.handshakeTimeout);
        co_await tlsStream.async_handshake(ssl::stream_base::client, asio::redirect_error(use, ec));
        if (ec) {
            fail("TLS с " + target.hostHeader);
            co_return nullptr;
        }
        beast::get_lowest_layer(*ws).expires_never();
        impl->ws = std::move(ws);
    } else {
        impl->ws = std::make_unique<PlainWs>(std::move(tcpStream));
    }

    co_await impl->visit([&](auto& ws) -> asio::awaitable<void> {
        setLinkOptions(ws, options);
        co_await ws.async_handshake(target.hostHeader, target.path, asio::redirect_error(use, ec));
    });
    if (ec) {
        fail("облако не приняло WebSocket");
        co_return nullptr;
    }

    // The reader starts only after a successful handshake and keeps its own reference to impl.
    asio::co_spawn(ex, CloudSocket::Impl::reader(impl), asio::detached);
    co_return std::make_shared<CloudSocket>(std::move(impl));
}

}  // namespace tovrel
