// Reservations at Zorq_schedd as a program: the test plays the central manager (its orders
// 124, 125, 126 and 131 over real sockets, and a fake negotiator that answers the relayed make
// requests), submits jobs with the test submit client, and checks the answers, the tree (as
// the exchange 131 shows it), the store after a restart and the reservation history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/Step.h"
#include "lib/thread/Clock.h"
#include "schedd/reservations/Reservations.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/JobQueue.h"

using namespace zqtest;

namespace {

// What the tests look at of a reservation, from the tree or the store.
struct Held {
  int number = 0;
  int64_t duration = 0;
  int64_t startTime = 1800000000;
  std::vector<int> cancelled;
  int firstOccurrence = -2;  // the current occurrence's index; -2: none held
  bool operator==(const Held&) const = default;
};

Held heldOf(Reservation& r) {
  Held h;
  h.number = r.number;
  h.duration = r.duration;
  h.startTime = r.startTime;
  for (int i = 0; i < r.cancelledOccurrences.size(); ++i) h.cancelled.push_back(r.cancelledOccurrences[i]);
  if (Reservation* o = r.getFirstOccurrence()) h.firstOccurrence = o->occurrenceId;
  return h;
}

// What the fake negotiator saw of a relayed make request.
struct Relayed {
  int rid = 0;
  std::string scheddHost, userName, owner, submitHost, jobStep;
  int isAdmin = -1;
};

constexpr int kClose = -100;  // the fake negotiator closes the relay unanswered

class Reservations : public ScheddFixture {
 protected:
  Reservations() { debug = "D_SCHEDD D_RES_TRACE"; }
  void start(const std::string& extra = "") {
    ScheddFixture::start("ACCT = A_RES\nRESERVATION_HISTORY = " + history() + "\n" + extra);
  }
  std::string history() const { return spool + "/reservation_history"; }

  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    const int number = h.route_flag & 0xFFFFFF;
    if (number == 7) {
      takeAnnouncedJob(s);
      return;
    }
    if (number != 123) return;
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return;
    auto* p = dynamic_cast<ZqMakeReservationParms*>(e);
    if (p) {
      std::lock_guard<std::mutex> g(m);
      relayed.push_back({p->rid, p->scheddHost.data(), p->userName.data(), p->owner.data(),
                         p->submitHost.data(), p->jobStep.data(), p->isAdmin});
    }
    {
      // A held central manager keeps the first relay until the test lets it go.
      std::unique_lock<std::mutex> lk(m);
      held_cv.wait_for(lk, std::chrono::seconds(60), [this] { return !holding; });
    }
    int code = answer.load();
    if (code != kClose) {
      s.encode();
      if (s.route(code)) s.endofrecord(1);
    }
    if (code == 0 && p) {
      // As the negotiator: the answer first, then the record, held while the test says so.
      {
        std::unique_lock<std::mutex> lk(m);
        held_cv.wait_for(lk, std::chrono::seconds(60), [this] { return !holdingRecord; });
      }
      sendMadeReservation(port, *p);
    }
    Element::free_elem(e);
  }
  std::vector<Relayed> relays() {
    std::lock_guard<std::mutex> g(m);
    return relayed;
  }

  struct Made {
    int code = kClose, rid = kClose;
    std::string host;
  };
  // 123 as this process's user; the code, number and host answered.
  Made make(ZqMakeReservationParms& p) {
    Made out;
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return out;
    ZqStream s(c);
    s.setTimeout(60);
    if (!sendHeader(s, 123, true)) return out;
    s.encode();
    Element* e = &p;
    if (!Element::route_element(s, e) || !s.endofrecord(1)) return out;
    s.decode();
    string host;
    if (!s.route(out.code) || !s.skiprecord() || !s.route(out.rid) || !s.route(host)) return out;
    out.host = host.data();
    return out;
  }
  static ZqMakeReservationParms* request(const std::string& owner = "") {
    auto* p = new ZqMakeReservationParms;
    p->get_ref("test");
    p->startTime = time(nullptr) + 3600;
    p->duration = 600;
    p->nodeCount = 1;
    p->owner = owner.c_str();
    return p;
  }

  // An order sent as the central manager (root on localhost), or as root on the loopback
  // address from; fields writes its record. The int answered, kClose when none came.
  template <class Fields>
  int order(int number, Fields fields, const char* from = nullptr) {
    SocketConnection* c = from ? connectTcpFrom(from, port) : connectTcp(port);
    if (c == nullptr) return kClose;
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, number, true, ZqStream::CURRENT_VERSION, from ? from : "localhost")) return kClose;
    s.encode();
    if (!fields(s) || !s.endofrecord(1)) return kClose;
    s.decode();
    int answer = kClose;
    return s.route(answer) ? answer : kClose;
  }
  int change(Reservation& r, const char* from = nullptr) {
    return order(
        124,
        [&](ZqStream& s) {
          Element* e = &r;
          return Element::route_element(s, e);
        },
        from);
  }
  int remove(const std::string& id, int type, std::vector<int> canceled, int end = 1700009999) {
    return order(125, [&](ZqStream& s) {
      string text(id.c_str());
      Vector<int> list(0, 5);
      for (int c : canceled) list.insert(c);
      return s.route(text) && s.route(end) && s.route(type) && s.route(list);
    });
  }
  int bind(const std::string& step, const std::string& reservation, int method) {
    return order(126, [&](ZqStream& s) {
      string a(step.c_str()), b(reservation.c_str());
      return s.route(a) && s.route(b) && s.route(method);
    });
  }

  // 131 as the central manager: the reservations the daemon sends, by id (with "!" when they
  // did not end with the end marker); then back are sent, and the end marker.
  std::map<std::string, Held> exchange(const std::vector<Reservation*>& back = {}) {
    std::map<std::string, Held> got;
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return {{"!", {}}};
    ZqStream s(c);
    s.setTimeout(20);
    if (!sendHeader(s, 131, true)) return {{"!", {}}};
    s.encode();
    if (!s.endofrecord(1)) return {{"!", {}}};
    s.decode();
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || e == nullptr) return {{"!", {}}};
      if (auto* r = dynamic_cast<Reservation*>(e)) {
        got[r->id.data()] = heldOf(*r);
        Element::free_elem(e);
        continue;
      }
      int value = 0;
      const bool marker = e->type() == KIND_Integer && e->to_int(value) && value == -1;
      Element::free_elem(e);
      if (!marker) return {{"!", {}}};
      break;
    }
    s.encode();
    for (Reservation* r : back) {
      Element* e = r;
      if (!Element::route_element(s, e)) return {{"!", {}}};
    }
    Element* marker = Element::allocate_int(-1);
    const bool sent = Element::route_element(s, marker) && s.endofrecord(1);
    Element::free_elem(marker);
    if (!sent) return {{"!", {}}};
    return got;
  }
  // The tree once the exchanges before have been applied: a second exchange is served after
  // them (each holds the execution lock).
  std::map<std::string, Held> tree() { return exchange(); }

  // The stored reservations by id (the daemon stopped).
  std::map<std::string, Held> stored() {
    std::map<std::string, Held> out;
    ReservationQueue q((spool + "/reservation_queue").c_str(), O_RDWR | O_CREAT, 0660);
    q.scan([&](Reservation* r) {
      out[r->id.data()] = heldOf(*r);
      r->rel_ref("spool");
      return 0;
    });
    return out;
  }
  // The stored steps' binding by step id: "<reservation id>/<method>" (the daemon stopped).
  std::map<std::string, std::string> bindings() {
    std::map<std::string, std::string> out;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0660);
    for (Job* j : q.scan_all()) {
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
        out[st->id().data()] =
            std::string(st->reservationId.data()) + "/" + std::to_string(st->reservationBinding);
      j->rel_ref("spool");
    }
    return out;
  }
  // A job of steps steps, each marked as running with a recurring reservation when recurring.
  std::string submitJob(int steps, bool recurring) {
    return submitSteps(port, steps, [&](Job* job) {
      UiLink<Step>* link = nullptr;
      for (Step* st = job->getFirstJobStep(link); st; st = job->getNextJobStep(link))
        st->recurring = recurring ? 1 : 0;
    });
  }

  // A reservation as the central manager sends it; one reference for the test.
  Reservation* reservation(int number, int64_t duration = 600) {
    auto* r = new Reservation;
    r->get_ref("test");
    r->id = string(("localhost." + std::to_string(number) + ".r").c_str());
    r->number = number;
    r->owner = "ann";
    r->scheddHost = "localhost";
    r->startTime = 1800000000;
    r->duration = duration;
    held.push_back(r);
    return r;
  }
  ~Reservations() override {
    for (Reservation* r : held) r->rel_ref("test");
  }

  std::atomic<int> answer{0};
  std::mutex m;
  std::condition_variable held_cv;
  bool holding = false;
  bool holdingRecord = false;  // the record of a made reservation is not sent yet
  std::vector<Relayed> relayed;
  std::vector<Reservation*> held;
};

TEST_F(Reservations, MakeIsRelayedForTheProvenUserAndAnsweredWithItsNumberAndHost) {
  start();
  ZqMakeReservationParms* p = request("mallory");
  const Made first = make(*p);
  EXPECT_EQ(first.code, 0);
  EXPECT_GT(first.rid, 0);
  EXPECT_EQ(first.host, getJobId(port).first) << "this daemon's host, as it names itself";
  answer = RESERVATION_NO_RESOURCES;
  const Made second = make(*p);
  EXPECT_EQ(second.code, RESERVATION_NO_RESOURCES) << "the central manager's code reaches the tool";
  EXPECT_GT(second.rid, first.rid) << "each request draws a number of its own";
  p->rel_ref("test");

  // An ordinary user who names another owner makes the reservation for himself.
  const uid_t nobody = 65534;
  answer = 0;
  EXPECT_EQ(askAs(cluster, nobody, nobody, [&] {
              ZqMakeReservationParms* q = request("root");
              const int code = make(*q).code;
              q->rel_ref("test");
              return code;
            }),
            0);
  const std::vector<Relayed> r = relays();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].rid, first.rid);
  EXPECT_EQ(r[0].scheddHost, first.host);
  EXPECT_EQ(r[0].submitHost, "localhost");
  EXPECT_EQ(r[0].userName, me());
  EXPECT_EQ(r[0].owner, me()) << "root is no administrator here";
  EXPECT_EQ(r[0].isAdmin, 0);
  EXPECT_EQ(r[2].userName, "nobody");
  EXPECT_EQ(r[2].owner, "nobody");
}

TEST_F(Reservations, AdministratorMayNameTheOwner) {
  start("ZORQ_ADMIN = " + me() + "\n");
  ZqMakeReservationParms* p = request("ann");
  EXPECT_EQ(make(*p).code, 0);
  p->rel_ref("test");
  ASSERT_EQ(relays().size(), 1u);
  EXPECT_EQ(relays()[0].owner, "ann");
  EXPECT_EQ(relays()[0].isAdmin, 1);
}

TEST_F(Reservations, MakeThatTheCentralManagerNeverAnswersGetsMinus8AfterThreeTries) {
  start();
  answer = kClose;
  ZqMakeReservationParms* p = request();
  const Made made = make(*p);
  p->rel_ref("test");
  EXPECT_EQ(made.code, -8);
  EXPECT_EQ(relays().size(), 3u);
  EXPECT_TRUE(daemon->waitOutput("RES: Tried to send request to make reservation " + made.host + "." +
                                     std::to_string(made.rid) + ".r to CM 3 times. Giving up.",
                                 5));
}

// A reservation the central manager made is told made only once this daemon keeps it: until
// its record (124) comes, the list a restarted negotiator would get back (131) lacks it, and
// the tool waits.
TEST_F(Reservations, AMadeReservationIsAnsweredOnlyOnceItIsKeptHere) {
  start();
  {
    std::lock_guard<std::mutex> g(m);
    holdingRecord = true;
  }
  std::atomic<int> code{kClose};
  std::atomic<bool> answered{false};
  std::thread tool([&] {
    ZqMakeReservationParms* p = request();
    code = make(*p).code;
    p->rel_ref("test");
    answered = true;
  });
  const bool waited = within(30, [&] {
    return answered.load() || daemon->output().find("is answered once it is kept here") != std::string::npos;
  });
  const std::map<std::string, Held> restartedGets = exchange();
  const bool toldMade = answered.load() && code.load() == 0;
  {
    std::lock_guard<std::mutex> g(m);
    holdingRecord = false;
  }
  held_cv.notify_all();
  tool.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(toldMade) << "told made while a restarted negotiator would get back " << restartedGets.size()
                         << " reservations";
  EXPECT_TRUE(restartedGets.empty());
  EXPECT_EQ(code.load(), 0);
  ASSERT_EQ(relays().size(), 1u);
  const std::string id = relays()[0].scheddHost + "." + std::to_string(relays()[0].rid) + ".r";
  EXPECT_EQ(tree().count(id), 1u) << "kept once its record came";
}

// While the central manager holds the relays, as many requests as may wait do; the next one
// is answered -8 at once, and the waiting ones get their answers when it lets go.
TEST_F(Reservations, MakeRequestsWaitingAtOnceAreBounded) {
  start();
  {
    std::lock_guard<std::mutex> g(m);
    holding = true;
  }
  const int most = MakeReservationInboundTransaction::MAX_WAITING;
  std::vector<int> codes(most, kClose);
  std::vector<std::thread> waiting;
  auto logged = [&] {
    const std::string out = daemon->output();
    int n = 0;
    for (size_t at = out.find("ZqMakeReservationParms:"); at != std::string::npos;
         at = out.find("ZqMakeReservationParms:", at + 1))
      ++n;
    return n;
  };
  // One after another, each once the one before has drawn its number and logged itself (the
  // daemon lets few openings of one address wait for their proof at once).
  bool all = true;
  for (int i = 0; i < most && all; ++i) {
    waiting.emplace_back([&, i] {
      ZqMakeReservationParms* p = request();
      codes[i] = make(*p).code;
      p->rel_ref("test");
    });
    all = within(20, [&] { return logged() == i + 1; });
  }
  ZqMakeReservationParms* p = request();
  const Made refused = all ? make(*p) : Made{};
  p->rel_ref("test");
  {
    std::lock_guard<std::mutex> g(m);
    holding = false;
  }
  held_cv.notify_all();
  for (std::thread& t : waiting) t.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(refused.code, -8);
  EXPECT_EQ(codes, std::vector<int>(most, 0));
  EXPECT_TRUE(daemon->waitOutput(std::to_string(most) + " requests wait for the CM already", 5));
}

// A recurring request for a step of a job that runs with a recurring reservation binds every
// step of the job to the new reservation, and the job is stored so; a one-time request, or a
// job without the mark, binds none.
TEST_F(Reservations, RecurringMakeBindsEveryStepOfARecurringJob) {
  start();
  const std::string recurringJob = submitJob(2, true);
  const std::string plainJob = submitJob(1, false);
  auto byStep = [&](const std::string& step, const std::string& recurrence) {
    ZqMakeReservationParms* p = request();
    p->reservationType = ZqReservationParms::RESERVATION_BY_JOBSTEP;
    p->jobStep = step.c_str();
    p->recurrence = recurrence.c_str();
    const Made m = make(*p);
    p->rel_ref("test");
    EXPECT_EQ(m.code, 0);
    return m.rid;
  };
  byStep(recurringJob + ".0", "");
  const int rid = byStep(recurringJob + ".0", "0 8 * * *");
  byStep(plainJob + ".0", "0 8 * * *");
  EXPECT_EQ(relays().at(0).jobStep, recurringJob + ".0");
  stop();
  const std::string host = recurringJob.substr(0, recurringJob.rfind('.'));
  const std::string bound = host + "." + std::to_string(rid) + ".r/0";
  EXPECT_EQ(bindings(), (std::map<std::string, std::string>{{recurringJob + ".0", bound},
                                                            {recurringJob + ".1", bound},
                                                            {plainJob + ".0", "/0"}}));
}

TEST_F(Reservations, ChangeOrdersKeepTheTreeAndTheStore) {
  start();
  // A whole reservation of a new id is stored and enters the tree.
  Reservation* a = reservation(5);
  EXPECT_EQ(change(*a), 0);
  // The same id again replaces it.
  Reservation* a2 = reservation(5, 1200);
  EXPECT_EQ(change(*a2), 0);
  // An occurrence of it replaces only its current occurrence and stores nothing.
  Reservation* occ = reservation(5);
  occ->occurrenceId = 2;
  occ->isOccurrence = 1;
  EXPECT_EQ(change(*occ), 0);
  // An occurrence of an unknown reservation is dropped.
  Reservation* stray = reservation(6);
  stray->occurrenceId = 1;
  EXPECT_EQ(change(*stray), 0);
  // An ordinary user's order is refused at the door.
  Reservation* forged = reservation(7);
  EXPECT_EQ(askAs(cluster, 65534, 65534, [&] { return change(*forged); }), int(DOOR_REFUSED));

  const Held current{5, 1200, 1800000000, {}, 2};
  EXPECT_EQ(tree(), (std::map<std::string, Held>{{"localhost.5.r", current}}));
  stop();
  EXPECT_EQ(stored(), (std::map<std::string, Held>{{"localhost.5.r", {5, 1200, 1800000000, {}, -2}}}));
  // After a restart the tree holds the stored reservation.
  start();
  EXPECT_EQ(tree(), (std::map<std::string, Held>{{"localhost.5.r", {5, 1200, 1800000000, {}, -2}}}));
}

// The reservation record (124) is the central manager's alone: root on another machine of the
// cluster, a daemon there, is refused at the door and nothing is kept.
TEST_F(Reservations, AReservationRecordFromADaemonThatIsNotTheCentralManagerIsRefused) {
  start("MACHINE_LIST = localhost 127.0.0.2\n");
  Reservation* r = reservation(8);
  EXPECT_EQ(change(*r, "127.0.0.2"), int(DOOR_REFUSED));
  EXPECT_TRUE(daemon->waitOutput("only the central manager may send it", 10));
  EXPECT_TRUE(tree().empty());
  // The same record from the central manager is kept.
  EXPECT_EQ(change(*r), 0);
  EXPECT_EQ(tree().count("localhost.8.r"), 1u);
}

// The history entries written: each line's first field, the id with the occurrence.
std::vector<std::string> entries(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    out.push_back(line.substr(0, line.find('!')));
    at = nl + 1;
  }
  return out;
}

// A daily recurrence at the local time of t ("MM HH * * *").
std::string dailyAt(time_t t) {
  struct tm parts;
  localtime_r(&t, &parts);
  return std::to_string(parts.tm_min) + " " + std::to_string(parts.tm_hour) + " * * *";
}

TEST_F(Reservations, RemoveOrdersCancelOccurrencesOnceAndRecordThem) {
  start();
  const time_t now = time(nullptr);
  // Occurrences every day an hour before now, two hours long: occurrence 0 three days ago,
  // so occurrence 2 is running.
  Reservation* running = reservation(5, 7200);
  ASSERT_EQ(running->setRecurrence(dailyAt(now - 3600).c_str(), now - 3 * 86400), 0);
  EXPECT_EQ(change(*running), 0);
  // Occurrences every day two hours after now, an hour long: none runs, occurrence 3 is next.
  Reservation* waiting = reservation(6, 3600);
  ASSERT_EQ(waiting->setRecurrence(dailyAt(now + 7200).c_str(), now - 3 * 86400), 0);
  EXPECT_EQ(change(*waiting), 0);
  Reservation* once = reservation(7);
  EXPECT_EQ(change(*once), 0);

  struct Case {
    std::string id;
    int type;
    std::vector<int> canceled;
    int answer;
    std::vector<std::string> recorded;  // history entries written by the order
  } cases[] = {
      {"localhost.5.r", 1, {3, -1, 3}, 0, {"localhost.5.r.3"}},
      {"localhost.5.r", 1, {3, 4}, 0, {"localhost.5.r.4"}},
      {"localhost.5.r", 2, {}, -1, {}},
      {"localhost.9.r", 0, {}, -1, {}},
      {"localhost.5.r", 1, {}, 0, {"localhost.5.r.2"}},
      {"localhost.6.r.1", 1, {-1}, 0, {"localhost.6.r.3"}},
      {"localhost.7.r", 0, {}, 0, {"localhost.7.r"}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(remove(c.id, c.type, c.canceled), c.answer) << c.id << " type " << c.type;
    // The order's entries are written before its answer.
    const std::vector<std::string> all = entries(readFile(history()));
    ASSERT_GE(all.size(), seen) << c.id;
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), c.recorded)
        << c.id << " type " << c.type;
    seen = all.size();
    if (c.id == "localhost.5.r" && c.canceled.size() == 2) {
      // The reservation kept only gained the occurrences it cancelled, in the tree as stored;
      // its start stays its own.
      const Held kept = tree().at("localhost.5.r");
      EXPECT_EQ(kept.cancelled, (std::vector<int>{3, 4}));
      EXPECT_EQ(kept.startTime, 1800000000);
    }
  }
  EXPECT_TRUE(tree().empty());
  stop();
  EXPECT_TRUE(stored().empty());
}

TEST_F(Reservations, CanceledListLongerThanTheBoundChangesNothing) {
  start();
  Reservation* r = reservation(5);
  ASSERT_EQ(r->setRecurrence("0 8 * * *", 1700000000), 0);
  EXPECT_EQ(change(*r), 0);
  std::vector<int> many;
  for (int i = 0; i < RemoveReservationInboundTransaction::MAX_CANCELED + 1; ++i) many.push_back(i);
  EXPECT_EQ(remove("localhost.5.r", 1, many), -1);
  many.pop_back();
  EXPECT_EQ(remove("localhost.5.r", 1, many), 0) << "the bound itself is taken";
  EXPECT_EQ(tree().at("localhost.5.r").cancelled.size(), many.size());
}

TEST_F(Reservations, BindStoresTheMethodAndAnswersAfterIt) {
  start();
  const std::string job = submitJob(3, false);
  struct Case {
    std::string step, reservation;
    int method, answer;
  } cases[] = {
      {job + ".0", "localhost.5.r", 5, 0},
      {job + ".1", "localhost.5.r", 8, 0},
      {job + ".2", "localhost.5.r", 4, 0},
      {job + ".2", "", 8, 0},  // an empty id unbinds
      {job + ".7", "localhost.5.r", 4, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(bind(c.step, c.reservation, c.method), c.answer) << c.step;
  stop();
  EXPECT_EQ(bindings(), (std::map<std::string, std::string>{{job + ".0", "localhost.5.r/4"},
                                                            {job + ".1", "localhost.5.r/8"},
                                                            {job + ".2", "/8"}}));
}

TEST_F(Reservations, ExchangeSendsTheTreeAndKeepsWhatComesBack) {
  start();
  EXPECT_EQ(change(*reservation(5)), 0);
  EXPECT_EQ(change(*reservation(6)), 0);
  // Only the end marker back: nothing changes.
  const std::map<std::string, Held> both = {{"localhost.5.r", {5, 600, 1800000000, {}, -2}},
                                            {"localhost.6.r", {6, 600, 1800000000, {}, -2}}};
  EXPECT_EQ(exchange(), both);
  EXPECT_TRUE(daemon->waitOutput("RES_SYNC: Sent 2 reservations to CM, received 0 reservations from CM.", 10));
  EXPECT_EQ(tree(), both);
  // Back: 6 changed and 40, which this daemon did not hold.
  EXPECT_EQ(exchange({reservation(6, 900), reservation(40)}), both);
  std::map<std::string, Held> now = {{"localhost.5.r", {5, 600, 1800000000, {}, -2}},
                                     {"localhost.6.r", {6, 900, 1800000000, {}, -2}},
                                     {"localhost.40.r", {40, 600, 1800000000, {}, -2}}};
  EXPECT_EQ(tree(), now);
  // Number 40 is taken now: the next make draws one above it.
  answer = RESERVATION_NO_RESOURCES;
  ZqMakeReservationParms* p = request();
  EXPECT_GT(make(*p).rid, 40);
  p->rel_ref("test");
  stop();
  EXPECT_EQ(stored(), now);
}

// The wait of a make request, on the library's clock: it ends with the relay's answer, or
// with no answer (-8) once its deadline has passed; a later answer changes nothing.
TEST(ReservationAnswerWait, EndsWithTheAnswerOrAtItsDeadline) {
  FakeClock clock;
  Clock::install(&clock);
  {
    ReservationAnswer late;
    int got = 0;
    const int64_t deadline = clock.now_ms() + MakeReservationInboundTransaction::ANSWER_WAIT_MS;
    std::thread waiter([&] { got = late.wait(deadline); });
    clock.advance(MakeReservationInboundTransaction::ANSWER_WAIT_MS - 1);
    late.post(RESERVATION_NO_RESOURCES);
    waiter.join();
    EXPECT_EQ(got, RESERVATION_NO_RESOURCES) << "an answer just before the deadline";
  }
  {
    ReservationAnswer none;
    int got = 0;
    const int64_t deadline = clock.now_ms() + MakeReservationInboundTransaction::ANSWER_WAIT_MS;
    std::thread waiter([&] { got = none.wait(deadline); });
    clock.advance(MakeReservationInboundTransaction::ANSWER_WAIT_MS);
    waiter.join();
    EXPECT_EQ(got, ReservationAnswer::NO_ANSWER);
    none.post(0);
    none.post(RESERVATION_NO_RESOURCES);
    EXPECT_EQ(none.wait(clock.now_ms()), 0) << "the first answer is kept";
  }
  Clock::install(nullptr);
}

}  // namespace
