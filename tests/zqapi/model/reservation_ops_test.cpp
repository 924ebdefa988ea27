// Reservation operations: selection for queries, access-list changes, who may use a
// reservation, the make request's attributes, start moves of recurring reservations, the
// first occurrence on the wire, the lock traces and the removal mail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/Reservation.h"
#include "lib/thread/Clock.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/util/Mailer.h"
#include "zqapi/util/RecurringSchedule.h"

namespace {

constexpr int64_t kStart = 1767258000;  // 2026-01-01 09:00 UTC

// Each name is inserted into a list that starts with size 0, so names({}) is an empty list, which
// the tests pass where no list is given.
Vector<string> names(std::initializer_list<const char*> items) {
  Vector<string> out(0, 5);
  for (const char* item : items) out.insert(string(item));
  return out;
}

// Copies the names into standard strings, so that EXPECT_EQ compares whole lists, order included,
// and prints them when they differ.
std::vector<std::string> plain(const Vector<string>& items) {
  std::vector<std::string> out;
  for (int i = 0; i < items.size(); ++i) out.emplace_back(items[i].data());
  return out;
}

// The reservation as a receiver decodes it; null on failure.
Reservation* wireCopy(Reservation& r) {
  objtest::Wire wire;
  if (!r.route(wire.out())) return nullptr;
  // The reader is made only after the reservation has been routed out, since it reads what that
  // call wrote.
  auto in = wire.reader();
  Element* got = nullptr;
  if (!Element::route_decode(*in, got)) return nullptr;
  auto* back = dynamic_cast<Reservation*>(got);
  // An element of another class is freed here, and the failed cast then makes the function return
  // null. On success the caller must dispose of the record, either with free_elem or by taking a
  // reference and releasing it.
  if (back == nullptr) Element::free_elem(got);
  return back;
}

// The fixture gives each test a fresh reservation owned by alice of group physics, with two
// machines and no base partitions. D_LOCKING is switched on because one test reads the lock traces
// from the captured lines. The allocator for KIND_Reservation is registered before any test
// decodes a record through wireCopy.
class ReservationOpsTest : public CaptureTest {
 protected:
  void SetUp() override {
    install(D_ALWAYS | D_LOCKING);
    context_factory().add_context_allocator(KIND_Reservation,
                                            []() -> Context* { return new Reservation; });
    r.id = "sched1.4.r";
    r.owner = "alice";
    r.group = "physics";
    r.machines = names({"node1.example.com", "node2.example.com"});
  }
  Reservation r;
};

}  // namespace

TEST_F(ReservationOpsTest, SelectReservationAppliesEveryGivenList) {
  // The second reservation is the mirror image of the fixture's: base partitions but no machines.
  // Running each case against both shows that a host list never selects by partition, nor a
  // partition list by machine.
  Reservation gx;
  gx.id = "sched1.5.r";
  gx.owner = "bob";
  gx.group = "chemistry";
  gx.basePartitions = names({"R00-M0"});
  const Vector<string> none = names({});
  // An empty list sets no condition, while each list that is given must match. With users {alice}
  // and groups {chemistry}, r passes the first and fails the second, gx the reverse, so both
  // answers are 0. The word "all" stands for any machine or partition, in either letter case, yet
  // still needs the reservation to have one: gx has no machines and is not selected by hosts
  // {"all"}.
  struct Case {
    const char* what;
    Vector<string> users, groups, hosts, bps;
    int plainWant, gxWant;
  } cases[] = {
      {"no list passes all", none, none, none, none, 1, 1},
      {"owner listed", names({"carol", "alice"}), none, none, none, 1, 0},
      {"group listed", none, names({"chemistry"}), none, none, 0, 1},
      {"owner and group must both match", names({"alice"}), names({"chemistry"}), none, none, 0, 0},
      {"host, any letter case", none, none, names({"NODE2.example.com"}), none, 1, 0},
      {"host not reserved", none, none, names({"node3.example.com"}), none, 0, 0},
      {"all hosts: any machine", none, none, names({"all"}), none, 1, 0},
      {"base partition", none, none, none, names({"R00-M0"}), 0, 1},
      {"all base partitions", none, none, none, names({"ALL"}), 0, 1},
      {"user and host together", names({"alice"}), none, names({"node1.example.com"}), none, 1, 0},
      {"user matches, host does not", names({"alice"}), none, names({"other"}), none, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.selectReservation(c.users, c.groups, c.hosts, c.bps), c.plainWant) << c.what;
    EXPECT_EQ(gx.selectReservation(c.users, c.groups, c.hosts, c.bps), c.gxWant) << c.what;
  }
}

TEST_F(ReservationOpsTest, ChangeUsersAndGroupsByKind) {
  // A list kind replaces the old names and drops repeats: dave, erin, dave becomes dave, erin. An
  // add kind skips names already present, so carol stays single and frank follows her. A delete
  // kind ignores names that are not listed and still returns 0.
  struct Case {
    int kind;
    Vector<string> given;
    std::vector<std::string> users, groups;
    int rc;
  } cases[] = {
      {RESERVATION_USERLIST, names({"dave", "erin", "dave"}), {"dave", "erin"}, {"g1"}, 0},
      {RESERVATION_ADD_USERS, names({"carol", "frank"}), {"carol", "frank"}, {"g1"}, 0},
      {RESERVATION_DEL_USERS, names({"carol", "nobody"}), {}, {"g1"}, 0},
      {RESERVATION_GROUPLIST, names({"g2"}), {"carol"}, {"g2"}, 0},
      {RESERVATION_ADD_GROUPS, names({"g1", "g3"}), {"carol"}, {"g1", "g3"}, 0},
      {RESERVATION_DEL_GROUPS, names({"g1"}), {"carol"}, {}, 0},
  };
  for (const Case& c : cases) {
    // Both lists are put back before every case, so no case depends on the one before it.
    r.users = names({"carol"});
    r.groups = names({"g1"});
    // This relies on the numeric order of the kinds: the three user kinds must not lie above
    // RESERVATION_DEL_USERS, and the three group kinds must.
    const bool forUsers = c.kind <= RESERVATION_DEL_USERS;
    EXPECT_EQ(forUsers ? r.changeUsers(c.kind, c.given) : r.changeGroups(c.kind, c.given), c.rc)
        << c.kind;
    EXPECT_EQ(plain(r.users), c.users) << c.kind;
    EXPECT_EQ(plain(r.groups), c.groups) << c.kind;
  }
  // A kind of the other list, or none, changes nothing.
  r.users = names({"carol"});
  EXPECT_EQ(r.changeUsers(RESERVATION_ADD_GROUPS, names({"x"})), -1);
  EXPECT_EQ(r.changeGroups(RESERVATION_ADD_USERS, names({"x"})), -1);
  EXPECT_EQ(r.changeUsers(0, names({"x"})), -1);
  EXPECT_EQ(plain(r.users), std::vector<std::string>{"carol"});
  // The groups are empty because the last case of the table deleted g1, their only name; the
  // refused calls have not added x.
  EXPECT_EQ(plain(r.groups), std::vector<std::string>{});
}

TEST_F(ReservationOpsTest, CanUseGrantsOwnerListedUsersAndGroupMembers) {
  r.users = names({"bob"});
  r.groups = names({"staff"});
  // The group lookup is a static function pointer shared by all reservations, so it is saved here
  // and put back below. The checks in between are EXPECTs, which do not leave the test early and
  // so cannot skip the restore.
  auto* const saved = Reservation::groupsOfUser;
  Reservation::groupsOfUser = [](const char* user) {
    // For carol the listed group comes second, so a lookup that compared only her first group
    // would fail.
    return strcmpx(user, "carol") == 0 ? names({"other", "staff"}) : names({"other"});
  };
  // Alice passes as owner, bob by the user list and carol through staff. Dave has only the group
  // other, and an empty or null user name is refused.
  struct Case {
    const char* user;
    int want;
  } cases[] = {{"alice", 1}, {"bob", 1}, {"carol", 1}, {"dave", 0}, {"", 0}, {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(r.canUse(c.user), c.want) << (c.user ? c.user : "null");
  // Without listed groups the user's groups do not count.
  r.groups.clear();
  EXPECT_EQ(r.canUse("carol"), 0);
  Reservation::groupsOfUser = saved;

  // By default the user database answers: root's groups hold root, an unknown user has none.
  r.groups = names({"root"});
  EXPECT_EQ(r.canUse("root"), 1);
  EXPECT_EQ(r.canUse("no-such-user-here"), 0);
}

TEST_F(ReservationOpsTest, MakeRequestAttributesAndLastModifier) {
  // The fake clock's second argument is wall time in milliseconds, hence the factor 1000. The
  // creation time checked below must come out as kStart in seconds.
  FakeClock clock(1000000, kStart * 1000);
  Clock* before = Clock::install(&clock);
  RecurringSchedule weekdays;
  ASSERT_EQ(weekdays.setRecurrence("0 9 * * 1-5", kStart), ZQ_CRONTAB_OK);
  Reservation made;
  // The host name and the number together form the id: "sched1" and 12 give "sched1.12.r". The
  // last argument is the reservation type, and the pointer before it gives the recurrence, where
  // null means a one-time reservation.
  made.setReservationAttributes(string("sched1"), 12, string("login1"), string("alice"),
                                string("physics"), kStart + 3600, 1800,
                                RESERVATION_SHARED | RESERVATION_FIRM, names({"bob"}),
                                names({"staff"}), RESERVATION_WAITING, kStart + 86400 * 30,
                                &weekdays, 6);
  EXPECT_STREQ(made.id.data(), "sched1.12.r");
  EXPECT_EQ(made.number, 12);
  EXPECT_STREQ(made.submitHost.data(), "login1");
  EXPECT_EQ(made.startTime, kStart + 3600);
  EXPECT_EQ(made.duration, 1800);
  EXPECT_EQ(made.creationTime, kStart);
  EXPECT_EQ(made.reservationType, 6);
  EXPECT_EQ(made.expiration, kStart + 86400 * 30);
  ASSERT_TRUE(made.isRecurring());
  EXPECT_NE(made.schedule, nullptr);
  // Comparing the time of occurrence 3 shows that the reservation follows the same recurrence as
  // the schedule passed in.
  EXPECT_EQ(made.schedule->timeAtIndex(3), weekdays.timeAtIndex(3));
  made.reservationLastModifiedBy(string("root"));
  EXPECT_STREQ(made.modifiedBy.data(), "root");
  // The lock traces name the setter and the reservation.
  EXPECT_TRUE(contains(lines(),
                       "RES: void Reservation::reservationLastModifiedBy(string&): Attempting to "
                       "lock Reservation sched1.12.r for write, value = 1"));
  // Only the text up to "value = " is checked for the release, so the test does not fix the number
  // that follows.
  EXPECT_TRUE(contains(lines(), "Releasing lock on Reservation sched1.12.r , value = "));

  // A one-time request leaves no schedule behind.
  made.setReservationAttributes(string("sched1"), 13, string(""), string("alice"),
                                string("physics"), kStart, 60, 0, names({}), names({}),
                                RESERVATION_WAITING, -1, nullptr, 4);
  EXPECT_FALSE(made.isRecurring());
  Clock::install(before);
}

TEST_F(ReservationOpsTest, StartMovesKeepOccurrenceNumbersWhenRenumbering) {
  Reservation rec;
  rec.id = "sched1.7.r";
  ASSERT_EQ(rec.setRecurrence("0 9 * * *", kStart), ZQ_CRONTAB_OK);  // daily at 09:00
  rec.occurrenceId = 3;
  const int64_t third = rec.schedule->timeAtIndex(3);
  // Moving the start without renumbering records only this occurrence's start.
  rec.setReservationStartTime(third + 600, 0);
  EXPECT_EQ(rec.startTime, third + 600);
  EXPECT_EQ(rec.schedule->timeAtIndex(3), third);
  // With renumbering, the occurrence at or after the new start keeps number 3.
  const int64_t later = rec.schedule->timeAtIndex(5);
  // The time that was occurrence 5 becomes occurrence 3, the reservation's own occurrenceId.
  // Lookups by index and by time must both follow the shift, or the two would disagree about which
  // occurrence this is.
  rec.setReservationStartTime(later, 1);
  EXPECT_EQ(rec.schedule->timeAtIndex(3), later);
  EXPECT_EQ(rec.schedule->indexAtTime(later), 3);
  // The receiver of the record numbers its occurrences alike.
  Reservation* back = wireCopy(rec);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->schedule->timeAtIndex(3), later);
  // No reference was taken on this copy, so it is freed directly rather than with rel_ref.
  Element::free_elem(back);
}

TEST_F(ReservationOpsTest, FirstOccurrenceAndNewFieldsTravelWithTheReservation) {
  auto* whole = new Reservation;
  // The test holds a reference on the series but takes none on the occurrence. The count of 1
  // checked after setFirstOccurrence is therefore the series' own reference.
  whole->get_ref("test");
  whole->id = "sched1.9.r";
  whole->number = 9;
  whole->reservationType = 4;
  whole->actualStartTime = kStart + 5;
  whole->basePartitions = names({"R00-M1"});
  ASSERT_EQ(whole->setRecurrence("30 8 * * *", kStart), ZQ_CRONTAB_OK);
  auto* occurrence = new Reservation;
  occurrence->id = "sched1.9.r";
  occurrence->isOccurrence = 1;
  occurrence->occurrenceId = 2;
  occurrence->state = RESERVATION_ACTIVE;
  whole->setFirstOccurrence(occurrence);
  EXPECT_EQ(occurrence->display_ref(), 1);

  Reservation* back = wireCopy(*whole);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  EXPECT_EQ(back->number, 9);
  EXPECT_EQ(back->reservationType, 4);
  EXPECT_EQ(back->actualStartTime, kStart + 5);
  EXPECT_EQ(plain(back->basePartitions), std::vector<std::string>{"R00-M1"});
  // The series itself carries no occurrence number and reads back as -1, although the occurrence
  // inside it has number 2.
  EXPECT_EQ(back->occurrenceId, -1);
  Reservation* first = back->getFirstOccurrence();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->isOccurrence, 1);
  EXPECT_EQ(first->occurrenceId, 2);
  EXPECT_EQ(first->state, RESERVATION_ACTIVE);
  EXPECT_EQ(first->display_ref(), 1);
  // This drops the only reference on the decoded series, so neither back nor first may be used
  // after it.
  back->rel_ref("test");

  // Replacing the occurrence releases the old one.
  auto* next = new Reservation;
  // The test's own reference keeps this object alive once the series lets go of it. The count goes
  // from 1 to 2 when it is set and back to 1 when null replaces it.
  next->get_ref("test");
  // The earlier occurrence had only the series' reference, so its pointer must not be used from
  // here on.
  whole->setFirstOccurrence(next);
  whole->setFirstOccurrence(nullptr);
  EXPECT_EQ(next->display_ref(), 1);
  next->rel_ref("test");
  whole->rel_ref("test");
}

// Alternates travel (and are stored) with the series; a record without them, or with lists
// that do not agree, reads as having none, and an alternate recorded again replaces its machines.
TEST_F(ReservationOpsTest, AlternatesTravelWithTheSeriesAndDisagreeingListsAreNone) {
  ASSERT_EQ(r.setRecurrence("0 9 * * *", kStart), ZQ_CRONTAB_OK);
  EXPECT_EQ(r.alternateCount(), 0);
  r.addAlternate(kStart + 86400, names({"node3", "node4"}));
  r.addAlternate(kStart + 3 * 86400, names({"node5"}));
  r.addAlternate(kStart + 86400, names({"node6"}));  // replaces the first
  ASSERT_EQ(r.alternateCount(), 2);
  // A day of the series without a recorded alternate has index -1, so callers must check the index
  // before relying on it.
  EXPECT_EQ(r.alternateIndex(kStart + 2 * 86400), -1);
  EXPECT_EQ(plain(r.alternateHosts(r.alternateIndex(kStart + 86400))), std::vector<std::string>{"node6"});

  Reservation* back = wireCopy(r);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  ASSERT_EQ(back->alternateCount(), 2);
  EXPECT_EQ(plain(back->alternateHosts(back->alternateIndex(kStart + 3 * 86400))), std::vector<std::string>{"node5"});
  EXPECT_EQ(plain(back->alternateHosts(back->alternateIndex(kStart + 86400))), std::vector<std::string>{"node6"});
  back->rel_ref("test");

  EXPECT_TRUE(r.removeAlternate(kStart + 86400));
  EXPECT_FALSE(r.removeAlternate(kStart + 86400));
  ASSERT_EQ(r.alternateCount(), 1);
  // With the first alternate removed, node5 moves to index 0. An index found earlier does not stay
  // valid across a removal.
  EXPECT_EQ(plain(r.alternateHosts(0)), std::vector<std::string>{"node5"});

  struct Case {
    const char* what;
    // Each case damages an otherwise good record through a plain function pointer, which the
    // lambdas convert to because they capture nothing.
    void (*spoil)(Reservation&);
  };
  const Case cases[] = {
      {"a count missing", [](Reservation& x) { x.alternateHostCounts.clear(); }},
      {"one name too many", [](Reservation& x) { x.alternateMachines.insert(string("extra")); }},
      {"a negative count", [](Reservation& x) { x.alternateHostCounts[0] = -1; }},
      {"a time more than counts", [](Reservation& x) { x.alternateTimes.insert(kStart); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reservation bad;
    bad.id = "sched1.5.r";
    // The starting point agrees: one time, one count of 2 and two machine names. Each case then
    // breaks one relation; an extra name, for example, leaves three names for a count of 2.
    bad.addAlternate(kStart, names({"node1", "node2"}));
    c.spoil(bad);
    Reservation* copy = wireCopy(bad);
    ASSERT_NE(copy, nullptr) << "the record itself still reads";
    copy->get_ref("test");
    EXPECT_EQ(copy->alternateCount(), 0);
    EXPECT_EQ(copy->alternateIndex(kStart), -1);
    // Asking for the hosts at index 0 when there are no alternates gives an empty list.
    EXPECT_EQ(copy->alternateHosts(0).size(), 0);
    copy->rel_ref("test");
  }

  // A record of a daemon that knows no alternates: none.
  Reservation old;
  old.id = "sched1.6.r";
  Reservation* plainCopy = wireCopy(old);
  ASSERT_NE(plainCopy, nullptr);
  plainCopy->get_ref("test");
  EXPECT_EQ(plainCopy->alternateCount(), 0);
  plainCopy->rel_ref("test");
}

TEST_F(ReservationOpsTest, SettersChangeOneFieldEach) {
  r.mode = RESERVATION_FIRM;
  r.setModeShared(true);
  r.setModeRemoveOnIdle(true);
  EXPECT_EQ(r.mode, RESERVATION_FIRM | RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE);
  // Clearing one mode flag must leave the others alone, so FIRM and REMOVE_ON_IDLE remain set.
  r.setModeShared(false);
  EXPECT_EQ(r.mode, RESERVATION_FIRM | RESERVATION_REMOVE_ON_IDLE);
  r.setReservationStatus(RESERVATION_SETUP);
  r.incrementReservationUpdateCount();
  r.incrementReservationUpdateCount();
  r.setActualReservationStartTime(kStart);
  r.setActualReservationEndTime(kStart + 60);
  r.setOccurrenceID(4);
  r.removeReservedNodes();
  EXPECT_EQ(r.state, RESERVATION_SETUP);
  EXPECT_EQ(r.updateCount, 2);
  EXPECT_EQ(r.actualStartTime, kStart);
  EXPECT_EQ(r.actualEndTime, kStart + 60);
  EXPECT_EQ(r.occurrenceId, 4);
  EXPECT_EQ(r.machines.size(), 0);
  EXPECT_STREQ(r.owner.data(), "alice");
}

TEST_F(ReservationOpsTest, RemovalMailGoesToTheOwnerThroughTheMailer) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/zq-resmail-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/mail";
  FileMailer sink(path.c_str());
  Mailer::install(&sink);
  r.owner = "alice\nBcc: mallory";  // a forged header stays inside the To line
  r.startTime = kStart;
  r.duration = 3600;
  r.boundSteps = names({"sched1.3.0"});
  SimpleVector<string> admins(0, 5);
  admins.insert(string("root"));
  admins.insert(string("ops"));
  // The administrator list and the installed mailer belong to no single reservation, so both are
  // reset after the call to keep them out of later tests.
  Reservation::setMailAdministrators(admins);
  EXPECT_EQ(r.reservationRemoveMail(), 0);
  Reservation::setMailAdministrators(SimpleVector<string>(0, 5));
  Mailer::install(nullptr);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string mail = text.str();
  // The administrators come first in the order they were inserted, then the owner, whose line
  // break has become a space.
  EXPECT_NE(mail.find("To: root ops alice Bcc: mallory\n"), std::string::npos) << mail;
  // Only the part before the first blank line, the mail's headers, is searched for a line that
  // starts with Bcc.
  EXPECT_EQ(mail.substr(0, mail.find("\n\n")).find("\nBcc:"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: Reservation sched1.4.r has been removed\n"), std::string::npos);
  EXPECT_NE(mail.find("Job steps bound to it: sched1.3.0\n"), std::string::npos);
  EXPECT_NE(mail.find("\n%%\n"), std::string::npos);
  // The file is removed first because rmdir only removes an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}
