/*
 * Maps the master's directories to monitors, one per file system and kind of reading (free bytes
 * or free inodes), and feeds their readings to thresholds. Master::start_fs_monitor() reads the
 * settings, lets createIn() find or make the monitors, attaches thresholds and marks, takes over
 * the state of the previous timer's thresholds and then creates the new timer. The timer owns the
 * monitors and sweeps them once in its constructor, later from IntervalAction() under the
 * Configuration lock. Directories, thresholds and marks have to be complete before that first
 * sweep, because it builds the descriptions and may already act on the readings.
 */
#include "master/FileSystemMonitor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <typeinfo>

#include "lib/thread/Thread.h"
#include "lib/util/SimpleVector.h"
#include "master/Master.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/ScaledNumber.h"

namespace {

// Both words of the id have to match; this is what makes two directories share one monitor, and
// what pairs monitors across a reread.
bool sameFs(const fsid_t& a, const fsid_t& b) {
  return a.__val[0] == b.__val[0] && a.__val[1] == b.__val[1];
}

string scaled(double v, const char* unit) {
  ScaledNumber n(v);
  n.createUnitLabels(unit);
  return n.format(0);
}

// The shared creation of both kinds: statfs, the inode kind's refusal of ReiserFS, then the
// monitor of the same file system or a new one.
template <class M>
FileSystemMonitor* createIn(const string& dir, FileSystemMonitorList& list, bool inodes) {
  const char* fn = inodes ? "static FileSystemMonitor* FileSystemInodeMonitor::create(string&, "
                            "UiList<FileSystemMonitor>&)"
                          : "static FileSystemMonitor* FileSystemSizeMonitor::create(string&, "
                            "UiList<FileSystemMonitor>&)";
  struct statfs st;
  if (statfs(dir.data(), &st) != 0) {
    // errno is saved first because the logging call may change it before strerror() runs.
    const int err = errno;
    dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", fn,
             inodes ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor", dir.data(), strerror(err));
    return nullptr;
  }
  // Refused only for inodes: the same directory still gets its size monitor, since the two kinds
  // are created by separate calls.
  if (inodes && static_cast<unsigned long>(st.f_type) == FileSystemMonitor::REISERFS_MAGIC) {
    dprintfx(D_ALWAYS,
             "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem "
             "which does not limit the number of inodes.\n",
             dir.data());
    return nullptr;
  }
  const unsigned w0 = static_cast<unsigned>(st.f_fsid.__val[0]);
  const unsigned w1 = static_cast<unsigned>(st.f_fsid.__val[1]);
  if (inodes)
    dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", fn, dir.data(), w0, w1,
             static_cast<unsigned>(st.f_type));
  else
    dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x\n", fn, dir.data(), w0, w1);
  // A directory on a file system already in the list joins that monitor, so with log and spool on
  // one disk there is one size monitor with two directories, and its thresholds see one reading
  // per sweep.
  for (auto& m : list) {
    if (sameFs(m->stats().f_fsid, st.f_fsid)) {
      m->addDir(dir);
      return m.get();
    }
  }
  dprintfx(D_FULLDEBUG, inodes ? "%s: creating new FileSystemInodeMonitor\n"
                             : "%s: creating new FileSystemSizeMonitor\n", fn);
  auto m = std::make_unique<M>();
  m->addDir(dir);
  // Fills in the statistics before the monitor enters the list; the search above compares their
  // f_fsid when the next directory is looked up.
  m->refresh();
  list.push_back(std::move(m));
  // The pointer stays valid while the list grows, since the vector moves its unique_ptrs and not
  // the monitors. The list remains the owner.
  return list.back().get();
}

}  // namespace

// ---- monitors --------------------------------------------------------------------------------

void FileSystemMonitor::addDir(const string& dir) {
  // Compared as text, so one path configured for two kinds is listed once, while "/var/log" and
  // "/var/log/" count as two entries.
  for (const string& d : dirs_)
    if (strcmp(d.data(), dir.data()) == 0) return;
  dirs_.push_back(dir);
}

void FileSystemMonitor::addThreshhold(std::unique_ptr<Threshhold> t) {
  thresholds_.push_back(std::move(t));
}

int FileSystemMonitor::refresh() {
  // Without a directory there is nothing to read and the zeroed statistics stand, which counts as
  // success; a result of 0 therefore implies that dirs_[0] exists, and checkWith() relies on that.
  // One directory is enough because those added by createIn() share a file system.
  if (dirs_.empty()) return 1;
  return statfs(dirs_[0].data(), &stats_) == 0 ? 1 : 0;
}

// Each setter passes its mark to the thresholds present at the time of the call; a threshold added
// afterwards does not get it.
#define FS_SETTER(op) \
  void FileSystemMonitor::op(int on) {     \
    for (auto& t : thresholds_) t->op(on); \
  }
FS_SETTER(setLogs)
FS_SETTER(setSavelogs)
FS_SETTER(setSchedd)
FS_SETTER(setStartd)
FS_SETTER(setHistory)
FS_SETTER(setReservationHistory)
#undef FS_SETTER

void FileSystemMonitor::checkWith(const char* fn, const char* unit) {
  if (!refresh()) {
    const int err = errno;
    dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
             fn, dirs_[0].data(), strerror(err));
    return;
  }
  // Built at the first successful check and kept from then on, so a directory added later would
  // not show up in it. Two directories give, for example, "Filesystem ID = 801 0", a newline, then
  // "Directory(ies) =/var/log, /var/spool".
  if (description_.empty()) {
    char id[64];
    snprintf(id, sizeof id, "%x %x", static_cast<unsigned>(stats_.f_fsid.__val[0]),
             static_cast<unsigned>(stats_.f_fsid.__val[1]));
    description_ = "Filesystem ID = ";
    description_ += id;
    description_ += "\nDirectory(ies) =";
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (i > 0) description_ += ", ";
      description_ += dirs_[i];
    }
  }
  const int64_t r = reading();
  const string shown = scaled(static_cast<double>(static_cast<uint64_t>(r)), unit);
  dprintfx(D_FULLDEBUG, *unit ? "%s: FileSystemMonitor for %s is %s bytes\n"
                            : "%s: FileSystemMonitor for %s is %s\n",
           fn, description_.data(), shown.data());
  for (auto& t : thresholds_) t->check(r, description_);
}

FileSystemMonitor* FileSystemSizeMonitor::create(const string& dir, FileSystemMonitorList& list) {
  return createIn<FileSystemSizeMonitor>(dir, list, false);
}

void FileSystemSizeMonitor::check() { checkWith("virtual void FileSystemSizeMonitor::check()", "B"); }

int64_t FileSystemSizeMonitor::reading() const {
  // Multiplied in 128 bits because block size times free blocks can exceed 64, then capped at
  // INT64_MAX so that a huge file system cannot wrap to a negative reading. Example: 4096 x 250000
  // gives 1024000000 bytes.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(stats_.f_bsize) * static_cast<unsigned __int128>(stats_.f_bfree);
  return bytes > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

FileSystemMonitor* FileSystemInodeMonitor::create(const string& dir, FileSystemMonitorList& list) {
  return createIn<FileSystemInodeMonitor>(dir, list, true);
}

void FileSystemInodeMonitor::check() { checkWith("virtual void FileSystemInodeMonitor::check()", ""); }

int64_t FileSystemInodeMonitor::reading() const {
  // The count is unsigned, so values above INT64_MAX are capped rather than turned negative by the
  // cast.
  const auto n = static_cast<uint64_t>(stats_.f_ffree);
  return n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
}

// ---- rereads --------------------------------------------------------------------------------

namespace {

bool inodeKind(const FileSystemMonitor& m) { return dynamic_cast<const FileSystemInodeMonitor*>(&m) != nullptr; }

// The threshold after the reread that goes on from t (at position i of its monitor m).
Threshhold* successor(const FileSystemMonitor& m, size_t i, const Threshhold& t,
                      FileSystemMonitorList& after) {
  for (auto& n : after) {
    if (inodeKind(*n) != inodeKind(m) || !sameFs(n->stats().f_fsid, m.stats().f_fsid)) continue;
    // Thresholds are paired by position, which works because start_fs_monitor() adds them in the
    // same order to every new monitor. The type and range test below still guards the pairing: a
    // changed range means the old state no longer applies, and null is returned.
    if (i >= n->threshholds().size()) return nullptr;
    Threshhold* u = n->threshholds()[i].get();
    if (typeid(*u) != typeid(t) || u->low() != t.low() || u->high() != t.high()) return nullptr;
    return u;
  }
  return nullptr;
}

}  // namespace

// Runs while the old monitors still exist and before the new ones are first checked, so that the
// first sweep continues from the carried state instead of starting afresh.
void carryOverThreshholds(const FileSystemMonitorList& before, FileSystemMonitorList& after) {
  for (const auto& m : before) {
    const auto& list = m->threshholds();
    for (size_t i = 0; i < list.size(); ++i) {
      Threshhold& t = *list[i];
      Threshhold* u = successor(*m, i, t, after);
      if (u) u->carryFrom(t);
      auto* s = dynamic_cast<SuspendThreshhold*>(&t);
      if (s == nullptr || s->state() != Threshhold::BELOW) continue;
      // What the suspension stopped and nothing after the reread stands for.
      auto* next = dynamic_cast<SuspendThreshhold*>(u);
      // With a successor only the marks it lacks are resumed: old marks 0x3 and new marks 0x1
      // leave 0x2. Without one, every mark is left over. The cast drops the high bits that ~ sets
      // once the operand is widened to int.
      const unsigned char left = next ? static_cast<unsigned char>(s->marks() & ~next->marks()) : s->marks();
      if (left) s->resumeUnwatched(m->description(), left);
    }
  }
}

// ---- the timer -------------------------------------------------------------------------------

FileSystemIntervalTimer::FileSystemIntervalTimer(FileSystemMonitorList monitors, int minutes)
    : period_ms_((minutes > kMaxFsIntervalMinutes ? kMaxFsIntervalMinutes : minutes) * 60000),
      monitors_(std::move(monitors)) {
  // The first sweep runs on the constructing thread before the period is set, so it cannot overlap
  // a timed one. The minutes are capped before the multiplication: 35791 x 60000 is 2147460000 and
  // still fits an int, 35792 x 60000 would not.
  work();
  update_interval(period_ms_);
}

// Has to happen in this destructor: monitors_ is destroyed right after its body, and a sweep still
// running would then use freed monitors.
FileSystemIntervalTimer::~FileSystemIntervalTimer() { stop(); }

void FileSystemIntervalTimer::IntervalAction() {
  // A reread may replace the configuration the actions read (administrators, ports).
  static const char* const fn = "virtual void FileSystemIntervalTimer::IntervalAction()";
  // Control is given up before the lock is requested, so this thread does not hold it while
  // waiting for a reread to finish. work() then finds none held and takes none back.
  Thread::loseControl();
  SemaphoreConfig& lock = ZqConfig::configLock();
  config_read(lock, fn);
  work();
  config_release(lock, fn);
}

void FileSystemIntervalTimer::work() {
  // Only control held on entry is taken back: a configuring thread without it would
  // otherwise wait for it while holding the Configuration lock.
  const int had = Thread::hasControl();
  Thread::loseControl();
  for (auto& m : monitors_) m->check();
  if (had) Thread::gainControl();
}

void FileSystemIntervalTimer::destroy(void* timer) {
  // The destructor stops the timer and waits for a running sweep.
  delete static_cast<FileSystemIntervalTimer*>(timer);
}

// ---- configuration ---------------------------------------------------------------------------

string historyDirectory(const string& path) {
  if (path.empty()) return string();
  const char* p = path.data();
  const char* slash = strrchr(p, '/');
  if (slash == nullptr) return string(".");
  // The slash is kept: "/var/hist" gives "/var/" and "/hist" gives "/", where cutting before the
  // slash would leave an empty string, which means no directory.
  return string(p, static_cast<size_t>(slash - p) + 1);
}

// low and high are written only on success and why only on failure, so a caller's defaults survive
// a bad text. "10M, 1G" gives 10485760 and 1073741824.
int parseThreshholdRange(const char* text, int64_t& low, int64_t& high, string& why) {
  int64_t v[2];
  const char* s = text;
  for (int i = 0; i < 2; ++i) {
    while (*s == ' ' || *s == '\t' || (i == 1 && *s == ',')) ++s;
    // strtoull() would itself accept a sign and turn "-1" into a huge number; requiring a digit
    // first refuses that.
    if (*s < '0' || *s > '9') {
      why = i == 0 ? "a low and a high value are expected" : "a high value is expected";
      return 0;
    }
    // strtoull() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good value.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = strtoull(s, &end, 10);
    int shift = 0;
    switch (*end) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 't': case 'T': shift = 40; break;
      case 'p': case 'P': shift = 50; break;
      default: break;
    }
    if (shift) {
      ++end;
      if (*end == 'b' || *end == 'B') ++end;
    } else if (*end == 'b' || *end == 'B') {
      ++end;
    }
    // The limit is shifted down instead of the value up, so the test itself cannot overflow. For P
    // the limit is 8191: "8191P" passes, "8192P" would be 2^63 and is refused.
    if (errno == ERANGE || n > (static_cast<unsigned long long>(INT64_MAX) >> shift)) {
      why = "a value is too large";
      return 0;
    }
    v[i] = static_cast<int64_t>(n << shift);
    s = end;
    if (i == 0 && *s != ' ' && *s != '\t' && *s != ',') {
      why = "a value has an unknown unit";
      return 0;
    }
  }
  while (*s == ' ' || *s == '\t') ++s;
  if (*s != '\0') {
    why = "more than two values are given";
    return 0;
  }
  // Equal values are allowed.
  if (v[0] > v[1]) {
    why = "the low value is above the high value";
    return 0;
  }
  low = v[0];
  high = v[1];
  return 1;
}

namespace {

// A configured range, or (-1, -1) when unset or refused: no reading falls below -1.
void range(ZqSettings& c, const char* key, int64_t& low, int64_t& high) {
  low = high = -1;
  const ZqSetting* v = c.lookup(key);
  if (v == nullptr) return;
  string why;
  int64_t l, h;
  if (parseThreshholdRange(v->text.data(), l, h, why)) {
    low = l;
    high = h;
  } else {
    zq_report_bad_value(*v, why.data());
  }
}

// A directory keyword's value, or the library's default for it.
string directoryOf(ZqSettings& s, const char* key) {
  const ZqKeyword* k = zq_find_keyword(key);
  return k ? s.get_text(*k) : s.get_text(key);
}

// One row per directory kind. The setter is a member pointer of the base class, so the same row
// serves the size and the inode monitor.
struct DirKind {
  const char* what;        // the initializing message's name
  const char* skip;        // null: always taken
  const char* files;       // "... object for <files>"
  void (FileSystemMonitor::*set)(int);
};

// The order has to match the indexes of dirs[] in start_fs_monitor().
const DirKind kKinds[] = {
    {"log", nullptr, "log files", &FileSystemMonitor::setLogs},
    {"savelogs", "savelogs is empty -- will not monitor\n", "savelog files",
     &FileSystemMonitor::setSavelogs},
    {"spool", "Schedd not running here -- will not monitor spool\n", "spool",
     &FileSystemMonitor::setSchedd},
    {"execute", "Startd not running here -- will not monitor execute directory\n",
     "executable files", &FileSystemMonitor::setStartd},
    {"history", "Accounting not enabled here -- will not monitor history file\n",
     "history directory", &FileSystemMonitor::setHistory},
    {"reservation history",
     "Reservation accounting not enabled here -- will not monitor reservation history file\n",
     "reservation history directory", &FileSystemMonitor::setReservationHistory},
};

}  // namespace

void Master::start_fs_monitor() {
  static const char* const fn = "void Master::start_fs_monitor()";
  if (ZqConfig::this_cluster == nullptr) {
    dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
    return;
  }
  ZqSettings& c = *ZqConfig::this_cluster;
  // The previous pass's timer: its thresholds hand over to this pass's before it goes. No sweep
  // of it runs meanwhile (a sweep holds the Configuration lock for reading, a reread for
  // writing).
  FileSystemIntervalTimer* before = fs_monitor_timer;
  // Cleared at once, so the early return for a disabled monitor leaves no pointer to the timer
  // being retired.
  fs_monitor_timer = nullptr;
  auto retire = [&](FileSystemMonitorList& after) {
    if (before == nullptr) return;
    carryOverThreshholds(before->monitors(), after);
    // Stopped and freed away from the configuring thread.
    if (Thread::start(Thread::default_attrs, &FileSystemIntervalTimer::destroy, before, 1,
                      "FileSystemIntervalTimer::destroy") < 0) {
      before->update_interval(0);
    }
  };
  int interval = c.get_int("FS_INTERVAL", 5);
  if (interval < 1) {
    dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
             fn, interval);
    // With an empty list no threshold has a successor, so turning monitoring off resumes whatever
    // the old thresholds had suspended.
    FileSystemMonitorList none;
    retire(none);
    return;
  }
  if (interval > kMaxFsIntervalMinutes) {
    dprintfx(D_ALWAYS, "%s: FS_INTERVAL %d is above the longest interval of %d minutes, which is used.\n",
             fn, interval, kMaxFsIntervalMinutes);
    interval = kMaxFsIntervalMinutes;
  }
  // The directories, in the order of the kinds.
  ZqSettings* local = ZqConfig::local_machine ? ZqConfig::local_machine : &c;
  const int schedd_here = local->get_bool("SCHEDD_RUNS_HERE", 1);
  const int startd_here = local->get_bool("STARTD_RUNS_HERE", 1);
  int acct = 0;
  {
    SimpleVector<string> words;
    for (int i = 0, n = c.get_list("ACCT", words); i < n; ++i) {
      if (stricmp(words[i].data(), "A_ON") == 0) acct |= 0x1;
      if (stricmp(words[i].data(), "A_RES") == 0) acct |= 0x8;
    }
  }
  // An entry left empty means the kind is skipped below; the log directory at index 0 is tried
  // regardless, as its row has no skip text.
  string dirs[6];
  dirs[0] = directoryOf(*local, "LOG");
  if (savelogsOn()) dirs[1] = directoryOf(*local, "SAVELOGS");
  if (schedd_here) dirs[2] = directoryOf(*local, "SPOOL");
  if (startd_here) dirs[3] = directoryOf(*local, "EXECUTE");
  // The history files as the job queue daemon opens them.
  if (schedd_here && (acct & 0x1)) dirs[4] = historyDirectory(c.get_text("HISTORY"));
  if (schedd_here && (acct & 0x8)) dirs[5] = historyDirectory(c.get_text("RESERVATION_HISTORY"));

  int64_t size[6], inode[6];  // notify, suspend, terminate: low and high
  range(c, "FS_NOTIFY", size[0], size[1]);
  range(c, "FS_SUSPEND", size[2], size[3]);
  range(c, "FS_TERMINATE", size[4], size[5]);
  range(c, "INODE_NOTIFY", inode[0], inode[1]);
  range(c, "INODE_SUSPEND", inode[2], inode[3]);
  range(c, "INODE_TERMINATE", inode[4], inode[5]);
  string s[6], n[6];
  for (int i = 0; i < 6; ++i) {
    s[i] = scaled(static_cast<double>(size[i]), "B");
    n[i] = scaled(static_cast<double>(inode[i]), "");
  }
  dprintfx(D_FULLDEBUG,
           "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s "
           "bytes\n\tFilesystem Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size "
           "Terminate range = %s bytes to %s bytes \n\tInode Size Notify range = %s bytes to %s "
           "bytes\n\tInode Size Suspend range = %s bytes to %s bytes \n\tInode Size Terminate "
           "range = %s bytes to %s bytes \n",
           fn, interval, interval == 1 ? "" : "s", s[0].data(), s[1].data(), s[2].data(),
           s[3].data(), s[4].data(), s[5].data(), n[0].data(), n[1].data(), n[2].data(),
           n[3].data(), n[4].data(), n[5].data());

  FileSystemMonitorList sizes, inodes;
  for (int k = 0; k < 6; ++k) {
    const DirKind& kind = kKinds[k];
    if (k > 0 && dirs[k].empty()) {
      dprintfx(D_FULLDEBUG, "%s", kind.skip);
      continue;
    }
    dprintfx(D_FULLDEBUG, "Initializing file system monitor for %s directory: %s\n", kind.what,
             dirs[k].data());
    for (int side = 0; side < 2; ++side) {
      FileSystemMonitorList& list = side == 0 ? sizes : inodes;
      const int64_t* r = side == 0 ? size : inode;
      const char* name = side == 0 ? "File System Size" : "Available Inodes";
      const char* unit = side == 0 ? "B" : "";
      const size_t before = list.size();
      FileSystemMonitor* m = side == 0 ? FileSystemSizeMonitor::create(dirs[k], list)
                                       : FileSystemInodeMonitor::create(dirs[k], list);
      if (m == nullptr) continue;
      // Growth of the list tells a new monitor from a found one. Thresholds are added once per
      // file system, and before the mark is set, since the setter reaches only those already
      // attached. A later directory on the same file system just adds its mark.
      if (list.size() > before) {
        m->addThreshhold(std::make_unique<TerminateThreshhold>(name, unit, r[4], r[5], this));
        m->addThreshhold(std::make_unique<SuspendThreshhold>(name, unit, r[2], r[3], this));
        m->addThreshhold(std::make_unique<NotifyThreshhold>(name, unit, r[0], r[1], this));
      }
      (m->*kind.set)(1);
      dprintfx(D_FULLDEBUG, "%s %s object for %s\n", list.size() > before ? "Create" : "Found existing",
               side == 0 ? "filesystem" : "inode", kind.files);
    }
  }
  // One list for the timer, size monitors first; the emptied pointers left in inodes go away with
  // it.
  for (auto& m : inodes) sizes.push_back(std::move(m));
  retire(sizes);
  // The constructor sweeps before the assignment, so fs_monitor_timer is still null during that
  // first sweep.
  fs_monitor_timer = new FileSystemIntervalTimer(std::move(sizes), interval);
}
