/*
 * Receives fair-share tables from job queue daemons, answers queries of the cluster's table, and
 * saves, restores or resets that table on an administrator's order. All of these meet in one
 * shared table, reached through globalTable(). Queries and orders go ahead only for an
 * administrator, under the backfill scheduler and with fair share on. A restore runs in two
 * stages: restoreOrReset reads the file, empties the shared table and queues one order for each
 * daemon that is up; the outbound transaction then files the restored records in the shared table
 * once its daemon has answered 0.
 */
#include "cm/trans/FairShareCommands.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "cm/daemon/cm.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmModel.h"
#include "lib/model/AdminParms.h"
#include "lib/model/FairShare.h"
#include "lib/model/QueryParms.h"
#include "lib/model/ZqCluster.h"
#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "zqapi/identity/SenderClass.h"
#include "zqapi/log/Debug.h"

namespace {

constexpr long kTableNameSpec = 108001;

// Null as long as cm::thecm is unset, so callers must test the result: a query then answers 0
// entries and a save fails with FS_CANT_WRITE_FILE.
cmFairShareHashtable* globalTable() { return cm::thecm ? cm::thecm->fair_share_table : nullptr; }

bool backfill() { return cmModel::the().scheduler_type == ZqCluster::SCHED_BACKFILL; }

const char* schedulerName() {
  switch (cmModel::the().scheduler_type) {
    case ZqCluster::SCHED_BACKFILL: return "BACKFILL";
    case ZqCluster::SCHED_API: return "API";
    case ZqCluster::SCHED_GANG: return "GANG";
    default: return "ZQ_DEFAULT";
  }
}

// Narrows a 64-bit time to the int that goes on the wire by holding it at the nearest limit
// instead of wrapping: 3000000000 becomes 2147483647.
int clamp32(int64_t t) { return t > INT_MAX ? INT_MAX : (t < INT_MIN ? INT_MIN : static_cast<int>(t)); }

// The table name's routing traces.
void routedName(int ok, const char* who) {
  if (ok)
    dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", kTableNameSpec, who);
  else
    dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             "table_name", kTableNameSpec, who);
}

const char* yes(int on) { return on ? "true" : "false"; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// 153

SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() {
  // The table stays this object's to the end, even after receiveNewData has been given the
  // pointer, so that call must neither delete it nor keep it.
  if (table_ != nullptr) delete table_;
}

// Reads one table, acknowledges it, and only then merges it, so the sender's answer does not wait
// for the merge.
void SendFairShareDataInboundTransaction::do_command() {
  static const char* const fn = "virtual void SendFairShareDataInboundTransaction::do_command()";
  static const char* const who = "SendFairShareDataInboundTransaction";
  // Filed under the machine the transport proved, never under a name the request carries.
  const ProvenIdentity& id = identity();
  machine_name_ = id.machine ? id.machine->name() : id.host;
  dprintfx(D_ENTRY | D_ALWAYS, "@@@ sendFairShareData machine %s\n", machine_name_.data());
  // A failed read below overrides this value, so the sender gets -1 even while fair share is off.
  int reply = FairShare::isOn.load() ? FairShare::fair_share_interval.load() : 0;
  ZqStream& s = stream();
  s.decode();
  string name;
  const int named = s.route(name);
  routedName(named, fn);
  // The prefix goes only into the local table's name, which the log lines show; the test for a
  // whole table further down uses the name as it was received.
  string table_name = "CM::";
  table_name += name;
  // Made even when the name could not be read, because the messages below take the table's name
  // from it.
  table_ = new FairShareHashtable(table_name.data());
  // Without a name the records are not read at all; MAX_RECORDS bounds what one sender can make
  // the negotiator hold.
  const int read = named && table_->routeFastPath(s, who, MAX_RECORDS);
  if (!read) {
    reply = -1;
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", fn,
             table_->name().data(), machine_name_.data());
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", fn, reply, machine_name_.data());
  s.encode();
  status = s.route(reply) && s.endofrecord(1);
  // The reply cannot serve for this test: after a failed read it is -1 whether fair share is on or
  // off.
  if (!FairShare::isOn.load()) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n",
             fn, table_->name().data(), machine_name_.data());
    return;
  }
  // Only whole records were kept by the decoding: what a failed read left is merged too.
  cmFairShareHashtable* global = globalTable();
  if (global == nullptr) return;
  // The sender's table name chooses the kind of merge: the name SCHEDD_TABLE_NAME marks a daemon's
  // full table, which replaces its earlier contribution, and any other name marks an increment
  // that is added to it.
  const bool whole = strcmpx(name.data(), FairShare::SCHEDD_TABLE_NAME) == 0;
  global->receiveNewData(machine_name_, table_, who,
                         whole ? cmFairShareData::REPLACE : cmFairShareData::ADD);
}

// ---------------------------------------------------------------------------------------------
// 154

void QueryFairShareInboundTransaction::do_command() {
  static const char* const fn = "QueryFairShareCmd";
  const ProvenIdentity& id = identity();
  dprintfx(D_FAIRSHARE | D_FULLDEBUG, "FAIRSHARE: Got QueryFairShareCmd from %s\n",
           id.host.length() ? id.host.data() : "an unknown host");
  dprintfx(D_ENTRY, "@@@ QueryFairShare\n");
  QueryParms parms;
  // The result is only kept here, not acted on, so that the sender's rights are judged before a
  // damaged request is reported.
  const int decoded = decode_request(parms);
  const int proven = take_proven_user("QueryFairShare");
  ZqStream& s = stream();
  s.setRouteFlag(0x38000000 | 154);
  s.encode();
  const int admin = proven && isAdministrator();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isZQadmin=%s, securityId=%s\n",
           userName().data(), yes(admin), userName().data());
  int entries = 0;
  std::vector<cmFairShareHashtable::Entry> got;
  // The tests run from rights to scheduler to switch to transmission, and the first that fails
  // sets the answer. A sender who is no administrator thus learns nothing about the configuration,
  // and a damaged request is reported only when everything else would have allowed it.
  if (!admin) {
    entries = FS_NO_PERMISSION;
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Zorqen administrator.\n",
             userName().length() ? userName().data() : "the sender");
  } else if (!backfill()) {
    entries = FS_NOT_SUPPORTED;
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
  } else if (!FairShare::isOn.load()) {
    entries = FS_NOT_ENABLED;
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
  } else if (!decoded) {
    entries = FS_CANT_TRANSMIT;
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_CANT_TRANSMIT: Cannot receive the query.\n");
  } else if (cmFairShareHashtable* table = globalTable()) {
    if (parms.flags & QueryParms::QUERY_ALL) {
      dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
      got = table->getQueryData();
    } else {
      // Stands in for a list whose flag is not set, so names sent without their flag are ignored:
      // with QUERY_USER alone, the group names of the request have no effect.
      Vector<string> none(0, 5);
      const bool users = parms.flags & QueryParms::QUERY_USER;
      const bool groups = parms.flags & QueryParms::QUERY_GROUP;
      if (users)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n",
                 parms.users.size());
      if (groups)
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n",
                 parms.groups.size());
      got = table->getQueryData(users ? parms.users : none, groups ? parms.groups : none);
    }
    // Zero is a valid answer: the reply then carries the times, the shares and five empty lists.
    entries = static_cast<int>(got.size());
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n", entries);
  // The reply stops at the first element that cannot go out, without its ending integer.
  auto sent = [&](int ok, const char* what) {
    if (ok)
      dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s has been sent\n", what);
    else
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", what);
    return ok;
  };
  // Stays 0 on each early return below, which marks the reply as failed.
  status = 0;
  if (!sent(s.route(entries), "number_of_entries")) return;
  // A negative count is one of the FS_ codes. It is the whole body of the reply, and only the
  // ending integer follows it.
  if (entries >= 0) {
    int now = clamp32(Clock::current()->wall_s());
    int total = FairShare::fair_share_total_shares.load();
    int interval = FairShare::fair_share_interval.load();
    // The entries go out as five parallel lists, not as records: index 2 in each list belongs to
    // the third entry. Every loop pass must therefore insert into all five.
    Vector<string> names(0, 5);
    Vector<int> types(0, 5), allocated(0, 5), used(0, 5), used_gx(0, 5);
    for (const auto& e : got) {
      names.insert(e.name);
      types.insert(e.type);
      allocated.insert(e.allocated);
      used.insert(e.used);
      used_gx.insert(e.used_gx);
    }
    // The order of these calls is the order on the wire, and the reader must take the values in
    // the same order; the chain stops at the first one that fails.
    if (!sent(s.route(now), "current_time") || !sent(s.route(total), "fair_share_total_shares") ||
        !sent(s.route(interval), "fair_share_interval") || !sent(names.route(s), "entry_names") ||
        !sent(types.route(s), "entry_types") || !sent(allocated.route(s), "allocated_shares") ||
        !sent(used.route(s), "used_shares") || !sent(used_gx.route(s), "used_gx_shares"))
      return;
  }
  status = send_ending_integer();
  s.setRouteFlag(0);
  (void)fn;
}

// ---------------------------------------------------------------------------------------------
// 155 from a tool

void FairShareOrderInboundTransaction::do_command() {
  static const char* const fn = "FairShareOrderCmd";
  dprintfx(D_ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
  dprintfx(D_ENTRY, "@@@ FairShareOrder\n");
  ZqFairShareParms parms;
  // As in the query, a failed decoding is remembered and reported only after the tests of rights,
  // scheduler and switch.
  const int decoded = decode_request(parms);
  // Being listed as an administrator counts only for a user whose identity was proven first;
  // without that proof isAdministrator is not even asked.
  const int admin = take_proven_user("FairShareOrder") && isAdministrator();
  dprintfx(D_ALWAYS, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isZQadmin=%s, securityId=%s\n",
           userName().data(), yes(admin), userName().data());
  if (!admin) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Zorqen administrator.\n",
             userName().length() ? userName().data() : "the sender");
    reply(FS_NO_PERMISSION);
    return;
  }
  if (!backfill()) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not "
             "support the %s scheduler.\n",
             schedulerName());
    reply(FS_NOT_SUPPORTED);
    return;
  }
  if (!FairShare::isOn.load()) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned on.\n");
    reply(FS_NOT_ENABLED);
    return;
  }
  if (!decoded) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
    reply(FS_CANT_TRANSMIT);
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: operation=%d savedir=%s savefile=%s\n", fn, parms.operation,
           parms.savedir.data(), parms.savefile.data());
  if (parms.operation == ZqFairShareParms::FS_SAVE) {
    reply(save(parms.savedir, parms.savefile));
    return;
  }
  // An operation that is neither save nor restore is answered with FS_OK and changes nothing.
  if (parms.operation != ZqFairShareParms::FS_RESTORE) {
    reply(FS_OK);
    return;
  }
  // Reset has no operation code of its own here: it is an FS_RESTORE whose savefile is empty.
  reply(restoreOrReset(parms.savefile));
}

// Checks that both names are present and leaves all checks of the path itself to
// saveFairShareFile, whose reason goes to the log while the requester gets only the return code.
int FairShareOrderInboundTransaction::save(const string& dir, const string& file) {
  cmFairShareHashtable* table = globalTable();
  if (dir.length() == 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
    return FS_CANT_WRITE_FILE;
  }
  if (file.length() == 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
    return FS_CANT_WRITE_FILE;
  }
  if (table == nullptr) return FS_CANT_WRITE_FILE;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n", file.data());
  string why;
  if (saveFairShareFile(*table, dir, file, why) != 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s: %s\n",
             file.data(), why.data());
    return FS_CANT_WRITE_FILE;
  }
  return FS_OK;
}

// Does everything that can fail before it changes anything: it sorts the daemons, then opens and
// reads the file, and only then clears the shared table and queues the orders. An error return
// therefore leaves the table as it was. FS_OK means that the orders are queued, not that the
// daemons have carried them out.
int FairShareOrderInboundTransaction::restoreOrReset(const string& file) {
  static const char* const fn = "int FairShareOrderInboundTransaction::restoreOrReset(const string&)";
  cmFairShareHashtable* table = globalTable();
  if (table == nullptr) return FS_OK;
  std::vector<cmMachine*> up;
  Vector<string> down(0, 5);
  checkSchedds(*table, up, down);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", fn,
           static_cast<int>(up.size()), down.size());
  // One daemon that is down is enough to refuse: with two up and one down the answer is
  // FS_SCHEDD_DOWN and neither of the two gets an order. A contributor for which no machine is
  // found is in neither list and does not block the request.
  if (down.size() > 0) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The "
             "request can't be processed.\n",
             down.size());
    return FS_SCHEDD_DOWN;
  }
  if (up.empty()) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. "
             "The request can't be processed.\n");
    return FS_OK;
  }
  // Stays null for a reset, and that is how the loop at the end tells the two cases apart.
  FairShareHashtable* restored = nullptr;
  if (file.length() == 0) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
  } else {
    // Only a regular file, never through a link: the negotiator reads as root.
    const int fd = open(file.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK in the open above matters for a FIFO, which would otherwise block the negotiator
    // until a writer came, before its type could be checked.
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // Only a failed open has an errno worth reporting; a directory or a device opens without
      // error and is reported as EINVAL.
      const int err = fd < 0 ? errno : EINVAL;
      if (fd >= 0) close(fd);
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, errno=%d\n",
               file.data(), err);
      return FS_CANT_READ_FILE;
    }
    // From here the stream owns the descriptor and fclose closes both; only when fdopen fails must
    // the descriptor be closed by hand.
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
      close(fd);
      return FS_CANT_READ_FILE;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n", file.data());
    string name = "FairShareHashtableWithDataRestoredFrom";
    name += file;
    // The table returned is owned by this method until the loop below hands it to the first order.
    // No return lies between the null test and that loop, and the list of daemons is known not to
    // be empty, so the table always finds an owner.
    restored = cmFairShareHashtable::restoreFromFile(f, name, Clock::current()->wall_s());
    fclose(f);
    if (restored == nullptr) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
               file.data());
      return FS_CANT_READ_FILE;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n");
  }
  // For a restore the shared table now stays empty of the restored records until the daemon that
  // receives them has acknowledged the order.
  table->clear(fn);
  for (size_t i = 0; i < up.size(); ++i) {
    // Only one daemon may take the records, or they would count once for each daemon. With three
    // daemons up, the first gets RESTORE with the table and the other two get RESET with null.
    const bool restore = restored != nullptr && i == 0;
    auto* order = new FairShareOrderOutboundTransaction(restore ? FairShare::RESTORE : FairShare::RESET,
                                                        restore ? restored : nullptr);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order has been sent to Schedd %s\n", fn,
             restore ? "RESTORE" : "RESET", up[i]->name().data());
    cmModel::the().queue_to_schedd(up[i], order);
  }
  return FS_OK;
}

// ---------------------------------------------------------------------------------------------
// 155 to a job queue daemon

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int order, FairShareHashtable* table)
    : OutboundTransAction(155, SOCKET_STREAM), order_(order), table_(table) {}

// For a RESET the pointer is null and the delete does nothing. For a RESTORE the table must live
// this long, because it is used again after the answer.
FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() { delete table_; }

// Sends the order, for a RESTORE also the table, then waits for one integer. The status stays 0 on
// each way out before the answer has been read whole.
void FairShareOrderOutboundTransaction::do_command() {
  static const char* const fn = "virtual void FairShareOrderOutboundTransaction::do_command()";
  const char* order = order_ == FairShare::RESTORE ? "RESTORE" : "RESET";
  // Besides naming the daemon in the log, this is the key under which a restored table is filed as
  // that daemon's contribution.
  const string machine = peerMachine() ? peerMachine()->name() : string("");
  ZqStream* s = transactionStream();
  status = 0;
  if (s == nullptr) return;
  s->encode();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", fn, order, machine.data());
  if (!s->route(order_)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", fn,
             order, machine.data());
    return;
  }
  if (order_ == FairShare::RESTORE) {
    string name = table_ ? table_->name() : string("");
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", fn, name.data(), machine.data());
    const int named = s->route(name);
    routedName(named, fn);
    // The table is the order's alone: no lock to take.
    if (!named || table_ == nullptr || !table_->routeFastPath(*s, fn)) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", fn,
               name.data(), machine.data());
      return;
    }
  }
  // Closes the record for both kinds of order; the stream may be turned round to decode only after
  // that, since the daemon answers a complete record.
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", fn, machine.data());
    return;
  }
  s->decode();
  int ack = -1;
  // The answer counts only when the rest of its record could be skipped too.
  if (!s->route(ack) || !s->skiprecord()) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", fn, machine.data());
    return;
  }
  // Answered: the order is not sent again, whatever the answer.
  status = 1;
  // Any other answer is a refusal: the order is finished all the same, and the shared table does
  // not receive the restored records.
  if (ack != 0) return;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order received by Schedd %s.\n", fn, order, machine.data());
  // Filing waits for the daemon's 0 so that the negotiator does not count records which the daemon
  // has not taken. A RESET has nothing to file, since restoreOrReset already cleared the table.
  if (order_ == FairShare::RESTORE)
    if (cmFairShareHashtable* global = globalTable())
      global->receiveNewData(machine, table_, "FairShareOrderOutboundTransaction", cmFairShareData::REPLACE);
}

// ---------------------------------------------------------------------------------------------

int checkSchedds(cmFairShareHashtable& table, std::vector<cmMachine*>& up, Vector<string>& down) {
  static const char* const fn = "int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, Vector<string>&)";
  // Both lists are emptied first, so what the caller had in them is lost and the result describes
  // this call alone.
  up.clear();
  down.clear();
  for (const auto& [name, when] : table.contributingSchedds()) {
    // Stays an empty string when the time cannot be converted, so the log line below is still
    // valid.
    char text[64] = "";
    struct tm parts;
    const time_t t = static_cast<time_t>(when);
    if (localtime_r(&t, &parts)) strftime(text, sizeof text, "%c", &parts);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", fn, name.data(), text);
    lock_read(Machine::MachineSync, fn, "MachineSync");
    // The cast also gives null for a machine that is not a cmMachine, which is then treated like
    // an unknown name.
    auto* m = dynamic_cast<cmMachine*>(Machine::find_machine(name.data()));
    lock_release(Machine::MachineSync, fn, "MachineSync");
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", fn, name.data());
      continue;
    }
    m->readLock(fn);
    // Only SCHEDD_AVAIL counts as up; every other state puts the machine among those that are
    // down. Both values are copied under the machine's lock, so the logging can be done after its
    // release.
    const bool isUp = m->schedd_state == ZqMachine::SCHEDD_AVAIL;
    const int state = m->schedd_state;
    m->unlock(fn);
    if (isUp) {
      up.push_back(m);
      dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", fn, name.data());
    } else {
      down.insert(name);
      dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down (state %d).\n", fn, name.data(), state);
    }
  }
  return down.size();
}

namespace {

std::atomic<unsigned> saveSerial{0};

// The directory text without the slashes at its end ("/" stays).
std::string trimmed(const char* dir) {
  // Lets two spellings of one directory compare equal: "/var/fs/" and "/var/fs//" both become
  // "/var/fs". The size test keeps "/" from becoming empty.
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

}  // namespace

// Works in stages: check the names, open and check the directory, write a temporary file, give it
// the final name, sync the directory. After the open, each step works relative to that descriptor,
// so the directory that was checked is the one written to even if its path is changed meanwhile.
int saveFairShareFile(cmFairShareHashtable& table, const string& dir, const string& file, string& why) {
  const std::string d = trimmed(dir.data());
  const std::string path = file.data();
  // The file must be named directly inside the directory the administrator named.
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? "" : path.substr(slash + 1);
  // The slash is kept in the part handed to trimmed so that a file directly under the root has the
  // parent "/" and not an empty one.
  const std::string parent = slash == std::string::npos ? "" : trimmed(path.substr(0, slash + 1).c_str());
  // The directory must be absolute and the file's parent must match it as text: with "/var/fs",
  // the file "/var/fs/a" passes, while "/var/fs/x/a" and "/var/fs/../a" are refused.
  if (d.empty() || d[0] != '/' || parent != d || base.empty() || base == "." || base == "..") {
    why = "the file is not named inside the save directory";
    return -1;
  }
  const int dfd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (dfd < 0 || fstat(dfd, &st) != 0) {
    // The text is built before the close, which could change errno.
    why = string("the save directory cannot be opened: ") + strerror(errno);
    if (dfd >= 0) close(dfd);
    return -1;
  }
  // Anyone else with write access could swap names in the directory during the save. Mode 0755
  // passes; 0775 is refused for its group write bit.
  if (!is_daemon_user(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = "the save directory may be written by others than root and the daemon user";
    close(dfd);
    return -1;
  }
  struct stat there;
  // Only a clear ENOENT lets the save go on; an existing name, a dangling link and any other error
  // all refuse it. This is an early answer only: a name that appears later is caught when the
  // temporary file is renamed.
  if (fstatat(dfd, base.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    why = "the file exists already";
    close(dfd);
    return -1;
  }
  // The process id and the counter keep the temporary names of simultaneous saves apart: for base
  // "fs.dat", process 812 and its second save the name is ".fs.dat.tmp.812.2". O_EXCL in the open
  // below refuses a leftover of the same name.
  const std::string temp = "." + base + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++saveSerial);
  const int fd = openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = string("no file can be made there: ") + strerror(errno);
    close(dfd);
    return -1;
  }
  // The mode given to openat is reduced by the umask; fchmod sets it exactly. From here rc holds
  // the first error and the later steps run only while it is 0.
  int rc = fchmod(fd, 0600) == 0 ? 0 : errno;
  FILE* f = rc == 0 ? fdopen(fd, "w") : nullptr;
  if (rc == 0) rc = f ? table.saveToFile(f) : errno;
  // fflush must come before fsync, which can only sync what has already left the stream's buffer.
  // EIO stands in when errno is 0, so that a failure never looks like success.
  if (f && rc == 0 && (fflush(f) != 0 || fsync(fd) != 0)) rc = errno ? errno : EIO;
  // Closing is needed on every path: fclose closes the descriptor too, and without a stream the
  // descriptor is closed directly. An error of fclose counts only when nothing failed earlier.
  if (f ? fclose(f) != 0 && rc == 0 : close(fd) != 0) rc = errno ? errno : EIO;
  // Only a file that was written, synced and closed without error gets the final name, so a reader
  // never finds a partial one under it.
  if (rc == 0 && renameat2(dfd, temp.c_str(), dfd, base.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the exchange flag: a link made to the new name fails the same way
    // when the name exists.
    if (errno == EINVAL && linkat(dfd, temp.c_str(), dfd, base.c_str(), 0) == 0)
      unlinkat(dfd, temp.c_str(), 0);
    else
      rc = errno ? errno : EIO;
  }
  if (rc != 0) {
    // The error was saved in rc, so this cleanup cannot spoil the message that follows.
    unlinkat(dfd, temp.c_str(), 0);
    why = string("the file cannot be written: ") + strerror(rc);
    close(dfd);
    return -1;
  }
  // The new name is durable only once the directory itself is synced. If that fails, the finished
  // file is removed again, so that a failed save does not leave a file under the final name.
  if (fsync(dfd) != 0) {
    why = string("the directory cannot be synced: ") + strerror(errno);
    unlinkat(dfd, base.c_str(), 0);
    close(dfd);
    return -1;
  }
  close(dfd);
  return 0;
}
