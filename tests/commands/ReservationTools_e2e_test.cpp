// The reservation tools zqqres, zqmkres, zqchres, zqrmres and zqbind against fake daemons on
// loopback: a central manager answering 127 with fixture records (or 124-126), a job queue
// daemon answering 123. A refused command line must reach neither.
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/model/QueryParms.h"
#include "lib/model/Reservation.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/StepCmdParms.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/DateTime.h"

using namespace zqtest;

namespace {

// 2030-06-01 00:00 UTC.
constexpr int64_t kDay = 1906502400;
constexpr int64_t kHour = 3600;
constexpr int kClose = -100;  // the fake central manager closes the connection unanswered

// The pattern is not anchored to a line start, so it cuts from a yyyy-mm-dd stamp followed by a
// blank through the next newline. Dates such as 06/01/2030 do not match, and a stamped last line
// without a newline stays in the text.
std::string withoutLog(const std::string& out) {
  static const std::regex logLine(R"(\d{4}-\d\d-\d\d [^\n]*\n)");
  return std::regex_replace(out, logLine, "");
}

// With ZQ_UPDATE_GOLDEN set, the output is written first and then read back, so the comparison in
// that run passes and the file becomes the new expectation. A file that cannot be read gives an
// empty string, which fails the comparison unless the tool printed nothing.
std::string golden(const std::string& name, const std::string& got) {
  const std::string path = std::string(ZQ_GOLDEN_DIR) + "/" + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the same path is opened for reading.
  if (getenv("ZQ_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds one record with fixed times, counted from kDay and not from the clock, so that the
// listings come out the same on each run. Minutes are turned into seconds in 64 bits: 120 becomes
// 7200.
Reservation* oneTime(const char* id, const char* owner, int64_t start, int minutes,
                     std::vector<std::string> users, std::vector<std::string> machines) {
  auto* r = new Reservation;
  // The caller inherits this reference under the name "test" and has to give it back with
  // rel_ref("test"). The destructor of FakeCm does so for the records handed to it, and daily for
  // its occurrence.
  r->get_ref("test");
  r->id = id;
  r->owner = owner;
  r->group = "staff";
  r->scheddHost = "localhost";
  r->startTime = start;
  r->duration = int64_t{minutes} * 60;
  r->mode = RESERVATION_SHARED | RESERVATION_FIRM;
  r->state = RESERVATION_WAITING;
  r->creationTime = kDay - 10 * 86400;
  r->modifiedBy = owner;
  r->modificationTime = kDay - 9 * 86400;
  for (auto& u : users) r->users.insert(string(u.c_str()));
  for (auto& m : machines) r->machines.insert(string(m.c_str()));
  return r;
}

// Every day at 10:00 from 2030-06-01 on, occurrence current given; expiration -1 for none.
Reservation* daily(const char* id, int current, int64_t expiration, std::vector<int> cancelled) {
  // The record itself starts at 10:00 on June 1st. The recurrence is added afterwards, and the
  // occurrence that counts as current is built further down as a record of its own.
  Reservation* r = oneTime(id, "carol", kDay + 10 * kHour, 60, {"dave"}, {"node1.example.com"});
  r->setRecurrence("0 10 * * *", kDay);
  r->expiration = expiration;
  for (int c : cancelled) r->cancelledOccurrences.insert(c);
  // The step and the first occurrence it is bound to go into two separate lists, one entry in
  // each, so the two inserts belong together. Here the step is bound from occurrence 0 on.
  r->boundSteps.insert(string("node1.example.com.12.0"));
  r->boundStepFirstOccurrence.insert(0);
  Reservation* o = oneTime(id, "carol", kDay + current * 86400 + 10 * kHour, 60, {"dave"},
                           {"node1.example.com"});
  // The occurrence's id is the reservation's id with the number appended: localhost.3.r with
  // current 0 gives localhost.3.r.0. Its start moves by 86400 seconds for each number, so
  // occurrence 0 starts when the reservation does.
  o->id = (std::string(id) + "." + std::to_string(current)).c_str();
  o->occurrenceId = current;
  o->isOccurrence = 1;
  o->state = RESERVATION_WAITING;
  r->setFirstOccurrence(o);
  // Gives back the reference oneTime took, and only after the occurrence has been handed to r. The
  // caller is left with a single reference to release, the one on r.
  o->rel_ref("test");
  return r;
}

// A fake central manager: 127 answered with the records the test sets (announcing extra
// more than it sends); 124-126 answered with answer; every request kept.
class FakeCm {
 public:
  // A reservation code to send back, or kClose to hang up instead. It is atomic because the test
  // changes it between runs while the handler reads it during one.
  std::atomic<int> answer{0};
  std::atomic<int> extra{0};
  // When set, a request is still read and kept in heard, but no reply follows, not even to 127.
  std::atomic<bool> silent{false};
  // Ends the wait of a silent handler, which looks at it once in each tenth of a second.
  std::atomic<bool> release{false};
  // Guards records and heard, which the handler uses while a tool runs and the tests use in
  // between. A test must let go of it before it starts a tool, or the handler blocks and the tool
  // gets no answer.
  std::mutex m;
  // Holds one "test" reference for each entry, released by the destructor. A test that empties the
  // list early must release the entries itself.
  std::vector<Reservation*> records;
  // Owns the decoded requests until the fixture ends, in the order they arrived.
  std::vector<Element*> heard;

  ~FakeCm() {
    release = true;
    for (Reservation* r : records) r->rel_ref("test");
    for (Element* e : heard) Element::free_elem(e);
  }
  FakePeer::Handler handler() {
    return [this](ZqStream& s, const TransHeader& h, const MungeCredential&) {
      // The low 24 bits of the header's route flag hold the request number. The bits above are
      // masked off so that the number can be compared with 127 directly.
      const int number = h.route_flag & 0xFFFFFF;
      s.decode();
      Element* e = nullptr;
      // A request that cannot be decoded is dropped without a reply, and nothing is added to
      // heard.
      if (!Element::route_decode(s, e) || e == nullptr) return;
      // Finishes the incoming record before the stream is turned round with encode for the reply.
      s.skiprecord();
      {
        // The lock covers the append alone. If it were held through the silent wait below, last()
        // would block for as long as that wait lasts.
        std::lock_guard<std::mutex> l(m);
        heard.push_back(e);
      }
      if (silent) {
        // Never answers: held until the tool gives up or the test ends.
        for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
      }
      // A list request is answered even under kClose. For the others the connection ends here,
      // after the request has been kept, so the tool has sent it but learns nothing.
      if (answer == kClose && number != 127) return;
      s.encode();
      if (number != 127) {
        // Copied out of the atomic, since the stream is given a plain int variable to route.
        int a = answer;
        s.route(a);
        s.endofrecord(1);
        return;
      }
      // Held until the whole list has been sent, so that a test cannot release or change a record
      // in the middle of the reply.
      std::lock_guard<std::mutex> l(m);
      // The announced count can differ from what follows: with three records and extra at 1 it
      // says 4, and the tool waits for a fourth that does not come. With no records and no extra
      // it is 0, an empty but complete reply.
      int n = static_cast<int>(records.size()) + extra;
      s.route(n);
      s.endofrecord(1);
      for (Reservation* r : records) {
        Element* x = r;
        Element::route_element(s, x);
      }
      // The count went out in a record of its own. This closes the second one, which carries the
      // reservations and is sent even when there are none.
      s.endofrecord(1);
    };
  }
  // Gives the latest request as a T, or null when none has arrived or the latest is of another
  // type; it does not look further back. The pointer is only lent and stays valid until the
  // fixture ends, but it keeps naming the old request, so tests ask again after each run.
  template <class T>
  T* last() {
    std::lock_guard<std::mutex> l(m);
    return heard.empty() ? nullptr : dynamic_cast<T*>(heard.back());
  }
};

// Starts the two fake daemons on loopback, points a written configuration at them, and runs the
// real tools against it. Tests then check three things: exit status, printed text, and the request
// as the daemon decoded it.
class ResTools : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.ready()) << cluster.error();
    // The requests are decoded inside the test process, so the shared record types are registered
    // here before a tool sends anything.
    register_shared_records();
    // Command lines give local times while the expectations count seconds from kDay in UTC. With
    // this zone 06/01/2030 09:00 is 1906502400 + 9 * 3600 = 1906534800.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(cmPeer.ready());
    ASSERT_TRUE(scheddPeer.ready());
  }
  // The ports are asked of the running peers, so this can only be called once both have been
  // constructed.
  std::string settings() {
    return "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cmPeer.port()) +
           "\nSCHEDD_STREAM_PORT = " + std::to_string(scheddPeer.port()) + "\n";
  }
  // Writes the configuration anew, runs the tool for at most the given seconds, and strips the log
  // lines so that the output can be compared exactly. The counter gives each run its own output
  // file, so two runs of one tool do not share one.
  ToolRun run(const std::string& tool, std::vector<std::string> args, int seconds = 40) {
    ToolRun r = runWithConfig("commands/" + tool, cluster.writeConfig(settings()), std::move(args),
                              cluster.dir() + "/" + tool + std::to_string(++runs) + ".out", seconds);
    r.out = withoutLog(r.out);
    return r;
  }
  // The text is taken from the tool itself, so tests that expect the usage after a message need no
  // copy of it. Its wording is checked against the golden files alone.
  std::string usageOf(const std::string& tool) { return run(tool, {"-?"}).out; }

  TestCluster cluster;
  // Declared before cmPeer, whose handler captures a pointer to it. Members are destroyed in
  // reverse order, so the peer goes first and the handler's pointer outlasts it.
  FakeCm cm;
  FakePeer cmPeer{cm.handler(), 0, "127.0.0.1", true};
  // The job queue daemon of 123: answers code, then rid 7 and its host.
  std::atomic<int> makeCode{0};
  // Guards made, which is replaced while a tool runs. Tests take it in a small scope and leave
  // that scope before the next run.
  std::mutex madeM;
  // The latest request to make a reservation, held by one "test" reference. It is null before the
  // first one, and again when the latest request was of another type.
  ZqMakeReservationParms* made = nullptr;
  FakePeer scheddPeer{[this](ZqStream& s, const TransHeader&, const MungeCredential&) {
                        s.decode();
                        Element* e = nullptr;
                        if (!Element::route_decode(s, e) || e == nullptr) return;
                        s.skiprecord();
                        {
                          std::lock_guard<std::mutex> l(madeM);
                          // The previous request is released before the pointer is overwritten, so
                          // only the latest is kept. A pointer a test copied from made would not
                          // survive the next run.
                          if (made) made->rel_ref("test");
                          made = dynamic_cast<ZqMakeReservationParms*>(e);
                          // A request of the expected type is kept with a reference of its own.
                          // Anything else leaves made null and is freed at once.
                          if (made)
                            made->get_ref("test");
                          else
                            Element::free_elem(e);
                        }
                        s.encode();
                        // The code travels in a record of its own, and the id and host follow in a
                        // second. Both are sent whatever the code, so a refusal has the same shape
                        // as a success.
                        int code = makeCode;
                        s.route(code);
                        s.endofrecord(1);
                        // Together with the host below this gives the id the tool is expected to
                        // print, localhost.7.r.
                        int rid = 7;
                        string host("localhost");
                        s.route(rid);
                        s.route(host);
                        s.endofrecord(1);
                      },
                      0, "127.0.0.1"};
  int runs = 0;

  void TearDown() override {
    std::lock_guard<std::mutex> l(madeM);
    if (made) made->rel_ref("test");
  }
};

const std::string k039 = "2512-039 The ";

// Every check of the command line comes first: a refused line prints its message (and the
// usage where the tool shows it), ends with its status and reaches no daemon.
TEST_F(ResTools, RefusedCommandLinesReachNoDaemon) {
  // The message takes one of three forms. Empty means the usage alone; a text starting with 2512-
  // is only the beginning of a long message, without the tool's name; any other text is the exact
  // output and includes the name.
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string message;  // "" when only the usage is printed
    bool withUsage;
    int status;
  };
  // Date and time stand here as a single argument with a blank inside. Other tests pass them as
  // two words, and the tool takes both.
  const std::string t = "06/01/2030 09:00";
  // The order of the options is part of a case, because the message names the one that came
  // second: -l -r complains about -r, and -r -l about -l. Spelling differs between tools and even
  // between two cases of one tool, including doubled blanks and periods, so the texts are compared
  // as they stand.
  const std::vector<Case> cases = {
      {"zqqres", {"-u", "b\xc3\xa9la"},
       "zqqres: 2512-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n",
       false, 1},
      // zqqres
      {"zqqres", {"-l", "-r"}, "zqqres: 2512-038 The -r option and the -l option are not compatible.\n", true, 1},
      {"zqqres", {"-r", "-l"}, "zqqres: 2512-038 The -l option and the -r option are not compatible.\n", true, 1},
      {"zqqres", {"-R", "host.12", "-u", "joe"},
       "zqqres: 2512-039 The -R option is not compatible with any of the following options: -u, -g, -h, -B, -b, -e.\n",
       true, 1},
      {"zqqres", {"-R", "host.12", "-b", "10:00"},
       "zqqres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n", true, 1},
      {"zqqres", {"-R", "host.12.r.3", "-b", "10:00", "-e", "12:00"},
       "zqqres: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n", false, 1},
      {"zqqres", {"-b", "06/01/2030", "10:00", "x"}, "", true, 1},
      {"zqqres", {"-h", "n1", "-B", "bp1"},
       "zqqres: 2512-039 The -B option is not compatible with any of the following options: -h.\n", true, 1},
      {"zqqres", {"-u"}, "zqqres: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", true, 1},
      {"zqqres", {"-R"}, "zqqres: 2512-848 No reservationlist was specified. A reservationlist is required with the -R option.\n", true, 1},
      {"zqqres", {"word"}, "", true, 1},
      // zqmkres
      {"zqmkres", {"-t", t, "-d", "60", "-n", "2", "-h", "nodeA"},
       "zqmkres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, -c, -F.\n",
       true, 1},
      {"zqmkres", {"-t", t, "-d", "60", "-n", "2", "-n", "3"},
       "zqmkres: 2512-039 The -n option is not compatible with any of the following options: -h, -j, -f -c, -F.\n",
       true, 1},
      {"zqmkres", {"-t", t, "-d", "60", "-n", "0"},
       "zqmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n", false, 1},
      {"zqmkres", {"-t", t, "-d", "60", "-n", "two"}, "", true, 1},
      {"zqmkres", {"-t", t, "-d", "0", "-n", "1"},
       "zqmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n", false, 1},
      // 35791395 minutes are more seconds than the request's field holds.
      {"zqmkres", {"-t", t, "-d", "35791395", "-n", "1"},
       "zqmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n", false, 1},
      {"zqmkres", {"-t", t, "-n", "1"}, "zqmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n", true, 1},
      {"zqmkres", {"-t", "06/01/2030", "09:00", "x", "-d", "60", "-n", "1"}, "2512-846", true, 1},
      {"zqmkres", {"-t", "0 10 * * *", "09:00", "-d", "60", "-n", "1"}, "2512-846", true, 1},
      {"zqmkres", {"-t", "0 10 * * * 0601", "-d", "60", "-n", "1"}, "2512-846", true, 1},
      {"zqmkres", {"-t", "0 10 * * * 06/01/2030 11:00", "-d", "60", "-n", "1"},
       "zqmkres: 2512-778 The start time specified for the first occurrence of a reservation does not "
       "correspond to a time that the reservation is to occur.\n",
       true, 1},
      {"zqmkres", {"-t", t, "-d", "60", "-n", "1", "-e", "06/30/2030", "10:00"},
       "zqmkres: 2512-777 The expiration time cannot be set for a one-time reservation.\n", true, 1},
      {"zqmkres", {"-t", "0 10 * * *", "-d", "60", "-n", "1", "-e", "a", "b", "c"}, "2512-776", true, 1},
      {"zqmkres", {"-t", t, "-d", "60", "-n", "1", "-s", "maybe"}, "", true, 1},
      {"zqmkres", {"-t", t, "-d", "60", "-n", "1", "-m", "hard"},
       "zqmkres: 2512-895 The binding method must be soft or firm.\n", true, 1},
      {"zqmkres", {"-t", t, "-d", "60"},
       "zqmkres: 2512-875 The method for reserving nodes and the associated data must be specified "
       "using one of the following options: -j, -n, -h, -f, -c, -F.\n",
       true, 1},
      {"zqmkres", {"-t", t, "-d", "60", "-j"},
       "zqmkres: 2512-848 No jobstep was specified. A jobstep is required with the -j option.\n", true, 1},
      {"zqmkres", {"-t", t, "-d", "60", "-G"},
       "zqmkres: 2512-848 No grouplist was specified. grouplist is required with the -G option.\n", true, 1},
      {"zqmkres", {"-d", "60", "-n", "1"}, "2512-846", true, 1},
      // zqchres
      {"zqchres", {"-d", "30"}, "zqchres: 2512-869 2512-869 Reservation ID is required.\n", true, 1},
      {"zqchres", {"-R", "h.1.r"}, "", true, 0},
      {"zqchres", {"-R", "h.1.r", "-n", "3", "-h", "nodeA"},
       "zqchres: 2512-039 The -h option is not compatible with any of the following options: -n, -j, -f, -c, -F.\n",
       true, 1},
      {"zqchres", {"-R", "h.1.r", "-c", "4", "-n", "2"},
       "zqchres: 2512-039 The -n option is not compatible with any of the following options: -h, -j, -f, -c, -F.\n",
       true, 1},
      {"zqchres", {"-R", "h.1.r", "-n", "2", "-c", "4"},
       "zqchres: 2512-039 The -c option is not compatible with any of the following options: -n, -h, -j, -f, -F.\n",
       true, 1},
      {"zqchres", {"-R", "h.1.r", "-i"}, "zqchres: 2512-872 The argument for the -i option is missing or missing a blank.\n",
       true, 1},
      {"zqchres", {"-R", "h.1.r", "-h", "+"},
       "zqchres: 2512-262 Encountered one or more errors while processing the list of host names.\n", false, 1},
      {"zqchres", {"-R", "h.1.r", "-m"}, "zqchres: 2512-895 The binding method must be soft or firm.\n", true, 1},
      {"zqchres", {"-R", "h.1.r", "-m", "hard"}, "zqchres: 2512-895 The binding method must be soft or firm..\n", true, 1},
      {"zqchres", {"-R", "h.1.r", "-d", "+", "30", "x"}, "", true, 1},
      {"zqchres", {"-R", "h.1.r", "-d", "35791395"},
       "zqchres: 2512-872 The argument for the -d option is missing or missing a blank.\n", true, 1},
      {"zqchres", {"-R", "h.1.r", "-e", "a", "b", "c"}, "", true, 1},
      // zqrmres
      {"zqrmres", {}, "", true, 1},
      {"zqrmres", {"-q"}, "", true, 1},
      {"zqrmres", {"-R", "all", "x"}, "", true, 1},
      {"zqrmres", {"-b", "10:00", "-R", "h.1.r.3"},
       "zqrmres: 2512-885 The ID of an existing reservation to which job steps are bound must be in the "
       "format [host.]rid[r[.oid]].\n",
       true, 1},
      {"zqrmres", {"-b", "10", "-e", "12:00"},
       "zqrmres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n", true, 1},
      {"zqrmres", {"-e", "10:00", "-b", "10:00"},
       "zqrmres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n", true, 1},
      {"zqrmres", {"-u"}, "zqrmres: 2512-848 No userlist was specified. userlist is required with the -u option.\n",
       true, 1},
      // zqbind
      {"zqbind", {"-r", "-R", "h.1.r", "h.5.0"}, "", true, 1},
      {"zqbind", {"h.5.0"}, "", true, 1},
      {"zqbind", {"-R"},
       "zqbind: 2512-881 The ID of an existing reservation must be provided when binding job steps to a "
       "reservation.\n",
       true, 1},
      {"zqbind", {"-R", "not an id", "h.5.0"},
       "zqbind: 2512-885 The ID of an existing reservation to which job steps are bound must be in the "
       "format [host.]rid[r[.oid]].\n",
       true, 1},
      {"zqbind", {"-R", "h.1.r"},
       "zqbind: 2512-880 A list of job steps must be specified when binding to or unbinding from a "
       "reservation.\n",
       true, 1},
      {"zqbind", {"-m", "hard", "-r", "h.5.0"}, "zqbind: 2512-895 The binding method must be soft or firm.\n", true, 1},
  };
  // Fetched once per tool before the cases run. These runs go through the same daemons, so the
  // final checks also show that asking for the usage sends nothing.
  std::map<std::string, std::string> usage;
  for (const char* tool : {"zqqres", "zqmkres", "zqchres", "zqrmres", "zqbind"}) usage[tool] = usageOf(tool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + testing::PrintToString(c.args));
    ToolRun r = run(c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    // rfind with start 0 can only match at the very beginning, so this is a test for a prefix.
    if (c.message.rfind("2512-", 0) == 0) {
      // Long texts: the id and the usage after it.
      EXPECT_EQ(r.out.rfind(c.tool + ": " + c.message, 0), 0u) << r.out;
      if (c.withUsage) {
        // The output must end with the usage and be longer than it, so something has to stand
        // before it. The size test comes first because the subtraction would wrap round for a
        // shorter output.
        EXPECT_TRUE(r.out.size() > usage[c.tool].size() &&
                    r.out.compare(r.out.size() - usage[c.tool].size(), std::string::npos, usage[c.tool]) == 0)
            << r.out;
      }
    } else {
      EXPECT_EQ(r.out, c.message + (c.withUsage ? usage[c.tool] : "")) << r.out;
    }
  }
  // Checked once after the loop, so one request from any of the cases fails the test, though it
  // does not tell which case sent it.
  EXPECT_TRUE(cmPeer.received().empty());
  EXPECT_TRUE(scheddPeer.received().empty());
}

TEST_F(ResTools, UsageHelpAndVersionTexts) {
  for (const char* tool : {"zqqres", "zqmkres", "zqchres", "zqrmres", "zqbind"}) {
    SCOPED_TRACE(tool);
    ToolRun u = run(tool, {"-?"});
    EXPECT_EQ(u.status, 0);
    // The second argument is used only when the golden files are being rewritten; otherwise it is
    // ignored and the stored text decides.
    EXPECT_EQ(u.out, golden(std::string(tool) + ".usage", u.out));
    ToolRun h = run(tool, {"-H"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, golden(std::string(tool) + ".help", h.out));
    ToolRun v = run(tool, {"-v"});
    EXPECT_EQ(v.status, 0);
    // The name must stand at the start of the version text. The rest is not compared, apart from
    // the ending checked next.
    EXPECT_EQ(v.out.rfind(tool, 0), 0u) << v.out;
    EXPECT_NE(v.out.find(" 191\n"), std::string::npos) << v.out;
  }
  EXPECT_TRUE(cmPeer.received().empty());
}

// The fixture records of the listings.
class ResListings : public ResTools {
 protected:
  void SetUp() override {
    ResTools::SetUp();
    // The list is filled under the lock although no tool is running yet, as the handler may read
    // it from the first request on.
    std::lock_guard<std::mutex> l(cm.m);
    // 09:00 for 120 minutes and 08:00 for 60 minutes on June 1st.
    cm.records.push_back(oneTime("localhost.1.r", "alice", kDay + 9 * kHour, 120, {"bob"},
                                 {"node1.example.com", "node2.example.com"}));
    // The one record of the three without users, which the raw listing test relies on. Order
    // matters too: the daily record pushed next is records[2], and a later test changes it by that
    // index.
    cm.records.push_back(oneTime("localhost.2.r", "bob", kDay + 8 * kHour, 60, {}, {"node2.example.com"}));
    // Daily at 10:00, without expiration, occurrences 3 and 5 cancelled; the first is the
    // current one (the tests run before 2030).
    cm.records.push_back(daily("localhost.3.r", 0, -1, {3, 5}));
  }
};

TEST_F(ResListings, TableLongAndRawListingsAsGoldenFilesHoldThem) {
  for (auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"zqqres.table", {}}, {"zqqres.long", {"-l"}}, {"zqqres.raw", {"-r"}}, {"zqqres.short", {"-l", "-s"}}}) {
    SCOPED_TRACE(name);
    ToolRun r = run("zqqres", args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, golden(name, r.out));
  }
}

TEST_F(ResListings, BeginAndEndTimesNarrowTheListInTheTool) {
  // At 10:00 the 09:00 reservation of 120 minutes still runs, the 08:00 one of 60 is over; the
  // daily one without expiration is listed whatever the begin time.
  ToolRun r = run("zqqres", {"-b", "06/01/2030", "10:00"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The first reservation ends at 09:00 plus 120 minutes, 11:00, so it is still running at the
  // begin time. The second ended at 09:00 and must be missing.
  EXPECT_NE(r.out.find("localhost.1.r"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("localhost.2.r"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("localhost.3.r"), std::string::npos) << r.out;
  ToolRun far = run("zqqres", {"-b", "12/01/2031", "10:00"});
  EXPECT_NE(far.out.find("localhost.3.r"), std::string::npos) << far.out;
  // The selection is the tool's: the central manager was asked for everything.
  auto* q = cm.last<QueryParms>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->flags, QueryParms::QUERY_ALL);
}

TEST_F(ResListings, CancelledOccurrencesAndARawLineWithoutUsers) {
  // The window from June 1st to June 8th: occurrences 0 to 7 but the cancelled ones.
  ToolRun l = run("zqqres", {"-R", "localhost.3.r", "-b", "06/01/2030", "09:00", "-e", "06/08/2030", "12:00"});
  // The blank before the newline belongs to the format: each number is followed by one.
  EXPECT_NE(l.out.find("    Canceled OIDs: 3 5 \n"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("(3) ("), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find("(5) ("), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("(4) ("), std::string::npos) << l.out;
  // Occurrence 7 starts on June 8th at 10:00, two hours before the window closes, so it is the
  // last one inside. Together with 4 it shows that the cancelled numbers are skipped and the
  // others keep their own.
  EXPECT_NE(l.out.find("(7) ("), std::string::npos) << l.out;
  ToolRun r = run("zqqres", {"-r", "-R", "localhost.2.r"});
  // User count 0, an empty users field, no groups, one machine, no steps.
  EXPECT_NE(r.out.find("!0!!0!!1!node2.example.com!0!\n"), std::string::npos) << r.out;
  auto* q = cm.last<QueryParms>();
  ASSERT_NE(q, nullptr);
  // Naming a reservation is sent as a selection by id, unlike the time window, which the other
  // listing test shows the tool applying itself.
  EXPECT_EQ(q->flags, QueryParms::QUERY_RESERVATION_ID);
}

TEST_F(ResListings, AnOccurrenceNamedByIdShowsWithTheReservationsValuesUntilTheExpiration) {
  ToolRun r = run("zqqres", {"-l", "-R", "localhost.3.r.7", "localhost.1.r"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The fixture supplies only occurrence 0 as a record, so the tool has to work out number 7
  // itself: seven days after June 1st, at 10:00.
  EXPECT_NE(r.out.find("               ID: localhost.3.r.7\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("       Start Time: Sat Jun  8 10:00:00 2030\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("           Status: WAITING\n"), std::string::npos) << r.out;
  // With an expiration before occurrence 7 that showing is left out; the next is shown.
  {
    std::lock_guard<std::mutex> l(cm.m);
    // The new expiration is June 6th at 00:00. Occurrence 4 on June 5th still falls before it,
    // while 7 on June 8th does not.
    cm.records[2]->expiration = kDay + 5 * 86400;
  }
  ToolRun after = run("zqqres", {"-l", "-R", "localhost.3.r.7", "localhost.1.r"});
  // The missing occurrence must not end the listing, as the second id on the same command line is
  // still expected.
  EXPECT_EQ(after.out.find("localhost.3.r.7"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("               ID: localhost.1.r\n"), std::string::npos) << after.out;
}

TEST_F(ResListings, AShortReplyIsAFailureNotAShorterList) {
  // Three records are sent but four are announced, which the tool sees as a reply that breaks off.
  cm.extra = 1;
  ToolRun r = run("zqqres", {});
  EXPECT_EQ(r.status, 1) << r.out;
  // The whole output is compared, so none of the three reservations that did arrive may be
  // printed.
  EXPECT_EQ(r.out, "zqqres: 2512-301 An error occurred while receiving data from the Zorq_negotiator "
                   "daemon on host localhost.\n");
  cm.extra = 0;
  std::lock_guard<std::mutex> l(cm.m);
  // The references are released by hand and the list is then emptied, so that the destructor of
  // FakeCm does not release them a second time.
  for (Reservation* x : cm.records) x->rel_ref("test");
  cm.records.clear();
}

// This fixture has no records, so the count in the reply is 0. That is an ordinary answer with
// status 0, unlike the reply that breaks off.
TEST_F(ResTools, NoReservationGivesTheNoStatusMessage) {
  ToolRun r = run("zqqres", {"-u", "alice", "-g", "staff", "-h", "node1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "There is currently no reservation status to report.\n");
  auto* q = cm.last<QueryParms>();
  ASSERT_NE(q, nullptr);
  // The three lists are combined into one query, one flag each, and the comparison allows no
  // further flag.
  EXPECT_EQ(q->flags, QueryParms::QUERY_USER | QueryParms::QUERY_GROUP | QueryParms::QUERY_HOST);
}

TEST_F(ResTools, MakeSendsTheRequestToTheJobQueueDaemonAndPrintsTheNewId) {
  // The file holds a comment, an empty line and a name with blanks around it. Only nodeA and nodeB
  // may come out of it.
  const std::string hostFile = cluster.writeFile("hosts", "# reserved\nnodeA\n\n  nodeB  \n");
  ToolRun r = run("zqmkres", {"-t", "06/01/2030", "09:00", "-d", "90", "-F", hostFile, "-s", "YES", "-m",
                              "SOFT", "-U", "bob", "carol"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "zqmkres: The reservation localhost.7.r has been successfully made.\n");
  {
    std::lock_guard<std::mutex> l(madeM);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->startTime, kDay + 9 * kHour);
    // The request counts in seconds: 90 minutes are 5400.
    EXPECT_EQ(made->duration, 90 * 60);
    EXPECT_EQ(made->reservationType, ZqReservationParms::RESERVATION_BY_HOSTLIST);
    ASSERT_EQ(made->hosts.size(), 2);
    // The name arrives without the blanks that surround it in the file.
    EXPECT_STREQ(made->hosts[1].data(), "nodeB");
    // YES and SOFT in capitals are understood like the small letters. Exactly these two bits are
    // set, so asking for soft leaves no firm bit behind.
    EXPECT_EQ(made->mode, RESERVATION_SHARED | RESERVATION_SOFT);
    EXPECT_EQ(made->users.size(), 2);
    // No -g: the caller's own group owns it (the central manager refuses none).
    const struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const struct group* g = getgrgid(pw->pw_gid);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(made->group.data(), g->gr_name);
  }
  // Recurring with an expiration; the daemon's wait ran out: unconfirmed, naming zqqres.
  makeCode = -8;
  ToolRun w = run("zqmkres", {"-t", "0 10 * * 1", "-d", "60", "-n", "2", "-e", "12/31/2030", "10:00"});
  EXPECT_EQ(w.status, 1) << w.out;
  EXPECT_NE(w.out.find("zqmkres: 2512-874 zq_make_reservation() returns RESERVATION_REQUEST_NOT_RECEIVED. "
                       "Please use zqqres to check whether the request has been granted.\n"),
            std::string::npos)
      << w.out;
  {
    std::lock_guard<std::mutex> l(madeM);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->recurrence.data(), "0 10 * * 1");
    // Without -m the binding is firm, and without -s the shared bit stays off.
    EXPECT_EQ(made->mode, RESERVATION_FIRM);
    EXPECT_EQ(made->nodeCount, 2);
  }
  // The longest duration whose seconds fit the request: 35791394 minutes.
  makeCode = 0;
  // 35791394 * 60 is 2147483640, which is 7 below the largest signed 32-bit number. One minute
  // more gives 2147483700, and that is the value the table of refused lines turns down.
  ToolRun longest = run("zqmkres", {"-t", "06/01/2030", "09:00", "-d", "35791394", "-c", "1"});
  EXPECT_EQ(longest.status, 0) << longest.out;
  {
    std::lock_guard<std::mutex> l(madeM);
    ASSERT_NE(made, nullptr);
    // The product is computed in int and just fits, so the expected value itself does not
    // overflow.
    EXPECT_EQ(made->duration, 35791394 * 60);
    EXPECT_EQ(made->reservationType, ZqReservationParms::RESERVATION_BY_GX_CNODE);
    EXPECT_EQ(made->gxCnodes, 1);
  }
  makeCode = RESERVATION_NO_RESOURCES;
  // -q does not silence a failure, so the message is still expected. For a request that succeeds,
  // the removal test shows that nothing is printed.
  ToolRun f = run("zqmkres", {"-q", "-t", "06/01/2030", "09:00", "-d", "60", "-h", "free"});
  EXPECT_EQ(f.status, 1);
  EXPECT_NE(f.out.find("zqmkres: 2512-876 The reservation has not been created. zq_make_reservation() "
                       "returns RESERVATION_NO_RESOURCES.\n"),
            std::string::npos)
      << f.out;
}

TEST_F(ResTools, AnUnreadableOrBadHostFileNamesItselfAndSendsNothing) {
  const std::string twoNames = cluster.writeFile("two", "nodeA nodeB\n");
  const std::string empty = cluster.writeFile("empty", "# none\n\n");
  // The three ways a file can fail: it does not exist, it has two names on one line, or it holds
  // only comments and blank lines. An empty list is an error and not a request for no hosts.
  for (const std::string& file : {cluster.dir() + "/missing", twoNames, empty}) {
    SCOPED_TRACE(file);
    ToolRun r = run("zqmkres", {"-t", "06/01/2030", "09:00", "-d", "60", "-F", file});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(file), std::string::npos) << r.out;
    // The changing tool gets the same files, but only its status is checked here, not that it
    // names the file.
    ToolRun c = run("zqchres", {"-R", "localhost.1.r", "-F", file});
    EXPECT_EQ(c.status, 1) << c.out;
  }
  EXPECT_TRUE(scheddPeer.received().empty());
  EXPECT_TRUE(cmPeer.received().empty());
}

TEST_F(ResTools, ChangeCarriesEachOptionAndTheRefusalsReachTheUser) {
  // The sign may stand alone before its value, as in - 30, or be joined to it, as in +15 and
  // +alice. Each list or number keeps its own sign, so one command line can shorten the duration,
  // move the start and add a user.
  ToolRun r = run("zqchres", {"-R", "localhost.1.r", "-d", "-", "30", "-t", "+15", "-U", "+alice", "-h",
                              "-", "bravo", "-s", "no", "-o"});
  EXPECT_EQ(r.status, 0) << r.out;
  // -o with a list change is told, and the request still goes.
  EXPECT_EQ(r.out, "zqchres: 2512-868 Incompatible options specified.\n"
                   "zqchres: The request to change reservation localhost.1.r has been sent to Zorqen.\n");
  auto* p = cm.last<ZqChangeReservationParms>();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->reservationId.data(), "localhost.1.r");
  EXPECT_EQ(p->durationKind, ZqChangeReservationParms::DURATION_RELATIVE);
  // Relative values are sent as signed seconds: minus 30 minutes is -1800, and plus 15 minutes of
  // start time is 900.
  EXPECT_EQ(p->durationValue, -30 * 60);
  EXPECT_EQ(p->startKind, ZqChangeReservationParms::START_RELATIVE);
  EXPECT_EQ(p->startValue, 15 * 60);
  EXPECT_EQ(p->userListKind, RESERVATION_ADD_USERS);
  EXPECT_EQ(p->resourcesKind, ZqReservationParms::RESERVATION_DEL_HOSTS);
  ASSERT_EQ(p->hosts.size(), 1);
  EXPECT_STREQ(p->hosts[0].data(), "bravo");
  // An explicit no is sent as 0.
  EXPECT_EQ(p->shared, 0);
  EXPECT_EQ(p->singleOccurrence, 1);

  cm.answer = RESERVATION_NO_PERMISSION;
  ToolRun refused = run("zqchres", {"-R", "localhost.1.r", "-n", "+2"});
  // The request was sent and then refused, so the tool fails with the name of the code the daemon
  // returned.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("zqchres: 2512-867 Unable to complete the request. zq_change_reservation() "
                             "returns RESERVATION_NO_PERMISSION.\n"),
            std::string::npos)
      << refused.out;
  cm.answer = RESERVATION_REQUEST_DATA_NOT_VALID;
  ToolRun bad = run("zqchres", {"-R", "localhost.1.r", "-n", "+2"});
  EXPECT_EQ(bad.status, 1);
  // For this code the usage is printed as well, directly before the message. The two are joined
  // into one string to check that nothing stands between them.
  EXPECT_NE(bad.out.find(usageOf("zqchres") + "zqchres: 2512-867"), std::string::npos) << bad.out;
}

TEST_F(ResTools, TheChangeTableIsBoundedBeforeASlotIsWritten) {
  std::vector<std::string> args = {"-R", "localhost.1.r"};
  // One -R and 255 times -o are the most the tool accepts, 256 options together. The loop fills
  // the table exactly, and the one added below is the first too many.
  for (int i = 0; i < 255; ++i) args.push_back("-o");
  ToolRun full = run("zqchres", args);
  EXPECT_EQ(full.status, 0) << full.out;
  args.push_back("-o");
  ToolRun over = run("zqchres", args);
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, usageOf("zqchres"));
  // The full line sent its one request. Neither the refused line nor the call for the usage adds
  // to the count.
  EXPECT_EQ(cmPeer.received().size(), 1u);
}

TEST_F(ResTools, RemoveAndBindCarryTheirRecords) {
  ToolRun r = run("zqrmres", {"-b", "06/01/2030", "10:00", "-e", "06/02/2030", "12:00", "-R", "localhost.3.r"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "zqrmres: The request to remove reservations has been sent to the central manager.\n");
  auto* p = cm.last<ZqRemoveReservationParms>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->beginTime, kDay + 10 * kHour);
  // The end lies on the next day: 86400 seconds for June 2nd and 12 hours for noon.
  EXPECT_EQ(p->endTime, kDay + 86400 + 12 * kHour);
  ASSERT_EQ(p->ids.size(), 1);
  ToolRun all = run("zqrmres", {"-q", "-R", "all"});
  // With -q a removal that succeeds leaves no output at all.
  EXPECT_EQ(all.out, "");
  // Asked for again because each request is decoded into a record of its own; the old pointer
  // would still show the first removal.
  p = cm.last<ZqRemoveReservationParms>();
  ASSERT_NE(p, nullptr);
  // The word is passed on as it was typed, as a single id. The tool does not turn it into a list
  // of reservations.
  EXPECT_STREQ(p->ids[0].data(), "all");

  ToolRun b = run("zqbind", {"-m", "FIRM", "-R", "localhost.3.r.4", "localhost.5.0", "localhost.6"});
  EXPECT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(b.out, "zqbind: Request to bind job steps to reservation localhost.3.r.4 has been sent to Zorqen.\n");
  auto* bp = cm.last<ZqBindParms>();
  ASSERT_NE(bp, nullptr);
  EXPECT_STREQ(bp->reservationId.data(), "localhost.3.r.4");
  // The method is sent as a number, 4 for firm here and 8 for soft in the unbinding below.
  // Capitals are accepted.
  EXPECT_EQ(bp->bindingMethod, 4);
  // The arguments are sorted by their form: localhost.5.0 names a step and localhost.6 a whole
  // job, and each goes into its own list.
  EXPECT_EQ(bp->steps.size(), 1);
  EXPECT_EQ(bp->jobs.size(), 1);
  cm.answer = RESERVATION_NOT_EXIST;
  // Unbinding takes no reservation id, only the steps. Giving -r together with -R is one of the
  // lines refused above.
  ToolRun u = run("zqbind", {"-r", "-m", "soft", "localhost.5.0"});
  EXPECT_EQ(u.status, 1);
  // The two messages are matched as one string, so the general one must come first and the failed
  // unbinding directly after it.
  EXPECT_NE(u.out.find("zqbind: 2512-867 Unable to complete the request. zq_bind() returns "
                       "RESERVATION_NOT_EXIST.\nzqbind: 2512-883 Unbind request failed."),
            std::string::npos)
      << u.out;
  bp = cm.last<ZqBindParms>();
  ASSERT_NE(bp, nullptr);
  EXPECT_EQ(bp->unbind, 1);
  EXPECT_EQ(bp->bindingMethod, 8);
}

// No daemon at all: nothing could be sent; a daemon that never answers: sent, unconfirmed.
TEST_F(ResTools, AnUnreachableOrSilentCentralManager) {
  cm.silent = true;
  // The tool has to wait out its own time limit before it reports, so it is given 200 seconds
  // instead of the usual 40. The silent handler holds on for about as long, 2000 waits of 100
  // milliseconds.
  ToolRun r = run("zqrmres", {"-R", "localhost.1.r"}, 200);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("zqrmres: 2512-874 zq_remove_reservation() returns RESERVATION_REQUEST_NOT_RECEIVED. "
                       "Please use zqqres to check whether the request has been granted.\n"),
            std::string::npos)
      << r.out;
  // Lets the handler leave its loop at its next look, so that the end of the test does not depend
  // on the rest of its 200 seconds.
  cm.release = true;
}

}  // namespace

namespace {

TEST_F(ResListings, SelectionsSentAndTheListingsTheyChoose) {
  // -R with -e is the long listing, whatever -r asked.
  ToolRun l = run("zqqres", {"-R", "localhost.1.r", "-e", "06/02/2030", "12:00", "-r"});
  EXPECT_EQ(l.status, 0) << l.out;
  // The heading has to be the first thing printed, which rules out a raw or table line before it.
  EXPECT_EQ(l.out.rfind("=============== Reservation localhost.1.r ===============\n", 0), 0u) << l.out;
  // An id asked twice goes twice and is shown once.
  ToolRun twice = run("zqqres", {"-l", "-R", "localhost.1.r", "2", "localhost.1.r"});
  EXPECT_EQ(twice.status, 0) << twice.out;
  auto* q = cm.last<QueryParms>();
  ASSERT_NE(q, nullptr);
  // The tool passes the ids on as given, duplicate and short form included. Showing a reservation
  // once is left to the listing.
  EXPECT_EQ(q->reservations.size(), 3);
  size_t shown = 0;
  // Counts the headings by searching on from one character past the last match. The newline in the
  // pattern keeps longer ids, such as those of occurrences, from being counted.
  for (size_t at = twice.out.find("ID: localhost.1.r\n"); at != std::string::npos;
       at = twice.out.find("ID: localhost.1.r\n", at + 1))
    ++shown;
  EXPECT_EQ(shown, 1u) << twice.out;
  // -B takes precedence over the owner, group and host lists.
  run("zqqres", {"-u", "alice", "-B", "all"});
  q = cm.last<QueryParms>();
  ASSERT_NE(q, nullptr);
  // The flags are compared as a whole, so the user flag that -u alone would set must be gone.
  EXPECT_EQ(q->flags, QueryParms::QUERY_GX_BASE_PARTITION);
}

TEST_F(ResTools, RemoveWithTimesOnlyAndAnOccurrenceBeforeTheTimes) {
  ToolRun r = run("zqrmres", {"-b", "06/01/2030", "10:00", "-e", "06/01/2030", "12:00"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto* p = cm.last<ZqRemoveReservationParms>();
  ASSERT_NE(p, nullptr);
  // A time window is enough for a removal, and the id list then travels empty.
  EXPECT_EQ(p->ids.size(), 0);
  EXPECT_EQ(p->endTime - p->beginTime, 2 * kHour);
  // An occurrence is refused only when a time stands before -R.
  ToolRun after = run("zqrmres", {"-R", "localhost.3.r.3", "-b", "06/01/2030", "10:00", "-e", "06/01/2030", "12:00"});
  // The refused table holds the opposite order, -b before -R with an occurrence, which ends with
  // status 1. Here the id is read first and is accepted.
  EXPECT_EQ(after.status, 0) << after.out;
  p = cm.last<ZqRemoveReservationParms>();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->ids.size(), 1);
  EXPECT_STREQ(p->ids[0].data(), "localhost.3.r.3");
}

}  // namespace

namespace {

// Read, then closed without an answer: sent, and nothing confirmed it.
TEST_F(ResTools, AnUnconfirmedRequestNamesTheToolThatTellsWhetherItWasGranted) {
  cm.answer = kClose;
  ToolRun b = run("zqbind", {"-R", "localhost.1.r", "localhost.5.0"});
  EXPECT_EQ(b.status, 1);
  // Binding points the user to zqq, while making, changing and removing point to zqqres.
  EXPECT_NE(b.out.find("zqbind: 2512-874 zq_bind() returns RESERVATION_REQUEST_NOT_RECEIVED. Please use zqq "
                       "to check whether the request has been granted.\n"),
            std::string::npos)
      << b.out;
  // An unknown outcome must not also be reported with this second message.
  EXPECT_EQ(b.out.find("2512-882"), std::string::npos) << b.out;
  ToolRun c = run("zqchres", {"-R", "localhost.1.r", "-d", "30"});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("zqchres: 2512-874 zq_change_reservation() returns RESERVATION_REQUEST_NOT_RECEIVED. "
                       "Please use zqqres to check"),
            std::string::npos)
      << c.out;
}

// On the main cluster of a scale-across multicluster the making tool refuses every line but
// -?, -H and -v, before it looks at the rest.
TEST_F(ResTools, TheMainScaleAcrossClusterRefusesTheMakingTool) {
  // Two clusters take part in scale-across scheduling, and east is marked as the main one. The
  // configuration below makes the tool run as east.
  const std::string admin = cluster.writeFile("admin",
                                              "east: type = cluster\n\tcentral_managers = localhost\n"
                                              "\tmain_scale_across_cluster = true\n"
                                              "west: type = cluster\n\tcentral_managers = 127.0.0.2\n"
                                              "\tallow_scale_across_jobs = true\n");
  // Written under a name of its own, so that the usual configuration, which usageOf writes again
  // further down, does not replace it.
  const std::string conf = cluster.writeConfig(settings() + "ADMIN_FILE = " + admin +
                                                   "\nCLUSTER_NAME = east\nSCALE_ACROSS_SCHEDULING = true\n",
                                               "main.conf");
  // Called directly because run() would write and use the ordinary configuration. The line is
  // incomplete and its duration too short, so the expected message also shows that the cluster is
  // checked before the options.
  ToolRun bad = runWithConfig("commands/zqmkres", conf, {"-d", "0"}, cluster.dir() + "/main1.out");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(withoutLog(bad.out),
            "zqmkres: 2512-722 The request is ignored. The main scale-across cluster does not support "
            "this command.\n");
  ToolRun help = runWithConfig("commands/zqmkres", conf, {"-?"}, cluster.dir() + "/main2.out");
  EXPECT_EQ(help.status, 0);
  // The help is the same text that an ordinary cluster prints.
  EXPECT_EQ(withoutLog(help.out), usageOf("zqmkres"));
  EXPECT_TRUE(scheddPeer.received().empty());
}

// Ids are cut to the column's 24 characters, unless -W widens the column to the longest.
TEST_F(ResListings, WideColumnsShowWholeIds) {
  // 44 characters long, so the table keeps its first 24, averyveryverylongmachine, and drops the
  // rest.
  const std::string id = "averyveryverylongmachinename.example.com.9.r";
  {
    std::lock_guard<std::mutex> l(cm.m);
    cm.records.push_back(oneTime(id.c_str(), "someone_with_a_long_name", kDay + 9 * kHour, 30, {}, {}));
  }
  ToolRun cut = run("zqqres", {});
  EXPECT_EQ(cut.out.find(id), std::string::npos) << cut.out;
  // The position is that of the newline, so the row begins one character later.
  const size_t row = cut.out.find("\naveryvery");
  ASSERT_NE(row, std::string::npos) << cut.out;
  // The index skips the newline and the 24 characters of the column, and must land on the blank
  // that separates it from the owner.
  EXPECT_EQ(cut.out[row + 1 + 24], ' ') << cut.out;
  ToolRun wide = run("zqqres", {"-W"});
  EXPECT_NE(wide.out.find(id + " someone_with_a_long_name W "), std::string::npos) << wide.out;
  // The heading grows with the column: ID and 42 blanks make up the 44 characters of the id, then
  // one blank and the next heading.
  EXPECT_EQ(wide.out.rfind("ID" + std::string(id.size() - 2, ' ') + " Owner", 0), 0u) << wide.out;
}

}  // namespace

namespace {

// A host file may name 4096 hosts of up to 1024 characters; one more host, or a longer name,
// is refused naming the file.
TEST_F(ResTools, HostFileBounds) {
  // Gives count distinct names, one to a line, filled up with x to the wanted length. A name that
  // is already longer is left alone, which also keeps the subtraction from wrapping: n4096 has 5
  // characters and gets three x for length 8.
  auto names = [](int count, size_t length) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string n = "n" + std::to_string(i);
      text += n + std::string(length > n.size() ? length - n.size() : 0, 'x') + "\n";
    }
    return text;
  };
  const std::vector<std::string> t = {"-t", "06/01/2030", "09:00", "-d", "60", "-F"};
  auto args = [&](const std::string& file) {
    std::vector<std::string> a = t;
    a.push_back(file);
    return a;
  };
  // Exactly at the limit of hosts, with short names so that the length plays no part.
  ToolRun most = run("zqmkres", args(cluster.writeFile("most", names(4096, 8))));
  EXPECT_EQ(most.status, 0) << most.out;
  {
    std::lock_guard<std::mutex> l(madeM);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->hosts.size(), 4096);
  }
  // A single name of exactly 1024 characters tests the other limit by itself.
  ToolRun longest = run("zqmkres", args(cluster.writeFile("longest", names(1, 1024))));
  EXPECT_EQ(longest.status, 0) << longest.out;
  // The two accepted files have already reached the daemon, so the refused ones are checked
  // against this count and not against an empty list.
  const int before = static_cast<int>(scheddPeer.received().size());
  // Each file passes one limit by exactly one and stays well within the other, so a refusal can be
  // traced to the limit it tests.
  for (const std::string& file : {cluster.writeFile("toomany", names(4097, 8)),
                                  cluster.writeFile("toolong", names(1, 1025))}) {
    ToolRun r = run("zqmkres", args(file));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(file), std::string::npos) << r.out;
  }
  EXPECT_EQ(static_cast<int>(scheddPeer.received().size()), before);
}

}  // namespace
