// The run-scheduler and cluster key tools through their programs: usage and help, the request
// the run-scheduler tool sends (134, a CmdParms of the caller) and what it prints for each
// answer of the negotiator, and the key material the cluster key tool creates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib/model/CmdParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/object/Element.h"
#include "tests/commands/ToolRun.h"

namespace {

using namespace zqtest;

class AdminTools : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    register_shared_records();
  }
  ToolRun tool(const std::string& program, std::vector<std::string> args,
               const std::string& extra = "") {
    return runTool(cluster, std::move(args), "CENTRAL_MANAGER_LIST = localhost\n" + extra,
                   "commands/" + program);
  }
  TestCluster cluster;
};

const char* const kRunUsage = "Usage: zqrunscheduler { -? | -H | -v | [ -q ] }\n";
const char* const kAuthUsage = "Usage: zqclusterauth { -? | -H | -v | -k }\n";

TEST_F(AdminTools, UsageAndHelp) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"zqrunscheduler", {"-?"}, 0, kRunUsage},
      {"zqrunscheduler", {"-q", "-?"}, 0, kRunUsage},
      {"zqrunscheduler", {"-x", "5"}, 1, kRunUsage},
      {"zqrunscheduler", {"-z"}, 1, kRunUsage},
      {"zqrunscheduler", {"-H"}, 0,
       std::string(kRunUsage) +
           "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help "
           "information.\n\n -v  Outputs the name of the command, release number, service "
           "level,\n     service level date, and operating system used to build the command.\n\n"
           " -q  Specifies quiet mode: print no messages other than error messages.\n\n"},
      {"zqclusterauth", {"-?"}, 0, kAuthUsage},
      {"zqclusterauth", {"-k", "-?"}, 0, kAuthUsage},
      {"zqclusterauth", {}, 1, kAuthUsage},
      {"zqclusterauth", {"-k", "-k"}, 1, kAuthUsage},
      {"zqclusterauth", {"-j"}, 1, kAuthUsage},
      {"zqclusterauth", {"-H"}, 0,
       std::string(kAuthUsage) +
           "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help "
           "information.\n\n -v  Outputs the name of the command, release number, service "
           "level,\n     service level date, and operating system used to build the command.\n\n"
           " -k  Creates a public and private key, a security certificate,\n     and a "
           "directory for authorized keys.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
    ToolRun r = tool(c.program, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  ToolRun v = tool("zqrunscheduler", {"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("zqrunscheduler   ", 0), 0u) << v.out;
}

// A negotiator that answers the run-scheduler request with a given integer, recording what
// it was asked.
struct Negotiator {
  explicit Negotiator(int answer)
      : peer([this, answer](ZqStream& s, const TransHeader& h, const MungeCredential& cred) {
          number = static_cast<int>(h.route_flag & 0xFFFFFF);
          s.decode();
          Element* e = nullptr;
          if (!Element::route_decode(s, e) || e == nullptr) return;
          if (auto* p = dynamic_cast<CmdParms*>(e)) {
            uid = p->uid;
            proven = static_cast<int>(cred.uid);
          }
          Element::free_elem(e);
          s.skiprecord();
          s.encode();
          int a = answer;
          s.route(a);
          s.endofrecord(1);
        }) {}
  std::atomic<int> number{-1}, uid{-2}, proven{-2};
  FakePeer peer;
};

TEST_F(AdminTools, RunSchedulerReportsTheNegotiatorsAnswer) {
  const std::string notSent = "zqrunscheduler: request has not been sent to Zorqen.\n";
  const struct {
    int answer;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {0, {}, 0, "zqrunscheduler: request has been sent to Zorqen.\n"},
      {0, {"-q"}, 0, ""},
      {-7, {}, 1,
       "zqrunscheduler: 2512-025 Only the Zorqen administrator is permitted to issue this "
       "command.\n" + notSent},
      {-4, {"-q"}, 1,
       "zqrunscheduler: The negotiator runs its cycles on a timer (NEGOTIATOR_INTERVAL is not "
       "0); it takes no request for one.\n" + notSent},
      {-9, {}, 1, "zqrunscheduler: The central manager refused the request (-9).\n" + notSent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Negotiator cm(c.answer);
    ASSERT_TRUE(cm.peer.ready());
    ToolRun r = tool("zqrunscheduler", c.args,
                     "NEGOTIATOR_STREAM_PORT = " + std::to_string(cm.peer.port()) + "\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(cm.number.load(), 134);
    EXPECT_EQ(cm.uid.load(), static_cast<int>(getuid()));
    EXPECT_EQ(cm.proven.load(), static_cast<int>(getuid()));
  }
  // Nobody listens.
  const int port = freePort();
  ToolRun r = tool("zqrunscheduler", {}, "NEGOTIATOR_STREAM_PORT = " + std::to_string(port) + "\n");
  EXPECT_EQ(r.status, 1);
  // After the library's note of why.
  const std::string want = "zqrunscheduler: Cannot reach the central manager on localhost.\n" + notSent;
  EXPECT_TRUE(r.out.size() >= want.size() &&
              r.out.compare(r.out.size() - want.size(), want.size(), want) == 0)
      << r.out;
}

TEST_F(AdminTools, ClusterAuthCreatesTheMaterialOnceAndNeverReplacesIt) {
  const std::string dir = cluster.dir() + "/auth";
  const std::string extra = "CLUSTER_AUTH_DIR = " + dir + "\n";
  ToolRun r = tool("zqclusterauth", {"-k"}, extra);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "zqclusterauth: A public and private key, a security certificate and a "
                   "directory for authorized keys were created in " + dir + ".\n");
  struct stat st;
  const struct {
    const char* name;
    mode_t mode;
    const char* head;
  } files[] = {{"cluster_key.pem", 0600, "-----BEGIN PRIVATE KEY-----\n"},
               {"cluster_key.pub", 0644, "-----BEGIN PUBLIC KEY-----\n"},
               {"cluster_cert.pem", 0644, "-----BEGIN CERTIFICATE-----\n"}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(lstat((dir + "/" + f.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, f.mode);
    EXPECT_EQ(readFile(dir + "/" + f.name).rfind(f.head, 0), 0u);
  }
  ASSERT_EQ(lstat((dir + "/authorized_keys").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The certificate is the key's: the public key in it is the one written beside it.
  const std::string check = "openssl x509 -in " + dir + "/cluster_cert.pem -noout -pubkey | cmp -s - " +
                            dir + "/cluster_key.pub";
  EXPECT_EQ(system(check.c_str()), 0);

  // A second run changes nothing.
  const std::string key = readFile(dir + "/cluster_key.pem");
  r = tool("zqclusterauth", {"-k"}, extra);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "zqclusterauth: The cluster authentication material exists already in " + dir +
                       " (cluster_key.pem); nothing was changed.\n");
  EXPECT_EQ(readFile(dir + "/cluster_key.pem"), key);

  // A link in place of a file is never followed.
  const std::string other = cluster.dir() + "/auth2";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(symlink((cluster.dir() + "/elsewhere").c_str(), (other + "/cluster_cert.pem").c_str()), 0);
  r = tool("zqclusterauth", {"-k"}, "CLUSTER_AUTH_DIR = " + other + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(access((cluster.dir() + "/elsewhere").c_str(), F_OK), 0);
  EXPECT_NE(access((other + "/cluster_key.pem").c_str(), F_OK), 0);
}

}  // namespace
