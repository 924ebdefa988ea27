// zqchres and zqrmres against the real negotiator (backfill) and job queue daemon, the execute
// machine a fake execute-node daemon's report: a change and a removal are seen in the next
// zqqres, and another user's change reaches him as the negotiator's refusal.
#include <gtest/gtest.h>

#include <algorithm>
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
  std::string make() { return makeWith({"-t", "06/01/2031", "09:00", "-d", "30", "-h", "free", "-g", "root"}, 20); }
  // zqmkres with args, asked until the machines' reports are in (the machine's report reaches
  // the negotiator on its own thread); the id made.
  std::string makeWith(const std::vector<std::string>& args, int seconds = 30) {
    ToolRun r;
    within(seconds, [&] {
      r = tool("zqmkres", args);
      return r.status == 0;
    });
    const std::string made = " has been successfully made.";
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
  // A removal is answered once read, before any reservation is looked at: the tool is told
  // nothing more, and says it was sent.
  ToolRun notTheirs = toolAs("nobody", "zqrmres", {"-R", id});
  EXPECT_EQ(notTheirs.status, 0) << "answered once read: " << notTheirs.out;
  // A binding to another's reservation is refused in the answer, and the tool says so.
  ToolRun bindTheirs = toolAs("nobody", "zqbind", {"-R", id, host + ".1.0"});
  EXPECT_EQ(bindTheirs.status, 1) << bindTheirs.out;
  EXPECT_NE(bindTheirs.out.find("zqbind: 2512-867 Unable to complete the request. zq_bind() returns "
                                "RESERVATION_NO_PERMISSION"),
            std::string::npos)
      << bindTheirs.out;
  EXPECT_NE(bindTheirs.out.find("zqbind: 2512-882 Bind request failed. The job steps are not bound to "
                                "reservation " + id + ".\n"),
            std::string::npos)
      << bindTheirs.out;
  EXPECT_EQ(bindTheirs.out.find("has been sent"), std::string::npos) << bindTheirs.out;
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

// Three execute machines, localhost and two more loopback addresses, each reported by the fake
// execute-node daemon: changes of the machines, the times, the lists and the modes, one
// occurrence of a series, its removal alone and by a range of days, bindings and a job that
// asked for a reservation that could not be made, each through the tools.
class ReservationToolsOnThreeMachines : public ReservationChangeTools {
 protected:
  std::string adminStanzas() override {
    return ReservationChangeTools::adminStanzas() +
           "default: type = machine\nlocalhost: type = machine\n127.0.0.2: type = machine\n127.0.0.3: type = machine\n";
  }
  std::string extraSettings() override {
    // The job tools' fixture waits for the negotiator's queue traces.
    return ReservationChangeTools::extraSettings() + "MACHINE_LIST = localhost " + host +
           " 127.0.0.2 127.0.0.3\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION D_JOB D_QUEUE\n";
  }
  void SetUp() override {
    ReservationChangeTools::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"127.0.0.2", "127.0.0.3"}) {
      FakeStartd::Report r;
      r.name = name;
      r.address = name;
      r.runpolicy = true;
      r.max_tasks = 4;
      r.classes = {{"batch", 4, 0, 0}};
      ASSERT_TRUE(within(20, [&] { return startd.sendStartdInfo(collector, r); }));
    }
  }
  // The machines of a raw line, sorted.
  static std::vector<std::string> machinesOf(const std::string& line) {
    std::vector<std::string> out;
    const std::string list = field(line, 17);
    for (size_t at = 0; at < list.size();) {
      const size_t comma = list.find(',', at);
      out.push_back(list.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  ToolRun change(const std::vector<std::string>& args) {
    ToolRun r = tool("zqchres", args);
    EXPECT_EQ(r.status, 0) << r.out;
    return r;
  }
  std::string longListing(const std::string& id) { return tool("zqqres", {"-l", "-R", id}).out; }
  // A job of one step on five machines, more than the cluster has.
  std::string wideJob() {
    return "# @ executable = " + exe +
           "\n# @ class = batch\n# @ job_type = parallel\n# @ node = 5\n# @ wall_clock_limit = 00:10:00\n# @ queue\n";
  }
};

TEST_F(ReservationToolsOnThreeMachines, MachinesTimesListsAndModesChangeAndShowInTheNextQuery) {
  const std::string id = makeWith({"-t", "06/01/2031", "09:00", "-d", "30", "-n", "3", "-g", "root"});
  ASSERT_FALSE(id.empty());
  const std::string made = raw(id);
  const std::vector<std::string> three = machinesOf(made);
  ASSERT_EQ(three.size(), 3u) << made;

  change({"-n", "-1", "-R", id});
  std::vector<std::string> two = machinesOf(raw(id));
  ASSERT_EQ(two.size(), 2u) << raw(id);
  std::string dropped;
  for (const std::string& m : three)
    if (std::find(two.begin(), two.end(), m) == two.end()) dropped = m;
  ASSERT_FALSE(dropped.empty());

  change({"-h", "-" + two[0], "-R", id});
  EXPECT_EQ(machinesOf(raw(id)), std::vector<std::string>{two[1]}) << raw(id);
  change({"-h", "+" + dropped, "-R", id});
  std::vector<std::string> back = {two[1], dropped};
  std::sort(back.begin(), back.end());
  EXPECT_EQ(machinesOf(raw(id)), back) << raw(id);

  // Users replaced and the removal on idle turned on in one request; then a new start.
  change({"-U", "bob", "carol", "-i", "yes", "-R", id});
  std::string line = raw(id);
  EXPECT_EQ(field(line, 12), "2") << line;
  EXPECT_EQ(field(line, 13), "bob,carol") << line;
  EXPECT_EQ(field(line, 7), "yes") << "REMOVE_ON_IDLE: " << line;
  const long start = std::stol(field(line, 4));
  change({"-t", "06/01/2031", "10:00", "-R", id});
  line = raw(id);
  EXPECT_EQ(std::stol(field(line, 4)), start + 3600) << line;
  EXPECT_EQ(std::stol(field(line, 6)), start + 3600 + 30 * 60) << "the expected end moves with it: " << line;

  // A step bound with zqbind shows in the listing; unbound, it is gone. Wider than the
  // cluster, it stays idle meanwhile.
  ToolRun submitted = tool("zqsubmit", {cluster.writeFile("wide.cmd", wideJob())});
  ASSERT_EQ(submitted.status, 0) << submitted.out;
  const size_t at = submitted.out.find("The job \"");
  ASSERT_NE(at, std::string::npos) << submitted.out;
  const std::string step = submitted.out.substr(at + 9, submitted.out.find('"', at + 9) - at - 9) + ".0";
  ASSERT_TRUE(negotiatorLogged("Step " + step + " added to global_steppath."));
  ToolRun bind = tool("zqbind", {"-R", id, step});
  EXPECT_EQ(bind.status, 0) << bind.out;
  EXPECT_TRUE(within(20, [&] { return field(raw(id), 19).find(step) != std::string::npos; })) << raw(id);
  EXPECT_EQ(field(raw(id), 18), "1") << raw(id);
  ToolRun unbind = tool("zqbind", {"-r", step});
  EXPECT_EQ(unbind.status, 0) << unbind.out;
  EXPECT_TRUE(within(20, [&] { return field(raw(id), 18) == "0"; })) << raw(id);

  // A host file names the machines of another reservation, '#' lines and blank ones skipped.
  const std::string hosts = cluster.writeFile("hosts", "# the two others\n127.0.0.2\n\n127.0.0.3\n");
  const std::string byFile = makeWith({"-t", "06/02/2031", "09:00", "-d", "30", "-F", hosts, "-g", "root"});
  ASSERT_FALSE(byFile.empty());
  EXPECT_EQ(machinesOf(raw(byFile)), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"})) << raw(byFile);
}

TEST_F(ReservationToolsOnThreeMachines, OneOccurrenceIsChangedAndOccurrencesAreRemovedAloneAndByDays) {
  // Daily at 09:00 from 1 June 2031 to the 10th.
  const std::string id =
      makeWith({"-t", "0 9 * * * 06/01/2031 09:00", "-d", "30", "-n", "1", "-g", "root", "-e", "06/10/2031", "10:00"});
  ASSERT_FALSE(id.empty());
  std::string line = raw(id);
  ASSERT_EQ(field(line, 0), id + ".0") << line;

  // The current occurrence alone is lengthened: the series keeps its duration (the raw line
  // shows the series', its expected end the occurrence's).
  change({"-o", "-d", "45", "-R", id});
  line = raw(id);
  EXPECT_EQ(field(line, 5), "30") << line;
  EXPECT_EQ(std::stol(field(line, 6)) - std::stol(field(line, 4)), 45 * 60) << line;
  EXPECT_EQ(field(line, 10), "root") << "the occurrence was modified by its owner: " << line;
  EXPECT_NE(field(line, 11), "0") << line;
  std::string listing = longListing(id);
  const size_t future = listing.find("Future Occurrences");
  ASSERT_NE(future, std::string::npos) << listing;
  EXPECT_LT(listing.find("Duration: 45 minutes"), future) << listing;
  EXPECT_NE(listing.find("Duration: 30 minutes", future), std::string::npos) << listing;

  // Occurrence 2 alone, then those of 4 and 5 June (3 and 4) by a range.
  ToolRun one = tool("zqrmres", {"-R", id + ".2"});
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_TRUE(within(20, [&] { return longListing(id).find("Canceled OIDs: 2 ") != std::string::npos; }))
      << longListing(id);
  ToolRun range = tool("zqrmres", {"-b", "06/04/2031", "00:00", "-e", "06/05/2031", "23:00", "-R", id});
  EXPECT_EQ(range.status, 0) << range.out;
  EXPECT_TRUE(within(20, [&] { return longListing(id).find("Canceled OIDs: 2 3 4 ") != std::string::npos; }))
      << longListing(id);
  EXPECT_EQ(field(raw(id), 0), id + ".0") << "the current occurrence stays";
  EXPECT_EQ(field(raw(id), 9), "WAITING") << raw(id);
}

// A job command file whose reservation cannot be made: its step waits NotQueued with the reason
// instead of running without the reservation it asked for.
TEST_F(ReservationToolsOnThreeMachines, AJobWhoseReservationCannotBeMadeStaysNotQueued) {
  const std::string file = cluster.writeFile("wide.cmd", wideJob());
  // Wait for every machine first, so that the refusal is the job's size.
  ASSERT_FALSE(makeWith({"-t", "06/01/2031", "09:00", "-d", "30", "-n", "3", "-g", "root"}).empty());
  ToolRun r = tool("zqmkres", {"-t", "06/02/2031", "09:00", "-d", "30", "-f", file, "-g", "root"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("2512-876"), std::string::npos) << r.out;
  const size_t at = r.out.find("The job \"");
  ASSERT_NE(at, std::string::npos) << "the job is submitted first: " << r.out;
  const std::string job = r.out.substr(at + 9, r.out.find('"', at + 9) - at - 9);
  EXPECT_TRUE(within(20, [&] {
    ToolRun q = tool("zqq", {"-l", job + ".0"});
    return q.out.find("Status: Not Queued") != std::string::npos;
  })) << tool("zqq", {"-l", job + ".0"}).out;
  sleep(2);
  ToolRun q = tool("zqq", {"-l", job + ".0"});
  EXPECT_NE(q.out.find("Status: Not Queued"), std::string::npos) << "it stays: " << q.out;
  ToolRun why = tool("zqq", {"-s", job + ".0"});
  EXPECT_NE(why.out.find("Not enough resources to make a reservation to run this step."), std::string::npos)
      << "with the reason: " << why.out;
}

}  // namespace
