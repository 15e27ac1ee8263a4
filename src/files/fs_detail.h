// Private to the files room: the resolution pieces, the refusals shared by
// several operations, and thin POSIX wrappers. The operations use raw
// descriptors (open/openat/fstat/read) so that a kind test and the read that
// follows it see the same file, and so that a failure keeps the system's text.
#pragma once

#include "files/files.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tovrel::files::detail {

struct Resolved {
    const AgentMount* mount;
    std::vector<std::string_view> pieces;  // views into the requested path
    std::string path;                      // file-system path
};

const AgentMount& findMount(const Mounts& mounts, std::string_view mount);
Resolved resolveParts(const Mounts& mounts, std::string_view mount, std::string_view path);

// Opens an existing directory (links followed) for listing and returns the
// descriptor; "нет папки: <path>" when there is none.
int openDirectory(const std::string& fsPath, std::string_view path);

// "<what> <path>: <system text>"; path is what the cloud sent (or a path
// relative to the mount), never the owner's absolute directory.
[[noreturn]] inline void throwSystem(int err, std::string_view what, std::string_view path) {
    std::string context(what);
    context += ' ';
    context += path;
    throw std::system_error(err, std::system_category(), context);
}

// Errors that mean "nothing of that kind is there": answered with the
// operation's own refusal. A path too long for the system is not among them:
// the file may well exist, and the system's text says why it was not reached.
inline bool isAbsent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// A NUL byte would cut the path short inside the kernel ("..\0x" would
// become ".."), so such a path is one that cannot exist.
inline bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release() {
        int const fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports the result: a deferred write error shows up here.
    int close() {
        int const fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_ = -1;
};

// Reads until end of file or until `capacity` bytes are in buf. Returns the
// count, or -1 with errno set.
ssize_t readUpTo(int fd, char* buf, std::size_t capacity);


}  // namespace tovrel::files::detail
