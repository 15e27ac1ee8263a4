/*
 * Builds real trees in a temporary directory and checks what _texts and _walkFiles collect from a
 * mount. The tests cover walk order, which directories and files are passed over, the file-count
 * and size limits, how extensions are matched, and which requests are refused before any walking.
 * The Walk fixture points the single mount m at the tree root. It flattens each result into one
 * line holding the paths, a skipped count and a truncated flag.
 */
#include "core/json.h"
#include "core/text.h"
#include "files/files.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace tovrel::files {
namespace {

using testing::asUnprivileged;
using testing::failureOf;
using testing::TempTree;

class Walk : public ::testing::Test {
protected:
    // Declared before mounts because members are built in declaration order and mounts reads
    // tree.root.
    TempTree tree;
    Mounts mounts{{"m", tree.root, "ro"}};

    // Paths collected, then skipped and truncated: the whole outcome in one line.
    std::string walk(const std::string& path, std::vector<std::string> ext, std::int64_t maxFiles = 500) {
        auto const out = _texts(mounts, "m", path, ext, maxFiles);
        std::string s;
        // Only each file's path goes into the line; file texts are checked by the tests that
        // stringify the whole result.
        for (auto const& f : out.at("files").as_array()) s += std::string(f.at("path").as_string()) + " ";
        s += "skipped=" + std::to_string(out.at("skipped").as_int64());
        s += out.at("truncated").as_bool() ? " truncated" : "";
        return s;
    }
};

TEST_F(Walk, AnswersInWalkOrderWithMembersInOrder) {
    tree.file("a.txt", "A");
    tree.file("b/c.txt", "C");
    tree.file("d.txt", "D");
    tree.file("e.md", "E");
    EXPECT_EQ(jsonStringify(_texts(mounts, "m", "", {"txt"}, 500)),
              R"({"root":"","mount":"m","ext":["txt"],"files":[{"path":"a.txt","text":"A"},)"
              R"({"path":"b/c.txt","text":"C"},{"path":"d.txt","text":"D"}],"skipped":0,"truncated":false})");
}

// Names compare as UTF-16, and a directory's contents come at its own place in the order. B (0x42)
// sorts before a (0x61), then directory a with a/z.txt, then a-b, then a.txt, since '-' (0x2D)
// sorts before '.' (0x2E).
TEST_F(Walk, OrdersByUtf16CodeUnitsDepthFirst) {
    tree.file("a.txt");
    tree.file("B.txt");  // upper case sorts first
    tree.file("a/z.txt");
    tree.file("a-b/y.txt");  // "a" < "a-b" as names, though "a/" > "a-" in bytes
    tree.file("\xEF\xBD\x9E.txt");      // U+FF5E
    tree.file("\xF0\x9F\x98\x80.txt");  // U+1F600: a surrogate pair, first in UTF-16
    EXPECT_EQ(walk("", {"txt"}),
              "B.txt a/z.txt a-b/y.txt a.txt \xF0\x9F\x98\x80.txt \xEF\xBD\x9E.txt skipped=0");
}

// Directories named build or node_modules, or starting with a dot, are not entered. Files starting
// with a dot are not collected. Symbolic links of either kind are neither followed nor listed.
TEST_F(Walk, NeverEntersNorCollectsHiddenBuildAndLinks) {
    for (auto dir : {"build", "node_modules", ".dart_tool", ".git", ".idea", ".vscode", ".other"})
        tree.file(std::string(dir) + "/x.txt");
    tree.file("Build/kept.txt");  // names are exact
    tree.file("src/build.txt");   // only directories are passed over by name
    tree.file(".env.txt");
    tree.file("src/.hidden.txt");
    tree.file("real/r.txt");
    tree.link("real", "src/dirlink");
    tree.link("../real/r.txt", "src/filelink.txt");
    EXPECT_EQ(walk("", {"txt"}), "Build/kept.txt real/r.txt src/build.txt skipped=0");
}

// ok.txt holds exactly 262144 bytes and is kept, while over.txt is one byte more and is skipped.
// bad.txt and surrogate.txt are skipped as not valid UTF-8.
TEST_F(Walk, LimitsFilesAndBytes) {
    tree.file("a/1.txt", "1");
    tree.file("a/2.txt", "2");
    tree.file("b/3.txt", "3");
    tree.file("big/ok.txt", std::string(262144, 'x'));
    tree.file("big/over.txt", std::string(262145, 'x'));
    tree.file("big/bad.txt", "ok\xC3(");
    tree.file("big/surrogate.txt", "\xED\xA0\x80");
    struct Case {
        const char* name;
        std::string path;
        std::int64_t maxFiles;
        std::string want;
    };
    // A zero or negative maxFiles still reports truncated, because the list counts as full before
    // the first file.
    Case const cases[] = {
        {"two of three", "", 2, "a/1.txt a/2.txt skipped=0 truncated"},
        {"stops across directories", "a", 1, "a/1.txt skipped=0 truncated"},
        {"exactly the limit is not truncated", "a", 2, "a/1.txt a/2.txt skipped=0"},
        {"zero collects nothing", "a", 0, "skipped=0 truncated"},
        {"negative collects nothing", "a", -5, "skipped=0 truncated"},
        {"too large and not UTF-8 are skipped", "big", 500, "big/ok.txt skipped=3"},
        // Full list first: the limit is tested before the size.
        {"limit before size", "", 3, "a/1.txt a/2.txt b/3.txt skipped=0 truncated"},
        // bad.txt is skipped without filling the list; over.txt then meets a full one.
        {"skipped files do not count toward the limit", "big", 1, "big/ok.txt skipped=1 truncated"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.path, {"txt"}, c.maxFiles), c.want);
    }
}

// One leading dot is removed from each extension, and matching is exact and case-sensitive, so
// z.TS, y.tsx and noext stay out. The ext field and root still echo the request unchanged.
TEST_F(Walk, NormalisesExtensionsAndEchoesThemAsSent) {
    tree.file("x.ts");
    tree.file("y.tsx");
    tree.file("z.TS");
    tree.file("noext");
    tree.file("dot.");
    auto const out = _texts(mounts, "m", ".", {"ts", ".ts", "..tsx"}, 500);
    EXPECT_EQ(jsonStringify(out.at("ext")), R"(["ts",".ts","..tsx"])");
    EXPECT_EQ(std::string_view(out.at("root").as_string()), ".");
    EXPECT_EQ(walk("", {"ts"}), walk("", {".ts"}));
    EXPECT_EQ(walk("", {"ts"}), "x.ts skipped=0");
    EXPECT_EQ(walk("", {""}), "dot. skipped=0");  // "" becomes "."
    EXPECT_EQ(walk("", {"..tsx"}), "skipped=0");    // only one dot is removed
}

// Returned paths start at the mount, not at the start folder, and the start path is normalised
// like any resolved path.
TEST_F(Walk, PathsAreRelativeToTheMount) {
    tree.file("lib/src/a.txt", "a");
    tree.file("top.txt");
    EXPECT_EQ(walk("lib", {"txt"}), "lib/src/a.txt skipped=0");
    EXPECT_EQ(walk("./lib//src/", {"txt"}), "lib/src/a.txt skipped=0");
}

// Checks run in a fixed order. An empty extension list is refused even before the mount name, then
// the mount is checked, then escapes, and last the start must be an existing directory.
TEST_F(Walk, RefusesBeforeWalking) {
    tree.file("f.txt");
    struct Case {
        const char* name;
        std::string mount, path;
        std::vector<std::string> ext;
        std::string want;
    };
    Case const cases[] = {
        {"no extensions, before the mount", "nope", "../x", {}, "code.texts: нет расширений"},
        {"unknown mount", "nope", "", {"txt"}, "mount «nope» не описан в конфиге агента"},
        {"escape", "m", "a/../b", {"txt"}, "путь выходит за mount"},
        {"missing start", "m", "none", {"txt"}, "нет папки: none"},
        {"file as start", "m", "f.txt", {"txt"}, "нет папки: f.txt"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { _texts(mounts, c.mount, c.path, c.ext, 500); }), c.want);
    }
}

// Bytes in names that are not valid UTF-8 become U+FFFD (EF BF BD), so the JSON output stays
// valid.
TEST_F(Walk, NamesThatAreNotUtf8ArriveAsReplacementCharacters) {
    tree.file("d\xFF/f\xFE.txt", "text");
    auto const out = _texts(mounts, "m", "", {"txt"}, 500);
    auto const text = jsonStringify(out);
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_EQ(std::string_view(out.at("files").as_array().at(0).at("path").as_string()),
              "d\xEF\xBF\xBD/f\xEF\xBF\xBD.txt");
}

TEST_F(Walk, WalksTreesDeeperThanTheSystemPathLimit) {
    // 40 levels of 200-byte names: about 8 KB of path, twice what one
    // system call accepts.
    std::string const name(200, 'd');
    // The tree is built level by level with mkdirat and openat, so no single call sees more than
    // one 200-byte name. Each old descriptor is closed once the next one is open.
    int fd = ::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY);
    std::string rel;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        int const next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        rel += name + "/";
    }
    int const f = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(f, "bottom", 6), 6);
    ::close(f);
    ::close(fd);
    auto const out = _texts(mounts, "m", "", {"txt"}, 500);
    auto const& files = out.at("files").as_array();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::string_view(files.at(0).at("path").as_string()), rel + "deep.txt");
    EXPECT_EQ(std::string_view(files.at(0).at("text").as_string()), "bottom");
}

// Both halves run as an unprivileged user in a child, since mode 0 blocks nothing for root. An
// unreadable file only adds to skipped, while a directory that cannot be listed ends the walk with
// an error naming its relative path.
TEST_F(Walk, UnreadableFileIsSkippedUnlistableDirectoryFailsTheWalk) {
    tree.file("a/secret.txt", "x");
    tree.file("a/open.txt", "y");
    ::chmod(tree.path("a/secret.txt").c_str(), 0);
    EXPECT_EQ(asUnprivileged([&] { return walk("", {"txt"}); }), "a/open.txt skipped=1");

    tree.file("b/locked/z.txt");
    ::chmod(tree.path("b/locked").c_str(), 0);
    EXPECT_EQ(asUnprivileged([&] { return walk("", {"txt"}); }), "failed: ls b/locked: Permission denied");
}

// _walkFiles hands the caller's test only the bare file name. Files the test rejects, like c.txt,
// do not count as skipped. b.dart, at 2000 bytes against a.dart's 10, is skipped under the limits
// passed.
TEST(WalkFiles, PassesFileNamesToTheCallersTestAndKeepsTheLimitItIsGiven) {
    TempTree tree;
    tree.file("lib/a.dart", "class A {}");
    tree.file("lib/b.dart", std::string(2000, ' '));
    tree.file("lib/c.txt");
    Mounts const mounts{{"m", tree.root, "ro"}};
    std::vector<std::string> seen;
    auto const r = _walkFiles(
        mounts, "m", "",
        [&](std::string_view name) {
            seen.emplace_back(name);
            return name.ends_with(".dart");
        },
        1000, 10);
    EXPECT_EQ(seen, (std::vector<std::string>{"a.dart", "b.dart", "c.txt"}));
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0], (std::pair<std::string, std::string>{"lib/a.dart", "class A {}"}));
    EXPECT_EQ(r.skipped, 1);
    EXPECT_FALSE(r.truncated);
}

}  // namespace
}  // namespace tovrel::files
