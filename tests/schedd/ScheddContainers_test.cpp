// The job queue daemon's container instances where their element types add behaviour: the
// machine lists that take machines from the process's registry when they decode (the
// attributed machine list and the machine record list, both wire forms), and the vectors that
// hold objects rather than pointers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/schedd/ScheddRecordsFixture.h"

using namespace objtest;

namespace {

typedef AttributedList<ZqMachine, Status> MachineList;
typedef AttributedSet<ZqMachine, Status> MachineSet;
typedef ContextList<ZqMachine> MachineRecords;

enum class Form { Field, Fast };
const Form kForms[] = {Form::Field, Form::Fast};

const char* name(Form form) { return form == Form::Field ? "field" : "fast"; }

int send(Context& list, ZqStream& s, Form form) {
  return form == Form::Field ? list.route(s) : list.routeFastPath(s);
}

// A machine record of the sender that the receiving process's registry does not hold.
ZqMachine* stranger(const char* machineName) {
  auto* m = new ZqMachine;
  m->setName(machineName);
  return m;
}

void add(MachineList& list, ZqMachine* m, int state) {
  auto* status = new Status;
  status->state_code = state;
  list.associations.insert_last(new MachineList::AttributedAssociation(m, status));
}

std::vector<std::string> contents(MachineList& list) {
  std::vector<std::string> out;
  MachineList::cursor_t c = nullptr;
  while (auto* a = list.associations.next(c))
    out.push_back(std::string(a->object->name().data()) + ":" +
                  std::to_string(a->attribute->state_code));
  return out;
}

class ScheddContainersTest : public ScheddRecordsTest {};

}  // namespace

TEST_F(ScheddContainersTest, EmptyMachineListEncodesItsFieldsAndTheEndTextAlone) {
  MachineSet empty;
  Wire wire;
  wire.out().mergeMode = 1;
  ASSERT_TRUE(empty.route(wire.out()));
  EXPECT_EQ(wire.words(), cat({{17, w(KIND_Context), 2003, 29, 1, 2002, 29, 1, 2001, 55},
                               str(ENDOFATTRIBUTEDLIST),
                               {0}}));
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    Wire sent;
    sent.out().mergeMode = mode;
    ASSERT_TRUE(empty.route(sent.out()));
    MachineSet got;
    add(got, machine("a"), Status::RUNNING);
    auto in = sent.reader();
    ASSERT_TRUE(got.route(*in));
    EXPECT_EQ(contents(got).size(), mode == 0 ? 0u : 1u);
  }
}

TEST_F(ScheddContainersTest, UnknownMachinesOfTheAttributedListByModeAndLocateFlag) {
  struct Case {
    int mode;
    int locate;  // of the sender, which the receiver adopts
    int result;
    bool added;
    bool fromRegistry;  // the appended machine is the one the registry now holds
  };
  const Case cases[] = {
      {2, 1, 1, false, false},  // read and thrown away
      {2, 0, 1, false, false},
      {1, 0, 1, true, true},    // ZqMachine::allocate registers it
      {0, 0, 1, true, true},
      {1, 1, 0, false, false},  // nobody knows it: the decode fails
  };
  for (Form form : kForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name(form)) + " mode " + std::to_string(c.mode) + " locate " +
                   std::to_string(c.locate));
      Machine::clear_registry();
      MachineList sent;
      sent.locateObjects = c.locate;
      add(sent, stranger("fresh"), Status::RUNNING);
      Wire wire;
      wire.out().mergeMode = c.mode;
      ASSERT_TRUE(send(sent, wire.out(), form));
      MachineList got;
      got.locateObjects = c.locate;
      ZqMachine* held = machine("held");
      add(got, held, Status::PENDING);
      auto in = wire.reader();
      EXPECT_EQ(send(got, *in, form), c.result);
      std::vector<std::string> expected;
      if (c.mode != 0) expected.push_back("held:1");
      if (c.added) expected.push_back("fresh:4");
      if (c.result) {
        EXPECT_EQ(contents(got), expected);
      }
      Machine* registered = Machine::find_machine("fresh");
      EXPECT_EQ(registered != nullptr, c.fromRegistry);
      if (c.fromRegistry) {
        EXPECT_EQ(got.associations.last->elem->object, registered);
      }
    }
  }
}

TEST_F(ScheddContainersTest, KnownMachinesAreUpdatedInPlaceWithTheirStatus) {
  for (Form form : kForms) {
    SCOPED_TRACE(name(form));
    MachineSet sent;
    add(sent, machine("a"), Status::COMPLETED);
    add(sent, machine("b"), Status::RUNNING);
    Wire wire;
    wire.out().mergeMode = 1;
    ASSERT_TRUE(send(sent, wire.out(), form));
    MachineSet got;
    add(got, machine("b"), Status::PENDING);
    auto in = wire.reader();
    ASSERT_TRUE(send(got, *in, form));
    EXPECT_EQ(contents(got), (std::vector<std::string>{"b:4", "a:11"}));
    EXPECT_EQ(got.associations.last->elem->object, machine("a"));
  }
}

TEST_F(ScheddContainersTest, MachineRecordListTakesMachinesFromTheRegistry) {
  enum Source { KNOWN, ALLOCATED, NEW };
  struct Case {
    Form form;
    int locate;
    const char* machineName;  // "known" is in the registry before the decode
    Source source;
    int owns = 0;
  };
  const Case cases[] = {
      // Located: the very machine object, not a copy.
      {Form::Field, 1, "known", KNOWN},
      {Form::Fast, 1, "known", KNOWN},
      // Flag clear, full form: ZqMachine::allocate gives (and registers) it.
      {Form::Field, 0, "fresh", ALLOCATED},
      // Not known though the flag is set: a new record of the kind on the stream.
      {Form::Field, 1, "fresh", NEW},
      {Form::Fast, 1, "fresh", NEW},
      // Fast path, flag clear: never allocate, always a new record.
      {Form::Fast, 0, "known", NEW},
      // A list that deletes its records on clearing takes none of the registry's.
      {Form::Field, 0, "known", NEW, 1},
      {Form::Field, 1, "known", NEW, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.form)) + " locate " + std::to_string(c.locate) + " owns " +
                 std::to_string(c.owns) + " " + c.machineName);
    Machine::clear_registry();
    ZqMachine* known = machine("known");
    known->get_ref("test");
    {
      MachineRecords sent;
      sent.locateElements = c.locate;
      MachineRecords::cursor_t cursor = nullptr;
      sent.insert_last(std::string(c.machineName) == "known" ? known : stranger(c.machineName),
                       cursor);
      Wire wire;
      wire.out().listMergeMode = 1;
      ASSERT_TRUE(send(sent, wire.out(), c.form));
      MachineRecords got;
      got.ownsElements = c.owns;
      auto in = wire.reader();
      ASSERT_TRUE(send(got, *in, c.form));
      ASSERT_EQ(got.list.count, 1);
      ZqMachine* appended = got.list.first->elem;
      Machine* registered = Machine::find_machine(c.machineName);
      EXPECT_EQ(appended == known, c.source == KNOWN);
      EXPECT_EQ(appended == registered, c.source != NEW);
      if (c.source == NEW && std::string(c.machineName) == "fresh") {
        EXPECT_EQ(registered, nullptr) << "a new record is not registered";
      }
    }
    EXPECT_EQ(Machine::find_machine("known"), known);
    EXPECT_EQ(known->rel_ref("test"), 1) << "only the registry holds it now";
  }
}

namespace {

// The shape of a step's virtual network record: a text and a vector of texts.
struct VipNetwork {
  string name;
  SimpleVector<string> addresses{0, 5};
};

}  // namespace

TEST_F(ScheddContainersTest, VectorsOfObjectsMakeCopyAndDestroyTheirElements) {
  SimpleVector<VipNetwork> networks(0, 5);
  networks[5].name = "net5";
  EXPECT_EQ(networks.capacity(), 10);
  EXPECT_EQ(networks.size(), 6);
  EXPECT_EQ(networks[0].addresses.increment(), 5);
  EXPECT_EQ(networks[9].addresses.size(), 0);

  SimpleVector<Vector<string> > lists(0, 5);
  lists[0].insert(string("a0"));
  lists[1].insert(string("b0"));
  lists[1].insert(string("b1"));
  const int capacity = lists.capacity();
  lists[capacity + 2].insert(string("far"));  // grows the buffer
  EXPECT_EQ(lists.capacity(), capacity + 2 + 5);
  EXPECT_STREQ(lists[0][0].data(), "a0");
  ASSERT_EQ(lists[1].size(), 2);
  EXPECT_STREQ(lists[1][1].data(), "b1");
  for (int i = 2; i < lists.capacity(); ++i) {
    if (i == capacity + 2) continue;
    EXPECT_EQ(lists[i].size(), 0) << i;
    EXPECT_EQ(lists[i].increment(), 5) << i;
  }

  // A copy is deep: changing it leaves the original alone.
  SimpleVector<Vector<string> > copy(0, 5);
  copy = lists;
  copy[1][0] = "changed";
  EXPECT_STREQ(lists[1][0].data(), "b0");
  SimpleVector<Vector<string> > moved(0, 5);
  copy.assign(&moved);
  EXPECT_EQ(copy.size(), 0);
  EXPECT_EQ(copy.capacity(), 0);
  EXPECT_STREQ(moved[1][0].data(), "changed");
  EXPECT_EQ(moved.increment(), 5);

  SimpleVector<int> ids(0, 5);
  ids.insert(7);
  ids.insert(8);
  EXPECT_EQ(ids.locate(8, 0), 1);
  EXPECT_EQ(ids.locate(7, 1), -1);
  EXPECT_EQ(ids.locate(7, 2), -1);
  EXPECT_EQ(ids.locate(7, -1), -1);
}

TEST_F(ScheddContainersTest, VectorOfTextListsOnTheWire) {
  Vector<Vector<string> > nodes(0, 5);
  nodes[0].insert(string("n1"));
  nodes[0].insert(string("n2"));
  nodes[2].insert(string("m1"));
  Wire wire;
  ASSERT_TRUE(nodes.route(wire.out()));
  auto in = wire.reader();
  Vector<Vector<string> > got(0, 5);
  got[7].insert(string("old"));
  ASSERT_TRUE(got.route(*in));
  ASSERT_EQ(got.size(), 3);
  EXPECT_EQ(got.capacity(), 3);
  ASSERT_EQ(got[0].size(), 2);
  EXPECT_STREQ(got[0][1].data(), "n2");
  EXPECT_EQ(got[1].size(), 0);
  EXPECT_STREQ(got[2][0].data(), "m1");

  struct Bad {
    const char* label;
    std::vector<uint32_t> words;
    bool ok;
    int size;
  };
  const Bad cases[] = {
      {"count 0", {0, 5}, true, 0},
      {"negative count", {0xFFFFFFFFu, 5}, false, 1},
      {"inner negative count", {1, 5, 0xFFFFFFFEu, 5}, false, -1},
      {"more lists than bytes", {0x7FFFFFFF, 5}, false, 1},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    Vector<Vector<string> > v(0, 5);
    v[0].insert(string("kept"));
    auto r = readerOf(c.words);
    EXPECT_EQ(v.route(*r), c.ok ? 1 : 0);
    if (c.size >= 0) {
      EXPECT_EQ(v.size(), c.size);
    }
  }
}
