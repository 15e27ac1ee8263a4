// The real tovrel_agent binary: start-up refusals, the hello frame, the frame
// handler and the interrupt, as the cloud and the owner see them.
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

// The extra text is inserted after a comma as further members, without braces. An empty extra
// leaves an object with just key "k-1" and cloud.
std::string configFor(const TestCloud& cloud, const std::string& extra = "") {
    return R"({"key":"k-1","cloud":")" + cloud.url() + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// Every case expects exit status 2, the exact message plus a newline on stderr, and nothing on
// stdout.
TEST(AgentStartUp, RefusesABrokenOrIncompleteConfiguration) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file at all
        std::string want;
    };
    std::string const path = dir.file("agent.json");
    Case const cases[] = {
        {"no file", nullptr, "нет конфига: " + path + " (образец — agent.json.example)"},
        {"not an object", "[]", "битый конфиг " + path + ": agent.json: ожидался объект"},
        {"no cloud", R"({"key":"k"})", "в конфиге нужны key (ключ интеграции из кабинета компании) и cloud (адрес облака)"},
        {"empty key", R"({"key":"","cloud":"ws://x"})", "в конфиге нужны key (ключ интеграции из кабинета компании) и cloud (адрес облака)"},
        {"mounts not a list", R"({"key":"k","cloud":"ws://x","mounts":{}})", "битый конфиг " + path + ": mounts: ожидался массив, а не object"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first lets the "no file" case really have no file, and stops one
        // case's content from being seen by the next.
        std::filesystem::remove(path);
        if (c.content) dir.write("agent.json", c.content);
        AgentProcess agent({path});
        EXPECT_EQ(agent.waitExit(5s), 2);
        EXPECT_EQ(agent.err(), c.want + "\n");
        EXPECT_EQ(agent.out(), "");
    }
}

// The three inputs are a truncated object, a string with a byte that is not UTF-8, and 100000 open
// brackets. Only the prefix is compared, because the rest is the parser's own wording.
TEST(AgentStartUp, SyntaxErrorsAreReportedNotCrashed) {
    TempDir dir;
    for (std::string const& content : {std::string("{\"key\":"), std::string("{\"k\":\"\xff\"}"),
                                      std::string(100000, '[')}) {
        auto const path = dir.write("agent.json", content);
        AgentProcess agent({path});
        EXPECT_EQ(agent.waitExit(5s), 2);
        EXPECT_TRUE(agent.err().starts_with("битый конфиг " + path + ": ")) << agent.err();
    }
}

TEST(AgentStartUp, WithoutArgumentsReadsAgentJsonBesideTheExecutable) {
    TestCloud cloud;
    TempDir dir;
    // A copy of the binary in its own folder, started from another folder
    // that has a different agent.json.
    std::filesystem::create_directories(dir.file("bin"));
    // The copy's folder holds a valid config, while the working folder's agent.json is "[]" and
    // would be refused. A connection therefore shows that the file beside the executable was read.
    std::filesystem::copy_file(TOVREL_AGENT_BINARY, dir.file("bin/tovrel_agent"));
    dir.write("bin/agent.json", configFor(cloud));
    dir.write("cwd/agent.json", "[]");
    AgentProcess agent({}, dir.file("bin/tovrel_agent"), dir.file("cwd"));
    ASSERT_TRUE(cloud.waitConnections(1)) << agent.err();
    // The agent dials the configured cloud address with "/ws" appended.
    EXPECT_EQ(cloud.lastTarget(), "/ws");
}

TEST(AgentHello, CarriesNamesAndCapabilitiesOnly) {
    TestCloud cloud;
    TempDir dir;
    // The cloud's file lies beside agent.json. Its names come first in the hello, followed by the
    // owner's names not already listed: "main" is in both files and appears once.
    dir.write("connections.remote.json", R"({"cloud-db":{"kind":"pgsql","host":"h","password":"p"},"main":{"kind":"mysql"}})");
    auto const path = dir.write("agent.json", configFor(cloud, R"(
        "name":"Сборочный","allowRemoteConnections":true,"allowBuild":true,
        "connections":{"main":{"kind":"mysql","host":"db","user":"u","password":"secret"},"extra":{"kind":"pgsql"}},
        "mounts":[{"name":"src","path":"/tmp","mode":"rw"},{"name":"logs","path":"/var/log"}],
        "exec":{"allow":["ls"]},"http":{"allow":["https://api.example.com/"]},
        "lsp":{"dart":"dart language-server","c":"clangd"})"));
    AgentProcess agent({path});
    auto const hello = cloud.nextFrame();
    ASSERT_TRUE(hello) << agent.err();
    // Hosts, users, passwords, paths and allow lists never appear. A mount without a mode is sent
    // as "ro", exec and http shrink to true, and lsp shrinks to its keys in config order.
    EXPECT_EQ(*hello,
              R"({"t":"agent-hello","key":"k-1","name":"Сборочный","connections":["cloud-db","main","extra"],)"
              R"("mounts":[{"name":"src","mode":"rw"},{"name":"logs","mode":"ro"}],"remoteConfigurable":true,)"
              R"("build":true,"exec":true,"http":true,"lsp":["dart","c"]})");
    EXPECT_TRUE(agent.waitOut("agent: соединился с " + cloud.url() + "/ws\n"));
}

TEST(AgentHello, LeavesOutAbsentCapabilities) {
    TestCloud cloud;
    TempDir dir;
    // An empty allow list, an allow list whose only entry is blank, and an lsp entry with a blank
    // command all count as absent. A missing name falls back to "агент".
    auto const path = dir.write("agent.json", configFor(cloud, R"("exec":{"allow":[]},"http":{"allow":[" "]},"lsp":{"x":" "})"));
    AgentProcess agent({path});
    auto const hello = cloud.nextFrame();
    ASSERT_TRUE(hello) << agent.err();
    EXPECT_EQ(*hello, R"({"t":"agent-hello","key":"k-1","name":"агент","connections":[],"mounts":[]})");
}

class ConnectedAgent : public ::testing::Test {
protected:
    // Consuming the hello here means each test's frame queue starts after it.
    void SetUp() override {
        auto const path = dir.write("agent.json", configFor(cloud));
        agent = std::make_unique<AgentProcess>(std::vector<std::string>{path});
        ASSERT_TRUE(cloud.nextFrame()) << agent->err();  // hello
    }
    // The placeholder makes a missing reply show up as a readable mismatch in EXPECT_EQ.
    std::string raw(const std::string& frame, const std::string& id) {
        cloud.sendText(frame);
        return cloud.rawResult(id).value_or("<no result>");
    }
    TestCloud cloud;
    TempDir dir;
    std::unique_ptr<AgentProcess> agent;
};

TEST_F(ConnectedAgent, AnswersRequestsWithExactResultFrames) {
    struct Case {
        const char* frame;
        const char* id;
        const char* want;
    };
    // Results put ok and value or error first, then t and id. A numeric id comes back as a string
    // ("17"), a missing or null id as "", and a missing op is named "null". Op names are
    // case-sensitive, and a bare "lsp." prefix is unknown.
    Case const cases[] = {
        {R"({"t":"rpc","id":"1","op":"job.list"})", "1", R"({"ok":true,"value":{"jobs":[]},"t":"rpc-result","id":"1"})"},
        {R"({"t":"rpc","id":"2","op":"nope"})", "2", R"({"ok":false,"error":"агент не умеет «nope»","t":"rpc-result","id":"2"})"},
        {R"({"t":"rpc","id":"3"})", "3", R"({"ok":false,"error":"агент не умеет «null»","t":"rpc-result","id":"3"})"},
        {R"({"t":"rpc","id":"4","op":"LS"})", "4", R"({"ok":false,"error":"агент не умеет «LS»","t":"rpc-result","id":"4"})"},
        {R"({"t":"rpc","id":"5","op":"lsp."})", "5", R"({"ok":false,"error":"агент не умеет «lsp.»","t":"rpc-result","id":"5"})"},
        {R"({"t":"rpc","id":17,"op":"job.list"})", "17", R"({"ok":true,"value":{"jobs":[]},"t":"rpc-result","id":"17"})"},
        {R"({"t":"rpc","op":"job.list"})", "", R"({"ok":true,"value":{"jobs":[]},"t":"rpc-result","id":""})"},
        {R"({"t":"rpc","id":null,"op":5})", "", R"({"ok":false,"error":"агент не умеет «5»","t":"rpc-result","id":""})"},
        {R"({"t":"rpc","id":"6","op":"code.texts","ext":"ts"})", "6",
         R"({"ok":false,"error":"«ext»: ожидался список, а не string","t":"rpc-result","id":"6"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(raw(c.frame, c.id), c.want);
    }
}

TEST_F(ConnectedAgent, AnswersBackToBackRequestsInOrder) {
    // All 50 frames go out before any reply is read. Odd i asks for job.list and even i for an
    // unknown op, so answers and refusals alternate, and each must still come back in sending
    // order.
    for (int i = 0; i < 50; ++i) {
        cloud.sendText(R"({"t":"rpc","id":")" + std::to_string(i) + (i % 2 ? R"(","op":"job.list"})" : R"(","op":"x"})"));
    }
    for (int i = 0; i < 50; ++i) {
        auto const frame = cloud.waitFrame([](const json::object&) { return true; });
        ASSERT_TRUE(frame);
        EXPECT_EQ(textOf(frame->at("id")), std::to_string(i));
    }
}

TEST_F(ConnectedAgent, DropsMalformedFramesAndStaysConnected) {
    // The binary frame, the non-JSON text, the array, the frame nested 10000 levels deep, the
    // unknown kind and the frame without t get no reply at all. The loop collects ids until "last"
    // arrives.
    cloud.sendBinary(R"({"t":"rpc","id":"bin","op":"job.list"})");
    cloud.sendText("not json");
    cloud.sendText("[1,2]");
    cloud.sendText("{\"t\":\"rpc\",\"id\":\"deep\",\"op\":\"job.list\",\"x\":" + std::string(10000, '[') +
                   std::string(10000, ']') + "}");
    cloud.sendText(R"({"t":"rpc","id":"big","op":"nope","s":")" + std::string(20 << 20, 'a') + "\"}");
    cloud.sendText(R"({"t":"rpc","id":"num","op":"job.list","n":123456789012345678901234567890,"m":-1e999})");
    cloud.sendText(R"({"t":"whatever","id":"w"})");
    cloud.sendText(R"({"id":"no-kind","op":"job.list"})");
    cloud.sendText(R"({"t":"rpc","id":"last","op":"job.list"})");
    std::vector<std::string> ids;
    for (;;) {
        auto const frame = cloud.waitFrame([](const json::object&) { return true; }, 10s);
        ASSERT_TRUE(frame) << "seen so far: " << ids.size();
        ids.push_back(textOf(frame->at("id")));
        if (ids.back() == "last") break;
    }
    // The 20 MB request is answered; numbers beyond 64 bits are only numbers.
    EXPECT_EQ(ids, (std::vector<std::string>{"big", "num", "last"}));
    // One connection and no "не соединилось" line show that none of the dropped frames broke the
    // link.
    EXPECT_EQ(cloud.connections(), 1);
    EXPECT_EQ(agent->out().find("не соединилось"), std::string::npos) << agent->out();
}

TEST_F(ConnectedAgent, LogsWhatTheCloudSays) {
    // A missing companyId is logged as null, and so is a missing error text.
    cloud.send({{"t", "agent-ok"}, {"companyId", 42}});
    cloud.send({{"t", "agent-ok"}});
    cloud.send({{"t", "error"}, {"reason", "quota"}, {"error", "слишком много агентов"}});
    cloud.send({{"t", "error"}});
    // The rpc reply comes back on the same connection after the four frames above were sent, and
    // the test then waits for the last expected log line before reading stdout.
    ASSERT_TRUE(cloud.rpc({{"id", "sync"}, {"op", "job.list"}}));
    EXPECT_TRUE(agent->waitOut("agent: ошибка облака — null\n"));
    auto const out = agent->out();
    EXPECT_NE(out.find("agent: облако приняло (компания 42)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("agent: облако приняло (компания null)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("agent: ошибка облака — слишком много агентов\n"), std::string::npos) << out;
}

TEST_F(ConnectedAgent, InterruptClosesAndEndsWithStatusZero) {
    agent->interrupt();
    // Status 0 means an interrupt counts as a normal stop rather than a failure.
    EXPECT_EQ(agent->waitExit(5s), 0);
    EXPECT_TRUE(cloud.waitDisconnected());
    auto const out = agent->out();
    EXPECT_TRUE(out.ends_with("agent: облако закрыло соединение\n")) << out;
}

TEST_F(ConnectedAgent, RejectedKeyEndsTheProcessWithoutRedialing) {
    cloud.send({{"t", "error"}, {"reason", "integration-key"}});
    EXPECT_EQ(agent->waitExit(5s), 0);
    EXPECT_TRUE(agent->out().ends_with("agent: ключ не принят — останов (выпустите новый в кабинете компании)\n"));
    // A single connection shows that the agent did not dial again after the key was refused.
    EXPECT_EQ(cloud.connections(), 1);
}

TEST_F(ConnectedAgent, ReconnectsAfterTheCloudClosed) {
    cloud.close();
    ASSERT_TRUE(agent->waitOut("agent: облако закрыло соединение\n"));
    // The first wait after a connection that was up is five seconds.
    EXPECT_FALSE(cloud.waitConnections(2, 4s));
    EXPECT_TRUE(cloud.waitConnections(2, 4s));
    EXPECT_TRUE(cloud.rpc({{"id", "again"}, {"op", "job.list"}}));
}

}  // namespace
}  // namespace tovrel
