// The files room: mounts, path resolution, the file operations and the
// deterministic source-tree walk. Everything here is synchronous and touches
// only the file system; the runtime wraps it into its operations.
#pragma once

#include "core/config.h"
#include "core/json.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::files {

using Mounts = std::vector<AgentMount>;

// Mount name + relative path -> file-system path. Never touches the disk.
std::string _resolve(const Mounts& mounts, std::string_view mount, std::string_view path);

json::object _ls(const Mounts& mounts, std::string_view mount, std::string_view path);
json::object _read(const Mounts& mounts, std::string_view mount, std::string_view path);
json::object _write(const Mounts& mounts, std::string_view mount, std::string_view path, std::string_view b64);
json::object _hash(const Mounts& mounts, std::string_view mount, std::string_view path);

struct WalkResult {
    std::vector<std::pair<std::string, std::string>> files;  // (relative path, text)
    std::int64_t skipped = 0;
    bool truncated = false;
};

WalkResult _walkFiles(const Mounts& mounts, std::string_view mount, std::string_view path,
                      const std::function<bool(std::string_view name)>& accept, std::int64_t maxBytes,
                      std::int64_t maxFiles);

// "code.texts": ext is the list as received (each element already text).
json::object _texts(const Mounts& mounts, std::string_view mount, std::string_view path,
                    const std::vector<std::string>& ext, std::int64_t maxFiles);

}  // namespace tovrel::files
