// File operations: thin wrappers over the files room.
#include "agent/runtime.h"
#include "files/files.h"

namespace tovrel {

// Each operation passes the configured mounts and the frame's arguments to the matching files
// function and returns its result. Anything that function throws reaches _handle, which turns it
// into an ok=false result.
asio::awaitable<json::value> AgentRuntime::_ls(std::string mount, std::string path) {
    co_return files::_ls(config.mounts, mount, path);
}

asio::awaitable<json::value> AgentRuntime::_read(std::string mount, std::string path) {
    co_return files::_read(config.mounts, mount, path);
}

asio::awaitable<json::value> AgentRuntime::_write(std::string mount, std::string path, std::string b64) {
    co_return files::_write(config.mounts, mount, path, b64);
}

asio::awaitable<json::value> AgentRuntime::_hash(std::string mount, std::string path) {
    co_return files::_hash(config.mounts, mount, path);
}

// maxFiles is 500 unless the frame gives a number, and ext is empty when the frame has none.
asio::awaitable<json::value> AgentRuntime::_texts(std::string mount, std::string path, std::vector<std::string> ext,
                                                  std::int64_t maxFiles) {
    co_return files::_texts(config.mounts, mount, path, ext, maxFiles);
}

}  // namespace tovrel
