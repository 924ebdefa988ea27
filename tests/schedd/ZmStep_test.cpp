// The step record's cluster list: adding (by record and by name), removing, emptying and
// trimming it, its walk, and the list in the job queue store.
#include "schedd/cluster/ZmStep.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "tests/schedd/ScheddRecordsFixture.h"
#include "zqapi/store/JobQueue.h"

using namespace objtest;

namespace {

datum* buffer(const char* text) {
  const int n = static_cast<int>(strlen(text));
  auto* d = new datum{new char[n], n};
  memcpy(d->dptr, text, n);
  return d;
}

typedef std::vector<std::string> Names;

// This cluster is "main" in a multicluster of main, east and west.
class ZmStepTest : public ScheddRecordsTest {
 protected:
  void SetUp() override {
    ScheddRecordsTest::SetUp();
    ZmStep::registerKind();
    configure(true);
  }
  void configure(bool inMulticluster) {
    ScheddRecordsTest::configure(inMulticluster ? "CLUSTER_NAME = main\n" : "",
                                 "main: type = cluster\neast: type = cluster\n"
                                 "west: type = cluster\n",
                                 3);
  }
  static void addMachine(ZmClusterAttribute* a, const char* name) {
    a->machines.associations.insert_last(
        new ZmClusterAttribute::MachineSet::AttributedAssociation(machine(name), new Status));
  }
};

}  // namespace

TEST_F(ZmStepTest, AddingKeepsOrderAndListsEachClusterOnce) {
  ZmStep step;
  step.addStepCluster(cluster("east"));
  step.addStepCluster(cluster("west"));
  step.addStepCluster(cluster("east"));
  std::vector<ZqMCluster*> more{cluster("west"), cluster("east")};
  step.addStepClusters(more);
  EXPECT_EQ(step.stepClusterNames(), (Names{"east", "west"}));
  // Each attribute is new, in its creation values, and holds its own cluster.
  ZmStep::Cursor cursor = nullptr;
  for (ZqMCluster* c = step.firstStepCluster(cursor); c; c = step.nextStepCluster(cursor)) {
    ZmClusterAttribute* a = step.clusterAttribute(cursor);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mCluster(), c);
    EXPECT_EQ(a->state, 0);
    EXPECT_EQ(a->dispatchTime, 0);
    EXPECT_EQ(a->jobMap, nullptr);
  }
}

TEST_F(ZmStepTest, AddingByNameTakesOnlyKnownOtherClusters) {
  struct Case {
    const char* label;
    bool inMulticluster;
    std::vector<string> names;
    Names listed;
    bool makesList;
  };
  const Case cases[] = {
      {"known names, in order", true, {"west", "east", "west"}, {"west", "east"}, true},
      {"an unknown name", true, {"north"}, {}, false},
      {"this cluster itself", true, {"main"}, {}, false},
      {"this cluster in no multicluster", false, {"east"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    configure(c.inMulticluster);
    ZmStep step;
    step.addStepClusters(c.names);
    EXPECT_EQ(step.stepClusterNames(), c.listed);
    EXPECT_EQ(step.stepClusters() != nullptr, c.makesList);
  }
}

TEST_F(ZmStepTest, RemovingNeverMakesAListAndTakesOnlyWhatItNames) {
  {
    ZmStep step;
    std::vector<ZqMCluster*> some{cluster("east")};
    std::vector<string> names{"east"};
    step.removeStepCluster(cluster("east"));
    step.removeStepClusters(some);
    step.removeStepCluster(string("east"));
    step.removeStepClusters(names);
    step.removeAllStepClusters();
    step.markClusterStates(Step::RUNNING);
    EXPECT_EQ(step.stepClusters(), nullptr);
    ZmStep::Cursor cursor = nullptr;
    EXPECT_EQ(step.firstStepCluster(cursor), nullptr);
    EXPECT_EQ(step.stepCluster("east", cursor), nullptr);
    EXPECT_EQ(step.clusterAttribute(cursor), nullptr);
  }
  ZmStep step;
  step.addStepClusters(std::vector<string>{"east", "west"});
  // A list holding a cluster twice (as a decoded list may) loses only the first by name.
  auto* twice = new ZmClusterAttribute;
  twice->state = Step::RUNNING;
  step.getStepClusters().associations.insert_last(
      new ZmStep::ClusterList::AttributedAssociation(cluster("east"), twice));
  step.removeStepCluster(string("east"));
  EXPECT_EQ(step.stepClusterNames(), (Names{"west", "east"}));
  EXPECT_EQ(step.clusterAttribute("east"), twice);
  std::vector<ZqMCluster*> west{cluster("west")};
  step.removeStepClusters(west);
  EXPECT_EQ(step.stepClusterNames(), Names{"east"});
  step.removeAllStepClusters();
  ASSERT_NE(step.stepClusters(), nullptr);
  EXPECT_EQ(step.stepClusterCount(), 0);
}

TEST_F(ZmStepTest, MarkingStatesReachesEveryAttribute) {
  ZmStep step;
  step.addStepClusters(std::vector<string>{"east", "west"});
  step.markClusterStates(Step::PENDING);
  EXPECT_EQ(step.clusterAttribute("east")->state, Step::PENDING);
  EXPECT_EQ(step.clusterAttribute("west")->state, Step::PENDING);
}

TEST_F(ZmStepTest, PrepareDropsClustersWithoutAJobMap) {
  struct Case {
    const char* label;
    std::vector<const char*> withMap;  // of east, west, in that order of adding
    Names kept;
  };
  const Case cases[] = {
      {"none sent a map", {}, {}},
      {"both sent one", {"east", "west"}, {"east", "west"}},
      {"only the second", {"west"}, {"west"}},
      {"only the first", {"east"}, {"east"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZmStep step;
    step.addStepClusters(std::vector<string>{"east", "west"});
    for (const char* n : c.withMap) step.clusterAttribute(n)->setJobMap(buffer("map"));
    step.prepareStepClusters();
    EXPECT_EQ(step.stepClusterNames(), c.kept);
  }
}

TEST_F(ZmStepTest, TheStoreKeepsTheClustersOfAScaleAcrossStep) {
  ZmStep sent;
  sent.stepId = "node1.example.7.0";
  sent.stepVars().flags |= StepVars::SCALE_ACROSS;
  sent.addStepClusters(std::vector<string>{"west", "east"});
  ZmClusterAttribute* east = sent.clusterAttribute("east");
  east->setJobMap(buffer("east map"));
  east->setCredentialMap(buffer("east cred"));
  east->state = Step::PENDING;
  east->dispatchTime = int64_t(1) << 33;  // past 2038
  addMachine(east, "e1");
  addMachine(east, "e2");
  // west sent no job map: it is not part of the step once read back.
  addMachine(sent.clusterAttribute("west"), "w1");

  struct Case {
    const char* label;
    RouteFlag_t flag;
    bool scaleAcross;
    bool listed;
  };
  for (Case c : {Case{"store", Job::STORE_ROUTE, true, true},
                 Case{"store, not scale-across", Job::STORE_ROUTE, false, false},
                 Case{"a history record", Step::HISTORY_ROUTE, true, false},
                 Case{"a start order", 0x32000003, true, false}}) {
    SCOPED_TRACE(c.label);
    if (c.scaleAcross)
      sent.stepVars().flags |= StepVars::SCALE_ACROSS;
    else
      sent.stepVars().flags &= ~StepVars::SCALE_ACROSS;
    Wire wire;
    wire.out().setRouteFlag(c.flag);
    ASSERT_TRUE(sent.route(wire.out()));
    auto in = wire.reader();
    in->setRouteFlag(c.flag);
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(*in, got));
    ZmStep* step = ZmStep::of(dynamic_cast<Step*>(got));
    ASSERT_NE(step, nullptr);
    if (!c.listed) {
      EXPECT_EQ(step->stepClusters(), nullptr);
    } else {
      EXPECT_EQ(step->stepClusterNames(), Names{"east"});
      ZmClusterAttribute* a = step->clusterAttribute("east");
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->mCluster(), cluster("east"));
      EXPECT_EQ(a->state, Step::PENDING);
      EXPECT_EQ(a->dispatchTime, int64_t(1) << 33);
      ASSERT_NE(a->jobMap, nullptr);
      EXPECT_EQ(std::string(a->jobMap->dptr, a->jobMap->dsize), "east map");
      ASSERT_NE(a->credentialMap, nullptr);
      EXPECT_EQ(a->machines.associations.count, 2);
    }
    Element::free_elem(got);
  }
}

TEST_F(ZmStepTest, StartdNodesAreListedPerCluster) {
  ZmStep step;
  step.stepId = "node1.example.8.0";
  auto own = new Status;
  step.machines.associations.insert_last(new Step::MachineList::AttributedAssociation(machine("s1"), own));
  step.addStepClusters(std::vector<string>{"east", "west"});
  addMachine(step.clusterAttribute("west"), "w1");
  addMachine(step.clusterAttribute("west"), "w2");
  struct Case {
    const char* label;
    bool scaleAcross;
    std::vector<std::vector<std::string>> nodes;
  };
  // A cluster with no machines keeps its slot.
  for (const Case& c : {Case{"an ordinary step: its own machines", false, {{"s1"}}},
                        Case{"scale-across: one list per cluster", true, {{}, {"w1", "w2"}}}}) {
    SCOPED_TRACE(c.label);
    if (c.scaleAcross)
      step.stepVars().flags |= StepVars::SCALE_ACROSS;
    else
      step.stepVars().flags &= ~StepVars::SCALE_ACROSS;
    std::vector<std::vector<std::string>> nodes;
    step.getStartdNodes(nodes);
    EXPECT_EQ(nodes, c.nodes);
  }
}

namespace {
// A central manager's reading of a job queue daemon's step: the clusters (40120) and the
// totals (40123, 40124) it carries.
class SentToCM : public JobStep {
 public:
  int decode(ZQ_Specification spec, ZqStream& stream) override {
    if (spec != SPEC_StepScaleAcrossClusters) return JobStep::decode(spec, stream);
    ContextList<ZqMCluster> list;
    list.ownsElements = 0;
    list.holdsReferences = 1;
    list.locateElements = 1;
    Element* e = &list;
    if (!Element::route_decode(stream, e) || e != &list) return 0;
    ContextList<ZqMCluster>::cursor_t at = nullptr;
    for (ZqMCluster* c = list.list.next(at); c; c = list.list.next(at)) clusters.push_back(c->name.data());
    list.clearList();
    return 1;
  }
  int insert(ZQ_Specification spec, Element* value) override {
    if (spec == SPEC_StepScaleAcrossMachineCount || spec == SPEC_StepScaleAcrossInitiators) {
      int n = 0;
      if (value) value->to_int(n);
      (spec == SPEC_StepScaleAcrossMachineCount ? machineCount : initiators) = n;
      if (value) value->deallocate();
      return 1;
    }
    return JobStep::insert(spec, value);
  }
  Names clusters;
  int machineCount = 0, initiators = 0;
};
}  // namespace

TEST_F(ZmStepTest, ACentralManagerGetsTheClustersWhoseJobMapCame) {
  ZmStep sent;
  sent.stepId = "node1.example.9.0";
  sent.stepVars().flags |= StepVars::SCALE_ACROSS;
  sent.addStepClusters(std::vector<string>{"east", "west"});
  // One node on two machines, with one and two tasks there, each task needing an initiator.
  auto* node = new Node;
  node->addTask(new Task);
  node->addMachine(machine("e1"));
  node->addMachine(machine("e2"));
  node->addMachine(machine("e2"));
  sent.addNode(node);
  struct Case {
    const char* label;
    std::vector<const char*> withMap;
    Names clusters;
    int machines, initiators;  // carried only with a cluster
  };
  for (const Case& c : {Case{"no job map yet", {}, {}, 0, 0}, Case{"west's came", {"west"}, {"west"}, 2, 3},
                        Case{"both came", {"east"}, {"east", "west"}, 2, 3}}) {
    SCOPED_TRACE(c.label);
    for (const char* n : c.withMap) sent.clusterAttribute(n)->setJobMap(buffer("map"));
    Wire wire;
    wire.out().setRouteFlag(ZmStep::SEND_ALL_ROUTE);
    ASSERT_TRUE(sent.route(wire.out()));
    auto in = wire.reader();
    in->setRouteFlag(ZmStep::SEND_ALL_ROUTE);
    SentToCM got;
    Element* e = &got;
    ASSERT_TRUE(Element::route_decode(*in, e));
    EXPECT_EQ(got.clusters, c.clusters);
    EXPECT_EQ(got.machineCount, c.machines);
    EXPECT_EQ(got.initiators, c.initiators);
  }
}

// A job query answer names the clusters whose job map came and, in the same order, the
// machines each gave, each with what is known of the step there: its status on the machine
// once the step holds it, else the cluster's record of it. The library's step keeps them, and
// a step decoded from an answer (the copy an answer to another user is made from) sends them
// on.
TEST_F(ZmStepTest, AJobQueryAnswerNamesTheChosenClustersWithTheirMachines) {
  ZmStep sent;
  sent.stepId = "node1.example.11.0";
  sent.stepVars().flags |= StepVars::SCALE_ACROSS;
  sent.addStepClusters(std::vector<string>{"west", "east"});
  addMachine(sent.clusterAttribute("west"), "w1");  // no job map: not chosen
  struct Got {
    Names clusters;
    std::vector<Names> machines;
    Names shown;  // "machine:status" as a tool lists it
  };
  auto answered = [&](Step& step) {
    Wire wire;
    wire.out().setRouteFlag(Step::QUERY_ANSWER_ROUTE);
    EXPECT_TRUE(step.route(wire.out()));
    auto in = wire.reader();
    in->setRouteFlag(Step::QUERY_ANSWER_ROUTE);
    Element* e = nullptr;
    EXPECT_TRUE(Element::route_decode(*in, e));
    return dynamic_cast<Step*>(e);
  };
  auto listed = [](Step* got) {
    Got g;
    const StepQueriedClusters* q = got->queriedClusters.find();
    if (q == nullptr) return g;
    auto& clusters = const_cast<ContextList<ZqMCluster>&>(q->clusters);
    auto& attributes = const_cast<ContextList<ZqClusterAttribute>&>(q->attributes);
    ContextList<ZqMCluster>::cursor_t cc = nullptr;
    for (ZqMCluster* c = clusters.list.next(cc); c; c = clusters.list.next(cc))
      g.clusters.push_back(c->name.data());
    ContextList<ZqClusterAttribute>::cursor_t ac = nullptr;
    for (ZqClusterAttribute* a = attributes.list.next(ac); a; a = attributes.list.next(ac)) {
      Names m;
      ZqClusterAttribute::MachineSet::cursor_t mc = nullptr;
      while (auto* entry = a->machines.associations.next(mc)) {
        m.push_back(entry->object->name().data());
        g.shown.push_back(std::string(entry->object->name().data()) + ":" +
                          (entry->attribute ? entry->attribute->stateName() : "IDLE"));
      }
      g.machines.push_back(m);
    }
    return g;
  };

  Step* none = answered(sent);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->queriedClusters.find(), nullptr) << "no cluster is chosen yet";
  Element::free_elem(none);

  sent.clusterAttribute("east")->setJobMap(buffer("east map"));
  sent.clusterAttribute("west")->setJobMap(buffer("west map"));
  addMachine(sent.clusterAttribute("east"), "e1");
  addMachine(sent.clusterAttribute("east"), "e2");
  // The step started on w1 and e1 (its own records of them, as the start takes them); e2's
  // execute-node daemon has not been heard from.
  for (const char* name : {"w1", "e1"}) {
    auto* status = new Status;
    status->state_code = name[0] == 'w' ? Status::RUNNING : Status::PENDING;
    sent.machines.associations.insert_last(new Step::MachineList::AttributedAssociation(machine(name), status));
  }
  Step* got = answered(sent);
  ASSERT_NE(got, nullptr);
  Got g = listed(got);
  EXPECT_EQ(g.clusters, (Names{"west", "east"}));
  EXPECT_EQ(g.machines, (std::vector<Names>{{"w1"}, {"e1", "e2"}}));
  EXPECT_EQ(g.shown, (Names{"w1:Running", "e1:Pending", "e2:None"}));
  // The copy made for another asker answers the same.
  Step* again = answered(*got);
  ASSERT_NE(again, nullptr);
  Got g2 = listed(again);
  EXPECT_EQ(g2.clusters, g.clusters);
  EXPECT_EQ(g2.machines, g.machines);
  EXPECT_EQ(g2.shown, g.shown);
  Element::free_elem(again);
  Element::free_elem(got);
}

// A job whose stored step lists a cluster that the configuration no longer names still comes
// back from the job queue store: that cluster alone is dropped from the step.
TEST_F(ZmStepTest, AClusterNoLongerConfiguredLeavesTheStoredJobWhole) {
  const std::string path = dir_ + "/job_queue";
  {
    JobQueue store(path.c_str(), O_RDWR | O_CREAT, 0600);
    auto* job = new Job;
    job->get_ref("test");
    job->number = 12;
    job->name = "node1.example.12";
    auto* step = static_cast<ZmStep*>(ZmStep::createZmStep());
    step->stepId = "node1.example.12.0";
    step->stepVars().flags |= StepVars::SCALE_ACROSS;
    step->addStepClusters(std::vector<string>{"west", "east"});
    for (const char* c : {"west", "east"}) {
      step->clusterAttribute(c)->setJobMap(buffer("map"));
      addMachine(step->clusterAttribute(c), c[0] == 'w' ? "w1" : "e1");
    }
    job->addStep(step);
    ASSERT_EQ(store.store(*job, 12), 0);
    job->rel_ref("test");
  }
  // west is taken out of the multicluster.
  ScheddRecordsTest::configure("CLUSTER_NAME = main\n", "main: type = cluster\neast: type = cluster\n", 2);
  JobQueue store(path.c_str(), O_RDWR, 0600);
  Job* back = store.fetch(12);
  ASSERT_NE(back, nullptr) << "the job was lost";
  UiLink<Step>* link = nullptr;
  ZmStep* step = ZmStep::of(back->getFirstJobStep(link));
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->stepClusterNames(), Names{"east"});
  ZmClusterAttribute* east = step->clusterAttribute("east");
  ASSERT_NE(east, nullptr);
  EXPECT_EQ(east->machines.associations.count, 1);
  EXPECT_TRUE(logged("names west, which is not known here; the entry is dropped"));
  back->rel_ref("test");
}
