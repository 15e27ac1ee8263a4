/*
 * Turns a mount name and a relative path into a filesystem path under that mount, opens
 * directories after checking them, and reads a descriptor up to a byte limit. resolveParts splits
 * the path on '/', drops empty and "." pieces, refuses ".." and a leading '/', then joins the
 * pieces onto the mount's path: mount path "/srv/a" with "x//./y" gives "/srv/a/x/y". _resolve
 * keeps only that joined path. openDirectory reports a missing path and a non-directory alike as a
 * missing folder.
 */
#include "core/errors.h"
#include "files/fs_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovrel::files {
namespace detail {

const AgentMount& findMount(const Mounts& mounts, std::string_view mount) {
    for (auto const& m : mounts) {
        if (m.name == mount) return m;
    }
    throw DataSourceException("mount «" + std::string(mount) + "» не описан в конфиге агента");
}

Resolved resolveParts(const Mounts& mounts, std::string_view mount, std::string_view path) {
    Resolved r{&findMount(mounts, mount), {}, {}};
    std::size_t start = 0;
    while (true) {
        auto const slash = path.find('/', start);
        // With no further slash, npos as the length takes the rest of the path as the last piece.
        auto const piece = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (piece == "..") throw DataSourceException("путь выходит за mount");
        if (!piece.empty() && piece != ".") r.pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (path.starts_with('/')) throw DataSourceException("путь выходит за mount");

    r.path = r.mount->path;
    for (auto const piece : r.pieces) {
        r.path += '/';
        r.path += piece;
    }
    return r;
}

int openDirectory(const std::string& fsPath, std::string_view path) {
    auto const none = [&] { return DataSourceException("нет папки: " + std::string(path)); };
    if (hasNul(fsPath)) throw none();
    struct stat st {};
    if (::stat(fsPath.c_str(), &st) != 0) {
        if (isAbsent(errno)) throw none();
        throwSystem(errno, "stat", path);
    }
    if (!S_ISDIR(st.st_mode)) throw none();
    int const fd = ::open(fsPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwSystem(errno, "ls", path);
    return fd;
}

// Retries reads interrupted by EINTR and stops early at end of file; returns the byte count, or -1
// on any other error.
ssize_t readUpTo(int fd, char* buf, std::size_t capacity) {
    std::size_t got = 0;
    while (got < capacity) {
        ssize_t const n = ::read(fd, buf + got, capacity - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace detail

std::string _resolve(const Mounts& mounts, std::string_view mount, std::string_view path) {
    return detail::resolveParts(mounts, mount, path).path;
}

}  // namespace tovrel::files
