// "hash" of a 1 GiB file in the page cache against `openssl dgst -sha256` on
// the same file in the same run. Prints both throughputs and their ratio.
#include "bench_util.h"
#include "files/files.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


namespace {

using tovrel::bench::timeCommand;

// 1 GiB, so the byte count set on each benchmark turns the reported rate into GiB per second.
constexpr std::int64_t kSize = std::int64_t{1} << 30;
std::string gDir;
// Each starts far above any real time and keeps the minimum over every iteration, so main prints
// the best pass rather than a mean.
double gOurs = 1e30, gTool = 1e30;  // best seconds per pass

void makeFile() {
    char tmpl[] = "/tmp/tovrel-hash-bench-XXXXXX";
    gDir = mkdtemp(tmpl);
    int fd = open((gDir + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    for (std::int64_t w = 0; w < kSize; w += static_cast<std::int64_t>(block.size())) {
        // The first byte of each 1 MiB block takes the low 8 bits of that block's index (w >> 20),
        // so neighbouring blocks differ.
        block[0] = static_cast<char>(w >> 20);
        // A short write aborts, so the hash never runs on a file smaller than kSize.
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    close(fd);
    timeCommand({"cat", gDir + "/big.bin"});  // into the page cache
}

// Times _hash by wall clock and hands the time to SetIterationTime, which is what UseManualTime in
// the registration reads; the Mounts list is built once, outside the timed region.
void BM_RoomHash(benchmark::State& state) {
    tovrel::files::Mounts const mounts{{"m", gDir, "ro"}};
    for (auto _ : state) {
        auto const t0 = std::chrono::steady_clock::now();
        auto out = tovrel::files::_hash(mounts, "m", "big.bin");
        double const s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(out);
        gOurs = std::min(gOurs, s);
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_OpensslDgst(benchmark::State& state) {
    for (auto _ : state) {
        double const s = timeCommand({"openssl", "dgst", "-sha256", gDir + "/big.bin"});
        gTool = std::min(gTool, s);
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_OpensslDgst)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomHash)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Initialize runs first so the library's own flags are read and removed from argv before the
    // file is made.
    benchmark::Initialize(&argc, argv);
    makeFile();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(gDir);
    double const gib = static_cast<double>(kSize) / (1 << 30);
    // openssl's time over ours equals our throughput over openssl's: e.g. openssl 0.50 s against
    // room 0.55 s gives 0.909, just above the 0.9 target.
    std::printf("hash 1 GiB, best of runs: room %.3f s (%.2f GiB/s), openssl dgst %.3f s (%.2f GiB/s), "
                "throughput ratio room/openssl = %.3f (need >= 0.9)\n",
                gOurs, gib / gOurs, gTool, gib / gTool, gTool / gOurs);
    return 0;
}
