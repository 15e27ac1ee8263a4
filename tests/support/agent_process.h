// The real tovrel_agent binary in a child process, with its standard output
// and error captured to files, and a temporary folder for its agent.json.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::test {

using namespace std::chrono_literals;

// A temporary directory removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }
    // Writes a file, creating its parent directories.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);

class AgentProcess {
public:
    // Starts the binary (TOVREL_AGENT_BINARY unless `binary` is given) with
    // these arguments (not counting argv[0]).
    explicit AgentProcess(std::vector<std::string> args, std::string binary = "", std::string cwd = "");
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    int pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until standard output holds `text`.
    bool waitOut(const std::string& text, std::chrono::milliseconds timeout = 5s) const;
    void interrupt() const;
    // The exit status, or nullopt when it has not ended within the timeout
    // (a death by signal gives -signal).
    std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);

private:
    TempDir io_;
    int pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tovrel::test
