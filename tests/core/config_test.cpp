/*
 * Checks how the agent configuration is read from JSON: top-level values, connection profiles,
 * passwords, the mounts, exec, http and lsp sections, relative-path resolution, the derived
 * WebSocket address and the paths of side files. Small helpers parse text into an object and pass
 * it to AgentConfig::fromJson, optionally with an environment and a base directory. The ConfigFile
 * fixture instead writes real files into a temporary directory for fromFile. Failures are captured
 * as the ConfigError message text, so each case can compare exact wording.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tovrel {
namespace {

// A parse failure is recorded as a non-fatal expectation that names the offending text. The
// callers here always pass text meant to be an object.
json::object parseObject(std::string_view text) {
    boost::system::error_code ec;
    auto v = parseJson(text, ec);
    EXPECT_FALSE(ec) << text;
    return v.get_object();
}

AgentConfig fromText(std::string_view text, const Environment* env = nullptr,
                     std::optional<std::string> baseDir = std::nullopt) {
    return AgentConfig::fromJson(parseObject(text), env, baseDir);
}

// Returns the message of a thrown ConfigError, or the "<no error>" marker when parsing succeeds. A
// case that unexpectedly passes therefore shows up as a mismatch rather than a crash; other
// exception types are not caught.
std::string configError(std::string_view text) {
    try {
        fromText(text);
    } catch (const ConfigError& e) {
        return e.what();
    }
    return "<no error>";
}

// Non-string scalars become text (42 becomes "42"), a null name falls back to the default, and
// strings are kept untrimmed. Flags count only as JSON true: both "true" and 1 leave allowBuild
// false.
TEST(AgentConfig, TopLevelValuesFollowTheReadingRules) {
    auto c = fromText(R"({"name":null,"key":42,"cloud":" x ","allowBuild":"true","allowRemoteConnections":true})");
    EXPECT_EQ(c.name, "агент");
    EXPECT_EQ(c.key, "42");
    EXPECT_EQ(c.cloud, " x ");
    EXPECT_FALSE(c.allowBuild);
    EXPECT_TRUE(c.allowRemoteConnections);
    EXPECT_EQ(fromText(R"({"name":7})").name, "7");
    EXPECT_EQ(fromText(R"({"name":""})").name, "");
    EXPECT_FALSE(fromText(R"({"allowBuild":1})").allowBuild);
    // Text parsed without a file behind it leaves configPath empty.
    EXPECT_FALSE(fromText("{}").configPath);
}

TEST(AgentConfig, ConnectionProfiles) {
    // The ports of "m" and "p" are strings naming the other kind's port. The expected results show
    // that a string port is ignored and the kind's default is used instead: mysql 3306, pgsql
    // 5432.
    auto c = fromText(R"({"connections":{
        "m":{"kind":"mysql","port":"5432"},
        "p":{"kind":"pgsql","port":"3306","host":"","user":"u","database":"d","secure":true},
        "f":{"kind":"pgsql","port":99.9,"host":null},
        "skip":5,
        "odd":{"kind":"oracle","secure":"yes"}}})");
    // "skip" is not an object and is dropped, so four of the five entries remain.
    ASSERT_EQ(c.connections.size(), 4u);
    auto const& m = *c.connections.find("m");
    EXPECT_EQ(m.port, 3306);
    EXPECT_EQ(m.host, "localhost");
    auto const& p = *c.connections.find("p");
    EXPECT_EQ(p.port, 5432);
    EXPECT_EQ(p.host, "");
    EXPECT_EQ(p.user, "u");
    EXPECT_EQ(p.database, "d");
    EXPECT_TRUE(p.secure);
    // A port of 99.9 truncates to 99. A null host falls back to "localhost", while an empty-string
    // host is kept as it is.
    EXPECT_EQ(c.connections.find("f")->port, 99);
    EXPECT_EQ(c.connections.find("f")->host, "localhost");
    // Unknown kinds are kept verbatim, and "secure" counts only when it is JSON true, not the
    // string "yes".
    EXPECT_EQ(c.connections.find("odd")->kind, "oracle");
    EXPECT_FALSE(c.connections.find("odd")->secure);
    EXPECT_EQ(c.connections.find("skip"), nullptr);
    // File order is kept.
    std::vector<std::string> names;
    // Profiles iterate as name/profile pairs in file order, not sorted order, so "odd" comes after
    // "f".
    for (auto const& [n, profile] : c.connections) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"m", "p", "f", "odd"}));
}

// A non-empty inline password beats passwordEnv, but an empty one does not. The variable name is
// trimmed yet matched case-sensitively. An unset variable or a missing environment yields an empty
// password rather than an error.
TEST(AgentConfig, PasswordsPreferInlineThenExactEnvironmentName) {
    Environment const env{{"DB_PASS", "secret"}, {"EMPTY", ""}};
    struct Case {
        const char* name;
        const char* entry;
        const Environment* env;
        const char* want;
    };
    Case const cases[] = {
        {"inline wins", R"({"password":"p","passwordEnv":"DB_PASS"})", &env, "p"},
        {"from environment", R"({"passwordEnv":"DB_PASS"})", &env, "secret"},
        {"name trimmed", R"({"password":"","passwordEnv":"  DB_PASS "})", &env, "secret"},
        {"unset variable", R"({"passwordEnv":"NOPE"})", &env, ""},
        {"empty value taken", R"({"passwordEnv":"EMPTY"})", &env, ""},
        {"no environment", R"({"passwordEnv":"DB_PASS"})", nullptr, ""},
        {"case matters", R"({"passwordEnv":"db_pass"})", &env, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // _password is called directly on the profile object, so each rule is tested without
        // building a whole configuration.
        EXPECT_EQ(AgentConfig::_password(parseObject(c.entry), c.env), c.want);
    }
}

TEST(AgentConfig, MountsExecHttpAndLspSections) {
    auto c = fromText(R"({
        "mounts":[{"name":"a","path":"/x","mode":"rw"},{"name":"b","mode":"RW"},7,{"path":"/y"}],
        "exec":{"allow":[" ls ","",5,"git status"],"cwd":"","timeoutSeconds":0},
        "http":{"allow":["https://api/"],"timeoutSeconds":1e6,
                "headers":{"https://api/":{"Authorization":"Bearer t","X-N":5},"bad":"x"}},
        "lsp":{"dart":"  dart language-server  ","py":"   ","c":null}})");
    // The bare 7 is dropped from mounts. Mode is compared case-sensitively, so "RW" becomes "ro",
    // and a missing name or path becomes "".
    ASSERT_EQ(c.mounts.size(), 3u);
    EXPECT_EQ(c.mounts[0], (AgentMount{"a", "/x", "rw"}));
    EXPECT_EQ(c.mounts[1], (AgentMount{"b", "", "ro"}));
    EXPECT_EQ(c.mounts[2], (AgentMount{"", "/y", "ro"}));
    ASSERT_TRUE(c.exec);
    // Allow entries are trimmed; empty strings and non-strings are dropped.
    EXPECT_EQ(c.exec->allow, (std::vector<std::string>{"ls", "git status"}));
    // An empty cwd counts as unset, and a timeout of 0 is raised to 1.
    EXPECT_FALSE(c.exec->cwd);
    EXPECT_EQ(c.exec->timeoutSeconds, 1);
    ASSERT_TRUE(c.http);
    // The http timeout of 1e6 is clamped to 600. The header group "bad" is not an object and is
    // dropped, while the header value 5 becomes "5".
    EXPECT_EQ(c.http->timeoutSeconds, 600);
    ASSERT_EQ(c.http->headers.size(), 1u);
    auto const& group = *c.http->headers.find("https://api/");
    EXPECT_EQ(*group.find("Authorization"), "Bearer t");
    EXPECT_EQ(*group.find("X-N"), "5");
    // LSP commands are trimmed, and a blank or null command removes the entry.
    ASSERT_EQ(c.lsp.size(), 1u);
    EXPECT_EQ(*c.lsp.find("dart"), "dart language-server");

    // The exec timeout is clamped at 3600, a string timeout falls back to 60, and the http default
    // is 30.
    EXPECT_EQ(fromText(R"({"exec":{"timeoutSeconds":1000000}})").exec->timeoutSeconds, 3600);
    EXPECT_EQ(fromText(R"({"exec":{"timeoutSeconds":"9"}})").exec->timeoutSeconds, 60);
    EXPECT_EQ(fromText(R"({"http":{}})").http->timeoutSeconds, 30);
    // A whole section that is not an object is left unset without error. This differs from
    // ill-typed containers inside a section, which are errors in the test below.
    EXPECT_FALSE(fromText(R"({"exec":[1]})").exec);
    EXPECT_FALSE(fromText(R"({"http":"on"})").http);
    // Null mounts and lsp read as empty rather than failing.
    EXPECT_TRUE(fromText(R"({"mounts":null,"lsp":null})").mounts.empty());
}

TEST(AgentConfig, RelativePathsResolveAgainstTheFileDirectory) {
    // With a base directory, relative cwd and mount paths are joined onto it and trailing slashes
    // dropped, so "data/" becomes "/srv/agent/data". An empty path stays empty rather than
    // becoming the base itself.
    auto c = fromText(R"({"exec":{"cwd":"work"},"mounts":[{"name":"m","path":"data/"},{"name":"e","path":""}]})",
                      nullptr, std::string("/srv/agent"));
    EXPECT_EQ(*c.exec->cwd, "/srv/agent/work");
    EXPECT_EQ(c.mounts[0].path, "/srv/agent/data");
    EXPECT_EQ(c.mounts[1].path, "");
}

TEST(AgentConfig, IllTypedContainersMakeTheFileInvalid) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Each message is the dotted key followed by the JSON kind actually found.
    Case const cases[] = {
        {R"({"mounts":{}})", "mounts: ожидался массив, а не object"},
        {R"({"mounts":"a"})", "mounts: ожидался массив, а не string"},
        {R"({"exec":{"allow":"ls"}})", "exec.allow: ожидался массив, а не string"},
        {R"({"http":{"allow":{}}})", "http.allow: ожидался массив, а не object"},
        {R"({"http":{"headers":[]}})", "http.headers: ожидался объект, а не array"},
        {R"({"lsp":[]})", "lsp: ожидался объект, а не array"},
        // The first ill-typed value in reading order is the one reported.
        {R"({"mounts":1,"lsp":1,"exec":{"allow":1}})", "exec.allow: ожидался массив, а не number"},
        {R"({"mounts":1,"lsp":true})", "lsp: ожидался объект, а не bool"},
    };
    // The last two cases show that exec.allow is checked before lsp, and lsp before mounts,
    // whatever the key order in the text.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(configError(c.text), c.want);
    }
}

// "." and ".." segments are folded and never climb above "/", and the base itself is folded too,
// so "/srv/./agent/../other" gives "/srv/other". Empty segments, "~" and URI-special characters
// stay literal. An absolute path is returned untouched, dot segments included.
TEST(AgentConfigUnder, ResolvesLikeUriReferences) {
    struct Case {
        const char* base;
        const char* path;
        const char* want;
    };
    Case const cases[] = {
        {"/srv/agent", "data", "/srv/agent/data"},
        {"/srv/agent", "./data/", "/srv/agent/data"},
        {"/srv/agent", "../shared", "/srv/shared"},
        {"/srv/agent", ".", "/srv/agent"},
        {"/srv/agent", "../../../..", "/"},
        {"/srv/agent", "~/x", "/srv/agent/~/x"},
        {"/srv/agent", "a//b", "/srv/agent/a//b"},
        {"/srv/agent", "a/b/..", "/srv/agent/a"},
        {"/srv/./agent/../other", "x", "/srv/other/x"},
        {"/srv/agent", "/abs/../x/", "/abs/../x/"},
        {"/srv/agent", "", ""},
        // Characters a URI would treat specially stay part of the path.
        {"/srv/agent", "a b/c%41?d#e", "/srv/agent/a b/c%41?d#e"},
        {"/srv/agent", "c:d", "/srv/agent/c:d"},
        {"/srv/my dir", "x", "/srv/my dir/x"},
        {"/srv/agent", "данные", "/srv/agent/данные"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        EXPECT_EQ(AgentConfig::_under(c.base, c.path), c.want);
    }
}

TEST(AgentConfigUnder, RelativeBaseIsMadeAbsolute) {
    // getcwd with a null buffer allocates its result with malloc, which is why it is released with
    // free.
    char* cwd = ::getcwd(nullptr, 0);
    std::string const here = cwd;
    std::free(cwd);
    // When the working directory is "/", the prefix is empty so the expectation is "/sub/x" rather
    // than "//sub/x".
    EXPECT_EQ(AgentConfig::_under("sub", "x"), (here == "/" ? "" : here) + "/sub/x");
}

TEST(AgentConfigWsUrl, DerivesTheWebSocketAddress) {
    struct Case {
        const char* cloud;
        const char* want;
    };
    Case const cases[] = {
        {"  https://cloud.example.com/ ", "wss://cloud.example.com/ws"},
        {"http://h:8080", "ws://h:8080/ws"},
        {"ws://h/ws", "ws://h/ws"},
        {"wss://h/api///", "wss://h/api/ws"},
        {"ws://h/ws/", "ws://h/ws/ws"},
        {"HTTP://h", "HTTP://h/ws"},
        {"h", "h/ws"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cloud);
        AgentConfig config;
        config.cloud = c.cloud;
        EXPECT_EQ(config.wsUrl(), c.want);
    }
}

TEST(AgentConfigPaths, FilesLiveNextToTheConfiguration) {
    struct Case {
        const char* configPath;
        const char* journal;
    };
    // The directory part drops the slashes before the file name and exactly one slash is added
    // back. So "/agent.json" keeps "/" and gives "//exec.journal.jsonl", "a//b//agent.json" gives
    // "a//b/", and a bare name uses ".".
    Case const cases[] = {
        {"agent.json", "./exec.journal.jsonl"},
        {"dir/agent.json", "dir/exec.journal.jsonl"},
        {"/etc/x/agent.json", "/etc/x/exec.journal.jsonl"},
        {"/agent.json", "//exec.journal.jsonl"},
        {"a//b//agent.json", "a//b/exec.journal.jsonl"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.configPath);
        AgentConfig config;
        config.configPath = c.configPath;
        EXPECT_EQ(config.execJournalPath(), c.journal);
    }
    AgentConfig config;
    config.configPath = "dir/agent.json";
    EXPECT_EQ(config.remoteConnectionsPath(), "dir/connections.remote.json");
    // Without a configPath, neither side-file path exists.
    EXPECT_FALSE(AgentConfig{}.execJournalPath());
    EXPECT_FALSE(AgentConfig{}.remoteConnectionsPath());
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tovrel-config-XXXXXX";
        // mkdtemp replaces the X's in the buffer and returns it; it is copied into dir before tmpl
        // goes out of scope.
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& content) {
        std::string const path = dir + "/agent.json";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string failure(const std::string& content) {
        try {
            AgentConfig::fromFile(write(content));
        } catch (const ConfigError& e) {
            return e.what();
        }
        return "<no error>";
    }
    std::string dir;
};

// The variable is set in the real process environment, so fromFile has to read the environment
// itself. The relative mount path resolves against the temporary directory, and pgsql gets port
// 5432.
TEST_F(ConfigFile, ReadsAndResolvesAgainstItsDirectory) {
    ::setenv("TOVREL_TEST_PASSWORD", "from-env", 1);
    auto const path = write(R"({"key":"k","cloud":"c","mounts":[{"name":"m","path":"data"}],
        "connections":{"db":{"kind":"pgsql","passwordEnv":"TOVREL_TEST_PASSWORD"}}})");
    auto const c = AgentConfig::fromFile(path);
    EXPECT_EQ(c.configPath, path);
    EXPECT_EQ(c.mounts.at(0).path, dir + "/data");
    EXPECT_EQ(c.connections.find("db")->password, "from-env");
    EXPECT_EQ(c.connections.find("db")->port, 5432);
}

TEST_F(ConfigFile, RefusesWhatIsNotAnObjectOfJson) {
    // Valid JSON that is not an object is refused with a message naming the file. Syntax errors,
    // invalid UTF-8, empty content and a missing file only need to fail.
    EXPECT_EQ(failure("[]"), "agent.json: ожидался объект");
    EXPECT_EQ(failure("\"text\""), "agent.json: ожидался объект");
    EXPECT_NE(failure("{\"key\":"), "<no error>");
    EXPECT_NE(failure("{\"key\":\"\xff\"}"), "<no error>");  // not UTF-8
    EXPECT_NE(failure(""), "<no error>");
    try {
        AgentConfig::fromFile(dir + "/missing.json");
        ADD_FAILURE() << "a missing file must fail";
    } catch (const ConfigError&) {
    }
}

}  // namespace
}  // namespace tovrel
