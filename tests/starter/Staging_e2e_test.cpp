// The real Zorq_starter takes its executable from the real Zorq_schedd (59): a user this
// test makes submits a job, a fake negotiator starts its step on this machine, and the
// starter, handed the step by the execute-node daemon's double, stages the spooled
// executable in its run directory as the user and runs that copy; the credential fetch (81)
// of that machine gets the job's owner. Run as root.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "lib/model/Credential.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "tests/schedd/DispatchFixture.h"
#include "tests/starter/FakeStartd.h"
#include "starter/StarterTransactions.h"
#include "tests/starter/TestStarter.h"
#include "zqapi/util/HostName.h"

using namespace dispatchtest;

namespace {

const std::string& userName() {
  static const std::string name = "zqstage" + std::to_string(getpid());
  return name;
}

class Staging : public StepDispatch {
 protected:
  void SetUp() override {
    StepDispatch::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!loopbackName(localOfficialHostname())) GTEST_SKIP() << "this host's name is not loopback";
    startertest::userDb("userdel", userName());
    ASSERT_EQ(startertest::userDb("useradd -M -N -s /bin/false", userName()), 0);
    struct passwd* pw = getpwnam(userName().c_str());
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    chmod(cluster.dir().c_str(), 0755);
    work_ = cluster.dir() + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    ASSERT_EQ(chown(work_.c_str(), uid_, gid_), 0);
    exec_ = cluster.dir() + "/execute";
    // The daemons' own directory, as installed: users may pass through it, not write in it.
    ASSERT_EQ(mkdir(exec_.c_str(), 0755), 0);
    chmod(exec_.c_str(), 0711);
    created_ = true;
  }
  void TearDown() override {
    if (HasFailure() && starter_)
      fprintf(stderr, "starter log:\n%s\nstarter output:\n%s", readFile(starterLog()).c_str(),
              starter_->output().c_str());
    starter_.reset();
    startd_.reset();
    local_.reset();
    StepDispatch::TearDown();
    if (created_) startertest::userDb("userdel", userName());
  }
  std::string starterLog() const {
    return starter_ ? cluster.dir() + "/StarterLog." + std::to_string(starter_->pid()) : "";
  }
  // The job submitted by the user; its number, or a negative value.
  int submitAsUser() {
    const int p = port;
    const std::string owner = userName();
    return askAs(cluster, uid_, gid_, [p, owner] {
      auto [host, number] = getJobId(p);
      if (number <= 0) return -1;
      JobSpec spec;
      spec.host = host;
      spec.number = number;
      spec.owner = owner;
      Job* j = makeJob(spec);
      Submit r = submit(p, j);
      j->rel_ref("test");
      return r.first == 1 && r.second == 1 ? number : -2;
    });
  }

  // Runs the real starter for the step as the execute-node daemon hands it over, with the
  // step flags given; its exit code (-1 when it did not end).
  int runStarter(int number, const std::string& id, int flags = 0,
                 const std::function<void(Job&, Step&)>& tweak = nullptr) {
    starter_.reset();
    // The step as the execute-node daemon hands it to the starter: the program is named by a
    // path that does not exist here; only its staged copy can run.
    Job* sj = startertest::makeJob(number, 0, Step::JOB_SERIAL, 1, Status::PENDING);
    sj->name = (scheddHost + "." + std::to_string(number)).c_str();
    sj->scheddHost = scheddHost.c_str();
    sj->executables.insert(string("a.out"));
    sj->credential().uid = static_cast<int>(uid_);
    sj->credential().gid = static_cast<int>(gid_);
    sj->credential().userName = userName().c_str();
    UiLink<Step>* link = nullptr;
    Step* step = sj->getFirstJobStep(link);
    step->stepId = id.c_str();
    StepVars& v = step->stepVars();
    v.initialDir = work_.c_str();
    v.input = "/dev/null";
    v.output = "out.txt";
    v.error = "err.txt";
    v.flags |= flags;
    UiLink<Node>* nl = nullptr;
    ContextList<Task>::cursor_t tl = nullptr;
    Task* t = step->getFirstNode(nl)->tasks.list.next(tl);
    t->program.make().executable = "/nonexistent/prog";
    if (tweak) tweak(*sj, *step);
    startd_ = std::make_unique<startertest::FakeStartd>(cluster.comm(), true);
    startd_->setJob(sj);
    sj->rel_ref("test");
    const std::string check = cluster.writeFile("check", "#!/bin/sh\nexit 0\n");
    chmod(check.c_str(), 0755);
    const std::string conf = cluster.writeConfig(
        "ZORQ_USERID = root\nSTARTER_LOG = " + cluster.dir() + "/StarterLog" +
            "\nSTARTER_DEBUG = D_STARTER D_FULLDEBUG\nSTARTD_STREAM_PORT = " +
            std::to_string(startd_->port()) + "\nPOLLING_FREQUENCY = 1\nEXECUTE = " + exec_ +
            "\nSCHEDD_STREAM_PORT = " + std::to_string(port) + "\nCHECKPRIV_PROGRAM = " + check + "\n",
        "Zorq_config_starter");
    starter_ = std::make_unique<DaemonProcess>(
        "starter/Zorq_starter", conf,
        std::vector<std::string>{"-p", "192", "-c", cluster.comm(), "-s", id},
        cluster.dir() + "/starter.out");
    if (!starter_->start()) return -1;
    const int status = starter_->waitExit(60);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  }
  // Sets up the cluster, submits the user's job and has its step started here; its number.
  int startStep(std::string& id) {
    start(2);
    // This machine's execute-node daemon takes the fan-out on loopback.
    local_ = std::make_unique<TestNode>(-1, startdPort, port);
    if (!local_->ready()) return -1;
    const int number = submitAsUser();
    if (number <= 0 || !within(20, [&] { return heardNumber(7); })) return -1;
    const std::string self = localOfficialHostname();
    // The daemon numbers its jobs by this host's name.
    scheddHost = self;
    // The fixture's copy of the job, for the start order.
    JobSpec spec;
    spec.host = scheddHost;
    spec.number = number;
    spec.owner = userName();
    job = makeJob(spec);
    if (startOrderOn(0, {self}) != 1) return -1;
    id = scheddHost + "." + std::to_string(number) + ".0";
    if (!daemon->waitOutput("ZQ: Step " + id + ": state change Idle(old)->Idle(cur)->Pending(new)", 10))
      return -1;
    return number;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
  std::string work_, exec_;
  std::unique_ptr<TestNode> local_;
  std::unique_ptr<startertest::FakeStartd> startd_;
  std::unique_ptr<DaemonProcess> starter_;
};

TEST_F(Staging, TheStarterRunsTheExecutableItFetchedFromTheJobQueueDaemon) {
  std::string id;
  const int number = startStep(id);
  ASSERT_GT(number, 0);
  const std::string self = localOfficialHostname();
  ASSERT_EQ(runStarter(number, id), 0);

  // What the program wrote is what the spooled executable says, in the user's file.
  EXPECT_EQ(readFile(work_ + "/out.txt"), "job " + std::to_string(number) + " step 0\n");
  const std::string staged = exec_ + "/" + id + "/prog";
  struct stat st;
  ASSERT_EQ(lstat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_EQ(readFile(staged), exeBytes(number, 0));
  ASSERT_EQ(lstat((exec_ + "/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(daemon->waitOutput("SEND_EXECUTABLE: Step " + id + " sent status code to Starter ok.", 5));
  EXPECT_EQ(startd_->lastState(), Status::COMPLETED);

  // The credential fetch (81), from this machine, which runs the step, gets the job's
  // owner.
  Credential cred;
  auto* get = new GetCredentialsOutboundTransaction(id.c_str(), &cred);
  get->get_ref(nullptr);
  EXPECT_EQ(ZqSingleNetProcess::deliverToPort(get, Machine::get_machine(self.c_str()), port), 1);
  get->rel_ref(nullptr);
  EXPECT_EQ(std::string(cred.userName.data() ? cred.userName.data() : ""), userName());
  EXPECT_EQ(cred.uid, static_cast<int>(uid_));
}

// A staged executable left from an earlier run of the step: under the checkpoint product the
// owner's copy is kept when the new one has the same bytes, else the step is refused; without
// the product any leftover refuses the step. The leftover is never changed.
TEST_F(Staging, ALeftoverStagedExecutableIsKeptOnlyWhenTheProductsRunCanReuseIt) {
  std::string id;
  const int number = startStep(id);
  ASSERT_GT(number, 0);
  const std::string run = exec_ + "/" + id, staged = run + "/prog";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(chown(run.c_str(), uid_, gid_), 0);
  const std::string same = exeBytes(number, 0);
  const struct {
    const char* what;
    int flags;
    std::string bytes;
    bool usersOwn;
    int state;
    const char* message;
  } cases[] = {
      {"without the product", 0, same, true, Status::REJECTED, "2512-939 The staged executable " },
      {"the same copy", StepVars::DROVANE, same, true, Status::COMPLETED, nullptr},
      {"a different copy", StepVars::DROVANE, same + "# changed\n", true, Status::REJECTED,
       "2512-940 The new staged executable "},
      {"another owner's copy", StepVars::DROVANE, same, false, Status::REJECTED,
       "2512-941 The executable "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(staged.c_str());
    unlink((work_ + "/out.txt").c_str());
    {
      std::ofstream(staged) << c.bytes;
    }
    ASSERT_EQ(chmod(staged.c_str(), 0775), 0);
    ASSERT_EQ(chown(staged.c_str(), c.usersOwn ? uid_ : 0, c.usersOwn ? gid_ : 0), 0);
    ASSERT_EQ(runStarter(number, id, c.flags), 0);
    EXPECT_EQ(startd_->lastState(), c.state);
    std::string said;
    for (const auto& r : startd_->received())
      if (r.number == 63) said = r.message;
    if (c.message)
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
    else
      EXPECT_EQ(readFile(work_ + "/out.txt"), "job " + std::to_string(number) + " step 0\n");
    EXPECT_EQ(readFile(staged), c.bytes);
    EXPECT_NE(access((staged + ".tmp").c_str(), F_OK), 0) << "the new copy is removed";
  }
}

// A checkpointable step stages where the job says: in a directory of its own below the
// staging directory, made as the user, or in the staging directory itself, which must be
// there; without staging it runs its program as named.
TEST_F(Staging, ACheckpointableStepStagesWhereItsJobSays) {
  std::string id;
  const int number = startStep(id);
  ASSERT_GT(number, 0);
  const std::string stage = work_ + "/stage", asNamed = work_ + "/named";
  ASSERT_EQ(mkdir(stage.c_str(), 0700), 0);
  ASSERT_EQ(chown(stage.c_str(), uid_, gid_), 0);
  std::ofstream(asNamed) << "#!/bin/sh\necho as named\n";
  ASSERT_EQ(chmod(asNamed.c_str(), 0755), 0);
  const std::string output = "job " + std::to_string(number) + " step 0\n";
  const struct {
    const char* what;
    int mode;
    std::string dir;
    std::string staged;  // empty: nothing staged
    int state;
    std::string said;    // the program's output, or the refusal
  } cases[] = {
      {"below the execute directory", StepVars::STAGE_SUBDIR, "", exec_ + "/" + id + "/prog",
       Status::COMPLETED, output},
      {"below the job's directory", StepVars::STAGE_SUBDIR, stage, stage + "/" + id + "/prog",
       Status::COMPLETED, output},
      {"in the job's directory", StepVars::STAGE_DIR, stage, stage + "/prog", Status::COMPLETED,
       output},
      {"in a directory that is not there", StepVars::STAGE_DIR, work_ + "/missing", "",
       Status::REJECTED, "Cannot chdir to run directory, " + work_ + "/missing"},
      {"nothing staged", StepVars::STAGE_NONE, "", "", Status::COMPLETED, "as named\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((work_ + "/out.txt").c_str());
    if (system(("rm -rf " + exec_ + "/" + id + " " + stage + "/" + id + " " + stage + "/prog")
                   .c_str()) != 0) {
    }
    ASSERT_EQ(runStarter(number, id, 0, [&](Job&, Step& step) {
                StepVars& v = step.stepVars();
                v.checkpoint = StepVars::CKPT_YES;
                v.stagingMode = c.mode;
                v.rare.make().stagingDir = c.dir.c_str();
                UiLink<Node>* nl = nullptr;
                ContextList<Task>::cursor_t tl = nullptr;
                step.getFirstNode(nl)->tasks.list.next(tl)->program.make().executable =
                    c.mode == StepVars::STAGE_NONE ? asNamed.c_str() : "/nonexistent/prog";
              }),
              0);
    EXPECT_EQ(startd_->lastState(), c.state);
    if (c.state == Status::COMPLETED) {
      EXPECT_EQ(readFile(work_ + "/out.txt"), c.said);
    } else {
      std::string said;
      for (const auto& r : startd_->received())
        if (r.number == 63) said = r.message;
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    if (!c.staged.empty()) {
      struct stat st;
      ASSERT_EQ(lstat(c.staged.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, uid_);
      EXPECT_EQ(readFile(c.staged), exeBytes(number, 0));
      // The directory made for it is the user's.
      const std::string dir = c.staged.substr(0, c.staged.rfind('/'));
      ASSERT_EQ(lstat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, uid_);
    }
  }
  EXPECT_NE(access((work_ + "/missing").c_str(), F_OK), 0) << "a staging directory was made";
}

// A credential the job queue daemon keeps is fetched (81) before anything is staged; a
// daemon that does not answer for the step ends it.
TEST_F(Staging, ACredentialKeptByTheJobQueueDaemonIsFetchedFirst) {
  std::string id;
  const int number = startStep(id);
  ASSERT_GT(number, 0);
  auto fetching = [](Job& j, Step&) { j.credential().flags = Credential::FETCH_FROM_SCHEDD; };
  ASSERT_EQ(runStarter(number, id, 0, fetching), 0);
  EXPECT_EQ(startd_->lastState(), Status::COMPLETED);
  EXPECT_NE(readFile(starterLog()).find(id + " Received credentials."), std::string::npos);
  EXPECT_EQ(readFile(work_ + "/out.txt"), "job " + std::to_string(number) + " step 0\n");

  const std::string unknown = scheddHost + "." + std::to_string(number) + ".7";
  ASSERT_EQ(runStarter(number, unknown, 0, fetching), 0);
  EXPECT_EQ(startd_->lastState(), Status::REJECTED);
  std::string said;
  for (const auto& r : startd_->received())
    if (r.number == 63) said = r.message;
  EXPECT_NE(said.find("Cannot get user credentials from Schedd."), std::string::npos) << said;
  EXPECT_TRUE(daemon->waitOutput("SEND_CREDENTIALS: Unable to find step " + unknown, 5));
  EXPECT_NE(access((exec_ + "/" + unknown).c_str(), F_OK), 0) << "staged after all";
}

}  // namespace
