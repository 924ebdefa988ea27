/*
 * Fills the machine model and the job table from the control system, which is reached through the
 * bridge library's rm_ function pointers. A load takes a bridge handle, lets cmGxMachine read it
 * through initResources or updateResources, and frees the handle before the result is reported. A
 * machine that answers GX_CHANGED is wiped and built again from the same handle. Beside that, the
 * code marks drained BPs from a file of patterns, maps partitions to the jobs on them, and keeps
 * two job counters under their own lock. Return codes are passed up and failures are logged where
 * they are noticed.
 */
#include "cm/grallix/cmGxManager.h"

#include <regex.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "cm/grallix/cmGxPartitionManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zqapi/log/Debug.h"

int cmGxManager::wipeResources(cmGxMachine* machine) {
  static const char* const where = "GxManager::return_codes cmGxManager::wipeResources(cmGxMachine*)";
  dprintfx(D_ALWAYS, "GX: %s: wipeResources() start\n", where);
  machine->wipeResources();
  dprintfx(D_ALWAYS, "GX: %s: wipeResources() end\n", where);
  return GX_SUCCESS;
}

// A bridge library without rm_free_GX counts as a failed free (rc 1), so loadResources then
// answers GX_FAILURE instead of calling through a null pointer.
int cmGxManager::free_GX(rm_GX_t* handle) {
  const int rc = rm_free_GX_p ? rm_free_GX_p(handle) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - rm_free_GX failed (rc=%d)\n", rc);
    return GX_FAILURE;
  }
  return GX_SUCCESS;
}

// Builds an empty model in two passes over one handle: the machine's initResources comes first,
// then the same update that later loads run. The handle stays with the caller, which frees it on
// success and on failure.
int cmGxManager::initResources(rm_GX_t* handle, cmGxMachine* machine, int mode) {
  dprintfx(D_ALWAYS, "GX: cmGxManager::initResources() - starting initialization of GX resources\n");
  const char* ip = getenv("QTRS_SERVER_IP");
  dprintfx(D_FULLDEBUG, "GX: QTRS_SERVER_IP=%s\n", ip ? ip : "<NULL>");
  int rc = machine->initResources(handle, mode);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR initializing GX Machine resources (rc=%d)\n", rc);
    return rc;
  }
  rc = updateResources(handle, machine, mode);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR updating GX Machine resources (rc=%d)\n", rc);
    // Half loaded is not loaded: the next load initialises afresh.
    machine->wipeResources();
    return rc;
  }
  dprintfx(D_ALWAYS, "GX: cmGxManager::initResources() - initialization of GX resources completed successfully\n");
  return GX_SUCCESS;
}

int cmGxManager::updateResources(rm_GX_t* handle, cmGxMachine* machine, int mode) {
  dprintfx(D_FULLDEBUG, "GX: cmGxManager::updateResources() - start\n");
  // The machine's own code goes back unaltered, because loadResources has to tell GX_CHANGED from
  // the other nonzero codes.
  const int rc = machine->updateResources(handle, mode);
  if (rc != 0)
    dprintfx(D_ALWAYS, "GX: ERROR updating GX Machine resources (rc=%d)\n", rc);
  else
    dprintfx(D_FULLDEBUG, "GX: cmGxManager::updateResources() - end successfully\n");
  return rc;
}

int cmGxManager::loadResources(cmGxMachine* machine, int mode) {
  dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() start\n");
  if (!gxSupported()) {
    dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() - exiting since gxSupported() returns false\n");
    return GX_NOT_SUPPORTED;
  }
  // The libraries are loaded on first use, and again after a failed rm_get_GX, which clears the
  // active flag below.
  if (!gxActive()) {
    dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() - Grallix is not active\n");
    if (initializeGx(machine) != 0) return GX_LOAD_FAILED;
    dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() - successfully loaded Grallix libraries\n");
  }
  rm_GX_t* handle = nullptr;
  int rc = rm_get_GX_p(&handle);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR - rm_get_GX failed (rc=%d)\n", rc);
    // A failed call may still have set the handle, so it is freed whenever it is not null.
    if (handle) free_GX(handle);
    setGxActive(false);
    return GX_FAILURE;
  }
  dprintfx(D_NEGOTIATE, "GX: BRIDGE API - read of GX data from DB completed. Now populating CM data.\n");
  if (machine->initialized()) {
    rc = updateResources(handle, machine, mode);
    // Only GX_CHANGED leads to a rebuild. Another nonzero code leaves the model as the update left
    // it and is returned after the handle is freed.
    if (rc == GX_CHANGED) {
      dprintfx(D_ALWAYS,
               "GX: cmGxManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
      wipeResources(machine);
      rc = initResources(handle, machine, mode);
    }
  } else {
    dprintfx(D_NEGOTIATE, "GX: cmGxManager::loadResources() - resources not initialized; invoking initResources()\n");
    rc = initResources(handle, machine, mode);
  }
  // The handle is released before rc is looked at, so a failed load does not leak it. When the
  // free fails too, GX_FAILURE hides the code of the load.
  if (free_GX(handle) != 0) return GX_FAILURE;
  if (rc != 0) return rc;
  dprintfx(D_FULLDEBUG, "GX: cmGxManager::loadResources() - end successfully\n");
  return GX_SUCCESS;
}

int gxBridgeLogLoop(int fd) {
  char buffer[4096];
  int n = 0;
  for (;;) {
    // Reads behind the n bytes kept from the last round and leaves one byte of the 4096 for the
    // NUL. The room is at least 1, since n is put back to 0 once it reaches 4095.
    const ssize_t got = read(fd, buffer + n, 4095 - n);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return got == 0 ? 0 : errno;  // the end of the pipe counts as a failed read
    }
    n += static_cast<int>(got);
    buffer[n] = '\0';
    char* start = buffer;
    while (char* nl = static_cast<char*>(memchr(start, '\n', buffer + n - start))) {
      *nl = '\0';
      dprintfx(0x20002, "%s\n", start);
      start = nl + 1;
    }
    // What follows the last newline moves to the front and waits for the rest of its line. After
    // reading "ab", a newline and "cd", "ab" is logged, n becomes 2, and the next read appends at
    // offset 2.
    n = static_cast<int>(buffer + n - start);
    memmove(buffer, start, n);
    buffer[n] = '\0';
    // A full buffer without a line end goes out as one piece, never read with room 0.
    if (n == 4095) {
      dprintfx(0x20002, "%s\n", buffer);
      n = 0;
    }
  }
}

// ---- drained BPs ----

namespace {
// A drain line this long or longer is reported and skipped.
constexpr size_t kDrainLineLimit = 254;

string stripped(const std::string& line) {
  size_t a = 0, b = line.size();
  while (a < b && isspace(static_cast<unsigned char>(line[a]))) ++a;
  while (b > a && isspace(static_cast<unsigned char>(line[b - 1]))) --b;
  // Going through c_str() ends the text at an embedded NUL, so the length of the result agrees
  // with what regcomp and strchr see.
  return string(line.substr(a, b - a).c_str());
}
}  // namespace

int cmGxManager::readBPDrainFile(cmGxMachine* machine) const {
  static const char* const fn = "int cmGxManager::readBPDrainFile(cmGxMachine*) const";
  const char* path = getenv("ZQ_BP_DRAIN_FILE");
  dprintfx(D_FULLDEBUG, "ZQ_BP_DRAIN_FILE=%s\n", path ? path : "");
  std::vector<cmGxBP*> bps = machine->bpList();
  // The marks are reset before the path is looked at, so an unset variable or a file that can not
  // be opened leaves the whole machine undrained.
  for (cmGxBP* bp : bps) {
    bp->drained = false;
    bp->drainedFlag = 0;
  }
  if (path == nullptr || *path == '\0') {
    dprintfx(D_FULLDEBUG, "%s: Environment variable, ZQ_BP_DRAIN_FILE, is not set\n", "readBPDrainFile");
    return -1;
  }
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    const int err = errno;
    dprintfx(D_ALWAYS, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n", fn, path, err, strerror(err));
    return -1;
  }
  std::vector<regex_t> patterns;
  std::string line;
  int lineNo = 0;
  for (int c = 0;;) {
    line.clear();
    bool tooLong = false;
    while ((c = fgetc(f)) != EOF && c != '\n') {
      // At most 255 characters are stored, one more than the limit, while the rest of the line is
      // still read up to its newline. A line of 254 characters passes the check below; one of 255
      // is skipped.
      if (line.size() < kDrainLineLimit + 1) line.push_back(static_cast<char>(c));
      else tooLong = true;
    }
    // A last line without a newline is still handled, because its text is not empty. The round
    // after it reads EOF at once and stops here.
    if (c == EOF && line.empty()) break;
    ++lineNo;
    if (tooLong || line.size() > kDrainLineLimit) {
      // Reported and skipped: the BPs of later lines are still drained.
      dprintfx(D_ALWAYS, "GX: ERROR in %s: line %d of %s is too long, skipped\n", fn, lineNo, path);
      continue;
    }
    const string p = stripped(line);
    // A '#' anywhere drops the whole line, also behind a pattern.
    if (p.length() == 0 || strchr(p.data(), '#') != nullptr) continue;
    regex_t re;
    if (regcomp(&re, p.data(), REG_EXTENDED | REG_NOSUB) != 0) {
      dprintfx(D_ALWAYS, "GX: ERROR in %s: bad pattern \"%s\" on line %d of %s, skipped\n", fn, p.data(), lineNo,
               path);
      continue;
    }
    patterns.push_back(re);
  }
  fclose(f);
  string drained;
  for (cmGxBP* bp : bps) {
    for (regex_t& re : patterns) {
      // The match is not anchored: the pattern R01 also drains a BP called R011 unless it is
      // written ^R01$. The first match settles a BP, so its id is listed once.
      if (regexec(&re, bp->id().data(), 0, nullptr, 0) == 0) {
        bp->drained = true;
        bp->drainedFlag = 1;
        drained += bp->id() + " ";
        break;
      }
    }
  }
  for (regex_t& re : patterns) regfree(&re);
  dprintfx(D_NEGOTIATE, "GX: %s: BPs drained: %s\n", "readBPDrainFile", drained.data());
  return 0;
}

// ---- the control system's jobs ----

int cmGxManager::loadJobs(std::vector<string>& names, std::vector<int>& dbIds, std::vector<int>& states) {
  static const char* const fn =
      "GxManager::return_codes cmGxManager::loadJobs(Vector<String>&, Vector<int>&, Vector<int>&)";
  rm_element_t* list = nullptr;
  if (rm_get_jobs_p(4095, &list) != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n", fn);
    return GX_FAILURE;
  }
  // Cleared only once the job list was obtained, so a failed rm_get_jobs leaves the previous table
  // in place.
  partitionJobs.clear();
  int count = 0;
  int sum = rm_get_data_p(list, 11000, &count);
  for (int i = 0; sum == 0 && i < count; ++i) {
    rm_element_t* job = nullptr;
    char *jobId = nullptr, *partId = nullptr;
    int dbId = 0, jobState = 0;
    // The list is a cursor: the first job has its own field number and the later ones are reached
    // by stepping on, so the jobs must be read in order.
    sum += rm_get_data_p(list, i == 0 ? 11001 : 11002, &job);
    if (sum == 0 && job)
      sum += rm_get_data_p(job, 12000, &jobId) + rm_get_data_p(job, 12001, &partId) +
             rm_get_data_p(job, 12006, &dbId) + rm_get_data_p(job, 12002, &jobState);
    if (sum != 0 || job == nullptr) {
      dprintfx(D_ALWAYS, "GX: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n", fn);
      // The two texts belong to this function and are freed on both ways out of a round; free
      // accepts the one that was not read.
      free(jobId);
      free(partId);
      rm_free_job_list_p(list);
      return GX_FAILURE;
    }
    const string id = jobId ? jobId : "", part = partId ? partId : "";
    dprintfx(D_ALWAYS, "ZQ: GX: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PT=\"%s\"\n", dbId, id.data(), jobState,
             part.data());
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == id) {
        // The answer arrays grow with zeros up to the matching index. With both empty and a match
        // at k = 2, they get three entries, of which 0 and 1 are 0. A name that occurs twice gets
        // its values at the first index only.
        if (dbIds.size() <= k) dbIds.resize(k + 1, 0);
        if (states.size() <= k) states.resize(k + 1, 0);
        dbIds[k] = dbId;
        states[k] = jobState;
        break;
      }
    }
    // Jobs without a partition or in state 0, 3 or 5 stay out of the table, so partitionToJob does
    // not find them.
    if (part.length() > 0 && jobState != 0 && jobState != 3 && jobState != 5) partitionJobs.insert(part, id);
    free(jobId);
    free(partId);
  }
  // Reached with a nonzero sum only when the count itself could not be read, since a failure
  // inside the loop has already returned.
  if (sum != 0) {
    dprintfx(D_ALWAYS, "GX: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n", fn);
    rm_free_job_list_p(list);
    return GX_FAILURE;
  }
  dprintfx(D_NEGOTIATE, "GX: loadJobs() retrieved %d jobs total.\n", count);
  rm_free_job_list_p(list);
  return GX_SUCCESS;
}

// The answer points into the table and is good only until loadJobs clears it. Null means that no
// job is listed for the partition.
const string* cmGxManager::partitionToJob(const string& partitionId) {
  auto it = partitionJobs.find(partitionId);
  return it == partitionJobs.end() ? nullptr : &it->value;
}

// ---- job counts ----

int cmGxManager::incrementGxJobCounts(int state) {
  static const char* const fn = "void cmGxManager::incrementGxJobCounts(Step::state_code)";
  int counted = 0;
  lock_write(jobCountLock, fn, "gx_job_count_lock");
  // State 3 or 7 raises both counters and answers 3, state 14 raises none and answers 0, and
  // another state answers 1.
  if (state != 14) ++gxJobs, counted |= kCountedJob;
  if (state == 3 || state == 7) ++gxRunningJobs, counted |= kCountedRunning;
  lock_release(jobCountLock, fn, "gx_job_count_lock");
  return counted;
}

void cmGxManager::decrementGxJobCounts(int counted) {
  static const char* const fn = "void cmGxManager::decrementGxJobCounts(Step::state_code)";
  lock_write(jobCountLock, fn, "gx_job_count_lock");
  if (counted & kCountedJob) {
    // A counter at 0 stays there and the mismatch is logged, so the counts can not become
    // negative.
    if (gxJobs > 0) --gxJobs;
    else dprintfx(D_ALWAYS, "GX: ERROR in %s: the Grallix job count is already 0\n", fn);
  }
  if (counted & kCountedRunning) {
    if (gxRunningJobs > 0) --gxRunningJobs;
    else dprintfx(D_ALWAYS, "GX: ERROR in %s: the running Grallix job count is already 0\n", fn);
  }
  lock_release(jobCountLock, fn, "gx_job_count_lock");
}

void cmGxManager::getGxJobCounts(int& total, int& running) {
  static const char* const fn = "void cmGxManager::getGxJobCounts(int&, int&)";
  // Both counters are read under one lock, so a change that touches both is seen whole or not at
  // all.
  lock_read(jobCountLock, fn, "gx_job_count_lock");
  total = gxJobs;
  running = gxRunningJobs;
  lock_release(jobCountLock, fn, "gx_job_count_lock");
}

int cmGxManager::setupPartitionData(cmGxPartitionManager* partitions) {
  return partitions->setupPartitionData(this);
}
