// The virtual addresses of a checkpointed parallel step against two of our address servers
// (platform/vipserver), one per network: the assignment, the address file, the file read back
// on a restart and its refusals, the release, and a failed assignment that reserves nothing.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/thread/UserIdentity.h"
#include "lib/vip/VantrelVipClient.h"
#include "schedd/steps/VipFile.h"
#include "tests/schedd/VipServers.h"
#include "tests/support/DaemonTest.h"

using namespace zqtest;

namespace {

class VipAddresses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cluster.ready()) << cluster.error(); }
  void serve(const std::string& network, const std::string& first, int count) {
    ASSERT_TRUE(vips.serve(network, first, count)) << "no server for " << network;
  }
  vipfile::FindServer find() { return vips.find(); }
  int freeOn(const std::string& network) { return vips.freeOn(network); }
  // A step of four machines, one task instance each (task ids 0..3), each with a usage of
  // network 0 without windows and one of the second network.
  static vipfile::Layout fourMachines() {
    vipfile::Layout l;
    l.physnet = "net0";
    for (int k = 0; k < 4; ++k) {
      vipfile::Machine m;
      m.name = "node" + std::to_string(k);
      vipfile::Instance i;
      i.taskId = k;
      i.adapterNetworks = {"", "net1"};
      m.instances.push_back(i);
      l.machines.push_back(m);
    }
    return l;
  }
  TestCluster cluster;
  viptest::VipServers vips{cluster};
  std::map<std::string, int>& ports = vips.ports;
};

TEST_F(VipAddresses, FourMachinesAndASecondNetworkAreRecordedAndReadBack) {
  serve("net0", "10.1.0.1", 8);
  serve("net1", "10.2.0.1", 8);
  vipfile::Layout l = fourMachines();
  std::string why;
  ASSERT_EQ(vipfile::assign(l, "h.1.0", find(), why), 0) << why;
  EXPECT_EQ(freeOn("net0"), 3);  // one per machine and the master's
  EXPECT_EQ(freeOn("net1"), 4);
  EXPECT_EQ(l.netmask, "255.255.255.0");
  EXPECT_EQ(vipfile::format(l),
            "ZQ_API_VERSION::version=340\n"
            "STEP_TAVEK::virtual_ip=10.1.0.5\n"
            "STEP::step_vrund_count=4\n"
            "STEP_VRUND::virtual_ip=10.1.0.1:task_instance_count=1\n"
            "TASK_INSTANCE::task_id=0:task_instance_adapter_count=2\n"
            "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.1\n"
            "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.1\n"
            "STEP_VRUND::virtual_ip=10.1.0.2:task_instance_count=1\n"
            "TASK_INSTANCE::task_id=1:task_instance_adapter_count=2\n"
            "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.2\n"
            "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.2\n"
            "STEP_VRUND::virtual_ip=10.1.0.3:task_instance_count=1\n"
            "TASK_INSTANCE::task_id=2:task_instance_adapter_count=2\n"
            "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.3\n"
            "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.3\n"
            "STEP_VRUND::virtual_ip=10.1.0.4:task_instance_count=1\n"
            "TASK_INSTANCE::task_id=3:task_instance_adapter_count=2\n"
            "TASK_INSTANCE_ADAPTER::virtual_ip=10.1.0.4\n"
            "TASK_INSTANCE_ADAPTER::virtual_ip=10.2.0.4\n");
  // The step ends: every address goes back.
  std::string log;
  vipfile::release(l, "h.1.0", find(), log);
  EXPECT_EQ(freeOn("net0"), 8);
  EXPECT_EQ(freeOn("net1"), 8);
  // A restart reads the file into the step's shape and reserves the same addresses again;
  // while it holds them another step cannot have them; its release gives back exactly those.
  vipfile::Layout back = fourMachines();
  EXPECT_EQ(vipfile::parse(vipfile::format(l), "f", back), "");
  EXPECT_EQ(vipfile::format(back), vipfile::format(l));
  ASSERT_EQ(vipfile::reserve(back, "h.1.0", find(), why), 0) << why;
  EXPECT_EQ(freeOn("net0"), 3);
  EXPECT_EQ(freeOn("net1"), 4);
  vipfile::Layout other = fourMachines();
  other.machines.resize(1);
  other.master = back.master;
  other.machines[0].address = back.machines[0].address;
  other.machines[0].instances[0].adapterAddresses = back.machines[0].instances[0].adapterAddresses;
  EXPECT_EQ(vipfile::reserve(other, "h.2.0", find(), why), -1);
  log.clear();
  vipfile::release(back, "h.1.0", find(), log);
  EXPECT_NE(log.find("Released 5 addresses on network net0."), std::string::npos) << log;
  EXPECT_NE(log.find("Released 4 addresses on network net1."), std::string::npos) << log;
  EXPECT_EQ(freeOn("net0"), 8);
}

// Where line n (from 1) of text ends, its line end included.
size_t nthLineEnd(const std::string& text, int n) {
  size_t at = 0;
  for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
  return at;
}

// A file read back must be one this step could have written.
TEST_F(VipAddresses, AFileOfAnotherShapeIsRefused) {
  vipfile::Layout l = fourMachines();
  l.master = "10.1.0.5";
  for (int k = 0; k < 4; ++k) {
    l.machines[k].address = "10.1.0." + std::to_string(k + 1);
    l.machines[k].instances[0].adapterAddresses = {l.machines[k].address, "10.2.0." + std::to_string(k + 1)};
  }
  const std::string good = vipfile::format(l);
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  vipfile::Layout three = fourMachines();
  three.machines.resize(3);
  struct Case {
    const char* name;
    std::string text;
    vipfile::Layout shape;
    std::string want;
  } cases[] = {
      {"version", edited("version=340", "version=339"), fourMachines(),
       "File f was created with ZQ_API_VERSION 339.  This Schedd is running 340."},
      {"more machines than the file", edited("step_vrund_count=4", "step_vrund_count=3"), fourMachines(),
       "File f has vrund count of 3, but this job step has at least 4 machines."},
      {"task id", edited("task_id=2", "task_id=7"), fourMachines(), "Error reading file f. Task ID mismatch encountered."},
      {"adapter count", edited("task_id=1:task_instance_adapter_count=2", "task_id=1:task_instance_adapter_count=1"),
       fourMachines(), "File f has an adapter usage count of 1 for task 1, but this job step has 2."},
      {"not an address", edited("STEP_TAVEK::virtual_ip=10.1.0.5", "STEP_TAVEK::virtual_ip=10.1.0.5;rm"),
       fourMachines(), "Error reading STEP_TAVEK from file f."},
      // Cut after the first machine's first adapter line.
      {"cut short", good.substr(0, nthLineEnd(good, 6)), fourMachines(), "Error reading TASK_INSTANCE_ADAPTER from file f."},
      {"fewer machines", good, three, ""},
  };
  for (Case& c : cases) EXPECT_EQ(vipfile::parse(c.text, "f", c.shape), c.want) << c.name;
}

// An assignment that cannot be completed leaves nothing reserved on any network.
TEST_F(VipAddresses, AFailedAssignmentReservesNothing) {
  serve("net0", "10.1.0.1", 8);
  serve("net1", "10.2.0.1", 3);  // one address short
  vipfile::Layout l = fourMachines();
  std::string why;
  EXPECT_EQ(vipfile::assign(l, "h.1.0", find(), why), -1);
  EXPECT_NE(why.find("only 3 addresses are free"), std::string::npos) << why;
  EXPECT_EQ(freeOn("net0"), 8);
  EXPECT_EQ(freeOn("net1"), 3);
  // A network without a server: the same.
  for (auto& m : l.machines) m.instances[0].adapterNetworks = {"", "net2"};
  EXPECT_EQ(vipfile::assign(l, "h.1.0", find(), why), -1);
  EXPECT_EQ(why, "No vipserver found for network net2");
  EXPECT_EQ(freeOn("net0"), 8);
}

// The file goes into the user's checkpoint directory as the user, and is read back as the
// user: only a regular file of bounded size, never through a link.
TEST_F(VipAddresses, TheFileIsPlacedAndReadAsTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "acts as another user: needs root";
  passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const UserIdentity nobody = UserIdentity::of(pw->pw_uid, pw->pw_gid, "nobody");
  ASSERT_EQ(chmod(cluster.dir().c_str(), 0755), 0);
  const std::string open = cluster.dir() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string dir = open + "/ckpt/deep";
  std::string why, text;
  ASSERT_EQ(vipfile::placeInUserDirectory("ZQ_API_VERSION::version=340\n", dir, nobody, why), 0) << why;
  struct stat st {};
  ASSERT_EQ(stat((dir + "/.ckpt_vip.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  ASSERT_EQ(vipfile::readFromUserDirectory(dir, nobody, text, why), 0) << why;
  EXPECT_EQ(text, "ZQ_API_VERSION::version=340\n");
  // A directory the user may not write.
  const std::string closed = cluster.dir() + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
  EXPECT_EQ(vipfile::placeInUserDirectory("x\n", closed + "/ckpt", nobody, why), -1);
  EXPECT_NE(why.find("Permission denied"), std::string::npos) << why;
  // What the user put there in place of the file is not read.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"link", [](const std::string& f) { ASSERT_EQ(symlink("/etc/passwd", f.c_str()), 0); }},
      {"fifo", [](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0666), 0); }},
      {"too large",
       [](const std::string& f) {
         { std::ofstream made(f); }
         ASSERT_EQ(truncate(f.c_str(), vipfile::MAX_FILE + 1), 0);
       }},
  };
  int n = 0;
  for (Case& c : cases) {
    const std::string d = open + "/case" + std::to_string(++n);
    ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
    c.make(d + "/.ckpt_vip.dat");
    EXPECT_EQ(vipfile::readFromUserDirectory(d, nobody, text, why), -1) << c.name;
  }
}

}  // namespace
