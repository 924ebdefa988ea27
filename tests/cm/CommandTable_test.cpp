// The negotiator's daemon object before it runs: its inbound command table, its ports
// without a configuration, its local socket path and the records its factory makes.
#include <gtest/gtest.h>

#include <set>

#include "cm/daemon/cm.h"
#include "cm/model/cmJob.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmStep.h"
#include "zqapi/object/ContextFactory.h"

namespace {

// Each test gets a new daemon object that has been initialized but neither configured nor started,
// so what it sees comes from the constructor and initialize() alone.
class CmObject : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = new cm;
    // The list ends in a null pointer as the argv of main does, and the count passed below leaves
    // that pointer out.
    char* argv[] = {const_cast<char*>("Zorq_negotiator"), nullptr};
    daemon->initialize(1, argv);
  }
  void TearDown() override { delete daemon; }
  cm* daemon = nullptr;
};

// A full check in both directions: each row must match the table, and each number without a row
// must have no handler. Adding a command therefore needs a new row here and a higher total below.
TEST_F(CmObject, EveryNumberHasItsNameAndThreadControl) {
  struct Row {
    int number;
    const char* name;
    // Compared with keepsControl, which is 0 or 1 in these rows.
    int keeps;
  } rows[] = {
      {7, "JobNew", 0},         {8, "JobRemoved", 0},         {9, "JobStarted", 0},
      {10, "JobCompleted", 0},  {11, "JobRejected", 0},       {12, "JobVacated", 0},
      {14, "GetActiveScheddsCmd", 0}, {18, "QueryClusters", 0}, {19, "ScheddInfo", 0},
      {20, "StartdInfo", 0},    {21, "CleanMachCmd", 1},      {22, "ScheddReset", 1},
      {23, "ScheddInfo", 1},    {24, "ScheddShutdown", 1},    {27, "StartdShutdown", 1},
      {31, "QueryJobs", 0},     {32, "QueryMachines", 0},     {35, "ModifyJob", 1},
      {38, "Prio", 1},          {39, "Remove", 1},            {40, "Hold", 1},
      {41, "OrderUser", 1},     {42, "OrderJob", 1},          {82, "DaemonInfo", 1},
      {84, "Start", 1},         {90, "StepLimitCmd", 1},      {93, "CkptUpdate", 1},
      {95, "PreemptJob", 1},    {98, "PreemptedJob", 0},      {99, "ResumedJob", 0},
      {104, "RemoteCMContactCmd", 1},
      {114, "StartingJob", 0},  {119, "QueryClasses", 1},     {120, "SendAllAdapters", 0},
      {123, "MakeReservation", 1}, {124, "ChangeReservation", 1}, {125, "RemoveReservation", 1},
      {126, "JobBind", 1},      {127, "QueryReservations", 0}, {132, "ReservationSync", 1},
      {134, "RunScheduler", 1}, {143, "MoveJob", 1},          {147, "QueryJobSchedd", 0},
      {150, "QueryGrallix", 1}, {153, "sendFairShareData", 1}, {154, "QueryFairShare", 1},
      {155, "FairShareOrder", 1}, {156, "MoveSpoolJobs", 1},  {169, "SendDaemonsRunsHere", 1},
      {171, "RecurringJobArrived", 0}, {172, "MetaCmd", 1},   {174, "RemoteJobRejected", 0},
      {175, "RemoteJobStarted", 0}, {176, "RemoteJobRemoved", 0}, {177, "RemoteJobVacated", 0},
      {178, "RemoteJobCompleted", 0}, {179, "RemoteStartingJob", 0},
      {180, "RemoteScheddReset", 1}, {183, "DistributeFailCmd", 1},
      {184, "PollingLocalCMCmd", 1}, {185, "LocalCMResetCmd", 1}, {186, "LocalCMShutdownCmd", 1},
  };
  // A set, so a number entered twice in the rows counts once and the total falls short of 62.
  std::set<int> listed;
  for (const Row& r : rows) {
    const CommandEntry* e = daemon->command(r.number);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name.data(), r.name) << r.number;
    EXPECT_NE(e->handler, nullptr) << r.number;
    EXPECT_EQ(e->keepsControl, r.keeps) << r.number;
    listed.insert(r.number);
  }
  EXPECT_EQ(listed.size(), 62u);
  // command() must give an entry for every number in the table's range, used or not, since the
  // result is dereferenced here without a check. An unused number is recognised by its null
  // handler.
  for (int n = 0; n < NetProcess::COMMAND_TABLE_SIZE; ++n) {
    if (!listed.count(n)) {
      EXPECT_EQ(daemon->command(n)->handler, nullptr) << n;
    }
  }
}

TEST_F(CmObject, NumbersSharingAClassShareItsHandler) {
  // Handlers are compared as pointers: equal pointers mean that one handler serves both numbers,
  // even where the names in the table differ, as with JobRejected at 11 and RemoteJobRejected at
  // 174.
  auto handler = [&](int n) { return daemon->command(n)->handler; };
  EXPECT_EQ(handler(31), handler(147));
  EXPECT_NE(handler(19), handler(23)) << "two ScheddInfo numbers, two classes";
  for (auto [local, remote] : {std::pair{11, 174}, {9, 175}, {8, 176}, {12, 177}, {10, 178},
                               {114, 179}, {22, 180}})
    EXPECT_EQ(handler(local), handler(remote)) << local << " and " << remote;
}

TEST_F(CmObject, PortsAndSocketWithoutConfiguration) {
  EXPECT_EQ(daemon->netprocessStreamPort(), 9614);
  EXPECT_EQ(daemon->collectorPort(), 9612);
  // The first result is copied into a string before the second call, so the later comparison does
  // not depend on what that call does to the buffer.
  std::string first = daemon->netprocessUnixPath();
  EXPECT_EQ(first, std::string(daemon->commDirectory().data()) + "/negotiator_stream_sun");
  EXPECT_EQ(std::string(daemon->netprocessUnixPath()), first) << "built once";
  EXPECT_EQ(cm::thecm, daemon);
  EXPECT_EQ(daemon->transactionOrigin(), 3);
  EXPECT_EQ(daemon->default_timer_interval(), 60);
}

TEST_F(CmObject, FactoryMakesTheNegotiatorsRecords) {
  for (ZQ_Type kind : {KIND_Job, KIND_Step, KIND_ZqMachine}) {
    Context* c = context_factory().allocate(kind);
    ASSERT_NE(c, nullptr) << kind;
    EXPECT_EQ(c->sub_type(), kind);
    // The factory could also hand out the library's base records. The casts succeed only for the
    // negotiator's own classes, while sub_type() above ties the record to the kind asked for.
    bool ours = dynamic_cast<cmJob*>(c) || dynamic_cast<cmStep*>(c) || dynamic_cast<cmMachine*>(c);
    EXPECT_TRUE(ours) << kind;
    // The records are reference counted, so taking one reference and dropping it again frees the
    // record without a delete.
    c->get_ref(nullptr);
    c->rel_ref(nullptr);
  }
}

}  // namespace
