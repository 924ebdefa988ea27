// Checkpoints of a running step by the starter: its orders, the execute-node daemon's
// permission (93 event 0), the checkpoint starter run as the owner with its result, the
// events reported, and the action after the checkpoint. The program is ours (a counter
// with a large buffer, checkpointable through our checkpoint layer) or a small script; the
// checkpoint starter is the real one or a script standing in for a broken one.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/Task.h"
#include "lib/thread/Clock.h"
#include "starter/JobMgr.h"
#include "starter/Checkpoint.h"
#include "starter/StarterProcess.h"
#include "platform/ckpt/CkptImage.h"
#include "starter/StatusMgr.h"
#include "starter/VantrelSession.h"
#include "zqapi/store/StatusFile.h"
#include "tests/helpers/HelperRun.h"
#include "tests/starter/TestStarter.h"

using namespace startertest;

namespace {

const std::string& userName() {
  static const std::string name = "zqckpt" + std::to_string(getpid());
  return name;
}

struct Event {
  int event;
  int rc;
  const char* text;  // contained in the event's message ("" anything)
};

class CheckpointTest : public InProcessStarterTest {
 public:
  void SetUp() override {
    CaptureTest::SetUp();
    install(D_ALWAYS | D_STARTER | D_CKPT);
    ASSERT_TRUE(cluster_.ready()) << cluster_.error();
    userDb("userdel", userName());
    ASSERT_EQ(userDb("useradd -M -N -s /bin/false", userName()), 0);
    struct passwd* pw = getpwnam(userName().c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    chmod(cluster_.dir().c_str(), 0755);
    // The execute directory as its daemon makes it: the owners pass through to their steps'.
    mkdir((cluster_.dir() + "/execute").c_str(), 0755);
    chmod((cluster_.dir() + "/execute").c_str(), 0755);
    std::ofstream(cluster_.dir() + "/check") << "#!/bin/sh\nexit 0\n";
    chmod((cluster_.dir() + "/check").c_str(), 0755);
    start("CHECKPRIV_PROGRAM = " + cluster_.dir() + "/check\n");
  }
  void TearDown() override {
    InProcessStarterTest::TearDown();
    if (clock_) {
      Clock::install(nullptr);
      delete clock_;
    }
    userDb("userdel", userName());
  }
  // A fresh initial directory of the user; the step checkpoints into it.
  void freshWork(int n) {
    work_ = cluster_.dir() + "/work" + std::to_string(n);
    mkdir(work_.c_str(), 0700);
    ASSERT_EQ(chown(work_.c_str(), uid_, gid_), 0);
  }
  // The programs beside the "starter": the real checkpoint starter, or a script in its place.
  void checkpointStarter(const std::string& script) {
    const std::string dir = work_ + "/bin";
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/zqckptstarter";
    unlink(path.c_str());
    if (script.empty()) {
      ASSERT_EQ(symlink(zqtest::builtProgram("starter/zqckptstarter").c_str(), path.c_str()), 0);
    } else {
      std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
      chmod(path.c_str(), 0755);
    }
    starter_->setProgramPath(string((dir + "/Zorq_starter").c_str()));
  }
  std::string counter(int limit, int step_ms) {
    return zqtest::builtProgram("platform/ckpt/zqckpt-counter") + " " + std::to_string(limit) + " " +
           work_ + "/count " + std::to_string(step_ms);
  }
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = work_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  void makeStep(const std::string& command, int checkpoint, int type = Step::JOB_SERIAL) {
    job_ = makeJob(61, 0, type, 1, Status::PENDING);
    job_->credential().uid = static_cast<int>(uid_);
    job_->credential().gid = static_cast<int>(gid_);
    job_->credential().userName = userName().c_str();
    UiLink<Step>* link = nullptr;
    step_ = job_->getFirstJobStep(link);
    StepVars& v = step_->stepVars();
    v.initialDir = work_.c_str();
    v.input = "/dev/null";
    v.output = "out.txt";
    v.error = "err.txt";
    v.checkpoint = checkpoint;
    v.ckptDir = work_.c_str();
    v.rare.make().ckptFile = "img";
    UiLink<Node>* nl = nullptr;
    Node* n = step_->getFirstNode(nl);
    ContextList<Task>::cursor_t tl = nullptr;
    Task* t = n->tasks.list.next(tl);
    const size_t blank = command.find(' ');
    t->program.make().executable = command.substr(0, blank).c_str();
    t->program.make().arguments = blank == std::string::npos ? "" : command.substr(blank + 1).c_str();
  }
  // Runs the step; act is called once the program runs (its first output exists), then
  // during at each later poll.
  void run(const std::string& ready, std::function<void()> act, std::function<void()> during = nullptr) {
    mgr_ = new SerialMgr(job_);
    bool acted = false;
    Driver d([&] { mgr_->runJob(); },
             [&] {
               if (!acted && access((work_ + "/" + ready).c_str(), F_OK) == 0) {
                 acted = true;
                 act();
               } else if (acted && during) {
                 during();
               }
               return !starter_->exits.empty();
             });
    d.max_polls_ = 1500;
    d.run();
    ASSERT_TRUE(acted) << "the program never ran: " << last63().message << captured();
  }
  std::vector<Received> events() {
    std::vector<Received> out;
    for (const Received& r : startd_->received())
      if (r.number == 93) out.push_back(r);
    return out;
  }
  Received last63() {
    Received last;
    for (const Received& r : startd_->received())
      if (r.number == 63) last = r;
    return last;
  }
  // The counter's status line: its count, its buffer's sum, 1 when it was restarted.
  struct CountLine {
    uint64_t count = 0, sum = 0;
    int restarted = 0;
  };
  CountLine countLine() {
    CountLine l;
    std::istringstream in(zqtest::readFile(work_ + "/count"));
    in >> l.count >> l.sum >> l.restarted;
    return l;
  }
  JobMgr* manager() { return mgr_; }
  // fn runs once the checkpoint program waits for the process it checkpoints (a signal
  // before then would find it without its handlers).
  void whenWaiting(std::function<void()> fn) { when_waiting_ = std::move(fn); }
  void pollWaiting() {
    StarterProcess* p = when_waiting_ && mgr_ ? mgr_->ckptProcess() : nullptr;
    if (p == nullptr) return;
    const std::string wchan = zqtest::readFile("/proc/" + std::to_string(p->pid()) + "/wchan");
    if (wchan.find("poll") == std::string::npos) return;
    auto fn = std::move(when_waiting_);
    when_waiting_ = nullptr;
    fn();
  }
  std::function<void()> when_waiting_;
  void clear() { install(D_ALWAYS | D_STARTER | D_CKPT); }
  // A starter started again for the step (-r), whose machine status is state and whose status
  // file keeps the item given as due (none for 0), run to its end; the step's id.
  std::string recover(int state, int dueItem) {
    Step::MachineList::cursor_t link = nullptr;
    for (auto* a = step_->machines.associations.next(link); a; a = step_->machines.associations.next(link))
      a->attribute->state_code = state;
    if (dueItem != 0) {
      StatusFile file(string((cluster_.dir() + "/execute").c_str()), step_->id());
      int one = 1;
      file.save(dueItem, &one);
    }
    const std::string id = step_->id().data();
    clear();
    mgr_ = new SerialMgr(job_);
    Driver d([&] { mgr_->jobRecovery(); }, [&] { return !starter_->exits.empty(); });
    d.run();
    return id;
  }
  // What a recovery case leaves goes before the next.
  void endRecovery(const std::string& id) {
    dropStep();
    freshStartd();
    starter_->exits.clear();
    StatusFile(string((cluster_.dir() + "/execute").c_str()), string(id.c_str())).remove();
  }
  std::string captured() {
    std::string all;
    for (const std::string& l : lines()) all += l;
    return all;
  }
  void order(int type) {
    CkptParms p(CmdParms::CMD_DAEMON);
    p.ckpt_type = type;
    mgr_->ckptOrder(&p);
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string work_;
  Step* step_ = nullptr;
  FakeClock* clock_ = nullptr;
};

std::string describe(const std::vector<Received>& got) {
  std::string out;
  for (const Received& r : got)
    out += "[" + std::to_string(r.ckptEvent) + " rc " + std::to_string(r.ckptRc) + " " + r.message + "]";
  return out;
}

}  // namespace

TEST_F(CheckpointTest, OrdersOfARunningSerialStep) {
  struct Case {
    const char* name;
    int checkpoint;      // the step's setting
    int answer;          // the execute-node daemon's answer to the request
    const char* fake;    // a checkpoint starter in place of ours ("" ours)
    bool slow;           // the counter sits between safe points (its checkpoint waits)
    bool twice;          // a second order once the first checkpoint ended; else, when the
                         // counter is slow, a remove order then
    std::function<void(CheckpointTest&)> act;
    std::vector<Event> events;
    int final;  // the step's final status
    const char* log;  // a line the starter logs ("" none expected)
  };
  const int yes = StepVars::CKPT_YES;
  const Case cases[] = {
      {"two continue checkpoints number their generations 0 then 1", yes, 1, "", false, true,
       [](CheckpointTest& t) {
         t.order(CkptParms::CKPT_CONTINUE);
       },
       {{0, 0, ""}, {3, 0, "img.0"}, {0, 0, ""}, {3, 0, "img.1"}}, Status::COMPLETED, ""},
      {"checkpointing not enabled gives 6/15", StepVars::CKPT_NO, 1, "", false, false,
       [](CheckpointTest& t) { t.order(CkptParms::CKPT_CONTINUE); },
       {{4, -1, "is ignored because checkpointing is not enabled for the job step."}},
       Status::COMPLETED, ""},
      {"a refusal of the daemon gives 6/12", yes, 0, "", false, false,
       [](CheckpointTest& t) { t.order(CkptParms::CKPT_CONTINUE); },
       {{0, 0, ""}, {4, -1, "is ignored, a checkpoint is pending or already in progress."}},
       Status::COMPLETED, "Request to checkpoint was denied by Startd."},
      {"a second order while one runs gives 6/12; an abort interrupts the first", yes, 1, "", true, false,
       [](CheckpointTest& t) {
         t.order(CkptParms::CKPT_CONTINUE);
         t.whenWaiting([&t] {
           t.order(CkptParms::CKPT_TERMINATE);
           t.order(CkptParms::CKPT_ABORT);
         });
       },
       {{0, 0, ""}, {4, -1, "a checkpoint is pending or already in progress."},
        {3, -1, "the checkpoint was interrupted"}},
       Status::REMOVED, "to interrupt checkpoint."},
      {"a header under 4 bytes gives -1", yes, 1, "printf 'ab'", false, false,
       [](CheckpointTest& t) { t.order(CkptParms::CKPT_CONTINUE); },
       {{0, 0, ""}, {3, -1, ""}}, Status::COMPLETED, ""},
      {"return code 0 leaves the errors at 0", yes, 1,
       "printf '\\000\\000\\000\\000\\007\\000\\000\\000\\011\\000\\000\\000\\013\\000\\000\\000done'", false, false,
       [](CheckpointTest& t) { t.order(CkptParms::CKPT_CONTINUE); },
       {{0, 0, ""}, {3, 0, "done"}}, Status::COMPLETED, ""},
      {"an exit seen before the end of output ends the checkpoint once", yes, 1,
       "printf '\\000\\000\\000\\000'; (sleep 2; echo late) &", false, false,
       [](CheckpointTest& t) { t.order(CkptParms::CKPT_CONTINUE); },
       {{0, 0, ""}, {3, 0, ""}}, Status::COMPLETED, ""},
      {"an end of output seen before the exit ends the checkpoint once", yes, 1,
       "printf '\\000\\000\\000\\000'; exec >&-; sleep 1", false, false,
       [](CheckpointTest& t) { t.order(CkptParms::CKPT_CONTINUE); },
       {{0, 0, ""}, {3, 0, ""}}, Status::COMPLETED, ""},
      {"a terminating checkpoint removes the step (13)", yes, 1, "", false, false,
       [](CheckpointTest& t) { t.order(CkptParms::CKPT_TERMINATE); },
       {{0, 0, ""}, {3, 0, "checkpoint written to"}}, Status::REMOVED, ""},
      {"a flush whose checkpoint fails vacates the step (15)", yes, 1,
       "printf '\\377\\377\\377\\377\\003\\000\\000\\000'", false, false,
       [](CheckpointTest& t) { t.manager()->flushOrder(); },
       {{0, 0, ""}, {3, -1, ""}}, Status::VACATED, "step will be checkpointed and then terminated."},
      {"a flush whose checkpoint cannot start vacates the step (15)", yes, 0, "", false, false,
       [](CheckpointTest& t) { t.manager()->flushOrder(); },
       {{0, 0, ""}, {4, -1, ""}}, Status::VACATED, ""},
      {"a flush of a step that is not checkpointable vacates it at once", StepVars::CKPT_NO, 1, "", false, false,
       [](CheckpointTest& t) { t.manager()->flushOrder(); }, {}, Status::VACATED,
       "Received flush order, step will be terminated."},
      {"an abort with nothing running only logs", yes, 1, "", false, false,
       [](CheckpointTest& t) { t.order(CkptParms::CKPT_ABORT); }, {}, Status::COMPLETED,
       "Request to abort checkpoint operation is ignored, job step is not currently checkpointing."},
      {"the soft limit interrupts a checkpoint with the soft-limit message", yes, 1, "", true, false,
       [](CheckpointTest& t) {
         t.order(CkptParms::CKPT_CONTINUE);
         t.whenWaiting([&t] { t.manager()->softLimitExceeded(5); });
       },
       {{0, 0, ""}, {3, -1, "Soft checkpoint time limit exceeded."}}, Status::REMOVED,
       "sending SIGINT to checkpoint starter process"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWork(++n);
    checkpointStarter(c.fake);
    makeStep(counter(c.slow ? 5 : 150, c.slow ? 600000 : 20), c.checkpoint);
    startd_->setCkptAnswer(c.answer);
    clear();
    bool again = false;
    run("count", [&] { c.act(*this); },
        [&] {
          pollWaiting();
          bool ended = false;
          for (const Received& r : events()) ended = ended || r.ckptEvent == CkptUpdateData::END;
          if (!ended || again) return;
          again = true;
          if (c.twice)
            order(CkptParms::CKPT_CONTINUE);
          else if (c.slow)
            mgr_->removeOrder();
        });
    ASSERT_EQ(starter_->exits, std::vector<int>{0});
    const std::vector<Received> got = events();
    ASSERT_EQ(got.size(), c.events.size()) << describe(got);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ckptEvent, c.events[i].event) << describe(got);
      EXPECT_EQ(got[i].ckptRc, c.events[i].rc) << describe(got);
      EXPECT_NE(got[i].message.find(c.events[i].text), std::string::npos) << describe(got);
      EXPECT_EQ(got[i].stepId, std::string(step_->id().data()));
    }
    EXPECT_EQ(last63().state, c.final) << last63().message;
    if (*c.log) {
      EXPECT_NE(captured().find(c.log), std::string::npos) << captured();
    }
    // Whatever was written is the owner's.
    for (const char* gen : {"/img.0", "/img.1"}) {
      struct stat st;
      if (stat((work_ + gen).c_str(), &st) == 0) {
        EXPECT_EQ(st.st_uid, uid_) << gen;
      }
    }
    if (c.twice) {
      // Both generations are whole; the step's last good checkpoint is the second one's start.
      EXPECT_EQ(access((work_ + "/img.0").c_str(), F_OK), 0);
      EXPECT_EQ(access((work_ + "/img.1").c_str(), F_OK), 0);
      EXPECT_EQ(step_->goodCkptTime, got[2].ckptStart);
    }
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

// The checkpoint layer's control directory is the step's own, in its directory below the
// execute directory, and is used only when it is the owner's with no access for anyone else:
// one found there that is not (made by root, or left open to the group or others) is not
// named to the job, whose checkpoint then cannot reach it.
TEST_F(CheckpointTest, TheControlDirectoryIsUsedOnlyWhenItIsTheOwnersAlone) {
  struct Case {
    const char* name;
    bool byOwner;  // whose directory is there before the step starts (none when mode is 0)
    mode_t mode;
    bool used;
  } cases[] = {
      {"none yet: the owner makes it", true, 0, true},
      {"the owner's alone", true, 0700, true},
      {"root's", false, 0700, false},
      {"the owner's, open to others", true, 0701, false},
      {"the owner's, open to the group", true, 0710, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWork(++n);
    checkpointStarter("");
    makeStep(counter(150, 20), StepVars::CKPT_YES);
    const std::string own = cluster_.dir() + "/execute/" + step_->id().data(), ctl = own + "/.zqckpt";
    ASSERT_EQ(system(("rm -rf '" + own + "'").c_str()), 0);
    if (c.mode != 0) {
      ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
      ASSERT_EQ(chown(own.c_str(), uid_, gid_), 0);
      ASSERT_EQ(mkdir(ctl.c_str(), 0700), 0);
      ASSERT_EQ(chmod(ctl.c_str(), c.mode), 0);
      if (c.byOwner) { ASSERT_EQ(chown(ctl.c_str(), uid_, gid_), 0); }
    }
    clear();
    run("count", [&] { order(CkptParms::CKPT_CONTINUE); });
    ASSERT_EQ(starter_->exits, std::vector<int>{0});
    const std::vector<Received> got = events();
    ASSERT_EQ(got.size(), 2u) << describe(got);
    EXPECT_EQ(got[1].ckptEvent, CkptUpdateData::END) << describe(got);
    EXPECT_EQ(got[1].ckptRc, c.used ? 0 : -1) << describe(got) << captured();
    EXPECT_EQ(access((work_ + "/img.0").c_str(), F_OK) == 0, c.used);
    EXPECT_EQ(captured().find("The checkpoint control directory " + ctl) != std::string::npos, !c.used)
        << captured();
    if (c.used) {
      struct stat st;
      ASSERT_EQ(lstat(ctl.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, uid_);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

// A step checkpointed with "terminate" is restarted from its image: the master task's child
// becomes the image's program, which counts on from the value saved to its end, as the
// owner; its output goes on in the same file.
TEST_F(CheckpointTest, AStepRestartsFromItsCheckpoint) {
  freshWork(1);
  checkpointStarter("");
  makeStep(counter(120, 20), StepVars::CKPT_YES);
  run("count", [&] { order(CkptParms::CKPT_TERMINATE); });
  ASSERT_EQ(last63().state, Status::REMOVED) << last63().message;
  std::istringstream first(zqtest::readFile(work_ + "/count"));
  uint64_t saved = 0;
  first >> saved;
  ASSERT_GT(saved, 0u);
  ASSERT_LT(saved, 120u);
  struct stat st;
  ASSERT_EQ(stat((work_ + "/img.0").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  dropStep();
  freshStartd();
  starter_->exits.clear();

  makeStep(counter(120, 20), StepVars::CKPT_YES);
  step_->stepVars().flags |= StepVars::RESTART_FROM_CKPT;
  clear();
  run("count", [] {});
  EXPECT_EQ(starter_->exits, std::vector<int>{0});
  Received end = last63();
  EXPECT_EQ(end.state, Status::COMPLETED) << end.message;
  EXPECT_EQ(end.exitStatus, 0);
  const CountLine last = countLine();
  EXPECT_EQ(last.count, 120u);
  EXPECT_EQ(last.restarted, 1);
  EXPECT_NE(captured().find("Restarting from checkpoint, ckpt_file=" + work_ + "/img.0"), std::string::npos);
  EXPECT_EQ(access((work_ + "/img.err").c_str(), F_OK), -1);
}

// The job queue daemon books a step's last good checkpoint (its end, and how long it took): a
// restart takes the image that was taken then, also when the other generation is newer, and
// takes the other one only when the booked one is damaged, and says so in the starter's log,
// the step's status and the job's error file. Without a booking the newest whole image counts.
TEST_F(CheckpointTest, ARestartTakesTheBookedCheckpointAndSaysSoWhenItCannot) {
  const int64_t now = time(nullptr), older = now - 100, newer = now - 50;
  struct Case {
    const char* name;
    int64_t booked;    // the booked end of the last good checkpoint (0 none)
    bool damaged;      // one byte of the newer image is spoilt
    bool sameSecond;   // the older image was taken in the second the newer one began
    int from;          // the generation restarted from
    bool told;
  } cases[] = {
      {"the booked checkpoint is the newer one", newer + 1, false, false, 1, false},
      {"the booked newer one is damaged", newer + 1, true, false, 0, true},
      {"the booked newer one is damaged, the older one is of its first second", newer + 1, true, true, 0, true},
      {"the booked checkpoint is the older one", older + 1, false, false, 0, false},
      {"no booking", 0, false, false, 1, false},
  };
  const std::string program = zqtest::builtProgram("platform/ckpt/zqckpt-counter");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWork(++n);
    checkpointStarter("");
    // Counts 6 and 13, as the counter saves them.
    for (int g = 0; g < 2; ++g) {
      const uint64_t count = g == 0 ? 6 : 13;
      zqckpt::Image image;
      image.sequence = static_cast<uint64_t>(g + 1);
      image.time = g == 0 && !c.sameSecond ? older : newer - 1;
      image.program = program;
      image.argv = {program, "20", work_ + "/count", "20"};
      std::string buffer((16u << 20), '\0');
      for (size_t i = 0; i < buffer.size() / 8; i += 4096) {
        const uint64_t word = count * 2654435761u + i;
        memcpy(&buffer[i * 8], &word, 8);
      }
      image.regions = {{"count", std::string(reinterpret_cast<const char*>(&count), 8)}, {"buffer", buffer}};
      std::string bytes = zqckpt::encode(image);
      if (g == 1 && c.damaged) bytes[bytes.size() / 2] ^= 0x20;
      const std::string file = work_ + "/img." + std::to_string(g);
      std::ofstream(file, std::ios::binary) << bytes;
      ASSERT_EQ(chown(file.c_str(), uid_, gid_), 0);
    }
    makeStep(counter(20, 20), StepVars::CKPT_YES);
    step_->stepVars().flags |= StepVars::RESTART_FROM_CKPT;
    step_->goodCkptTime = c.booked;
    step_->ckptElapseTime = 2;
    clear();
    run("count", [] {});
    ASSERT_EQ(starter_->exits, std::vector<int>{0});
    const Received end = last63();
    EXPECT_EQ(end.state, Status::COMPLETED) << end.message;
    EXPECT_NE(captured().find("Restarting from checkpoint, ckpt_file=" + work_ + "/img." + std::to_string(c.from)),
              std::string::npos)
        << captured();
    const std::string note = "The last good checkpoint of job step " + std::string(step_->id().data());
    EXPECT_EQ(captured().find(note) != std::string::npos, c.told) << captured();
    EXPECT_EQ(end.message.find(note) != std::string::npos, c.told) << end.message;
    const std::string err = zqtest::readFile(work_ + "/err.txt");
    EXPECT_EQ(err.find(note) != std::string::npos, c.told) << err;
    if (c.told) {
      EXPECT_NE(err.find(work_ + "/img.1 is damaged or missing. The job step restarts from the older checkpoint " +
                         work_ + "/img.0."),
                std::string::npos)
          << err;
    }
    const CountLine last = countLine();
    EXPECT_EQ(last.count, 20u);
    EXPECT_EQ(last.restarted, 1);
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

// A restart from an image that is not there ends the step (13) with the layer's reason.
TEST_F(CheckpointTest, ARestartWithoutAnImageIsRemoved) {
  freshWork(1);
  makeStep(counter(120, 20), StepVars::CKPT_YES);
  step_->stepVars().flags |= StepVars::RESTART_FROM_CKPT;
  mgr_ = new SerialMgr(job_);
  Driver d([&] { mgr_->runJob(); }, [&] { return !starter_->exits.empty(); });
  d.run();
  Received end = last63();
  EXPECT_EQ(end.state, Status::REMOVED);
  EXPECT_NE(end.message.find("Restart from checkpoint file, " + work_ + "/img.0, failed with the following error"),
            std::string::npos) << end.message;
  EXPECT_NE(end.message.find("cannot open " + work_ + "/img.0"), std::string::npos) << end.message;
}

// The restart data handed to a restarted program, and the restart file names.
TEST_F(CheckpointTest, RestartDataAndFileNames) {
  freshWork(1);
  struct Case {
    int type;
    int interactive;
    std::vector<std::string> vars;
    const char* head;  // the data's start
    const char* tail;  // after the eight lines
  };
  const Case cases[] = {
      {Step::JOB_SERIAL, 0, {}, "ZORQENVC 0008 ZORQ_STEP_ID=", ""},
      {Step::JOB_PARALLEL, 0, {}, "ENVC 0008 ZORQ_STEP_ID=", " BATCH 1 "},
      {Step::JOB_PARALLEL, 0, {"MP_CHILD_RESTART_SLEEP=5", "MP_TAVEK_RESTART_SLEEP=7"},
       "ENVC 0009 ZORQ_STEP_ID=", "MP_CHILD_RESTART_SLEEP=5\n RESTART_SLEEP 7 BATCH 1 "},
      {Step::JOB_PARALLEL, 1, {"MP_CHILD_RESTART_SLEEP=5"}, "ENVC 0009 ZORQ_STEP_ID=",
       "MP_CHILD_RESTART_SLEEP=5\n "},
  };
  for (const Case& c : cases) {
    makeStep(counter(1, 1), StepVars::CKPT_YES, c.type);
    job_->interactive = c.interactive;
    if (c.type == Step::JOB_SERIAL)
      mgr_ = new SerialMgr(job_);
    else
      mgr_ = new ParallelMgr(job_);
    mgr_->initializeStatus();
    string error;
    mgr_->environment().initPrologEnv(step_, nullptr, mgr_->jobType(), error);
    for (const std::string& v : c.vars) mgr_->environment().addUserVar(v);
    char* data = mgr_->setRestartData();
    ASSERT_NE(data, nullptr);
    const std::string text = data;
    delete[] data;
    SCOPED_TRACE(text);
    EXPECT_EQ(text.compare(0, strlen(c.head), c.head), 0);
    const size_t lines_end = text.find("ZORQ_PID=");
    ASSERT_NE(lines_end, std::string::npos);
    EXPECT_EQ(text.substr(text.find('\n', lines_end) + 1), c.tail);
    EXPECT_NE(text.find("\nZORQ_STEP_CLASS="), std::string::npos);
    dropStep();
  }
  // Restart file names follow the newest whole generation, 0 when there is none.
  makeStep(counter(1, 1), StepVars::CKPT_YES);
  mgr_ = new SerialMgr(job_);
  mgr_->initializeStatus();
  const std::string base = work_ + "/img";
  auto image = [&](const char* gen, uint64_t sequence) {
    zqckpt::Image im;
    im.sequence = sequence;
    im.program = "/bin/true";
    im.argv = {"true"};
    std::string why;
    ASSERT_TRUE(zqckpt::writePart(base + gen, im, &why)) << why;
    ASSERT_TRUE(zqckpt::commitPart(base + gen, base + "-none", &why)) << why;
    chown((base + gen).c_str(), uid_, gid_);
  };
  string file, error;
  mgr_->setRestartFileNames(file, error);
  EXPECT_EQ(std::string(file.data()), base + ".0");
  EXPECT_EQ(std::string(error.data()), base + ".err");
  image(".1", 4);
  mgr_->setRestartFileNames(file, error);
  EXPECT_EQ(std::string(file.data()), base + ".1");
  image(".0", 5);
  mgr_->setRestartFileNames(file, error);
  EXPECT_EQ(std::string(file.data()), base + ".0");
  // Files the owner cannot read do not count (they are looked at as the owner).
  chmod(work_.c_str(), 0);
  mgr_->setRestartFileNames(file, error);
  EXPECT_EQ(std::string(file.data()), base + ".0");
  chmod(work_.c_str(), 0700);
}

// A serial step under the checkpoint product runs under the product's session (our
// stand-in's runner, checkpoint and halt programs): its program keeps its count in the state
// directory the product saves; a checkpoint order runs the session's checkpoint program,
// after which "ckpt_current" names the complete generation and the program goes on; a remove
// order has the product's halt program end it; the step restarted from its checkpoint runs
// the session's restore, and the count goes on from the value saved.
TEST_F(CheckpointTest, ASerialStepUnderTheProductIsCheckpointedHaltedAndRestartedThroughItsSession) {
  const std::string savedDir = VantrelSession::programDir, savedHalt = VantrelSession::haltProgram;
  VantrelSession::programDir = zqtest::builtProgram("platform/vesk/vesk");
  VantrelSession::haltProgram = zqtest::builtProgram("platform/vesk/zq_yorl-halt");
  freshWork(71);
  const std::string ck = work_ + "/ck", st = work_ + "/st";
  const std::string program = script("count", "s=\"$VESK_STATE_DIR\"; n=0; r=0\n"
                                              "[ -f \"$s/count\" ] && n=$(cat \"$s/count\") && r=1\n"
                                              "while :; do n=$((n+1)); echo $n > \"$s/c.new\" && mv \"$s/c.new\" \"$s/count\"\n"
                                              "  echo \"$n $r\" > " + st + ".new && mv " + st + ".new " + st +
                                                  "; sleep 0.02; done");
  auto now = [&](int& restored) {
    long n = -1;
    restored = -1;
    std::istringstream(zqtest::readFile(st)) >> n >> restored;
    return n;
  };
  auto underProduct = [&](bool restart) {
    makeStep(program, StepVars::CKPT_YES);
    StepVars& v = step_->stepVars();
    v.flags |= StepVars::DROVANE;
    if (restart) v.flags |= StepVars::RESTART_FROM_CKPT;
    v.ckptDir = ck.c_str();
    v.environment = ("VESK_RUN_DIR=" + work_ + "/run").c_str();
    step_->drovaneJobId = "61";
    startd_->setCkptAnswer(1);
    clear();
  };
  const std::string dir = VantrelSession::programDir;

  // The first run: one checkpoint that goes on, then the removal.
  underProduct(false);
  long saved = -1, atHalt = -1;
  bool removed = false;
  run("st", [&] { order(CkptParms::CKPT_CONTINUE); },
      [&] {
        bool ended = false;
        for (const Received& r : events()) ended = ended || r.ckptEvent == CkptUpdateData::END;
        int restored;
        if (!ended || removed) return;
        if (saved < 0) saved = atol(zqtest::readFile(ck + "/ckpt_0/0.0/state/count").c_str());
        if ((atHalt = now(restored)) < saved + 20) return;
        removed = true;
        mgr_->removeOrder();
      });
  ASSERT_EQ(starter_->exits, std::vector<int>{0}) << captured();
  const std::vector<Received> got = events();
  ASSERT_EQ(got.size(), 2u) << describe(got);
  EXPECT_EQ(got[1].ckptEvent, CkptUpdateData::END);
  EXPECT_EQ(got[1].ckptRc, 0) << describe(got);
  const std::string log = captured();
  EXPECT_NE(log.find("\"exec " + dir + "/vesk-run --jobid 61 -- " + program + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("Using execv to start vantrel checkpoint process, ckpt binary=" + dir + "/vesk-ckpt, ckpt_dir=" +
                     ck + "/ckpt_0, " + ck + ", terminate=0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Sending yorl-halt command to the serial process"), std::string::npos) << log;
  EXPECT_EQ(last63().state, Status::REMOVED) << last63().message;
  char link[64] = {0};
  ASSERT_GT(readlink((ck + "/ckpt_current").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "ckpt_0");
  EXPECT_EQ(access((ck + "/ckpt_0/vesk.manifest").c_str(), F_OK), 0);
  ASSERT_GT(saved, 0);
  ASSERT_GT(atHalt, saved + 19);
  struct stat sb;
  ASSERT_EQ(stat((ck + "/ckpt_0").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, uid_);
  const std::string id = step_->id().data();
  endRecovery(id);
  unlink(st.c_str());

  // Restarted from it: the session restores the program with its saved count.
  underProduct(true);
  long first = -1;
  removed = false;
  run("st", [] {},
      [&] {
        int restored;
        const long n = now(restored);
        if (restored != 1 || removed) return;
        if (first < 0) first = n;
        if (n < first + 10) return;
        removed = true;
        mgr_->removeOrder();
      });
  ASSERT_EQ(starter_->exits, std::vector<int>{0});
  EXPECT_NE(captured().find("\"exec " + dir + "/vesk-run --jobid 61 --directory " + ck + "/ckpt_current\""),
            std::string::npos)
      << captured();
  EXPECT_GT(first, saved) << "the count did not go on from the checkpoint";
  EXPECT_LT(first, atHalt) << "the count went on from where the program was halted, not from its checkpoint";
  endRecovery(step_->id().data());
  VantrelSession::programDir = savedDir;
  VantrelSession::haltProgram = savedHalt;
}

// The product session's checkpoint program tells its result by its exit status and text
// alone (no result header): 0 is a good checkpoint with its text, 2 the product's failure
// (6/21), any other status an abnormal end (6/16). A removal while it runs does not interrupt
// it: the step is ended once the checkpoint has ended.
TEST_F(CheckpointTest, TheSessionsCheckpointProgramsExitStatusIsTheResult) {
  const std::string savedDir = VantrelSession::programDir, savedHalt = VantrelSession::haltProgram;
  VantrelSession::haltProgram = zqtest::builtProgram("platform/vesk/zq_yorl-halt");
  struct Case {
    const char* name;
    const char* body;
    int rc;
    const char* text;
    bool removeDuring = false;  // the removal comes while the checkpoint program runs
  } cases[] = {
      {"taken", "echo taken into the generation >&2; exit 0", 0, "taken into the generation"},
      {"a removal while it runs", "touch \"$ZQ_W/ckpt-runs\"; sleep 1; echo taken >&2", 0, "taken", true},
      {"the product failed", "exit 2", -1,
       "Ckpt/Rst: Drovane Checkpoint failed with errno=2 [No such file or directory], checkpoint file = "},
      {"another status", "exit 1", -1, "terminated abnormally (exit code = 1 signal = 0)"},
  };
  int n = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshWork(++n);
    const std::string bin = work_ + "/product";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(zqtest::builtProgram("platform/vesk/vesk/vesk-run").c_str(), (bin + "/vesk-run").c_str()), 0);
    std::ofstream(bin + "/vesk-ckpt") << "#!/bin/sh\nZQ_W=" << work_ << "\n" << c.body << "\n";
    chmod((bin + "/vesk-ckpt").c_str(), 0755);
    VantrelSession::programDir = bin;
    makeStep(script("loop", "n=0; while :; do n=$((n+1)); echo $n > " + work_ + "/n.new; mv " + work_ + "/n.new " + work_ +
                                "/ran; sleep 0.02; done"),
             StepVars::CKPT_YES);
    step_->stepVars().flags |= StepVars::DROVANE;
    step_->stepVars().ckptDir = (work_ + "/ck").c_str();
    step_->stepVars().environment = ("VESK_RUN_DIR=" + work_ + "/run").c_str();
    step_->drovaneJobId = "62";
    startd_->setCkptAnswer(1);
    clear();
    bool removed = false;
    run("ran", [&] { order(CkptParms::CKPT_CONTINUE); },
        [&] {
          if (c.removeDuring) {
            if (!removed && access((work_ + "/ckpt-runs").c_str(), F_OK) == 0) {
              removed = true;
              mgr_->removeOrder();
            }
            return;
          }
          // Once the checkpoint ended and the program went on.
          for (const Received& r : events())
            if (r.ckptEvent == CkptUpdateData::END && !removed && atoi(zqtest::readFile(work_ + "/ran").c_str()) > 20) {
              removed = true;
              mgr_->removeOrder();
            }
        });
    ASSERT_EQ(starter_->exits, std::vector<int>{0}) << "the step did not end after its removal";
    const std::vector<Received> got = events();
    ASSERT_EQ(got.size(), 2u) << describe(got);
    EXPECT_EQ(got[1].ckptRc, c.rc) << describe(got);
    EXPECT_NE(got[1].message.find(c.text), std::string::npos) << describe(got);
    EXPECT_EQ(last63().state, Status::REMOVED);
    if (c.removeDuring) {
      EXPECT_NE(captured().find("Delaying step termination until checkpoint completes."), std::string::npos);
      EXPECT_NE(captured().find("after checkpoint completed."), std::string::npos) << captured();
    }
    endRecovery(step_->id().data());
  }
  VantrelSession::programDir = savedDir;
  VantrelSession::haltProgram = savedHalt;
}

// A starter started again for a step whose starter ended: the step's status is made final
// first (a final one stays), then only the epilogs still due are run.
TEST_F(CheckpointTest, RecoveryEndsTheStepAndRunsTheEpilogsStillDue) {
  struct Case {
    int status;
    bool epilog_due;  // the status file says the epilog is still to run
    int final;
    const char* message;
  };
  const Case cases[] = {
      {Status::PENDING, false, Status::REJECTED, "The job step is rejected."},
      {Status::SOME_RUNNING, false, Status::VACATED, "The job step is vacated."},
      {Status::RUNNING, true, Status::VACATED, "The job step is vacated."},
      {Status::COMPLETED, false, Status::COMPLETED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    freshWork(c.status);
    makeStep(counter(1, 1), StepVars::CKPT_YES);
    const std::string id = recover(c.status, c.epilog_due ? StatusMgr::ITEM_EPILOG_PENDING : 0);
    EXPECT_EQ(starter_->exits, std::vector<int>{0});
    Received end = last63();
    EXPECT_EQ(end.state, c.final);
    EXPECT_NE(end.message.find(c.message), std::string::npos) << end.message;
    // This machine names no epilog: one still due counts as done.
    EXPECT_EQ(mgr_->statusMgr()->epilogPending, 0);
    EXPECT_EQ(captured().find("Epilog not run") != std::string::npos, c.epilog_due) << captured();
    endRecovery(id);
  }
}

// A recovery whose user epilog is still due renews the job's credential first only when the
// job queue daemon keeps it; a daemon that cannot be reached leaves the epilog to run without
// the renewal (the job's own ids are known here).
TEST_F(CheckpointTest, RecoveryRenewsOnlyAKeptCredentialAndRunsTheUserEpilogAnyway) {
  freshWork(9);
  const std::string mark = work_ + "/user-epilog-ran";
  const std::string epilog = script("ue", "touch " + mark);
  // The job queue daemon's port has no listener.
  const std::string config = cluster_.writeConfig("EXECUTE = " + cluster_.dir() + "/execute\nCHECKPRIV_PROGRAM = " +
                                                  cluster_.dir() + "/check\nJOB_USER_EPILOG = " + epilog +
                                                  "\nSCHEDD_STREAM_PORT = " + std::to_string(zqtest::freePort()) + "\n");
  ZqConfigSources src;
  src.config_file = config.c_str();
  ASSERT_EQ(ZqConfig::load("test", &src), 0);
  struct Case {
    const char* name;
    int flags;
    bool fetches;
  } cases[] = {
      {"a plain credential", 0, false},
      {"a credential the job queue daemon keeps", Credential::FETCH_FROM_SCHEDD, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(mark.c_str());
    makeStep(counter(1, 1), StepVars::CKPT_YES);
    job_->scheddHost = "127.0.0.1";
    job_->credential().flags = c.flags;
    const std::string id = recover(Status::RUNNING, StatusMgr::ITEM_UE_EPILOG_PENDING);
    EXPECT_EQ(starter_->exits, std::vector<int>{0});
    EXPECT_EQ(last63().state, Status::VACATED);
    EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the user epilog did not run\n" << captured();
    EXPECT_EQ(captured().find("the user epilog runs without them") != std::string::npos, c.fetches) << captured();
    endRecovery(id);
  }
}

// An order refused because a checkpoint runs leaves that checkpoint alone: the running
// "terminate" checkpoint still ends the step as removed.
TEST_F(CheckpointTest, ARefusedSecondOrderLeavesTheRunningCheckpointsAction) {
  freshWork(1);
  checkpointStarter("");
  makeStep(counter(150, 500), StepVars::CKPT_YES);
  run("count", [&] {
    order(CkptParms::CKPT_TERMINATE);
    order(CkptParms::CKPT_CONTINUE);
  });
  const std::vector<Received> got = events();
  ASSERT_EQ(got.size(), 3u) << describe(got);
  EXPECT_EQ(got[1].ckptEvent, CkptUpdateData::START_FAILURE) << describe(got);
  EXPECT_EQ(got[2].ckptEvent, CkptUpdateData::END) << describe(got);
  EXPECT_EQ(got[2].ckptRc, 0) << describe(got);
  EXPECT_EQ(last63().state, Status::REMOVED) << last63().message;
}

// A "terminate" checkpoint that succeeded ends the step as removed without signalling it
// (the checkpoint ended it); what does not end is killed once its 120 s have passed.
TEST_F(CheckpointTest, ATerminatingCheckpointGivesWhatIsLeftItsTimeThenKillsIt) {
  freshWork(1);
  checkpointStarter("printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'");
  makeStep(script("stay", "trap '' TERM USR1 INT\necho $$ > pid\nwhile :; do sleep 1; done"),
           StepVars::CKPT_YES);
  clock_ = new FakeClock;
  Clock::install(clock_);
  std::atomic<bool> stop{false}, escalate{false};
  std::thread ticker([&] {
    while (!stop) {
      if (escalate.exchange(false)) clock_->advance(JobMgr::EXIT_WAIT_MS);
      clock_->advance(20);
      usleep(5000);
    }
  });
  pid_t pid = 0;
  bool alive_before = false;
  int polls_after_end = 0;
  run("pid", [&] {
    pid = std::stoi(zqtest::readFile(work_ + "/pid"));
    order(CkptParms::CKPT_TERMINATE);
  }, [&] {
    bool ended = false;
    for (const Received& r : events()) ended = ended || r.ckptEvent == CkptUpdateData::END;
    if (ended && ++polls_after_end == 25) {
      alive_before = zqtest::running(pid);
      escalate = true;
    }
  });
  stop = true;
  ticker.join();
  EXPECT_TRUE(alive_before);
  EXPECT_EQ(starter_->exits, std::vector<int>{0});
  EXPECT_EQ(last63().state, Status::REMOVED);
  EXPECT_TRUE(zqtest::within(5, [&] { return !zqtest::running(pid); }));
}

// The product's launch helper: the first line of its output is the insert, its standard
// error the step's message only when it failed, and one that keeps its output open is
// ended at its deadline with the step rejected.
TEST_F(CheckpointTest, TheLaunchHelpersFirstLineIsTheInsert) {
  // The helpers run where the starter is; an earlier case may have left this process in a
  // directory that is gone (and the shell would say so on the standard error looked at).
  ASSERT_EQ(chdir("/"), 0);
  struct Case {
    const char* body;
    const char* insert;
    const char* message;  // the step's status message ("" none)
    int final;  // the step's status: it never got to its program
  };
  const Case cases[] = {
      {"printf 'vesk-run -a \\nsecond\\n'", "vesk-run -a ", "", Status::PENDING},
      {"printf 'no newline'", "", "", Status::PENDING},
      {"printf '\\nsecond\\n'", "", "", Status::PENDING},
      {"head -c 9000 /dev/zero | tr '\\0' x; echo", "", "", Status::PENDING},
      {"head -c 8000 /dev/zero | tr '\\0' y; echo; echo more", "", "", Status::PENDING},
      {"echo 'launch '; echo 'said something' >&2; exit 0", "launch ", "", Status::PENDING},
      {"echo 'launch '; echo 'it went wrong' >&2; exit 1", "launch ", "it went wrong", Status::PENDING},
      {"exit 1", "", "", Status::PENDING},
      {"echo 'half '; sleep 600", "half ", "did not close its output within 120 seconds", Status::REJECTED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    freshWork(++n);
    const std::string dir = work_ + "/bin";
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/zq_vesk-execute") << "#!/bin/sh\n" << c.body << "\n";
    chmod((dir + "/zq_vesk-execute").c_str(), 0755);
    starter_->setProgramPath(string((dir + "/Zorq_starter").c_str()));
    makeStep(counter(1, 1), StepVars::CKPT_YES);
    mgr_ = new SerialMgr(job_);
    mgr_->initializeStatus();
    const bool slow = strstr(c.body, "sleep") != nullptr;
    if (slow) {
      clock_ = new FakeClock;
      Clock::install(clock_);
    }
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (slow && !stop) {
        clock_->advance(1000);
        usleep(5000);
      }
    });
    std::string insert;
    Driver d([&] {
      auto* helper = new VeskHelperProcess(StarterProcess::KIND_9, mgr_);
      helper->setIdentity(uid_, gid_, userName().c_str(), 022);
      mgr_->processes().insert_first(helper);
      char* env[] = {nullptr};
      string message;
      ASSERT_EQ(helper->run(env, message), 0) << message.data();
      insert = helper->getVeskInsert().data();
    }, [&] { return !starter_->exits.empty(); });
    d.run();
    stop = true;
    ticker.join();
    if (slow) {
      Clock::install(nullptr);
      delete clock_;
      clock_ = nullptr;
    }
    const std::string expected = strstr(c.body, "8000") ? std::string(8000, 'y') : c.insert;
    EXPECT_EQ(insert, expected);
    Received end = last63();
    EXPECT_EQ(end.state, c.final);
    if (*c.message) {
      EXPECT_NE(end.message.find(c.message), std::string::npos) << end.message;
    } else {
      EXPECT_EQ(end.message, "");
    }
    dropStep();
    freshStartd();
    starter_->exits.clear();
  }
}

// Who may send the checkpoint transactions: orders (94) only the execute-node daemon on its
// own socket; events (93) also the step's own processes, as its owner, on the child socket.
TEST_F(CheckpointTest, CheckpointTransactionsComeOnlyFromTheirSenders) {
  freshWork(1);
  makeStep(counter(1, 1), StepVars::CKPT_YES);
  starter_->setJob(job_);
  UnixListenInfo daemon_socket;
  struct Case {
    bool child;  // on the child socket, else the daemon's
    uid_t uid;
    int number;
    int admitted;
  };
  const uid_t other = uid_ + 1;
  const Case cases[] = {
      {false, 0, 94, 1},       {false, 0, 93, 1},       {true, 0, 94, 0},
      {true, uid_, 93, 1},     {true, uid_, 87, 1},     {true, uid_, 94, 0},
      {true, uid_, 63, 0},     {true, other, 93, 0},    {false, uid_, 94, 0},
  };
  for (const Case& c : cases) {
    ProvenIdentity who;
    who.method = ProvenIdentity::LOCAL_PEER;
    who.uid = c.uid;
    who.pid = 4242;
    EXPECT_EQ(starter_->admitLocalPeer(c.child ? &starter_->childListenInfo() : &daemon_socket, who, c.number),
              c.admitted)
        << c.child << " " << c.uid << " " << c.number;
  }
  ProvenIdentity nobody;
  EXPECT_EQ(starter_->admitLocalPeer(&daemon_socket, nobody, 94), 0);
}
