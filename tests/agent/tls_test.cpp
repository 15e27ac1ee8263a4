// wss:// links: the cloud's certificate must chain to a trusted root and
// name the host that was dialled.
#include "support/agent_process.h"
#include "support/test_cloud.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::AgentProcess;
using test::TempDir;
using test::TestCloud;

class SecureLink : public ::testing::Test {
protected:
    // Each test gets a fresh self-signed identity issued for "localhost" in its own temporary
    // directory. The certificate file therefore exists before any cloud or agent starts.
    void SetUp() override { identity = test::makeSelfSignedIdentity(dir.path(), "localhost"); }
    // Clears the trust-store override again in case a test fails between setting it in start and
    // the reset there. Later tests then see the system store.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // Starts the agent against host:port of the cloud; the trust store is
    // the system's unless `trusted` names a certificate file.
    std::unique_ptr<AgentProcess> start(const TestCloud& cloud, const std::string& host, const char* trusted) {
        // The override goes into this process's environment just before the agent is constructed,
        // so the started agent can see it. It is removed right after construction so it does not
        // leak into later steps.
        if (trusted) ::setenv("SSL_CERT_FILE", trusted, 1);
        auto const path = dir.write("agent.json", R"({"key":"k","cloud":"https://)" + host + ":" +
                                                      std::to_string(cloud.port()) + "\"}");
        auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{path});
        ::unsetenv("SSL_CERT_FILE");
        return agent;
    }

    TempDir dir;
    test::TlsIdentity identity;
};

TEST_F(SecureLink, TrustedCertificateForTheHostConnects) {
    TestCloud cloud(identity);
    auto agent = start(cloud, "localhost", identity.certFile.c_str());
    // The first frame from the agent must be its hello carrying key "k". If it never arrives, the
    // agent's output and error text are printed to show why.
    auto const hello = cloud.nextFrame();
    ASSERT_TRUE(hello) << agent->out() << agent->err();
    EXPECT_TRUE(hello->starts_with(R"({"t":"agent-hello","key":"k")"));
    EXPECT_TRUE(agent->waitOut("agent: соединился с wss://localhost:" + std::to_string(cloud.port()) + "/ws\n"));
    EXPECT_TRUE(cloud.rpc({{"id", "1"}, {"op", "job.list"}}));
}

TEST_F(SecureLink, RefusesCertificatesItCannotTrust) {
    struct Case {
        const char* name;
        const char* host;
        bool trustTheCertificate;
    };
    Case const cases[] = {
        {"self-signed, not in the trust store", "localhost", false},
        {"trusted, but issued for another host name", "127.0.0.1", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TestCloud cloud(identity);
        auto agent = start(cloud, c.host, c.trustTheCertificate ? identity.certFile.c_str() : nullptr);
        EXPECT_TRUE(agent->waitOut("agent: не соединилось — ")) << agent->out();
        // The cloud must report no connections and receive no frame within 200 ms, so the refusal
        // happens before anything reaches it.
        EXPECT_EQ(cloud.connections(), 0);
        EXPECT_FALSE(cloud.nextFrame(200ms));
    }
}

}  // namespace
}  // namespace tovrel
