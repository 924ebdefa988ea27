// Notices to an interactive job's API process at Zorq_schedd as a program: the test plays the
// central manager (orders over real sockets) and the API process (a listener on loopback that
// proves itself like every receiver). Each step that the central manager cannot run reaches
// the API process as a step event (29) with the job id, the step id and the step in its Not
// Run state; a batch job's steps send nothing; a notice nobody takes is tried three times and
// then dropped.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "lib/model/StepEvent.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/net/Socket.h"

using namespace zqtest;

namespace {

struct Notice {
  unsigned qualifiers;  // top byte of the route flag
  std::string job, step;
  int state;
};

class APINotify : public ScheddFixture {
 protected:
  APINotify() { debug = "D_SCHEDD D_SPOOL"; }
  void start() { ScheddFixture::start("MAIL_FILE = " + cluster.dir() + "/mail\n"); }
  // 34 for a job of steps steps, interactive or not, whose API process listens on apiPort;
  // the job id. An interactive job sends no files, only the credentials' offer.
  // With keep, the job record is kept in kept (for a start order); stepFlags go on every step.
  std::string submitJob(int steps, bool interactive, int apiPort, int stepFlags = 0,
                        Job** keep = nullptr) {
    auto [host, number] = getJobId(port);
    JobSpec spec;
    spec.host = host;
    spec.number = number;
    spec.steps = steps;
    Job* job = makeJob(spec);
    job->submitHost = "localhost";
    job->apiPort = apiPort;
    UiLink<Step>* sl = nullptr;
    for (Step* st = job->getFirstJobStep(sl); st; st = job->getNextJobStep(sl)) st->flags |= stepFlags;
    const std::string id = job->name.data();
    if (!interactive) {
      Submit r = submit(port, job);
      EXPECT_EQ(r.second, 1);
    } else {
      job->interactive = 1;
      job->executables.clear();
      SocketConnection* c = connectTcp(port);
      EXPECT_NE(c, nullptr);
      if (c != nullptr) {
        ZqStream s(c);
        s.setTimeout(10);
        Element* e = job;
        int first = -9, none = 0;
        EXPECT_TRUE(sendHeader(s, 34, true) && (s.encode(), Element::route_element(s, e)) &&
                    s.endofrecord(1) && (s.decode(), s.route(first)));
        EXPECT_EQ(first, 1);
        s.encode();
        EXPECT_TRUE(s.route(none) && s.endofrecord(1));
      }
    }
    if (keep)
      *keep = job;
    else
      job->rel_ref("test");
    // Taken in whole once it is queued to the central manager.
    EXPECT_TRUE(daemon->waitOutput("JOB_NEW: Job " + id + " queued to CM.", 10));
    return id;
  }
  // 65 for the step; the answer.
  int notRun(const std::string& step, const std::string& why) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(10);
    string id(step.c_str()), text(why.c_str());
    int answer = -9;
    if (!sendHeader(s, 65, true) || (s.encode(), !s.route(id)) || !s.route(text) ||
        !s.endofrecord(1) || (s.decode(), !s.route(answer)))
      return -9;
    return answer;
  }
  // 89 from the API process: complete the job of step (any submission time); the answer.
  int completeJob(const std::string& step) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return -9;
    ZqStream s(c);
    s.setTimeout(10);
    string id(step.c_str());
    int anyTime = 0, answer = -9;
    if (!sendHeader(s, 89, true) || (s.encode(), !s.route(id)) || !s.route(anyTime) ||
        !s.endofrecord(1) || (s.decode(), !s.route(answer)))
      return -9;
    return answer;
  }
  // 3: the job's first step on the machines named; the answer.
  int startOrder(Job* job, const std::vector<std::string>& hosts) {
    UiLink<Step>* link = nullptr;
    return sendStartOrder(port, job->getFirstJobStep(link), hosts);
  }
  std::vector<Notice> heard() {
    std::lock_guard<std::mutex> g(m);
    return notices;
  }
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    if ((h.route_flag & 0xFFFFFF) == 7) takeAnnouncedJob(s);
  }

  std::mutex m;
  std::vector<Notice> notices;
  FakePeer api{[this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
    if ((h.route_flag & 0xFFFFFF) != 29) return;
    string job, step;
    Step* st = nullptr;
    if (!step_event::receive(s, job, step, st)) return;
    {
      std::lock_guard<std::mutex> g(m);
      notices.push_back({static_cast<unsigned>(h.route_flag >> 24), job.data(), step.data(),
                         st->state});
    }
    if (st->id() != step) ADD_FAILURE() << "the step record is not " << step.data();
    st->rel_ref("step_event");
    step_event::answer(s, 1);
  }};
};

TEST_F(APINotify, EachStepThatDoesNotRunReachesTheApiProcess) {
  ASSERT_TRUE(api.ready());
  start();
  const std::string batch = submitJob(1, false, api.port());
  ASSERT_EQ(notRun(batch + ".0", "no machine\n"), 1);
  const std::string job = submitJob(2, true, api.port());
  ASSERT_EQ(notRun(job + ".1", "no machine\n"), 1);
  ASSERT_TRUE(within(10, [&] { return heard().size() == 1; }));
  ASSERT_EQ(notRun(job + ".0", "no machine\n"), 1);
  ASSERT_TRUE(within(10, [&] { return heard().size() == 2; }));
  auto got = heard();
  EXPECT_EQ(got[0].qualifiers, 0x28u);
  EXPECT_EQ(got[0].job, job);
  EXPECT_EQ(got[0].step, job + ".1");
  EXPECT_EQ(got[0].state, Step::NOT_RUN);
  EXPECT_EQ(got[1].step, job + ".0");
  EXPECT_EQ(got[1].state, Step::NOT_RUN);
  stop();
  // The batch job's step, ended first, sent nothing.
  const std::string out = daemon->output(), sent = "tellAPI: Sent state Not Run to localhost.";
  int n = 0;
  for (size_t at = out.find(sent); at != std::string::npos; at = out.find(sent, at + 1)) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(heard().size(), 2u);
}

// The API process asks for its job's completion: a step that had already ended Not Run is
// reported to it once more as the request ends it (the notice carries the step as it is when
// it goes out: Not Run, or Removed once the removal overtook it).
TEST_F(APINotify, ACompletionRequestReportsTheStepsAlreadyEnded) {
  ASSERT_TRUE(api.ready());
  start();
  const std::string job = submitJob(2, true, api.port());
  ASSERT_EQ(notRun(job + ".1", "no machine\n"), 1);
  ASSERT_TRUE(within(10, [&] { return heard().size() == 1; }));
  ASSERT_EQ(completeJob(job + ".0"), 0);
  ASSERT_TRUE(within(10, [&] { return heard().size() >= 2; }));
  stop();
  std::vector<int> states;
  for (const Notice& n : heard())
    if (n.step == job + ".1") states.push_back(n.state);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], Step::NOT_RUN);
  EXPECT_TRUE(states[1] == Step::NOT_RUN || states[1] == Step::REMOVED) << states[1];
}

// A step that runs without machine allocation goes to the API process with the machines the
// central manager chose, and to no execute node. When the API host is one of them, the end of
// that notice completes the job: the step is removed there and the job leaves the queue;
// otherwise the step stays as it is.
TEST_F(APINotify, ANoAllocateStepIsHandedToTheApiProcess) {
  ASSERT_TRUE(api.ready());
  register_shared_records();
  ZqMachine::register_model_kinds();
  start();
  struct Case {
    std::vector<std::string> hosts;
    bool removed;
  } cases[] = {{{"127.0.0.2"}, false}, {{"localhost"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts[0]);
    Job* job = nullptr;
    const std::string id = submitJob(1, true, api.port(), 0x20000, &job);
    ASSERT_TRUE(job);
    const size_t before = heard().size();
    EXPECT_EQ(startOrder(job, c.hosts), 1);
    job->rel_ref("test");
    ASSERT_TRUE(within(10, [&] { return heard().size() == before + 1; }));
    const Notice n = heard().back();
    EXPECT_EQ(n.step, id + ".0");
    EXPECT_EQ(n.qualifiers, 0u) << "the hand-over carries no qualifiers";
    EXPECT_TRUE(daemon->waitOutput("JOB_START: Step " + id + ".0 starting remove for NO_ALLOCATE job.", 5));
    const std::string gone = "Job " + id + ", jobRef count decremented to 0. Job deleted.";
    if (c.removed)
      EXPECT_TRUE(daemon->waitOutput(gone, 10));
    else
      EXPECT_FALSE(daemon->waitOutput(gone, 2));
  }
  stop();
}

// Nobody listens on the job's API port: the notice is tried again twice, then dropped; the
// daemon goes on.
TEST_F(APINotify, ANoticeNobodyTakesIsTriedThreeTimesThenDropped) {
  start();
  const int closed = freePort();
  const std::string job = submitJob(1, true, closed);
  ASSERT_EQ(notRun(job + ".0", "no machine\n"), 1);
  const std::string retry = "API_EVENT: Step " + job + ".0 cannot notify API on localhost port " +
                            std::to_string(closed) + ". Retrying notification.";
  EXPECT_TRUE(daemon->waitOutput("API_EVENT: Maximum retries exceeded for step " + job +
                                     ".0 on localhost to port " + std::to_string(closed) +
                                     ". Cancelling notification.",
                                 20));
  const std::string out = daemon->output();
  int tries = 0;
  for (size_t at = out.find(retry); at != std::string::npos; at = out.find(retry, at + 1)) ++tries;
  EXPECT_EQ(tries, 2);
  const std::string other = submitJob(1, false, closed);
  EXPECT_EQ(notRun(other + ".0", "x"), 1);
  stop();
}

}  // namespace
