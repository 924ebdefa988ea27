// Job submission at Zorq_schedd as a program: the test submit client asks for a job
// number (30) and sends the job (34) with its files, the daemon stores and spools it, answers
// and announces it to a fake negotiator (7); after a restart it rebuilds its queue from the
// store, and JobCheck (72) answers for the queued jobs. Refused jobs leave nothing behind, and
// a daemon killed at random moments of a burst of submissions keeps every job it confirmed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "tests/support/PowerLoss.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

// 72: the answer; -9 when none came. Without a time the request carries only the id.
int jobCheck(int port, const std::string& id, int64_t when, bool with_time = true) {
  SocketConnection* c = connectTcp(port);
  if (c == nullptr) return -9;
  ZqStream s(c);
  if (!sendHeader(s, 72, true)) return -9;
  s.encode();
  string sid(id.c_str());
  int t = static_cast<int>(when);
  if (!s.route(sid) || (with_time && !s.route(t)) || !s.endofrecord(1)) return -9;
  s.decode();
  int answer = -9;
  return s.route(answer) ? answer : -9;
}

class JobArrival : public ScheddFixture {
 protected:
  void start(const std::string& extra = "") {
    ScheddFixture::start(extra);
    host = getJobId(port).first;
    ASSERT_FALSE(host.empty());
  }
  // A job of a fresh number.
  JobSpec next() {
    auto [host, number] = getJobId(port);
    JobSpec spec;
    spec.host = host;
    spec.number = number;
    return spec;
  }
  std::string jobId(int number) { return host + "." + std::to_string(number); }
  // The jobs of the store, by id, each with how often it is stored (the daemon stopped).
  std::map<std::string, int> storedJobs() {
    std::map<std::string, int> ids;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    for (Job* j : q.scan_all()) {
      ++ids[j->name.data()];
      j->rel_ref("test");
    }
    return ids;
  }
  std::string spoolFile(int key, const std::string& kind) {
    char buf[64];
    snprintf(buf, sizeof buf, "/job%06d.", key);
    return spool + buf + kind;
  }
  unsigned mode(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  // How often the daemon has logged text so far.
  size_t occurrences(const std::string& text) {
    const std::string out = daemon->output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  std::mutex m;
  std::map<std::string, std::vector<std::string>> announced;  // job id -> its step ids
  // Announcements still to be answered 0, as a negotiator that counts the daemon down does.
  int refusals = 0;
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    if ((h.route_flag & 0xFFFFFF) != 7) return;
    Element* e = nullptr;
    Element* ending = nullptr;
    int value = 0;
    const bool ended = Element::route_decode(s, e) && Element::route_decode(s, ending) &&
                       ending != nullptr && ending->type() == KIND_Integer &&
                       ending->to_int(value) && value == 9;
    Element::free_elem(ending);
    if (!ended) {
      Element::free_elem(e);
      return;
    }
    int ack = 1;
    if (Job* j = dynamic_cast<Job*>(e)) {
      std::vector<std::string> steps;
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
        steps.push_back(st->id().data());
      std::lock_guard<std::mutex> g(m);
      if (refusals > 0) {
        --refusals;
        ack = 0;
      } else {
        announced[j->name.data()] = steps;
      }
    }
    Element::free_elem(e);
    s.encode();
    if (s.route(ack)) s.endofrecord(1);
  }
  std::string host;
};

TEST_F(JobArrival, JobIsNumberedStoredSpooledAnsweredAndAnnounced) {
  start();
  JobSpec spec = next();
  const int number = spec.number;
  ASSERT_GT(number, 0);
  EXPECT_EQ(getJobId(port).second, number + 1) << "numbers are not handed out twice";
  spec.steps = 2;
  Job* job = makeJob(spec);
  Submit r = submit(port, job, "# @ job_name = two\n# @ queue\n# @ queue\n");
  EXPECT_EQ(r.first, 1);
  EXPECT_EQ(r.second, 1);
  const std::string id = jobId(number);
  for (int n = 0; n < 2; ++n) {
    std::string exe = spoolFile(number, "ickpt." + std::to_string(n));
    EXPECT_EQ(readFile(exe), exeBytes(number, n));
    EXPECT_EQ(mode(exe), 0700u);
    EXPECT_FALSE(exists(exe + ".tmp"));
  }
  EXPECT_EQ(readFile(spoolFile(number, "jcf")), "# @ job_name = two\n# @ queue\n# @ queue\n");
  EXPECT_EQ(mode(spoolFile(number, "jcf")), 0700u);

  ASSERT_TRUE(negotiator->waitReceived(7, 20));
  ASSERT_TRUE(within(10, [&] {
    std::lock_guard<std::mutex> g(m);
    return announced.count(id) == 1;
  }));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(announced[id], (std::vector<std::string>{id + ".0", id + ".1"}));
  }

  // JobCheck: the submission second, one second off, an unknown id, a request without time.
  EXPECT_EQ(jobCheck(port, id, spec.queueDate), 0);
  EXPECT_EQ(jobCheck(port, id, spec.queueDate + 1), -1);
  EXPECT_EQ(jobCheck(port, host + ".999999", spec.queueDate), -1);
  EXPECT_EQ(jobCheck(port, id, 0, false), -1);
  // A stranger is told nothing of another's job: the answer of a job that is not there.
  EXPECT_EQ(askAs(cluster, 65534, 65534, [&] { return jobCheck(port, id, spec.queueDate); }), -1);
  EXPECT_TRUE(daemon->waitOutput("JobCheckCmd: nobody (uid 65534) on ", 10));
  EXPECT_TRUE(daemon->waitOutput("JobCheckCmd: found wrong job with id=" + id, 10));
  EXPECT_TRUE(daemon->waitOutput("JobCheckCmd: Cannot find ScheddJob for job " + host + ".999999.", 10));
  EXPECT_TRUE(daemon->waitOutput("JobCheckCmd: Error receiving job submission time from API.", 10));

  // After a restart the job is queued again from the store, with its files.
  stop();
  start();
  EXPECT_TRUE(daemon->waitOutput("doScanQueueJob: Step " + id + ".1 is marked Idle.", 10));
  EXPECT_EQ(jobCheck(port, id, spec.queueDate), 0);
  EXPECT_EQ(readFile(spoolFile(number, "ickpt.1")), exeBytes(number, 1));
  int next = getJobId(port).second;
  EXPECT_GT(next, number + 1) << "the counter survives the restart";
  job->rel_ref("test");
}

// An arrival writes its files under their final names at once: a left-over file or a link
// found there is replaced, never written through, and the job is taken.
TEST_F(JobArrival, AnArrivalReplacesWhatLiesAtItsFileNamesWithoutFollowingALink) {
  start();
  JobSpec spec = next();
  const int number = spec.number;
  ASSERT_GT(number, 0);
  const std::string victim = cluster.dir() + "/victim";
  std::ofstream(victim) << "precious";
  const std::string exe = spoolFile(number, "ickpt.0"), jcf = spoolFile(number, "jcf");
  ASSERT_EQ(symlink(victim.c_str(), exe.c_str()), 0);
  std::ofstream(jcf) << "a left-over of an earlier arrival, longer than the new file";
  Job* job = makeJob(spec);
  EXPECT_EQ(submit(port, job, "# @ queue\n").second, 1);
  job->rel_ref("test");
  EXPECT_EQ(readFile(victim), "precious");
  struct stat st{};
  ASSERT_EQ(lstat(exe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(exe), exeBytes(number, 0));
  EXPECT_EQ(mode(exe), 0700u);
  EXPECT_EQ(readFile(jcf), "# @ queue\n");
  EXPECT_EQ(jobCheck(port, jobId(number), spec.queueDate), 0);
  stop();
}

// The start-up scan of jobs put in the store while the daemon is down: each job enters the
// trees once with its steps in their stored states, a job held twice in the store is taken
// once, and a damaged record is reported and passed over; none of it is removed. (What the
// scan then asks of the execute machines is not built yet: docs/schedd.md.)
TEST_F(JobArrival, RestartScansTheStoredQueueOnce) {
  {
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    JobSpec spec;
    spec.number = 50;
    spec.steps = 3;
    Job* job = makeJob(spec);
    UiLink<Step>* link = nullptr;
    Step* running = job->getFirstJobStep(link);
    Step* done = job->getNextJobStep(link);
    Step* rejected = job->getNextJobStep(link);
    running->state = Step::RUNNING;
    running->dispatchTime = 1700000100;
    done->state = Step::COMPLETED;
    rejected->state = Step::REJECTED;
    for (Step* s : {running, done, rejected}) {
      auto* node = dynamic_cast<ZqMachine*>(Machine::get_machine("node1"));
      ASSERT_NE(node, nullptr);
      s->machines.associations.insert_last(new Step::MachineList::AttributedAssociation(node));
    }
    ASSERT_EQ(q.store(*job, 50), 0);
    ASSERT_EQ(q.store(*job, 51), 0) << "the same job under a second key";
    job->rel_ref("test");
    spec.number = 52;
    spec.steps = 1;
    job = makeJob(spec);
    ASSERT_EQ(q.store(*job, 52), 0);
    job->rel_ref("test");
    ASSERT_EQ(q.SpoolStore::store(JobQueue::clusterKey(53), uint32_t(KIND_Job), "garbage"), 0);
  }
  for (int key : {50, 51, 52})
    for (int n = 0; n < (key == 52 ? 1 : 3); ++n)
      std::ofstream(spoolFile(key, "ickpt." + std::to_string(n))) << exeBytes(key, n);
  start();
  const std::string out = [&] {
    EXPECT_TRUE(daemon->waitOutput("doScanQueueJob: Step localhost.52.0 is marked Idle.", 20));
    return daemon->output();
  }();
  EXPECT_NE(out.find("doScanQueueJob: Step localhost.50.0 is marked Running."), std::string::npos);
  EXPECT_NE(out.find("doScanQueueJob: Step localhost.50.1 is marked Completed."),
            std::string::npos);
  EXPECT_NE(out.find("doScanQueueJob: Step localhost.50.2 is marked Rejected."),
            std::string::npos);
  EXPECT_NE(out.find("Stored job localhost.50 (job queue key 50) is skipped: job localhost.50 is "
                     "already queued."),
            std::string::npos);
  EXPECT_NE(out.find("record 53"), std::string::npos) << "the damaged record is reported";
  size_t first = out.find("is marked Running.");
  EXPECT_EQ(out.find("is marked Running.", first + 1), std::string::npos) << "scanned once";
  EXPECT_EQ(jobCheck(port, "localhost.50", 1700000000), 0);
  EXPECT_EQ(jobCheck(port, "localhost.52", 1700000000), 0);
  // Neither the key of the job's second record nor the damaged record's is taken over, and
  // no number handed out from now on is one of them.
  for (int key : {51, 53}) {
    JobSpec spec = next();
    EXPECT_GT(spec.number, 53);
    Job* job = makeJob(spec);
    job->jobQueueKey = key;
    EXPECT_EQ(submit(port, job).first, 0) << key;
    job->rel_ref("test");
  }
  EXPECT_TRUE(daemon->waitOutput("with job queue key 53 is not numbered by this daemon", 10));
  stop();
  {
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    StoreRecord r;
    EXPECT_EQ(q.SpoolStore::fetch(JobQueue::clusterKey(53), r), 1);
    EXPECT_EQ(r.body, "garbage");
  }
  auto ids = storedJobs();
  EXPECT_EQ(ids["localhost.50"], 2) << "nothing stored is removed";
  EXPECT_EQ(ids["localhost.52"], 1);
}

// Start-up finishes or drops what a crash left half done: a job still marked as arriving (its
// submitter was never told) goes with its files, and a stored job whose executable is gone
// is ended as not run (its step that ran keeps its state), never run.
TEST_F(JobArrival, StartUpDropsArrivingJobsAndEndsJobsWithoutExecutables) {
  {
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    JobSpec spec;
    spec.number = 60;
    Job* job = makeJob(spec);
    ASSERT_EQ(q.markArriving(60), 0);
    ASSERT_EQ(q.store(*job, 60), 0);
    job->rel_ref("test");
    spec.number = 61;
    spec.steps = 2;
    job = makeJob(spec);
    UiLink<Step>* link = nullptr;
    job->getFirstJobStep(link);
    job->getNextJobStep(link)->state = Step::COMPLETED;
    ASSERT_EQ(q.store(*job, 61), 0);
    job->rel_ref("test");
    spec.number = 62;
    spec.steps = 1;
    job = makeJob(spec);
    ASSERT_EQ(q.store(*job, 62), 0);
    job->rel_ref("test");
  }
  auto put = [&](int key, const std::string& kind) {
    std::ofstream(spoolFile(key, kind)) << "x";
  };
  put(60, "ickpt.0");
  put(60, "jcf");
  put(61, "ickpt.0");  // its second executable is missing
  put(62, "ickpt.0");
  start();
  EXPECT_TRUE(daemon->waitOutput("The job under job queue key 60 was still arriving", 10));
  EXPECT_TRUE(daemon->waitOutput("job000061.ickpt.1 of job localhost.61 is missing", 10));
  EXPECT_EQ(jobCheck(port, "localhost.60", 1700000000), -1);
  EXPECT_EQ(jobCheck(port, "localhost.62", 1700000000), 0);
  stop();
  EXPECT_FALSE(exists(spoolFile(60, "ickpt.0")));
  EXPECT_FALSE(exists(spoolFile(60, "jcf")));
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
  EXPECT_TRUE(q.arrivingKeys().empty());
  std::map<std::string, std::vector<int>> states;
  for (Job* j : q.scan_all()) {
    UiLink<Step>* link = nullptr;
    for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
      states[j->name.data()].push_back(st->state);
    j->rel_ref("test");
  }
  EXPECT_EQ(states.count("localhost.60"), 0u);
  // The job without its executable has every step ended (not run, completed): it is
  // terminated at start-up, its files with it.
  EXPECT_EQ(states.count("localhost.61"), 0u);
  EXPECT_FALSE(exists(spoolFile(61, "ickpt.0")));
  EXPECT_EQ(states["localhost.62"], (std::vector<int>{Step::IDLE}));
}

// Refused jobs: each gets the reply 0 with its reason in the log, and what was queued before
// stays as it was.
TEST_F(JobArrival, RefusedJobsLeaveNothingAndTouchNothing) {
  start("SCHEDD_MAX_JOB_STEPS = 2\n");
  JobSpec good = next();
  const int keep = good.number;
  Job* queued = makeJob(good);
  ASSERT_EQ(submit(port, queued).second, 1);

  struct Case {
    const char* what;
    void (*change)(JobSpec&, int keep);
    void (*damage)(Job*, int keep);
    const char* message;
  } cases[] = {
      {"no steps", [](JobSpec& s, int) { s.steps = 0; }, nullptr, "the job has no steps"},
      {"no owner", [](JobSpec& s, int) { s.owner = ""; }, nullptr,
       "the job's credential names no user"},
      {"no job number", nullptr, [](Job* j, int) { j->number = 0; },
       "the job has no id, job number or job queue key"},
      {"huge executable count", [](JobSpec& s, int) { s.executables = 5000; }, nullptr,
       "the job names 5000 executables for 1 steps"},
      {"no executables", [](JobSpec& s, int) { s.executables = 0; }, nullptr,
       "the job names 0 executables for 1 steps"},
      {"unknown class", [](JobSpec& s, int) { s.cls = "nosuch"; }, nullptr,
       "class nosuch of step"},
      {"forged owner", [](JobSpec& s, int) { s.owner = "zqforged"; }, nullptr,
       "the job claims owner zqforged but was sent by user"},
      {"foreign step id", [](JobSpec& s, int) { s.stepIdOverride = "localhost.1.0"; }, nullptr,
       "is not a step of job"},
      {"too many steps", [](JobSpec& s, int) { s.steps = 3; }, nullptr,
       "the job has 3 steps, more than SCHEDD_MAX_JOB_STEPS (2)"},
      {"duplicate job id", [](JobSpec& s, int k) { s.number = k; }, nullptr,
       "was not handed out to user"},
      {"another job's key", nullptr, [](Job* j, int k) { j->jobQueueKey = k; },
       "is not numbered by this daemon"},
      {"a number not handed out yet", [](JobSpec& s, int) { s.number = 900000; }, nullptr,
       "job number 900000 was not handed out to user"},
      {"a step id with an empty suffix", nullptr,
       [](Job* j, int) {
         UiLink<Step>* link = nullptr;
         j->getFirstJobStep(link)->stepId = string(j->name + ".");
       },
       "is not a step of job"},
      {"another host's id", nullptr,
       [](Job* j, int) { j->name = string("otherhost.") + string(j->number); },
       "is not numbered by this daemon"},
      {"duplicate step ids", [](JobSpec& s, int) { s.steps = 2; },
       [](Job* j, int) {
         UiLink<Step>* link = nullptr;
         j->getFirstJobStep(link);
         j->getNextJobStep(link)->stepId = string(j->name + ".0");
       },
       "is a duplicate"},
  };
  for (const Case& c : cases) {
    JobSpec spec = next();
    if (c.change) c.change(spec, keep);
    Job* job = makeJob(spec);
    if (c.damage) c.damage(job, keep);
    Submit r = submit(port, job);
    EXPECT_EQ(r.first, 0) << c.what;
    EXPECT_TRUE(daemon->waitOutput(c.message, 10)) << c.what;
    if (job->number != keep && job->number > 0) {
      EXPECT_EQ(jobCheck(port, job->name.data(), spec.queueDate), -1) << c.what;
    }
    job->rel_ref("test");
  }
  // The daemon goes on, a number handed out is still taken, and the job queued first is
  // untouched.
  JobSpec later = next();
  Job* fine = makeJob(later);
  EXPECT_EQ(submit(port, fine).second, 1);
  fine->rel_ref("test");
  const std::string id = jobId(keep);
  EXPECT_EQ(jobCheck(port, id, good.queueDate), 0);
  EXPECT_EQ(readFile(spoolFile(keep, "ickpt.0")), exeBytes(keep, 0));
  stop();
  auto ids = storedJobs();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[id], 1);
  EXPECT_EQ(ids[jobId(later.number)], 1);
  queued->rel_ref("test");
}

// A job number is taken only from the user it was handed out to: a number that another
// (proven) user asked for is refused to this one.
TEST_F(JobArrival, AJobNumberIsTakenOnlyFromTheUserItWentTo) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's request needs root to switch ids";
  start();
  // The other user must reach the test's MUNGE daemon and the communication directory
  // through the test's own directories.
  const std::string munge = cluster.mungeSocket();
  ASSERT_EQ(chmod(cluster.dir().c_str(), 0711), 0);
  ASSERT_EQ(chmod(munge.substr(0, munge.rfind('/')).c_str(), 0711), 0);
  ASSERT_EQ(chmod(cluster.comm().c_str(), 0711), 0);
  // A job number asked by user nobody, over TCP or on the daemon's local socket (which every
  // user's zqsubmit takes); -9 when none came.
  auto theirNumber = [&](bool local) {
    int fds[2];
    if (pipe(fds) != 0) return -9;
    pid_t pid = fork();
    if (pid < 0) return -9;
    if (pid == 0) {
      close(fds[0]);
      int n = -9;
      if (setgid(65534) == 0 && setuid(65534) == 0) {
        SocketConnection* c =
            local ? connectLocal(cluster.comm() + "/schedd_stream_sun") : connectTcp(port);
        n = getJobIdOn(c, !local).second;
      }
      if (write(fds[1], &n, sizeof n) != sizeof n) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    int n = -9;
    if (read(fds[0], &n, sizeof n) != ssize_t(sizeof n)) n = -9;
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return n;
  };
  EXPECT_GT(theirNumber(true), 0) << "an ordinary user cannot use the local socket";
  const int theirs = theirNumber(false);
  if (theirs <= 0) GTEST_SKIP() << "the other user could not ask for a job number";
  JobSpec spec;
  spec.host = host;
  spec.number = theirs;
  Job* job = makeJob(spec);
  EXPECT_EQ(submit(port, job).first, 0);
  EXPECT_TRUE(daemon->waitOutput("job number " + std::to_string(theirs) +
                                     " was not handed out to user " + me(),
                                 10));
  job->rel_ref("test");
  EXPECT_EQ(jobCheck(port, jobId(theirs), spec.queueDate), -1);
}

// An announcement the negotiator refuses is not taken as told: it is sent again.
TEST_F(JobArrival, ARefusedAnnouncementIsSentAgain) {
  {
    std::lock_guard<std::mutex> g(m);
    refusals = 1;
  }
  start();
  JobSpec spec = next();
  Job* job = makeJob(spec);
  ASSERT_EQ(submit(port, job).second, 1);
  const std::string id = jobId(spec.number);
  EXPECT_TRUE(daemon->waitOutput(
      "JOB_NEW: Job " + id + " was refused by central manager (answer 0). Will retry.", 20));
  EXPECT_TRUE(within(20, [&] {
    std::lock_guard<std::mutex> g(m);
    return announced.count(id) == 1;
  }));
  std::vector<int> got = negotiator->received();
  EXPECT_EQ(std::count(got.begin(), got.end(), 7), 2);
  job->rel_ref("test");
}

// Credentials this build cannot take in: the batch job is kept, on user hold, and announced.
TEST_F(JobArrival, OfferedCredentialsPutTheJobOnUserHold) {
  start();
  JobSpec spec = next();
  spec.steps = 2;
  Job* job = makeJob(spec);
  EXPECT_EQ(submit(port, job, "", 1).second, 1);
  EXPECT_TRUE(daemon->waitOutput("Job will be placed on User Hold.", 10));
  ASSERT_TRUE(negotiator->waitReceived(7, 20));
  stop();
  JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
  std::vector<Job*> stored = q.scan_all();
  ASSERT_EQ(stored.size(), 1u);
  UiLink<Step>* link = nullptr;
  int held = 0;
  for (Step* s = stored[0]->getFirstJobStep(link); s; s = stored[0]->getNextJobStep(link))
    held += (s->flags & Step::USER_HOLD) != 0;
  EXPECT_EQ(held, 2);
  EXPECT_FALSE(exists(spoolFile(spec.number, "jcf"))) << "no job command file was sent";
  stored[0]->rel_ref("test");
  job->rel_ref("test");
}

// A submitter that trickles its executable holds no lock meanwhile: another user's GetJobid is
// answered while the file is half sent, and the job still arrives whole once the rest comes.
TEST_F(JobArrival, ASubmitterTricklingItsExecutableKeepsNobodyWaiting) {
  start();
  JobSpec spec = next();
  Job* job = makeJob(spec);
  SocketConnection* conn = connectTcp(port);
  ASSERT_NE(conn, nullptr);
  ZqStream s(conn);
  s.setTimeout(60);
  ASSERT_EQ(openArrival(s, job), 1);
  // The executable's record as the stream would send it, written in two parts.
  const std::string exe = exeBytes(spec.number, 0);
  std::vector<char> record;
  {
    auto* mem = new MemoryConnection;
    ZqStream r(mem);
    r.encode();
    ASSERT_TRUE(SpoolFileTransfer::send(r, "a.out", exe.data(), int64_t(exe.size())));
    ASSERT_TRUE(r.endofrecord(1));
    record = mem->written();
  }
  const int half = static_cast<int>(record.size() / 2);
  ASSERT_EQ(conn->write(record.data(), half), half);
  std::atomic<int> number{-100};
  std::thread other([&] { number = getJobId(port).second; });
  EXPECT_TRUE(within(10, [&] { return number.load() != -100; }))
      << "GetJobid waited for the submitter's executable";
  const int rest = static_cast<int>(record.size()) - half;
  ASSERT_EQ(conn->write(record.data() + half, rest), rest);
  other.join();
  EXPECT_GT(number.load(), spec.number);
  int flag = 0;
  s.encode();
  ASSERT_TRUE(s.route(flag) && s.endofrecord(1));
  s.decode();
  int second = -9;
  ASSERT_TRUE(s.skiprecord() && s.route(second));
  EXPECT_EQ(second, 1);
  int creds = 0;
  s.encode();
  EXPECT_TRUE(s.route(creds) && s.endofrecord(1));
  EXPECT_EQ(readFile(spoolFile(spec.number, "ickpt.0")), exe);
  job->rel_ref("test");
}

// A job between its first reply and its commit (its files not yet sent) is seen by nothing:
// not by a query, not by the central manager's resynchronisation (25), not by a job check,
// and a start order finds no step to start; once the arrival is committed each sees it.
TEST_F(JobArrival, AJobStillArrivingIsSeenByNoQueryResynchronisationOrOrder) {
  start();
  JobSpec spec = next();
  Job* job = makeJob(spec);
  const std::string id = jobId(spec.number);
  auto listed = [&](const std::vector<std::string>& jobs) {
    return std::find(jobs.begin(), jobs.end(), id + ":0,") != jobs.end();
  };
  struct Viewer {
    const char* what;
    std::function<bool()> sees;
  } viewers[] = {
      {"a query of every job (31)",
       [&] {
         QueryParms q;
         q.flags = QueryParms::QUERY_ALL;
         return listed(queryJobs(port, q));
       }},
      {"the central manager's resynchronisation (25)",
       [&] { return listed(sendAllJobs(connectTcp(port))); }},
      {"a job check (72)", [&] { return jobCheck(port, id, spec.queueDate) == 0; }},
  };
  SocketConnection* conn = connectTcp(port);
  ASSERT_NE(conn, nullptr);
  ZqStream s(conn);
  s.setTimeout(60);
  ASSERT_EQ(openArrival(s, job), 1);
  for (const Viewer& v : viewers) EXPECT_FALSE(v.sees()) << v.what << " sees a job still arriving";
  UiLink<Step>* link = nullptr;
  EXPECT_EQ(sendStartOrder(port, job->getFirstJobStep(link), {host}), -1)
      << "a start order was taken for a step whose executable has not arrived";
  EXPECT_TRUE(daemon->waitOutput("JOB_START:  Step " + id + ".0 cannot be found in Schedd.", 10));
  EXPECT_EQ(occurrences("ZQ: Step " + id + ".0: state change"), 0u);

  EXPECT_EQ(finishArrival(s, job), 1);
  for (const Viewer& v : viewers) EXPECT_TRUE(v.sees()) << v.what << " misses the job";
  EXPECT_EQ(occurrences("ZQ: Step " + id + ".0: state change"), 0u);
  job->rel_ref("test");
}

// A job whose third file is wrong is refused after its first reply, and its spool files,
// temporary files and store record go again; the daemon goes on.
TEST_F(JobArrival, JobWhoseFilesAreWrongIsRemovedAgain) {
  start("SCHEDD_MAX_JOB_SPOOL_MB = 1\n");
  struct Case {
    const char* what;
    int64_t announced;  // the third file's size
    size_t chunk;       // the one chunk sent of it (0: none, the connection ends)
    const char* message;
  } cases[] = {
      {"a size that is a lie", int64_t(1) << 40, 0, "bytes is refused (at most"},
      {"a chunk larger than the file", 10, 20, "a chunk is larger than the file or 64 KiB"},
      {"a chunk above 64 KiB", 512 * 1024, 64 * 1024 + 1,
       "a chunk is larger than the file or 64 KiB"},
      {"beyond the job's spool bound", 2 << 20, 0, "would exceed SCHEDD_MAX_JOB_SPOOL_MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobSpec spec = next();
    spec.steps = 3;
    Job* job = makeJob(spec);
    const size_t said = occurrences(c.message);
    {
      SocketConnection* conn = connectTcp(port);
      ASSERT_NE(conn, nullptr);
      ZqStream s(conn);
      ASSERT_EQ(openArrival(s, job), 1);
      for (int n = 0; n < 2; ++n) {
        std::string b = exeBytes(spec.number, n);
        s.encode();
        ASSERT_TRUE(SpoolFileTransfer::send(s, "a.out", b.data(), int64_t(b.size())));
        s.endofrecord(1);
      }
      s.encode();
      string name("a.out");
      int64_t size = c.announced;
      s.route(name);
      s.route(size);
      if (c.chunk > 0) {
        std::string bytes(c.chunk, 'x');
        datum d{bytes.data(), int(bytes.size())};
        s.route(&d);
      }
      s.endofrecord(1);
      s.decode();
      int second = -9;
      s.skiprecord();
      s.route(second);
      EXPECT_NE(second, 1);
    }
    EXPECT_TRUE(within(10, [&] { return occurrences(c.message) > said; }));
    for (int n = 0; n < 3; ++n) {
      EXPECT_FALSE(exists(spoolFile(spec.number, "ickpt." + std::to_string(n))));
      EXPECT_FALSE(exists(spoolFile(spec.number, "ickpt." + std::to_string(n) + ".tmp")));
    }
    EXPECT_EQ(jobCheck(port, job->name.data(), spec.queueDate), -1);
    job->rel_ref("test");
  }
  // A job within the bounds is still taken.
  JobSpec spec = next();
  Job* job = makeJob(spec);
  EXPECT_EQ(submit(port, job).second, 1);
  job->rel_ref("test");
  stop();
  auto ids = storedJobs();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.count(jobId(spec.number)), 1u);
}

// A committed job stays when the last answer cannot be sent: the daemon is held at the
// journal's sync (the commit), the submitter resets its connection meanwhile, and the daemon
// then goes on and finds it gone. The job is queued, announced and stored, once.
TEST_F(JobArrival, ACommittedJobWhoseLastAnswerCannotBeSentIsKept) {
  if (PowerLossDisk::shim().empty()) GTEST_SKIP() << "the power-loss shim was not built";
  PowerLossDisk disk(spool, cluster.dir() + "/shadow");
  const size_t startup = startupSyncs(disk);
  ASSERT_GT(startup, 0u);
  ASSERT_TRUE(launchOnDisk(disk, 0, long(startup) + 1));
  JobSpec spec = next();
  ASSERT_GT(spec.number, 0);
  Job* job = makeJob(spec);
  const std::string id = job->name.data();
  SocketConnection* c = connectTcp(port);
  ASSERT_NE(c, nullptr);
  {
    ZqStream s(c);
    s.setTimeout(20);
    ASSERT_EQ(openArrival(s, job), 1);
    // Everything but the reading of the last answer.
    std::string bytes = exeBytes(spec.number, 0);
    s.encode();
    ASSERT_TRUE(SpoolFileTransfer::send(s, "a.out", bytes.data(), int64_t(bytes.size())) &&
                s.endofrecord(1));
    int flag = 1;
    const std::string jcf = "# @ queue\n";
    s.encode();
    ASSERT_TRUE(s.route(flag) && s.endofrecord(1));
    s.encode();
    ASSERT_TRUE(SpoolFileTransfer::send(s, "job.cmd", jcf.data(), int64_t(jcf.size())) &&
                s.endofrecord(1));
    auto stopped = [&] {
      const std::string st = readFile("/proc/" + std::to_string(daemon->pid()) + "/stat");
      const size_t close = st.rfind(')');
      return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'T';
    };
    ASSERT_TRUE(within(20, stopped)) << "the daemon did not reach the commit";
    // A reset, not an orderly close: the daemon's answer then fails.
    struct linger now{1, 0};
    setsockopt(c->get_fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  job->rel_ref("test");
  ASSERT_TRUE(daemon->signal(SIGCONT));
  EXPECT_TRUE(within(20, [&] {
    std::lock_guard<std::mutex> g(m);
    return announced.count(id) == 1;
  })) << id << " was not announced";
  EXPECT_EQ(jobCheck(port, id, 1700000000), 0) << id;
  stop();
  EXPECT_EQ(storedJobs(), (std::map<std::string, int>{{id, 1}}));
  EXPECT_EQ(readFile(spoolFile(spec.number, "ickpt.0")), exeBytes(spec.number, 0));
}

// A submitter waits for one sync, the journal's, which holds the job and the bytes of its
// small files; the files' own durability waits, and the files of many jobs are made durable
// together (at the latest at a stop) by one sync of the spool's file system, none of them
// synced on its own.
TEST_F(JobArrival, ASubmissionWaitsForTheJournalAloneAndItsFilesAreSyncedInABatch) {
  if (PowerLossDisk::shim().empty()) GTEST_SKIP() << "the power-loss shim was not built";
  PowerLossDisk disk(spool, cluster.dir() + "/shadow");
  const std::string jcf = "# @ queue\n";
  ASSERT_TRUE(launchOnDisk(disk));
  size_t seen = disk.syncs().size();
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> numbers;
  for (int i = 0; i < 3; ++i) {
    JobSpec spec = next();
    ASSERT_GT(spec.number, 0);
    Job* job = makeJob(spec);
    EXPECT_EQ(submit(port, job, jcf).second, 1);
    job->rel_ref("test");
    numbers.push_back(spec.number);
    const auto syncs = disk.syncs();
    // The batch is due 5 s after its first job at the latest: a machine this slow says
    // nothing about the syncs of one submission.
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(4))
      GTEST_SKIP() << "the submissions took more than 4 s";
    ASSERT_EQ(syncs.size(), seen + 1) << "submission " << i << " made another sync than the "
                                      << "journal's: " << syncs.back();
    EXPECT_NE(syncs.back().find("/job_queue.dir"), std::string::npos) << syncs.back();
    seen = syncs.size();
  }
  stop();
  const auto syncs = disk.syncs();
  size_t whole = 0, own = 0;
  for (size_t i = seen; i < syncs.size(); ++i) {
    whole += syncs[i].find(" syncfs ") != std::string::npos;
    own += syncs[i].find(spool + "/job0") != std::string::npos;
  }
  EXPECT_EQ(whole, 1u) << "one sync of the file system for the batch";
  EXPECT_EQ(own, 0u) << "a spool file synced on its own";
  if (HasFailure())
    for (auto& l : syncs) fprintf(stderr, "%s\n", l.c_str());
  // That one sync is what keeps the files: the copies are gone from the journal.
  disk.powerLoss();
  start();
  stop();
  EXPECT_EQ(storedJobs().size(), numbers.size());
  for (int number : numbers) {
    EXPECT_EQ(readFile(spoolFile(number, "ickpt.0")), exeBytes(number, 0)) << number;
    EXPECT_EQ(readFile(spoolFile(number, "jcf")), jcf) << number;
  }
}

// The journal keeps the bytes of a job's small spool files until the files themselves are
// synced, so a job whose files a crash or a power loss took or cut short is whole again
// after a start-up; files synced at a stop outlive a power loss after it.
TEST_F(JobArrival, AJobWhoseSpoolFilesAreLostOrCutShortIsWholeAfterStartUp) {
  if (PowerLossDisk::shim().empty()) GTEST_SKIP() << "the power-loss shim was not built";
  PowerLossDisk disk(spool, cluster.dir() + "/shadow");
  const std::string jcf = "# @ queue\n# a comment to cut short\n";
  const size_t startup = startupSyncs(disk);
  ASSERT_GT(startup, 0u);
  enum class End { KilledAtTheBatch, KilledAndCut, Stopped };
  struct Case {
    const char* what;
    End end;
    bool power;  // a power loss after the end
  } cases[] = {
      {"a power loss before the files' own syncs", End::KilledAtTheBatch, true},
      {"a crash that left the files cut short", End::KilledAndCut, false},
      {"a power loss after a stop", End::Stopped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Killed at the sync after the job's commit: the first of its files' own.
    const long kill_at = c.end == End::KilledAtTheBatch ? long(startup) + 2 : 0;
    ASSERT_TRUE(launchOnDisk(disk, kill_at));
    const JobSpec spec = next();
    const int number = spec.number;
    ASSERT_GT(number, 0);
    Job* job = makeJob(spec);
    const Submit r = submit(port, job, jcf);
    const std::string id = job->name.data();
    job->rel_ref("test");
    ASSERT_EQ(r.second, 1) << "not confirmed";
    const std::string exe = spoolFile(number, "ickpt.0"), file = spoolFile(number, "jcf");
    switch (c.end) {
      case End::KilledAtTheBatch: {
        // A stop brings the batch's syncs forward.
        ASSERT_TRUE(daemon->signal(SIGTERM));
        const int status = daemon->waitExit(20);
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << "the daemon was not killed";
        const auto syncs = disk.syncs();
        ASSERT_EQ(syncs.size(), startup + 2);
        EXPECT_NE(syncs[startup].find("/job_queue.dir"), std::string::npos) << syncs[startup];
        EXPECT_NE(syncs.back().find(" syncfs "), std::string::npos) << syncs.back();
        break;
      }
      case End::KilledAndCut: {
        ASSERT_TRUE(daemon->signal(SIGKILL));
        ASSERT_NE(daemon->waitExit(20), -1);
        ASSERT_EQ(truncate(exe.c_str(), off_t(exeBytes(number, 0).size() / 2)), 0);
        ASSERT_EQ(truncate(file.c_str(), 0), 0);
        break;
      }
      case End::Stopped:
        stop();
        break;
    }
    if (c.power) disk.powerLoss();
    if (c.end == End::KilledAtTheBatch) { EXPECT_FALSE(exists(file)) << "the power loss took the file"; }
    start();
    EXPECT_EQ(jobCheck(port, id, 1700000000), 0) << id;
    stop();
    EXPECT_EQ(storedJobs(), (std::map<std::string, int>{{id, 1}}));
    EXPECT_EQ(readFile(exe), exeBytes(number, 0));
    EXPECT_EQ(readFile(file), jcf);
    EXPECT_EQ(mode(exe), 0700u);
  }
}

// After a crash (the page cache kept what was written) the files of jobs whose copies the
// journal still holds are whole: start-up makes them durable with one sync of the file
// system instead of writing each again with a sync of its own, so that a power loss after
// that start-up still finds them.
TEST_F(JobArrival, SpoolFilesACrashLeftWholeAreSyncedOnceNotWrittenAgain) {
  if (PowerLossDisk::shim().empty()) GTEST_SKIP() << "the power-loss shim was not built";
  PowerLossDisk disk(spool, cluster.dir() + "/shadow");
  const size_t startup = startupSyncs(disk);
  ASSERT_GT(startup, 0u);
  // Killed at the first of the batch's own syncs, after the job's commit: the journal still
  // holds the copies, the page cache the files.
  ASSERT_TRUE(launchOnDisk(disk, long(startup) + 2));
  const JobSpec spec = next();
  ASSERT_GT(spec.number, 0);
  Job* job = makeJob(spec);
  const std::string jcf = "# @ queue\n# kept whole by the page cache\n";
  ASSERT_EQ(submit(port, job, jcf).second, 1) << "not confirmed";
  const std::string id = job->name.data();
  job->rel_ref("test");
  ASSERT_TRUE(daemon->signal(SIGTERM));  // brings the batch's syncs forward
  const int status = daemon->waitExit(20);
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << "the daemon was not killed";
  const std::string exe = spoolFile(spec.number, "ickpt.0"), file = spoolFile(spec.number, "jcf");
  std::map<std::string, ino_t> inodes;
  for (const std::string& path : {exe, file}) {
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    inodes[path] = st.st_ino;
  }
  const size_t before = disk.syncs().size();
  ASSERT_TRUE(launch("", [&] { disk.arm(0); }));
  disk.disarm();
  EXPECT_EQ(jobCheck(port, id, 1700000000), 0) << id;
  const auto syncs = disk.syncs();
  size_t whole = 0, own = 0;
  for (size_t i = before; i < syncs.size(); ++i) {
    whole += syncs[i].find(" syncfs ") != std::string::npos;
    own += syncs[i].find(exe) != std::string::npos || syncs[i].find(file) != std::string::npos;
  }
  EXPECT_EQ(whole, 1u) << "one sync of the file system for the replayed copies";
  EXPECT_EQ(own, 0u) << "a spool file synced on its own";
  for (auto& [path, ino] : inodes) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_ino, ino) << path << " was written again";
  }
  // The copies are gone from the journal now: only that one sync keeps the files.
  ASSERT_TRUE(daemon->signal(SIGKILL));
  ASSERT_NE(daemon->waitExit(20), -1);
  disk.powerLoss();
  start();
  EXPECT_EQ(jobCheck(port, id, 1700000000), 0) << id;
  stop();
  EXPECT_EQ(readFile(exe), exeBytes(spec.number, 0));
  EXPECT_EQ(readFile(file), jcf);
  EXPECT_EQ(mode(exe), 0700u);
}

// Two submissions while the daemon is killed at each of its syncs in turn (SIGKILL before the
// sync is made), once as a crash, where the page cache survives, and once as a power loss,
// where only what was synced does (the preloaded disk model). After a restart every job
// answered "submitted" is queued exactly once with its files whole, and nothing else is: no
// unconfirmed job, no file of one. A crash may leave the job in flight confirmed on disk but
// unanswered (the kill fell between its last sync and its reply), never half there.
TEST_F(JobArrival, KilledAtEachSyncKeepsExactlyTheConfirmedJobs) {
  if (PowerLossDisk::shim().empty()) GTEST_SKIP() << "the power-loss shim was not built";
  PowerLossDisk disk(spool, cluster.dir() + "/shadow");
  const std::string jcf = "# @ queue\n";
  struct Sent {
    std::string id;
    int number;
    bool confirmed;
  };
  // Runs the daemon with the model armed and submits two jobs while it lives.
  size_t startup = 0;  // the syncs of start-up, which no submission is in flight for
  auto run = [&](long kill_at, std::vector<Sent>& sent) {
    const bool up = launchOnDisk(disk, kill_at);
    if (kill_at == 0) startup = disk.syncs().size();
    for (int i = 0; i < 2 && up; ++i) {
      auto [h, number] = getJobId(port);
      if (number <= 0) break;
      JobSpec spec;
      spec.host = h;
      spec.number = number;
      Job* job = makeJob(spec);
      sent.push_back({job->name.data(), number, submit(port, job, jcf).second == 1});
      job->rel_ref("test");
      if (!sent.back().confirmed) break;
    }
  };
  std::vector<Sent> probe;
  run(0, probe);
  const size_t total = disk.syncs().size();
  ASSERT_EQ(probe.size(), 2u);
  ASSERT_TRUE(probe[0].confirmed && probe[1].confirmed);
  stop();
  ASSERT_GT(total, startup);

  for (bool power : {false, true}) {
    for (size_t at = startup + 1; at <= total; ++at) {
      SCOPED_TRACE((power ? "power loss at sync " : "crash at sync ") + std::to_string(at));
      std::vector<Sent> sent;
      run(long(at), sent);
      const int status = daemon->waitExit(20);
      ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << "the daemon was not killed";
      if (power) disk.powerLoss();
      start();
      for (const Sent& j : sent) {
        if (!j.confirmed) continue;
        EXPECT_EQ(jobCheck(port, j.id, 1700000000), 0) << j.id;
      }
      stop();
      auto ids = storedJobs();
      std::set<std::string> expected;
      for (const Sent& j : sent) {
        const bool in_flight = !power && !j.confirmed && ids.count(j.id);
        if (!j.confirmed && !in_flight) {
          EXPECT_EQ(ids.count(j.id), 0u) << j.id << " was never confirmed";
          continue;
        }
        expected.insert(j.id);
        EXPECT_EQ(ids[j.id], 1) << j.id;
        EXPECT_EQ(readFile(spoolFile(j.number, "ickpt.0")), exeBytes(j.number, 0)) << j.id;
        EXPECT_EQ(readFile(spoolFile(j.number, "jcf")), jcf) << j.id;
      }
      for (auto& [id, n] : ids) EXPECT_EQ(expected.count(id), 1u) << id << " is stored";
      // No file of a job that is not queued is left behind.
      DIR* d = opendir(spool.c_str());
      ASSERT_NE(d, nullptr);
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("job", 0) != 0 || name.rfind("job_queue", 0) == 0) continue;
        int key = atoi(name.c_str() + 3);
        bool owned = false;
        for (const Sent& j : sent) owned = owned || (j.number == key && expected.count(j.id));
        EXPECT_TRUE(owned) << name;
      }
      closedir(d);
      if (HasFailure()) {
        for (auto& l : disk.syncs()) fprintf(stderr, "%s\n", l.c_str());
        return;
      }
    }
  }
}

}  // namespace
