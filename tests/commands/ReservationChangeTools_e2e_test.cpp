// zqchres and zqrmres against the real negotiator (backfill) and job queue daemon, the execute
// machine a fake execute-node daemon's report: a change and a removal are seen in the next
// zqqres, and another user's change reaches him as the negotiator's refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cm/FakeStartd.h"
#include "tests/commands/JobToolCluster.h"

namespace {

using namespace zqtest;

class ReservationChangeTools : public JobToolCluster {
 protected:
  std::string adminStanzas() override {
    return "default: type = user\n\tmax_reservations = 10\ndefault: type = group\ndefault: type = class\n"
           "batch: type = class\n";
  }
  std::string extraSettings() override {
    return "SCHEDULER_TYPE = BACKFILL\nSTARTD_STREAM_PORT = " + std::to_string(startd.port()) +
           "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n";
  }
  void SetUp() override {
    JobToolCluster::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(startd.ready());
    FakeStartd::Report r;
    r.runpolicy = true;
    r.max_tasks = 4;
    r.classes = {{"batch", 4, 0, 0}};
    ASSERT_TRUE(within(20, [&] { return startd.sendStartdInfo(collector, r); }));
  }
  // A reservation of the free machines on 1 June 2031 for 30 minutes; its id.
  std::string make() {
    ToolRun r;
    const std::string made = " has been successfully made.";
    // The machine's report reaches the negotiator on its own thread: asked until it is there.
    within(20, [&] {
      r = tool("zqmkres", {"-t", "06/01/2031", "09:00", "-d", "30", "-h", "free", "-g", "root"});
      return r.status == 0;
    });
    const size_t at = r.out.find("The reservation ");
    const size_t end = r.out.find(made);
    if (r.status != 0 || at == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << r.out;
      return "";
    }
    return r.out.substr(at + 16, end - at - 16);
  }
  // The raw line zqqres shows for id ("" when none).
  std::string raw(const std::string& id) {
    ToolRun r = tool("zqqres", {"-r"});
    for (size_t at = 0; at < r.out.size();) {
      const size_t nl = r.out.find('\n', at);
      const std::string line = r.out.substr(at, nl - at);
      if (line.rfind(id, 0) == 0) return line;
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return "";
  }
  static std::string field(const std::string& line, int n) {
    size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; ++i) at = line.find('!', at) + 1;
    return line.substr(at, line.find('!', at) - at);
  }

  FakeStartd startd;
};

TEST_F(ReservationChangeTools, AChangeAndARemovalShowInTheNextQueryAndAnotherUsersChangeIsRefused) {
  const std::string id = make();
  ASSERT_FALSE(id.empty());
  const std::string before = raw(id);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(field(before, 5), "30") << before;

  ToolRun longer = tool("zqchres", {"-d", "45", "-s", "yes", "-U", "+alice", "-R", id});
  EXPECT_EQ(longer.status, 0) << longer.out;
  EXPECT_NE(longer.out.find("The request to change reservation " + id + " has been sent to Zorqen."), std::string::npos)
      << longer.out;
  const std::string after = raw(id);
  EXPECT_EQ(field(after, 5), "45") << after;
  EXPECT_EQ(field(after, 8), "yes") << "SHARED: " << after;
  EXPECT_NE(after.find("alice"), std::string::npos) << after;

  // The one machine is reserved already: a machine more is the negotiator's refusal.
  ToolRun more = tool("zqchres", {"-n", "+1", "-R", id});
  EXPECT_EQ(more.status, 1) << more.out;
  EXPECT_NE(more.out.find("2512-867 Unable to complete the request. zq_change_reservation() returns "
                          "RESERVATION_NO_RESOURCES"),
            std::string::npos)
      << more.out;
  EXPECT_EQ(raw(id), after);

  ToolRun theirs = toolAs("nobody", "zqchres", {"-d", "60", "-R", id});
  EXPECT_EQ(theirs.status, 1) << theirs.out;
  EXPECT_NE(theirs.out.find("zqchres: 2512-867 Unable to complete the request. zq_change_reservation() returns "
                            "RESERVATION_NO_PERMISSION"),
            std::string::npos)
      << theirs.out;
  ToolRun notTheirs = toolAs("nobody", "zqrmres", {"-R", id});
  EXPECT_EQ(notTheirs.status, 0) << "answered once read: " << notTheirs.out;
  EXPECT_EQ(raw(id), after) << "nothing changed";

  ToolRun gone = tool("zqrmres", {"-R", id});
  EXPECT_EQ(gone.status, 0) << gone.out;
  EXPECT_NE(gone.out.find("The request to remove reservations has been sent to the central manager."), std::string::npos)
      << gone.out;
  EXPECT_TRUE(within(20, [&] { return raw(id).empty() || field(raw(id), 9) == "CANCEL"; })) << raw(id);

  // By owner: every reservation of the user named.
  const std::string next = make();
  ASSERT_FALSE(next.empty());
  ToolRun byOwner = tool("zqrmres", {"-u", "root"});
  EXPECT_EQ(byOwner.status, 0) << byOwner.out;
  EXPECT_TRUE(within(20, [&] { return raw(next).empty() || field(raw(next), 9) == "CANCEL"; })) << raw(next);
}

}  // namespace
