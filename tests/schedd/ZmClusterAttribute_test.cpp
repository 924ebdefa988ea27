// A step's state in one cluster: its fields by the stream it travels on, its buffers and
// references, moving a machine to the front, and the step's cluster list (an attributed list
// of clusters with these records) with the parallel record list of attributes, in both forms.
#include "schedd/daemon/ZmClusterAttribute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/schedd/ScheddRecordsFixture.h"

using namespace objtest;

namespace {

typedef AttributedList<ZqMCluster, ZmClusterAttribute> ClusterList;

// The bytes are stored without a terminating NUL, so dsize is the only record of where they end.
// Once the datum is handed to setJobMap or setCredentialMap the record owns it, so a test must not
// delete it itself.
datum* buffer(const char* text) {
  const int n = static_cast<int>(strlen(text));
  auto* d = new datum{new char[n], n};
  memcpy(d->dptr, text, n);
  return d;
}

std::string text(const datum* d) { return d ? std::string(d->dptr, d->dsize) : "<none>"; }

// Walks the set in list order, so a comparison with the result also checks the order of the
// machines. An entry is name and status code, "a:4" for a machine added with Status::RUNNING. The
// attribute is dereferenced unchecked, so an association without a Status must not be passed in.
std::vector<std::string> machineNames(ZmClusterAttribute& a) {
  std::vector<std::string> out;
  ZmClusterAttribute::MachineSet::cursor_t c = nullptr;
  while (auto* e = a.machines.associations.next(c))
    out.push_back(std::string(e->object->name().data()) + ":" +
                  std::to_string(e->attribute->state_code));
  return out;
}

// The machine comes from the fixture by name, so the association points to the same object that a
// later machine(name) returns. The Status is new for each call and is held by its association
// alone.
void addMachine(ZmClusterAttribute& a, const char* name, int state) {
  auto* status = new Status;
  status->state_code = state;
  a.machines.associations.insert_last(
      new ZmClusterAttribute::MachineSet::AttributedAssociation(ScheddRecordsTest::machine(name),
                                                                 status));
}

// Routes the record on a stream with the route flag and reads it back as a new record.
ZmClusterAttribute* sendAs(ZmClusterAttribute& sent, RouteFlag_t flag,
                           std::vector<uint32_t>* words) {
  Wire wire;
  // The flag must be set before route, which chooses the fields by it.
  wire.out().setRouteFlag(flag);
  EXPECT_TRUE(sent.route(wire.out()));
  if (words) *words = wire.words();
  auto in = wire.reader();
  // Starting from null makes route_decode create the record itself.
  Element* got = nullptr;
  EXPECT_TRUE(Element::route_decode(*in, got));
  // A decoded element of another type is freed here and null returned, so callers assert on the
  // result first. A record that is returned belongs to the caller, who gives it back with
  // free_elem.
  auto* typed = dynamic_cast<ZmClusterAttribute*>(got);
  if (typed == nullptr) Element::free_elem(got);
  return typed;
}

class ZmClusterAttributeTest : public ScheddRecordsTest {};

}  // namespace

TEST_F(ZmClusterAttributeTest, FieldsTravelByTheStreamsRouteFlag) {
  ZmClusterAttribute sent;
  sent.state = Step::RUNNING;
  // Needs more than 32 bits: its low 32 bits are zero, so a path that kept only those would
  // deliver 0 and fail the store row.
  sent.dispatchTime = int64_t(1) << 40;
  addMachine(sent, "a", Status::RUNNING);
  addMachine(sent, "b", Status::PENDING);
  sent.setJobMap(buffer("job map"));
  sent.setCredentialMap(buffer("cred map"));
  struct Case {
    const char* label;
    RouteFlag_t flag;
    bool everything;
    bool machines;
  };
  for (Case c : {Case{"store", Job::STORE_ROUTE, true, true},
                 Case{"job query", 0x2100001f, false, true},
                 Case{"negotiator", 0x23000019, false, false}}) {
    SCOPED_TRACE(c.label);
    std::vector<uint32_t> words;
    ZmClusterAttribute* got = sendAs(sent, c.flag, &words);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->state, c.everything ? Step::RUNNING : 0);
    EXPECT_EQ(got->dispatchTime, c.everything ? int64_t(1) << 40 : 0);
    EXPECT_EQ(text(got->jobMap), c.everything ? "job map" : "<none>");
    EXPECT_EQ(text(got->credentialMap), c.everything ? "cred map" : "<none>");
    EXPECT_EQ(got->selected(), c.everything ? 1 : 0);
    // Machine status codes and step states are numbered separately: Status::RUNNING prints as 4
    // here, while Step::RUNNING is 3 in the cluster lists further down.
    EXPECT_EQ(machineNames(*got), c.machines ? (std::vector<std::string>{"a:4", "b:1"})
                                             : std::vector<std::string>{});
    if (c.machines) {
      // The received set locates the machines the process knows.
      EXPECT_EQ(got->machines.associations.first->elem->object, machine("a"));
    } else {
      // With neither fields nor machines selected, the whole record is three words. Comparing the
      // raw words also catches a field that is sent but ignored by the reader, which the checks
      // above would miss.
      EXPECT_EQ(words, (std::vector<uint32_t>{17, 76, 0}));
    }
    Element::free_elem(got);
  }
}

// A job queue daemon that restarted reads its store knowing only its own cluster's machines:
// the machines another cluster gave a step are taken in by name, in both forms, and the record
// decodes. Any other stream still takes only the machines the process knows.
TEST_F(ZmClusterAttributeTest, StoredMachinesOfAnotherClusterAreTakenInByName) {
  struct Case {
    const char* label;
    bool fast;
    RouteFlag_t flag;
    bool taken;
  };
  int n = 0;
  for (Case c : {Case{"store", false, Job::STORE_ROUTE, true}, Case{"store, fast path", true, Job::STORE_ROUTE, true},
                 Case{"job query", false, 0x2100001f, false}}) {
    SCOPED_TRACE(c.label);
    const std::string name = "10.250.0." + std::to_string(++n);
    // Known to the process that stored it, not to this one.
    auto* remote = new ZqMachine;
    remote->setName(name.c_str());
    ZmClusterAttribute sent;
    sent.state = Step::PENDING;
    // Sent without a Status. The reader still ends up with one in state 0, which is why the name
    // is expected with ":0" and machineNames can read the result.
    sent.machines.associations.insert_last(new ZmClusterAttribute::MachineSet::AttributedAssociation(remote, nullptr));
    Wire wire;
    wire.out().setRouteFlag(c.flag);
    ASSERT_TRUE(c.fast ? sent.routeFastPath(wire.out()) : sent.route(wire.out()));
    auto in = wire.reader();
    // Unlike in sendAs, the reading stream gets the flag too, so that decoding also runs under the
    // route of the row.
    in->setRouteFlag(c.flag);
    ZmClusterAttribute fastGot;
    // The fast path reads into a record that already exists, the one on the stack, while
    // route_decode makes its own from null. Only the latter may be freed at the end of the loop.
    Element* got = c.fast ? &fastGot : nullptr;
    const int read = c.fast ? fastGot.routeFastPath(*in) : Element::route_decode(*in, got);
    EXPECT_EQ(read, c.taken ? 1 : 0);
    auto* attribute = dynamic_cast<ZmClusterAttribute*>(got);
    if (c.taken) {
      ASSERT_NE(attribute, nullptr);
      EXPECT_EQ(machineNames(*attribute), std::vector<std::string>{name + ":0"});
      EXPECT_EQ(attribute->machines.associations.first->elem->object, Machine::find_machine(name.c_str()));
    }
    // A refused machine must not stay behind in the process's table either, so the lookup has to
    // fail in the job query row.
    EXPECT_EQ(Machine::find_machine(name.c_str()) != nullptr, c.taken);
    if (!c.fast) Element::free_elem(got);
  }
}

// A failed decode returns 0 and leaves the field as it was, whether it was null or held a buffer.
// The old buffer may therefore be given up only after the new one has been read completely.
TEST_F(ZmClusterAttributeTest, ABufferCutShortChangesNothing) {
  ZmClusterAttribute a;
  // Length 8, then only four of the bytes.
  EXPECT_EQ(a.decode(SPEC_ClusterAttributeJobMap, *readerOf({8, 0x61626364})), 0);
  EXPECT_EQ(a.jobMap, nullptr);
  EXPECT_EQ(a.selected(), 0);
  a.setCredentialMap(buffer("old"));
  EXPECT_EQ(a.decode(SPEC_ClusterAttributeCredentialMap, *readerOf({8, 0x61626364})), 0);
  EXPECT_EQ(text(a.credentialMap), "old");
  // A complete buffer replaces the old one: length 4, then the word 0x6e657721, whose bytes are
  // the characters "new!".
  EXPECT_EQ(a.decode(SPEC_ClusterAttributeCredentialMap, *readerOf({4, 0x6e657721})), 1);
  EXPECT_EQ(text(a.credentialMap), "new!");
}

TEST_F(ZmClusterAttributeTest, FastPathCarriesStateDispatchTimeAndMachines) {
  ZmClusterAttribute sent;
  sent.state = Step::PENDING;
  // A negative value checks that the sign survives the 64-bit transfer.
  sent.dispatchTime = -5;
  addMachine(sent, "a", Status::READY);
  sent.setJobMap(buffer("not in the fast path"));
  Wire wire;
  ASSERT_TRUE(sent.routeFastPath(wire.out()));
  auto in = wire.reader();
  ZmClusterAttribute got;
  ASSERT_TRUE(got.routeFastPath(*in));
  EXPECT_EQ(got.state, Step::PENDING);
  EXPECT_EQ(got.dispatchTime, -5);
  EXPECT_EQ(machineNames(got), std::vector<std::string>{"a:2"});
  EXPECT_EQ(got.jobMap, nullptr);
}

TEST_F(ZmClusterAttributeTest, BuffersAreFreedAndTracedOnlyWhenHeld) {
  install(D_ALWAYS | D_MUSTER);
  delete new ZmClusterAttribute;
  // A record that never held a buffer must be silent when deleted, even with the trace flag on.
  EXPECT_TRUE(lines().empty());

  auto* a = new ZmClusterAttribute;
  a->setJobMap(buffer("first"));
  a->setJobMap(buffer("second"));  // the first is freed
  EXPECT_EQ(text(a->jobMap), "second");
  a->setCredentialMap(buffer("c"));
  delete a;
  std::vector<std::string> l = lines();
  // One line for "first" when it is replaced, then two from the delete, the job map before the
  // credential map. The checks below depend on that order.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(contains({l[1]}, "SA: Freeing job map buffer."));
  EXPECT_TRUE(contains({l[2]}, "SA: Freeing cred map buffer."));
}

TEST_F(ZmClusterAttributeTest, HoldsItsClusterAndTracesItsReferences) {
  install(D_ALWAYS | D_REFCOUNT | D_MUSTER);
  ZqMCluster* east = cluster("east");
  // Counts are compared with this starting value, since others may hold references to the
  // fixture's cluster as well.
  const int before = east->display_ref();
  auto* a = ZmClusterAttribute::createNew();
  auto* attribute = dynamic_cast<ZmClusterAttribute*>(a);
  ASSERT_NE(attribute, nullptr);
  EXPECT_EQ(attribute->machines.locateObjects, 1);
  attribute->mCluster(east);
  attribute->mCluster(east);  // the same record again keeps one reference
  EXPECT_EQ(east->display_ref(), before + 1);
  // A record from createNew starts at count 0, so the first holder brings it to 1.
  EXPECT_EQ(attribute->get_ref("holder"), 1);
  EXPECT_TRUE(logged("+REF(ZQCLUSTERATTRIBUTE): count incremented to 1, label holder."));
  // Dropping to 0 destroys the record, so attribute must not be used after this line. The
  // cluster's count returning to its starting value shows that the record gave up its reference. A
  // null label is traced as NULL.
  EXPECT_EQ(attribute->rel_ref(nullptr), 0);
  EXPECT_TRUE(logged("-REF(ZQCLUSTERATTRIBUTE): count decremented to 0, label NULL."));
  EXPECT_EQ(east->display_ref(), before);
}

TEST_F(ZmClusterAttributeTest, InsertTakesTheStepStateAndDispatchTimeOnly) {
  install(D_ALWAYS | D_FULLDEBUG);
  ZmClusterAttribute a;
  EXPECT_EQ(a.insert(SPEC_StepState, Element::allocate_int(Step::STARTING)), 1);
  // A return of 1 does not mean the value was stored: the 9 is dropped and the state stays
  // STARTING, as checked below. The null element further down is likewise accepted without effect.
  EXPECT_EQ(a.insert(SPEC_ClusterAttributeState, Element::allocate_int(9)), 1);
  EXPECT_EQ(a.insert(SPEC_ClusterAttributeDispatchTime, Element::allocate_int64(int64_t(1) << 35)),
            1);
  EXPECT_EQ(a.insert(SPEC_StepState, nullptr), 1);
  EXPECT_EQ(a.state, Step::STARTING);
  EXPECT_EQ(a.dispatchTime, int64_t(1) << 35);
  EXPECT_EQ(a.fetch(SPEC_ClusterAttributeJobMap), nullptr);
  EXPECT_TRUE(logged("does not recognize specification"));
  EXPECT_TRUE(logged("2539-568"));
  // The result is the member itself and not a copy, so it lives only as long as the record.
  EXPECT_EQ(a.fetch(SPEC_ClusterAttributeMachines), &a.machines);
}

// The machine moved goes first and the others keep their order: b out of a, b, c gives b, a, c.
// One already in front counts as success, while one not in the list returns false and changes
// nothing.
TEST_F(ZmClusterAttributeTest, MoveMachineToFront) {
  struct Case {
    const char* move;
    bool result;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"a", true, {"a:1", "b:2", "c:3"}},
      {"z", false, {"a:1", "b:2", "c:3"}},
      {"c", true, {"c:3", "a:1", "b:2"}},
      {"b", true, {"b:2", "a:1", "c:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.move);
    ZmClusterAttribute a;
    addMachine(a, "a", 1);
    addMachine(a, "b", 2);
    addMachine(a, "c", 3);
    // Kept to check that the move takes along the same Status object, still with exactly one
    // reference, and does not make a new one.
    Status* status = a.machines.associations.last->elem->attribute;
    EXPECT_EQ(a.moveMachineToFront(machine(c.move)), c.result);
    EXPECT_EQ(machineNames(a), c.order);
    if (std::string(c.move) == "c") {
      EXPECT_EQ(a.machines.associations.first->elem->attribute, status);
      EXPECT_EQ(status->display_ref(), 1);
    }
  }
  ZmClusterAttribute empty;
  EXPECT_FALSE(empty.moveMachineToFront(machine("a")));
  EXPECT_FALSE(empty.moveMachineToFront(nullptr));
}

namespace {

enum class Form { Field, Fast };

// Serves both directions: the stream decides whether the list is written or read. Both forms
// return 1 on success and 0 on refusal.
int send(Context& list, ZqStream& s, Form form) {
  return form == Form::Field ? list.route(s) : list.routeFastPath(s);
}

// A null machineName gives a record with an empty machine set.
ZmClusterAttribute* attributeWith(int state, const char* machineName) {
  auto* a = new ZmClusterAttribute;
  a->state = state;
  if (machineName) addMachine(*a, machineName, Status::RUNNING);
  return a;
}

void add(ClusterList& list, ZqMCluster* c, ZmClusterAttribute* a) {
  list.associations.insert_last(new ClusterList::AttributedAssociation(c, a));
}

// An entry is cluster name, step state and then the machines, in list order: "east/3/a:4" is east
// with a running step on machine a, and "west/1" has no machines.
std::vector<std::string> clusters(ClusterList& list) {
  std::vector<std::string> out;
  ClusterList::cursor_t c = nullptr;
  while (auto* e = list.associations.next(c)) {
    std::string entry = std::string(e->object->name.data()) + "/" +
                        std::to_string(e->attribute->state);
    for (const std::string& m : machineNames(*e->attribute)) entry += "/" + m;
    out.push_back(entry);
  }
  return out;
}

}  // namespace

TEST_F(ZmClusterAttributeTest, ClusterListLocatesKnownClustersInBothForms) {
  for (Form form : {Form::Field, Form::Fast}) {
    SCOPED_TRACE(form == Form::Field ? "field" : "fast");
    ClusterList sent;
    sent.locateObjects = 1;
    add(sent, cluster("east"), attributeWith(Step::RUNNING, "a"));
    add(sent, cluster("west"), attributeWith(Step::PENDING, nullptr));
    Wire wire;
    wire.out().setRouteFlag(Job::STORE_ROUTE);
    wire.out().mergeMode = 1;
    ASSERT_TRUE(send(sent, wire.out(), form));
    ClusterList got;
    got.locateObjects = 1;
    auto in = wire.reader();
    ASSERT_TRUE(send(got, *in, form));
    EXPECT_EQ(clusters(got), (std::vector<std::string>{"east/3/a:4", "west/1"}));
    // Comparing pointers shows that the list refers to the cluster the process already had, and
    // not to a second one of the same name.
    EXPECT_EQ(got.associations.first->elem->object, cluster("east"));
  }
}

TEST_F(ZmClusterAttributeTest, ClusterListRefusesClustersItCannotLocate) {
  struct Case {
    int locate;
    int mode;
    bool decodes;
  };
  for (Form form : {Form::Field, Form::Fast}) {
    // The mode alone decides: 0 and 1 refuse the whole list because of one unknown cluster, 2
    // decodes it, and the locate setting makes no difference.
    for (Case c : {Case{1, 1, false}, Case{0, 1, false}, Case{0, 0, false}, Case{1, 2, true},
                   Case{0, 2, true}}) {
      SCOPED_TRACE(std::string(form == Form::Field ? "field" : "fast") + " locate " +
                   std::to_string(c.locate) + " mode " + std::to_string(c.mode));
      ClusterList sent;
      // Created directly and not through the fixture, so ZqMCluster::find does not know it.
      add(sent, new ZqMCluster("north"), attributeWith(Step::IDLE, "b"));
      add(sent, cluster("east"), attributeWith(Step::RUNNING, nullptr));
      Wire wire;
      wire.out().setRouteFlag(Job::STORE_ROUTE);
      // Mode and locate vary on the sending side only; the receiving list is set up the same way
      // in every row.
      wire.out().mergeMode = c.mode;
      sent.locateObjects = c.locate;
      ASSERT_TRUE(send(sent, wire.out(), form));
      ClusterList got;
      // East is already held with state IDLE, so the single entry "east/3" after a mode 2 read
      // proves an update in place. Appending would have left two entries.
      add(got, cluster("east"), attributeWith(Step::IDLE, nullptr));
      auto in = wire.reader();
      EXPECT_EQ(send(got, *in, form), c.decodes ? 1 : 0);
      // Mode 2 drops the unknown cluster and updates the known one.
      if (c.decodes) {
        EXPECT_EQ(clusters(got), std::vector<std::string>{"east/3"});
      }
      // Neither refusing nor dropping the unknown cluster may register it as a side effect.
      EXPECT_EQ(ZqMCluster::find("north"), nullptr);
    }
  }
}

TEST_F(ZmClusterAttributeTest, AttributeRecordListAppendsEveryRecordItReceives) {
  for (Form form : {Form::Field, Form::Fast}) {
    SCOPED_TRACE(form == Form::Field ? "field" : "fast");
    ContextList<ZmClusterAttribute> sent;
    sent.locateElements = 1;
    ContextList<ZmClusterAttribute>::cursor_t c = nullptr;
    sent.insert_last(attributeWith(Step::RUNNING, "a"), c);
    sent.insert_last(attributeWith(Step::PENDING, "b"), c);
    Wire wire;
    wire.out().setRouteFlag(Job::STORE_ROUTE);
    wire.out().listMergeMode = 1;
    ASSERT_TRUE(send(sent, wire.out(), form));

    ContextList<ZmClusterAttribute> got;
    got.insert_last(attributeWith(Step::IDLE, nullptr), c);
    auto in = wire.reader();
    ASSERT_TRUE(send(got, *in, form));
    // Attributes match no key, so both arrive as records of their own after the one held.
    std::vector<std::string> states;
    ContextList<ZmClusterAttribute>::cursor_t r = nullptr;
    while (ZmClusterAttribute* a = got.list.next(r)) {
      states.push_back(std::to_string(a->state));
      // The list holds the only reference to each record, the received ones included; a higher
      // count would keep them alive after the list is gone.
      EXPECT_EQ(a->display_ref(), 1);
    }
    // The record held before stays first with state 0, then 3 and 1 follow in the order they were
    // sent.
    EXPECT_EQ(states, (std::vector<std::string>{"0", "3", "1"}));
  }
}
