// CM_Notify (67) at Zorq_schedd as a program: this machine's master names the central manager
// that took over; the daemon aims its reports at the negotiator there, asks it to fetch its
// jobs (22), takes that negotiator's orders from then on, and the jobs queued here reach it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/net/Socket.h"
#include "zqapi/util/HostName.h"

using namespace zqtest;

namespace {

const char* const kNewCM = "127.0.0.2";

class CMnotify : public ScheddFixture {
 protected:
  CMnotify() { debug += " D_FULLDEBUG"; }
  void SetUp() override {
    // The master names itself by this machine's name, which must be a loopback one here.
    self = localOfficialHostname();
    if (!loopbackName(self)) GTEST_SKIP() << "this machine's name " << self << " is not loopback";
    ScheddFixture::SetUp();
  }
  // The negotiator this machine had: it takes the announced jobs.
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    if ((h.route_flag & 0xFFFFFF) == 7) takeAnnouncedJob(s);
  }
  // 67 from this machine's master (the test, root on this machine), naming name.
  bool notify(const std::string& name) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return false;
    ZqStream s(c);
    if (!sendHeader(s, 67, true, ZqStream::CURRENT_VERSION, self)) return false;
    s.encode();
    string n(name.c_str());
    return s.route(n) && s.endofrecord(1);
  }
  // Whether the daemon refuses 25 from the negotiator on kNewCM.
  bool refusesNewCM() {
    SocketConnection* c = connectTcpFrom(kNewCM, port);
    if (c == nullptr) return false;
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, 25, true, ZqStream::CURRENT_VERSION, kNewCM)) return false;
    s.encode();
    if (!s.endofrecord(1)) return false;
    s.decode();
    int answer = 0;
    return s.route(answer) && answer == DOOR_REFUSED;
  }
  // 25 as the negotiator on kNewCM asks it: the ids of the jobs answered, or {"-"} when the
  // answer broke off.
  std::vector<std::string> fetchJobs() {
    std::vector<std::string> ids;
    for (const std::string& j : sendAllJobs(connectTcpFrom(kNewCM, port), kNewCM))
      ids.push_back(j == "-" ? j : j.substr(0, j.find(':')));
    return ids;
  }
  std::string self;
};

TEST_F(CMnotify, TheJobsQueuedHereReachTheCentralManagerThatTookOver) {
  std::mutex m;
  std::vector<int> heard;
  // The alternate's negotiator: on its own address, at the negotiator's port.
  FakePeer alternate(
      [&](ZqStream& s, const TransHeader& h, const MungeCredential&) {
        std::lock_guard<std::mutex> g(m);
        heard.push_back(static_cast<int>(h.route_flag & 0xFFFFFF));
        s.decode();
        s.skiprecord();
      },
      negotiator->port(), kNewCM);
  ASSERT_TRUE(alternate.ready());
  start("MACHINE_LIST = localhost " + self + " " + kNewCM + "\n");
  auto [host, number] = getJobId(port);
  JobSpec spec;
  spec.host = host;
  spec.number = number;
  Job* job = makeJob(spec);
  ASSERT_EQ(submit(port, job).second, 1);
  job->rel_ref("test");
  const std::string id = host + "." + std::to_string(number);
  ASSERT_TRUE(negotiator->waitReceived(7, 20));
  EXPECT_TRUE(refusesNewCM()) << "not the central manager yet";

  // A name that is no machine of the cluster changes nothing.
  ASSERT_TRUE(notify("elsewhere.invalid"));
  EXPECT_TRUE(daemon->waitOutput("CM_NOTIFY: elsewhere.invalid is not a machine of the cluster", 20));
  ASSERT_TRUE(notify(kNewCM));
  EXPECT_TRUE(daemon->waitOutput(std::string("CM_NOTIFY: the central manager is now ") + kNewCM, 20));
  // The daemon tells the new central manager of itself and asks it to fetch its jobs.
  EXPECT_TRUE(alternate.waitReceived(22, 20));
  EXPECT_TRUE(alternate.waitReceived(19, 20));
  EXPECT_EQ(fetchJobs(), std::vector<std::string>{id}) << "the queued job is kept";
  {
    std::lock_guard<std::mutex> g(m);
    int resets = 0;
    for (int n : heard) resets += n == 22;
    EXPECT_EQ(resets, 1);
  }
  // The same central manager again asks for nothing more.
  ASSERT_TRUE(notify(kNewCM));
  EXPECT_TRUE(daemon->waitOutput(std::string("CM_NOTIFY: the central manager stays ") + kNewCM, 20));
  std::vector<int> old = negotiator->received();
  EXPECT_EQ(std::count(old.begin(), old.end(), 22), 1) << "only the start-up reset went to the old one";
}

}  // namespace
