// zqmkres through the real job queue daemon: the request goes to Zorq_schedd (123), which
// relays it to the central manager (a fake one here, answered by the test) and answers the
// tool with the code, the reservation number and its own host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/Reservation.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/Step.h"
#include "lib/object/Element.h"
#include "lib/stream/ZqStream.h"
#include "tests/commands/ToolRun.h"
#include "tests/support/DaemonTest.h"
#include "tests/support/ScheddFixture.h"
#include "zqapi/trans/TransHeader.h"

using namespace zqtest;

namespace {

constexpr int kClose = -100;  // the fake negotiator closes the relay unanswered

struct Relayed {
  int rid = 0;
  std::string scheddHost, owner, jobStep;
  int duration = 0, type = 0, nodes = 0;
};

class MakeThroughSchedd : public ScheddFixture {
 protected:
  void negotiate(ZqStream& s, const TransHeader& h, const MungeCredential&) override {
    const int number = h.route_flag & 0xFFFFFF;
    if (number == 7) {
      // A job submitted for a reservation: its steps wait for it.
      Element* e = nullptr;
      if (!Element::route_decode(s, e)) return;
      if (auto* j = dynamic_cast<Job*>(e)) {
        UiLink<Step>* link = nullptr;
        std::lock_guard<std::mutex> g(m);
        for (Step* st = j->getFirstJobStep(link); st; st = j->getNextJobStep(link))
          announcedSteps.push_back(std::string(st->id().data()) + "=" + st->reservationId.data());
      }
      Element::free_elem(e);
      Element* end = nullptr;
      Element::route_decode(s, end);
      Element::free_elem(end);
      s.encode();
      int one = 1;
      if (s.route(one)) s.endofrecord(1);
      return;
    }
    if (number == 124) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e)) return;
      if (auto* p = dynamic_cast<ZqChangeReservationParms*>(e)) {
        std::lock_guard<std::mutex> g(m);
        changed.push_back(std::string(p->reservationId.data()) + " " + std::to_string(p->resourcesKind) + " " +
                          p->jobStep.data());
      }
      Element::free_elem(e);
      s.encode();
      int zero = 0;
      if (s.route(zero)) s.endofrecord(1);
      return;
    }
    if (number != 123) return;
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return;
    auto* p = dynamic_cast<ZqMakeReservationParms*>(e);
    if (p) {
      std::lock_guard<std::mutex> g(m);
      relayed.push_back({p->rid, p->scheddHost.data(), p->owner.data(), p->jobStep.data(), p->duration,
                         p->reservationType, p->nodeCount});
    }
    int code = answer.load();
    if (code != kClose) {
      s.encode();
      if (s.route(code)) s.endofrecord(1);
      // A made reservation is sent to the daemon, which answers its tool once it keeps it.
      if (code == 0 && p) sendMadeReservation(port, *p);
    }
    Element::free_elem(e);
  }
  ToolRun mkres(std::vector<std::string> args, const std::string& tool = "zqmkres") {
    ToolRun r = runWithConfig("commands/" + tool, cluster.writeConfig(conf, "tool.conf"), std::move(args),
                              cluster.dir() + "/" + tool + std::to_string(++tools) + ".out", 60);
    static const std::regex logLine(R"(\d{4}-\d\d-\d\d [^\n]*\n)");
    r.out = std::regex_replace(r.out, logLine, "");
    return r;
  }
  std::vector<Relayed> relays() {
    std::lock_guard<std::mutex> g(m);
    return relayed;
  }

  std::atomic<int> answer{0};
  std::mutex m;
  std::vector<Relayed> relayed;
  std::vector<std::string> announcedSteps;
  std::vector<std::string> changed;
  int tools = 0;
};

TEST_F(MakeThroughSchedd, TheNewIdIsTheDaemonsNumberAndHost) {
  start();
  ToolRun r = mkres({"-t", "06/01/2031", "09:00", "-d", "45", "-n", "2"});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<Relayed> got = relays();
  ASSERT_EQ(got.size(), 1u) << r.out;
  EXPECT_EQ(r.out, "zqmkres: The reservation " + got[0].scheddHost + "." + std::to_string(got[0].rid) +
                       ".r has been successfully made.\n");
  EXPECT_EQ(got[0].duration, 45 * 60);
  EXPECT_EQ(got[0].type, ZqReservationParms::RESERVATION_BY_NODE);
  EXPECT_EQ(got[0].nodes, 2);

  // The central manager's refusal reaches the user; a relay it never answers is unconfirmed.
  answer = RESERVATION_HOST_NOT_FOUND;
  ToolRun refused = mkres({"-t", "06/01/2031", "09:00", "-d", "45", "-h", "nosuchhost"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("zqmkres: 2512-876 The reservation has not been created. zq_make_reservation() "
                             "returns RESERVATION_HOST_NOT_FOUND.\n"),
            std::string::npos)
      << refused.out;
  answer = kClose;
  ToolRun lost = mkres({"-q", "-t", "06/01/2031", "09:00", "-d", "45", "-n", "1"});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.out.find("zqmkres: 2512-874 zq_make_reservation() returns RESERVATION_REQUEST_NOT_RECEIVED. "
                          "Please use zqqres to check whether the request has been granted.\n"),
            std::string::npos)
      << lost.out;
}

// -f: the job is submitted first, every step waiting for the reservation, and the request
// names its first step; the user hears the job's name after the new id.
TEST_F(MakeThroughSchedd, AJobCommandFileIsSubmittedAndItsFirstStepNamesTheResources) {
  start();
  const std::string jcf = cluster.writeFile("job.cmd", "#!/bin/sh\n# @ class = batch\n# @ queue\n# @ queue\ntrue\n");
  chmod(jcf.c_str(), 0755);
  ToolRun r = mkres({"-t", "06/01/2031", "09:00", "-d", "30", "-f", jcf});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<Relayed> got = relays();
  ASSERT_EQ(got.size(), 1u) << r.out;
  EXPECT_EQ(got[0].type, ZqReservationParms::RESERVATION_BY_JOBSTEP);
  const std::string job = got[0].jobStep.substr(0, got[0].jobStep.rfind('.'));
  EXPECT_EQ(got[0].jobStep, job + ".0");
  EXPECT_EQ(r.out, "zqmkres: The reservation " + got[0].scheddHost + "." + std::to_string(got[0].rid) +
                       ".r has been successfully made.\nzqmkres: The job \"" + job + "\" has been submitted.\n");
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(announcedSteps, (std::vector<std::string>{job + ".0=MAKERES", job + ".1=MAKERES"}));
}

// zqchres -f: the job goes to the job queue daemon, the change to the central manager names
// its first step; quiet, a successful run prints nothing, not even the job's name.
TEST_F(MakeThroughSchedd, AChangeByJobCommandFileSubmitsTheJobFirst) {
  start();
  const std::string jcf = cluster.writeFile("change.cmd", "#!/bin/sh\n# @ class = batch\n# @ queue\ntrue\n");
  chmod(jcf.c_str(), 0755);
  ToolRun r = mkres({"-q", "-R", "localhost.4.r", "-f", jcf}, "zqchres");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(announcedSteps.size(), 1u);
  const std::string step = announcedSteps[0].substr(0, announcedSteps[0].find('='));
  EXPECT_EQ(announcedSteps[0], step + "=MAKERES");
  EXPECT_EQ(changed, (std::vector<std::string>{"localhost.4.r 9 " + step}));
}

}  // namespace
