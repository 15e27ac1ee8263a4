/*
 * Loads the agent configuration from the first argument, or from agent.json beside the executable,
 * and exits with status 2 when that file is missing, cannot be parsed or lacks key or cloud.
 * Refusals go to stderr, while the runtime's log lines go to stdout. Otherwise it runs an
 * AgentRuntime on a one-thread io_context until runtime.run() ends. SIGINT asks the runtime to
 * stop.
 */
#include "agent/agent_main.h"

#include "agent/runtime.h"
#include "core/config.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrel {

// readlink returns a byte count and adds no terminator, so the buffer is cut to n. A failed
// readlink falls back to the current directory.
std::string executableDirectory() {
    std::string buf(4096, '\0');
    ssize_t const n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return ".";
    buf.resize(static_cast<std::size_t>(n));
    return directoryOf(buf);
}

namespace {

// Only a regular file passes, so a directory or a missing path both lead to the missing-config
// refusal.
bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void logLine(std::string_view line) {
    // One write per line, flushed, so lines never interleave or linger.
    std::string out(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void refuse(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// Each SIGINT calls stop() and then re-arms the wait, so a later signal is caught too. A wait that
// ends with an error, such as a cancelled signal set, ends the chain. Both references point at
// locals of agentMain that outlive io.run().
void armInterrupt(asio::signal_set& signals, AgentRuntime& runtime) {
    signals.async_wait([&signals, &runtime](const boost::system::error_code& ec, int) {
        if (ec) return;
        runtime.stop();
        armInterrupt(signals, runtime);
    });
}

}  // namespace

int agentMain(const std::vector<std::string>& args) {
    std::string const path = args.size() > 1 ? args[1] : executableDirectory() + "/agent.json";
    if (!isFile(path)) {
        refuse("нет конфига: " + path + " (образец — agent.json.example)");
        return 2;
    }
    std::optional<AgentConfig> config;
    try {
        config = AgentConfig::fromFile(path);
    } catch (const std::exception& e) {
        refuse("битый конфиг " + path + ": " + e.what());
        return 2;
    }
    if (config->key.empty() || config->cloud.empty()) {
        refuse("в конфиге нужны key (ключ интеграции из кабинета компании) и cloud (адрес облака)");
        return 2;
    }

    // A concurrency hint of 1 fits how the context is used: every handler and coroutine runs on
    // the one thread that calls io.run().
    asio::io_context io(1);
    AgentRuntime runtime(io, std::move(*config), logLine);
    asio::signal_set signals(io, SIGINT);
    armInterrupt(signals, runtime);
    // Nothing else is waited for once the loop has ended: jobs and language
    // servers are left as they are.
    asio::co_spawn(io, runtime.run(), [&io](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logLine(std::string("agent: сбой — ") + ex.what());
            }
        }
        // Stopping the context when run() finishes, normally or by an exception, makes io.run()
        // return even though the signal wait and any detached coroutines are still pending.
        io.stop();
    });
    io.run();
    return 0;
}

}  // namespace tovrel
