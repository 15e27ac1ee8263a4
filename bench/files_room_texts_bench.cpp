// "code.texts" over a large real tree (/usr/include) against `find` listing
// the same files and `cat` reading them.
#include "bench_util.h"
#include "files/files.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


namespace {

using tovrel::bench::timeCommand;

std::string const kTree = "/usr/include";
// Matched both by find's -name patterns and by _texts, so both sides pick the same files.
std::vector<std::string> const kExt = {"h", "hpp", "ipp", "tcc", "def", "inc"};
double gOurs = 1e30, gTool = 1e30;
// Number of files in the result of the last timed run, printed beside the times.
std::size_t gFiles = 0;

// The same files: regular, not above the per-file limit, by extension.
std::vector<std::string> findCommand() {
    // "-size -262145c" keeps files under 262145 bytes, i.e. at most 256 KiB. No shell runs, so the
    // parentheses and "*.h" patterns reach find as plain arguments and find itself matches the
    // globs.
    std::vector<std::string> a = {"find", kTree, "-type", "f", "-size", "-262145c", "("};
    for (std::size_t i = 0; i < kExt.size(); ++i) {
        if (i) a.push_back("-o");
        a.push_back("-name");
        a.push_back("*." + kExt[i]);
    }
    // "-exec cat {} +" hands many paths to each cat; timeCommand sends cat's output to /dev/null.
    for (auto s : {")", "-exec", "cat", "{}", "+"}) a.push_back(s);
    return a;
}

void BM_RoomTexts(benchmark::State& state) {
    tovrel::files::Mounts const mounts{{"inc", kTree, "ro"}};
    for (auto _ : state) {
        auto const t0 = std::chrono::steady_clock::now();
        // The very large maxFiles keeps the limit from cutting the walk short, so both sides read
        // the whole selection.
        auto out = tovrel::files::_texts(mounts, "inc", "", kExt, 1000000000);
        double const s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // at() throws if the result has no "files" member.
        gFiles = out.at("files").as_array().size();
        benchmark::DoNotOptimize(out);
        gOurs = std::min(gOurs, s);
        state.SetIterationTime(s);
    }
}

void BM_FindCat(benchmark::State& state) {
    for (auto _ : state) {
        double const s = timeCommand(findCommand());
        gTool = std::min(gTool, s);
        state.SetIterationTime(s);
    }
}

BENCHMARK(BM_FindCat)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomTexts)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    timeCommand(findCommand());  // warm the page cache and the directory caches
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The ratio is of times, so lower is better: e.g. room 120 ms against find + cat 100 ms gives
    // 1.20, within 1.5.
    std::printf("code.texts over %s (%zu files collected), best of runs: room %.1f ms, find + cat %.1f ms; "
                "ratio room/(find+cat) = %.2f (need <= 1.5)\n",
                kTree.c_str(), gFiles, gOurs * 1e3, gTool * 1e3, gOurs / gTool);
    return 0;
}
