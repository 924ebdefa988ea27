// zqprio, zqfavorjob, zqmodify, zqpreempt, zqmovejob and zqckpt against a one-machine cluster
// of real programs (Zorq_negotiator and Zorq_schedd with a private munged on loopback): each
// accepted command line changes the steps as both daemons keep them, each refused one changes
// nothing, with the tools' messages and exit statuses. zqmodify -X goes to each named
// cluster's own central manager (fake ones on other loopback addresses).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/ModifyParms.h"
#include "tests/commands/JobToolCluster.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"

namespace {

using namespace zqtest;

// Gives each test a running cluster in which the user who runs the tests is an ordinary job owner,
// not an administrator. A test that needs administrator rights calls reconfigure again with me()
// added to the list, so what is checked before that call is what an ordinary user gets.
class JobControl : public JobToolCluster {
 protected:
  void SetUp() override {
    JobToolCluster::SetUp();
    // A skip or a failed ASSERT in the base SetUp only returns from that function. Without this
    // check the lines below would go on to configure a cluster that is not up.
    if (IsSkipped() || HasFatalFailure()) return;
    // Classes a step may be moved to.
    cluster.writeFile("Zorq_admin",
                      "default: type = user\ndefault: type = group\ndefault: type = class\n"
                      "batch: type = class\nother: type = class\n");
    // Comes after the file is written, so that the class list is in place when the daemons are
    // reconfigured. The name list leaves out the test user.
    reconfigure("daemon", 0);
  }
  // Reads one daemon's copy of a step once, without waiting. A step the daemon does not hold gives
  // a default Held, so a predicate that a default Held could satisfy has to test for presence
  // itself.
  Held at(int port, const std::string& step) {
    auto steps = stepsAt(port);
    auto it = steps.find(step);
    return it == steps.end() ? Held{} : it->second;
  }
  // Waits until both daemons' copies of step satisfy pred.
  template <class Pred>
  bool both(const std::string& step, Pred pred) {
    // Each try reads the negotiator first and asks the schedd only if the negotiator's copy
    // already fits, so success means both fitted in the same try. A condition that already holds
    // passes at the first look, which is why tests pin the starting value before they change it.
    return within(20, [&] { return pred(at(negotiatorPort, step)) && pred(at(scheddPort, step)); });
  }
  struct Line {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> texts;  // each in the output, in this order
  };
  // Runs each command line and checks its status and texts with EXPECT, so one bad row does not
  // stop the rows after it. The trace shows the whole command line, because all rows fail at the
  // same source line.
  void expectLines(const char* program, const std::vector<Line>& lines) {
    for (const Line& l : lines) {
      std::string shown = program;
      for (const std::string& a : l.args) shown += " " + a;
      SCOPED_TRACE(shown);
      ToolRun r = tool(program, l.args);
      EXPECT_EQ(r.status, l.status) << r.out;
      // Position from which the next text is searched. It moves past each match, so an error
      // message expected before the usage fails if the usage is printed first. A text that is not
      // found leaves it where it was, and the remaining texts are still looked for. Inside this
      // loop the name hides the member function at().
      size_t at = 0;
      for (const std::string& t : l.texts) {
        const size_t found = r.out.find(t, at);
        EXPECT_NE(found, std::string::npos) << "\"" << t << "\" in:\n" << r.out;
        if (found != std::string::npos) at = found + t.size();
      }
    }
  }
};

// Only the beginning of the usage, so it can be searched for but not compared with a whole output.
const std::string kPrioUsage = "zqprio: Usage: zqprio { -? | -H | -v | [-q] [-X <cluster_name>]";
const std::string kModifyUsage =
    "Usage: zqmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | -m "
    "consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p "
    "{preempt|nopreempt} | -k keyword=value } jobstep }\n";
const std::string kNotSent = "zqmodify: request has not been sent to Zorqen.\n";
// The complete line with its newline, because it is also compared with the tool's entire output.
const std::string kSent = "zqmodify: request has been sent to Zorqen.\n";

// Follows the priorities through the commands: both steps start at 50 and -p 70 on the job id sets
// both to 70. Then -5 takes step 1 to 65 and +5 brings it back to 70, while step 0 stays at 70.
// The refusals that follow must leave 70 and 70.
TEST_F(JobControl, PrioritySetsOrMovesTheUserPriorityOfTheStepsNamed) {
  const std::string id = submitJob(2);
  ASSERT_FALSE(id.empty());
  const std::string s0 = id + ".0", s1 = id + ".1";
  // Builds a predicate for both(). The inner lambda copies p, since it is used after the outer
  // call has returned.
  auto prio = [](int p) { return [p](const Held& h) { return h.userPrio == p; }; };
  // Waits until both daemons hold the new step, and fixes 50 as the start so that the later 70 is
  // a visible change.
  ASSERT_TRUE(both(s0, prio(50)));

  ToolRun set = tool("zqprio", {"-p", "70", id});
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_NE(set.out.find("zqprio: Priority command has been sent to the central manager.\n"), std::string::npos)
      << set.out;
  // The job id without a step number names all its steps, so step 0 and step 1 must both change.
  EXPECT_TRUE(both(s0, prio(70)));
  EXPECT_TRUE(both(s1, prio(70)));
  // A negative amount looks like an option: it moves the one step named.
  EXPECT_EQ(tool("zqprio", {"-q", "-5", s1}).status, 0);
  EXPECT_TRUE(both(s1, prio(65)));
  EXPECT_EQ(tool("zqprio", {"+5", s1}).status, 0);
  EXPECT_TRUE(both(s1, prio(70)));
  EXPECT_TRUE(both(s0, prio(70))) << "the other step keeps its priority";

  // Several rows carry a valid id and a usable amount next to the mistake. If "+5 -p 50" were
  // taken, the priorities would no longer be 70 when they are read again below. A sign followed by
  // a blank and a sign with no number get the same message, and +99999999999 is more than a 32-bit
  // integer holds.
  expectLines("zqprio", {
      {{"+", "5", id}, 1,
       {"zqprio: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
        "specification.\n",
        kPrioUsage}},
      {{"-", id}, 1, {"zqprio: 2512-244", kPrioUsage}},
      {{"+5", "-p", "50", id}, 1, {kPrioUsage}},
      {{"-p", "5x", id}, 1, {kPrioUsage}},
      {{"+5x", id}, 1, {kPrioUsage}},
      {{"+99999999999", id}, 1, {kPrioUsage}},
      {{"-p", "50"}, 1, {kPrioUsage}},
      {{"-q"}, 1, {kPrioUsage}},
      // Every word from the first plain one on is the job list.
      {{id, "-q"}, 1, {"zqprio: 2512-232 The format of character string specified \"-q\" is not valid"}},
      {{"-X"}, 1, {"zqprio: 2512-284 The cluster must be provided for -X for this command.\n", kPrioUsage}},
      {{"-X", "any", "-p", "5", id}, 1, {"\"any\" is not a valid value for -X", kPrioUsage}},
      // A cluster this one does not know: the job queue daemon of this machine says so, and
      // nothing is sent.
      {{"-X", "c2", "-p", "5", id}, 1,
       {"RemoteCmd: Cluster c2 is not a cluster of the multicluster.\n",
        "zqprio: 2512-243 Priority command has not been sent to the central manager.\n"}},
      {{"-?"}, 0, {kPrioUsage}},
      {{"-H"}, 0, {" +/- integer\n\n     Operates on the current priority"}},
  });
  // Another user's request is refused by the central manager.
  ToolRun refused = toolAs("nobody", "zqprio", {"-p", "10", id});
  // The status is checked along with the text: a refusal by the central manager ends with 1, like
  // a bad command line does.
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("zqprio: You are not authorized to issue this command. Only the owner of the job or "
                             "the Zorqen administrator may issue the zqprio command.\n"
                             "zqprio: 2512-243 Priority command has not been sent to the central manager.\n"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE(both(s0, prio(70))) << "nothing changed";
  EXPECT_TRUE(both(s1, prio(70)));
  // Ids the central manager does not know are told as unknown, not as a lack of authority.
  for (const std::string& gone : {host + ".999", id + ".7"}) {
    ToolRun r = tool("zqprio", {"-p", "10", gone});
    EXPECT_EQ(r.status, 1) << r.out;
    // Compares the whole output, so an additional message about authority would fail here. The two
    // ids cover a job that does not exist and a missing step of a job that does.
    EXPECT_EQ(r.out, "zqprio: The job step or job " + gone + " is not known to the central manager.\n"
                     "zqprio: 2512-243 Priority command has not been sent to the central manager.\n");
  }
}

TEST_F(JobControl, FavorIsAnAdministratorsAndMarksTheSteps) {
  const std::string id = submitJob(2);
  ASSERT_FALSE(id.empty());
  const std::string s0 = id + ".0", s1 = id + ".1";
  // Tests the flag for either value. The state >= 0 part is needed for the "off" case: a step that
  // is not held has no FAVORED bit either and must not pass as "not favoured".
  auto favoured = [](bool on) { return [on](const Held& h) { return h.state >= 0 && ((h.flags & Step::FAVORED) != 0) == on; }; };

  // Not an administrator: refused before anything is sent.
  ToolRun user = tool("zqfavorjob", {id});
  EXPECT_EQ(user.status, 1) << user.out;
  EXPECT_NE(user.out.find("zqfavorjob: 2512-025 Only the Zorqen administrator is permitted to issue this "
                          "command.\n"),
            std::string::npos)
      << user.out;
  // TALVEX without its administrator group; with one the central manager decides.
  ToolRun noGroup = toolWith("SEC_MECHANISM = TALVEX\n", "zqfavorjob", {id});
  EXPECT_EQ(noGroup.status, 1) << noGroup.out;
  EXPECT_NE(noGroup.out.find("zqfavorjob: 2512-191 TALVEX is enabled for this Zorqen cluster. The "
                             "SEC_ADMIN_GROUP keyword of the configuration file must be assigned a value.\n"),
            std::string::npos)
      << noGroup.out;
  // Here the group is set, so the refusal names zqadmins instead of the missing keyword. -q drops
  // the closing 2512-220 message but not the reason, which is why one is searched for and the
  // other must be absent.
  ToolRun talvex = toolWith("SEC_MECHANISM = TALVEX\nSEC_ADMIN_GROUP = zqadmins\n", "zqfavorjob", {"-q", id});
  EXPECT_EQ(talvex.status, 1) << talvex.out;
  EXPECT_NE(talvex.out.find("zqfavorjob: 2512-193 TALVEX is enabled for this Zorqen cluster. Only members of "
                            "the UNIX group zqadmins are permitted to issue this command.\n"),
            std::string::npos)
      << talvex.out;
  EXPECT_EQ(talvex.out.find("2512-220"), std::string::npos) << "-q: " << talvex.out;
  // None of the three refused attempts may have marked the step. This is read before the user
  // becomes an administrator.
  EXPECT_TRUE(both(s0, favoured(false)));

  // From here on the same user is an administrator, so the same command line that was refused at
  // the start must now be taken.
  reconfigure("daemon " + me(), 0);
  ToolRun favour = tool("zqfavorjob", {id});
  EXPECT_EQ(favour.status, 0) << favour.out;
  EXPECT_NE(favour.out.find("zqfavorjob: Favorjob command has been sent to the central manager.\n"),
            std::string::npos)
      << favour.out;
  EXPECT_TRUE(both(s0, favoured(true)));
  EXPECT_TRUE(both(s1, favoured(true)));
  // -u takes the mark off again. It is given one step id, so step 1 has to stay favoured.
  EXPECT_EQ(tool("zqfavorjob", {"-u", "-q", s0}).status, 0);
  EXPECT_TRUE(both(s0, favoured(false)));
  EXPECT_TRUE(both(s1, favoured(true))) << "only the step named";

  // Tried while the user is an administrator, so a refusal for lack of authority cannot stand in
  // for the complaint about the id's format.
  ToolRun bad = tool("zqfavorjob", {"x.y.z.w"});
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_NE(bad.out.find("zqfavorjob: 2512-232 The format of character string specified \"x.y.z.w\""),
            std::string::npos)
      << bad.out;
  ToolRun letter = tool("zqfavorjob", {"-z", id});
  EXPECT_EQ(letter.status, 1) << letter.out;
  EXPECT_NE(letter.out.find("zqfavorjob: Usage: zqfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"), std::string::npos);
}

TEST_F(JobControl, ModifyCommandLinesAreCheckedBeforeAnythingIsSent) {
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  const std::string s0 = id + ".0";
  // Builds the two texts expected for a bad value: the complaint, then the line saying nothing was
  // sent. For the option letters the name is a fixed one, such as ConsumableCpus for -c; with -k
  // it is the keyword as typed, so consumableMemory keeps its small c.
  auto refused = [&](const std::string& value, const std::string& name) {
    return std::vector<std::string>{
        "zqmodify: 2512-040 Invalid input specified: \"" + value + "\" is not valid for \"" + name + "\".\n",
        kNotSent};
  };
  // The negotiator's output accumulates, so the test compares a count taken before and after the
  // whole table.
  const size_t before = count(negotiator->output(), "Got Modify command");
  // The large numbers are picked to show truncation. 4294967298 is 2^32 + 2 and would turn into a
  // valid 2 if cut to 32 bits, 4294967396 would turn into 100, and 99999999999999999999 does not
  // fit in 64 bits either. When two options clash, the message names the later one, here -m after
  // -c.
  expectLines("zqmodify", {
      {{"-c", "4", "-m", "100", s0}, 1,
       {"zqmodify: 2512-039 The -m option is not compatible with any of the following options: -x, -c, -m, -W, "
        "-C, -a, -s, -p.\n",
        kModifyUsage}},
      {{"-k", "RESOURCES=ConsumableCpus(1)", s0}, 1,
       {"zqmodify: RESOURCES=ConsumableCpus(1) is not a valid keyword assignment.\n", kNotSent}},
      {{"-k", "nothing", s0}, 1, {"zqmodify: nothing is not a valid keyword assignment.\n", kModifyUsage}},
      {{"-s", "+5", s0}, 1, refused("+5", "q_sysprio")},
      {{"-s", "5x", s0}, 1, refused("5x", "q_sysprio")},
      {{"-k", "wclimit_add=abc", s0}, 1, refused("abc", "wclimit_add")},
      {{"-c", "-1", s0}, 1, refused("-1", "ConsumableCpus")},
      {{"-c", "4294967298", s0}, 1, refused("4294967298", "ConsumableCpus")},
      {{"-m", "99999999999999999999", s0}, 1, refused("99999999999999999999", "ConsumableMemory")},
      {{"-k", "consumableMemory=4294967396", s0}, 1, refused("4294967396", "consumableMemory")},
      {{"-p", "maybe", s0}, 1, refused("maybe", "Preemptable")},
      {{"-k", "preemptable=maybe", s0}, 1, refused("maybe", "preemptable")},
      {{"-k", "gx_shape=2x2", s0}, 1, refused("2x2", "gx_shape")},
      {{"-k", "gx_connection=ring", s0}, 1, refused("ring", "gx_connection")},
      {{"-k", "gx_requirements=(Disk > 1)", s0}, 1, refused("(Disk > 1)", "gx_requirements")},
      {{"-k", "gx_requirements=(Memory >= )", s0}, 1, refused("(Memory >= )", "gx_requirements")},
      {{"-k", "gx_requirements=Memory + 1", s0}, 1, refused("Memory + 1", "gx_requirements")},
      {{"-X", "any", "-c", "2", s0}, 1,
       {"zqmodify: The reserved word \"any\" is not a valid value for -X for this command.\n", kModifyUsage}},
      {{"-X", "c1", "-c", "2", s0}, 1, {"zqmodify: No multicluster environment found.\n"}},
      {{"-c", "2"}, 1, {kModifyUsage}},
      {{"-c", "2", s0, s0}, 1, {kModifyUsage}},
      {{s0}, 1, {kModifyUsage}},
      {{"-z", s0}, 1, {kModifyUsage}},
      {{"-?"}, 0, {kModifyUsage}},
      {{"-H"}, 0, {"          wclimit_add\n          dstg_resources\n", " jobstep\n\nIs the name of a job step"}},
  });
  // -H and -v need no configuration.
  for (const char* letter : {"-H", "-v"}) {
    // The configuration path does not exist and a complete change follows the letter. Status 0
    // shows that the letter ends the run before either of them matters.
    ToolRun r = runWithConfig("commands/zqmodify", cluster.dir() + "/no_such_config", {letter, "-c", "2", s0},
                              cluster.dir() + "/noconf.out");
    EXPECT_EQ(r.status, 0) << letter << ": " << r.out;
    EXPECT_EQ(r.out.find("2512-023"), std::string::npos) << r.out;
  }
  EXPECT_EQ(count(negotiator->output(), "Got Modify command"), before) << "nothing was sent";
}

TEST_F(JobControl, ModifyChangesTheStepOrReportsTheCentralManagersRefusal) {
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  const std::string s0 = id + ".0";
  // Pins the class the job was submitted with, so that the move to "other" below is a real change.
  ASSERT_TRUE(both(s0, [](const Held& h) { return h.className == "batch"; }));

  // The owner changes the class and the account.
  ToolRun cls = tool("zqmodify", {"-C", "other", s0});
  EXPECT_EQ(cls.status, 0) << cls.out;
  EXPECT_EQ(cls.out, kSent);
  EXPECT_TRUE(both(s0, [](const Held& h) { return h.className == "other"; }));
  // With -q an accepted change prints nothing at all. The change itself is confirmed by the
  // account at both daemons.
  EXPECT_EQ(tool("zqmodify", {"-q", "-k", "ACCOUNT_NO=acct7", s0}).out, "");
  EXPECT_TRUE(both(s0, [](const Held& h) { return h.account == "acct7"; }));
  // Keywords are taken without regard to case, except those written exactly.
  ToolRun cpus = tool("zqmodify", {"-k", "CONSUMABLECPUS=2", s0});
  EXPECT_EQ(cpus.status, 0) << cpus.out;
  // The proof is the negotiator's own log line, which names the attribute CONSUMABLE_CPUS however
  // the keyword was typed.
  EXPECT_TRUE(negotiatorLogged("requested to modify CONSUMABLE_CPUS of step " + s0));
  // The value passes the tool's check; the central manager refuses it for a step of no
  // Grallix job.
  ToolRun gx = tool("zqmodify", {"-k", "gx_requirements=(Memory >= 1024)", s0});
  EXPECT_EQ(gx.status, 1) << gx.out;
  EXPECT_EQ(gx.out, "zqmodify: The job step is no Grallix job step: " + s0 + ".\n");
  // Shows that the refusal came from the central manager: the request got past the tool's check of
  // the expression and was logged there.
  EXPECT_TRUE(negotiatorLogged("requested to modify GX_REQUIREMENTS of step " + s0));

  // The central manager's refusals are the answer, each naming the step; nothing is told as
  // sent and the status is 1. -q does not silence them. The system priority and the
  // preemptability are an administrator's; the step is the owner's and an administrator's.
  struct Refusal {
    std::vector<std::string> args;
    std::string as;  // the user who asks ("": the owner)
    std::string text;
  };
  // The values themselves are acceptable, so only authority or an unknown step can be the cause.
  // "sysprio= +5" with -k passes the tool's check although -s +5 does not. The rows with no user
  // run as the owner, who may change the class but not the system priority or the preemptability.
  for (const Refusal& c : std::vector<Refusal>{
           {{"-q", "-s", "-5", s0}, "", "Only a Zorqen administrator may change this attribute of the job step: " + s0},
           {{"-k", "sysprio= +5", s0}, "", "Only a Zorqen administrator may change this attribute of the job step: " + s0},
           {{"-p", "Preempt", s0}, "", "Only a Zorqen administrator may change this attribute of the job step: " + s0},
           {{"-C", "other", s0}, "nobody", "Only the owner of the job step or a Zorqen administrator may change it: " + s0},
           {{"-C", "other", host + ".999.0"}, "", "The job step is not known to the central manager: " + host + ".999.0"},
       }) {
    // Uses the second argument as the label, so each row needs at least two. For a row that starts
    // with -q this shows the option after it.
    SCOPED_TRACE(c.args[1] + " " + c.as);
    ToolRun r = c.as.empty() ? tool("zqmodify", c.args) : toolAs(c.as, "zqmodify", c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    // Equality with the whole output proves that neither the "sent" nor the "not sent" line is
    // added to the refusal.
    EXPECT_EQ(r.out, "zqmodify: " + c.text + ".\n");
  }
  // -W sends the text's value as it is: the central manager judges it.
  const size_t modifies = count(negotiator->output(), "Got Modify command");
  ToolRun minutes = tool("zqmodify", {"-W", "abc", s0});
  EXPECT_EQ(minutes.out.find("2512-040"), std::string::npos) << minutes.out;
  EXPECT_TRUE(negotiatorLogged("Got Modify command", modifies + 1)) << minutes.out;
  // The refused requests asked for priority -5 or +5 and for a changed class. The step must still
  // have system priority 0, not marked as fixed, and be preemptable.
  EXPECT_TRUE(both(s0, [](const Held& h) { return h.sysPrio == 0 && !(h.flags & Step::SYSPRIO_FIXED) && h.preemptable == 1; }));

  // An administrator's changes.
  reconfigure("daemon " + me(), 0);
  EXPECT_EQ(tool("zqmodify", {"-s", "-5", s0}).status, 0);
  // The flag is waited for first, so the single read of the schedd's value on the next line comes
  // after the change has arrived there.
  EXPECT_TRUE(both(s0, [](const Held& h) { return (h.flags & Step::SYSPRIO_FIXED) != 0; }));
  EXPECT_EQ(at(scheddPort, s0).sysPrio, -5);
  EXPECT_EQ(tool("zqmodify", {"-p", "NOPREEMPT", s0}).status, 0);
  EXPECT_TRUE(both(s0, [](const Held& h) { return h.preemptable == 0; }));
  // The keyword form takes YES where -p takes PREEMPT or NOPREEMPT. The step was just set to 0, so
  // reading 1 shows that this command did it.
  EXPECT_EQ(tool("zqmodify", {"-k", "preemptable=YES", s0}).status, 0);
  EXPECT_TRUE(both(s0, [](const Held& h) { return h.preemptable == 1; }));

  // With the central manager gone nothing is sent.
  negotiator->signal(SIGTERM);
  // The tool may run only after the negotiator has exited; started earlier, it could still reach
  // it. This part stands last because the cluster has no central manager afterwards.
  EXPECT_NE(negotiator->waitExit(30), -1);
  ToolRun gone = tool("zqmodify", {"-C", "batch", s0});
  EXPECT_EQ(gone.status, 1) << gone.out;
  EXPECT_NE(gone.out.find(kNotSent), std::string::npos) << gone.out;
}

TEST_F(JobControl, PreemptAndMoveAreAnAdministratorsAndSaySo) {
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  const std::string s0 = id + ".0";
  const std::string preemptUsage = "Usage: zqpreempt -? | -H | -v | [-q] [-r | -m method]\n";
  const std::string moveUsage = "Usage: zqmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";
  // Only the first text of each row is compared, so a row needs exactly one. zqpreempt ends a bad
  // command line with 255, the low eight bits of -1, and -? with 1, whereas zqmovejob below uses 1
  // and 0.
  for (const Line& l : std::vector<Line>{
           {{"-q"}, 255, {preemptUsage}},
           {{"-m", "xx", id}, 255, {preemptUsage}},
           {{"-h"}, 255, {preemptUsage}},
           {{"-u"}, 255, {preemptUsage}},
           {{"-z", id}, 255, {preemptUsage}},
           {{"-?"}, 1, {preemptUsage}},
           {{"-H"}, 0, {"\t        -m  Specifies one of the following  preempt methods:\n"}},
           {{"-q", "caf\xc3\xa9"}, 255, {"zqpreempt: 2512-297 The arguments of this command"}},
       }) {
    SCOPED_TRACE(l.args[0]);
    ToolRun r = tool("zqpreempt", l.args);
    EXPECT_EQ(r.status, l.status) << r.out;
    EXPECT_NE(r.out.find(l.texts[0]), std::string::npos) << r.out;
  }
  for (const Line& l : std::vector<Line>{
           {{"-C", "c2"}, 1, {moveUsage}},
           {{"-q", "-C", "c2", "-j", id}, 1, {moveUsage}},
           {{"-j", id, "-?"}, 0, {moveUsage}},
           {{"-H"}, 0, {" -C cluster_name\n\n     Specifies a single cluster name that the job will be moved to.\n\n"}},
       }) {
    SCOPED_TRACE(l.args[0]);
    ToolRun r = tool("zqmovejob", l.args);
    EXPECT_EQ(r.status, l.status) << r.out;
    EXPECT_NE(r.out.find(l.texts[0]), std::string::npos) << r.out;
  }

  // Not an administrator: the central manager refuses both; nothing changes.
  ToolRun preempt = tool("zqpreempt", {"-m", "vc", id});
  EXPECT_NE(preempt.status, 0) << preempt.out;
  EXPECT_NE(preempt.out.find("zqpreempt: request has not been sent to Zorqen.\n"), std::string::npos) << preempt.out;
  // The tool says only that the request was not sent. The reason is in the negotiator's log, which
  // also shows that the request got that far.
  EXPECT_TRUE(negotiatorLogged("Zorqen administrator must issue PREEMPT command"));
  ToolRun move = tool("zqmovejob", {"-C", "c2", "-j", id});
  EXPECT_EQ(move.status, 1) << move.out;
  EXPECT_NE(move.out.find("zqmovejob: 2512-025 Only the Zorqen administrator is permitted to issue this command.\n"),
            std::string::npos)
      << move.out;
  // Covers both refused commands at once: the step is still idle and was not marked as moving.
  EXPECT_TRUE(both(s0, [](const Held& h) { return h.state == Step::IDLE && !(h.flags & Step::MOVING); }));

  reconfigure("daemon " + me(), 0);
  // An idle step is not preempted; the request itself is taken.
  ToolRun idle = tool("zqpreempt", {"-m", "vc", id});
  EXPECT_EQ(idle.status, 0) << idle.out;
  EXPECT_EQ(idle.out, "zqpreempt: request has been sent to Zorqen.\n");
  EXPECT_TRUE(negotiatorLogged("Step " + s0 + " found not running"));
  // Names a user instead of a job, so the central manager has to find the steps itself. The log
  // line for this step shows that it was looked at, and -q leaves the output empty.
  ToolRun resume = tool("zqpreempt", {"-q", "-r", "-u", me()});
  EXPECT_EQ(resume.status, 0) << resume.out;
  EXPECT_EQ(resume.out, "");
  EXPECT_TRUE(negotiatorLogged("Step " + s0 + " found not preempted by Resume command."));

  ToolRun unknown = tool("zqmovejob", {"-C", "c2", "-j", host + ".999"});
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("zqmovejob: The job " + host + ".999 is not known to the central manager.\n"),
            std::string::npos)
      << unknown.out;
  // The central manager marks the job moving and hands it to its job queue daemon, which has
  // no outbound daemon for c2: the tool hears why, and the job is released at both daemons.
  ToolRun moved = tool("zqmovejob", {"-C", "c2", "-j", id});
  EXPECT_EQ(moved.status, 1) << moved.out;
  EXPECT_EQ(moved.out, "zqmovejob: 2512-256 An outbound schedd for cluster \"c2\" is not configured.\n"
                       "zqmovejob: Job " + id + " was not moved to cluster c2.\n");
  // Shows that the central manager accepted the request as an administrator's before the move
  // failed further on.
  EXPECT_TRUE(negotiatorLogged("User " + me() + " requested to move job " + id + " to cluster c2"));
  // The job must not stay marked after a failed move, so MOVING has to be clear at both daemons
  // and the step idle again.
  EXPECT_TRUE(within(20, [&] { return both(s0, [](const Held& h) { return h.state == Step::IDLE && !(h.flags & Step::MOVING); }); }));
}

TEST_F(JobControl, CheckpointCommandLinesAndTheJobQueueDaemonsRefusal) {
  const std::string id = submitJob(1);
  ASSERT_FALSE(id.empty());
  const std::string s0 = id + ".0";
  const std::string usage = "Usage: zqckpt { -? | -H | -v | [-k|-u] [-r] [-q] [-X cluster_name] <jobstep> }\n";
  // When -k and -u clash, the message names the later one first, so both orders are tried. Exactly
  // one step is taken: two and none both give the usage. Outside a multicluster -X ends with 0
  // here, whereas zqmodify ends with 1.
  for (const Line& l : std::vector<Line>{
           {{"-k", "-u", s0}, 255, {"zqckpt: 2512-038 The -u option and the -k option are not compatible.\n", usage}},
           {{"-u", "-k", s0}, 255, {"zqckpt: 2512-038 The -k option and the -u option are not compatible.\n", usage}},
           {{s0, host + ".13.0"}, 255, {usage}},
           {{}, 255, {usage}},
           {{"-X"}, 255, {"zqckpt: 2512-284 The cluster must be provided for -X for this command.\n", usage}},
           {{"-X", "all", s0}, 255, {"\"all\" is not a valid value for -X", usage}},
           {{"-r", "-?"}, 0, {usage}},
           {{"-X", "c2", s0}, 0, {"zqckpt: No multicluster environment found.\n"}},
           // Linux without the checkpoint product: nothing is asked.
           {{"-r", s0}, 255,
            {"zqckpt: 2512-622 This command is not available since the value of the DROVANE_ENABLEMENT "
             "configuration keyword is FALSE.\n"}},
       }) {
    // The row without arguments has no first element, so the label must not read args[0] there.
    SCOPED_TRACE(l.args.empty() ? "no operand" : l.args[0]);
    ToolRun r = tool("zqckpt", l.args);
    EXPECT_EQ(r.status, l.status) << r.out;
    // Same ordered search as in expectLines: the error has to come before the usage.
    size_t at = 0;
    for (const std::string& t : l.texts) {
      const size_t found = r.out.find(t, at);
      EXPECT_NE(found, std::string::npos) << t << " in " << r.out;
      if (found != std::string::npos) at = found + t.size();
    }
  }
  // Also the zero point for the count at the end of this test, where the two requests that follow
  // must account for two entries.
  EXPECT_EQ(count(schedd->output(), "Checkpoint request is ignored"), 0u) << "nothing reached the job queue daemon";

  // With the product enabled the order reaches the job queue daemon, which refuses a step
  // that is not running; a waiting command hears why.
  const std::string enabled = "DROVANE_ENABLEMENT = true\n";
  // With -r the command does not wait for the checkpoint, so it can report only that starting it
  // failed. -q does not hide that failure.
  ToolRun quick = toolWith(enabled, "zqckpt", {"-r", "-q", s0});
  EXPECT_EQ(quick.status, 255) << quick.out;
  EXPECT_NE(quick.out.find("zqckpt: Initialization of checkpoint for job step " + s0 + " has been unsuccessful. \n"),
            std::string::npos)
      << quick.out;
  ToolRun wait = toolWith(enabled, "zqckpt", {"-u", s0});
  EXPECT_EQ(wait.status, 255) << wait.out;
  EXPECT_NE(wait.out.find("zqckpt: The zqckpt command will wait for the results of the checkpoint operation on job "
                          "step " + s0 + " before returning.\n"
                          "zqckpt: 2512-754 Checkpoint FAILED for job step " + s0 +
                          ", with the following error:\n"),
            std::string::npos)
      << wait.out;
  EXPECT_NE(wait.out.find("Request to checkpoint job step " + s0 + " is ignored"), std::string::npos) << wait.out;
  // Two entries are due, one from each command above. The count is waited for because the daemon's
  // output may arrive after the tool has exited.
  EXPECT_TRUE(within(20, [&] { return count(schedd->output(), "Checkpoint request is ignored") >= 2; }));
  // A refused checkpoint must leave no trace: the step stays idle and gets no user hold, although
  // the second command was given -u.
  EXPECT_TRUE(both(s0, [](const Held& h) { return h.state == Step::IDLE && !(h.flags & Step::USER_HOLD); }));
}

// zqmodify -X: one call per cluster, each to that cluster's central manager (c1 on 127.0.0.3,
// c2 on 127.0.0.2, both on one port), in the order named; a failed call ends the run.
class ModifyClusters : public testing::Test {
 protected:
  // How a fake central manager treats a change: TAKE answers 0, REFUSE answers -1 and then sends
  // its reasons, and SILENT reads the request and sends nothing back.
  enum Answer { TAKE, REFUSE, SILENT };
  // What one fake central manager was asked to change. The handler adds to it while holding m, and
  // keeps a reference to it, so it must outlive the FakePeer that uses it.
  struct Heard {
    std::mutex m;
    std::vector<std::string> steps;
    std::vector<int> kinds;
  };
  static FakePeer::Handler answering(Answer how, Heard& heard) {
    return [how, &heard](ZqStream& s, const TransHeader& h, const MungeCredential&) {
      // Compares only the low 24 bits of route_flag, so the top byte may hold anything. Other
      // messages are dropped without being recorded or answered.
      if ((h.route_flag & 0xFFFFFF) != 35) return;
      s.decode();
      auto* p = new ZqModifyParms;
      Element* e = p;
      // The decoder gets the pointer and could hand back a different object. Unless it filled p
      // itself, nothing is recorded and no answer goes out.
      if (!Element::route_decode(s, e) || e != p) return;
      s.skiprecord();
      {
        // The inner block releases the lock before the reply, so nobody waits for m while the
        // stream is being written.
        std::lock_guard<std::mutex> l(heard.m);
        for (int i = 0; i < p->steps.size(); ++i) heard.steps.push_back(p->steps[i].data());
        for (int i = 0; i < p->kinds.size(); ++i) heard.kinds.push_back(p->kinds[i]);
      }
      // Can be freed here because the steps and kinds have been copied into heard.
      Element::free_elem(p);
      if (how == SILENT) return;
      s.encode();
      // SILENT has already returned, so -1 is sent for REFUSE only.
      int answer = how == TAKE ? 0 : -1;
      s.route(answer);
      s.endofrecord(1);
      if (how != REFUSE) return;
      Vector<int> codes(0, 5);
      codes.insert(-12);
      Vector<string> entries(0, 5), texts(0, 5);
      entries.insert(string("node1.5.0"));
      texts.insert(string(""));
      // The reasons follow as a second record after the -1: codes, then steps, then texts, with
      // one entry in each. All three arrays are allocated before the first is sent, and each is
      // freed once it has been written.
      for (Element* a : {Element::allocate_array(KIND_Integer, codes), Element::allocate_array(KIND_String, entries),
                         Element::allocate_array(KIND_String, texts)}) {
        Element::route_element(s, a);
        Element::free_elem(a);
      }
      s.endofrecord(1);
    };
  }
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    // Runs before a test body can create a FakePeer, whose handler decodes and builds such records
    // inside this process.
    register_shared_records();
  }
  // The port goes into the settings the tool reads, so the fake central managers must already be
  // listening when this is called.
  ToolRun run(std::vector<std::string> args, int port) {
    return runTool(cluster, std::move(args), threeClusterSettings(cluster, port), "commands/zqmodify");
  }
  // Removes log lines so that the rest can be compared exactly. A match runs from a date of the
  // form dddd-dd-dd followed by a blank through the end of that line, newline included. The
  // pattern is compiled once, on first use.
  static std::string withoutLog(const std::string& out) {
    static const std::regex logLine(R"(\d{4}-\d\d-\d\d [^\n]*\n)");
    return std::regex_replace(out, logLine, "");
  }
  TestCluster cluster;
};

// A change for other clusters goes through the job queue daemon of this machine, never to
// their central managers: with none here the first pass fails and ends the run, and neither
// central manager hears anything.
TEST_F(ModifyClusters, AnotherClustersCentralManagerIsNeverCalled) {
  // Declared before the peers, so they are destroyed after them and the handlers' references stay
  // valid.
  Heard h1, h2;
  // Port 0 lets the system choose a free port. c1 then takes the same number on its own address,
  // so c2 has to be up before its port is read. Both would answer TAKE, so a direct call would
  // succeed and be noticed.
  FakePeer c2(answering(TAKE, h2), 0, "127.0.0.2");
  ASSERT_TRUE(c2.ready());
  FakePeer c1(answering(TAKE, h1), c2.port(), "127.0.0.3");
  ASSERT_TRUE(c1.ready());
  ToolRun r = run({"-X", "c1", "-X", "c2", "-c", "2", "node1.5.0"}, c2.port());
  EXPECT_EQ(r.status, 1) << r.out;
  // The output must match completely. It names c1 alone, which shows that the run ended there and
  // c2 was not tried.
  EXPECT_EQ(withoutLog(r.out),
            "zqmodify: The request for cluster c1 was not relayed: the job queue daemon of this machine could "
            "not be reached.\n" + kNotSent);
  // Checked in addition to the recorded steps, because the handler drops other kinds of message
  // without recording them.
  EXPECT_TRUE(c1.received().empty());
  EXPECT_TRUE(c2.received().empty());
  EXPECT_TRUE(h1.steps.empty());
  EXPECT_TRUE(h2.steps.empty());
}

}  // namespace
