// Jobs, steps and their parts: wire round trips, the byte form of a step, refusal of damaged
// records, reference and step-lock traces, state changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <regex>

#include "lib/model/CkptUpdateData.h"
#include "lib/model/DispatchUsage.h"
#include "lib/model/Job.h"
#include "lib/model/Status.h"
#include "lib/model/ZqMachine.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

using namespace objtest;

namespace {

// Deep equality of records and their parts, for the round trips.
template <class T>
bool sameList(ContextList<T>& a, ContextList<T>& b, bool (*same)(T&, T&)) {
  // Both cursors start at null and move in step, so items are compared pairwise and order matters.
  typename ContextList<T>::cursor_t ca = nullptr, cb = nullptr;
  for (;;) {
    T* x = a.list.next(ca);
    T* y = b.list.next(cb);
    // At the end of either list the result is whether both ended together. Two nulls compare
    // equal; lists of two and three items meet on the third pass as null against an item and give
    // false.
    if (x == nullptr || y == nullptr) return x == y;
    if (!same(*x, *y)) return false;
  }
}

bool sameInstance(TaskInstance& a, TaskInstance& b) {
  return record_fields::equal(a, b, TaskInstance::fields);
}
// The field table covers the task's own values, and the instances are compared item by item after
// it. The node, step and job comparisons below are built the same way, so a difference at any
// depth makes the whole job unequal.
bool sameTask(Task& a, Task& b) {
  return record_fields::equal(a, b, Task::fields) && sameList(a.instances, b.instances, sameInstance);
}
bool sameNode(Node& a, Node& b) {
  return record_fields::equal(a, b, Node::fields) && sameList(a.tasks, b.tasks, sameTask);
}
bool sameLimit(ZqLimit& a, ZqLimit& b) { return record_fields::equal(a, b, ZqLimit::fields); }
// The limits sit in two arrays of their own, one for processes and one for the step, and are
// compared by index. The same limits in another order therefore count as a difference.
bool sameVars(StepVars& a, StepVars& b) {
  if (!record_fields::equal(a, b, StepVars::fields)) return false;
  for (int i = 0; i < StepVars::PROCESS_LIMITS; ++i)
    if (!sameLimit(a.processLimit(i), b.processLimit(i))) return false;
  for (int i = 0; i < StepVars::STEP_LIMITS; ++i)
    if (!sameLimit(a.stepLimit(i), b.stepLimit(i))) return false;
  return true;
}
// Messages are compared as the joined text, so a step that holds shared parts equals a copy that
// received the same text in one piece.
bool sameStep(Step& a, Step& b) {
  return record_fields::equal(a, b, Step::fields) &&
         strcmpx(a.getMessages().data(), b.getMessages().data()) == 0 &&
         sameVars(a.stepVars(), b.stepVars()) && sameList(a.nodeList(), b.nodeList(), sameNode);
}
// The cluster record and the submitting credential have no comparison of their own here; the test
// that sends a job to another cluster checks them itself.
bool sameJob(Job& a, Job& b) {
  return record_fields::equal(a, b, Job::fields) &&
         record_fields::equal(a.credential(), b.credential(), Credential::fields) &&
         sameList(a.steps, b.steps, sameStep);
}

// Builds a step with the given number of nodes, each with a master task of one instance and a
// parallel task of two. The step is returned without a reference: the caller takes one or adds the
// step to a job. Most fields get a value unlike their default, so that one lost on the wire shows
// up in the comparison.
Step* makeStep(const char* id, int number, int nodes) {
  Step* step = new JobStep;
  step->stepId = id;
  step->name = string(number);
  step->number = number;
  step->owner = "alice";
  step->flags = Step::FAVORED | Step::USER_HOLD;
  step->queueDate = 4102444800LL;  // beyond 32 bits of seconds
  step->dispatchTime = 4102444801LL;
  step->reservationId = "r1.3";
  step->taskAffinity = "core(2)";
  step->cpusPerCore = 1;
  step->parallelThreads = 2;
  step->reservationBinding = Step::BIND_SOFT;
  step->dependency = "(step0 == 0)";
  step->umask = "----W--W-";
  step->parallelThreads = 4;
  step->setMessages("held by user\n");
  StepVars& vars = step->stepVars();
  vars.className = "long";
  vars.group = "physics";
  vars.account = "acct7";
  vars.executable = "/bin/sim";
  vars.arguments = "-n 4";
  vars.environment = "A=1;B=2";
  vars.input = "/dev/null";
  vars.output = "out.%s";
  vars.error = "err.%s";
  vars.initialDir = "/home/alice";
  vars.notifyUser = "alice@h";
  vars.flags = StepVars::RESTARTABLE | StepVars::MPICH;
  // Each of these limits gets only its hard or only its soft side. The other side keeps its
  // default of -1, so set and unset values travel next to each other.
  vars.limit(ZqLimit::LIMIT_CPU)->hard = 3600;
  vars.limit(ZqLimit::LIMIT_DATA)->soft = 1LL << 40;
  vars.wallClock()->hard = 7200;
  vars.checkpoint = StepVars::CKPT_YES;
  vars.stagingMode = StepVars::STAGE_DIR;
  // The staging directory lives in a part that exists only once written, so setting it here gives
  // each step made this way that part.
  vars.rare.make().stagingDir = "/home/alice/ckpt_exec";
  for (int n = 0; n < nodes; ++n) {
    Node* node = new Node;
    node->index = n;
    node->minInstances = 2;
    node->maxInstances = 4;
    node->requirements = "(Arch == \"x86_64\")";
    node->preferences = "Memory";
    for (int t = 0; t < 2; ++t) {
      Task* task = new Task;
      task->index = t;
      task->type = t == 0 ? Task::MASTER : Task::PARALLEL;
      // Task 0, the master, gets one instance and task 1, the parallel one, gets two.
      task->instanceCount = t + 1;
      task->program.make().executable = "/bin/sim";
      for (int i = 0; i < task->instanceCount; ++i) {
        auto* instance = new TaskInstance;
        // The ids are distinct within a task but not within a node: on node 1 the master's
        // instance is 10 and the parallel task's are 10 and 11.
        instance->taskId = 10 * n + i;
        instance->state_code = TaskInstance::RUNNING;
        instance->machineName = "m" + string(n);
        task->addInstance(instance);
      }
      node->addTask(task);
    }
    step->addNode(node);
  }
  return step;
}

// Builds job "h.1" with two steps of two and three nodes, so a mix-up of the steps shows in their
// node counts. As with makeStep, the caller has to take the first reference, and releasing it
// frees the job with its steps.
Job* makeJob() {
  Job* job = new Job;
  job->name = "h.1";
  job->number = 1;
  job->submitHost = "h";
  job->queueDate = 4102444800LL;
  job->jobType = Job::PARALLEL;
  job->jcfText = "# @ queue\n";
  job->credential().userName = "alice";
  job->credential().uid = 1001;
  job->credential().gid = 100;
  job->credential().homeDir = "/home/alice";
  job->credential().flags = Credential::FETCH_FROM_SCHEDD;
  job->addStep(makeStep("h.1.0", 0, 2));
  job->addStep(makeStep("h.1.1", 1, 3));
  // The value needs more than 32 bits, so cutting it to an int would show. This field and the next
  // one travel only on a stream flagged STORE_ROUTE.
  job->clusterFileFlags = 1LL << 33;
  job->moveSpoolStepCount = 2;
  return job;
}

// Decodes one record of the kind the stream carries, made by the factory.
template <class T>
T* decodeRecord(ZqStream& stream) {
  Element* element = nullptr;
  if (!Element::route_decode(stream, element)) return nullptr;
  T* record = dynamic_cast<T*>(element);
  // The stream held a valid record of some other kind. The caller gets only null and could never
  // free it, so it is freed here.
  if (record == nullptr) Element::free_elem(element);
  return record;
}

// The words a record encodes to, by its fields or in the positional fast path.
std::vector<uint32_t> wireWords(Context& r, bool fast) {
  Wire wire;
  // A failed encoding is reported as a test failure, but the function still returns the words
  // written so far, so the caller's comparison runs as well.
  EXPECT_TRUE(fast ? r.routeFastPath(wire.out()) : r.route(wire.out()));
  return wire.words();
}

// A copy of original through the wire (made as a Fresh for the fast path, which carries no
// kind), with a reference the caller releases; words gets what it came as. Null on failure.
template <class T, class Fresh = T>
T* wireCopy(Context& original, bool fast, std::vector<uint32_t>& words) {
  // The original may be an object on the stack, since no reference to it is taken or released
  // here.
  Wire wire;
  if (!(fast ? original.routeFastPath(wire.out()) : original.route(wire.out()))) return nullptr;
  words = wire.words();
  auto reader = wire.reader();
  // T is what the caller works with and Fresh is what gets constructed, for example Step and
  // JobStep. The field form has been fully decoded after this line, while the fast form is still
  // an empty record.
  T* copy = fast ? new Fresh : decodeRecord<T>(*reader);
  if (copy == nullptr) return nullptr;
  // The reference comes before the fast decode, so that a failure can drop the half-filled record
  // with rel_ref().
  copy->get_ref("test");
  if (fast && !copy->routeFastPath(*reader)) {
    copy->rel_ref("test");
    return nullptr;
  }
  return copy;
}

// The record kinds are registered before each test, because the decoder makes records from the
// kind in the stream. The two helpers search the captured log by plain substring.
class JobStepTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    register_jobstep_records();
  }
  bool logged(const std::string& part) {
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line that contains the text twice adds one.
  int count(const std::string& part) {
    int n = 0;
    for (const std::string& l : lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace

// The copy holds what came and no more: lists sized to their items (the host list grows in
// steps of 1024 texts, kilobytes a step when decoding left a whole step empty). Encoded again,
// the limits it never set included, it is the same bytes.
TEST_F(JobStepTest, JobWithStepsNodesAndTasksRoundTrips) {
  Job* job = makeJob();
  job->get_ref("test");
  // Only the first step gets hosts, so the capacity check further down sees a list of three texts
  // and also one that is empty.
  for (const char* h : {"m0", "m1", "m2"}) job->findStep("h.1.0")->addHostList(h);
  // Flag 0 stands for a stream to a peer, STORE_ROUTE for the one to the store. The flag belongs
  // to the stream and not to the data, so the writer, the reader and the second writer are each
  // given it.
  for (RouteFlag_t flag : {RouteFlag_t{0}, Job::STORE_ROUTE}) {
    Wire wire;
    wire.out().setRouteFlag(flag);
    ASSERT_TRUE(job->route(wire.out()));
    auto reader = wire.reader();
    reader->setRouteFlag(flag);
    Job* copy = decodeRecord<Job>(*reader);
    ASSERT_NE(copy, nullptr);
    copy->get_ref("test");
    // This holds for flag 0 as well, where two fields come back as 0 instead of their values. The
    // comparison must therefore leave those two out, and they are checked by themselves below.
    EXPECT_TRUE(sameJob(*job, *copy));
    EXPECT_EQ(copy->stepCount(), 2);
    // The store keeps its own two fields; a peer never receives them.
    EXPECT_EQ(copy->clusterFileFlags, flag == Job::STORE_ROUTE ? job->clusterFileFlags : 0);
    EXPECT_EQ(copy->moveSpoolStepCount, flag == Job::STORE_ROUTE ? 2 : 0);
    Step* second = copy->findStep("h.1.1");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(dynamic_cast<JobStep*>(second), nullptr);
    // The pointer to the owning job means nothing on the wire, so decoding has to set it, and to
    // the new job.
    EXPECT_EQ(second->job, copy);
    // Three nodes of at least two machines, each running the parallel task's two instances
    // (the master task takes no initiator).
    EXPECT_EQ(second->execSize(), 3 * 2 * 2);
    EXPECT_EQ(second->stepVars().limit(ZqLimit::LIMIT_DATA)->soft, 1LL << 40);
    // What the starter needs of the submission: the creation mask, the threads, where a
    // checkpointable step stages and which credential it fetches.
    EXPECT_STREQ(second->umask.data(), "----W--W-");
    EXPECT_EQ(second->parallelThreads, 4);
    EXPECT_EQ(second->stepVars().checkpoint, StepVars::CKPT_YES);
    EXPECT_EQ(second->stepVars().stagingMode, StepVars::STAGE_DIR);
    EXPECT_STREQ(second->stepVars().rare.view().stagingDir.data(), "/home/alice/ckpt_exec");
    EXPECT_EQ(copy->credential().flags, Credential::FETCH_FROM_SCHEDD);
    EXPECT_STREQ(second->stateName(), "Idle");
    for (const char* id : {"h.1.0", "h.1.1"}) {
      const Vector<string>& hosts = copy->findStep(id)->hostList;
      // An exact fit means 3 and 3 for the first step and 0 and 0 for the second. The growth step
      // itself must stay at 1024, so that hosts added after decoding still grow the list in large
      // steps.
      EXPECT_EQ(hosts.capacity(), hosts.size()) << id;
      EXPECT_EQ(hosts.increment(), 1024) << id;
    }
    EXPECT_EQ(copy->findStep("h.1.0")->hostList.size(), 3);
    Wire again;
    again.out().setRouteFlag(flag);
    ASSERT_TRUE(copy->route(again.out()));
    // Comparing words catches what the field comparison cannot, such as a list entry the decoder
    // added or a default it wrote out differently.
    EXPECT_EQ(again.words(), wire.words());
    copy->rel_ref("test");
  }
  job->rel_ref("test");
}

// Texts shared between steps read in the place they were added, travel whole with the step,
// and go with the step's next message.
TEST_F(JobStepTest, SharedMessagePartsReadInTheirPlace) {
  Job* job = makeJob();
  job->get_ref("test");
  Step* s = job->findStep("h.1.0");
  ASSERT_NE(s, nullptr);
  // The text is constant and shared by pointer, so several steps can hold it without a copy each.
  // The joined text comes from getMessages().
  auto reasons = std::make_shared<const std::string>("Machine m1 is busy.\nMachine m2 is busy.\n");
  s->setMessages("Not now.\n");
  s->addSharedMessage(reasons);
  s->addMessage("h.1.0");
  s->addSharedMessage(std::make_shared<const std::string>(" waits.\n"));
  // A null part adds nothing, not even a line break: the expected text runs from "waits." straight
  // to "Not backfilled.".
  s->addSharedMessage(nullptr);
  s->addMessage("Not backfilled.\n");
  const char* whole = "Not now.\nMachine m1 is busy.\nMachine m2 is busy.\nh.1.0 waits.\nNot backfilled.\n";
  EXPECT_STREQ(s->getMessages().data(), whole);
  // Another step holds the same text.
  Step* other = job->findStep("h.1.1");
  ASSERT_NE(other, nullptr);
  // makeStep() left "held by user" in this step, which would otherwise stand before the shared
  // text.
  other->clearMessages();
  other->addSharedMessage(reasons);
  EXPECT_STREQ(other->getMessages().data(), "Machine m1 is busy.\nMachine m2 is busy.\n");

  Wire wire;
  ASSERT_TRUE(job->route(wire.out()));
  auto reader = wire.reader();
  Job* copy = decodeRecord<Job>(*reader);
  ASSERT_NE(copy, nullptr);
  copy->get_ref("test");
  // The copy receives one plain text. That the original kept it in pieces cannot be seen from the
  // copy.
  EXPECT_STREQ(copy->findStep("h.1.0")->getMessages().data(), whole);
  copy->rel_ref("test");

  // Setting a message drops the earlier text and the step's hold on the shared parts. The other
  // step has its own hold on the same text and must still read it at the end.
  s->setMessages("Started.\n");
  EXPECT_STREQ(s->getMessages().data(), "Started.\n");
  s->clearMessages();
  EXPECT_STREQ(s->getMessages().data(), "");
  EXPECT_STREQ(other->getMessages().data(), "Machine m1 is busy.\nMachine m2 is busy.\n");
  job->rel_ref("test");
}

// The positional form writes values in a fixed order without naming them, so the reader must
// already have a Job to fill and must read in exactly the order of the writer.
TEST_F(JobStepTest, JobRoundTripsInThePositionalFastPath) {
  Job* job = makeJob();
  job->get_ref("test");
  Wire wire;
  ASSERT_TRUE(job->routeFastPath(wire.out()));
  std::vector<uint32_t> words = wire.words();
  auto reader = wire.reader();
  Job* copy = new Job;
  copy->get_ref("test");
  ASSERT_TRUE(copy->routeFastPath(*reader));
  EXPECT_TRUE(sameJob(*job, *copy));
  EXPECT_EQ(copy->findStep("h.1.0")->job, copy);
  copy->rel_ref("test");

  // Cut anywhere, the positional form fails instead of leaving a half-read job around.
  for (size_t cut : {size_t{4}, words.size() * 2, words.size() * 4 - 4}) {
    // The cut is in bytes and a word has four: the three cuts leave one word, half the record, and
    // everything but the last word.
    auto truncated = readerOf(words, cut);
    Job* partial = new Job;
    partial->get_ref("test");
    EXPECT_FALSE(partial->routeFastPath(*truncated)) << cut;
    // Releasing the only reference frees the job together with whatever steps it had read before
    // the cut.
    partial->rel_ref("test");
  }
  job->rel_ref("test");
}

// Pins down the exact words of the field form. Reordering, inserting or renumbering a field
// changes what peers and stored records have to match, and it shows here even though a round trip
// would still succeed.
TEST_F(JobStepTest, SmallStepHasItsFieldsInOrderThenVariablesNodesAndMachines) {
  Step* step = new JobStep;
  step->get_ref("test");
  step->stepId = "h.1.0";
  step->name = "s";
  step->state = Step::RUNNING;
  // The high and low halves are 1 and 2, so swapped or lost halves would give other words.
  step->dispatchTime = 0x100000002LL;
  Wire wire;
  ASSERT_TRUE(step->route(wire.out()));
  std::vector<uint32_t> words = wire.words();
  // A small number takes three words: field, type mark, value. The running state set above is
  // i32(40006, 3), which gives 40006, 29, 3. A text has the mark 55 and then its own encoding from
  // str().
  auto i32 = [](int spec, int v) { return std::vector<uint32_t>{w(spec), 29, w(v)}; };
  auto s = [](int spec, const char* text) { return cat({{w(spec), 55}, str(text)}); };
  // A 64-bit value goes out high word first: 0x100000002 becomes 1, then 2. The type mark is an
  // argument because these fields do not all use the same one.
  auto hyper = [](int spec, int kind, int64_t v) {
    return std::vector<uint32_t>{w(spec), w(kind), static_cast<uint32_t>(v >> 32),
                                 static_cast<uint32_t>(v)};
  };
  // The list follows the order of writing, which is not the numeric order: 40003 comes after
  // 40010. Nearly all values are the defaults of a new step, so changing a default in the record
  // also fails here.
  const std::vector<uint32_t> head = cat({
      {17, 50},
      s(40001, "h.1.0"), s(40012, "s"), i32(40002, 0), i32(40006, 3), i32(40007, 0),
      i32(40005, 0), i32(40008, 0), hyper(40004, 60, 0), i32(40034, 0), i32(40009, 0),
      i32(40051, 0), hyper(40048, 60, 0), i32(40052, 0), hyper(40010, 60, 0),
      hyper(40003, 56, 0x100000002LL), i32(40011, 0), s(40013, ""), s(40014, ""), i32(40015, 0),
      i32(40016, 0), s(40017, ""), s(40020, ""), s(40021, ""), hyper(40022, 60, 0),
      hyper(40023, 60, 0), s(40130, ""), s(40131, ""), i32(40132, 0), i32(40133, 0),
      i32(40134, 0), i32(40135, 0), i32(40136, 0), i32(40137, 0), i32(40138, 0), i32(40139, 0),
      i32(40140, 0), i32(40141, ZqStream::CURRENT_VERSION), hyper(40142, 56, 0), i32(40143, 1), i32(40144, 0),
      hyper(40145, 60, 0), i32(40146, -1), i32(40147, 0), s(40148, ""), i32(40149, 0),
      s(40150, ""), i32(40151, 0), i32(40155, 0), hyper(40156, 56, 0), hyper(40157, 60, 0),
      i32(40158, -1), s(40163, ""), s(40164, ""), s(40165, ""), s(40166, ""),
      hyper(40167, 60, 0), hyper(40168, 60, 0), i32(40169, 0), s(40190, ""), s(40191, ""),
      s(40192, ""), i32(40193, 0), i32(40194, 0), s(40195, ""), s(40024, ""),
      {40129},
  });
  // The comparison below takes an iterator head.size() words into the record, which would be
  // undefined past its end, so a shorter record has to stop the test here.
  ASSERT_GT(words.size(), head.size());
  EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + head.size()), head);
  // After the variables: the nodes and machines, then the adapter requests, switch tables,
  // machine usages and the usage total (then the later fields, dispatch_fields_test).
  const std::vector<uint32_t> lists = cat(
      {{40019, 17, 17, 5004, 29, 0, 5003, 29, 0, 5002, 29, 0, 5001, 55}, str(ENDOFCONTEXTLIST),
       {0, 40025, 17, 17, 2003, 29, 0, 2002, 29, 0, 2001, 55}, str(ENDOFATTRIBUTEDLIST),
       {0, 40159, 17, 17}});
  // The step variables lie between the head and the lists. Searching for the lists avoids spelling
  // those variables out and leaves them free to grow.
  auto at = std::search(words.begin(), words.end(), lists.begin(), lists.end());
  ASSERT_NE(at, words.end());
  // The search starts at the lists, so the usage total has to come after them and not just
  // somewhere in the record.
  EXPECT_NE(std::find(at, words.end(), 40162u), words.end());
  EXPECT_EQ(words.back(), 0u);
  step->rel_ref("test");
}

// A failed decode must return false and also leave the caller's pointer null, since the caller has
// no other way to know whether there is something to free.
TEST_F(JobStepTest, DamagedRecordsFailWithoutLeftovers) {
  // The smallest useful record: the kind, the step id, state 3 and the closing 0. It is decoded
  // first, so that the failures below can be put down to the damage and not to the base they are
  // built from.
  const std::vector<uint32_t> good = cat({{17, 50}, {40001, 55}, str("h.1.0"), {40006, 29, 3, 0}});
  {
    auto reader = readerOf(good);
    Step* step = decodeRecord<Step>(*reader);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->state, Step::RUNNING);
    // No reference was ever taken on this step, so it is freed directly instead of with rel_ref().
    Element::free_elem(step);
  }
  // A cut of 0 means the whole body; any other value is a length in bytes. The "truncated" case
  // keeps 6 bytes, which ends in the middle of the second word.
  struct Case {
    const char* what;
    std::vector<uint32_t> body;
    size_t cut;
  } cases[] = {
      {"unknown field", cat({{17, 50}, {40001, 55}, str("h.1.0"), {40999, 29, 3, 0}}), 0},
      {"text where a number goes", cat({{17, 50, 40006, 55}, str("3"), {0}}), 0},
      {"number where a text goes", {17, 50, 40001, 29, 7, 0}, 0},
      {"truncated", good, 6},
      {"no end marker", cat({{17, 50}, {40001, 55}, str("h.1.0")}), 0},
      {"a job where steps go", cat({{17, 30, 22013, 17, 30, 0, 0}}), 0},
      {"nested unknown field", cat({{17, 30, 22010, 17, 203, 23999, 29, 1, 0, 0}}), 0},
  };
  for (const Case& c : cases) {
    auto reader = readerOf(c.body, c.cut);
    Element* element = nullptr;
    // The last two cases fail inside a nested record. The error has to reach the outer job, which
    // must then be given up as well, though its own beginning was well formed.
    EXPECT_FALSE(Element::route_decode(*reader, element)) << c.what;
    EXPECT_EQ(element, nullptr) << c.what;
  }
  EXPECT_TRUE(logged("not recognized by insert()"));
}

// Damage anywhere in a real job's words either decodes to some job or fails; it never crashes
// or leaks (the sanitizers watch).
TEST_F(JobStepTest, CorruptedJobsNeverCrashTheDecoder) {
  Job* job = makeJob();
  job->get_ref("test");
  Wire wire;
  ASSERT_TRUE(job->route(wire.out()));
  const std::vector<uint32_t> words = wire.words();
  // Only the words are needed from here on, so the job is released before the loop.
  job->rel_ref("test");
  // The fixed seed makes the sequence the same on each run, so a round that fails can be repeated.
  std::mt19937 random(7);
  // Random numbers would mostly be refused at once as unknown fields. These are values the format
  // itself uses, with the largest signed number and the one that reads as -1, so the damage gets
  // deeper into the decoder, for example as an absurd length.
  const uint32_t values[] = {0, 1, 17, 29, 30, 50, 55, 0x7fffffff, 0xffffffff, 40019};
  for (int round = 0; round < 400; ++round) {
    std::vector<uint32_t> damaged = words;
    // Rounds take turns with one, two and three overwritten words. The positions are drawn
    // independently, so two hits may fall on the same word.
    for (int hits = 1 + round % 3; hits > 0; --hits)
      damaged[random() % damaged.size()] = values[random() % std::size(values)];
    // Every fifth round, starting with round 0, also cuts the record at a random byte. A draw of 0
    // means no cut, as in the other rounds.
    auto reader = readerOf(damaged, round % 5 == 0 ? random() % (4 * damaged.size()) : 0);
    Element* element = nullptr;
    // A record that decodes in spite of the damage has no reference and has to be freed here. A
    // failed decode leaves nothing behind, as the test before this one requires.
    if (Element::route_decode(*reader, element)) Element::free_elem(element);
  }
}

TEST_F(JobStepTest, ReferenceTracesNameTheRecordEvenAfterItIsGone) {
  // The trace flag has to be on before the first reference is taken, or the first count would be
  // missing from the log.
  install(D_ALWAYS | D_REFCOUNT);
  Step* step = new JobStep;
  step->stepId = "h.1.0";
  step->get_ref("first");
  step->get_ref(nullptr);
  step->rel_ref(nullptr);
  // This takes the count to 0 and the step is gone, so the pointer must not be used below. Its
  // trace line still has to carry the step's id.
  step->rel_ref("first");
  EXPECT_TRUE(logged("+REF(STEP): h.1.0: count incremented to 1, label first."));
  EXPECT_TRUE(logged("+REF(STEP): h.1.0: count incremented to 2, label NULL."));
  EXPECT_TRUE(logged("-REF(STEP): h.1.0: count decremented to 0, label first."));

  Job* job = new Job;
  job->name = "h.2";
  job->get_ref("j");
  job->rel_ref("j");
  // The job's trace has an address after the name, which differs from run to run, so it is matched
  // by pattern. The "0x" is optional because the printed form of a pointer depends on the
  // platform.
  std::regex jobTrace(R"(-REF\(JOB\): h\.2\((0x)?[0-9a-f]+\): count decremented to 0, label j\.)");
  bool found = false;
  for (const std::string& l : lines()) found = found || std::regex_search(l, jobTrace);
  EXPECT_TRUE(found);

  // Without D_REFCOUNT the same calls must log nothing. The lines captured earlier contain
  // "REF(STEP)" too, so the check at the end relies on install() starting an empty capture.
  install(D_ALWAYS);
  Step* quiet = new JobStep;
  quiet->get_ref("q");
  quiet->rel_ref("q");
  EXPECT_FALSE(logged("REF(STEP)"));
}

// The lock calls take the caller's signature and line number only for the trace: "void f()" and 12
// appear as "void f()-12". The lock's value is matched as any number, since it is not part of what
// is promised.
TEST_F(JobStepTest, StepLockTracesAndTheHistoryStreamBypass) {
  install(D_ALWAYS | D_LOCKING);
  Step* step = new JobStep;
  step->get_ref("test");
  step->stepId = "h.1.0";
  Step::writeLock(step, "void f()", 12);
  Step::unlock(step, "void f()", 14);
  Step::readLock(step, "void g()", 20);
  Step::unlock(step, "void g()", 21);
  std::regex attempt(R"(void f\(\)-12: Attempting to lock Step h\.1\.0 for write, value = -?\d+)");
  std::regex got(R"(void f\(\): Got Step write lock, value = -?\d+)");
  std::regex release(R"(void f\(\)-14: Releasing lock on Step h\.1\.0 , value = -?\d+)");
  std::regex read(R"(void g\(\)-20: Attempting to lock Step h\.1\.0 for read, value = -?\d+)");
  for (const std::regex* r : {&attempt, &got, &release, &read}) {
    bool found = false;
    for (const std::string& l : lines()) found = found || std::regex_search(l, *r);
    EXPECT_TRUE(found);
  }
  // A null step is reported in the log and not locked, so there is no unlock to go with it.
  Step::writeLock(nullptr, "void h()", 30);
  EXPECT_TRUE(logged("void h(): Attempt to lock null Step exclusive at line 30"));

  // The history writer's stream routes the step without its lock.
  const int before = static_cast<int>(lines().size());
  // The flag on the stream decides, not the step: contextLock() and contextUnLock() must both skip
  // the lock for it. If only one did, the lock would be left held or released without being taken.
  // No new log line shows that neither touched it.
  Wire history;
  history.out().setRouteFlag(Step::HISTORY_ROUTE);
  step->contextLock(&history.out());
  step->contextUnLock(&history.out());
  EXPECT_EQ(static_cast<int>(lines().size()), before);
  Wire wire;
  step->contextLock(&wire.out());
  step->contextUnLock(&wire.out());
  // The two attempts are the direct writeLock() near the top and this contextLock(). The null
  // step's message is worded differently and the history stream logged nothing, so neither is
  // counted.
  EXPECT_EQ(count("Attempting to lock Step h.1.0 for write"), 2);
  step->rel_ref("test");
}

// A step remembers its current and its previous state, and the log line shows both beside the new
// one. A new step starts with Idle in both places.
TEST_F(JobStepTest, StateChangesAreLoggedOnceAndKeepTheirBookkeeping) {
  Step* step = new JobStep;
  step->get_ref("test");
  step->stepId = "h.1.0";
  step->changeState(Step::PENDING, 100);
  // Setting the state it already has must change nothing. Were it taken as a change, Pending would
  // move into the old place and the next line would read Pending, Pending, Running instead of
  // Idle, Pending, Running.
  step->changeState(Step::PENDING, 200);
  step->changeState(Step::RUNNING, 300);
  EXPECT_EQ(count("ZQ: Step h.1.0: state change Idle(old)->Idle(cur)->Pending(new)"), 1);
  EXPECT_TRUE(logged("ZQ: Step h.1.0: state change Idle(old)->Pending(cur)->Running(new)"));
  // The previous state is the one left by the last real change, and the time is the one passed
  // with that change.
  EXPECT_EQ(step->previousState, Step::PENDING);
  EXPECT_EQ(step->lastStateSet, Step::RUNNING);
  EXPECT_EQ(step->stateChangeTime, 300);
  EXPECT_TRUE(step->isRunningLike());

  step->changeState(Step::HOLD, 400);
  // The name of a held step comes from its hold flags as well as its state, so the flags are
  // changed here without another changeState().
  step->flags = Step::USER_HOLD | Step::SYSTEM_HOLD;
  EXPECT_STREQ(step->stateName(), "User & System Hold");
  step->flags = Step::SYSTEM_HOLD;
  EXPECT_STREQ(step->stateName(), "System Hold");
  EXPECT_TRUE(step->isIdleLike());
  // The static form takes a bare number and must cope with any: 22 still has a name, while 23 and
  // -1 fall outside on either side. The status codes also have a hole inside their range: 6 has no
  // name although 14 has.
  EXPECT_STREQ(Step::stateName(15), "Idle");
  EXPECT_STREQ(Step::stateName(22), "Resume Pending");
  EXPECT_STREQ(Step::stateName(23), "UNKNOWN");
  EXPECT_STREQ(Step::stateName(-1), "UNKNOWN");
  EXPECT_STREQ(Status::stateName(14), "Machine Failed");
  EXPECT_STREQ(Status::stateName(6), "UNKNOWN");
  step->rel_ref("test");
}

// fetch() gives an element that the caller must hand back with deallocate(), or null for an
// unknown name. The text is read out before the element is returned.
TEST_F(JobStepTest, FieldsAreFetchedByNameWhateverTheCase) {
  Job* job = makeJob();
  job->get_ref("test");
  string text;
  Element* e = job->fetch("jobname");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->to_string(text).data(), "h.1");
  e->deallocate();
  Step* step = job->findStep("h.1.0");
  e = step->fetch("RESERVATIONID");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->to_string(text).data(), "r1.3");
  e->deallocate();
  EXPECT_EQ(step->fetch("NoSuchField"), nullptr);
  EXPECT_TRUE(job->removeStep(step));
  EXPECT_EQ(job->stepCount(), 1);
  // The pointer is stale by now, so this works only as long as removeStep() compares it with the
  // steps in the list and does not look behind it.
  EXPECT_FALSE(job->removeStep(step));  // released: the job held the only reference
  job->rel_ref("test");
}

// The step's three core-request values make its request, or none when the text is not one.
TEST(StepCoreRequest, TextsMakeTheirRequestOrNone) {
  // The fields are the text and the cores setting that go in, then the expected result: whether it
  // is accepted, the kind, the count and the CPUs it amounts to. A refused text must leave the
  // same empty request as no text, but with ok at 0.
  struct Case {
    const char* text;
    int cpusPerCore;
    int ok, kind, count, cpuReq;
  } cases[] = {
      {"", 0, 1, PCoreReq::NONE, 0, 0},
      {"core(2)", 0, 1, PCoreReq::CORES, 2, 4},  // two hardware threads a core
      {"core(2)", 1, 1, PCoreReq::CORES, 2, 2},
      {"CPU(3)", 2, 1, PCoreReq::CPUS, 3, 3},
      {"core(0)", 0, 0, PCoreReq::NONE, 0, 0},
      {"cpu(-1)", 0, 0, PCoreReq::NONE, 0, 0},
      {"core( 2)", 0, 0, PCoreReq::NONE, 0, 0},
      {"core(2", 0, 0, PCoreReq::NONE, 0, 0},
      {"core(2)x", 0, 0, PCoreReq::NONE, 0, 0},
      {"core(99999999999)", 0, 0, PCoreReq::NONE, 0, 0},
      {"mcm(1)", 0, 0, PCoreReq::NONE, 0, 0},
      {"core(2)", -1, 0, PCoreReq::NONE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " cpus per core " + std::to_string(c.cpusPerCore));
    PCoreReq req;
    // The request starts with a kind the call has to overwrite. Without this a refusal that merely
    // returned 0 would pass, because a new request might already be empty.
    req.kind = PCoreReq::CPUS;  // whatever was there goes
    EXPECT_EQ(PCoreReq::from_step(c.text, c.cpusPerCore, 1, req), c.ok);
    EXPECT_EQ(req.kind, c.kind);
    EXPECT_EQ(req.count, c.count);
    // For cores the count is multiplied by the CPUs per core: "core(2)" gives 2 with one CPU a
    // core, and 4 when the setting is 0. For "CPU(3)" the setting of 2 plays no part and the
    // result stays 3.
    EXPECT_EQ(req.cpuReq(), c.cpuReq);
    if (c.ok && c.kind != PCoreReq::NONE) {
      EXPECT_EQ(req.parallelThreads, 1);
      PCoreReq again;
      // The request's own text must parse back to the same request. The empty request is left out
      // by the condition above.
      ASSERT_EQ(PCoreReq::from_step(req.to_string().data(), c.cpusPerCore, 1, again), 1);
      EXPECT_EQ(again.kind, req.kind);
      EXPECT_EQ(again.count, req.count);
    }
  }
}

// The Grallix, network and dispatch parts of a step and a task's variables are made only
// when written: a step that never had them travels (both forms) as the fixed encoding has it,
// and its copy has none made either; a step that has them brings them over. Encoded again,
// each copy is the same bytes.
TEST_F(JobStepTest, OnDemandPartsTravelWhetherMadeOrNot) {
  ZqMachine::register_model_kinds();  // the adapter request's kind
  // Names the parts a step has, one letter each in the order G, N, D, T, so the expected strings
  // below must keep that order. find() only looks; make() would create the part being asked about.
  // For task variables only the first task of the first node counts.
  auto made = [](Step& s) {
    Task* task = nullptr;
    UiLink<Node>* link = nullptr;
    if (Node* n = s.getFirstNode(link)) {
      ContextList<Task>::cursor_t c = nullptr;
      task = n->tasks.list.next(c);
    }
    return std::string(s.grallix.find() ? "G" : "") + (s.network.find() ? "N" : "") +
           (s.dispatchPart.find() ? "D" : "") + (task && task->findTaskVars() ? "T" : "");
  };
  // The letters expected after fill has run. Some fills write a field and others go through a
  // method such as addAdapterReq() or machineUsage(), which must make the part by itself.
  struct Case {
    const char* parts;
    void (*fill)(Step&);
  };
  const Case cases[] = {
      {"", [](Step&) {}},
      {"G", [](Step& s) {
         s.grallix.make().gxShape = "1x2x1";
         s.grallix.make().gxNodeCards.insert(string("N1"));
       }},
      // A list alone makes its part too.
      {"G", [](Step& s) { s.grallix.make().gxBPs.insert(string("R000")); }},
      {"N", [](Step& s) { s.network.make().physnet = "10.0.0.0"; }},
      {"N", [](Step& s) { s.addAdapterReq(new AdapterReq); }},
      {"D", [](Step& s) { s.dispatchPart.make().topDogSpace = 2; }},
      {"D", [](Step& s) { s.machineUsage("m1")->machineName = "m1"; }},
      {"D", [](Step& s) { s.updateSmtStatus(string("m1"), 1); }},
      {"T", [](Step& s) {
         UiLink<Node>* link = nullptr;
         ContextList<Task>::cursor_t c = nullptr;
         // The step comes from makeStep() with one node, so the first node and its first task are
         // there to be used without a check.
         s.getFirstNode(link)->tasks.list.next(c)->taskVars().execArgs = "-c true";
       }},
      {"GNDT", [](Step& s) {
         s.grallix.make().gxDbJobId = 77;
         s.network.make().homeHost = "m0";
         s.dispatchPart.make().dispatchData = "d";
         UiLink<Node>* link = nullptr;
         ContextList<Task>::cursor_t c = nullptr;
         s.getFirstNode(link)->tasks.list.next(c)->taskVars().setExecutable(string("/bin/sh"));
       }},
  };
  for (const Case& c : cases)
    for (bool fast : {false, true}) {
      Step* step = makeStep("h.1.0", 0, 1);
      step->get_ref("test");
      c.fill(*step);
      // First makes sure that fill made just the parts named, or the checks on the copy would
      // prove nothing.
      ASSERT_EQ(made(*step), c.parts);
      Wire wire;
      ASSERT_TRUE(fast ? step->routeFastPath(wire.out()) : step->route(wire.out()));
      const std::vector<uint32_t> words = wire.words();
      auto reader = wire.reader();
      Step* copy = nullptr;
      if (fast) {
        copy = new JobStep;
        ASSERT_TRUE(copy->routeFastPath(*reader)) << c.parts;
      } else {
        copy = decodeRecord<Step>(*reader);
        ASSERT_NE(copy, nullptr) << c.parts;
      }
      copy->get_ref("test");
      // This is asked right after decoding, before the copy is compared or encoded, so that those
      // calls cannot be what made a part.
      EXPECT_EQ(made(*copy), c.parts) << "fast " << fast;
      EXPECT_TRUE(sameStep(*step, *copy)) << c.parts << " fast " << fast;
      Wire again;
      ASSERT_TRUE(fast ? copy->routeFastPath(again.out()) : copy->route(again.out()));
      EXPECT_EQ(again.words(), words) << c.parts << " fast " << fast;
      copy->rel_ref("test");
      step->rel_ref("test");
    }
}

static bool isEmpty(const string& s) { return s.length() == 0; }

// The Grallix request and the rarely set variables of a step are parts made on first write.
// Never made, they read as their defaults and travel (both forms) as the same bytes as parts
// made and left at the defaults, and a copy decoded from those bytes makes neither; writing
// one field makes only its part, leaves every other field at its default, and travels.
TEST_F(JobStepTest, StepVariablesPartsReadTheirDefaultsUntilWritten) {
  // One row per field: its name for fetch(), the part it lives in, a way to write it and a way to
  // ask whether it still has its default. A new field in either part needs a row here to be
  // covered.
  struct Field {
    const char* name;
    char part;  // 'g' Grallix request, 'r' rare
    void (*write)(StepVars&);
    bool (*holdsDefault)(const StepVars&);
  };
  const Field fields[] = {
      {"GxSizeRequested", 'g', [](StepVars& v) { v.grallix.make().gxSize = 64; },
       [](const StepVars& v) { return v.grallix.view().gxSize == 0; }},
      {"GxShapeRequested", 'g', [](StepVars& v) { v.grallix.make().gxShape = "1x2x1"; },
       [](const StepVars& v) { return isEmpty(v.grallix.view().gxShape); }},
      {"GxConnectionRequested", 'g', [](StepVars& v) { v.grallix.make().gxConnection = 1; },
       [](const StepVars& v) { return v.grallix.view().gxConnection == 0; }},
      {"GxPartitionRequested", 'g', [](StepVars& v) { v.grallix.make().gxPartition = "R01"; },
       [](const StepVars& v) { return isEmpty(v.grallix.view().gxPartition); }},
      {"GxPartitionType", 'g', [](StepVars& v) { v.grallix.make().gxPartitionType = 2; },
       [](const StepVars& v) { return v.grallix.view().gxPartitionType == 0; }},
      {"GxRequirements", 'g', [](StepVars& v) { v.grallix.make().gxRequirements = "(x)"; },
       [](const StepVars& v) { return isEmpty(v.grallix.view().gxRequirements); }},
      {"GxUserList", 'g', [](StepVars& v) { v.grallix.make().gxUserList.insert(string("carol")); },
       [](const StepVars& v) { return v.grallix.view().gxUserList.size() == 0; }},
      {"Rset", 'r', [](StepVars& v) { v.rare.make().rset = "RSET_MCM_AFFINITY"; },
       [](const StepVars& v) { return isEmpty(v.rare.view().rset); }},
      {"McmAffinity", 'r', [](StepVars& v) { v.rare.make().mcmAffinity = "MCM_MEM_REQ"; },
       [](const StepVars& v) { return isEmpty(v.rare.view().mcmAffinity); }},
      {"DstgDependency", 'r', [](StepVars& v) { v.rare.make().dstgDependency = "h.1.0"; },
       [](const StepVars& v) { return isEmpty(v.rare.view().dstgDependency); }},
      {"ClusterOption", 'r', [](StepVars& v) { v.rare.make().clusterOption = "scale_across"; },
       [](const StepVars& v) { return isEmpty(v.rare.view().clusterOption); }},
      {"StagingDir", 'r', [](StepVars& v) { v.rare.make().stagingDir = "/ckpt/exec"; },
       [](const StepVars& v) { return isEmpty(v.rare.view().stagingDir); }},
      {"CkptFile", 'r', [](StepVars& v) { v.rare.make().ckptFile = "img"; },
       [](const StepVars& v) { return isEmpty(v.rare.view().ckptFile); }},
  };
  // view() in the table reads defaults without making anything, so only find() can tell an unmade
  // part from one left at its defaults.
  auto made = [](const StepVars& v) {
    return std::string(v.grallix.find() ? "g" : "") + (v.rare.find() ? "r" : "");
  };
  auto bytes = [](StepVars& v, bool fast) {
    Wire wire;
    EXPECT_TRUE(fast ? v.routeFastPath(wire.out()) : v.route(wire.out()));
    return wire.words();
  };
  for (bool fast : {false, true}) {
    // The two differ only in whether the parts exist. Equal bytes mean that a receiver cannot tell
    // them apart, which is why the copy is free to make neither.
    StepVars never, atDefaults;
    atDefaults.grallix.make();
    atDefaults.rare.make();
    EXPECT_EQ(made(never), "");
    for (const Field& f : fields) EXPECT_TRUE(f.holdsDefault(never)) << f.name;
    const std::vector<uint32_t> words = bytes(never, fast);
    EXPECT_EQ(bytes(atDefaults, fast), words) << "fast " << fast;
    Wire wire;
    ASSERT_TRUE(fast ? never.routeFastPath(wire.out()) : never.route(wire.out()));
    StepVars copy;
    auto reader = wire.reader();
    ASSERT_TRUE(fast ? copy.routeFastPath(*reader) : copy.route(*reader));
    EXPECT_EQ(made(copy), "") << "fast " << fast;

    for (const Field& f : fields) {
      StepVars v;
      f.write(v);
      // Writing a field of one part must not make the other: after "Rset" the answer is "r", never
      // "gr".
      EXPECT_EQ(made(v), std::string(1, f.part)) << f.name;
      EXPECT_FALSE(f.holdsDefault(v)) << f.name;
      // Each field is written alone and all the others are read back. Two names that share
      // storage, or a default lost when the part is made, show up as a pair in the message.
      for (const Field& other : fields)
        if (&other != &f) { EXPECT_TRUE(other.holdsDefault(v)) << f.name << " left " << other.name; }
      Wire out;
      ASSERT_TRUE(fast ? v.routeFastPath(out.out()) : v.route(out.out()));
      EXPECT_NE(out.words(), words) << f.name;
      StepVars back;
      auto in = out.reader();
      ASSERT_TRUE(fast ? back.routeFastPath(*in) : back.route(*in));
      // The copy makes the part because something in it differs from the defaults, and again only
      // that part.
      EXPECT_EQ(made(back), std::string(1, f.part)) << f.name << " fast " << fast;
      EXPECT_FALSE(f.holdsDefault(back)) << f.name << " fast " << fast;
      EXPECT_EQ(bytes(back, fast), out.words()) << f.name << " fast " << fast;
      // Read by name, a part never made gives the default and stays unmade.
      StepVars fresh;
      // The two texts need a string each, since both are compared after both calls. They must
      // differ, which shows that the name leads to the field written and not to another one still
      // at its default.
      string was, now;
      Element* d = fresh.fetch(f.name);
      Element* e = v.fetch(f.name);
      ASSERT_TRUE(d != nullptr && e != nullptr) << f.name;
      EXPECT_NE(std::string(d->to_string(was).data()), std::string(e->to_string(now).data()))
          << f.name;
      d->deallocate();
      e->deallocate();
      EXPECT_EQ(made(fresh), "") << f.name;
    }
  }
}

// A task's own program fields are a part made on first write: never made they read empty
// and travel as the same bytes as a part made and left empty, and a copy makes none; one
// field written makes the part, travels, and leaves the others empty.
TEST_F(JobStepTest, TaskProgramReadsEmptyUntilWritten) {
  // The names, the table in the lambda below and the array of written fields are matched by index,
  // so all three must keep the same order.
  const char* const names[] = {"Executable", "Arguments", "Environment", "InitialDir"};
  // The result refers into the program passed in, so it is good only as long as that program is.
  auto field = [](const TaskProgram& p, int i) -> const string& {
    const string* all[] = {&p.executable, &p.arguments, &p.environment, &p.initialDir};
    return *all[i];
  };
  auto bytes = [](Task& t, bool fast) {
    Wire wire;
    EXPECT_TRUE(fast ? t.routeFastPath(wire.out()) : t.route(wire.out()));
    return wire.words();
  };
  for (bool fast : {false, true}) {
    Task never, atDefaults;
    atDefaults.program.make();
    const std::vector<uint32_t> words = bytes(never, fast);
    EXPECT_EQ(bytes(atDefaults, fast), words);
    EXPECT_EQ(never.program.find(), nullptr);
    for (int i = 0; i < 4; ++i) {
      Task t;
      TaskProgram& made = t.program.make();
      string* written[] = {&made.executable, &made.arguments, &made.environment, &made.initialDir};
      *written[i] = "x";
      // Exactly one of the four has length 1, the one just written; the rest must still be empty
      // in the same part.
      for (int j = 0; j < 4; ++j)
        EXPECT_EQ(field(t.program.view(), j).length(), i == j ? 1 : 0)
            << names[i] << " left " << names[j];
      Wire out;
      ASSERT_TRUE(fast ? t.routeFastPath(out.out()) : t.route(out.out()));
      EXPECT_NE(out.words(), words) << names[i];
      Task back;
      auto in = out.reader();
      ASSERT_TRUE(fast ? back.routeFastPath(*in) : back.route(*in));
      // The test stops here if the part is missing, because the next line reads through the
      // pointer.
      ASSERT_NE(back.program.find(), nullptr) << names[i] << " fast " << fast;
      EXPECT_STREQ(field(*back.program.find(), i).data(), "x") << names[i];
    }
    Wire wire;
    ASSERT_TRUE(fast ? never.routeFastPath(wire.out()) : never.route(wire.out()));
    Task copy;
    auto reader = wire.reader();
    ASSERT_TRUE(fast ? copy.routeFastPath(*reader) : copy.route(*reader));
    EXPECT_EQ(copy.program.find(), nullptr) << "fast " << fast;
  }
}

// A decoded one-task serial step keeps its node as a few values until its nodes are walked:
// re-encoded it is the same bytes (both forms), and a walk finds the records it stands for,
// pointing back at the step. Any other shape keeps its records and its bytes.
TEST_F(JobStepTest, ASerialStepsNodeIsKeptAsItsValuesUntilWalked) {
  ZqMachine::register_model_kinds();  // the resource requests' kind
  // Starts from a step without nodes and adds the one shape that can be kept as values: one node
  // with a single master task, whose single instance has not started and has the task id -1. Each
  // case below then changes one thing about it.
  auto serialStep = [] {
    Step* step = makeStep("h.1.0", 0, 0);
    auto* node = new Node;
    node->requirements = "(Arch == \"x86_64\") && (OpSys == \"Linux\")";
    node->preferences = "Memory";
    auto* task = new Task;
    task->type = Task::MASTER;
    auto* instance = new TaskInstance;
    instance->taskId = -1;
    task->addInstance(instance);
    node->addTask(task);
    step->addNode(node);
    return step;
  };
  // Reaching the task walks the nodes, which on a decoded copy would turn the kept values into
  // records. It is used only on the original, which has records from the start.
  auto firstTask = [](Step& s) {
    UiLink<Node>* link = nullptr;
    ContextList<Task>::cursor_t c = nullptr;
    return s.getFirstNode(link)->tasks.list.next(c);
  };
  // serial says whether the decoded copy should keep its node as values. serialFast is declared
  // after serial and takes its value unless a case gives its own. Only the node resource does: the
  // fast form drops it, so what arrives is an ordinary serial node again.
  struct Case {
    const char* name;
    bool serial;
    std::function<void(Step&)> change;
    bool serialFast = serial;  // the fast path carries no node resources
  };
  // Some cases capture firstTask by reference, so they need std::function instead of a plain
  // function pointer and must not outlive this test's body.
  const Case cases[] = {
      {"as a job command file makes it", true, [](Step&) {}},
      {"instances asked", true, [](Step& s) {
         UiLink<Node>* l = nullptr;
         s.getFirstNode(l)->minInstances = 2;
         s.getFirstNode(l)->maxInstances = 3;
       }},
      {"no requirements", true, [](Step& s) {
         UiLink<Node>* l = nullptr;
         s.getFirstNode(l)->requirements = "";
       }},
      {"a host index", false, [](Step& s) {
         UiLink<Node>* l = nullptr;
         s.getFirstNode(l)->hostIndex = 0;
       }},
      {"a second node", false, [](Step& s) {
         auto* n = new Node;
         n->index = 1;
         s.addNode(n);
       }},
      {"parallel tasks", false, [](Step& s) {
         UiLink<Node>* l = nullptr;
         auto* t = new Task;
         t->index = 1;
         t->instanceCount = 4;
         s.getFirstNode(l)->addTask(t);
       }},
      {"two instances", false, [&](Step& s) { firstTask(s)->instanceCount = 2; }},
      {"a parallel master", false, [&](Step& s) { firstTask(s)->type = Task::PARALLEL; }},
      {"a task program", false, [&](Step& s) { firstTask(s)->program.make().executable = "/x"; }},
      {"task variables", false, [&](Step& s) { firstTask(s)->taskVars().execArgs = "-c true"; }},
      {"a task resource", false,
       [&](Step& s) { firstTask(s)->addResourceReq("ConsumableCpus", 2); }},
      {"a node resource", false, [](Step& s) {
         UiLink<Node>* l = nullptr;
         s.getFirstNode(l)->resourceReqs.add("ConsumableMemory", 1024);
       }, true},
      {"a started instance", false, [&](Step& s) {
         ContextList<TaskInstance>::cursor_t c = nullptr;
         TaskInstance* i = firstTask(s)->instances.list.next(c);
         i->state_code = TaskInstance::RUNNING;
         i->machineName = "m1";
       }},
      {"a task id", false, [&](Step& s) {
         ContextList<TaskInstance>::cursor_t c = nullptr;
         firstTask(s)->instances.list.next(c)->taskId = 0;
       }},
  };
  for (const Case& c : cases)
    for (bool fast : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fast ? " fast" : ""));
      Step* step = serialStep();
      step->get_ref("test");
      c.change(*step);
      // A step built from records keeps them; only decoding turns a node into values. The
      // original's bytes therefore always come from real records.
      ASSERT_EQ(step->serialNode(), nullptr);
      Wire wire;
      ASSERT_TRUE(fast ? step->routeFastPath(wire.out()) : step->route(wire.out()));
      const std::vector<uint32_t> words = wire.words();
      auto reader = wire.reader();
      Step* copy = nullptr;
      if (fast) {
        copy = new JobStep;
        ASSERT_TRUE(copy->routeFastPath(*reader));
      } else {
        copy = decodeRecord<Step>(*reader);
        ASSERT_NE(copy, nullptr);
      }
      copy->get_ref("test");
      EXPECT_EQ(copy->serialNode() != nullptr, fast ? c.serialFast : c.serial);
      // Counting must include a node that exists only as values. The checks up to the walk are
      // made while the copy is still in that form.
      EXPECT_EQ(copy->nodeCount(), step->nodeCount());
      Wire again;
      ASSERT_TRUE(fast ? copy->routeFastPath(again.out()) : copy->route(again.out()));
      EXPECT_EQ(again.words(), words);
      // Looking makes nothing and sees what the records hold.
      const bool wasSerial = copy->serialNode() != nullptr;
      std::string seen, made;
      auto describe = [](Node& n) {
        string text;
        n.format(text, "");
        return std::string(text.data()) + std::to_string(n.tasks.list.count);
      };
      // For a serial step the node handed over stands for the kept values, so its text, its task
      // count and its pointer to the step must be what the original's real node shows.
      copy->lookAtNodes([&](Node& n) {
        EXPECT_EQ(n.step, copy);
        seen += describe(n);
        return true;
      });
      EXPECT_EQ(copy->serialNode() != nullptr, wasSerial);
      step->lookAtNodes([&](Node& n) {
        made += describe(n);
        return true;
      });
      EXPECT_EQ(seen, made);
      // The walk makes the records, once, and the bytes stay.
      UiLink<Node>* link = nullptr;
      // The first real walk builds the records and gives up the values, which is why serialNode()
      // is null right after it. Whoever holds a result of serialNode() must not use it beyond this
      // point.
      Node* first = copy->getFirstNode(link);
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->step, copy);
      EXPECT_EQ(copy->serialNode(), nullptr);
      EXPECT_TRUE(sameStep(*step, *copy));
      // A second walk has to find the node made by the first. A new one would leave earlier
      // pointers to the node stale.
      EXPECT_EQ(copy->getFirstNode(link), first);
      Wire walked;
      ASSERT_TRUE(fast ? copy->routeFastPath(walked.out()) : copy->route(walked.out()));
      // The bytes now come from records instead of values, so this compares the two encoders with
      // each other.
      EXPECT_EQ(walked.words(), words);
      copy->rel_ref("test");
      step->rel_ref("test");
    }
}

// The lists few records use (a job's cluster files, a step's node list) are made with their
// first element: never made, they travel (both forms) as the same bytes as made and empty, and
// a copy decoded from those bytes makes none.
TEST_F(JobStepTest, ListsFewRecordsUseAreMadeWithTheirFirstElement) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "fields");
    // These jobs live on the stack and take no references; only the copies made from the wire are
    // counted and released.
    Job never, empty, withFiles;
    empty.clusterFiles.make();
    withFiles.addClusterInputFile(string("/local/in"), string("/remote/in"));
    const std::vector<uint32_t> words = wireWords(never, fast);
    EXPECT_EQ(wireWords(empty, fast), words);
    // One job without the files and one with a single pair go through the same steps, so the copy
    // must make the part for the second and only for the second.
    for (Job* original : {&never, &withFiles}) {
      std::vector<uint32_t> sent;
      Job* copy = wireCopy<Job>(*original, fast, sent);
      ASSERT_NE(copy, nullptr);
      const bool has = original == &withFiles;
      EXPECT_EQ(copy->clusterFiles.find() != nullptr, has);
      if (has) { EXPECT_EQ(copy->clusterFiles.view().input.list.count, 1); }
      EXPECT_EQ(wireWords(*copy, fast), sent);
      copy->rel_ref("test");
    }
    JobStep noNodes, madeEmpty;
    // Asking for the list is enough to make it, even with no node in it.
    madeEmpty.nodeList();
    EXPECT_EQ(wireWords(madeEmpty, fast), wireWords(noNodes, fast));
  }
}

// These texts take up storage only once a text that is not empty is assigned. made() tells whether
// that has happened, which neither the value nor the encoded bytes reveal.
TEST_F(JobStepTest, ARareTextIsMadeByItsFirstTextAndEncodesAlikeEitherWay) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "fields");
    JobStep never, emptied, set;
    // Assigning an empty text to one never made must not make it, whether it comes as a literal or
    // as a string.
    never.reservationId = "";
    never.stepVars().comment = string();
    EXPECT_STREQ(never.reservationId.data(), "");
    EXPECT_EQ(never.dependency.length(), 0);
    EXPECT_TRUE(never.tracker == "");
    // Reading through a plain string reference gives an empty text without making one, which the
    // checks after it confirm.
    const string& viewed = never.stepVars().environment;
    EXPECT_STREQ(viewed, "");
    EXPECT_FALSE(never.reservationId.made() || never.dependency.made() ||
                 never.tracker.made() || never.stepVars().comment.made() ||
                 never.stepVars().environment.made());

    emptied.reservationId = "h.1.r";
    emptied.stepVars().comment = "a comment";
    EXPECT_TRUE(emptied.reservationId.made());
    EXPECT_STREQ(emptied.reservationId.data(), "h.1.r");
    // Emptying a text does not unmake it, so made() is no test for whether a text is present. On
    // the wire an emptied text and one never made are the same.
    emptied.reservationId = "";
    emptied.stepVars().comment = "";
    EXPECT_TRUE(emptied.reservationId.made()) << "a made text lasts as long as its record";
    EXPECT_EQ(wireWords(emptied, fast), wireWords(never, fast));

    set.reservationId = "h.1.r";
    set.preemptHistory = "1#01/05 09:04:07#h.6.0##E\n";
    set.stepVars().environment = "A=1";
    for (JobStep* original : {&never, &set}) {
      std::vector<uint32_t> sent;
      // The copy is handled as a Step, but the fast form has to start from a JobStep, so both
      // types are named.
      Step* copy = wireCopy<Step, JobStep>(*original, fast, sent);
      ASSERT_NE(copy, nullptr);
      const bool has = original == &set;
      EXPECT_EQ(copy->reservationId.made(), has);
      EXPECT_EQ(copy->preemptHistory.made(), has);
      EXPECT_EQ(copy->stepVars().environment.made(), has);
      // The texts left alone must stay unmade even when others in the same record arrived with a
      // value.
      EXPECT_FALSE(copy->dependency.made() || copy->requestedReservationId.made() ||
                   copy->stepVars().comment.made());
      EXPECT_TRUE(copy->reservationId == original->reservationId);
      EXPECT_TRUE(copy->stepVars().environment == original->stepVars().environment);
      EXPECT_EQ(wireWords(*copy, fast), sent);
      copy->rel_ref("test");
    }
  }
}

TEST_F(JobStepTest, NewStepVariablesHoldTheirDefaults) {
  StepVars vars;
  // The kind expected at each index of the process limits. The places are fixed and do not follow
  // the kinds' numbers: index 0 holds kind 4 and index 1 kind 0.
  static const int kinds[] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3, 9, 8, 7};
  for (int i = 0; i < StepVars::PROCESS_LIMITS; ++i) {
    EXPECT_EQ(vars.processLimit(i).kind, kinds[i]);
    // An unset limit is -1 on both sides, which keeps it apart from a real limit of 0.
    EXPECT_EQ(vars.processLimit(i).hard, -1);
    EXPECT_EQ(vars.processLimit(i).soft, -1);
  }
  EXPECT_EQ(vars.stepLimit(1).kind, ZqLimit::LIMIT_WALL_CLOCK);
  EXPECT_STREQ(vars.stepLimit(1).hardLabel(), "wall_clock_hard_limit");
  EXPECT_EQ(vars.userPriority, 50);
  EXPECT_EQ(vars.notification, StepVars::NOTIFY_COMPLETE);
  EXPECT_EQ(vars.nodeUsage, 16);
  // A step that says nothing of checkpoints is not checkpointable and stages nothing of its
  // own choosing.
  EXPECT_FALSE(vars.isCheckpointable());
  EXPECT_EQ(vars.stagingMode, StepVars::STAGE_NONE);
}

// Three different records share one stream, one after another. Each has to read exactly what it
// wrote, since a word too many or too few would make the next record fail.
TEST_F(JobStepTest, SmallRecordsRoundTrip) {
  DispatchUsage usage;
  // The first value needs more than 32 bits, so it would change if the usage were cut to an int.
  usage.setStepUsage({1LL << 35, 7, 2048});
  usage.eventCount = 3;
  CkptUpdateData ckpt;
  ckpt.stepId = "h.1.0";
  ckpt.event = CkptUpdateData::END;
  ckpt.eventTime = 4102444800LL;
  Status status;
  status.state_code = Status::VACATED;
  status.machineName = "m1";
  Wire wire;
  ASSERT_TRUE(usage.route(wire.out()) && ckpt.route(wire.out()) && status.route(wire.out()));
  auto reader = wire.reader();
  DispatchUsage usage2;
  CkptUpdateData ckpt2;
  Status status2;
  ASSERT_TRUE(usage2.route(*reader) && ckpt2.route(*reader) && status2.route(*reader));
  EXPECT_TRUE(usage2.stepUsage() == usage.stepUsage());
  EXPECT_EQ(usage2.eventCount, 3);
  EXPECT_TRUE(record_fields::equal(ckpt, ckpt2, CkptUpdateData::fields));
  EXPECT_TRUE(record_fields::equal(status, status2, Status::fields));
  // Checks the decoded record: a vacated step counts as terminated on that machine.
  EXPECT_TRUE(status2.isTerminated());
}

// A job sent on to another cluster: its cluster record, the submitting credential and the
// executables travel in both forms; a local job has neither record after the trip.
TEST_F(JobStepTest, ClusterRecordAndSubmittingCredentialTravelOnlyWhenPresent) {
  Job* remote = makeJob();
  remote->get_ref("test");
  ClusterInfo& info = remote->makeClusterInfo();
  // A second call must return the record already made. A new one would discard what was set and
  // leave info referring to the old one.
  EXPECT_EQ(&remote->makeClusterInfo(), &info);
  info.schedulingCluster = "east";
  info.submittingCluster = "west";
  info.submittingScheddHost = "h";
  info.submittingUser = "alice";
  info.moved = 1;
  info.requestedClusters.insert(string("east"));
  info.requestedClusters.insert(string("north"));
  info.scheddHistory.insert(string("h"));
  auto* submitter = new Credential;
  submitter->userName = "alice2";
  submitter->uid = 2002;
  // The job holds the credential from here on. The test still reads through submitter while it
  // compares the copies, so the job's hold may be dropped only after the loop.
  remote->setSubmittingCredential(submitter);
  remote->executables.insert(string("/bin/sim"));
  remote->apiPort = 9614;
  remote->scheddHost = "h";
  Job* local = makeJob();
  local->get_ref("test");

  for (bool fast : {false, true}) {
    for (Job* sent : {remote, local}) {
      Wire wire;
      ASSERT_TRUE(fast ? sent->routeFastPath(wire.out()) : sent->route(wire.out()));
      auto reader = wire.reader();
      // The fast copy is still empty here and is filled after its reference is taken; the other
      // one is already complete.
      Job* copy = fast ? new Job : decodeRecord<Job>(*reader);
      ASSERT_NE(copy, nullptr);
      copy->get_ref("test");
      if (fast) {
        ASSERT_TRUE(copy->routeFastPath(*reader));
      }
      EXPECT_TRUE(sameJob(*sent, *copy));
      EXPECT_EQ(copy->apiPort, sent->apiPort);
      if (sent == local) {
        // Missing records must come out as null and not as empty ones, since null is how a local
        // job is told from one sent on.
        EXPECT_EQ(copy->clusterInfo(), nullptr) << fast;
        EXPECT_EQ(copy->submittingCredential(), nullptr) << fast;
        EXPECT_EQ(copy->executables.size(), 0);
      } else {
        ASSERT_NE(copy->clusterInfo(), nullptr) << fast;
        ClusterInfo& got = *copy->clusterInfo();
        EXPECT_TRUE(record_fields::equal(got, info, ClusterInfo::fields));
        EXPECT_STREQ(got.targetCluster().data(), "east");
        ASSERT_EQ(got.requestedClusters.size(), 2);
        EXPECT_STREQ(got.requestedClusters[1].data(), "north");
        ASSERT_EQ(got.scheddHistory.size(), 1);
        // A list that was never filled arrives empty, although the lists beside it in the same
        // record have entries.
        EXPECT_EQ(got.clusterHistory.size(), 0);
        ASSERT_NE(copy->submittingCredential(), nullptr);
        EXPECT_TRUE(record_fields::equal(*copy->submittingCredential(), *submitter,
                                         Credential::fields));
        ASSERT_EQ(copy->executables.size(), 1);
        EXPECT_STREQ(copy->executables[0].data(), "/bin/sim");
      }
      copy->rel_ref("test");
    }
  }
  // By name, as queries ask for them.
  Element* e = info.fetch("SubmittingCluster");
  ASSERT_NE(e, nullptr);
  string text;
  EXPECT_STREQ(e->to_string(text).data(), "west");
  e->deallocate();
  remote->setSubmittingCredential(nullptr);
  local->rel_ref("test");
  remote->rel_ref("test");
}

// The creation mask's nine letters: only the capital letter of its own position sets a bit.
TEST(StepUmask, TextAndMaskConvertBothWays) {
  // Each position has its own bit, from 0400 for the first down to 0001 for the ninth. In
  // "----W--W-" the fifth gives 020 and the eighth 002, together 022.
  const struct {
    const char* text;
    unsigned mask;
  } cases[] = {
      {"---------", 0}, {"----W--W-", 022}, {"---R-XR-X", 0055}, {"RWXRWXRWX", 0777},
      {"----W-RWX", 027},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Step::umaskText(c.mask), c.text);
    // The second argument is the value for a step without a mask. With 0777 there, a call that
    // fell back to it would show at once: "---------" is a mask of 0, not a missing one.
    EXPECT_EQ(Step::umaskValue(c.text, 0777), c.mask);
  }
  // A letter out of place or in lower case leaves its bit clear; a short text masks what it
  // names; none at all is a step that carries no mask.
  EXPECT_EQ(Step::umaskValue("----w--W-", 0), 002u);
  // The first position belongs to R, so a W there sets nothing. In the text above, the small w is
  // ignored in the same way and only the eighth position's 002 remains.
  EXPECT_EQ(Step::umaskValue("W--------", 0), 0u);
  EXPECT_EQ(Step::umaskValue("R", 0), 0400u);
  // The fallback is used for an empty text and for a null pointer alike, and it comes back
  // unchanged.
  EXPECT_EQ(Step::umaskValue("", 022), 022u);
  EXPECT_EQ(Step::umaskValue(nullptr, 022), 022u);
}
