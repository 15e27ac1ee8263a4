// Real temporary trees for the files room tests, and a way to run a piece of
// code without the power to bypass file permissions (tests often run as root,
// for whom a mode of 000 blocks nothing).
#pragma once

#include "core/config.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovrel::files::testing {

class TempTree {
public:
    TempTree() {
        char tmpl[] = "/tmp/tovrel-files-XXXXXX";
        char* dir = ::mkdtemp(tmpl);
        if (!dir) throw std::runtime_error("mkdtemp failed");
        root = dir;
        ::chmod(dir, 0755);  // reachable for the unprivileged runs
    }
    ~TempTree() {
        // Give back every permission first so that the removal cannot fail.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
        }
        std::filesystem::remove_all(root, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    std::string path(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }

    void file(const std::string& rel, const std::string& content = "") const {
        auto const p = std::filesystem::path(path(rel));
        std::filesystem::create_directories(p.parent_path());
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << rel;
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    void dir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
    void link(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0) << rel;
    }
    std::string content(const std::string& rel) const {
        std::string out;
        int fd = ::open(path(rel).c_str(), O_RDONLY);
        if (fd < 0) return "<missing>";
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return out;
    }

    std::string root;
};

// The text of whatever the call throws, or "" when it returns.
inline std::string failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const DataSourceException& e) {
        return e.message;  // whole, even past a NUL byte
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Runs fn in a child process (so that limits it sets stay there), as user
// "nobody" when asked and we are root, so that permission bits apply.
// Returns what fn returned, or "failed: <what()>".
inline std::string inChild(const std::function<std::string()>& fn, bool unprivileged) {
    auto guarded = [&]() -> std::string {
        try {
            return fn();
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    };
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string out;
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            out = "could not drop privileges";
        } else {
            out = guarded();
        }
        (void)!::write(pipeFds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

inline std::string asUnprivileged(const std::function<std::string()>& fn) { return inChild(fn, true); }

}  // namespace tovrel::files::testing
