/*
 * Keeps the negotiator's side of a reservation: its counts against owner, group and cluster, its
 * machines, and the texts of its mails. Building a record copies only the shared fields;
 * initializeCM then binds the other records to it and counts it, and uncount takes that back. The
 * machines are held as names, as a path of machine records and as a bitmap by index, and
 * addMachine and removeMachine keep the three in step under the record's write lock. The other
 * list methods work through those two, so they take the lock in short turns and do not hold it
 * across the calls. The mail methods compose and return a message without sending it.
 */
#include "cm/reservation/cmReservation.h"

#include "cm/grallix/cmGxPartition.h"

#include <ctime>

#include "cm/daemon/cm.h"
#include "cm/machine/ServerPath.h"
#include "cm/machine/cmMachine.h"
#include "cm/model/Compare.h"
#include "cm/model/GroupRec.h"
#include "cm/model/UserRec.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "zqapi/log/Debug.h"

// Unsigned, so uncount tests it for zero before subtracting; going below zero would wrap to a huge
// total.
unsigned cmReservation::cur_total_reservations = 0;

namespace {

constexpr uint64_t kRes = D_RES_TRACE;
constexpr int kSet = 53;

// The counts may lack an owner or group record; an empty name then stands in, so that the trace
// always has a string to print.
const char* nameOr(const OwnerRec* r) { return r ? r->name : ""; }

// Index of the first name that Machine::nameCompare finds equal, or -1. The callers hold the write
// lock, so the index is still good when they insert or remove by it.
int nameIndex(const Vector<string>& names, const string& name) {
  for (int i = 0; i < names.size(); ++i)
    if (Machine::nameCompare(names[i].data(), name.data()) == 0) return i;
  return -1;
}

// Null both for a name the machine list does not have and for a machine record that is not a
// cmMachine.
cmMachine* lookUp(const string& name) { return dynamic_cast<cmMachine*>(Machine::find_machine(name.data())); }

// Local time ending in a newline, as ctime writes it: 0 gives "Thu Jan  1 00:00:00 1970" and a
// newline where local time is UTC. The text is empty when the time cannot be converted.
// setupErrorMail counts on the newline, as its message goes straight on after the time.
string ctimeText(int64_t t) {
  char buf[64] = "";
  const time_t when = static_cast<time_t>(t);
  struct tm parts;
  if (localtime_r(&when, &parts)) strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y\n", &parts);
  return string(buf);
}

string recipients(const string& owner) { return Reservation::mailRecipients(owner); }

}  // namespace

// Message numbers run two ahead of the codes: RES_STARTD_DOWN is 2 and uses message 4. A new code
// needs its own case here, or mails will show it as UNKNOWN.
string res_availability_text(int code) {
  string out;
  switch (code) {
    case RES_AVAILABLE: return string("Available for use by a reservation.");
    case RES_NOT_IN_CM:
      dprintfToBuf(out, 0x82, kSet, 3, "2544-802 This machine is not in the Central Manager's machine list.");
      return out;
    case RES_STARTD_DOWN: dprintfToBuf(out, 0x82, kSet, 4, "2544-803 Startd is not running."); return out;
    case RES_NONPREEMPTABLE_RUNNING:
      dprintfToBuf(out, 0x82, kSet, 5, "2544-804 One or more nonpreemptable steps are running.");
      return out;
    case RES_STARTD_FLUSH: dprintfToBuf(out, 0x82, kSet, 6, "2544-805 Startd is in flush state."); return out;
    case RES_STARTD_DRAIN:
      dprintfToBuf(out, 0x82, kSet, 7, "2544-806 Startd is in draining or drained state.");
      return out;
    case RES_STARTD_SUSPEND: dprintfToBuf(out, 0x82, kSet, 8, "2544-807 Startd is in suspend state."); return out;
    default: return string("UNKNOWN");
  }
}

// Each path is given its order here: waiting steps by priority, running steps by step order,
// machines by index. Finding and dequeuing follow the same order, so what a record is sorted by
// must not change while it is on a path.
cmReservation::cmReservation()
    : reswaitpath(step_prio_compare), resrunningstepspath(step_compare), resnodespath(machine_index_compare) {
  dprintfx(kRes, "RES: A new cmReservation object has been created.\n");
}

// Copied field by field, so the target keeps whatever is not listed. A field added to the shared
// record must be added here too, or copies will silently lack it.
void copySharedFields(Reservation& to, const Reservation& from) {
  to.id = from.id;
  to.owner = from.owner;
  to.group = from.group;
  to.scheddHost = from.scheddHost;
  to.submitHost = from.submitHost;
  to.startTime = from.startTime;
  to.duration = from.duration;
  to.mode = from.mode;
  to.state = from.state;
  to.creationTime = from.creationTime;
  to.modifiedBy = from.modifiedBy;
  to.modificationTime = from.modificationTime;
  to.users = from.users;
  to.groups = from.groups;
  to.machines = from.machines;
  to.boundSteps = from.boundSteps;
  to.boundStepFirstOccurrence = from.boundStepFirstOccurrence;
  to.expiration = from.expiration;
  to.cancelledOccurrences = from.cancelledOccurrences;
  to.pendingRemoval = from.pendingRemoval;
  to.actualEndTime = from.actualEndTime;
  to.updateCount = from.updateCount;
  to.number = from.number;
  to.occurrenceId = from.occurrenceId;
  to.isOccurrence = from.isOccurrence;
  to.actualStartTime = from.actualStartTime;
  to.basePartitions = from.basePartitions;
  to.reservationType = from.reservationType;
  to.alternateTimes = from.alternateTimes;
  to.alternateHostCounts = from.alternateHostCounts;
  to.alternateMachines = from.alternateMachines;
}

// Starts from the default constructor, which sets up the paths. The copy has the machine names,
// but its path and bitmap are empty and it is not counted; addMachines and initializeCM do those
// parts.
cmReservation::cmReservation(const Reservation& from) : cmReservation() { copySharedFields(*this, from); }

namespace {
// Empties a path, giving back the reference it holds on each record.
template <class T>
void emptyPath(BTreeManager<T, T>& path) {
  // The records are collected first and dequeued afterwards, because dequeuing during the scan
  // would change the tree being walked.
  std::vector<T*> held;
  path.scan([](T* x, void* v, void*) { static_cast<std::vector<T*>*>(v)->push_back(x); }, &held, nullptr);
  for (T* x : held) path.dequeue(x);
}
}  // namespace

// The counts are not touched here, so a counted reservation has to pass through uncount before its
// last reference goes.
cmReservation::~cmReservation() {
  dprintfx(kRes, "RES: cmReservation destructor entered for %s.\n", id.data());
  // The steps and machines are not deleted with the record; only its references go.
  emptyPath(reswaitpath);
  emptyPath(resrunningstepspath);
  emptyPath(resnodespath);
  if (schedd_machine) schedd_machine->rel_ref("cmReservation schedd_machine");
  setReservationGxPartition(nullptr);
}

// The new partition is referenced before the old one is released, and setting the same one again
// changes nothing. Null just gives up the one held, as the destructor does.
void cmReservation::setReservationGxPartition(cmGxPartition* p) {
  if (p == gx_partition_) return;
  if (p) p->get_ref("cmReservation gx_partition");
  if (gx_partition_) gx_partition_->rel_ref("cmReservation gx_partition");
  gx_partition_ = p;
}

// Takes only the fields assigned below; others, such as users, boundSteps and updateCount, keep
// their values. The machines come over as names alone, without touching resnodespath or the
// bitmap. A null source changes nothing.
void cmReservation::setData(Reservation* from) {
  if (from == nullptr) return;
  cmReservation copy(*from);
  static_cast<Reservation&>(*this).id = copy.id;
  owner = copy.owner;
  group = copy.group;
  scheddHost = copy.scheddHost;
  startTime = copy.startTime;
  duration = copy.duration;
  mode = copy.mode;
  state = copy.state;
  machines = copy.machines;
  occurrenceId = copy.occurrenceId;
  // These pointers belong to the owner and group held before the copy and may not match the new
  // names.
  owner_rec = nullptr;
  group_rec = nullptr;
  include_first_occurrence = true;
  dprintfx(kRes, "RES: set cmReservation date from %s\n", from->id.data());
}

void cmReservation::initializeCM(UserRec* user, GroupRec* grp) {
  // Done ahead of the occurrence test, so an occurrence object gets its daemon's machine too. A
  // machine already bound is kept, which means one reference for the destructor to release.
  if (schedd_machine == nullptr && scheddHost.length() > 0) {
    schedd_machine = dynamic_cast<cmMachine*>(Machine::get_machine(scheddHost.data()));
    if (schedd_machine) schedd_machine->get_ref("cmReservation schedd_machine");
  }
  // Makes a repeated call harmless: an owner at 4 goes to 5 on the first call and stays at 5 on
  // the second.
  if (isOccurrence || counted_) return;
  owner_rec = user ? user : cmModel::the().do_get_user(owner.data());
  group_rec = grp ? grp : cmModel::the().do_get_group(group.data());
  // A missing owner or group record is passed over, and the reservation still counts against the
  // cluster.
  if (owner_rec) owner_rec->reservation_count += 1;
  if (group_rec) group_rec->reservation_count += 1;
  cur_total_reservations += 1;
  counted_ = true;
  dprintfx(kRes,
           "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d for "
           "Group %s\n",
           id.data(), schedd_machine ? schedd_machine->name().data() : "", cur_total_reservations,
           owner_rec ? owner_rec->reservation_count : 0, nameOr(owner_rec), group_rec ? group_rec->reservation_count : 0,
           nameOr(group_rec));
}

void cmReservation::uncount() {
  static const char* const fn = "void cmReservation::setReservationStatus(Reservation_State_t)";
  writeLock(fn);
  // counted_ is tested and cleared under the same lock, so of two callers only one subtracts. The
  // tests for zero keep the counts from going below it.
  if (counted_ && !isOccurrence) {
    if (owner_rec && owner_rec->reservation_count > 0) owner_rec->reservation_count -= 1;
    if (group_rec && group_rec->reservation_count > 0) group_rec->reservation_count -= 1;
    if (cur_total_reservations > 0) cur_total_reservations -= 1;
    counted_ = false;
  }
  unlock(fn);
}

void cmReservation::changeReservationOwnerGroup(const string& newOwner, UserRec* newUser, const string& newGroup,
                                               GroupRec* newGroupRec) {
  static const char* const fn = "void cmReservation::changeReservationOwnerGroup(string, UserRec*, string, GroupRec*)";
  writeLock(fn);
  // An empty name leaves the owner as it is, and likewise the group below, so either can be
  // changed alone.
  if (newOwner.length() > 0) {
    dprintfx(kRes, "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been changed from %s to %s.\n",
             id.data(), owner.data(), newOwner.data());
    // Only a counted reservation moves its count: owners at 3 and 0 become 2 and 1. The cluster
    // total stays, as the reservation is still one.
    if (counted_) {
      if (owner_rec && owner_rec->reservation_count > 0) owner_rec->reservation_count -= 1;
      if (newUser) newUser->reservation_count += 1;
    }
    // Has to change along with the count, since uncount later subtracts from whatever record
    // owner_rec points to.
    owner_rec = newUser;
    owner = newOwner;
  }
  if (newGroup.length() > 0) {
    dprintfx(kRes,
             "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has been changed from %s "
             "to %s.\n",
             id.data(), group.data(), newGroup.data());
    if (counted_) {
      if (group_rec && group_rec->reservation_count > 0) group_rec->reservation_count -= 1;
      if (newGroupRec) newGroupRec->reservation_count += 1;
    }
    group_rec = newGroupRec;
    group = newGroup;
  }
  unlock(fn);
}

// --- The machine list ---

void cmReservation::addMachine(cmMachine* m) {
  static const char* const fn = "void cmReservation::addMachine(cmMachine*)";
  if (m == nullptr) {
    dprintfx(kRes, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", id.data());
    return;
  }
  bool inserted = false;
  writeLock(fn);
  const string name = m->name();
  // The name may be listed already without the machine being on the path, for instance after a
  // copy or when addMachines did not know the machine. It is then not listed twice, but the
  // machine still joins the path below.
  if (nameIndex(machines, name) < 0) {
    machines.insert(name);
    dprintfx(kRes, "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
             name.data(), id.data());
  }
  const int index = m->machine_index;
  // find hands back a referenced record. That reference is released at once, and there then only
  // tells whether the machine was on the path.
  cmMachine* there = resnodespath.find(m);
  if (there) {
    there->rel_ref("BTreeManager::find");
    dprintfx(kRes, "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of reservation %s.\n",
             name.data(), index, id.data());
  } else {
    inserted = resnodespath.enqueue(m, nullptr) == 1;
    // A bit can be set only inside the map: index 9 with a size of 4 builds a map of 10 and copies
    // bits 0 to 3.
    if (index >= reservation_bitmap.size()) {
      // Grown to the machine's index, the bits set so far kept.
      BitVector wider(index + 1);
      for (int i = 0; i < reservation_bitmap.size(); ++i)
        if (reservation_bitmap.test(i)) wider.set(i);
      reservation_bitmap = wider;
    }
    // Set only when the enqueue worked, so that the bitmap never shows a machine the path lacks.
    if (inserted) reservation_bitmap.set(index);
    dprintfx(kRes,
             "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation %s(%s).\n",
             name.data(), index, id.data(), inserted ? "OK" : "FAILED");
  }
  unlock(fn);
  // Only a machine that has just joined is told, so adding it again does not register the
  // reservation with it twice.
  if (inserted && !isOccurrence) m->addReservation(this);
}

// A name without a machine record is still listed, as the list holds what was asked for. The lock
// is taken per name because addMachine takes it itself.
void cmReservation::addMachines(const Vector<string>& names) {
  for (int i = 0; i < names.size(); ++i) {
    cmMachine* m = lookUp(names[i]);
    if (m) {
      addMachine(m);
      continue;
    }
    static const char* const fn = "void cmReservation::addMachines(Vector<string>&)";
    writeLock(fn);
    if (nameIndex(machines, names[i]) < 0) machines.insert(names[i]);
    unlock(fn);
  }
}

void cmReservation::addMachines(const std::vector<cmMachine*>& ms) {
  for (cmMachine* m : ms) addMachine(m);
}

void cmReservation::removeMachine(cmMachine* m, int keepName) {
  static const char* const fn = "void cmReservation::removeMachine(cmMachine*, int)";
  if (m == nullptr) {
    dprintfx(kRes, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n", id.data());
    return;
  }
  bool removed = false;
  writeLock(fn);
  const string name = m->name();
  const int at = nameIndex(machines, name);
  // The name decides: a machine whose name is not listed is left alone, even on the path. Names
  // must therefore stay listed until their machines have left the path.
  if (at < 0) {
    dprintfx(kRes, "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
             name.data(), id.data());
    unlock(fn);
    return;
  }
  // With keepName set, the machine leaves the path and bitmap but remains among the names asked
  // for.
  if (keepName == 0) {
    machines.remove(at);
    dprintfx(kRes, "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
             name.data(), id.data());
  }
  cmMachine* there = resnodespath.find(m);
  if (there) {
    there->rel_ref("BTreeManager::find");
    reservation_bitmap.clear(m->machine_index);
    removed = resnodespath.dequeue(m) == 1;
    dprintfx(kRes,
             "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of reservation "
             "%s(%s).\n",
             name.data(), m->machine_index, id.data(), removed ? "OK" : "FAILED");
  }
  unlock(fn);
  if (there && !isOccurrence) m->removeReservation(this);
}

void cmReservation::removeMachines(const std::vector<cmMachine*>& ms) {
  for (cmMachine* m : ms) removeMachine(m, 0);
}

void cmReservation::removeAllMachines() {
  static const char* const fn = "void cmReservation::removeAllMachines()";
  // Works from a copy of the names, since removeMachine takes the write lock itself and could not
  // do so while this lock was held.
  readLock(fn);
  Vector<string> names = machines;
  unlock(fn);
  for (int i = names.size() - 1; i >= 0; --i)
    if (cmMachine* m = lookUp(names[i])) removeMachine(m, 1);
}

void cmReservation::replaceMachines(const std::vector<cmMachine*>& ms) {
  static const char* const fn = "void cmReservation::replaceMachines(SimpleVector<cmMachine*>*)";
  // Must come before the names are cleared. removeMachine ignores unlisted machines, so clearing
  // first would leave the old ones on the path and in the bitmap.
  removeAllMachines();
  writeLock(fn);
  machines.clear();
  unlock(fn);
  addMachines(ms);
}

// Returns a separate list, so a caller can remove machines while walking it without disturbing a
// scan.
std::vector<cmMachine*> cmReservation::knownMachines() {
  std::vector<cmMachine*> out;
  resnodespath.scan([](cmMachine* m, void* v, void*) { static_cast<std::vector<cmMachine*>*>(v)->push_back(m); }, &out,
                    nullptr);
  return out;
}

// The bitmap answers without a search of resnodespath, as the two change together. A null machine
// or a negative index counts as not reserved.
bool cmReservation::reservesMachine(const cmMachine* m) const {
  return m && m->machine_index >= 0 && reservation_bitmap.test(m->machine_index);
}

// Whatever out held is discarded; the history text comes first and the negotiator's own lines
// follow.
string& cmReservation::to_string(string& out) {
  out = "";
  getHistory(out, -1);
  out += "\n";
  out += "\t RES: reservation_bitmap = " + reservation_bitmap.to_string() + "\n";
  out += "\t RES: resnodespath.count() = " + string(static_cast<long>(resnodespath.count())) + "\n";
  out += "\t RES: reswaitpath.count() = " + string(static_cast<long>(reswaitpath.count())) + "\n";
  out += "\t RES: resrunningstepspath.count() = " + string(static_cast<long>(resrunningstepspath.count())) + "\n";
  for (int k = 0; k < alternateCount(); ++k) {
    out += "\t RES: alternate " + string(static_cast<long>(alternateTime(k))) + " =";
    const Vector<string> hosts = alternateHosts(k);
    for (int i = 0; i < hosts.size(); ++i) out += " " + hosts[i];
    out += "\n";
  }
  return out;
}

// --- Mails ---

MailMessage cmReservation::modeResetMail(int oldMode) {
  // Call it after the reset: mode must already hold the new value, and oldMode supplies the one
  // that was lost.
  MailMessage m;
  m.to = recipients(owner);
  dprintfToBuf(m.subject, 0x82, kSet, 9, "%1$s: 2544-808 Mode Reset For Reservation %2$s", dprintf_command(),
               id.data());
  // SHARED is tested first, so a mode with both bits set is reported as SHARED only. The new name
  // below follows the same order.
  string oldName = oldMode & RESERVATION_SHARED      ? "SHARED"
                   : oldMode & RESERVATION_REMOVE_ON_IDLE ? "REMOVE_ON_IDLE"
                                                     : "DEFAULT";
  string newName = mode & RESERVATION_SHARED ? "SHARED" : mode & RESERVATION_REMOVE_ON_IDLE ? "REMOVE_ON_IDLE" : "DEFAULT";
  dprintfToBuf(m.body, 0x82, kSet, 10,
               "2544-809 Reservation %1$s was received from the\nSchedd on %2$s in state %3$s\nwith mode %4$s after a "
               "Central Manager restart.\nThe reservation's mode has been set to %5$s.\nThe mode can be restored to its "
               "previous value using the zqchres command.\n",
               id.data(), scheddHost.data(), reservation_state(state), oldName.data(), newName.data());
  return m;
}

MailMessage cmReservation::setupErrorMail(const std::vector<int>& availability, const string& invadingSteps,
                                          const string& gxText) {
  MailMessage m;
  m.to = recipients(owner);
  dprintfToBuf(m.subject, 0x82, kSet, 1, "%1$s: 2544-800 Action Required for Reservation %2$s", dprintf_command(),
               id.data());
  const string when = ctimeText(startTime);
  dprintfToBuf(m.body, 0x82, kSet, 2,
               "%1$s: 2544-801\nReservation \"%2$s\" (owner=%3$s)\nis scheduled to start at %4$sand one or more "
               "reserved resources are not available for use.\n\nThe following machines are not available:\n\n",
               dprintf_command(), id.data(), owner.data(), when.data());
  // availability[i] belongs to machines[i], so the codes must be in the order of the name list.
  // The loop ends with the shorter of the two, and usable machines are left out.
  for (size_t i = 0; i < availability.size() && static_cast<int>(i) < machines.size(); ++i) {
    if (availability[i] == RES_AVAILABLE) continue;
    string line;
    dprintfToBuf(line, 3, "   %s:\t%s\n", machines[static_cast<int>(i)].data(),
                 res_availability_text(availability[i]).data());
    m.body += line;
  }
  if (gxText.length() > 0) m.body += gxText;
  // The heading is written only when there are steps to list under it.
  if (invadingSteps.length() > 0) {
    string head;
    dprintfToBuf(head, 0x82, kSet, 14, "2544-813 The following nonpreemptable steps are running:\n\n");
    m.body += head + invadingSteps;
  }
  return m;
}
