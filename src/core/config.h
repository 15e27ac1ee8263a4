// The owner's agent.json, read once into an immutable AgentConfig. Wrong
// types mostly fall back to defaults; only the strict containers (mounts,
// exec.allow, http.allow, lsp, http.headers) make the file invalid.
#pragma once

#include "core/json.h"
#include "core/ordered_map.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrel {

// A broken configuration: unreadable, not JSON, or an ill-typed container.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Environment = std::map<std::string, std::string>;

struct ConnectionProfile {
    std::string kind;
    std::string host = "localhost";
    std::int64_t port = 3306;
    std::string user;
    std::string password;
    std::string database;
    bool secure = false;

    bool operator==(const ConnectionProfile&) const = default;
};

struct AgentMount {
    std::string name;
    std::string path;
    std::string mode = "ro";

    bool operator==(const AgentMount&) const = default;
};

struct AgentExecPolicy {
    std::vector<std::string> allow;
    std::optional<std::string> cwd;
    std::int64_t timeoutSeconds = 60;

    static AgentExecPolicy fromJson(const json::object& section);
};

struct AgentHttpPolicy {
    std::vector<std::string> allow;
    OrderedMap<OrderedMap<std::string>> headers;
    std::int64_t timeoutSeconds = 30;

    static AgentHttpPolicy fromJson(const json::object& section);
};

struct AgentConfig {
    std::string key;
    std::string cloud;
    std::string name = "агент";
    OrderedMap<ConnectionProfile> connections;
    std::vector<AgentMount> mounts;
    bool allowRemoteConnections = false;
    bool allowBuild = false;
    std::optional<std::string> configPath;
    std::optional<AgentExecPolicy> exec;
    std::optional<AgentHttpPolicy> http;
    OrderedMap<std::string> lsp;

    static AgentConfig fromFile(const std::string& path);
    static AgentConfig fromJson(const json::object& json, const Environment* env = nullptr,
                                const std::optional<std::string>& baseDir = std::nullopt);

    static std::string _under(const std::string& baseDir, const std::string& path);
    static std::string _password(const json::object& entry, const Environment* env);

    std::string wsUrl() const;
    std::optional<std::string> execJournalPath() const;
    std::optional<std::string> remoteConnectionsPath() const;
};

// The directory part of a path: "dir/agent.json" gives "dir", "/agent.json"
// gives "/", a bare name gives ".".
std::string directoryOf(std::string_view path);

// The process environment as a map.
Environment processEnvironment();

}  // namespace tovrel
