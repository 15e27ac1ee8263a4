/*
 * Plays the cloud side of a WebSocket link for tests: a plain or TLS server on loopback whose
 * Boost.Asio io_context runs on its own thread. Shared state lives in one State object held by
 * shared_ptr. Fields that tests read are guarded by a mutex and condition variable, while the
 * current peer and the outgoing queue are touched only on the io thread, so test calls reach them
 * through asio::post. Each connection reads one HTTP upgrade request, completes the WebSocket
 * handshake, becomes the current peer and queues every received text frame. nextFrame, waitFrame,
 * rpc and rawResult then take those frames in order.
 */
#include "support/test_cloud.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <deque>
#include <mutex>
#include <thread>

namespace tovrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Each awaited operation returns its error code in a tuple instead of throwing, so every loop
// checks ec itself.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// One accepted connection, whichever transport it runs on.
struct Peer {
    // A virtual interface hides whether the stream is plain or TLS, so State can keep one current
    // pointer.
    virtual ~Peer() = default;
    virtual asio::awaitable<void> write(bool text, const std::string& data) = 0;
    virtual void close(asio::io_context& io) = 0;
    virtual void kill() = 0;
};

template <class Ws>
struct PeerOf : Peer {
    explicit PeerOf(std::shared_ptr<Ws> ws) : ws(std::move(ws)) {}
    // The frame type is set before each write, so text and binary sends can be interleaved.
    asio::awaitable<void> write(bool text, const std::string& data) override {
        ws->text(text);
        co_await ws->async_write(asio::buffer(data), tuple);
    }
    // The close runs as a detached coroutine, so the caller returns at once. The captured
    // shared_ptr keeps the stream alive until the close finishes.
    void close(asio::io_context& io) override {
        asio::co_spawn(
            io, [ws = ws]() -> asio::awaitable<void> { co_await ws->async_close(websocket::close_code::normal, tuple); },
            asio::detached);
    }
    // Closes the TCP socket beneath the WebSocket and TLS layers without a closing handshake, so
    // pending operations on it end with errors.
    void kill() override {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
    }
    std::shared_ptr<Ws> ws;
};

}  // namespace

// enable_shared_from_this lets posted handlers hold State alive until they have run.
struct TestCloud::State : std::enable_shared_from_this<TestCloud::State> {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::unique_ptr<asio::ssl::context> tls;

    mutable std::mutex mu;
    std::condition_variable cv;
    // While refusing is set, each new connection is closed right after accept.
    bool refusing = false;
    bool silent = false;
    // Counts completed handshakes since start. It never decreases.
    int accepted = 0;
    bool open = false;
    std::string lastTarget;
    std::deque<std::string> frames;  // received and not yet taken
    // npos keeps whole frames. A smaller value stores only the first that many bytes of each text
    // frame.
    std::size_t keepBytes = std::string::npos;

    // Touched only on the io thread.
    std::shared_ptr<Peer> current;
    // Each entry pairs a text-or-binary flag with the payload.
    std::deque<std::pair<bool, std::string>> outgoing;
    // True while a writer coroutine drains the queue, so enqueue does not start a second one.
    bool writing = false;

    // The loop ends when accept fails, which includes the acceptor being closed by the destructor.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor.async_accept(tuple);
            if (ec) co_return;
            bool refuse;
            {
                std::lock_guard lock(mu);
                refuse = refusing;
            }
            if (refuse) {
                boost::system::error_code ignored;
                sock.close(ignored);
                continue;
            }
            if (tls) {
                asio::co_spawn(io, secureSession(std::move(sock)), asio::detached);
            } else {
                asio::co_spawn(io, session(std::make_shared<PlainWs>(std::move(sock))), asio::detached);
            }
        }
    }

    // A failed TLS handshake drops the connection without counting it.
    asio::awaitable<void> secureSession(tcp::socket sock) {
        auto ws = std::make_shared<SecureWs>(beast::tcp_stream(std::move(sock)), *tls);
        auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
        if (hec) co_return;
        co_await session(ws);
    }

    template <class Ws>
    asio::awaitable<void> session(std::shared_ptr<Ws> ws) {
        beast::flat_buffer buffer;
        http::request<http::empty_body> req;
        // The upgrade request is read separately so its target can be recorded. async_accept(req)
        // then reuses that request instead of reading it again.
        auto [rec, rn] = co_await http::async_read(ws->next_layer(), buffer, req, tuple);
        if (rec) co_return;
        // Limits incoming messages to 256 << 20, that is 268435456 bytes.
        ws->read_message_max(256u << 20);
        auto [aec] = co_await ws->async_accept(req, tuple);
        if (aec) co_return;
        auto peer = std::make_shared<PeerOf<Ws>>(ws);
        // The newest connection replaces any earlier current peer. An older session keeps reading
        // but no longer receives sends.
        current = peer;
        {
            std::lock_guard lock(mu);
            ++accepted;
            open = true;
            lastTarget = std::string(req.target());
        }
        cv.notify_all();
        for (;;) {
            // The buffer is emptied before each read, so each stored frame holds only one message.
            buffer.consume(buffer.size());
            auto [ec, n] = co_await ws->async_read(buffer, tuple);
            if (ec) break;
            bool stopReading;
            {
                std::lock_guard lock(mu);
                // Binary frames are read but not stored, yet they still trigger the silent check.
                if (ws->got_text())
                    frames.push_back(beast::buffers_to_string(beast::buffers_prefix(keepBytes, buffer.data())));
                stopReading = silent;
            }
            cv.notify_all();
            // goSilent therefore takes effect only after the next frame arrives.
            if (stopReading) {
                // Keep the connection but never read again: pings go unanswered.
                asio::steady_timer forever(io, std::chrono::hours(24));
                co_await forever.async_wait(tuple);
                co_return;
            }
        }
        // The pointer is reset only if it is still this session's peer, so an older session ending
        // does not drop a newer one. The open flag below is shared, so any session that ends
        // clears it.
        if (current == peer) current.reset();
        {
            std::lock_guard lock(mu);
            open = false;
        }
        cv.notify_all();
    }

    // The payload moves onto the io thread, which alone touches outgoing and writing.
    void enqueue(bool text, std::string data) {
        asio::post(io, [self = shared_from_this(), text, data = std::move(data)]() mutable {
            self->outgoing.emplace_back(text, std::move(data));
            if (!self->writing) asio::co_spawn(self->io, self->writer(), asio::detached);
        });
    }

    // Sends queued messages in order. A message is dropped when there is no current peer at that
    // moment.
    asio::awaitable<void> writer() {
        writing = true;
        while (!outgoing.empty()) {
            auto [text, data] = std::move(outgoing.front());
            outgoing.pop_front();
            if (auto peer = current) co_await peer->write(text, data);
        }
        writing = false;
    }
};

// Runs the openssl command-line tool to write name.crt and name.key into dir. The name goes into
// both the CN and a DNS subject alternative name. Any nonzero exit status throws.
TlsIdentity makeSelfSignedIdentity(const std::string& dir, const std::string& name) {
    TlsIdentity id{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    std::string const cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                            " -addext subjectAltName=DNS:" + name + " -keyout " + id.keyFile + " -out " +
                            id.certFile + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return id;
}

TestCloud::TestCloud(std::optional<TlsIdentity> tls) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    if (tls) {
        s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        s.tls->use_certificate_chain_file(tls->certFile);
        s.tls->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(ep.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(ep);
    s.acceptor.listen();
    asio::co_spawn(s.io, s.acceptLoop(), asio::detached);
    s.thread = std::thread([st = state_] { st->io.run(); });
}

// Shutdown runs on the io thread: it closes the acceptor, kills the current socket and stops the
// context. join waits for that to finish. Work still pending when io stops is abandoned.
TestCloud::~TestCloud() {
    asio::post(state_->io, [st = state_] {
        boost::system::error_code ignored;
        st->acceptor.close(ignored);
        if (st->current) st->current->kill();
        st->io.stop();
    });
    state_->thread.join();
}

std::string TestCloud::url() const {
    return (state_->tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port());
}
unsigned short TestCloud::port() const { return state_->acceptor.local_endpoint().port(); }

void TestCloud::setRefusing(bool refusing) {
    std::lock_guard lock(state_->mu);
    state_->refusing = refusing;
}

int TestCloud::connections() const {
    std::lock_guard lock(state_->mu);
    return state_->accepted;
}

// Waits on the total number of connections ever accepted, not the number currently open.
bool TestCloud::waitConnections(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->accepted >= n; });
}

bool TestCloud::waitDisconnected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return !state_->open; });
}

std::string TestCloud::lastTarget() const {
    std::lock_guard lock(state_->mu);
    return state_->lastTarget;
}

void TestCloud::setKeepBytes(std::size_t bytes) {
    std::lock_guard lock(state_->mu);
    state_->keepBytes = bytes;
}

// Takes the oldest stored frame, waiting up to the timeout for one to arrive.
std::optional<std::string> TestCloud::nextFrame(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, timeout, [&] { return !state_->frames.empty(); })) return std::nullopt;
    std::string frame = std::move(state_->frames.front());
    state_->frames.pop_front();
    return frame;
}

namespace {

// Takes frames until a JSON object satisfies pred; returns it with its text.
std::optional<std::pair<std::string, json::object>> takeUntil(
    TestCloud& cloud, const std::function<bool(const json::object&)>& pred, std::chrono::milliseconds timeout) {
    // The remaining time is recomputed each round, so the whole search stays within the timeout.
    // Frames that fail to parse, are not objects or fail pred are consumed and lost.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto text = cloud.nextFrame(left);
        if (!text) return std::nullopt;
        boost::system::error_code ec;
        json::value v = parseJson(*text, ec);
        if (!ec && v.is_object() && pred(v.get_object())) return std::pair{std::move(*text), std::move(v.get_object())};
    }
}

// Matches a frame whose "t" is "rpc-result" and whose id, read through textOf, equals the given
// id.
std::function<bool(const json::object&)> resultWithId(const std::string& id) {
    return [id](const json::object& f) {
        auto const* t = f.if_contains("t");
        auto const* fid = f.if_contains("id");
        return t && *t == "rpc-result" && fid && textOf(*fid) == id;
    };
}

}  // namespace

std::optional<json::object> TestCloud::waitFrame(const std::function<bool(const json::object&)>& pred,
                                                 std::chrono::milliseconds timeout) {
    auto found = takeUntil(*this, pred, timeout);
    if (!found) return std::nullopt;
    return std::move(found->second);
}

void TestCloud::sendText(std::string text) { state_->enqueue(true, std::move(text)); }
void TestCloud::sendBinary(std::string bytes) { state_->enqueue(false, std::move(bytes)); }
void TestCloud::send(const json::object& frame) { sendText(jsonStringify(frame)); }

// Sets "t" to "rpc" when the frame has none. Any frames that arrive before the matching result are
// taken and discarded.
std::optional<json::object> TestCloud::rpc(json::object frame, std::chrono::milliseconds timeout) {
    if (!frame.contains("t")) frame["t"] = "rpc";
    std::string const id = textOr(frame.if_contains("id"));
    send(frame);
    return waitFrame(resultWithId(id), timeout);
}

// Returns the result frame's text exactly as received, not re-serialised.
std::optional<std::string> TestCloud::rawResult(const std::string& id, std::chrono::milliseconds timeout) {
    auto found = takeUntil(*this, resultWithId(id), timeout);
    if (!found) return std::nullopt;
    return std::move(found->first);
}

// Only requests a normal close on the io thread, and does not wait for it.
void TestCloud::close() {
    asio::post(state_->io, [st = state_] {
        if (auto peer = st->current) peer->close(st->io);
    });
}

void TestCloud::goSilent() {
    std::lock_guard lock(state_->mu);
    state_->silent = true;
}

}  // namespace tovrel::test
