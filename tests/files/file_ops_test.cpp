/*
 * Exercises the mount-scoped file operations _ls, _read, _hash and _write against a temporary tree
 * with two mounts on the same root, one read-write and one read-only. Results are compared as JSON
 * text, and failures as the text returned by failureOf, which is empty when the call succeeds.
 * Permission and file-size cases run the operation through asUnprivileged or inChild. The tree is
 * then inspected from the test itself.
 */
#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "files/files.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <csignal>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>

namespace tovrel::files {
namespace {

using testing::asUnprivileged;
using testing::failureOf;
using testing::TempTree;

// 32 MiB is 32 × 1024 × 1024 bytes, the read and write limit exercised below.
constexpr std::int64_t k32MiB = 33554432;

class FileOps : public ::testing::Test {
protected:
    TempTree tree;
    // Both mounts share tree.root, so a file made through "m" can be read through "ro".
    Mounts mounts{{"m", tree.root, "rw"}, {"ro", tree.root, "ro"}};

    std::string ls(const std::string& path) { return jsonStringify(_ls(mounts, "m", path)); }
};

TEST_F(FileOps, LsListsDirectoriesFirstThenUtf16OrderSkippingHidden) {
    tree.file("a.txt", "12345");
    tree.file("B.txt");
    tree.dir("b");
    tree.dir("Z");
    tree.file(".hidden");
    tree.dir(".git");
    tree.file("sub/inner.txt");  // not recursive
    // U+1F600 is one surrogate pair (first unit 0xD83D), so in UTF-16 order it
    // comes before U+FF5E, although its code point and its bytes are larger.
    tree.file("\xEF\xBD\x9E");
    tree.file("\xF0\x9F\x98\x80");
    // Directories come before files, and each group is sorted by UTF-16 units, so capitals come
    // first. Names starting with "." are left out, and only files carry a size.
    EXPECT_EQ(ls(""),
              R"({"entries":[{"name":"Z","dir":true},{"name":"b","dir":true},{"name":"sub","dir":true},)"
              R"({"name":"B.txt","dir":false,"size":0},{"name":"a.txt","dir":false,"size":5},)"
              "{\"name\":\"\xF0\x9F\x98\x80\",\"dir\":false,\"size\":0},"
              "{\"name\":\"\xEF\xBD\x9E\",\"dir\":false,\"size\":0}]}");
}

TEST_F(FileOps, LsFollowsLinksToDecideTheKind) {
    tree.dir("real");
    tree.file("data", "xyz");
    tree.link("real", "to-dir");
    tree.link("data", "to-file");
    tree.link("missing", "dangling");
    tree.link(".", "to-self");
    // Links take the kind of their target, and "to-self" points at "." so it counts as a
    // directory. A dangling link is listed as a file without a size.
    EXPECT_EQ(ls(""),
              R"({"entries":[{"name":"real","dir":true},{"name":"to-dir","dir":true},{"name":"to-self","dir":true},)"
              R"({"name":"dangling","dir":false},{"name":"data","dir":false,"size":3},)"
              R"({"name":"to-file","dir":false,"size":3}]})");
    EXPECT_EQ(ls("to-dir"), R"({"entries":[]})");
}

TEST_F(FileOps, LsCarriesNamesThatAreNotUtf8AsReplacementCharacters) {
    tree.file("bad\xFF.txt");
    auto const out = _ls(mounts, "m", "");
    auto const& name = out.at("entries").as_array().at(0).as_object().at("name").as_string();
    // The invalid byte becomes U+FFFD in the name, so the whole reply stays valid UTF-8.
    EXPECT_EQ(std::string_view(name), "bad\xEF\xBF\xBD.txt");
    EXPECT_TRUE(isValidUtf8(jsonStringify(out)));
}

TEST_F(FileOps, RefusalsNameTheRequestedPath) {
    tree.file("f.txt", "x");
    tree.dir("d");
    ::mkfifo(tree.path("fifo").c_str(), 0644);  // must be refused, not opened (it would block)
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string want;
    };
    // Each message ends with the path exactly as sent, not normalised. "a/../f.txt" is refused
    // with its own message even though it would land inside the mount.
    Case const cases[] = {
        {"ls of a missing directory", [&] { _ls(mounts, "m", "nope"); }, "нет папки: nope"},
        {"ls of a file", [&] { _ls(mounts, "m", "f.txt"); }, "нет папки: f.txt"},
        {"ls below a file", [&] { _ls(mounts, "m", "f.txt/x"); }, "нет папки: f.txt/x"},
        {"read of the mount itself", [&] { _read(mounts, "m", ""); }, "нет файла: "},
        {"read of dot", [&] { _read(mounts, "m", "."); }, "нет файла: ."},
        {"read of a directory", [&] { _read(mounts, "m", "./d"); }, "нет файла: ./d"},
        {"read of a missing file", [&] { _read(mounts, "m", "no.txt"); }, "нет файла: no.txt"},
        {"read of a fifo", [&] { _read(mounts, "m", "fifo"); }, "нет файла: fifo"},
        {"hash of a directory", [&] { _hash(mounts, "m", "d"); }, "нет файла: d"},
        {"hash of a missing file", [&] { _hash(mounts, "m", "a/b"); }, "нет файла: a/b"},
        {"read escaping", [&] { _read(mounts, "m", "a/../f.txt"); }, "путь выходит за mount"},
        {"hash of an unknown mount", [&] { _hash(mounts, "x", "f.txt"); }, "mount «x» не описан в конфиге агента"},
        // "..\0x" must not reach the kernel as "..".
        {"NUL cannot smuggle dot-dot", [&] { _ls(mounts, "m", std::string("..\0x", 4)); },
         "нет папки: " + std::string("..\0x", 4)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.call), c.want);
    }
}

TEST_F(FileOps, ReadAnswersNameAndStandardBase64) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    tree.file("docs/readme.txt", all);
    tree.file("empty");
    tree.link("docs/readme.txt", "link");
    auto const out = _read(mounts, "m", "docs/readme.txt");
    EXPECT_EQ(jsonStringify(out), R"({"name":"readme.txt","b64":")" + base64Encode(all) + R"("})");
    EXPECT_EQ(jsonStringify(_read(mounts, "m", "empty")), R"({"name":"empty","b64":""})");
    // The read-only mount reads through a link, and "name" is the link's name, not the target's.
    EXPECT_EQ(jsonStringify(_read(mounts, "ro", "link")), R"({"name":"link","b64":")" + base64Encode(all) + R"("})");
    // "name" is the last piece of the path as sent.
    EXPECT_EQ(std::string_view(_read(mounts, "m", "docs//readme.txt").at("name").as_string()), "readme.txt");
    EXPECT_EQ(std::string_view(_read(mounts, "m", "docs/readme.txt/.").at("name").as_string()), ".");
    EXPECT_EQ(std::string_view(_read(mounts, "m", "docs/readme.txt/").at("name").as_string()), "");
}

TEST_F(FileOps, ReadEncodesEveryLengthAcrossItsChunks) {
    // Lengths around the 3-byte groups, the 8-byte loads and the 196608-byte
    // read chunks, against the project's other Base64 encoder.
    for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 196607u, 196608u, 196609u, 393218u}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // The bytes vary with position, so a misplaced or repeated chunk changes the encoding.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + (i >> 8));
        tree.file("f", data);
        EXPECT_EQ(std::string_view(_read(mounts, "m", "f").at("b64").as_string()), base64Encode(data));
    }
}

TEST_F(FileOps, ReadAllowsExactly32MiB) {
    for (std::int64_t size : {k32MiB, k32MiB + 1}) {
        SCOPED_TRACE(size);
        // A sparse file of exact size with 0xFF as its last byte avoids writing 32 MiB of data.
        int fd = ::open(tree.path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ASSERT_EQ(::pwrite(fd, "\xFF", 1, size - 1), 1);
        ::close(fd);
        if (size == k32MiB) {
            auto const out = _read(mounts, "m", "big");
            auto const b64 = std::string_view(out.at("b64").as_string());
            // n bytes encode to 4 × ceil(n / 3) characters. 33554432 leaves remainder 2 when
            // divided by 3, giving 4 × 11184811 = 44739244.
            ASSERT_EQ(b64.size(), 4 * ((k32MiB + 2) / 3));
            EXPECT_EQ(b64.substr(b64.size() - 4), "AP8=");  // ... 0x00 0xFF, padded
        } else {
            EXPECT_EQ(failureOf([&] { _read(mounts, "m", "big"); }), "файл больше 32МБ");
            EXPECT_EQ(failureOf([&] { _hash(mounts, "m", "big"); }), "");  // hash has no limit
        }
    }
}

TEST_F(FileOps, HashStreamsSha256) {
    tree.file("abc", "abc");
    tree.file("empty");
    EXPECT_EQ(jsonStringify(_hash(mounts, "ro", "abc")),
              R"({"name":"abc","sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","size":3})");
    EXPECT_EQ(std::string_view(_hash(mounts, "m", "empty").at("sha256").as_string()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Several buffers' worth, checked against the system's own tool.
    std::string big;
    for (int i = 0; i < 1000003; ++i) big.push_back(static_cast<char>(i * 7 + (i >> 9)));
    tree.file("dir/big.bin", big);
    // The path is single-quoted for the shell; only the first 64 characters of sha256sum's output,
    // the hex digest, are read.
    std::string const cmd = "sha256sum '" + tree.path("dir/big.bin") + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[65] = {};
    ASSERT_EQ(std::fread(line, 1, 64, p), 64u);
    ::pclose(p);
    auto const out = _hash(mounts, "m", "dir/big.bin");
    EXPECT_EQ(std::string_view(out.at("sha256").as_string()), std::string_view(line, 64));
    EXPECT_EQ(out.at("size").as_int64(), 1000003);
}

TEST_F(FileOps, WriteChecksInOrderMountModeBase64SizeThenPath) {
    // 32 MiB + 1 bytes of payload, one byte over the limit.
    std::string const tooLarge = base64Encode(std::string(k32MiB + 1, 'x'));
    struct Case {
        const char* name;
        std::string mount, path, b64, want;
    };
    // Every case but the last also carries a bad path, and all but the last two carry bad Base64.
    // The message returned therefore shows which check ran first.
    Case const cases[] = {
        {"unknown mount first", "nope", "../x", "!!", "mount «nope» не описан в конфиге агента"},
        {"read-only before base64", "ro", "../x", "!!", "mount «ro» только для чтения (mode: ro)"},
        {"base64 before the path", "m", "../x", "!!", "write: не base64"},
        {"url-safe alphabet refused", "m", "x", "-_8=", "write: не base64"},
        {"size before the path", "m", "/etc/x", tooLarge, "файл больше 32МБ"},
        {"path last", "m", "a/../x", "QQ==", "путь выходит за mount"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { _write(mounts, c.mount, c.path, c.b64); }), c.want);
    }
    // None of the refused writes may have created "x".
    EXPECT_EQ(tree.content("x"), "<missing>");
}

TEST_F(FileOps, WriteCreatesParentsAndReplacesWholeContent) {
    // The reply echoes the path as sent, while the file lands at its normalised location with
    // missing parents created.
    EXPECT_EQ(jsonStringify(_write(mounts, "m", "new/deep//dir/./f.txt", base64Encode("hello world"))),
              R"({"path":"new/deep//dir/./f.txt","size":11})");
    EXPECT_EQ(tree.content("new/deep/dir/f.txt"), "hello world");
    _write(mounts, "m", "new/deep/dir/f.txt", base64Encode("bye"));
    EXPECT_EQ(tree.content("new/deep/dir/f.txt"), "bye");
    EXPECT_EQ(jsonStringify(_write(mounts, "m", "empty", "")), R"({"path":"empty","size":0})");
    EXPECT_EQ(tree.content("empty"), "");
    // Base64 without padding is accepted for writes.
    _write(mounts, "m", "unpadded", "QQ");
    EXPECT_EQ(tree.content("unpadded"), "A");
    // Nothing but the target is left behind, hidden names included.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.path("new/deep/dir")), {}), 1);
}

TEST_F(FileOps, WriteKeepsWhatTheTargetIs) {
    tree.file("mode.txt", "old");
    ::chmod(tree.path("mode.txt").c_str(), 0640);
    _write(mounts, "m", "mode.txt", base64Encode("new"));
    struct stat st {};
    ASSERT_EQ(::stat(tree.path("mode.txt").c_str(), &st), 0);
    // Rewriting keeps the existing permission bits 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Through a link: the link stays, its target gets the bytes.
    tree.file("target.txt", "old");
    tree.link("target.txt", "link.txt");
    _write(mounts, "m", "link.txt", base64Encode("via link"));
    EXPECT_EQ(tree.content("target.txt"), "via link");
    ASSERT_EQ(::lstat(tree.path("link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A hard-linked file is updated under both names.
    tree.file("one", "old");
    ASSERT_EQ(::link(tree.path("one").c_str(), tree.path("two").c_str()), 0);
    _write(mounts, "m", "one", base64Encode("shared"));
    // The shared inode is written in place, so "two" sees the new bytes; a rename-based
    // replacement would leave it with the old ones.
    EXPECT_EQ(tree.content("two"), "shared");
}

TEST_F(FileOps, WriteFailuresCarryTheSystemTextAndLoseNothing) {
    tree.dir("d");
    tree.file("plain", "keep");
    // /dev/full opens normally but fails every write with "No space left on device".
    tree.link("/dev/full", "full");
    struct Case {
        const char* name;
        std::string path, want;
    };
    // Each message names the failing step ("write" or "mkdir"), the path as sent, and the system's
    // error text. One level below a file fails at write, deeper at mkdir.
    Case const cases[] = {
        {"onto a directory", "d", "write d: Is a directory"},
        {"onto the mount itself", "", "write : Is a directory"},
        {"below a file", "plain/x", "write plain/x: Not a directory"},
        {"below a file, deeper", "plain/x/y", "mkdir plain/x/y: Not a directory"},
        {"full disk", "full", "write full: No space left on device"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { _write(mounts, "m", c.path, base64Encode("data")); }), c.want);
    }
    EXPECT_EQ(tree.content("plain"), "keep");
}

TEST_F(FileOps, WriteCutShortKeepsThePreviousContent) {
    tree.file("f", "previous");
    // A file-size limit makes the kernel stop the write part way, as a full
    // disk would; the limit is set in a child so that it stays there.
    auto const outcome = testing::inChild(
        [&]() -> std::string {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit const lim{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &lim);
            _write(mounts, "m", "f", base64Encode(std::string(100000, 'z')));
            return "succeeded";
        },
        false);
    // The child reports the failure as "failed: " followed by the message.
    EXPECT_EQ(outcome, "failed: write f: File too large");
    EXPECT_EQ(tree.content("f"), "previous");
    EXPECT_EQ(jsonStringify(_ls(mounts, "m", "")), R"({"entries":[{"name":"f","dir":false,"size":8}]})");
    // The directory listing still shows only "f" with its old size of 8.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.root), {}), 1);  // no leftover replacement
}

TEST_F(FileOps, WriteDoesNotReplaceAFileItMayNotWrite) {
    // The directory is writable, the file is not: a replacement by rename
    // would slip past the file's own permission.
    tree.file("readonly.txt", "keep");
    ::chmod(tree.root.c_str(), 0777);
    ::chmod(tree.path("readonly.txt").c_str(), 0444);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(tree.path("readonly.txt").c_str(), 65534, 65534), 0);
    }
    auto const outcome = asUnprivileged([&] { return failureOf([&] { _write(mounts, "m", "readonly.txt", "eA=="); }); });
    // The file-permission check must win over the writable directory, and the content stays
    // intact.
    EXPECT_EQ(outcome, "write readonly.txt: Permission denied");
    EXPECT_EQ(tree.content("readonly.txt"), "keep");
}

TEST_F(FileOps, UnreadableEntriesFailWithTheSystemText) {
    tree.file("secret", "x");
    tree.dir("locked");
    ::chmod(tree.path("secret").c_str(), 0);
    ::chmod(tree.path("locked").c_str(), 0);
    auto const outcome = asUnprivileged([&] {
        return failureOf([&] { _read(mounts, "m", "secret"); }) + "|" +
               failureOf([&] { _hash(mounts, "m", "secret"); }) + "|" + failureOf([&] { _ls(mounts, "m", "locked"); });
    });
    // read and hash both fail at open, and ls fails while listing; each message carries the path
    // and the system text.
    EXPECT_EQ(outcome, "open secret: Permission denied|open secret: Permission denied|ls locked: Permission denied");
}

}  // namespace
}  // namespace tovrel::files
