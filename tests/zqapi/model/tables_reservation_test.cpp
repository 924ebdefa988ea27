/*
 * Checks that a Reservation survives encoding and decoding, and that what is derived from it
 * (listing fields, state and code texts, index order, access rights, history lines) follows from
 * its stored values. The fixture registers a factory for reservations, because the decoder is
 * handed a null pointer and has to make the object itself. It also turns on reference count
 * logging, which two tests read back. Reservations that come out of a decode or go into an index
 * live on the heap and are given up through their reference count or free_elem; the others sit on
 * the stack.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/model/Reservation.h"
#include "lib/model/SharedRecords.h"
#include "lib/object/BTreeManager.h"
#include "tests/zqapi/log/Capture.h"
#include "tests/zqapi/object/ObjectTestSupport.h"
#include "zqapi/object/ContextFactory.h"
#include "zqapi/util/RecurringSchedule.h"

namespace {

constexpr int64_t kStart = 1767258000;  // 2026-01-01 09:00 UTC

// Returns a heap object, since the index it is put into gives it up through its reference count. A
// stack object would not survive the last release.
Reservation* makeReservation(const char* id, int64_t start, int64_t duration) {
  auto* r = new Reservation;
  r->id = id;
  r->startTime = start;
  r->duration = duration;
  return r;
}

// Encodes r into a memory wire and decodes it again from the same words. The null pointer handed
// to route_decode makes the decoder create the object, which is what a real receiver does. Returns
// null if the decode fails or yields another class, and in the second case frees the element
// first. Otherwise the caller must give the result up, by get_ref and rel_ref or by free_elem.
Reservation* roundTrip(Reservation& r) {
  objtest::Wire wire;
  EXPECT_TRUE(r.route(wire.out()));
  auto in = wire.reader();
  Element* got = nullptr;
  if (!Element::route_decode(*in, got)) return nullptr;
  auto* back = dynamic_cast<Reservation*>(got);
  if (!back) Element::free_elem(got);
  return back;
}

// Log capture plus a reservation factory; tests that neither decode nor look at the log use plain
// TEST instead.
class ReservationTest : public CaptureTest {
 protected:
  void SetUp() override {
    // D_REFCOUNT is what makes get_ref and rel_ref leave the lines that the round trip and index
    // tests look for.
    install(D_ALWAYS | D_REFCOUNT);
    context_factory().add_context_allocator(KIND_Reservation,
                                            []() -> Context* { return new Reservation; });
  }
};

}  // namespace

// Nearly every field gets a value of its own, so that two fields swapped on the wire, or one left
// out, show up as a mismatch.
TEST_F(ReservationTest, RoundTripKeepsEveryField) {
  Reservation r;
  r.id = "node1.example.com.12.r";
  r.owner = "alice";
  r.group = "staff";
  r.scheddHost = "node1.example.com";
  r.submitHost = "login1";
  r.startTime = kStart;
  r.duration = 5400;
  r.mode = RESERVATION_SHARED | RESERVATION_FIRM;
  r.state = RESERVATION_ACTIVE_SHARED;
  r.creationTime = kStart - 86400;
  r.modifiedBy = "bob";
  r.modificationTime = kStart - 3600;
  r.users.insert(string("carol"));
  r.groups.insert(string("physics"));
  r.machines.insert(string("c1"));
  r.machines.insert(string("c2"));
  // The 2 is the first occurrence the step is bound to. It is kept in boundStepFirstOccurrence at
  // the same index that locate_bound_step returns, so the two must stay in step across the wire.
  r.insert_bound_step("node1.example.com.7.0", 2);
  r.expiration = kStart + 30 * 86400;
  r.cancelledOccurrences.insert(3);
  r.pendingRemoval.insert(-1);
  r.actualEndTime = kStart + 5000;
  r.updateCount = 4;
  ASSERT_EQ(r.setRecurrence("0 9 * * 1-5", kStart), ZQ_CRONTAB_OK);

  Reservation* back = roundTrip(r);
  ASSERT_NE(back, nullptr);
  // Takes the first reference; the matching rel_ref below is the last one, and back is not touched
  // after it.
  back->get_ref("test");
  EXPECT_STREQ(back->id.data(), "node1.example.com.12.r");
  EXPECT_STREQ(back->owner.data(), "alice");
  EXPECT_STREQ(back->group.data(), "staff");
  EXPECT_STREQ(back->scheddHost.data(), "node1.example.com");
  EXPECT_STREQ(back->submitHost.data(), "login1");
  EXPECT_EQ(back->startTime, kStart);
  EXPECT_EQ(back->duration, 5400);
  EXPECT_EQ(back->mode, RESERVATION_SHARED | RESERVATION_FIRM);
  EXPECT_TRUE(back->isShared());
  EXPECT_FALSE(back->removeOnIdle());
  EXPECT_EQ(back->state, RESERVATION_ACTIVE_SHARED);
  EXPECT_EQ(back->creationTime, kStart - 86400);
  EXPECT_STREQ(back->modifiedBy.data(), "bob");
  EXPECT_EQ(back->modificationTime, kStart - 3600);
  ASSERT_EQ(back->users.size(), 1);
  EXPECT_STREQ(back->users[0].data(), "carol");
  ASSERT_EQ(back->groups.size(), 1);
  ASSERT_EQ(back->machines.size(), 2);
  EXPECT_STREQ(back->machines[1].data(), "c2");
  EXPECT_EQ(back->locate_bound_step("node1.example.com.7.0"), 0);
  EXPECT_EQ(back->boundStepFirstOccurrence[0], 2);
  EXPECT_EQ(back->expiration, kStart + 30 * 86400);
  ASSERT_EQ(back->cancelledOccurrences.size(), 1);
  EXPECT_EQ(back->cancelledOccurrences[0], 3);
  ASSERT_EQ(back->pendingRemoval.size(), 1);
  EXPECT_EQ(back->pendingRemoval[0], -1);
  EXPECT_EQ(back->actualEndTime, kStart + 5000);
  EXPECT_EQ(back->updateCount, 4);
  ASSERT_TRUE(back->isRecurring());
  EXPECT_STREQ(back->schedule->to_crontab_text().data(), "0 9 * * 1-5");
  // Equal crontab text does not prove equal start times, because the times also depend on the
  // start the schedule was set with. The first five are therefore compared against the sender's
  // schedule.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(back->schedule->timeAtIndex(i), r.schedule->timeAtIndex(i)) << i;
  back->rel_ref("test");
  EXPECT_NE(out->lines.size(), 0u);
}

TEST_F(ReservationTest, OneTimeReservationStaysOneTime) {
  Reservation r;
  r.id = "h.1.r";
  Reservation* back = roundTrip(r);
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(back->isRecurring());
  // An expiration that was never set is -1, and that value must come back as it is rather than as
  // 0.
  EXPECT_EQ(back->expiration, -1);
  // No reference was ever taken here, so the object is freed directly.
  Element::free_elem(back);
}

TEST_F(ReservationTest, AnUnusableRecurrenceFromAPeerFailsTheDecode) {
  Reservation r;
  r.id = "h.1.r";
  // 99 is outside the range of both minutes and hours. A refused recurrence must leave the
  // reservation a one-time one, without a half-made schedule.
  EXPECT_NE(r.setRecurrence("99 99 * * *", kStart), ZQ_CRONTAB_OK);
  EXPECT_FALSE(r.isRecurring());
  // The recurrence field arrives as text, and insert answers 0 when that text is no crontab.
  EXPECT_EQ(r.insert(SPEC_ReservationRecurrence, Element::allocate_string("not a crontab")),
            0);
  EXPECT_FALSE(r.isRecurring());
}

// These fields are computed when fetched: 7200 seconds are listed as 120 minutes, the two
// cancelled occurrences as the count 2, and the mode is split into yes/no flags and a binding
// method that holds just the SOFT bit.
TEST_F(ReservationTest, ListingFieldsDeriveFromTheRecord) {
  Reservation r;
  r.duration = 7200;
  r.mode = RESERVATION_REMOVE_ON_IDLE | RESERVATION_SOFT;
  r.cancelledOccurrences.insert(1);
  r.cancelledOccurrences.insert(4);
  struct Case {
    ZQ_Specification spec;
    int want;
  } cases[] = {{SPEC_ReservationDurationMinutes, 120},
               {SPEC_ReservationShared, 0},
               {SPEC_ReservationRemoveOnIdle, 1},
               {SPEC_ReservationCancelledCount, 2},
               {SPEC_ReservationBindingMethod, RESERVATION_SOFT}};
  for (const Case& c : cases) {
    Element* e = r.fetch(c.spec);
    ASSERT_NE(e, nullptr) << c.spec;
    // A value no case expects, so a to_int that claims success without writing is noticed.
    int v = -99;
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, c.want) << c.spec;
    e->deallocate();
  }
  // Fetched by name, the duration is the stored 7200 seconds and not the 120 minutes listed above.
  Element* byName = r.fetch("duration");
  ASSERT_NE(byName, nullptr);
  long seconds = 0;
  EXPECT_TRUE(byName->to_int64(seconds));
  EXPECT_EQ(seconds, 7200);
  byName->deallocate();
}

TEST(ReservationTexts, StatesModesAndCodes) {
  // The position in both tables is the numeric state, so reordering the state constants breaks
  // this test. Numbers outside 0 to 5 must give the fallback text and not read past a table.
  const char* states[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
  const char* abbrev[] = {"W", "S", "A", "AS", "CA", "C"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_STREQ(reservation_state(i), states[i]);
    EXPECT_STREQ(reservation_state_abbrev(i), abbrev[i]);
  }
  EXPECT_STREQ(reservation_state(6), "UNDEFINED");
  EXPECT_STREQ(reservation_state(-1), "UNDEFINED");
  EXPECT_STREQ(reservation_state_abbrev(9), "U");
  EXPECT_STREQ(reservation_mode(4), "FIRM");
  EXPECT_STREQ(reservation_mode(8), "SOFT");
  // 3 has two bits set, and the function names single modes, so a combination is unknown to it.
  EXPECT_STREQ(reservation_mode(3), "UNKNOWN");
  EXPECT_STREQ(reservation_rc(0), "RESERVATION_OK");
  EXPECT_STREQ(reservation_rc(-18), "RESERVATION_REQUEST_DATA_NOT_VALID");
  EXPECT_STREQ(reservation_rc(-39), "RESERVATION_OCCURRENCE_OVERLAP");
  EXPECT_STREQ(reservation_rc(-100), "UNKNOWN_RESERVATION_RC");
}

// a starts before c (100 against 120) but ends after it (150 against 130), so the start and end
// orders disagree on that pair. A comparison that used the wrong time would be caught.
TEST(ReservationCompare, OrdersOfTheIndexes) {
  Reservation a, b, c;
  a.id = "h.1.r";
  a.startTime = 100;
  a.duration = 50;  // ends 150
  b.id = "h.2.r";
  b.startTime = 100;
  b.duration = 10;  // ends 110
  c.id = "h.3.r";
  c.startTime = 120;
  c.duration = 10;  // ends 130
  struct Case {
    int (*cmp)(void*, void*);
    Reservation* x;
    Reservation* y;
    int sign;
  } cases[] = {
      {reservation_compare, &a, &b, -1},
      {reservation_compare, &b, &b, 0},
      {reservation_start_time_compare, &a, &c, -1},
      {reservation_start_time_compare, &b, &a, -1},  // same start: the earlier end first
      {reservation_start_time_compare, &a, &a, 0},
      {reservation_end_time_compare, &b, &c, -1},
      {reservation_end_time_compare, &a, &c, 1},
      {reservation_end_time_compare, &c, &c, 0},
  };
  for (const Case& k : cases) {
    int got = k.cmp(k.x, k.y);
    // Comparators promise a sign and not a size, so the result is reduced to -1, 0 or 1: a result
    // of 7 gives 1 - 0 = 1, and -7 gives 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), k.sign) << k.x->id.data() << " vs " << k.y->id.data();
  }
  // Equal times fall back on the id, so distinct reservations never collide in an index.
  Reservation twin;
  twin.id = "h.9.r";
  twin.startTime = a.startTime;
  twin.duration = a.duration;
  EXPECT_NE(reservation_start_time_compare(&a, &twin), 0);
  EXPECT_NE(reservation_end_time_compare(&a, &twin), 0);
}

// Looking up "h.example.com.12.r.3" must reach the reservation "h.example.com.12.r", while the
// neighbouring number 13 must find nothing.
TEST_F(ReservationTest, AnOccurrenceIdFindsItsReservationInTheIdIndex) {
  BTreeManager<Reservation, string> byId(reservation_id_compare);
  string id("h.example.com.12.r");
  ASSERT_EQ(byId.enqueue(makeReservation(id.data(), kStart, 60), &id), 1);
  BTreeManager<Reservation, string>::PathList path(0, 5);
  string occurrence("h.example.com.12.r.3");
  Reservation* found = byId.find(path, &occurrence);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->id.data(), "h.example.com.12.r");
  // Gives back the reference that find took for the caller. Without this the count would not reach
  // 0 in the dequeue below.
  found->rel_ref("test");
  string other("h.example.com.13.r");
  EXPECT_EQ(byId.find(path, &other), nullptr);
  EXPECT_EQ(byId.dequeue(&id), 1);
  bool traced = false;
  // The index's own release carries no label, so the line with count 0 and label NULL shows that
  // dequeue dropped the last reference.
  for (const std::string& l : lines())
    traced |= l.find("-REF(RES): h.example.com.12.r: count decremented to 0, label NULL.") !=
              std::string::npos;
  EXPECT_TRUE(traced);
}

// Being the owner, a listed user or a member of a listed group is enough by itself. A null group
// is accepted when the user already matches.
TEST(ReservationUse, OwnerListedUsersAndGroups) {
  Reservation r;
  r.owner = "alice";
  r.users.insert(string("bob"));
  r.groups.insert(string("physics"));
  EXPECT_EQ(r.canUse("alice", "none"), 1);
  EXPECT_EQ(r.canUse("bob", nullptr), 1);
  EXPECT_EQ(r.canUse("carol", "physics"), 1);
  EXPECT_EQ(r.canUse("carol", "chemistry"), 0);
  EXPECT_EQ(r.insert_bound_step("h.1.0"), 1);
  // Binding a step twice answers 0 and 1 means newly bound; locate_bound_step answers -1 for a
  // step that is not bound.
  EXPECT_EQ(r.insert_bound_step("h.1.0"), 0);
  EXPECT_EQ(r.locate_bound_step("h.2.0"), -1);
}

TEST(ReservationHistory, OneLinePerEntry) {
  Reservation r;
  r.id = "h.5.r";
  r.owner = "alice";
  r.group = "staff";
  r.scheddHost = "h";
  r.creationTime = 10;
  r.startTime = kStart;
  r.duration = 3600;
  r.actualEndTime = kStart + 3000;
  r.mode = RESERVATION_SHARED;
  r.state = RESERVATION_COMPLETE;
  r.users.insert(string("u1"));
  r.users.insert(string("u2"));
  r.machines.insert(string("m1"));
  string text;
  // -1 asks for the reservation itself, so the id gets no occurrence suffix. Fields end in "!",
  // list members are joined by commas, and the empty group list still keeps its place as "!!". The
  // end time is kStart + 3000 = 1767261000.
  r.getHistory(text, -1);
  EXPECT_STREQ(text.data(),
               "h.5.r!alice!staff!h!10!1767258000!3600!1767261000!1!COMPLETE!u1,u2!!m1!\n");

  // A name cannot add fields or entries to the history file.
  Reservation forged;
  forged.id = "h.6.r";
  forged.owner = "eve\nh.7.r!root";
  forged.users.insert(string("a,b!c"));
  string one;
  forged.getHistory(one, -1);
  const std::string entry = one.data();
  // The newline inside the owner must be gone, leaving the one that ends the entry.
  EXPECT_EQ(entry.find('\n'), entry.size() - 1) << entry;
  EXPECT_NE(entry.find("!eve_h.7.r_root!"), std::string::npos) << entry;
  // The comma is replaced too, because it separates list members: "a,b!c" would otherwise read as
  // two users.
  EXPECT_NE(entry.find("!a_b_c!"), std::string::npos) << entry;

  ASSERT_EQ(r.setRecurrence("0 9 * * *", kStart), ZQ_CRONTAB_OK);
  string occ;
  // For occurrence 2 the id becomes "h.5.r.2" and the start time is the schedule's time at index
  // 2, so the recurrence has to be set first.
  r.getHistory(occ, 2);
  const std::string line = occ.data();
  EXPECT_EQ(line.rfind("h.5.r.2!alice!", 0), 0u) << line;
  EXPECT_NE(line.find("!" + std::to_string(r.schedule->timeAtIndex(2)) + "!"), std::string::npos)
      << line;
}

// Decoders make every shared record class by its kind once the library's records are
// registered; reservations in the spool stores depend on it.
TEST(SharedRecords, EveryKindOfTheModelIsMadeByTheFactory) {
  register_shared_records();
  for (ZQ_Type kind : {KIND_Job, KIND_Step, KIND_ZqMachine, KIND_Reservation, KIND_FairShareData,
                       KIND_GxPartition}) {
    Context* record = Context::allocate_context(kind);
    ASSERT_NE(record, nullptr) << kind;
    // Catches a factory that is registered under one kind but makes a record of another.
    EXPECT_EQ(record->sub_type(), kind);
    delete record;
  }
}
