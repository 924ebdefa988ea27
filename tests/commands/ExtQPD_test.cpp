// zqextQPD against our stand-in of the cluster suite, fed from fixtures: the stanzas of a
// peer domain (all, -m, -a, -h) against golden files, the DeviceSubType table, the retry with
// the seven older attributes, an independent workstation, names that cannot stand in a
// stanza, and every exit code. The tool runs in a network namespace of its own (no name
// lookups leave the machine: an address /etc/hosts does not name stays unresolved).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/DaemonTest.h"

namespace {

using namespace zqtest;

// The result of one run. status keeps its -1 when the tool is killed for taking too long or dies
// from a signal, so it cannot be mistaken for an expected exit code; 125 and 127 come from the
// child itself, when it gets no network namespace or cannot execute the program.
struct Ran {
  int status = -1;
  std::string out, err;
};

class ExtQPD : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating a network namespace takes privilege. Without this skip, an unprivileged run would
    // see exit code 125 in each case instead of the tool's own codes.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace for the name lookups";
    ASSERT_TRUE(cluster.ready()) << cluster.error();
  }
  // program (relative to the build tree) with the fixture text.
  Ran run(const std::string& fixtureText, std::vector<std::string> args,
          const std::string& program = "tests/commands/zqextQPD_stand_in") {
    // The counter goes up here, before the output paths are built, so the fixture, out and err
    // files of one run share a number and a later run in the same test does not overwrite them.
    const std::string fixture = cluster.writeFile("fixture" + std::to_string(++runs), fixtureText);
    const std::string out = cluster.dir() + "/out" + std::to_string(runs), err = cluster.dir() + "/err" + std::to_string(runs);
    const std::string path = std::string(getenv("ZQ_TEST_BINARY_DIR")) + "/" + program;
    const pid_t p = fork();
    if (p == 0) {
      // A new network namespace starts with no routes and its loopback interface down, while
      // /etc/hosts stays readable because the file system is still shared. _exit leaves without
      // running the exit handlers or flushing the stdio buffers copied from the test process.
      if (unshare(CLONE_NEWNET) != 0) _exit(125);
      // Set after the fork, so the test process keeps its own environment. The C locale keeps
      // message texts such as "Invalid argument" independent of the machine's language.
      setenv("QUELLAN_FIXTURE", fixture.c_str(), 1);
      setenv("LC_ALL", "C", 1);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The streams go to files rather than pipes: the parent reads them only after the child has
      // ended, and a full pipe would block the child until the time limit.
      dup2(o, 1);
      dup2(e, 2);
      // argv[0] is the fixed name whichever binary is run. The pointers refer to the strings in
      // args, which live until execv replaces the process, and execv needs the closing null
      // pointer.
      std::vector<char*> argv{const_cast<char*>("zqextQPD")};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    Ran r;
    int status = 0;
    // WNOHANG lets the wait be polled against a limit. On a timeout the child is killed and then
    // reaped by a blocking waitpid, and the caller gets status -1 with both texts empty.
    if (!within(30, [&] { return waitpid(p, &status, WNOHANG) == p; })) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
      return r;
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }
  static std::string domain() { return readFile(std::string(ZQ_QUELLAN_DIR) + "/domain.fixture"); }
  // The golden text of name; with ZQ_UPDATE_GOLDEN set, made from got (on purpose only).
  static std::string golden(const std::string& name, const std::string& got) {
    const std::string path = std::string(ZQ_GOLDEN_DIR) + "/" + name;
    // The temporary stream is closed at the end of this statement, so the read below sees the new
    // text. In this mode the comparison therefore compares got with itself.
    if (getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(path) << got;
    return readFile(path);
  }
  // The output without its first line's time.
  static std::string stanzas(const std::string& out) {
    // Cuts from the first " on " up to the line end, which stays: a head line ending in ID = "1"
    // on <time> becomes one ending in ID = "1". The search for the line end starts at " on "
    // because the output begins with an empty line. Text without either mark comes back whole.
    const size_t on = out.find(" on ");
    const size_t end = out.find('\n', on);
    return on == std::string::npos || end == std::string::npos ? out : out.substr(0, on) + out.substr(end);
  }

  TestCluster cluster;
  int runs = 0;
};

TEST_F(ExtQPD, APeerDomainsStanzasMatchTheirGoldenFiles) {
  struct Case {
    std::vector<std::string> args;
    const char* golden;
  };
  for (const Case& c : std::vector<Case>{{{}, "zqextqpd_all.out"},
                                          {{"-m"}, "zqextqpd_machines.out"},
                                          {{"-a", "ml0"}, "zqextqpd_adapter.out"},
                                          {{"-h", "n[12]"}, "zqextqpd_hosts.out"}}) {
    Ran r = run(domain(), c.args);
    // n3's interface query failed (5), then n4's first item carried an error (6).
    EXPECT_EQ(r.status, c.args.empty() || c.args[0] != "-h" ? 6 : 0) << c.golden << r.err;
    EXPECT_EQ(stanzas(r.out), golden(c.golden, stanzas(r.out))) << c.golden;
    // rfind from position 0 can match only at the very start, so this is a prefix test. It uses
    // the raw output because stanzas() removes the " on " it looks for.
    EXPECT_EQ(r.out.rfind("\n#zqextQPD: Cluster = \"zorqdomain\" ID = \"6F1A2B3C\" on ", 0), 0u) << r.out;
  }
  Ran r = run(domain(), {});
  EXPECT_NE(r.err.find("zqextQPD: 2512-685 Unable to convert interface address \"not-an-address\" to name in OSI \"n2\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("zqextQPD: 2512-687 Unable to process adapters of type \"KVS\". The adapter stanza for adapter "
                       "\"kvs0\" in OSI \"n1\" will be generated with kvs_type=unknown_kvs_type.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("zqextQPD: 2512-689 The DeviceName is missing from the returned Mirvo data from the "
                       "Velkor.NetworkInterface for adapter \"192.0.2.22\" with address \"192.0.2.22\" for the OSI "
                       "(machine) \"n1\"."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("zqextQPD: 2512-682 Unable to query OSI \"n3\" for Velkor.NetworkInterface data. "
                       "kl_query_p_select_bp returned error code = 12 and error message:\nthe resource monitor is not "
                       "running\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("zqextQPD: 2512-683 Unable to query OSI \"n4\" for Velkor.NetworkInterface data. "
                       "kl_query_p_select_bp returned successfully but retrieved data contains error code = 300 and "
                       "error message:\nno such resource\n"),
            std::string::npos)
      << r.err;
  // n3 and n4 are expected here too: a node whose interface query failed also gets the message
  // that no adapter of the type was found.
  Ran a = run(domain(), {"-a", "ml0"});
  for (const char* node : {"n2", "n3", "n4"})
    EXPECT_NE(a.err.find("zqextQPD: 2512-688 The \"-a\" parameter was specified but no adapters of type \"ml0\" could "
                         "be found for the OSI (machine) \"" + std::string(node) + "\"."),
              std::string::npos)
        << node << a.err;
  EXPECT_EQ(a.err.find("(machine) \"192.0.2.20\""), std::string::npos) << "n1 has ml0";
}

// An independent workstation: the local machine's stanzas, exit 10.
TEST_F(ExtQPD, AnIndependentWorkstationGetsTheLocalMachine) {
  // The last byte is kept out of the call and stays zero, since gethostname need not terminate a
  // name it had to cut.
  char host[257] = "";
  gethostname(host, sizeof host - 1);
  Ran r = run("cluster 0 0 IW\niface " + std::string(host) +
                  " Name=en0 IPAddress=127.0.0.1 SubnetMask=255.0.0.0 DeviceSubType=1\n",
              {});
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_NE(r.err.find("returned a cluster name of IW indicating that this is an Independent Workstation and that no "
                       "cluster has been started.\nExtracted data will contain information only for the local machine \"" +
                       std::string(host) + "\".\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(stanzas(r.out), "\n#zqextQPD: Cluster = \"IW\" ID = \"0\"\n\n" + std::string(host) +
                                ": type = machine\n\tadapter_stanzas = localhost\n\talias = localhost\n\n"
                                "localhost: type = adapter\n\tadapter_name = en0\n\tnetwork_type = ethernet\n"
                                "\tinterface_address = 127.0.0.1\n\tinterface_netmask = 255.0.0.0\n"
                                "\tinterface_name = localhost\n");
}

// A name or value with a line end, a control character or a double quote would write
// stanza lines of its own or change the node the interface query selects: its stanza is
// refused with a message, the others are written.
TEST_F(ExtQPD, NamesThatCannotStandInAStanzaAreRefused) {
  // The escapes are read twice, by C++ and then by the fixture's reader: \\n here is \n in the
  // fixture and a real line end in the name.
  const std::string fixture =
      "cluster 0 1 d\nnode \"bad\\\" || NodeNameList == \\\"n1\"\nnode \"evil\\n\\tadapter_stanzas = x\"\nnode n1\n"
      "iface n1 Name=en0 IPAddress=127.0.0.1 DeviceSubType=1\n"
      "iface n1 Name=\"en1\\nmachine: type = machine\" IPAddress=127.0.0.1 DeviceSubType=1\n"
      "iface n1 Name=en2 IPAddress=127.0.0.1 DeviceName=\"dev\\x\" DeviceSubType=1\n";
  Ran r = run(fixture, {});
  // Refusing a name does not count as a failure, so the exit code stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  // en0 and en2 share an address, so localhost is listed twice and has two stanzas; nothing merges
  // them. The refused en1 leaves no entry in either list, and dev\x is written as devx.
  EXPECT_EQ(stanzas(r.out),
            "\n#zqextQPD: Cluster = \"d\" ID = \"1\"\n\nn1: type = machine\n\tadapter_stanzas = localhost localhost\n"
            "\talias = localhost localhost\n\nlocalhost: type = adapter\n\tadapter_name = en0\n\tnetwork_type = ethernet\n"
            "\tinterface_address = 127.0.0.1\n\tinterface_name = localhost\n\nlocalhost: type = adapter\n"
            "\tadapter_name = en2\n\tnetwork_type = ethernet\n\tinterface_address = 127.0.0.1\n"
            "\tinterface_name = localhost\n\tdevice_driver_name = devx\n");
  EXPECT_NE(r.err.find("zqextQPD: The node name \"bad\" || NodeNameList == \"n1\" of the OSI"), std::string::npos) << r.err;
  // The message shows control characters as \x0a and \x09, so a refused name cannot break the
  // message into several lines.
  EXPECT_NE(r.err.find("The node name \"evil\\x0a\\x09adapter_stanzas = x\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The Name \"en1\\x0amachine: type = machine\" of the OSI \"n1\""), std::string::npos) << r.err;
}

TEST_F(ExtQPD, EveryExitCodeOfTheTool) {
  // A fixture that works by itself. The cases for 5 and 6 append a second node, so one query
  // succeeds before the other fails.
  const std::string node = "cluster 0 1 d\nnode n1\niface n1 Name=en0 IPAddress=127.0.0.1 DeviceSubType=1\n";
  struct Case {
    std::string fixture;
    std::vector<std::string> args;
    int status;
    // Searched for as a substring; an empty text matches whatever was written, so those cases
    // check the exit code alone.
    const char* message;  // on standard error
    std::string program = "tests/commands/zqextQPD_stand_in";
  };
  // The two numbers of a session line are the results of starting and of ending the session: "4 0"
  // fails at the start with 17, "0 3" at the end with 1. Exit code 20 comes from the binary under
  // commands/, and that case needs a machine where the named library cannot be opened.
  const std::vector<Case> cases = {
      {node, {}, 0, ""},
      {"cluster 7 1 d\n", {}, 16, "cu_get_cluster_info utility returned an error code of 7 when trying to determine the active cluster.\n"},
      {"cluster 0 1 d\nsession 4 0\nerror no daemon\n", {}, 17,
       "2512-679 Unable to start mirvo session. kl_start_session returned error code = 4 and error message:\nno daemon\n"},
      {"cluster 0 1 d\nnodes call 9\n", {}, 18, "2512-680 Unable to query the active cluster for Velkor.PeerNode data. kl_query_p_select_bp returned error code = 9"},
      {"cluster 0 1 d\nnodes item 44 stale\n", {}, 19, "retrieved data contains error code = 44 and error message:\nstale\n"},
      {node + "node n2\niface n2 call 3\n", {}, 5, "2512-682 Unable to query OSI \"n2\""},
      {node + "node n2\niface n2 item 8 gone\n", {}, 6, "2512-683 Unable to query OSI \"n2\""},
      {"cluster 0 0 IW\n", {}, 10, "2512-678"},
      {"cluster 0 1 d\nsession 0 3\n", {}, 1, "2512-684 Unable to end mirvo session. kl_end_session returned error code = 3"},
      {node, {"-h", "n1("}, 22, "2512-693 An error 22 occurred while processing the host list. Error is \"Invalid argument.\""},
      {node, {"-h", std::string(8193, 'n')}, 7, "2512-693 An error 7 occurred"},
      {node, {"-x"}, 1, "zqextQPD: Usage: zqextQPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n"},
      {node, {"-a"}, 1, "Usage: zqextQPD"},
      {node, {"-?x"}, 0, ""},
      {node, {}, 20, "2512-690 Unable to open the file /usr/sbin/quellan/lib64/libql_kl.so for processing:", "commands/zqextQPD"},
      {node, {}, 21, "2512-691 Unable to obtain address of \"cu_get_cluster_info_1\" symbol in Quellan library ",
       "tests/commands/zqextQPD_missing_symbols"},
  };
  for (const Case& c : cases) {
    Ran r = run(c.fixture, c.args, c.program);
    EXPECT_EQ(r.status, c.status) << c.fixture << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.status << "\n" << r.err;
    // These failures come before any output, so even the head line must be absent. The codes 5, 6
    // and 10 are left out because such runs still write stanzas.
    if (c.status >= 16 && c.status <= 21) { EXPECT_EQ(r.out, "") << c.status << " writes no stanza"; }
  }
  // A host list that selects nothing: the head line alone.
  Ran none = run(node, {"-h", "other"});
  // An empty selection is not an error.
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(stanzas(none.out), "\n#zqextQPD: Cluster = \"d\" ID = \"1\"\n");
  // Help requested with -H goes to standard output with exit code 0, whereas the usage for a wrong
  // option goes to standard error with 1.
  Ran help = run(node, {"-H"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\t -h : specify one or more host match terms.\n\n\tThis command extracts"), std::string::npos);
}

}  // namespace
