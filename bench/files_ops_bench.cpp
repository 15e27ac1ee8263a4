// End-to-end figures of the file operations through the real binary, each
// measured from the rpc frame sent to the result frame received, against a
// command-line tool doing the same work on the same data in the same run:
//  - "hash" of a 1 GiB file in the page cache vs `openssl dgst -sha256`;
//  - "read" of a 32 MiB file vs `base64`, with the agent's peak memory;
//  - "code.texts" over /usr/include vs `find` listing and `cat` reading.
// Run: build-bench/bench/files_ops_bench
#include "bench_util.h"
#include "support/agent_process.h"
#include "support/test_cloud.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <unistd.h>

using namespace std::chrono;
using namespace tovrel;
using namespace tovrel::test;

namespace {

double best(int runs, const std::function<double()>& once) {
    double b = 1e18;
    for (int i = 0; i < runs; ++i) b = std::min(b, once());
    return b;
}

// Shell pipelines are timed through sh.
double timeCommand(const std::string& cmd) { return bench::timeCommand({"sh", "-c", cmd}); }

long statusKiB(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// CPU seconds the process has used (user + system).
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void writeRandom(const std::string& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string chunk(1 << 20, '\0');
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
        for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            auto const v = rng();
            std::memcpy(chunk.data() + i, &v, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), bytes - done)));
    }
}

}  // namespace

int main() {
    TempDir data;
    std::string const big = data.file("big.bin"), mid = data.file("mid.bin");
    writeRandom(big, 1ull << 30);
    writeRandom(mid, 32ull << 20);

    TestCloud cloud;
    auto const config = data.write("agent.json", R"({"key":"k","cloud":")" + cloud.url() + R"(",
        "mounts":[{"name":"d","path":")" + data.path() + R"("},{"name":"inc","path":"/usr/include"}]})");
    AgentProcess agent({config});
    if (!cloud.nextFrame(5s)) return 1;
    // The measuring side keeps only the head of each result, as a client
    // that streams a download to disk would.
    cloud.setKeepBytes(4096);

    int id = 0;
    auto request = [&](const std::string& body) {
        std::string const frame = R"({"t":"rpc","id":")" + std::to_string(++id) + "\"," + body + "}";
        auto const t0 = steady_clock::now();
        cloud.sendText(frame);
        auto const reply = cloud.nextFrame(120s);
        double const s = duration<double>(steady_clock::now() - t0).count();
        if (!reply || reply->find(R"("ok":true)") == std::string::npos) {
            std::fprintf(stderr, "request failed: %s\n", reply ? reply->substr(0, 300).c_str() : "no reply");
            std::exit(1);
        }
        return s;
    };

    // Warm the page cache for both sides.
    timeCommand("cat " + big + " " + mid);

    double const cpuBefore = cpuSeconds(agent.pid());
    double const readAgent = best(5, [&] { return request(R"("op":"read","mount":"d","path":"mid.bin")"); });
    double const readCpu = (cpuSeconds(agent.pid()) - cpuBefore) / 5;
    double const readTool = best(5, [&] { return timeCommand("base64 -w0 " + mid); });
    long const peak = statusKiB(agent.pid(), "VmHWM:");
    std::printf("read 32 MiB: agent %.3f s, base64 %.3f s, time ratio %.2f (need <= 2)\n", readAgent, readTool,
                readAgent / readTool);
    std::printf("  of which the agent's own CPU time: %.3f s per read\n", readCpu);
    std::printf("agent peak RSS during read: %.1f MiB = %.2f x file (need <= 4)\n", peak / 1024.0,
                peak / 1024.0 / 32.0);

    double const hashAgent = best(3, [&] { return request(R"("op":"hash","mount":"d","path":"big.bin")"); });
    double const hashTool = best(3, [&] { return timeCommand("openssl dgst -sha256 " + big); });
    std::printf("hash 1 GiB: agent %.3f s, openssl %.3f s, throughput ratio %.2f (need >= 0.9)\n", hashAgent, hashTool,
                hashTool / hashAgent);

    double const textsCpuBefore = cpuSeconds(agent.pid());
    double const textsAgent = best(3, [&] {
        return request(R"("op":"code.texts","mount":"inc","path":"","ext":["h","hpp","def","inc","tcc"],"maxFiles":1000000)");
    });
    // The same selection as the walk: not into hidden or build folders, no hidden files.
    std::string const findCat =
        "find /usr/include \\( -type d \\( -name '.*' -o -name build -o -name node_modules \\) -prune \\) -o "
        "\\( -type f \\( -name '*.h' -o -name '*.hpp' -o -name '*.def' -o -name '*.inc' -o -name '*.tcc' \\) "
        "! -name '.*' -size -257k -print0 \\) | xargs -0 cat";
    double const textsCpu = (cpuSeconds(agent.pid()) - textsCpuBefore) / 3;
    double const textsTool = best(3, [&] { return timeCommand(findCat); });
    std::printf("code.texts /usr/include: agent %.3f s, find+cat %.3f s, time ratio %.2f (need <= 1.5)\n", textsAgent,
                textsTool, textsAgent / textsTool);
    std::printf("  of which the agent's own CPU time: %.3f s per request\n", textsCpu);
    return 0;
}
