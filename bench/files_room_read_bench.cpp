// "read" of a 32 MiB file (the room's work plus writing the result as the
// frame's JSON text) against `base64` on the same file, and the peak
// resident memory of one such read in a fresh process.
#include "bench_util.h"
#include "core/json.h"
#include "files/files.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


namespace {

using tovrel::bench::timeCommand;

// 32 MiB (32 << 20); the printed "x the file" figures divide by 32 to match.
constexpr std::int64_t kSize = 33554432;
std::string gDir;
// Best seconds per pass of read plus frame text, of the read alone, and of base64, each kept as a
// minimum over its iterations.
double gOurs = 1e30, gOursRoomOnly = 1e30, gTool = 1e30;

// A fresh one-entry list on each call, so building it falls inside each timed region.
tovrel::files::Mounts mounts() { return {{"m", gDir, "ro"}}; }

// What goes to the cloud: the result inside an rpc-result frame, as the
// runtime writes it (the Base64 text goes out in place, not copied).
std::size_t frameOf(tovrel::json::object result) {
    tovrel::json::object frame;
    frame.emplace("ok", true);
    frame.emplace("value", std::move(result));
    frame.emplace("t", "rpc-result");
    frame.emplace("id", "1");
    auto const pieces = tovrel::jsonStringifyPieces(frame);
    // Returns the number of pieces, not bytes; callers only hand it to DoNotOptimize so the
    // stringify cannot be dropped.
    return pieces.size();
}

void BM_RoomReadAndFrame(benchmark::State& state) {
    for (auto _ : state) {
        auto const t0 = std::chrono::steady_clock::now();
        // Timed together with the read, so gOurs minus gOursRoomOnly gives the cost of writing the
        // frame text.
        auto const size = frameOf(tovrel::files::_read(mounts(), "m", "f.bin"));
        double const s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(size);
        gOurs = std::min(gOurs, s);
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_RoomReadOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto const t0 = std::chrono::steady_clock::now();
        auto out = tovrel::files::_read(mounts(), "m", "f.bin");
        double const s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(out);
        gOursRoomOnly = std::min(gOursRoomOnly, s);
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Base64Tool(benchmark::State& state) {
    for (auto _ : state) {
        double const s = timeCommand({"base64", "-w0", gDir + "/f.bin"});
        gTool = std::min(gTool, s);
        state.SetIterationTime(s);
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_Base64Tool)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomReadOnly)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomReadAndFrame)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Reads a field of this process's own status; atol starts right after the key, skips the padding
// and stops at the unit, so "VmRSS:   2048 kB" gives 2048, and a missing key gives -1.
long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

// Peak resident set of one read in a fresh child, with or without writing
// the frame's text.
void measurePeak(bool withFrame) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    // Each measurement forks, so VmHWM, a high-water mark that only grows, covers just this one
    // read and nothing the parent did before it.
    pid_t const pid = fork();
    if (pid == 0) {
        // The baseline is taken in the child before the read, which makes the printed "above"
        // figure the read's own growth.
        long const before = statusKiB("VmRSS:");
        auto result = tovrel::files::_read(mounts(), "m", "f.bin");
        if (withFrame) {
            auto size = frameOf(std::move(result));
            benchmark::DoNotOptimize(size);
        }
        // Keeps result (or its moved-from shell) alive until after VmHWM is read.
        benchmark::DoNotOptimize(result);
        long const peak = statusKiB("VmHWM:");
        long vals[2] = {before, peak};
        // The child sends both numbers as raw longs through the pipe and leaves with _exit,
        // skipping exit handlers and static destructors copied from the parent.
        if (write(p[1], vals, sizeof vals) != sizeof vals) _exit(1);
        _exit(0);
    }
    long vals[2] = {0, 0};
    // A short read means the child ended without writing; this aborts rather than print zeros.
    if (read(p[0], vals, sizeof vals) != sizeof vals) std::abort();
    waitpid(pid, nullptr, 0);
    double const mib = 1024.0;
    // Example: a peak of 80 MiB with 16 MiB before prints 64 MiB above and 2.50 x the file.
    std::printf("peak resident memory of one %s: %.1f MiB (%.1f MiB above the %.1f MiB before it) = %.2f x the "
                "32 MiB file (need <= 4)\n",
                withFrame ? "read + frame text" : "read (room only)", vals[1] / mib, (vals[1] - vals[0]) / mib,
                vals[0] / mib, vals[1] / mib / 32.0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/tovrel-read-bench-XXXXXX";
    gDir = mkdtemp(tmpl);
    {
        std::vector<char> data(kSize);
        std::uint32_t x = 12345;
        // A fixed seed gives the same file on every run.
        for (auto& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
        std::ofstream(gDir + "/f.bin", std::ios::binary).write(data.data(), kSize);
    }
    // Reading the file once with cat puts it in the page cache before anything is timed.
    timeCommand({"cat", gDir + "/f.bin"});
    // Both peaks are measured before any benchmark loop runs in this process.
    measurePeak(false);
    measurePeak(true);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(gDir);
    std::printf("read 32 MiB, best of runs: base64 %.1f ms, room read %.1f ms, room read + frame text %.1f ms; "
                "ratio (read + frame)/base64 = %.2f (need <= 2 end to end)\n",
                gTool * 1e3, gOursRoomOnly * 1e3, gOurs * 1e3, gOurs / gTool);
    return 0;
}
