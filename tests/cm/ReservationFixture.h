#pragma once
// The cluster of the reservation request tests, in process on the placement fixture and the
// fake clock: four execute machines m1-m4, user and group stanzas with reservation limits,
// "opadmin" the administrator, the orders to job queue daemons caught, and make requests
// relayed as this machine's job queue daemon relays them.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/reservation/ReservationQueues.h"
#include "cm/reservation/cmReservation.h"
#include "cm/trans/Reservations.h"
#include "lib/model/ReservationParms.h"
#include "lib/model/ZqCluster.h"
#include "tests/cm/MemoryTransport.h"
#include "tests/cm/PlacementFixture.h"

namespace zqtest_reservations {

using zqtest::PlacementFixture;
using P = ZqReservationParms;

constexpr const char* kStanzas =
    "default: type = class\n\tmaxjobs = 100\n"
    "small: type = class\n"
    "default: type = user\n\tmaxjobs = 100\n\tmax_reservations = 10\n"
    "capped: type = user\n\tmax_reservations = 0\n"
    "shorty: type = user\n\tmax_reservation_duration = 300\n"
    "nores: type = user\n\tmax_reservations = -1\n"
    "monthly: type = user\n\tmax_reservation_expiration = 2592000\n"
    "default: type = group\n\tmaxjobs = 100\n\tmax_reservations = 10\n"
    "full: type = group\n\tmax_reservations = 0\n"
    "nogroup: type = group\n\tmax_reservations = -1\n"
    "forever: type = group\n\tmax_reservation_expiration = -1\n"
    "default: type = machine\n"
    "localhost: type = machine\n";

class MakeReservation : public PlacementFixture {
 protected:
  static void SetUpTestSuite() {
    QueuesFixture::cluster = new zqtest::TestCluster;
    startd = new zqtest::FakeStartd;
    const std::string admin = QueuesFixture::cluster->writeFile("Zorq_admin", kStanzas);
    const std::string conf = QueuesFixture::cluster->writeConfig(
        "ADMIN_FILE = " + admin + "\nZORQ_ADMIN = opadmin\n" + "STARTD_STREAM_PORT = " +
        std::to_string(startd->port()) + "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(zqtest::freePort()) + "\n");
    ZqConfigSources src;
    src.config_file = conf.c_str();
    loaded = ZqConfig::load("test_cm_makereservation", &src);
  }

  void SetUp() override {
    PlacementFixture::SetUp();
    cmModel::the().scheduler_type = ZqCluster::SCHED_BACKFILL;
    q = &daemon->reservation_queues;
    q->setup_time = 60;
    q->remove_delay = 120;
    q->min_advance_minutes = 0;
    q->max_reservations = -1;
    q->priority_high = false;
    cmModel::the().queue_to_schedd = [this](cmMachine*, OutboundTransAction* tx) {
      tx->get_ref("test");
      std::lock_guard<std::mutex> g(orders_m);
      orders.push_back(tx);
      return 1;
    };
    savedGroups = Reservation::groupsOfUser;
    Reservation::groupsOfUser = [](const char* user) {
      Vector<string> out(0, 5);
      const std::string u = user;
      for (const char* g : {"staff", "full", "nogroup", "forever"}) out.insert(string(g));
      if (u == "bob") out.clear(), out.insert(string("crew"));
      return out;
    };
    for (const char* name : {"m1", "m2", "m3", "m4"}) {
      cmMachine* m = exec(name);
      m->machprio = 10;
      daemon->server_path.insert(m);
      ms.push_back(m);
    }
  }
  void TearDown() override {
    q->stop();
    for (OutboundTransAction* tx : orders) tx->rel_ref("test");
    orders.clear();
    std::vector<cmReservation*> all;
    daemon->global_reservation_path.scan(
        [](cmReservation* r, void* v, void*) {
          r->get_ref("test");
          static_cast<std::vector<cmReservation*>*>(v)->push_back(r);
        },
        &all, nullptr);
    for (cmReservation* r : all) {
      string key = r->id;
      daemon->global_reservation_path.dequeue(&key);
      r->removeAllMachines();
      r->rel_ref("test");
    }
    for (cmMachine* m : ms) daemon->server_path.remove(m);
    ms.clear();
    Reservation::groupsOfUser = savedGroups;
    cmModel::the().queue_to_schedd = [](cmMachine* m, OutboundTransAction* tx) { return m ? m->queueSchedd(tx) : 0; };
    PlacementFixture::TearDown();
  }

  // A request of alice (group staff) for two machines an hour ahead for ten minutes.
  ZqMakeReservationParms* request() {
    auto* p = new ZqMakeReservationParms;
    p->get_ref("test");
    held.push_back(p);
    p->scheddHost = "localhost";
    p->submitHost = "localhost";
    p->owner = "alice";
    p->group = "staff";
    p->rid = ++rid;
    p->startTime = kNow + 3600;
    p->duration = 600;
    p->reservationType = P::RESERVATION_BY_NODE;
    p->nodeCount = 2;
    return p;
  }
  void TearDownHeld() {
    for (auto* p : held) p->rel_ref("test");
    held.clear();
  }
  ~MakeReservation() override { TearDownHeld(); }

  // The answer of 123 relayed by the job queue daemon of from (this machine by default).
  int make(ZqMakeReservationParms* p, Machine* from = nullptr, uid_t uid = 0) {
    if (from == nullptr) from = local;
    std::vector<char> in = zqtest::records([&](ZqStream& o) {
      Element* e = p;
      Element::route_element(o, e);
    });
    return zqtest::answerOf(zqtest::runInbound<MakeReservationInboundTransaction>(
        123, in, zqtest::provenSender(from, uid), from));
  }
  cmReservation* find(const std::string& id) {
    string key = id.c_str();
    cmReservation* r = daemon->global_reservation_path.find(&key);
    if (r) r->rel_ref("BTreeManager::find");
    return r;
  }
  // Takes a reservation out again (cancelled, its machines freed, off the tree), so that the
  // next case finds every machine free.
  void drop(const std::string& id) {
    cmReservation* r = find(id);
    if (r == nullptr) return;
    lock();
    if (r->state != RESERVATION_CANCEL && r->state != RESERVATION_COMPLETE) q->cancel(r);
    unlock();
    string key = r->id;
    r->removeAllMachines();
    daemon->global_reservation_path.dequeue(&key);
  }
  static std::string names(const Reservation* r) {
    std::string out;
    for (int i = 0; i < r->machines.size(); ++i) out += std::string(i ? " " : "") + r->machines[i].data();
    return out;
  }
  // What a refusal must leave as it was: the reservations, the counts and the orders.
  std::string snapshot() {
    std::string out;
    daemon->global_reservation_path.scan(
        [](cmReservation* r, void* v, void*) { *static_cast<std::string*>(v) += std::string(r->id.data()) + ";"; },
        &out, nullptr);
    out += " total=" + std::to_string(cmReservation::cur_total_reservations);
    out += " alice=" + std::to_string(cmModel::the().do_get_user("alice")->reservation_count);
    out += " staff=" + std::to_string(cmModel::the().do_get_group("staff")->reservation_count);
    out += " orders=" + std::to_string(orders.size());
    out += " setup=" + std::to_string(q->setup_queue.count());
    return out;
  }
  // The orders caught so far, by number.
  std::vector<int> numbers() {
    std::lock_guard<std::mutex> g(orders_m);
    std::vector<int> out;
    for (OutboundTransAction* tx : orders) out.push_back(tx->number());
    return out;
  }


 public:
  // What the cases of a table change.
  ReservationQueues* q = nullptr;
  std::vector<cmMachine*> ms;
  std::mutex orders_m;
  std::vector<OutboundTransAction*> orders;
  std::vector<ZqMakeReservationParms*> held;
  Vector<string> (*savedGroups)(const char*) = nullptr;
  int rid = 0;
};

}  // namespace zqtest_reservations
