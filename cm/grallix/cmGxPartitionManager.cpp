/*
 * Keeps a table of partition records by id, with one reference held on each, and runs partition
 * start, cleanup and resource accounting on top of it. A reload builds a new table from the
 * bridge's list and swaps it in under the write lock, while the cleanup looks up and removes
 * leftovers under the read lock. Accounting charges busy partitions to the machine's real
 * resources and the reusable ones to its virtual resources. Each virtual decrease is recorded in
 * virtualTaken_, so the matching increase can undo it. These passes share the machine's
 * requirement counts: each resets them, adds its partitions and then applies the sum.
 */
#include "cm/grallix/cmGxPartitionManager.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include "cm/grallix/cmGxManager.h"
#include "lib/thread/Thread.h"
#include "cm/grallix/cmGxBridgeData.h"
#include "zqapi/log/Debug.h"

using gxbridge::getText;

namespace {
// Selectors for reading a partition list through rm_get_data_p. A walk asks for PL_First at i == 0
// and PL_Next after that, so a count of 3 reads 9001, 9002, 9002. A skipped entry still uses up
// its turn.
enum : int { PL_Num = 9000, PL_First = 9001, PL_Next = 9002 };
const char* const kLock = "gx_part_manager.lock";

}  // namespace

cmGxPartitionManager::cmGxPartitionManager(cmGxMachine* m) : machine(m) {
  if (machine) {
    // Both callbacks capture this, so the destructor has to clear them. The machine must therefore
    // outlive the manager.
    machine->forEachKnownPartition = [this](const std::function<void(cmGxPartition*)>& f) { forEach(f); };
    machine->isTerminatingAndAvailable = [this](const string& id) { return isOnTerminatingAndAvailablePartitions(id); };
  }
}

cmGxPartitionManager::~cmGxPartitionManager() {
  if (machine) {
    machine->forEachKnownPartition = nullptr;
    machine->isTerminatingAndAvailable = nullptr;
  }
  for (VirtualTake& t : virtualTaken_)
    for (cmGxPartition* p : t.partitions) p->rel_ref(nullptr);
  releaseAll(partitions);
}

// Copies the pointers out and empties the table before the first release. The keys live in the
// records, and a release may free a record while the table still refers to its key.
void cmGxPartitionManager::releaseAll(Hashtable<string, cmGxPartition*>& table) {
  std::vector<cmGxPartition*> held;
  for (auto it = table.begin(); it != table.end(); ++it) held.push_back(it->value);
  table.clear();
  for (cmGxPartition* p : held) p->rel_ref("cmGxPartitionManager");
}

// Takes no lock and adds no reference. The pointer stays good only while the table, or another
// holder, keeps the record.
cmGxPartition* cmGxPartitionManager::findPartition(const string& id) {
  auto it = partitions.find(id);
  return it == partitions.end() ? nullptr : it->value;
}

// Never returns null: an unknown id gets a new record that carries only the name. Its
// createdByZorqen is still false, so isReusable rejects it until the record is filled in.
cmGxPartition* cmGxPartitionManager::getPartition(const string& id) {
  if (cmGxPartition* p = findPartition(id)) return p;
  cmGxPartition* p = new cmGxPartition(machine);
  p->name = id;
  p->get_ref("cmGxPartitionManager");
  partitions.insert(id, p);
  return p;
}

// Drops the table entry only and leaves the control system alone. Returns the number of entries
// removed, 0 or 1. The record lives on if someone else holds a reference.
int cmGxPartitionManager::removePartition(const string& id) {
  auto it = partitions.find(id);
  if (it == partitions.end()) return 0;
  cmGxPartition* p = it->value;
  // The key lives in the record: the entry goes first, then the table's reference.
  partitions.erase(id);
  p->rel_ref("cmGxPartitionManager");
  return 1;
}

int cmGxPartitionManager::loadPartitions() {
  static const char* const fn = "GxManager::return_codes cmGxPartitionManager::loadPartitions()";
  dprintfx(D_NEGOTIATE, "GX: %s begin\n", fn);
  rm_element_t* list = nullptr;
  int rc = rm_get_partitions_p(118, &list);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
    // Nothing has been touched yet, so the old table stays in use when the list can not be read.
    return 1;
  }
  Hashtable<string, cmGxPartition*> fresh(19, 0.75f);
  int count = 0, result = 0;
  rc = rm_get_data_p(list, PL_Num, &count);
  for (int i = 0; rc == 0 && i < count; ++i) {
    rm_element_t* e = nullptr;
    cmGxPartition* p = new cmGxPartition(machine);
    if (rm_get_data_p(list, i == 0 ? PL_First : PL_Next, &e) != 0 || e == nullptr || p->initResources(e) != 0) {
      // The record has no reference and is in no table yet, so it is deleted directly instead of
      // released.
      delete p;
      dprintfx(D_ALWAYS, "GX: ERROR in %s: Failed to initialize partition. Stopping partition load.\n", fn);
      result = 1;
      break;
    }
    p->get_ref("cmGxPartitionManager");
    // When an id appears twice in the list, the later record wins. The older entry is erased
    // before its reference is dropped, because its key is inside that record.
    auto old = fresh.find(p->name);
    if (old != fresh.end()) {
      cmGxPartition* was = old->value;
      fresh.erase(p->name);
      was->rel_ref("cmGxPartitionManager");
    }
    fresh.insert(p->name, p);
  }
  if (rc != 0) result = 1;
  rm_free_partition_list_p(list);
  // The records read so far replace the old table: one write hold for the swap only.
  lock_write(lock, fn, kLock);
  partitions.swap(fresh);
  lock_release(lock, fn, kLock);
  // After the swap, fresh holds the old records. They are released outside the lock, which keeps
  // the write hold short. A record that virtualTaken_ also references survives until its
  // give-back.
  releaseAll(fresh);
  if (result == 0) dprintfx(D_NEGOTIATE, "GX: %s end successfully\n", fn);
  return result;
}

// Appends new records to the caller's machine and leaves the manager's own table unchanged.
// Returns 1 only when the full list can not be read. A partition that fails to load is logged or
// skipped and the result is still 0, as it is for an empty names list.
int cmGxPartitionManager::loadPartitions(GxMachine* into, const std::vector<string>& names) const {
  static const char* const fn =
      "GxManager::return_codes cmGxPartitionManager::loadPartitions(GxMachine*, Vector<String>&) const";
  auto append = [into](cmGxPartition* p) {
    UiList<GxPartition>::cursor_t cur = nullptr;
    into->partitions.insert_last(p, cur);
  };
  // Only the first name is compared, in any letter case. {"ALL", "x"} loads every partition, while
  // {"x", "all"} looks for two partitions by those names.
  if (!names.empty() && strcasecmp(names[0].data(), "all") == 0) {
    rm_element_t* list = nullptr;
    const int rc = rm_get_partitions_p(255, &list);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR in %s: failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
               fn, rc);
      return 1;
    }
    int count = 0;
    if (rm_get_data_p(list, PL_Num, &count) == 0) {
      for (int i = 0; i < count; ++i) {
        rm_element_t* e = nullptr;
        if (rm_get_data_p(list, i == 0 ? PL_First : PL_Next, &e) != 0 || e == nullptr) break;
        cmGxPartition* p = new cmGxPartition(machine);
        if (p->initResources(e) != 0) {
          dprintfx(D_ALWAYS, "GX: ERROR - Failed to initialize partition\n");
          delete p;
          continue;
        }
        append(p);
      }
    }
    rm_free_partition_list_p(list);
    return 0;
  }
  for (const string& n : names) {
    cmGxPartition* p = new cmGxPartition(machine);
    p->name = n;
    if (p->loadResources() != 0) {
      delete p;
      continue;
    }
    append(p);
  }
  return 0;
}

bool cmGxPartitionManager::isOnTerminatingAndAvailablePartitions(const string& id) const {
  return std::find(terminatingAndAvailablePartitions.begin(), terminatingAndAvailablePartitions.end(), id) !=
         terminatingAndAvailablePartitions.end();
}

void cmGxPartitionManager::addTerminatingAndAvailablePartition(const string& id) {
  if (id.length() == 0) {
    dprintfx(D_FULLDEBUG, "GX: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list\n");
  } else if (isOnTerminatingAndAvailablePartitions(id)) {
    dprintfx(D_FULLDEBUG, "GX: partition \"%s\" is already on terminatingAndAvailablePartitions list\n", id.data());
  } else {
    terminatingAndAvailablePartitions.push_back(id);
    dprintfx(D_FULLDEBUG, "GX: partition \"%s\" added to terminatingAndAvailablePartitions list\n", id.data());
  }
}

// All conditions must hold together. A partition in state 2 with no step is still refused while
// jobName is set, and so is one whose partitionType is not 0.
bool cmGxPartitionManager::isReusable(const cmGxPartition* p) {
  return p->state == 2 && p->jobName.length() == 0 && p->createdByZorqen && p->step == nullptr &&
         p->existsInControlSystem && p->partitionType == 0;
}

void cmGxPartitionManager::reinitTerminatingAndAvailablePartitions() {
  std::vector<string> kept;
  for (const string& id : terminatingAndAvailablePartitions) {
    cmGxPartition* p = findPartition(id);
    // An id stays on the list only while its partition is known, is not in state 0 and is not
    // reusable. State 5 is kept. State 2 is kept while a job name is set, and dropped once the
    // partition passes isReusable.
    if (p && !isReusable(p) && p->state != 0) {
      kept.push_back(id);
    } else {
      dprintfx(D_FULLDEBUG, "GX: partition \"%s\" removed from terminatingAndAvailablePartitions list\n", id.data());
    }
  }
  terminatingAndAvailablePartitions.swap(kept);
}

void cmGxPartitionManager::getReusablePartitions(std::vector<cmGxPartition*>& list) {
  forEach([&](cmGxPartition* p) {
    if (isReusable(p)) list.push_back(p);
  });
  // Moves the partitions with connection 1 to the front. The order inside the two groups is not
  // preserved, and entries the caller already had in the list are rearranged too.
  std::partition(list.begin(), list.end(), [](const cmGxPartition* p) { return p->connection == 1; });
}

void cmGxPartitionManager::setReusablePartitionTopDogInterference(const std::vector<string>& interfering) {
  // Old marks are cleared first, so the flags reflect this call's list alone. Ids without a record
  // are ignored.
  forEach([](cmGxPartition* p) { p->topDogInterference = false; });
  for (const string& id : interfering)
    if (cmGxPartition* p = findPartition(id)) p->topDogInterference = true;
}

void cmGxPartitionManager::forgetStepPartition(const string& id) {
  auto it = stepPartitions_.find(id);
  if (it != stepPartitions_.end()) stepPartitions_.erase(it);
}

// Returns 0 with the step attached, or 1 with why and start.message filled in. p->step is set only
// after every call has succeeded, so a failed start leaves it as it was.
int cmGxPartitionManager::startStepPartition(cmGxPartition* p, GxStepStart& start, string& why) {
  for (const string& id : start.interfering) {
    // Still booted, ours and unused: a job that took it since the plan keeps it.
    cmGxPartition* q = findPartition(id);
    // This is the record's own operation, which goes to the control system. The record itself
    // stays in the manager's table.
    if (q && q != p && isReusable(q)) q->removePartition();
  }
  start.interfering.clear();
  if (p->loadedFromControlSystem) {
    if (p->createdByZorqen && p->setUser(start.owner) != 0) {
      why = "GX: ERROR adding user to partition. Step returned back to idle queue\n";
      start.message = "Error adding user to partition. Step returned to idle.\n";
      return 1;
    }
  } else {
    if (p->addPartition(start.stepId.data(), start.partitionType) != 0) {
      why = "GX: ERROR adding partition to DB. Step returned back to idle queue\n";
      start.message = "Error adding partition to DB. Step returned to idle.\n";
      return 1;
    }
    int rc = 0;
    // Type 0 is created first and then given its user. The other types get their users and owner
    // before they are created.
    if (start.partitionType == 0) {
      rc = p->createPartition();
      if (rc == 0) rc = p->addUser(start.owner);
    } else {
      rc = p->ClearUsers();
      // The owner is added as a user only when the list is empty. A list of just "ALL" is not
      // empty, so neither the owner nor "ALL" is added, whereas {"ALL", "u1"} adds u1.
      if (rc == 0 && start.userList.empty()) rc = p->addUser(start.owner);
      for (size_t i = 0; rc == 0 && i < start.userList.size(); ++i)
        if (start.userList[i] != "ALL") rc = p->addUser(start.userList[i]);
      if (rc == 0) rc = p->setOwner(start.owner);
      if (rc == 0) rc = p->createPartition();
    }
    if (rc != 0) {
      // The definition made by addPartition above is taken back, so a start that fails halfway
      // does not leave it behind.
      p->removePartition();
      why = "GX: ERROR booting partition or adding user. Step returned back to idle queue\n";
      start.message = "Error booting partition or adding user" + p->name + ". Step returned to idle.\n";
      return 1;
    }
  }
  p->step = start.step;
  noteStepPartition(p->name);
  return 0;
}

int cmGxPartitionManager::garbageCollector() {
  static const char* const fn = "void cmGxPartitionManager::garbageCollector()";
  dprintfx(D_FULLDEBUG, "GX: Starting grallix partition cleanup\n");
  // The control system is slow: the other threads run meanwhile. What was given up is
  // taken back before returning (the timer's caller runs with it held).
  const bool hadControl = Thread::hasControl();
  Thread::loseControl();
  auto regain = [hadControl] {
    if (hadControl) Thread::gainControl();
  };
  int removed = 0;
  rm_element_t* list = nullptr;
  const int rc = rm_get_partitions_p(255, &list);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
    regain();
    return 0;
  }
  int count = 0;
  if (rm_get_data_p(list, PL_Num, &count) != 0) count = 0;
  for (int i = 0; i < count; ++i) {
    rm_element_t* e = nullptr;
    if (rm_get_data_p(list, i == 0 ? PL_First : PL_Next, &e) != 0 || e == nullptr) break;
    string id, desc;
    int raw = -1;
    if (getText(e, 10000, id) + rm_get_data_p(e, 10001, &raw) + getText(e, 10004, desc) != 0) continue;
    // Candidates need our description, our id form and state 0 or 5. An entry in state 2 is passed
    // over even when no record knows it.
    if (desc != kZorqenPartition || (raw != 0 && raw != 5) || !isZorqenPartitionID(id)) continue;
    // From the lookup to the removal: a reload or a step start in between would otherwise
    // lose its partition.
    lock_read(lock, fn, kLock);
    // The bridge's list was read before the lock was taken, so the id is checked again against the
    // current table, the terminating list and the steps.
    const bool known = findPartition(id) != nullptr || isOnTerminatingAndAvailablePartitions(id) || namedByStep(id);
    if (!known) {
      const int r = rm_remove_partition_p(id.data());
      if (r != 0) {
        dprintfx(D_ALWAYS, "GX: ERROR - failed to remove partition %s (rc=%d)\n", id.data(), r);
      } else {
        dprintfx(D_FULLDEBUG, "GX: partition %s removed\n", id.data());
        ++removed;
      }
    }
    // The lock is released after each candidate, so a waiting reload can get in between two slow
    // removals.
    lock_release(lock, fn, kLock);
  }
  rm_free_partition_list_p(list);
  regain();
  dprintfx(D_FULLDEBUG, "GX: Partition cleanup completed, %d partitions removed.\n", removed);
  return removed;
}

int cmGxPartitionManager::setupPartitionData(cmGxManager* manager, bool (*isStarting)(cmStep*)) {
  machine->initializeRequirementsOnResources(nullptr);
  forEach([&](cmGxPartition* p) {
    const bool busy = (p->state >= 1 && p->state <= 6) || p->step != nullptr;
    // A partition whose step is still starting is not charged here, whatever its state. Without an
    // isStarting function, every partition with a step is charged.
    const bool starting = p->step != nullptr && isStarting && isStarting(p->step);
    if (busy && !starting) {
      machine->increaseRequirementsOnResourcesBy(p);
      dprintfx(D_ALWAYS, "ZQ: GX: -R(gx_part=%s)\n", p->name.data());
    }
    if (manager)
      if (const string* job = manager->partitionToJob(p->name)) p->jobName = *job;
  });
  machine->decreaseRealResourcesByRequirements(nullptr, nullptr);
  return 0;
}

void cmGxPartitionManager::decreaseVirtualByReusablePartitions() {
  std::vector<cmGxPartition*> reusable;
  getReusablePartitions(reusable);
  if (reusable.empty()) return;
  VirtualSpaceTable* vs = virtual_spaces();
  const int first = vs->current, last = vs->last;
  // With current 0 and last 3, ordinary partitions are taken over 0 to 3 and the interfering ones
  // over 0 to 0 only. If current is not 0, or last is 0, the marks are ignored and all are taken
  // over the full range.
  const bool topDog = first == 0 && last > 0;
  auto take = [&](const std::vector<cmGxPartition*>& parts, int from, int to, const char* what) {
    if (parts.empty()) return;
    machine->initializeRequirementsOnResources(nullptr);
    VirtualTake t;
    t.first = from, t.last = to;
    for (cmGxPartition* p : parts) {
      machine->increaseRequirementsOnResourcesBy(p);
      dprintfx(D_FULLDEBUG, what, p->name.data());
      // The extra reference keeps the record alive if a reload replaces the table before the
      // increase, which drops it again.
      p->get_ref(nullptr);
      t.partitions.push_back(p);
    }
    const int keep = vs->last;
    // The decrease works on the table's current range, so last is narrowed for this call and then
    // restored. The current index already equals from in both calls.
    vs->last = to;
    machine->decreaseVirtualResourcesByRequirements(nullptr);
    vs->last = keep;
    virtualTaken_.push_back(std::move(t));
  };
  std::vector<cmGxPartition*> all, interfering;
  for (cmGxPartition* p : reusable) (topDog && p->topDogInterference ? interfering : all).push_back(p);
  take(all, first, last, "GX: -V(%s) (reusable)\n");
  take(interfering, first, first, "GX: -V(%s) (reusable, interferes with top-dog)\n");
}

void cmGxPartitionManager::increaseVirtualByReusablePartitions() {
  // Exactly what the decreases took, over the ranges they took it: a reload or new top-dog
  // marks in between do not change the give-back.
  VirtualSpaceTable* vs = virtual_spaces();
  for (VirtualTake& t : virtualTaken_) {
    machine->initializeRequirementsOnResources(nullptr);
    for (cmGxPartition* taken : t.partitions) {
      // The cycle's reload made a new record of the same partition: its own count is the one
      // the search reads now (the components are the same).
      cmGxPartition* current = findPartition(taken->name);
      cmGxPartition* p = current ? current : taken;
      machine->increaseRequirementsOnResourcesBy(p);
      dprintfx(D_FULLDEBUG,
               t.first == t.last && t.partitions.size() && p->topDogInterference
                   ? "GX: +V(%s) (reusable, interferes with top-dog)\n"
                   : "GX: +V(%s) (reusable)\n",
               p->name.data());
    }
    // Both ends are set here, since current may have moved since the decrease, and both are put
    // back for the caller.
    const int keepFirst = vs->current, keepLast = vs->last;
    vs->current = t.first, vs->last = t.last;
    machine->increaseVirtualResourcesByRequirements(nullptr);
    vs->current = keepFirst, vs->last = keepLast;
    for (cmGxPartition* p : t.partitions) p->rel_ref(nullptr);
  }
  virtualTaken_.clear();
  machine->initializeRequirementsOnResources(nullptr);
}
