// End-to-end figures of the cloud link, through the real binary:
//  - small-request round trips ("job.list") as a ratio to a bare WebSocket
//    echo peer measured by the same test cloud in the same run;
//  - resident memory of an idle connected agent;
//  - time from process start to the hello frame.
// Run: build-bench/bench/agent_link_bench [round-trips]
#include "support/agent_process.h"
#include "support/test_cloud.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono;
using namespace tovrel;
using namespace tovrel::test;

namespace {

// A bare WebSocket client that dials like the agent and echoes every frame.
int echoPeer(const std::string& port) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(*resolver.resolve("127.0.0.1", port).begin());
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + port, "/ws");
    ws.write(asio::buffer(std::string(R"({"t":"agent-hello"})")));
    beast::flat_buffer buf;
    for (;;) {
        boost::system::error_code ec;
        ws.read(buf, ec);
        if (ec) return 0;
        // Answer like the agent: an rpc-result with the request's id.
        boost::system::error_code pec;
        auto v = parseJson(beast::buffers_to_string(buf.data()), pec);
        buf.consume(buf.size());
        json::object reply{{"ok", true}, {"value", json::object{{"jobs", json::array{}}}}, {"t", "rpc-result"},
                           {"id", textOf(v.at("id"))}};
        ws.text(true);
        ws.write(asio::buffer(jsonStringify(reply)), ec);
        if (ec) return 0;
    }
}

double roundTrips(TestCloud& cloud, int n) {
    auto const start = steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (!cloud.rpc({{"id", std::to_string(i)}, {"op", "job.list"}})) {
            std::cerr << "no answer to request " << i << "\n";
            std::exit(1);
        }
    }
    return n / duration<double>(steady_clock::now() - start).count();
}

long rssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--echo-peer") return echoPeer(argv[2]);
    int const n = argc > 1 ? std::atoi(argv[1]) : 5000;
    TempDir dir;

    // Start-up: process start to hello received, best of 10.
    double bestStartMs = 1e9;
    long rss = 0;
    {
        for (int i = 0; i < 10; ++i) {
            TestCloud cloud;
            auto const path = dir.write("agent.json", R"({"key":"k","cloud":")" + cloud.url() + "\"}");
            auto const t0 = steady_clock::now();
            AgentProcess agent({path});
            if (!cloud.nextFrame(5s)) {
                std::cerr << "no hello\n";
                return 1;
            }
            bestStartMs = std::min(bestStartMs, duration<double, std::milli>(steady_clock::now() - t0).count());
            if (i == 9) {
                std::this_thread::sleep_for(1s);  // idle, connected
                rss = rssKiB(agent.pid());
            }
        }
    }

    TestCloud agentCloud;
    auto const path = dir.write("agent.json", R"({"key":"k","cloud":")" + agentCloud.url() + "\"}");
    AgentProcess agent({path});
    agentCloud.nextFrame(5s);

    TestCloud echoCloud;
    AgentProcess echo({"--echo-peer", std::to_string(echoCloud.port())}, argv[0]);
    echoCloud.nextFrame(5s);

    roundTrips(agentCloud, n / 10);  // warm up both
    roundTrips(echoCloud, n / 10);
    double const agentRate = roundTrips(agentCloud, n);
    double const echoRate = roundTrips(echoCloud, n);

    std::printf("round trips/s: agent %.0f, bare echo peer %.0f, ratio %.2f (need >= 0.5)\n", agentRate, echoRate,
                agentRate / echoRate);
    std::printf("idle connected agent RSS: %.2f MiB (need <= 8)\n", rss / 1024.0);
    std::printf("process start to hello received: %.2f ms, best of 10 (need <= 20)\n", bestStartMs);
    return 0;
}
