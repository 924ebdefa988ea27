/*
 * Builds a private environment for one job queue daemon, starts and stops the daemon in it, and
 * plays the negotiator's side of the protocol. SetUp makes the negotiator, spool, administration
 * file and port, and config() reads all of them, so it must run before anything is launched. The
 * launching methods end in launchOnce, which replaces daemon and advances runs. The negotiator's
 * handler calls the virtual negotiate(), so a derived test decides how transactions are answered.
 */
#include "tests/support/ScheddFixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "lib/model/Reservation.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/ZqMachine.h"
#include "zqapi/net/Socket.h"

namespace zqtest {

ScheddFixture::ScheddFixture(std::vector<std::string> classes) : classes_(std::move(classes)) {}

void ScheddFixture::SetUp() {
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  // Made here, not in the constructor, so that negotiate() is the test's own.
  negotiator = std::make_unique<FakePeer>(
      [this](ZqStream& s, const TransHeader& h, const MungeCredential& c) { negotiate(s, h, c); });
  ASSERT_TRUE(negotiator->ready());
  register_shared_records();
  ZqMachine::register_model_kinds();
  spool = cluster.dir() + "/spool";
  ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
  std::string stanzas = "default: type = user\ndefault: type = group\n";
  // With classes_ = {"batch"} this appends "batch: type = class" after the two default stanzas.
  for (const std::string& c : classes_) stanzas += c + ": type = class\n";
  admin = cluster.writeFile("Zorq_admin", stanzas);
  port = freePort();
}

void ScheddFixture::TearDown() {
  if (HasFailure())
    for (int i = 1; i <= runs; ++i)
      fprintf(stderr, "schedd output (run %d):\n%s", i,
              readFile(cluster.dir() + "/schedd" + std::to_string(i) + ".out").c_str());
  // The daemon first: it may still report to the negotiator, whose handler is the test's.
  daemon.reset();
  negotiator.reset();
}

void ScheddFixture::negotiate(ZqStream&, const TransHeader&, const MungeCredential&) {}

bool ScheddFixture::readAnnouncedJob(ZqStream& s) {
  Element* e = nullptr;
  Element* ending = nullptr;
  // The ending is decoded only if the job was; both pointers are released on either path.
  const bool ok = Element::route_decode(s, e) && Element::route_decode(s, ending);
  Element::free_elem(e);
  Element::free_elem(ending);
  return ok;
}

void ScheddFixture::takeAnnouncedJob(ZqStream& s) {
  readAnnouncedJob(s);
  int ack = 1;
  s.encode();
  if (s.route(ack)) s.endofrecord(1);
}

int ScheddFixture::sendMadeReservation(int port, const ZqMakeReservationParms& request) {
  auto* r = new Reservation;
  // This reference is held across the whole exchange and given back at the end, whichever step
  // failed.
  r->get_ref("sendMadeReservation");
  r->id = request.reservationId();
  r->number = request.rid;
  r->scheddHost = request.scheddHost;
  r->owner = request.owner;
  r->startTime = request.startTime;
  r->duration = request.duration;
  int answer = -100;
  if (SocketConnection* c = connectTcp(port)) {
    ZqStream s(c);
    s.setTimeout(20);
    Element* e = r;
    if (sendHeader(s, 124, true)) {
      s.encode();
      if (Element::route_element(s, e) && s.endofrecord(1)) {
        s.decode();
        // A failed decode puts -100 back, so a partly read value is not taken for the daemon's
        // answer.
        if (!s.route(answer)) answer = -100;
      }
    }
  }
  r->rel_ref("sendMadeReservation");
  return answer;
}

// The status port is picked anew on each call, so two calls can give different texts; conf holds
// the one the daemon was started with.
std::string ScheddFixture::config(const std::string& extra) const {
  const std::string cm = std::to_string(negotiator->port());
  return "SPOOL = " + spool + "\nADMIN_FILE = " + admin +
         "\nSCHEDD_STREAM_PORT = " + std::to_string(port) +
         "\nSCHEDD_STATUS_PORT = " + std::to_string(freePort()) +
         "\nCENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " + cm +
         "\nNEGOTIATOR_COLLECTOR_PORT = " + cm +
         "\nZORQ_USERID = root\nSCHEDD_INTERVAL = 3600\nSCHEDD_DEBUG = " + debug + "\n" + extra;
}

bool ScheddFixture::launchOnce(const std::string& extra) {
  conf = config(extra);
  daemon = std::make_unique<DaemonProcess>(
      "schedd/Zorq_schedd", cluster.writeConfig(conf),
      std::vector<std::string>{"-f", "-c", cluster.comm()},
      cluster.dir() + "/schedd" + std::to_string(++runs) + ".out");
  if (!daemon->start()) return false;
  // The wait also ends when the daemon exits, so the second listening() decides the result.
  return within(20, [&] { return listening(port) || !daemon->running(); }) && listening(port);
}

bool ScheddFixture::launch(const std::string& extra, const std::function<void()>& before_each) {
  for (int tries = 0;; ++tries) {
    if (before_each) before_each();
    if (launchOnce(extra)) return true;
    // Tries 0 to 3 allow at most four starts, and only a port conflict in the daemon's output
    // earns another.
    if (tries >= 3 || !daemon ||
        daemon->output().find("Address already in use") == std::string::npos)
      return false;
    daemon.reset();
    port = freePort();
  }
}

bool ScheddFixture::launchOnDisk(PowerLossDisk& disk, long kill_at, long stop_at) {
  // Resetting and arming inside before_each gives a retry a fresh disk too, not one the failed
  // start wrote to.
  const bool up = launch("", [&] {
    disk.reset();
    disk.arm(kill_at, stop_at);
  });
  disk.disarm();
  return up;
}

size_t ScheddFixture::startupSyncs(PowerLossDisk& disk) {
  if (!launchOnDisk(disk)) return 0;
  // Counted before stop(), so syncs made while shutting down stay out; 0 also means the launch
  // failed.
  const size_t n = disk.syncs().size();
  stop();
  return n;
}

void ScheddFixture::start(const std::string& extra) {
  // The result is dropped because the assertions below report a failed start.
  launch(extra);
  ASSERT_TRUE(daemon->waitOutput("ZORQ_SCHEDD STARTING UP", 20));
  ASSERT_TRUE(within(20, [&] { return listening(port); }));
}

void ScheddFixture::stop() {
  ASSERT_TRUE(daemon->signal(SIGTERM));
  // Any exit status passes; death by a signal fails.
  ASSERT_TRUE(WIFEXITED(daemon->waitExit(20)));
}

}  // namespace zqtest
