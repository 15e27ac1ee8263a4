// ls, read, write and hash. Each operation opens what it checks and works on
// that descriptor, so a file swapped between the kind test and the read is
// never mistaken for another; anything the system refuses ends the request
// with the system's own text.
#include "core/base64.h"
#include "core/errors.h"
#include "core/text.h"
#include "files/fs_detail.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>

namespace tovrel::files {

using detail::Fd;
using detail::throwSystem;

namespace {

constexpr std::int64_t kMaxFileBytes = 33554432;  // read and write: 32 MiB per file

[[noreturn]] void throwTooLarge() { throw DataSourceException("файл больше 32МБ"); }

[[noreturn]] void throwNoFile(std::string_view path) {
    throw DataSourceException("нет файла: " + std::string(path));
}

// The last "/"-separated piece of the requested path.
std::string_view lastPiece(std::string_view path) {
    auto const slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct OpenFile {
    Fd fd;
    std::int64_t size;
};

// Opens a regular file (links followed) for reading. The kind is tested
// before opening so that a FIFO or a device is never opened, and again on
// the descriptor in case the entry was swapped in between.
OpenFile openRegular(const std::string& fsPath, std::string_view path) {
    if (detail::hasNul(fsPath)) throwNoFile(path);
    struct stat st {};
    if (::stat(fsPath.c_str(), &st) != 0) {
        if (detail::isAbsent(errno)) throwNoFile(path);
        throwSystem(errno, "stat", path);
    }
    if (!S_ISREG(st.st_mode)) throwNoFile(path);
    Fd fd(::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) throwSystem(errno, "open", path);
    if (::fstat(fd.get(), &st) != 0) throwSystem(errno, "stat", path);
    if (!S_ISREG(st.st_mode)) throwNoFile(path);
    return {std::move(fd), static_cast<std::int64_t>(st.st_size)};
}

// ---- write ----------------------------------------------------------------

void writeAll(int fd, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        ssize_t const n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystem(errno, "write", path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Creates the directory and every missing ancestor.
void makeDirs(const std::string& dir, std::string_view path) {
    if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
    if (errno == ENOENT) {
        auto const slash = dir.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            makeDirs(dir.substr(0, slash), path);
            if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
        }
    }
    throwSystem(errno, "mkdir", path);
}

// Writes through whatever is there: used for links, hard-linked files and
// files whose owner we could not give to a replacement.
void writeInPlace(const std::string& fsPath, std::string_view data, std::string_view path) {
    // O_NONBLOCK: a FIFO without a reader fails instead of hanging the agent.
    Fd fd(::open(fsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd) throwSystem(errno, "write", path);
    writeAll(fd.get(), data, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fdatasync(fd.get()) != 0)
        throwSystem(errno, "write", path);
    if (fd.close() != 0) throwSystem(errno, "write", path);
}

std::string tempName(const std::string& fsPath) {
    static std::atomic<unsigned> counter{0};
    auto const slash = fsPath.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : fsPath.substr(0, slash + 1);
    auto const tick = std::chrono::steady_clock::now().time_since_epoch().count();
    name += ".tovrel-write-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
            std::to_string(static_cast<unsigned long long>(tick) % 1000000007ULL);
    return name;
}

// Writes a new file beside the target and renames it over: a write that
// fails half way (full disk, quota) leaves the previous content untouched.
// Returns false, having touched nothing, when the replacement could not be
// created or could not be given the old file's owner; the caller then
// writes in place.
bool writeReplacing(const std::string& fsPath, const struct stat* old, std::string_view data,
                    std::string_view path) {
    // Removes the replacement on every way out but the final rename.
    struct Temp {
        std::string name;
        bool renamed = false;
        ~Temp() {
            if (!name.empty() && !renamed) ::unlink(name.c_str());
        }
    } tmp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        std::string name = tempName(fsPath);
        fd = Fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, old ? 0600 : 0666));
        if (fd) {
            tmp.name = std::move(name);
        } else if (errno != EEXIST) {
            if (old && (errno == EACCES || errno == EPERM || errno == ENAMETOOLONG)) return false;
            throwSystem(errno, "write", path);
        }
    }
    if (!fd) throwSystem(EEXIST, "write", path);

    if (old) {
        if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
            ::fchown(fd.get(), old->st_uid, old->st_gid) != 0)
            return false;
        if (::fchmod(fd.get(), old->st_mode & 07777) != 0) throwSystem(errno, "write", path);
    }
    writeAll(fd.get(), data, path);
    if (::fdatasync(fd.get()) != 0) throwSystem(errno, "write", path);
    if (fd.close() != 0) throwSystem(errno, "write", path);
    if (::rename(tmp.name.c_str(), fsPath.c_str()) != 0) throwSystem(errno, "write", path);
    tmp.renamed = true;
    return true;
}

void storeFile(const std::string& fsPath, std::string_view data, std::string_view path) {
    struct stat st {};
    if (::lstat(fsPath.c_str(), &st) != 0) {
        if (errno != ENOENT) throwSystem(errno, "write", path);
        writeReplacing(fsPath, nullptr, data, path);
        return;
    }
    // A file the caller may not write is not replaced behind its back: the
    // in-place write then reports the refusal.
    bool const replaceable =
        S_ISREG(st.st_mode) && st.st_nlink == 1 && ::faccessat(AT_FDCWD, fsPath.c_str(), W_OK, AT_EACCESS) == 0;
    if (replaceable && writeReplacing(fsPath, &st, data, path)) return;
    writeInPlace(fsPath, data, path);
}

}  // namespace

json::object _ls(const Mounts& mounts, std::string_view mount, std::string_view path) {
    Fd fd(detail::openDirectory(detail::resolveParts(mounts, mount, path).path, path));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
    if (!dir) throwSystem(errno, "ls", path);
    int const dirFd = fd.release();  // now owned by dir
    struct stat st {};

    struct Entry {
        std::string name;
        bool isDir;
        std::int64_t size;  // -1: neither a file nor a directory
    };
    std::vector<Entry> entries;
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;  // hidden, and "." / ".."
        Entry entry{e->d_name, false, -1};
        if (e->d_type == DT_DIR) {
            entry.isDir = true;
        } else if (::fstatat(dirFd, e->d_name, &st, 0) == 0) {
            entry.isDir = S_ISDIR(st.st_mode);
            if (S_ISREG(st.st_mode)) entry.size = static_cast<std::int64_t>(st.st_size);
        } else if (int const err = errno; !detail::isAbsent(err)) {
            throwSystem(err, "stat", path.empty() ? entry.name : std::string(path) + "/" + entry.name);
        }
        // A dangling link (or an entry gone since the listing) is neither.
        entries.push_back(std::move(entry));
        errno = 0;
    }
    if (errno != 0) throwSystem(errno, "ls", path);

    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.isDir != b.isDir) return a.isDir;
        return utf16Less(a.name, b.name);
    });
    json::array list;
    list.reserve(entries.size());
    for (auto const& e : entries) {
        json::object o;
        o.emplace("name", sanitizeUtf8(e.name));
        o.emplace("dir", e.isDir);
        if (e.size >= 0) o.emplace("size", e.size);
        list.emplace_back(std::move(o));
    }
    json::object out;
    out.emplace("entries", std::move(list));
    return out;
}

namespace {

// Asks for huge pages under a large fresh buffer: on virtual machines a
// 4 KiB page fault costs microseconds, and a 32 MiB read touches 45 MB.
void preferHugePages(char* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    auto const begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto const end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

json::object _read(const Mounts& mounts, std::string_view mount, std::string_view path) {
    auto const r = detail::resolveParts(mounts, mount, path);
    auto file = openRegular(r.path, path);
    if (file.size > kMaxFileBytes) throwTooLarge();
    ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // The file is read in chunks of whole 3-byte groups and encoded straight
    // into the result's string, so only the Base64 text is ever held whole.
    json::string b64;
    b64.reserve(4 * ((static_cast<std::size_t>(file.size) + 2) / 3));
    preferHugePages(b64.data(), b64.capacity());
    constexpr std::size_t kChunk = 3 * 65536;
    auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    std::size_t total = 0;
    while (true) {
        // Never more than the limit plus one byte, even if the file grew.
        std::size_t const want = std::min(kChunk, static_cast<std::size_t>(kMaxFileBytes) + 1 - total);
        ssize_t const n = detail::readUpTo(file.fd.get(), reinterpret_cast<char*>(chunk.get()), want);
        if (n < 0) throwSystem(errno, "read", path);
        std::size_t const got = static_cast<std::size_t>(n);
        total += got;
        if (total > static_cast<std::size_t>(kMaxFileBytes)) throwTooLarge();
        std::size_t const encoded = 4 * ((got + 2) / 3);
        if (b64.size() + encoded > b64.capacity()) b64.reserve(b64.size() + encoded);  // it grew
        base64EncodeInto(chunk.get(), got, b64.data() + b64.size());
        b64.grow(encoded);
        if (got < want) break;  // end of file; only this last piece may carry padding
    }

    json::object out;
    out.emplace("name", lastPiece(path));
    out.emplace("b64", std::move(b64));
    return out;
}

json::object _write(const Mounts& mounts, std::string_view mount, std::string_view path, std::string_view b64) {
    auto const& m = detail::findMount(mounts, mount);
    if (m.mode != "rw") throw DataSourceException("mount «" + std::string(mount) + "» только для чтения (mode: ro)");
    auto const data = base64Decode(b64);
    if (!data) throw DataSourceException("write: не base64");
    if (static_cast<std::int64_t>(data->size()) > kMaxFileBytes) throwTooLarge();
    auto const r = detail::resolveParts(mounts, mount, path);
    if (detail::hasNul(r.path)) throwSystem(EINVAL, "write", path);

    if (!r.pieces.empty()) {
        auto const slash = r.path.rfind('/');
        makeDirs(r.path.substr(0, slash), path);
    }
    storeFile(r.path, *data, path);

    json::object out;
    out.emplace("path", path);
    out.emplace("size", static_cast<std::int64_t>(data->size()));
    return out;
}

json::object _hash(const Mounts& mounts, std::string_view mount, std::string_view path) {
    auto const r = detail::resolveParts(mounts, mount, path);
    auto file = openRegular(r.path, path);
    ::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256: OpenSSL could not start a digest");

    // A fixed buffer that stays in the cache: memory does not grow with the file.
    constexpr std::size_t kChunk = 256 * 1024;
    auto buf = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    std::int64_t total = 0;
    while (true) {
        ssize_t const n = ::read(file.fd.get(), buf.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystem(errno, "read", path);
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1)
            throw std::runtime_error("sha256: OpenSSL digest update failed");
        total += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw std::runtime_error("sha256: OpenSSL digest final failed");

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    json::object out;
    out.emplace("name", lastPiece(path));
    out.emplace("sha256", hex);
    out.emplace("size", total);  // the bytes the digest covers
    return out;
}

}  // namespace tovrel::files
