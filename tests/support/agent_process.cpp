/*
 * Runs the agent binary as a child process for tests. Its standard input comes from /dev/null, and
 * its standard output and error go to files in a private temporary directory owned by the process
 * object. Output is read by rereading those files, so waitOut polls every 10 ms until the text
 * appears or the timeout passes. waitExit reaps the child once and caches the status. The
 * destructor kills and reaps a child that was never seen to exit, and the directory member is
 * removed after the destructor body.
 */
#include "support/agent_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tovrel::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tovrel-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
}

// Overwrites any existing file and returns the full path. It throws if the stream has failed after
// the write.
std::string TempDir::write(const std::string& relative, const std::string& content) const {
    std::filesystem::path const p = file(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p.string();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// The strings in argvStore must outlive the spawn call, because argv only points into them.
// argv[0] is the binary path, and a null entry ends the list.
AgentProcess::AgentProcess(std::vector<std::string> args, std::string binary, std::string cwd) {
    if (binary.empty()) binary = TOVREL_AGENT_BINARY;
    std::vector<std::string> argvStore{binary};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string const outPath = io_.file("stdout"), errPath = io_.file("stderr");
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The chdir action runs after the opens, and the output paths are absolute under /tmp, so cwd
    // does not change where output goes.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid;
    // posix_spawn returns an error number rather than setting errno, so rc is what gets passed to
    // strerror.
    int const rc = ::posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn " + binary + ": " + std::strerror(rc));
    pid_ = pid;
}

AgentProcess::~AgentProcess() {
    // Only a child that was never reaped is killed. The blocking waitpid afterwards keeps it from
    // being left as a zombie.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

std::string AgentProcess::out() const { return readFile(io_.file("stdout")); }
std::string AgentProcess::err() const { return readFile(io_.file("stderr")); }

// The check after the loop means even a zero timeout looks at the output once.
bool AgentProcess::waitOut(const std::string& text, std::chrono::milliseconds timeout) const {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return out().find(text) != std::string::npos;
}

// Sends SIGINT and returns at once, so call waitExit to see how the child ended.
void AgentProcess::interrupt() const { ::kill(pid_, SIGINT); }

// Polls with WNOHANG every 10 ms. A normal exit gives its exit code, and a death by signal gives
// the negated signal number, so SIGKILL gives -9. Once cached, the status is returned without
// waiting again.
std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st;
        pid_t const r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace tovrel::test
