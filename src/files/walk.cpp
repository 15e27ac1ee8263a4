// The deterministic source-tree walk and "code.texts". Directories are
// opened relative to their parent's descriptor, so neither long names nor
// deep trees run into the system's limit on the length of a whole path, and
// a directory swapped for a link mid-walk is never followed.
#include "core/errors.h"
#include "core/text.h"
#include "files/fs_detail.h"

#include <algorithm>
#include <array>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace tovrel::files {

using detail::Fd;
using detail::throwSystem;

namespace {

constexpr std::array<std::string_view, 6> kNeverEntered = {"build", ".dart_tool", "node_modules",
                                                           ".git",  ".idea",      ".vscode"};

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

struct Entry {
    std::string name;
    unsigned char type;  // DT_DIR, DT_REG or something to pass over
};

std::string childPath(const std::string& rel, std::string_view name) {
    if (rel.empty()) return std::string(name);
    std::string p = rel;
    p += '/';
    p += name;
    return p;
}

// Takes ownership of fd. The whole listing is read before any entry is visited.
std::pair<DirPtr, std::vector<Entry>> listDirectory(int fd, const std::string& rel) {
    DirPtr dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        int const err = errno;
        ::close(fd);
        throwSystem(err, "ls", rel);
    }
    std::vector<Entry> entries;
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;  // hidden names are never collected nor entered
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int const err = errno;
                throwSystem(err, "stat", childPath(rel, e->d_name));
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR || type == DT_REG) entries.push_back({e->d_name, type});
        errno = 0;
    }
    if (errno != 0) throwSystem(errno, "ls", rel);
    // Full paths share this directory's prefix, so ordering by name is the
    // same as ordering by full path.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return utf16Less(a.name, b.name); });
    return {std::move(dir), std::move(entries)};
}

class Walker {
public:
    Walker(const std::function<bool(std::string_view)>& accept, std::int64_t maxBytes, std::int64_t maxFiles)
        : accept_(accept), maxBytes_(maxBytes), maxFiles_(maxFiles) {}

    void visit(int fd, const std::string& rel) {
        if (result.truncated) return;
        auto [dir, entries] = listDirectory(fd, rel);
        int const dirFd = ::dirfd(dir.get());
        for (auto const& e : entries) {
            if (e.type == DT_DIR) {
                if (std::find(kNeverEntered.begin(), kNeverEntered.end(), e.name) != kNeverEntered.end()) continue;
                auto const child = childPath(rel, e.name);
                int const childFd = ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (childFd < 0) throwSystem(errno, "ls", child);
                visit(childFd, child);
                if (result.truncated) return;
            } else if (accept_(e.name)) {
                if (static_cast<std::int64_t>(result.files.size()) >= maxFiles_) {
                    result.truncated = true;
                    return;
                }
                collect(dirFd, e.name, rel);
            }
        }
    }

    WalkResult result;

private:
    void collect(int dirFd, const std::string& name, const std::string& rel) {
        Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd) {
            // No permission to read: the length is known, the text is not.
            int const err = errno;
            if (err == EACCES || err == EPERM) {
                ++result.skipped;
                return;
            }
            throwSystem(err, "stat", childPath(rel, name));
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            int const err = errno;
            throwSystem(err, "stat", childPath(rel, name));
        }
        if (!S_ISREG(st.st_mode)) return;  // swapped for something else since the listing
        if (static_cast<std::int64_t>(st.st_size) > maxBytes_) {
            ++result.skipped;
            return;
        }
        // One byte more than measured notices a file that has grown since;
        // then the rest is read up to the limit plus one.
        std::size_t const bound = static_cast<std::size_t>(maxBytes_) + 1;
        std::size_t const measured = static_cast<std::size_t>(st.st_size) + 1;
        std::string text(measured, '\0');
        ssize_t n = detail::readUpTo(fd.get(), text.data(), measured);
        if (n >= 0 && static_cast<std::size_t>(n) == measured && measured < bound) {
            text.resize(bound);
            ssize_t const more = detail::readUpTo(fd.get(), text.data() + measured, bound - measured);
            n = more < 0 ? more : n + more;
        }
        if (n < 0 || n > maxBytes_) {
            ++result.skipped;  // unreadable, or grown past the limit
            return;
        }
        text.resize(static_cast<std::size_t>(n));
        if (!isValidUtf8(text)) {
            ++result.skipped;
            return;
        }
        result.files.emplace_back(sanitizeUtf8(childPath(rel, name)), std::move(text));
    }

    const std::function<bool(std::string_view)>& accept_;
    std::int64_t maxBytes_;
    std::int64_t maxFiles_;
};

}  // namespace

WalkResult _walkFiles(const Mounts& mounts, std::string_view mount, std::string_view path,
                      const std::function<bool(std::string_view name)>& accept, std::int64_t maxBytes,
                      std::int64_t maxFiles) {
    auto const r = detail::resolveParts(mounts, mount, path);
    // Paths are relative to the mount: the start's own pieces lead them.
    std::string rel;
    for (auto const piece : r.pieces) rel = childPath(rel, piece);
    int const fd = detail::openDirectory(r.path, path);
    Walker walker(accept, maxBytes, maxFiles);
    walker.visit(fd, rel);
    return std::move(walker.result);
}

json::object _texts(const Mounts& mounts, std::string_view mount, std::string_view path,
                    const std::vector<std::string>& ext, std::int64_t maxFiles) {
    if (ext.empty()) throw DataSourceException("code.texts: нет расширений");
    std::vector<std::string> endings;
    endings.reserve(ext.size());
    for (std::string_view e : ext) {
        if (e.starts_with('.')) e.remove_prefix(1);
        auto& ending = endings.emplace_back(1, '.');
        ending += e;
    }
    auto const accept = [&endings](std::string_view name) {
        return std::any_of(endings.begin(), endings.end(), [name](const std::string& e) { return name.ends_with(e); });
    };
    auto walk = _walkFiles(mounts, mount, path, accept, 262144, maxFiles);

    json::array extOut;
    for (auto const& e : ext) extOut.emplace_back(e);
    json::array files;
    files.reserve(walk.files.size());
    for (auto& [rel, text] : walk.files) {
        json::object f;
        f.emplace("path", rel);
        f.emplace("text", text);
        std::string().swap(text);  // each text is held once, not twice
        files.emplace_back(std::move(f));
    }
    json::object out;
    out.emplace("root", path);
    out.emplace("mount", mount);
    out.emplace("ext", std::move(extOut));
    out.emplace("files", std::move(files));
    out.emplace("skipped", walk.skipped);
    out.emplace("truncated", walk.truncated);
    return out;
}

}  // namespace tovrel::files
