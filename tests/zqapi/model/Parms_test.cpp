/*
 * Builds parameter and result records, sends them through an in-memory wire and checks what comes
 * back, along with the setters and text helpers that fill and print them. The makers in samples()
 * feed two sweeps: one encodes a record, decodes it and compares kind, name and printed text; the
 * other cuts its encoded words short and expects a refusal. Further tests edit encoded words by
 * hand, so they depend on the exact word order of the stream. Heap records that a test keeps are
 * held with get_ref and given up with rel_ref, while decodeWords frees what it decodes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/model/AdminParms.h"
#include "lib/model/CkptParms.h"
#include "lib/model/Grallix.h"
#include "lib/model/ModifyParms.h"
#include "lib/model/PerfData.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/ReturnData.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/StepCmdParms.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"

namespace {

using objtest::w;

// A list that is given but names nothing, since its first entry is already the terminator. Setters
// must treat it like a null pointer, and the tests pass both forms.
const char* const kNone[] = {nullptr};

// Returns a fresh heap record that nobody holds yet. The caller either hands it to setRemote or
// takes and drops a reference itself, as SmallTexts does. The host, cluster and schedd names all
// differ, so a mix-up of two of them shows in the printed route.
RemoteCmdParms* envelope() {
  auto* r = new RemoteCmdParms;
  r->origHost = "login1.east";
  r->socketPort = 40123;
  r->origCluster = "east";
  r->origSchedd = "s1.east";
  r->targetCluster = "west";
  r->inboundSchedd = "s9.west";
  r->issuedCommand = 31;
  r->targetHost = "s2.west";
  return r;
}

// Fills the fields that command records share. The two integrity words are made up and match no
// content, so verifyIntegrity fails on such a record until enCryptData has run. In decimal
// 0xdeadbeef is 3735928559, the number PrintDataShowsEveryFieldButNoIntegrityWords looks for in
// the printed text.
void requester(CmdParms& p) {
  p.cmdNumber = 40;
  p.uid = 1001;
  p.userName = "alice";
  p.requestTime = 1767258000;
  p.integrity.insert(0xdeadbeefu);
  p.integrity.insert(7u);
}

// Records filled in every field a sender sets; each is made fresh by its maker.
struct Sample {
  // Has to equal the record's type_name(), which the round trip test compares on the sent and the
  // received record. It also labels the failure trace.
  const char* name;
  // Returns a new record without a reference. The caller takes one and drops it, so a maker must
  // not return a shared or static object.
  std::function<ParmRecord*()> make;
};

// The table behind the round trip and truncation sweeps. An entry added here is covered by both.
// Values should differ from the record's defaults, because a field left at its default looks the
// same whether it travelled or was dropped.
std::vector<Sample> samples() {
  return {
      {"CmdParms",
       [] {
         auto* p = new CmdParms(CmdParms::CMD_DAEMON);
         requester(*p);
         return p;
       }},
      {"QueryParms",
       [] {
         auto* p = new QueryParms;
         requester(*p);
         p->flags = QueryParms::QUERY_USER | QueryParms::QUERY_HOST;
         // The braces deduce a single pointer type, so just lists of one and the same type can
         // stand here. Each of the ten gets one entry, and users gets a second one below, which
         // also puts a list longer than one on the wire.
         for (auto* list : {&p->users, &p->hosts, &p->groups, &p->classes, &p->steps, &p->jobs,
                            &p->clusters, &p->reservations, &p->gxObjects, &p->objects})
           list->insert(string("x"));
         p->users.insert(string("bob"));
         p->dataFilter = 3;
         p->objectKind = 1;
         p->issuedCommand = 31;
         p->daemon = 2;
         p->analysis = 1;
         p->fieldNumbers.insert(40114);
         p->fieldNumbers.insert(22001);
         p->setRemote(envelope());
         return p;
       }},
      {"ZqCancelParms",
       [] {
         auto* p = new ZqCancelParms;
         requester(*p);
         const char* users[] = {"alice", "bob", nullptr};
         const char* jobs[] = {"n1.12", nullptr};
         // The setter copies from null-terminated arrays that live on this lambda's stack, and a
         // null pointer stands for a selection that is not used.
         p->setZqCancelParms(users, nullptr, nullptr, jobs);
         p->message = "external scheduler";
         return p;
       }},
      {"ZqHoldParms",
       [] {
         auto* p = new ZqHoldParms(CmdParms::CMD_SCHEDD);
         requester(*p);
         const char* steps[] = {"n1.12.0", "n1.12.1", nullptr};
         p->setZqHoldParms(ZqHoldParms::HOLD_SYSTEM, nullptr, nullptr, steps, nullptr);
         p->origin = 2;
         return p;
       }},
      {"ZqPrioParms",
       [] {
         auto* p = new ZqPrioParms;
         const char* jobs[] = {"n1.3", nullptr};
         // A negative adjustment makes sure the sign survives the trip.
         p->setZqPrioParms(ZqPrioParms::PRIO_ADJUST, -15, nullptr, jobs);
         return p;
       }},
      {"ZqFavorjobParms",
       [] {
         auto* p = new ZqFavorjobParms;
         const char* steps[] = {"n1.3.0", nullptr};
         p->setZqFavorjobParms(ZqFavorjobParms::UNFAVOR, steps, nullptr);
         return p;
       }},
      {"ZqFavoruserParms",
       [] {
         auto* p = new ZqFavoruserParms;
         const char* users[] = {"carol", nullptr};
         p->setZqFavoruserParms(ZqFavorjobParms::FAVOR, users);
         return p;
       }},
      {"ZqPreemptParms",
       [] {
         auto* p = new ZqPreemptParms;
         p->stepId = "n1.4.0";
         p->preemptType = ZqPreemptParms::PREEMPT_NO_HOLD;
         p->method = ZqPreemptParms::METHOD_VACATE;
         p->hosts.insert(string("c7"));
         return p;
       }},
      {"ZqBindParms",
       [] {
         auto* p = new ZqBindParms;
         p->jobs.insert(string("n1.5"));
         p->reservationId = "s1.east.7.r.3";
         p->unbind = 1;
         p->bindingMethod = 8;
         return p;
       }},
      {"ZqMoveJobParms",
       [] {
         auto* p = new ZqMoveJobParms;
         requester(*p);
         p->jobId = "n1.6";
         p->targetCluster = "west";
         p->setRemote(envelope());
         return p;
       }},
      {"ZqModifyParms",
       [] {
         auto* p = new ZqModifyParms;
         requester(*p);
         // The three changes carry a 64-bit integer, a text and a 32-bit integer, so one values
         // list mixes element kinds. The cast comes before the shift because shifting a 32-bit int
         // by 40 is undefined. The first number of each pair says which field changes and the
         // element is its new value; the two must stay paired by position.
         p->addChange(2, Element::allocate_int64(int64_t(1) << 40));
         p->addChange(4 | ZqModifyParms::GANG_OR_API, Element::allocate_string("long"));
         p->addChange(3, Element::allocate_int(30));
         p->names.insert(string("ConsumableMemory"));
         p->steps.insert(string("n1.7.0"));
         p->text = "RESOURCES";
         return p;
       }},
      {"StartParms",
       [] {
         auto* p = new StartParms;
         p->stepId = "n1.8.0";
         // The repeated c1 is deliberate: a machine may be named more than once, and the list has
         // to keep both entries and their order.
         for (const char* m : {"c1", "c1", "c2"}) p->machines.insert(string(m));
         // Three passes give the five adapter lists three entries each, matching the three
         // machines. That is one usage per task by the rule StartUsagesPerTask checks.
         for (int k = 0; k < 3; ++k) {
           p->devices.insert(string("ib0"));
           p->protocols.insert(string("MPI"));
           p->subsystems.insert(string("US"));
           p->windows.insert(k + 10);
           p->memory.insert(int64_t(1) << 33);
         }
         return p;
       }},
      {"CkptParms",
       [] {
         auto* p = new CkptParms(CmdParms::CMD_SCHEDD);
         requester(*p);
         p->stepId = "n1.9.0";
         p->requesterHost = "login1";
         p->waitPort = 5000;
         p->privileged = 1;
         p->limit.hard = 3600;
         p->limit.soft = 1800;
         p->ckpt_type = CkptParms::CKPT_HOLD;
         p->wait = 0;
         return p;
       }},
      {"DrovaneCkptParms",
       [] {
         auto* p = new DrovaneCkptParms(CmdParms::CMD_DAEMON);
         p->stepId = "n1.9.0";
         p->ckpt_type = CkptParms::CKPT_ABORT;
         p->drovaneJobId = "vj-77";
         p->ckptDir = "/ckpt/n1.9";
         p->limitAbort = 1;
         // The credential is handed over with setCredential, and this maker neither keeps nor
         // frees it afterwards.
         auto* owner = new Credential;
         owner->uid = 1001;
         owner->userName = "alice";
         p->setCredential(owner);
         return p;
       }},
      {"CtlParms",
       [] {
         auto* p = new CtlParms;
         const char* argv[] = {"zqctl", "drain", "startd", "small", "large"};
         // The last argument is the index of the first keyword, so 1 skips the program name. The
         // words "drain startd small large" select CTL_DRAIN_CLASS and leave small and large in
         // the word list.
         p->setCtlParms(5, argv, 1);
         return p;
       }},
      {"ZqFairShareParms",
       [] {
         auto* p = new ZqFairShareParms;
         p->operation = ZqFairShareParms::FS_SAVE;
         p->savedir = "/var/fs";
         p->savefile = "/var/fs/fair_share.1767258000";
         return p;
       }},
      {"ZqMakeReservationParms",
       [] {
         auto* p = new ZqMakeReservationParms;
         requester(*p);
         p->startTime = 1767258000;
         p->duration = 5400;
         p->reservationType = ZqReservationParms::RESERVATION_BY_HOSTLIST;
         p->hosts.insert(string("c1"));
         p->users.insert(string("dave"));
         p->groups.insert(string("physics"));
         p->mode = 5;
         p->owner = "alice";
         p->group = "staff";
         p->isAdmin = 1;
         p->scheddHost = "s1.east";
         p->submitHost = "login1";
         p->rid = 12;
         p->expiration = 1769936400;
         p->recurrence = "0 9 * * 1-5";
         return p;
       }},
      {"ZqChangeReservationParms",
       [] {
         auto* p = new ZqChangeReservationParms;
         p->reservationId = "s1.east.12.r";
         p->startKind = ZqChangeReservationParms::START_RELATIVE;
         // Relative changes can be negative, here a start 600 earlier and, further down, a node
         // count of -2, so both fields must travel as signed numbers.
         p->startValue = -600;
         p->durationKind = ZqChangeReservationParms::DURATION_ABSOLUTE;
         p->durationValue = 7200;
         p->resourcesKind = ZqReservationParms::RESERVATION_ADD_NUM_NODE;
         p->nodeCount = -2;
         p->shared = 0;
         p->userListKind = 2;
         p->users.insert(string("erin"));
         p->ownerFlag = 1;
         p->newOwner = "bob";
         p->bindingMethod = 4;
         p->singleOccurrence = 1;
         p->recurrence = "30 8 * * *";
         return p;
       }},
      {"ZqRemoveReservationParms",
       [] {
         auto* p = new ZqRemoveReservationParms;
         p->ids.insert(string("s1.east.12.r.4"));
         p->basePartitions.insert(string("R000"));
         p->beginTime = 1767258000;
         p->endTime = 1767344400;
         return p;
       }},
      {"ReturnData",
       [] {
         auto* r = new ReturnData;
         r->rc = -9;
         r->desthostname = "login1";
         r->jobId = "n1.10";
         r->socketport = 40123;
         r->cmd = 143;
         r->type = 2;
         r->flags = 1;
         r->messages = "moved";
         r->sourceSchedd = "s1.east";
         return r;
       }},
      {"ModifyReturnData",
       [] {
         auto* r = new ModifyReturnData;
         r->texts.insert(string("n1.7.0"));
         r->codes.insert(-2);
         r->moreTexts.insert(string("refused"));
         return r;
       }},
      {"QclassReturnData",
       [] {
         auto* r = new QclassReturnData;
         r->classNames.insert(string("small"));
         r->maxSlots.insert(8);
         r->freeSlots.insert(3);
         r->constraints.insert(0);
         r->localClassNames.insert(string("large"));
         return r;
       }},
      {"ScheddPerfData",
       [] {
         auto* r = new ScheddPerfData;
         int v = 1;
         // Numbers the sixteen counters 1 to 16. As no two are equal, counters swapped between
         // encoding and decoding would change the printed text.
         for (int* f : {&r->counter0, &r->counter1, &r->counter4, &r->counter5, &r->received,
                        &r->failed, &r->idleSteps, &r->pendingSteps, &r->startingSteps,
                        &r->runningSteps, &r->queuedSteps, &r->arrivedSteps,
                        &r->completedSteps, &r->removedSteps, &r->vacatedSteps,
                        &r->rejectedSteps})
           *f = v++;
         return r;
       }},
      {"KdxStat",
       [] {
         auto* r = new KdxStat;
         // The shifted values have their low 32 bits all zero. For example 5 << 34 is 85899345920,
         // which would come back as 0 if it were cut to 32 bits anywhere on the way.
         r->cpuTotal = int64_t(5) << 34;
         r->cpuSnapshot = 12;
         r->realMemSnapshot = 4096;
         r->realMemHighWater = int64_t(3) << 33;
         r->virtMemSnapshot = int64_t(7) << 32;
         r->virtMemHighWater = int64_t(9) << 32;
         r->largePageSnapshot = 2;
         return r;
       }},
  };
}

// Shared base of the tests below. Its helpers are static and keep no state, so each call works on
// a wire or reader of its own.
class ParmsTest : public CaptureTest {
 protected:
  // gtest calls this before each test, so registering the shared records has to tolerate being
  // repeated within one process.
  void SetUp() override {
    install(D_ALWAYS);
    register_shared_records();
  }

  // Encodes the record and reads it back; null when decoding failed.
  static ParmRecord* roundTrip(ParmRecord& record) {
    objtest::Wire wire;
    // A failed encoding is reported without stopping, because a fatal assertion cannot be used in
    // a function that returns a value. Decoding then goes on with whatever was written.
    EXPECT_TRUE(record.route(wire.out()));
    auto in = wire.reader();
    Element* got = nullptr;
    if (!Element::route_decode(*in, got)) return nullptr;
    auto* back = dynamic_cast<ParmRecord*>(got);
    // An element of some other class also yields null. It is freed here since the caller receives
    // no pointer to it.
    if (back == nullptr) Element::free_elem(got);
    return back;
  }

  // Gives the encoded record as single words, so that a test can overwrite or cut them at known
  // positions before decoding.
  static std::vector<uint32_t> wordsOf(ParmRecord& record) {
    objtest::Wire wire;
    EXPECT_TRUE(record.route(wire.out()));
    return wire.words();
  }

  // Decodes a hand-made or shortened body and returns 1 or 0, freeing the result on success. After
  // a failure nothing is freed here, so route_decode must have dropped the partly built record
  // itself. A cut of 0, the default, means the whole body; other cuts are given in bytes.
  static int decodeWords(const std::vector<uint32_t>& body, size_t cut = 0) {
    auto in = objtest::readerOf(body, cut);
    Element* got = nullptr;
    int ok = Element::route_decode(*in, got);
    if (ok) Element::free_elem(got);
    return ok;
  }
};

}  // namespace

TEST_F(ParmsTest, EveryRecordRoundTripsWithAllItsFields) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    ParmRecord* sent = s.make();
    // The sent record came straight from new, so the test takes a reference first. Dropping it at
    // the end of the loop body is what releases the record.
    sent->get_ref("test");
    EXPECT_STREQ(sent->type_name(), s.name);
    ParmRecord* back = roundTrip(*sent);
    ASSERT_NE(back, nullptr);
    back->get_ref("test");
    EXPECT_EQ(back->sub_type(), sent->sub_type());
    EXPECT_STREQ(back->type_name(), s.name);
    // Contents are compared through the printed text, so a new field has to appear in dataText()
    // to be covered. Integrity words print as a count, and their values are checked in
    // IntegrityWordsFollowTheFields instead.
    EXPECT_STREQ(back->dataText().data(), sent->dataText().data());
    back->rel_ref("test");
    sent->rel_ref("test");
  }
}

// The numbers are written out rather than taken from the KIND_ constants. If the constants were
// renumbered, the round trips would still pass because both ends move together, whereas this test
// would fail.
TEST_F(ParmsTest, TheFixedKindsAreTheOnesRelaysDispatchOn) {
  EXPECT_EQ(ZqCancelParms().sub_type(), 15);
  EXPECT_EQ(ZqHoldParms().sub_type(), 28);
  EXPECT_EQ(ZqPrioParms().sub_type(), 42);
  EXPECT_EQ(QueryParms().sub_type(), 43);
  EXPECT_EQ(CkptParms().sub_type(), 83);
  EXPECT_EQ(ZqModifyParms().sub_type(), 86);
}

// Every cut of every record fails cleanly: no crash, nothing left behind (the sanitizers
// watch for leaks).
TEST_F(ParmsTest, ATruncatedRecordIsRefused) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    ParmRecord* sent = s.make();
    sent->get_ref("test");
    std::vector<uint32_t> body = wordsOf(*sent);
    sent->rel_ref("test");
    // The whole body must decode first, otherwise the refusals below would prove nothing about the
    // cut.
    ASSERT_EQ(decodeWords(body), 1);
    // Steps through word boundaries and stops short of the full length. A body of 10 words is 40
    // bytes and gives the nine cuts 4, 8 and so on up to 36.
    for (size_t cut = 4; cut < 4 * body.size(); cut += 4) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(decodeWords(body, cut), 0);
    }
  }
}

TEST_F(ParmsTest, GarbledRecordsAreRefused) {
  ZqHoldParms hold;
  hold.userName = "alice";
  const std::vector<uint32_t> good = wordsOf(hold);
  ASSERT_EQ(decodeWords(good), 1);
  // good: 17, 28, then (number, kind, value) triples, then 0.
  ASSERT_EQ(good[2], w(SPEC_CmdType));

  struct Case {
    const char* what;
    std::vector<uint32_t> body;
  };
  std::vector<uint32_t> unknown = good;
  unknown[2] = w(49999);  // a number no table holds
  std::vector<uint32_t> wrongKind = good;
  wrongKind[3] = w(KIND_String);  // CmdType carried as a text
  // Claims 2147483647 names and then ends. The decoder has to refuse the count instead of
  // reserving room for it.
  const std::vector<uint32_t> hugeList = objtest::cat(
      {{w(KIND_Context), w(KIND_ZqHoldParms), w(SPEC_SelectUsers), w(KIND_Array),
        w(KIND_String), w(0x7fffffff)}});
  // A complete stream apart from the element kind: one entry with the value 5, then the 0 that
  // ends the record. The kind is therefore what gets it refused.
  const std::vector<uint32_t> intsForNames = objtest::cat(
      {{w(KIND_Context), w(KIND_ZqHoldParms), w(SPEC_SelectUsers), w(KIND_Array),
        w(KIND_Integer), w(1), w(5), w(0)}});
  // HoldType is a valid field number with a value of the right kind, but it sits in a cancel
  // record. Knowing the number is not enough; it must belong to the record being read.
  const std::vector<uint32_t> otherKind = objtest::cat({{w(KIND_Context), w(KIND_ZqCancelParms),
                                                         w(SPEC_HoldType), w(KIND_Integer),
                                                         w(1), w(0)}});
  const Case cases[] = {
      {"unknown field", unknown},
      {"value of the wrong kind", wrongKind},
      {"a list longer than the record", hugeList},
      {"numbers where names belong", intsForNames},
      {"a field of another record kind", otherKind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeWords(c.body), 0);
  }
}

TEST_F(ParmsTest, ModifyValuesRefuseRecordsAndNulls) {
  ZqModifyParms good;
  good.addChange(4, Element::allocate_string("small"));
  std::vector<uint32_t> body = wordsOf(good);
  ASSERT_EQ(decodeWords(body), 1);
  // Find the values vector: its number, the count 1, the increment, then the element.
  size_t at = 0;
  while (at < body.size() && body[at] != w(SPEC_ModifyValues)) ++at;
  // Also catches a field that was not found, since the search then stops with at equal to the body
  // size.
  ASSERT_LT(at + 3, body.size());
  ASSERT_EQ(body[at + 1], w(1));
  ASSERT_EQ(body[at + 3], w(KIND_String));

  // Keeps everything up to and including the increment, so the count still promises one element.
  // What is pushed next takes that element's place, and the final 0 closes the record.
  std::vector<uint32_t> withNull(body.begin(), body.begin() + at + 3);
  withNull.push_back(w(KIND_Null));
  withNull.push_back(w(0));
  EXPECT_EQ(decodeWords(withNull), 0);

  // An empty hold record where a value belongs.
  std::vector<uint32_t> withRecord(body.begin(), body.begin() + at + 3);
  // The first 0 ends the inner hold record and the second ends the modify record. The stream is
  // thus complete, and the class of the value is the thing to refuse.
  for (uint32_t v : {w(KIND_Context), w(KIND_ZqHoldParms), w(0), w(0)}) withRecord.push_back(v);
  EXPECT_EQ(decodeWords(withRecord), 0);

  // A null value never goes out: the receiver could not tell it from a damaged list.
  ZqModifyParms broken;
  broken.addChange(4, nullptr);
  objtest::Wire wire;
  EXPECT_EQ(broken.route(wire.out()), 0);
}

TEST_F(ParmsTest, IntegrityWordsFollowTheFields) {
  ZqHoldParms hold;
  requester(hold);
  hold.setRemote(envelope());
  // The two words from requester() do not fit the content, so the check starts out failing.
  EXPECT_EQ(verifyIntegrity(hold), 0);
  // Runs after the fields and the remote part are set, because the words are computed from both.
  // The list holds four words afterwards.
  enCryptData(&hold, hold.integrity);
  EXPECT_EQ(hold.integrity.size(), 4);
  EXPECT_EQ(verifyIntegrity(hold), 1);

  ParmRecord* back = roundTrip(hold);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  EXPECT_EQ(verifyIntegrity(*dynamic_cast<CmdParms*>(back)), 1);
  back->rel_ref("test");

  // Each entry alters one thing after the words were computed: a number, a text, a list and a
  // field of the nested remote record. The last shows that the words cover the remote part too,
  // and it needs setRemote to have been called.
  const std::vector<std::function<void(ZqHoldParms&)>> changes = {
      [](ZqHoldParms& p) { p.cmdNumber = 39; },
      [](ZqHoldParms& p) { p.userName = "root"; },
      [](ZqHoldParms& p) { p.steps.insert(string("n1.1.0")); },
      [](ZqHoldParms& p) { p.remote()->targetHost = "elsewhere"; },
  };
  for (size_t k = 0; k < changes.size(); ++k) {
    SCOPED_TRACE(k);
    // A fresh record for each change, so that a failed check comes from this change and not from
    // an earlier one.
    ZqHoldParms copy;
    requester(copy);
    copy.setRemote(envelope());
    enCryptData(&copy, copy.integrity);
    changes[k](copy);
    EXPECT_EQ(verifyIntegrity(copy), 0);
  }
}

TEST_F(ParmsTest, HeldRecordsTravelWithTheirResult) {
  QJobReturnData jobs;
  for (const char* name : {"n1.1", "n1.2"}) {
    auto* job = new Job;
    job->name = name;
    // The list takes its own hold on the job under this label. The test does not release the job
    // itself.
    jobs.records.append(job, "test");
  }
  jobs.flags = 1;
  QMclusterReturnData clusters;
  auto* mc = new ZqMCluster;
  mc->name = "west";
  clusters.records.append(mc, "test");
  clusters.version = "191";
  QclusterReturnData local;
  auto* cluster = new ZqCluster;
  cluster->cluster_name = "east";
  local.records.append(cluster, "test");
  QgxReturnData gx;
  gx.setMachine(new GxMachine);

  // The same pointer serves four round trips in turn, so each received record is released before
  // the next one is assigned.
  ParmRecord* back = roundTrip(jobs);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  auto* gotJobs = dynamic_cast<QJobReturnData*>(back);
  ASSERT_NE(gotJobs, nullptr);
  ASSERT_EQ(gotJobs->records.size(), 2);
  // Looks at the second job to show that the list keeps the order in which records were appended.
  EXPECT_STREQ(gotJobs->records[1]->name.data(), "n1.2");
  EXPECT_EQ(gotJobs->flags, 1);
  back->rel_ref("test");

  back = roundTrip(clusters);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  auto* gotClusters = dynamic_cast<QMclusterReturnData*>(back);
  ASSERT_NE(gotClusters, nullptr);
  ASSERT_EQ(gotClusters->records.size(), 1);
  EXPECT_STREQ(gotClusters->records[0]->name.data(), "west");
  EXPECT_STREQ(gotClusters->version.data(), "191");
  back->rel_ref("test");

  back = roundTrip(local);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  auto* gotLocal = dynamic_cast<QclusterReturnData*>(back);
  ASSERT_NE(gotLocal, nullptr);
  ASSERT_EQ(gotLocal->records.size(), 1);
  EXPECT_STREQ(gotLocal->records[0]->cluster_name.data(), "east");
  back->rel_ref("test");

  back = roundTrip(gx);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  auto* gotGx = dynamic_cast<QgxReturnData*>(back);
  ASSERT_NE(gotGx, nullptr);
  // The machine's content is what its positional form carries.
  EXPECT_NE(gotGx->machine(), nullptr);
  back->rel_ref("test");

  // A count of records the stream cannot hold is refused before any is made.
  const std::vector<uint32_t> huge = objtest::cat(
      {{w(KIND_Context), w(KIND_QJobReturnData), w(SPEC_QJobReturnJobs), w(0x7fffffff)}});
  EXPECT_EQ(decodeWords(huge), 0);
  // A record of another class where jobs belong.
  const std::vector<uint32_t> stranger = objtest::cat(
      {{w(KIND_Context), w(KIND_QJobReturnData), w(SPEC_QJobReturnJobs), w(1), w(KIND_Context),
        w(KIND_ZqHoldParms), w(0), w(0)}});
  EXPECT_EQ(decodeWords(stranger), 0);
}

TEST_F(ParmsTest, ReturnDataTraceLineAndDefaults) {
  ReturnData fresh;
  EXPECT_EQ(fresh.rc, 1);
  EXPECT_EQ(fresh.socketport, -1);
  EXPECT_EQ(fresh.cmd, -1);
  EXPECT_EQ(fresh.type, 0);
  EXPECT_EQ(fresh.flags, 0);
  // The constructor stamps the time, so its exact value cannot be predicted. The second record
  // below sets a fixed timestamp before its text is compared.
  EXPECT_GT(fresh.timestamp, 0);

  ReturnData r;
  r.rc = 0;
  r.desthostname = "login1";
  r.socketport = 40123;
  r.type = 2;
  r.cmd = 135;
  r.flags = 1;
  r.timestamp = 1767258000;
  r.messages = "done";
  EXPECT_STREQ(r.membersText().data(),
               "ReturnData data members: rc = 0, desthostname = login1 socketport = 40123 "
               "type = 2, cmd = 135 flags = 1 timestamp = 1767258000\nmessages = done\n");
}

TEST_F(ParmsTest, PrintDataShowsEveryFieldButNoIntegrityWords) {
  ZqHoldParms hold;
  requester(hold);
  const char* users[] = {"alice", "bob", nullptr};
  ASSERT_EQ(hold.setZqHoldParms(ZqHoldParms::HOLD_USER, users, nullptr, nullptr, nullptr), 0);
  const std::string text = hold.dataText().data();
  // Compared as one exact text, so field order, spacing and the trailing blank after an empty list
  // are all fixed. The title and twelve fields make the 13 lines counted below.
  EXPECT_EQ(text,
            "ZqHoldParms:\n"
            "  CmdType: 0\n  CmdNumber: 40\n  Uid: 1001\n  UserName: alice\n"
            "  RequestTime: 1767258000\n  Integrity: 2 words\n"
            "  Users: alice bob\n  Hosts: \n  Steps: \n  Jobs: \n"
            "  HoldType: 0\n  Origin: 0\n");
  // Looks for the first integrity word in decimal; just the number of words may be printed.
  EXPECT_EQ(text.find("3735928559"), std::string::npos);

  // SetUp installed the capture for D_ALWAYS, so it is set up again for the class that printData
  // is about to write to.
  install(D_RESERVATION);
  hold.printData(D_RESERVATION);
  auto l = lines();
  ASSERT_EQ(l.size(), 13u);
  EXPECT_NE(l[7].find("  Users: alice bob"), std::string::npos);
}

TEST_F(ParmsTest, SelectionListsMustNameSomething) {
  const char* users[] = {"alice", nullptr};
  // One empty name spoils the whole list, even though a valid name comes before it.
  const char* blank[] = {"alice", "", nullptr};
  const char* jobs[] = {"n1.3", nullptr};
  struct Case {
    const char* what;
    // Each call works on a temporary record, so no case sees what another one stored. The lambdas
    // refer to the arrays above, which outlive the loop.
    std::function<int()> call;
    int accepted;
  };
  const Case cases[] = {
      {"cancel by user", [&] { return ZqCancelParms().setZqCancelParms(users, 0, 0, 0); }, 1},
      {"cancel of nothing", [&] { return ZqCancelParms().setZqCancelParms(0, 0, 0, 0); }, 0},
      {"cancel of empty arrays",
       [&] { return ZqCancelParms().setZqCancelParms(kNone, kNone, kNone, kNone); }, 0},
      {"cancel with an empty name",
       [&] { return ZqCancelParms().setZqCancelParms(blank, 0, 0, 0); }, 0},
      {"hold release", [&] { return ZqHoldParms().setZqHoldParms(2, 0, 0, 0, jobs); }, 1},
      {"hold of an unknown type", [&] { return ZqHoldParms().setZqHoldParms(3, users, 0, 0, 0); },
       0},
      {"priority adjust", [&] { return ZqPrioParms().setZqPrioParms(1, -5, 0, jobs); }, 1},
      {"priority of an unknown kind", [&] { return ZqPrioParms().setZqPrioParms(2, 5, 0, jobs); },
       0},
      {"priority without steps or jobs", [&] { return ZqPrioParms().setZqPrioParms(0, 5, 0, 0); },
       0},
      {"favor", [&] { return ZqFavorjobParms().setZqFavorjobParms(0, 0, jobs); }, 1},
      {"favor without a job list", [&] { return ZqFavorjobParms().setZqFavorjobParms(1, 0, 0); },
       0},
      {"favor user", [&] { return ZqFavoruserParms().setZqFavoruserParms(0, users); }, 1},
      {"favor no user", [&] { return ZqFavoruserParms().setZqFavoruserParms(0, kNone); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Acceptance means a return of 0. For refusals any other value passes, so the exact error code
    // is not fixed here.
    EXPECT_EQ(c.call() == 0, c.accepted == 1);
  }

  ZqPrioParms prio;
  ASSERT_EQ(prio.setZqPrioParms(ZqPrioParms::PRIO_ABSOLUTE, 80, nullptr, jobs), 0);
  EXPECT_EQ(prio.value, 80);
  ASSERT_EQ(prio.jobs.size(), 1);
  EXPECT_STREQ(prio.jobs[0].data(), "n1.3");
  EXPECT_EQ(prio.steps.size(), 0);
}

TEST_F(ParmsTest, ControlKeywordsGiveTheirCodes) {
  // One command line and its outcome: the setter's return value, the code it leaves, and the words
  // kept as arguments. On a refusal the code stays at -1 and no words are kept.
  struct Case {
    std::vector<const char*> words;
    int result;
    int code;
    std::vector<std::string> kept;
  };
  // A refusal returns -1 for purge without a machine, -3 for capture without a name, and -2 for an
  // unknown keyword or one that does not fit its place, such as "stop now". The upper-case STOP
  // shows that case does not matter.
  const Case cases[] = {
      {{"start"}, 0, CtlParms::CTL_START, {}},
      {{"start", "drained"}, 0, CtlParms::CTL_START_DRAINED, {}},
      {{"STOP"}, 0, CtlParms::CTL_STOP, {}},
      {{"recycle"}, 0, CtlParms::CTL_RECYCLE, {}},
      {{"reconfig"}, 0, CtlParms::CTL_RECONFIG, {}},
      {{"drain"}, 0, CtlParms::CTL_DRAIN, {}},
      {{"drain", "startd"}, 0, CtlParms::CTL_DRAIN_STARTD, {}},
      {{"drain", "schedd"}, 0, CtlParms::CTL_DRAIN_SCHEDD, {}},
      {{"drain", "startd", "small", "large"}, 0, CtlParms::CTL_DRAIN_CLASS, {"small", "large"}},
      {{"flush"}, 0, CtlParms::CTL_FLUSH, {}},
      {{"purge", "c1", "c2"}, 0, CtlParms::CTL_PURGE, {"c1", "c2"}},
      {{"suspend"}, 0, CtlParms::CTL_SUSPEND, {}},
      {{"resume"}, 0, CtlParms::CTL_RESUME, {}},
      {{"resume", "startd"}, 0, CtlParms::CTL_RESUME_STARTD, {}},
      {{"resume", "schedd"}, 0, CtlParms::CTL_RESUME_SCHEDD, {}},
      {{"resume", "startd", "avodadures"}, 0, CtlParms::CTL_RESUME_CLASS, {"avodadures"}},
      {{"capture", "nightly"}, 0, CtlParms::CTL_CAPTURE, {"nightly"}},
      {{"version"}, 0, CtlParms::CTL_VERSION, {}},
      {{"dumplogs"}, 0, CtlParms::CTL_DUMPLOGS, {}},
      {{"purge"}, -1, -1, {}},
      {{"frobnicate"}, -2, -1, {}},
      {{"drain", "everything"}, -2, -1, {}},
      {{"stop", "now"}, -2, -1, {}},
      {{"schedd"}, -2, -1, {}},
      {{"capture"}, -3, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    // Two leading words go in front of the keywords, and the index 2 passed below skips them.
    // Parsing must therefore start at the given index and not at a fixed position.
    std::vector<const char*> argv = {"zqctl", "-q"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    CtlParms p;
    EXPECT_EQ(p.setCtlParms(static_cast<int>(argv.size()), argv.data(), 2), c.result);
    EXPECT_EQ(p.code, c.code);
    ASSERT_EQ(p.words.size(), static_cast<int>(c.kept.size()));
    for (size_t k = 0; k < c.kept.size(); ++k) EXPECT_STREQ(p.words[k].data(), c.kept[k].c_str());
  }
  CtlParms none;
  const char* argv[] = {"zqctl"};
  // With one argument and a start index of 1 there is no keyword left, which counts as unknown and
  // gives -2.
  EXPECT_EQ(none.setCtlParms(1, argv, 1), -2);
  EXPECT_STREQ(CtlParms::verbName(CtlParms::CTL_DRAIN_CLASS), "DRAINCLASS");
  EXPECT_STREQ(CtlParms::verbName(CtlParms::CTL_PURGE), "UNKNOWN");
}

TEST_F(ParmsTest, QueryRequestsAddUp) {
  QueryParms q;
  const char* jobs[] = {"n1.1", "n1.2", nullptr};
  const char* steps[] = {"n1.3.0", nullptr};
  EXPECT_EQ(q.setRequest(QueryParms::QUERY_JOBID, jobs), 0);
  EXPECT_EQ(q.setRequest(QueryParms::QUERY_STEPID, steps), 0);
  // An analysis request selects nothing by name, so a null list is accepted here, unlike for
  // QUERY_USER below.
  EXPECT_EQ(q.setRequest(QueryParms::QUERY_ANALYSIS, nullptr), 0);
  // Repeated requests add their bits to the flags and their names to separate lists; a later call
  // does not replace an earlier one.
  EXPECT_EQ(q.flags, QueryParms::QUERY_JOBID | QueryParms::QUERY_STEPID |
                         QueryParms::QUERY_ANALYSIS);
  EXPECT_EQ(q.jobs.size(), 2);
  EXPECT_EQ(q.steps.size(), 1);
  // A selection by names needs names; nothing changes otherwise.
  const char* blank[] = {"", nullptr};
  EXPECT_EQ(q.setRequest(QueryParms::QUERY_USER, nullptr), -1);
  EXPECT_EQ(q.setRequest(QueryParms::QUERY_USER, kNone), -1);
  EXPECT_EQ(q.setRequest(QueryParms::QUERY_JOBID, blank), -1);
  // Still the two jobs from the first request, so the refused blank list added nothing.
  EXPECT_EQ(q.jobs.size(), 2);
  EXPECT_EQ(q.flags & QueryParms::QUERY_USER, 0);
  // A fresh query: empty lists, zero flags, the four ints at -1.
  QueryParms fresh;
  EXPECT_EQ(fresh.flags, 0);
  EXPECT_EQ(fresh.dataFilter, -1);
  EXPECT_EQ(fresh.daemon, -1);
  EXPECT_EQ(fresh.analysis, 0);
  EXPECT_EQ(fresh.fieldNumbers.size(), 0);
  // A query exposes its own lists through these accessors, compared by address to rule out a copy.
  // A plain command has no host list and returns null.
  EXPECT_EQ(fresh.hostList(), &fresh.hosts);
  EXPECT_EQ(fresh.userList(), &fresh.users);
  EXPECT_EQ(CmdParms().hostList(), nullptr);
}

TEST_F(ParmsTest, SmallTexts) {
  RemoteCmdParms* r = envelope();
  r->get_ref("test");
  EXPECT_STREQ(r->queryDebugHeader().data(), "[login1.east]->[east:s1.east]->[west:s9.west]->[s2.west]");
  // An empty target host drops the last bracket altogether instead of leaving an empty pair.
  r->targetHost = "";
  EXPECT_STREQ(r->queryDebugHeader().data(), "[login1.east]->[east:s1.east]->[west:s9.west]");
  r->rel_ref("test");

  ZqMakeReservationParms make;
  make.scheddHost = "s1.east";
  make.rid = 12;
  // The identifier is the schedd host, the number and a closing r, joined by dots: s1.east and 12
  // give s1.east.12.r.
  EXPECT_STREQ(make.reservationId().data(), "s1.east.12.r");

  EXPECT_STREQ(CkptParms::typeName(CkptParms::CKPT_ABORT), "abort");
  EXPECT_STREQ(CkptParms::typeName(9), "UNKNOWN");
  CkptParms ckpt;
  EXPECT_EQ(ckpt.ckpt_type, CkptParms::CKPT_CONTINUE);
  EXPECT_EQ(ckpt.wait, 1);
  EXPECT_EQ(ckpt.waitPort, -1);
  EXPECT_EQ(ckpt.limit.kind, CkptParms::LIMIT_KIND);
  EXPECT_EQ(ckpt.limit.hard, -1);

  // Methods are looked up by two-letter codes, and a code that is not known gives -1.
  EXPECT_EQ(ZqPreemptParms::preemptMethodEnum("vc"), ZqPreemptParms::METHOD_VACATE);
  EXPECT_EQ(ZqPreemptParms::preemptMethodEnum("uh"), ZqPreemptParms::METHOD_USER_HOLD);
  EXPECT_EQ(ZqPreemptParms::preemptMethodEnum("xx"), -1);
  EXPECT_STREQ(ZqPreemptParms::preemptMethodName(ZqPreemptParms::METHOD_REMOVE), "remove");
}

TEST_F(ParmsTest, StartUsagesPerTask) {
  struct Case {
    int machines;
    int devices;
    int parallel;  // length of the other adapter lists
    int expected;
  };
  // The result is devices divided by machines: 4 over 2 gives 2, 3 over 3 gives 1, and no devices
  // give 0. It is -1 when the division leaves a remainder (3 over 2), when devices have no machine
  // to go to, or when the other adapter lists differ in length from the devices (4 against 3).
  const Case cases[] = {
      {2, 0, 0, 0}, {2, 4, 4, 2}, {3, 3, 3, 1}, {2, 3, 3, -1}, {0, 2, 2, -1}, {2, 4, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.machines << "/" << c.devices << "/" << c.parallel);
    StartParms p;
    for (int k = 0; k < c.machines; ++k) p.machines.insert(string("m"));
    for (int k = 0; k < c.devices; ++k) p.devices.insert(string("ib0"));
    for (int k = 0; k < c.parallel; ++k) {
      p.protocols.insert(string("MPI"));
      p.subsystems.insert(string("US"));
      p.windows.insert(k);
      p.memory.insert(0);
    }
    EXPECT_EQ(p.usagesPerTask(), c.expected);
  }
}
