// File operations through the real binary: the exact frames the cloud gets.
#include "support/agent_process.h"
#include "support/test_cloud.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;
using test::TestCloud;

class FileOps : public ::testing::Test {
protected:
    void SetUp() override {
        // B.txt sorts before a.txt by byte order, and .hidden checks that dot files are left out
        // of listings.
        dir.write("m/a.txt", "hi");
        dir.write("m/B.txt", "B");
        dir.write("m/sub/c.txt", "c");
        dir.write("m/.hidden", "x");
        dir.write("ro/r.txt", "r");
        auto const path = dir.write("agent.json", R"({"key":"k","cloud":")" + cloud.url() + R"(",
            "mounts":[{"name":"m","path":"m","mode":"rw"},{"name":"ro","path":"ro"},{"name":"m","path":"ro"}]})");
        agent = std::make_unique<AgentProcess>(std::vector<std::string>{path});
        ASSERT_TRUE(cloud.nextFrame()) << agent->err();
    }
    std::string call(json::object frame) {
        // The static counter keeps ids unique across every call in the test process.
        static int next = 0;
        std::string const id = "r" + std::to_string(++next);
        frame["t"] = "rpc";
        frame["id"] = id;
        cloud.send(frame);
        auto const raw = cloud.rawResult(id).value_or("<no result>");
        // Compare without the envelope's tail.
        std::string const tail = R"(,"t":"rpc-result","id":")" + id + "\"}";
        // Only a reply ending with the exact tail is cut back to ok/value/error. Anything else is
        // returned whole so that it fails visibly.
        return raw.ends_with(tail) ? raw.substr(0, raw.size() - tail.size()) + "}" : raw;
    }
    TestCloud cloud;
    TempDir dir;
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(FileOps, AnswerExactly) {
    struct Case {
        json::object frame;
        const char* want;
    };
    // Directories are listed before files. "./a.txt" and "new//deep" are normalised, and write
    // creates missing folders. The read-only refusal comes before the base64 check, and the base64
    // check comes before the path check, since "../x" on "m" fails on "!". "a/../b" is refused
    // even though it would end inside the mount. A non-string extension 5 is echoed as "5", and
    // maxFiles 0.9 yields no files with truncated true.
    Case const cases[] = {
        {{{"op", "ls"}, {"mount", "m"}, {"path", ""}},
         R"({"ok":true,"value":{"entries":[{"name":"sub","dir":true},{"name":"B.txt","dir":false,"size":1},{"name":"a.txt","dir":false,"size":2}]}})"},
        {{{"op", "read"}, {"mount", "m"}, {"path", "a.txt"}}, R"({"ok":true,"value":{"name":"a.txt","b64":"aGk="}})"},
        {{{"op", "hash"}, {"mount", "m"}, {"path", "./a.txt"}},
         R"({"ok":true,"value":{"name":"a.txt","sha256":"8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4","size":2}})"},
        {{{"op", "write"}, {"mount", "m"}, {"path", "new/deep/x.bin"}, {"b64", "AP8="}},
         R"({"ok":true,"value":{"path":"new/deep/x.bin","size":2}})"},
        {{{"op", "read"}, {"mount", "m"}, {"path", "new//deep/x.bin"}}, R"({"ok":true,"value":{"name":"x.bin","b64":"AP8="}})"},
        {{{"op", "write"}, {"mount", "ro"}, {"path", "../x"}, {"b64", "!"}},
         R"x({"ok":false,"error":"mount «ro» только для чтения (mode: ro)"})x"},
        {{{"op", "write"}, {"mount", "m"}, {"path", "../x"}, {"b64", "!"}}, R"({"ok":false,"error":"write: не base64"})"},
        {{{"op", "ls"}, {"mount", "m"}, {"path", "a/../b"}}, R"({"ok":false,"error":"путь выходит за mount"})"},
        {{{"op", "read"}, {"mount", "nope"}, {"path", "a"}}, R"({"ok":false,"error":"mount «nope» не описан в конфиге агента"})"},
        {{{"op", "read"}, {"mount", "m"}, {"path", "."}}, R"({"ok":false,"error":"нет файла: ."})"},
        {{{"op", "ls"}, {"mount", "m"}, {"path", "a.txt"}}, R"({"ok":false,"error":"нет папки: a.txt"})"},
        {{{"op", "code.texts"}, {"mount", "m"}, {"path", ""}, {"ext", json::array{"txt"}}},
         R"({"ok":true,"value":{"root":"","mount":"m","ext":["txt"],"files":[{"path":"B.txt","text":"B"},{"path":"a.txt","text":"hi"},{"path":"sub/c.txt","text":"c"}],"skipped":0,"truncated":false}})"},
        {{{"op", "code.texts"}, {"mount", "m"}, {"path", "sub"}, {"ext", json::array{".txt", 5}}, {"maxFiles", 0.9}},
         R"({"ok":true,"value":{"root":"sub","mount":"m","ext":[".txt","5"],"files":[],"skipped":0,"truncated":true}})"},
        {{{"op", "code.texts"}, {"mount", "m"}, {"path", ""}}, R"({"ok":false,"error":"code.texts: нет расширений"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(jsonStringify(c.frame));
        EXPECT_EQ(call(c.frame), c.want);
    }
    // The first mount of a name wins, and the write landed inside it.
    EXPECT_TRUE(std::filesystem::exists(dir.file("m/new/deep/x.bin")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("ro/new")));
}

TEST_F(FileOps, NamesThatAreNotUtf8StillGiveValidFrames) {
    dir.write("m/bad-\xff-name.txt", "x");
    auto const result = call({{"op", "ls"}, {"mount", "m"}, {"path", ""}});
    // The byte 0xFF in the name is replaced by the UTF-8 encoding of U+FFFD.
    EXPECT_NE(result.find("bad-\xEF\xBF\xBD-name.txt"), std::string::npos) << result;
    EXPECT_EQ(cloud.connections(), 1);
}

TEST_F(FileOps, AFailedRequestLeavesTheAgentServing) {
    // A write onto a directory fails with the system's own text.
    auto const failed = call({{"op", "write"}, {"mount", "m"}, {"path", "sub"}, {"b64", ""}});
    EXPECT_TRUE(failed.starts_with(R"({"ok":false,"error":")")) << failed;
    EXPECT_EQ(call({{"op", "read"}, {"mount", "m"}, {"path", "sub/c.txt"}}), R"({"ok":true,"value":{"name":"c.txt","b64":"Yw=="}})");
}

}  // namespace
}  // namespace tovrel
