// Job accounting switched at Zorq_schedd as a program: an administrator turns it off and on
// with ControlAccounting (113), the reservation kind with 145; a history file that cannot be
// written stops job accounting and mails the administrators once. Steps end by the central
// manager's removal order (6); the fake negotiator takes the removal reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "lib/model/Job.h"
#include "tests/schedd/SubmitClient.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/net/Socket.h"
#include "zqapi/store/History.h"

using namespace zqtest;

namespace {

class Accounting : public ScheddFixture {
 protected:
  Accounting() { debug = "D_SCHEDD"; }
  std::string history() const { return spool + "/history"; }
  std::string mailFile() const { return cluster.dir() + "/mail"; }
  void start(const std::string& acct) {
    ScheddFixture::start(acct + "HISTORY = " + history() + "\nZORQ_ADMIN = " + me() +
                         " auditor\nMAIL_FILE = " + mailFile() + "\n");
  }
  // A submitted job of steps steps; its id.
  std::string submitJob(int steps) {
    return submitSteps(port, steps);
  }
  // The central manager removes the step; true once the negotiator heard of its end.
  bool removeStep(const std::string& step) {
    SocketConnection* c = connectTcp(port);
    if (c == nullptr) return false;
    ZqStream s(c);
    s.setTimeout(10);
    string id(step.c_str()), who("root");
    int answer = -9;
    if (!sendHeader(s, 6, true) || (s.encode(), !s.route(id)) || !s.route(who) ||
        !s.endofrecord(1) || (s.decode(), !s.route(answer)) || answer != 1)
      return false;
    return within(10, [&] {
      std::lock_guard<std::mutex> g(m);
      return removed.count(step) > 0;
    });
  }
  // 113 or 145 carrying value (an element; null sends an empty request); the int answered,
  // -9 when none came.
  int control(int number, Element* value) {
    SocketConnection* c = connectTcp(port);
    int answer = -9;
    if (c == nullptr) return answer;
    ZqStream s(c);
    s.setTimeout(10);
    if (!sendHeader(s, number, true)) return answer;
    s.encode();
    bool sent = value == nullptr || Element::route_element(s, value);
    Element::free_elem(value);
    if (!sent || !s.endofrecord(1)) return answer;
    s.decode();
    return s.route(answer) ? answer : -9;
  }
  std::map<std::string, int> historySteps() {
    std::map<std::string, int> ids;
    history::read_jobs(history().c_str(), [&](Job* j) {
      UiLink<Step>* link = nullptr;
      for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
        ++ids[st->id().data()];
      j->rel_ref("test");
      return 0;
    });
    return ids;
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    const int number = h.route_flag & 0xFFFFFF;
    if (number == 7) {
      takeAnnouncedJob(s);
      return;
    }
    if (number != 8) return;
    string id;
    int dispatch = -1;
    if (!s.route(id) || !s.route(dispatch)) return;
    {
      std::lock_guard<std::mutex> g(m);
      removed.insert(id.data());
    }
    int ack = 1;
    s.encode();
    if (s.route(ack)) s.endofrecord(1);
  }
  std::mutex m;
  std::set<std::string> removed;
};

// Off and on again while the daemon runs: no record while off, records again to the same file
// once on; a request that is not an integer changes nothing, one that cannot be read is not
// answered. Accounting that was off when the daemon read its configuration is not started by
// the switch: there is no file to write to until the next configuration.
TEST_F(Accounting, ControlAccountingSwitchesJobRecordsOffAndOn) {
  start("");
  const std::string unkept = submitJob(1);
  EXPECT_EQ(control(113, Element::allocate_int(1)), 1);
  ASSERT_TRUE(removeStep(unkept + ".0"));
  stop();
  EXPECT_TRUE(historySteps().empty());

  start("ACCT = A_ON\n");
  const std::string job = submitJob(4);
  ASSERT_TRUE(removeStep(job + ".0"));
  EXPECT_EQ(control(113, Element::allocate_int(0)), 1);
  ASSERT_TRUE(removeStep(job + ".1"));
  EXPECT_EQ(historySteps(), (std::map<std::string, int>{{job + ".0", 1}}));
  EXPECT_EQ(control(113, Element::allocate_int(7)), 1);
  ASSERT_TRUE(removeStep(job + ".2"));
  EXPECT_EQ(control(113, Element::allocate_string("0")), 1);
  EXPECT_EQ(control(113, nullptr), -9);
  // The reservation kind is a bit of its own.
  EXPECT_EQ(control(145, Element::allocate_int(0)), 1);
  ASSERT_TRUE(removeStep(job + ".3"));
  // The step that ended while accounting was off is recorded with its job's end.
  EXPECT_EQ(historySteps(), (std::map<std::string, int>{
                                {job + ".0", 1}, {job + ".1", 1}, {job + ".2", 1}, {job + ".3", 1}}));
  EXPECT_TRUE(daemon->waitOutput("Request received to disable accounting", 5));
  EXPECT_TRUE(daemon->waitOutput("Request received to resume accounting", 5));
  EXPECT_TRUE(daemon->waitOutput("Request received to disable reservation accounting", 5));
  stop();
}

// The history file cannot be written (its name is a directory, already when the daemon
// starts): the step stays unrecorded, job accounting stops and the administrators get one mail
// naming the job and how to start accounting again. Once the name is free and accounting is
// switched on, the next record makes the file anew.
TEST_F(Accounting, AFailedWriteStopsAccountingAndMailsTheAdministrators) {
  ASSERT_EQ(mkdir(history().c_str(), 0755), 0);
  start("ACCT = A_ON\n");
  const std::string job = submitJob(3);
  ASSERT_TRUE(removeStep(job + ".0"));
  ASSERT_TRUE(removeStep(job + ".1"));
  const std::string mail = readFile(mailFile());
  EXPECT_EQ(count(mail, "Problem with history file."), 1) << mail;
  EXPECT_NE(mail.find("To: " + me() + " auditor"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: Zorq_schedd: Problem with history file."), std::string::npos)
      << mail;
  EXPECT_NE(mail.find("Zorq_schedd: Error appending job " + job + " to the history file, errno = "),
            std::string::npos)
      << mail;
  EXPECT_NE(mail.find("Zorq_schedd: Accounting has been disabled on machine: "), std::string::npos)
      << mail;
  EXPECT_NE(mail.find(" reconfig or zqctl -h "), std::string::npos) << mail;
  EXPECT_TRUE(daemon->waitOutput("Writing " + job + "[" + job + "] to history file FAILED", 5));

  ASSERT_EQ(rmdir(history().c_str()), 0);
  EXPECT_EQ(control(113, Element::allocate_int(1)), 1);
  // The job's end records its last step and the two that could not be recorded before.
  ASSERT_TRUE(removeStep(job + ".2"));
  EXPECT_EQ(historySteps(),
            (std::map<std::string, int>{{job + ".0", 1}, {job + ".1", 1}, {job + ".2", 1}}));
  struct stat st{};
  ASSERT_EQ(stat(history().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(count(readFile(mailFile()), "Problem with history file."), 1);
  stop();
}

}  // namespace
