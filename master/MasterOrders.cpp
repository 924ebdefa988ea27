// Orders of the administrator's control commands to the daemons of this machine: drain,
// resume, suspend, flush, class drain and resume, accounting event, dump logs, and the
// switches of logging, log saving and accounting.
#include "lib/model/AdminParms.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "master/ControlCommands.h"
#include "master/Master.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/LogFile.h"
#include "zqapi/log/Printer.h"

namespace {

struct Order {
  int number;
  CtlParms* request;
};

OutboundTransAction* makeOrder(void* a) {
  auto* o = static_cast<Order*>(a);
  return new MasterOrder(o->number, o->request);
}

struct Switch {
  int number;
  int on;
};

OutboundTransAction* makeSwitch(void* a) {
  auto* s = static_cast<Switch*>(a);
  return new BinaryControlCommand(s->number, s->on, 3);
}

const int kStartd[] = {Master::STARTD};
const int kSchedd[] = {Master::SCHEDD};
const int kStartdSchedd[] = {Master::STARTD, Master::SCHEDD};
const int kAll[] = {Master::STARTD, Master::SCHEDD, Master::CM};
const int kDumpOrder[] = {Master::CM, Master::SCHEDD, Master::STARTD};

}  // namespace

MachineQueue* Master::localQueue(int kind) {
  std::lock_guard<std::mutex> g(queues_m_);
  MachineQueue*& q = kind == SCHEDD ? schedd_queue_ : startd_queue_;
  if (q == nullptr) {
    ZqSettings* c = ZqConfig::this_cluster;
    const int port = kind == SCHEDD ? (c ? c->get_int("SCHEDD_STREAM_PORT", 9605, 1, 65535) : 9605)
                                    : (c ? c->get_int("STARTD_STREAM_PORT", 9611, 1, 65535) : 9611);
    q = new MachineStreamQueue(nullptr, port);
  }
  return q;
}

void Master::sendToDaemons(const char* fn, const int* kinds, int count,
                           OutboundTransAction* (*make)(void*), void* arg) {
  lock_read(daemon_list_lock, fn, "daemon_list_lock");
  for (int i = 0; i < count; ++i) {
    const int kind = kinds[i];
    if (daemon_list[kind] == nullptr) continue;
    OutboundTransAction* tx = make(arg);
    if (kind == CM)
      queueNegotiator(tx);
    else
      localQueue(kind)->enQueue(tx, localMachine());
  }
  lock_release(daemon_list_lock, fn, "daemon_list_lock");
}

void Master::sendDrainCommand(int which) {
  if (no_daemons || which < 1 || which > 3) return;
  Order o{45, nullptr};
  const int* kinds = which == 3 ? kStartdSchedd : which == 2 ? kStartd : kSchedd;
  sendToDaemons("void Master::sendDrainCommand(int)", kinds, which == 3 ? 2 : 1, makeOrder, &o);
}

void Master::sendResumeCommand(int which) {
  if (no_daemons || which < 1 || which > 3) return;
  Order o{46, nullptr};
  const int* kinds = which == 3 ? kStartdSchedd : which == 2 ? kStartd : kSchedd;
  sendToDaemons("void Master::sendResumeCommand(int)", kinds, which == 3 ? 2 : 1, makeOrder, &o);
}

void Master::sendSuspendCommand() {
  Order o{48, nullptr};
  sendToDaemons("void Master::sendSuspendCommand()", kStartd, 1, makeOrder, &o);
}

void Master::sendFlushCommand() {
  Order o{47, nullptr};
  sendToDaemons("void Master::sendFlushCommand()", kStartd, 1, makeOrder, &o);
}

namespace {

void classOrder(Master* m, int number, int which, CtlParms* request, const char* fn,
                const char* name, const char* verb) {
  request->get_ref(fn);
  if (request->words.size() == 0 || request->words[0].length() == 0) {
    dprintfx(D_ALWAYS, "Class list for %s is empty, not sending %s to StartD\n", name, name);
  } else if (which != 2) {
    dprintfx(D_FULLDEBUG, "Unknown destination for the %s command \n", verb);
  } else {
    Order o{number, request};
    static const int kinds[] = {Master::STARTD};
    m->sendToDaemons(fn, kinds, 1, makeOrder, &o);
  }
  request->rel_ref(fn);
}

}  // namespace

void Master::sendDrainClassCommand(int which, CtlParms* request) {
  classOrder(this, 85, which, request, "void Master::sendDrainClassCommand(int, CtlParms*)",
             "DrainClassCommand", "DRAINCLASS");
}

void Master::sendResumeClassCommand(int which, CtlParms* request) {
  classOrder(this, 86, which, request, "void Master::sendResumeClassCommand(int, CtlParms*)",
             "ResumeClassCommand", "RESUMECLASS");
}

void Master::sendAcctEventCommand(CtlParms* request) {
  static const char* const fn = "void Master::sendAcctEventCommand(CtlParms*)";
  request->get_ref(fn);
  Order o{61, request};
  sendToDaemons(fn, kStartd, 1, makeOrder, &o);
  request->rel_ref(fn);
}

void Master::sendDumplogsCommand() {
  static const char* const fn = "void Master::sendDumplogsCommand()";
  if (no_daemons) return;
  dump_log_buffer(fn);
  Order o{170, nullptr};
  sendToDaemons(fn, kDumpOrder, 3, makeOrder, &o);
}

int Master::enableLogs(int on) {
  Switch s{111, on};
  sendToDaemons("int Master::enableLogs(int)", kAll, 3, makeSwitch, &s);
  Printer* p = Printer::acquireDefPrinter();
  if (p == nullptr) return 1;
  const int printed = p->printing();
  if (printed && on == 0) {
    dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
    p->enablePrint(0);
  } else if (!printed && on != 0) {
    p->enablePrint(on);
    dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
  }
  p->rel_ref();
  return printed ? 1 : 0;
}

void Master::enableSavelogs(int on) {
  Switch s{112, on};
  sendToDaemons("void Master::enableSavelogs(int)", kAll, 3, makeSwitch, &s);
  if (ZqConfig::this_cluster == nullptr) return;
  dprintfx(D_ALWAYS, on == 0 ? "Request received to disable save logs\n"
                             : "Request received to resume save logs\n");
  savelogs_on_ = on != 0 ? 1 : 0;
}

void Master::enableAccounting(int on) {
  Switch s{113, on};
  sendToDaemons("void Master::enableAccounting(int)", kSchedd, 1, makeSwitch, &s);
}

void Master::enableReservationAccounting(int on) {
  Switch s{145, on};
  sendToDaemons("void Master::enableReservationAccounting(int)", kSchedd, 1, makeSwitch, &s);
}

namespace {

struct Reset {
  const string* host;
  int version;
};

OutboundTransAction* makeReset(void* a) {
  auto* r = static_cast<Reset*>(a);
  return new OutProtocolResetCommand(*r->host, r->version);
}

}  // namespace

void Master::reset_protocol(const string& host, int version) {
  static const int kinds[] = {Master::CM, Master::STARTD, Master::SCHEDD};
  Reset r{&host, version};
  sendToDaemons("void Master::reset_protocol(string&, int)", kinds, 3, makeReset, &r);
}
