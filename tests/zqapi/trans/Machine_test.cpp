// The machine registry and the base machine record.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "zqapi/net/Socket.h"

namespace {

// Checks the process-wide table of machines: finding them by name or alias, the addresses they
// accept and connect to, and their queues. The table and the allocator hook are static, so
// TearDown resets both and each test of this fixture leaves an empty table behind. One test
// replaces the address lookup and the clock and puts them back itself. The name comparison and the
// counters need no table and run without the fixture.
class MachineRegistry : public ::testing::Test {
 protected:
  void TearDown() override {
    Machine::clear_registry();
    Machine::_allocFcn = nullptr;
  }
};

// Takes a dotted IPv4 literal and leaves the port 0. Text that does not parse would leave the
// address at 0.0.0.0.
sockaddr_in v4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// A find for an unknown name adds nothing, case does not make a second machine, and an empty name
// is refused, so one record is left at the end.
TEST_F(MachineRegistry, GetMakesOnceFindDoesNotMake) {
  EXPECT_EQ(Machine::find_machine("node1.example.com"), nullptr);
  Machine* m = Machine::get_machine("node1.example.com");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Machine::get_machine("NODE1.example.COM"), m);
  EXPECT_EQ(Machine::find_machine("node1.example.com"), m);
  EXPECT_EQ(Machine::get_machine(""), nullptr);
  EXPECT_EQ(Machine::machines().size(), 1u);
}

TEST_F(MachineRegistry, AliasesFindTheMachineAndNeverTakeAnotherName) {
  Machine* a = Machine::get_machine("alpha");
  Machine* b = Machine::get_machine("beta");
  EXPECT_EQ(a->addAlias("alpha-ib"), 1);
  EXPECT_EQ(Machine::find_machine("ALPHA-IB"), a);
  EXPECT_EQ(b->addAlias("alpha-ib"), 0) << "an alias of another machine is refused";
  // A machine's own name is protected in the same way as an alias. The refusal must also leave the
  // table as it was, which the lookups after it check.
  EXPECT_EQ(b->addAlias("alpha"), 0);
  EXPECT_EQ(Machine::find_machine("alpha"), a);
  EXPECT_TRUE(a->hasName("Alpha-IB"));
  EXPECT_FALSE(b->hasName("alpha-ib"));
}

TEST_F(MachineRegistry, AllocatorMakesTheProgramsRecordKind) {
  struct Mine : Machine {};
  // Static, so that the lambda can count without capturing anything.
  static int made = 0;
  Machine::_allocFcn = []() -> Machine* {
    ++made;
    return new Mine;
  };
  Machine* m = Machine::get_machine("gamma");
  EXPECT_EQ(made, 1);
  EXPECT_NE(dynamic_cast<Mine*>(m), nullptr);
  // The allocator is given no name, so get_machine has to set it on the record afterwards.
  EXPECT_STREQ(m->name().data(), "gamma");
}

// Senders that arrive together while the name is being resolved: each waits for the answer
// instead of being refused as not belonging to the machine.
TEST_F(MachineRegistry, SendersArrivingTogetherAllWaitForTheResolution) {
  for (int round = 0; round < 20; ++round) {
    // A fresh record in each round makes the four threads meet an unresolved name again; one round
    // alone could miss the race.
    Machine::clear_registry();
    Machine* m = Machine::get_machine("localhost");
    sockaddr_in lo = v4("127.0.0.1");
    std::atomic<int> proven{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
      senders.emplace_back([&] { proven += m->hasAddress(reinterpret_cast<sockaddr*>(&lo), sizeof lo); });
    for (auto& t : senders) t.join();
    EXPECT_EQ(proven.load(), 4) << "round " << round;
  }
}

TEST_F(MachineRegistry, ConfiguredAddressesDecideAndNamesResolveOtherwise) {
  Machine* m = Machine::get_machine("localhost");
  sockaddr_in lo = v4("127.0.0.1"), other = v4("127.0.0.2");
  EXPECT_TRUE(m->hasAddress(reinterpret_cast<sockaddr*>(&lo), sizeof lo)) << "localhost resolves";
  // Also a loopback address, but not the one localhost resolves to: belonging to the same network
  // is not enough.
  EXPECT_FALSE(m->hasAddress(reinterpret_cast<sockaddr*>(&other), sizeof other));

  Machine* n = Machine::get_machine("node-with-address");
  EXPECT_EQ(n->addAddress("127.0.0.2"), 1);
  EXPECT_EQ(n->addAddress("not an address"), 0);
  EXPECT_TRUE(n->hasAddress(reinterpret_cast<sockaddr*>(&other), sizeof other));
  EXPECT_FALSE(n->hasAddress(reinterpret_cast<sockaddr*>(&lo), sizeof lo));
  auto to = n->connectAddresses(9605);
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in&>(to[0]).sin_port), 9605);
}

// A stand-in resolver: counts its lookups and answers the address set last.
std::atomic<int> lookups{0};
// In host byte order; 0 stands for a name that resolves to nothing. The lookup is counted before
// this is tested, so empty answers count too.
std::atomic<uint32_t> answer{0};
std::vector<sockaddr_storage> countingLookup(const char*, int) {
  ++lookups;
  std::vector<sockaddr_storage> out;
  if (answer.load() == 0) return out;
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(answer.load());
  out.push_back(s);
  return out;
}

TEST_F(MachineRegistry, ConnectionsReuseTheResolvedAddressForAMinute) {
  FakeClock clock;
  Clock::install(&clock);
  set_address_lookup(countingLookup);
  lookups = 0;
  answer = 0x7f000002;
  Machine* m = Machine::get_machine("cm.example.com");
  auto first = [&](int port) {
    auto list = m->connectAddresses(port);
    EXPECT_EQ(list.size(), 1u);
    // at() throws on an empty list, where the EXPECT above would let the test run on into a
    // missing element.
    auto& in = reinterpret_cast<sockaddr_in&>(list.at(0));
    EXPECT_EQ(ntohs(in.sin_port), port);
    return ntohl(in.sin_addr.s_addr);
  };
  EXPECT_EQ(first(9612), 0x7f000002u);
  EXPECT_EQ(first(9614), 0x7f000002u) << "each connection gets its own port";
  EXPECT_EQ(lookups.load(), 1) << "one lookup for many connections";
  // The name moves: seen once the kept answer is a minute old, not before.
  answer = 0x7f000003;
  // 59 seconds after the lookup the old address is still given. One second more makes the answer
  // 60 seconds old, and the next connection asks again.
  clock.advance(59 * 1000);
  EXPECT_EQ(first(9612), 0x7f000002u);
  clock.advance(1000);
  EXPECT_EQ(first(9612), 0x7f000003u);
  EXPECT_EQ(lookups.load(), 2);
  // A name that resolves to nothing is asked again at the next connection.
  Machine* gone = Machine::get_machine("gone.example.com");
  answer = 0;
  EXPECT_TRUE(gone->connectAddresses(9612).empty());
  answer = 0x7f000004;
  EXPECT_EQ(gone->connectAddresses(9612).size(), 1u);
  // Two lookups for the first machine, then one empty and one successful for the second: the empty
  // answer was not kept.
  EXPECT_EQ(lookups.load(), 4);
  // The fixture does not restore these two, and the clock is about to go out of scope.
  set_address_lookup(nullptr);
  Clock::install(nullptr);
}

TEST_F(MachineRegistry, VersionIsUnknownUntilSet) {
  Machine* m = Machine::get_machine("delta");
  EXPECT_EQ(m->getLastKnownVersion(), Machine::VERSION_UNKNOWN);
  m->setLastKnownVersion(191);
  EXPECT_EQ(m->getLastKnownVersion(), 191);
}

// Socket type, port and path together choose the queue: the same three give the same queue, and a
// change in one gives another.
TEST_F(MachineRegistry, QueuesAreMadeOncePerDestination) {
  Machine* m = Machine::get_machine("epsilon");
  MachineQueue* q = m->queueFor(SOCKET_STREAM, 9605);
  EXPECT_EQ(m->queueFor(SOCKET_STREAM, 9605), q);
  EXPECT_NE(m->queueFor(SOCKET_STREAM, 9606), q);
  EXPECT_NE(m->queueFor(SOCKET_DGRAM, 9605), q);
  EXPECT_NE(m->queueFor(SOCKET_STREAM, 0, "/tmp/x_sun"), q);
}

TEST(MachineName, CompareIgnoresCase) {
  EXPECT_EQ(Machine::nameCompare("Node1", "node1"), 0);
  EXPECT_NE(Machine::nameCompare("node1", "node2"), 0);
  // A null name is allowed and equals no real name.
  EXPECT_NE(Machine::nameCompare("node1", nullptr), 0);
}

TEST(TransActionCounter, CountsByKindAndAccumulates) {
  TransActionCounter a, b;
  a.incrData(TransActionCounter::RECEIVED);
  a.incrData(TransActionCounter::RECEIVED);
  a.incrData(TransActionCounter::FAILED);
  // A kind out of range is ignored when counted and reads as 0.
  a.incrData(99);
  b.incrData(TransActionCounter::RECEIVED);
  // Accumulating adds to what is there: 1 already counted plus 2 from the other gives 3.
  b.accumData(a);
  EXPECT_EQ(b.getData(TransActionCounter::RECEIVED), 3);
  EXPECT_EQ(b.getData(TransActionCounter::FAILED), 1);
  EXPECT_EQ(b.getData(99), 0);
}

}  // namespace
