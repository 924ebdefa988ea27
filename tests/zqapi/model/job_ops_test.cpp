// Job and step operations of the model: checkpoint updates by event, the coschedule walk,
// the job information file, cluster files, per-machine statuses with their dispatch usage,
// and task variables.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/model/CkptUpdateData.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/TaskVars.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/store/RecordBytes.h"

namespace {

// Records which reaction processData chose.
class RecordingUpdate : public CkptUpdateData {
 public:
  // Notes the call and then runs the base reaction, so the step really changes and the base result
  // comes back through processData.
  int processCkptStart(Step* s) override {
    calls.push_back("start");
    return CkptUpdateData::processCkptStart(s);
  }
  int processCkptEnd(Step* s) override {
    calls.push_back("end");
    return CkptUpdateData::processCkptEnd(s);
  }
  // Skips the base reaction. No other reaction here gives 7, so seeing it come out of processData
  // shows that the result is passed on unchanged.
  int processCkptStartFail(Step*) override {
    calls.push_back("startfail");
    return 7;
  }
  // Answers with grant, which lets a test play both a granted request (1) and a refused one (0).
  int requestCkpt(Step*) override {
    calls.push_back("request");
    return grant;
  }
  std::vector<std::string> calls;
  int grant = 1;
};

// The record as a receiver decodes it from the wire, made by the factory; null on failure.
template <class T>
T* wireCopy(Context& record) {
  // Uses the numbered form, so the kind must be registered before the call. The caller owns the
  // copy and frees it with Element::free_elem.
  objtest::Wire wire;
  if (!record.route(wire.out())) return nullptr;
  auto in = wire.reader();
  Element* got = nullptr;
  if (!Element::route_decode(*in, got)) return nullptr;
  // A record of another kind decodes well but fails this cast; it is then freed here, because the
  // caller gets only null and could not free it.
  T* typed = dynamic_cast<T*>(got);
  if (typed == nullptr) Element::free_elem(got);
  return typed;
}

// Makes a JobStep that holds no reference of the test's own; the tests hand it to a job with
// addStep. The COSCHEDULED bit is or-ed in, so other flags stay as they were.
Step* newStep(const char* id, int state, bool coscheduled) {
  Step* step = new JobStep;
  step->stepId = id;
  step->state = state;
  if (coscheduled) step->stepVars().flags |= StepVars::COSCHEDULED;
  return step;
}

// Gives each test a fresh Job, held by the reference named "test" from SetUp to TearDown. The
// record kinds are registered first, since the decoding tests need their makers.
class JobOpsTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    register_jobstep_records();
    job = new Job;
    job->get_ref("test");
  }
  void TearDown() override {
    job->rel_ref("test");
    CaptureTest::TearDown();
  }
  Job* job = nullptr;
};

}  // namespace

// The cases share one step, so their order matters: START puts a checkpoint in progress, FAILED
// ends it and gives 1, and END then finds none in progress and gives 0. Moving END before FAILED
// would swap those two results.
TEST_F(JobOpsTest, ProcessDataCallsTheReactionOfTheEvent) {
  struct Case {
    int event;
    const char* reaction;
    int result;
  } cases[] = {
      {CkptUpdateData::REQUEST, "request", 1},  {CkptUpdateData::START, "start", 1},
      {CkptUpdateData::FAILED, "end", 1},       {CkptUpdateData::END, "end", 0},
      {CkptUpdateData::START_FAILURE, "startfail", 7},
  };
  Step* step = newStep("h.1.0", Step::RUNNING, false);
  job->addStep(step);
  for (const Case& c : cases) {
    // A new recorder for each case keeps calls at exactly one entry; a shared one would pile up
    // the earlier reactions.
    RecordingUpdate u;
    u.event = c.event;
    u.startTime = 4102444800LL;  // beyond 32 bits
    EXPECT_EQ(u.processData(step), c.result) << c.event;
    ASSERT_EQ(u.calls.size(), 1u) << c.event;
    EXPECT_EQ(u.calls[0], c.reaction) << c.event;
  }
  // The request's answer is the reaction's result.
  RecordingUpdate refused;
  // With grant at 0 the same event, the default one, must give 0 both as the result and in the
  // answer field that goes back to the asker.
  refused.grant = 0;
  EXPECT_EQ(refused.processData(step), 0);
  EXPECT_EQ(refused.answer, 0);
  // An event that is none, or no step, calls nothing.
  RecordingUpdate odd;
  // 9 is not an event, and -1 sets this apart from 0, which a known event gives when there is
  // nothing to store.
  odd.event = 9;
  EXPECT_EQ(odd.processData(step), -1);
  odd.event = CkptUpdateData::START;
  EXPECT_EQ(odd.processData(nullptr), -1);
  EXPECT_TRUE(odd.calls.empty());
  EXPECT_STREQ(CkptUpdateData::eventName(CkptUpdateData::START_FAILURE), "START_FAILURE");
  EXPECT_STREQ(CkptUpdateData::eventName(9), "UNKNOWN");
}

TEST_F(JobOpsTest, BaseStartAndEndRecordTheCheckpointOnTheStep) {
  Step* step = newStep("h.1.0", Step::RUNNING, false);
  job->addStep(step);
  CkptUpdateData start;
  start.event = CkptUpdateData::START;
  // Larger than 2147483647, so a time squeezed into a signed 32-bit integer on its way to ckptTime
  // would fail the comparison below.
  start.startTime = 4102444800LL;
  EXPECT_EQ(start.processData(step), 1);
  EXPECT_EQ(step->ckptInProgress, 1);
  EXPECT_EQ(step->ckptTime, 4102444800LL);
  CkptUpdateData end;
  end.event = CkptUpdateData::END;
  // The first end clears ckptInProgress and returns 1, meaning the step changed; the same record
  // processed again returns 0.
  EXPECT_EQ(end.processData(step), 1);
  EXPECT_EQ(step->ckptInProgress, 0);
  // An end with no checkpoint in progress changes nothing: the caller need not store.
  EXPECT_EQ(end.processData(step), 0);
}

TEST_F(JobOpsTest, UpdateRecordKeepsEveryFieldOnTheWire) {
  CkptUpdateData u;
  u.stepId = "h.1.0";
  u.event = CkptUpdateData::END;
  u.startTime = 4102444800LL;
  u.endTime = 4102444900LL;
  // The five codes 3, 1, 2, 4 and 5 all differ, so two of them swapped on the wire would show up
  // in the comparison.
  u.returnCode = 3;
  u.primaryError = 1;
  u.secondaryError1 = 2;
  u.secondaryError2 = 4;
  u.extraError = 5;
  u.message = "checkpoint failed\n";
  u.answer = 1;
  u.terminate = 1;
  auto* back = wireCopy<CkptUpdateData>(u);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(record_fields::equal(u, *back, CkptUpdateData::fields));
  Element::free_elem(back);
}

// Of the eight steps, h.1.1 lacks the flag, and h.1.2, h.1.4, h.1.5 and h.1.6 are completed,
// removed, canceled or not run. That leaves h.1.0, h.1.3 and h.1.7: a rejected step is still
// walked.
TEST_F(JobOpsTest, CoscheduleWalkSkipsOtherAndFinishedSteps) {
  struct StepCase {
    const char* id;
    int state;
    bool coscheduled;
  } steps[] = {
      {"h.1.0", Step::RUNNING, true},   {"h.1.1", Step::IDLE, false},
      {"h.1.2", Step::COMPLETED, true}, {"h.1.3", Step::IDLE, true},
      {"h.1.4", Step::REMOVED, true},   {"h.1.5", Step::CANCELED, true},
      {"h.1.6", Step::NOT_RUN, true},   {"h.1.7", Step::REJECTED, true},
  };
  for (const StepCase& s : steps) job->addStep(newStep(s.id, s.state, s.coscheduled));
  std::vector<std::string> walked;
  // The link holds the place in the walk: getFirstCoscheduleStep sets it and getNextCoscheduleStep
  // moves on from it, so both calls must be given the same one.
  UiLink<Step>* link = nullptr;
  for (Step* s = job->getFirstCoscheduleStep(link); s; s = job->getNextCoscheduleStep(link))
    walked.emplace_back(s->stepId.data());
  EXPECT_EQ(walked, (std::vector<std::string>{"h.1.0", "h.1.3", "h.1.7"}));
  // A job without coscheduled steps walks none.
  Job* plain = new Job;
  // This job is not the fixture's, so the test takes its own reference and gives it up below.
  plain->get_ref("test");
  plain->addStep(newStep("h.2.0", Step::IDLE, false));
  EXPECT_EQ(plain->getFirstCoscheduleStep(link), nullptr);
  plain->rel_ref("test");
}

TEST_F(JobOpsTest, JobInformationFileReadsBackAsTheSameJob) {
  job->name = "h.5";
  job->number = 5;
  job->jobQueueKey = 17;
  job->queueDate = 4102444800LL;
  job->credential().userName = "alice";
  job->credential().homeDir = "/home/alice";
  job->credential().groups.insert(100);
  job->addClusterInputFile(string("/data/in"), string("in"));
  job->addClusterOutputFile(string("/data/out"), string("/scratch/out"));
  Step* step = newStep("h.5.0", Step::RUNNING, true);
  step->ckptInProgress = 1;
  job->addStep(step);
  job->addStep(newStep("h.5.1", Step::IDLE, false));

  // A writable array, because mkdtemp puts the real name over the X characters in place.
  char dir[] = "/tmp/zq-jobfile-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/zqjob.h.5.0";
  // A link planted at the name is replaced, not followed.
  const std::string victim = std::string(dir) + "/victim";
  // The target does not exist, so a write that followed the link would create it, and the access
  // check below would find it.
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  job->writeJobToFile(path.c_str());
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and could report a regular file
  // behind it.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the owner may read or write the file; the mask drops the file type bits that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access(victim.c_str(), F_OK), 0);

  string why;
  Job* back = Job::readJobFromFile(path.c_str(), why);
  ASSERT_NE(back, nullptr) << why.data();
  // Comparing the encoded bytes covers whatever the store route writes, without naming each field;
  // the checks after it look at a few values directly.
  EXPECT_EQ(record_bytes::encode(*back, Job::STORE_ROUTE),
            record_bytes::encode(*job, Job::STORE_ROUTE));
  EXPECT_EQ(back->jobQueueKey, 17);
  EXPECT_EQ(back->stepCount(), 2);
  EXPECT_EQ(back->findStep("h.5.0")->ckptInProgress, 1);
  ASSERT_EQ(back->clusterFiles.view().output.list.count, 1);
  // There is no get_ref before this: readJobFromFile returns the job with a reference already held
  // under the name "spool", and the caller has to give it up.
  back->rel_ref("spool");

  // Damaged and missing files give a reason, not a job.
  ASSERT_EQ(truncate(path.c_str(), 10), 0);
  EXPECT_EQ(Job::readJobFromFile(path.c_str(), why), nullptr);
  EXPECT_GT(why.length(), 0);
  EXPECT_EQ(Job::readJobFromFile((std::string(dir) + "/none").c_str(), why), nullptr);
  // A directory that cannot take the file makes the write throw.
  const std::string bad = std::string(dir) + "/no/such/dir/file";
  try {
    job->writeJobToFile(bad.c_str());
    // Without this line a write that did not throw would pass unnoticed.
    ADD_FAILURE() << "no error for " << bad;
  } catch (ZqError* err) {
    EXPECT_NE(std::string(err->text().data()).find("Cannot create"), std::string::npos);
    // The error is thrown as a pointer, so whoever catches it must delete it.
    delete err;
  }
  // rmdir takes only an empty directory, so the job file goes first; the link's target was never
  // created.
  unlink(path.c_str());
  rmdir(dir);
}

TEST_F(JobOpsTest, RemoteClusterFilesResolveAgainstTheOwnersHome) {
  job->credential().homeDir = "/home/alice";
  struct Case {
    const char* given;
    const char* resolved;
  } cases[] = {
      {"/abs/file", "/abs/file"},       {"rel/file", "/home/alice/rel/file"},
      {"~", "/home/alice"},             {"~/in", "/home/alice/in"},
      {"~bob/in", "~bob/in"},           {"", ""},
  };
  for (const Case& c : cases) job->addClusterInputFile(string("/local"), string(c.given));
  job->addClusterOutputFile(string("/local/out"), string("out"));
  // The count covers changed paths in both lists: "rel/file", "~" and "~/in" among the inputs,
  // plus the output "out". The absolute path, another user's "~bob/in" and the empty path stay as
  // given and are not counted.
  EXPECT_EQ(job->resolveRemoteClusterFiles(), 4);
  // A null cursor starts at the head of the list, and next moves it on, so the files come back in
  // the order of the cases.
  ContextList<ClusterFile>::cursor_t cursor = nullptr;
  for (const Case& c : cases) {
    ClusterFile* f = job->clusterFiles.make().input.list.next(cursor);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->remotePath.data(), c.resolved) << c.given;
    EXPECT_STREQ(f->localPath.data(), "/local");
  }
  // The cursor still belongs to the input list and must be reset before it walks the output list.
  cursor = nullptr;
  EXPECT_STREQ(job->clusterFiles.make().output.list.next(cursor)->remotePath.data(),
               "/home/alice/out");
  // Nothing is left to resolve the second time; without a home directory a relative path
  // cannot be resolved.
  EXPECT_EQ(job->resolveRemoteClusterFiles(), 0);
  // A new relative path gives the call work again; with an empty home there is nothing to put
  // before "y", so the result is -1 and not 0.
  job->addClusterInputFile(string("/x"), string("y"));
  job->credential().homeDir = "";
  EXPECT_EQ(job->resolveRemoteClusterFiles(), -1);
}

TEST_F(JobOpsTest, StatusCarriesItsDispatchUsageAndVacates) {
  auto* status = new Status;
  status->get_ref("test");
  status->state_code = Status::VACATED;
  // Each call adds one to vacateEvents and moves stateTime to the time given, so after two calls
  // the later time stands.
  status->addVacateEvent(4102444800LL);
  status->addVacateEvent(4102444900LL);
  EXPECT_EQ(status->vacateEvents, 2);
  EXPECT_EQ(status->stateTime, 4102444900LL);
  auto* usage = new DispatchUsage;
  usage->setStepUsage({1000, 200, 4096});
  // Each event carries two usages of three figures, the step's and then the starter's; these are
  // the six figures per event that the wire lists hold.
  usage->addEvent("vacate", {900, 150, 4000}, {10, 5, 100});
  usage->addEvent("checkpoint", {950, 180, 4096}, {12, 6, 110});
  status->dispatchUsage(usage);
  // The status now holds the only reference, so the test must not delete usage and may read it
  // only while the status keeps it.
  EXPECT_EQ(usage->display_ref(), 1);
  for (bool fast : {false, true}) {
    objtest::Wire wire;
    ASSERT_TRUE(fast ? status->routeFastPath(wire.out()) : status->route(wire.out()));
    auto in = wire.reader();
    Status* back = nullptr;
    Element* got = nullptr;
    if (fast) {
      back = new Status;
      ASSERT_TRUE(back->routeFastPath(*in));
    } else {
      ASSERT_TRUE(Element::route_decode(*in, got));
      back = dynamic_cast<Status*>(got);
      ASSERT_NE(back, nullptr);
    }
    // The copy comes without a reference held by the test; this one is paired with the rel_ref
    // that ends the pass.
    back->get_ref("test");
    EXPECT_TRUE(record_fields::equal(*status, *back, Status::fields)) << fast;
    DispatchUsage* u = back->dispatchUsage();
    ASSERT_NE(u, nullptr) << fast;
    EXPECT_EQ(u->stepUsage(), usage->stepUsage());
    EXPECT_EQ(u->eventCount, 2);
    EXPECT_EQ(u->events, usage->events) << fast;
    back->rel_ref("test");
  }
  // Passing null detaches the usage while the status is still alive; usage is not touched after
  // this.
  status->dispatchUsage(nullptr);
  status->rel_ref("test");
}

TEST_F(JobOpsTest, DispatchUsageRefusesEventListsThatDoNotFit) {
  DispatchUsage u;
  Vector<string> names(0, 5);
  names.insert(string("vacate"));
  // The names go in before the figures, because the number of figures is checked against the
  // number of names: one name asks for six.
  EXPECT_EQ(u.insert(SPEC_UsageEventNames, Element::allocate_array(KIND_String, names)), 1);
  Vector<int64_t> figures(0, 5);
  for (int i = 0; i < 5; ++i) figures.insert(i);  // one short of six
  // Five figures are refused as a whole, and no half-filled event is left behind.
  EXPECT_EQ(u.insert(SPEC_UsageEventFigures, Element::allocate_array(KIND_Int64, figures)), 0);
  EXPECT_TRUE(u.events.empty());
  figures.insert(5);
  // With the sixth figure added, the same list fits the name inserted earlier, which the refusal
  // did not discard.
  EXPECT_EQ(u.insert(SPEC_UsageEventFigures, Element::allocate_array(KIND_Int64, figures)), 1);
  ASSERT_EQ(u.events.size(), 1u);
  // The figures are 0 to 5 in order, so the last one, 5, lands in the last field of the second
  // usage.
  EXPECT_EQ(u.events[0].starter.maxRss, 5);
}

TEST_F(JobOpsTest, TaskVarsSplitTheirExecutablesAndRoundTrip) {
  TaskVars v;
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {{"/bin/sh", "sh", "/bin"}, {"/init", "init", "/"}, {"a.out", "a.out", "."},
               {"run/x", "x", "run"}};
  // The path is split at its last slash. "/init" keeps "/" as its directory, and a name with no
  // slash, such as "a.out", gets ".".
  for (const Case& c : cases) {
    v.setExecutable(string(c.path));
    EXPECT_STREQ(v.execBase.data(), c.base) << c.path;
    EXPECT_STREQ(v.execPath.data(), c.dir) << c.path;
  }
  v.execArgs = "-c 'echo hi'";
  // The task's program is split into fields of its own, so it does not disturb the "x" and "run"
  // left by the last case.
  v.setTaskExecutable(string("/usr/bin/mpirun"));
  v.execSize = 123456;
  auto* back = wireCopy<TaskVars>(v);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(record_fields::equal(v, *back, TaskVars::fields));
  EXPECT_STREQ(back->taskExecBase.data(), "mpirun");
  Element::free_elem(back);
}

namespace {

// A decoded step is charged what it takes in memory, not a flat amount far below it: steps
// whose flat charge would fit in the limit are refused when their real size does not.
TEST_F(JobOpsTest, DecodedStepsAreChargedTheirRealSize) {
  constexpr int kSteps = 40;
  for (int i = 0; i < kSteps; ++i)
    job->addStep(newStep(("h.1." + std::to_string(i)).c_str(), Step::IDLE, false));
  // If a step were hardly bigger than the flat charge, its real size could fit the small limit
  // too, and the first case would prove nothing. That limit is 42 * 3 = 126 flat charges for 40
  // steps.
  ASSERT_GT(sizeof(JobStep), 3 * Context::decode_record_cost) << "the case needs big steps";
  struct Case {
    uint64_t limit;
    bool decodes;
  } cases[] = {
      // Room for every step at the flat charge, not at the real size.
      {uint64_t(kSteps + 2) * 3 * Context::decode_record_cost, false},
      {uint64_t(kSteps + 2) * 4 * sizeof(JobStep), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    objtest::Wire wire;
    ASSERT_TRUE(job->route(wire.out()));
    auto in = wire.reader();
    // The limit belongs to the reader and must be set before decoding starts; writing the job is
    // not bound by it.
    in->setDecodeLimit(c.limit);
    Element* got = nullptr;
    EXPECT_EQ(Element::route_decode(*in, got) && got != nullptr, c.decodes);
    Element::free_elem(got);
  }
  // A step on its own, made by the record factory, likewise.
  UiLink<Step>* link = nullptr;
  // The step is borrowed from the job, which keeps it, so it is not freed here.
  Step* step = job->getFirstJobStep(link);
  // The first limit, two flat charges, is below one JobStep because the assertion above puts its
  // size over three. The second is four times that size. The expected results are therefore false
  // and then true.
  for (uint64_t limit : {uint64_t(2) * Context::decode_record_cost, uint64_t(4) * sizeof(JobStep)}) {
    SCOPED_TRACE(limit);
    objtest::Wire wire;
    ASSERT_TRUE(step->route(wire.out()));
    auto in = wire.reader();
    in->setDecodeLimit(limit);
    Element* got = nullptr;
    EXPECT_EQ(Element::route_decode(*in, got) && got != nullptr, limit > sizeof(JobStep));
    Element::free_elem(got);
  }
}

}  // namespace
