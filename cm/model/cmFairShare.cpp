/*
 * Keeps the negotiator's fair share usage and turns it into used shares. Tables reported by the
 * job queue daemons are merged record by record; each record holds the total and, per daemon, the
 * contribution that is part of it, so a newer report can replace the older one. Queries bring
 * records up to date before reading their shares. The save file stores only the totals, under one
 * time stamp, and a restore gives a plain table. Where both locks are needed, the table's is taken
 * before the record's.
 */
#include "cm/model/cmFairShare.h"

#include <time.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cm/model/cmModel.h"
#include "lib/thread/Clock.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/Printer.h"

namespace cmFairShare {
// Seconds of usage that make up one share. They are 0 until first computed, and sharesOf then
// leaves the counts it is given unchanged.
double cpu_per_share = 0;
double cnode_seconds_per_share = 0;
int number_of_processors = 0;
int number_of_GX_cnodes = 0;

namespace {
void update(const char* caller, const char* what, const char* total, double& value, int units) {
  const int shares = FairShare::fair_share_total_shares.load();
  // Without shares the total is taken as 0.
  const double numerator =
      shares == 0 ? 0.0 : static_cast<double>(units) * FairShare::fair_share_interval.load() * 1200.0;
  // With 4 units, an interval of 100 and 1000 shares the total is 4 * 100 * 1200 = 480000 seconds,
  // so one share is worth 480. With no shares at all the price becomes DBL_MAX, which makes any
  // ordinary usage come out as 0 used shares and avoids the division by zero.
  const double fresh = shares == 0 ? DBL_MAX : numerator / shares;
  if (fresh != value)
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: %s has changed from %.9g seconds to %.9g seconds; %s = %.9g "
             "seconds.\n",
             caller, what, value, fresh, total, numerator);
  value = fresh;
}
}  // namespace

void computePerShare(const char* caller) {
  update(caller, "cpu_per_share", "total_effective_cpu", cpu_per_share, number_of_processors);
  update(caller, "cnode_seconds_per_share", "total_effective_cnode_seconds",
         cnode_seconds_per_share, number_of_GX_cnodes);
}

void setNumberOfGxCnodes(int64_t cnodes, const char* caller) {
  // The count is kept as an int, so a wider value is held to the range 0 to INT_MAX before it is
  // compared or stored.
  const int n = cnodes > INT_MAX ? INT_MAX : cnodes < 0 ? 0 : static_cast<int>(cnodes);
  if (n == number_of_GX_cnodes) return;
  const int was = number_of_GX_cnodes;
  number_of_GX_cnodes = n;
  // With fair share off the new count is stored all the same, and the next computePerShare works
  // with it.
  if (!FairShare::isOn.load()) return;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_GX_cnodes has been changed from %d to %d.\n", caller, was, n);
  update("static void cmFairShare::setNumberOfGxCnodes(int, const char*)", "cnode_seconds_per_share",
         "total_effective_cnode_seconds", cnode_seconds_per_share, number_of_GX_cnodes);
}

int sharesOf(double usage, double per_share, int keep) {
  // A price of 0, as a cluster with no units of this kind gets, cannot be divided by; the caller's
  // previous count stays. The negated test also catches a NaN.
  if (!(per_share > 0)) return keep;
  const double shares = usage / per_share;
  // A cluster's worth of usage over a tiny share must not wrap into a negative count.
  if (!(shares < static_cast<double>(INT_MAX))) return INT_MAX;
  if (!(shares > 0)) return 0;
  // Fractions are dropped: 1000 seconds at 480 per share are 2.08, hence 2 used shares. The two
  // tests above keep the value in range, since converting a double that does not fit an int is
  // undefined.
  return static_cast<int>(shares);
}
}  // namespace cmFairShare

namespace {

int64_t nowSeconds() { return Clock::current()->wall_s(); }

// The local time text of the log lines.
string timeText(int64_t t) {
  char text[64] = "";
  struct tm parts;
  const time_t when = static_cast<time_t>(t);
  // If the time cannot be converted or does not fit the buffer, the plain number of seconds is
  // shown instead.
  if (localtime_r(&when, &parts) == nullptr || strftime(text, sizeof text, "%c", &parts) == 0)
    snprintf(text, sizeof text, "%lld", static_cast<long long>(t));
  return string(text);
}

// The log lines print time stamps with %d, so a 64-bit time is held to the int range instead of
// being cut to its low bits.
int clamp32(int64_t t) {
  if (t > INT_MAX) return INT_MAX;
  if (t < INT_MIN) return INT_MIN;
  return static_cast<int>(t);
}

void printUsage(const char* caller, const char* what, const FairShareData& r) {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Gxu: %lf, Time Stamp: %d(%s)\n", caller, what,
           r.cpu(), r.gxu(), clamp32(r.timeStamp()), timeText(r.timeStamp()).data());
}

// A copy of a daemon's record whose time stamp is at most now: a daemon whose clock ran ahead
// once would otherwise have every later table of its own refused as outdated.
FairShareData* fromNowAtMost(const FairShareData& r, int64_t now) {
  // With now = 1000 a stamp of 1200 becomes 1000 and one of 900 stays. The usage itself is copied
  // unchanged, and the caller takes the reference on the new record.
  const int64_t stamp = r.timeStamp() > now ? now : r.timeStamp();
  return new FairShareData(r.name(), r.cpu(), stamp, r.kind(), r.shares(), r.gxu());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// cmFairShareData

cmFairShareData::cmFairShareData(const string& name, int type, int64_t stamp)
    : FairShareData(name, 0, stamp, type, -1, 0) {
  // The label under which the references on contributions are taken and released, built once so
  // that both sides use the same text.
  contributions_name_ = "CM::HashtableFor";
  contributions_name_ += fairShareKey();
}

cmFairShareData::~cmFairShareData() {
  // The record holds one reference on each contribution, taken in updateExistingRecord.
  for (auto& c : contributions_) c.second->rel_ref(contributions_name_.data());
  contributions_.clear();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", fullName().data());
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", fullName().data());
}

// Sets both counts but returns only the one for CPU; the other is read from used_gx_shares. Each
// count keeps its old value while its per-share price is not above 0.
int cmFairShareData::calculate_used_shares() {
  used_shares = cmFairShare::sharesOf(cpu(), cmFairShare::cpu_per_share, used_shares);
  used_gx_shares = cmFairShare::sharesOf(gxu(), cmFairShare::cnode_seconds_per_share, used_gx_shares);
  return used_shares;
}

// The usage is updated first, because the counts are derived from it.
int cmFairShareData::update_shares(int64_t t) {
  update(t);
  return calculate_used_shares();
}

void cmFairShareData::writeLock(const char* label) {
  // The keeper is asked first so that the name and the lock value are not fetched when the line
  // would be dropped.
  if (Printer::defaultKeeps(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareData %s for write, value = %d\n",
             label, fullName().data(), lock().internal()->value());
  lock().p();
  if (Printer::defaultKeeps(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareData write lock, value = %d\n", label,
             lock().internal()->value());
}

void cmFairShareData::releaseLock(const char* label) {
  if (Printer::defaultKeeps(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareData %s , value = %d\n", label,
             fullName().data(), lock().internal()->value());
  lock().v();
}

void cmFairShareData::print(const char* caller, const char* what) const {
  const string stamp = timeText(timeStamp());
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", caller,
           what, cpu(), clamp32(timeStamp()), stamp.data(), used_shares);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Gxu: %lf, Time Stamp: %d(%s), used_gx_shares: %d\n",
           caller, what, gxu(), clamp32(timeStamp()), stamp.data(), used_gx_shares);
}

// Returns the record's own pointer without taking a reference, so it is good only while the
// contribution stays in place: the daemon's next accepted report releases it.
const FairShareData* cmFairShareData::contribution(const string& schedd) const {
  for (const auto& c : contributions_)
    if (strcmpx(c.first.data(), schedd.data()) == 0) return c.second;
  return nullptr;
}

// Merges one daemon's report into the total, under the record's write lock. REPLACE takes the
// daemon's earlier contribution out before the new one goes in: leaving time adjustments aside, a
// total of 500 that includes 200 from this daemon becomes 560 when it reports 260. ADD keeps the
// earlier contribution and puts the report on top.
void cmFairShareData::updateExistingRecord(const string& schedd, const FairShareData& incoming,
                                           const char* caller, Merge how) {
  if (!caller) caller = "void cmFairShareData::updateExistingRecord(const string&, FairShareData*, const char*)";
  writeLock(caller);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", caller,
           fullName().data(), incoming.fullName().data(), schedd.data());
  print(caller, "Existing Record");
  // Points into the vector's own entry so that it can be swapped in place. It stays valid because
  // the vector grows only when no entry was found.
  FairShareData** held = nullptr;
  for (auto& c : contributions_)
    if (strcmpx(c.first.data(), schedd.data()) == 0) held = &c.second;
  if (held && how == REPLACE) {
    string what = "Remove Old Contribution From ";
    what += schedd;
    printUsage(caller, what.data(), **held);
    // An older report leaves both the total and the stored contribution untouched; one with an
    // equal stamp is still taken. This test must come before the subtraction, or the total would
    // lose the old share with nothing put back.
    if (incoming.timeStamp() < (*held)->timeStamp()) {
      printUsage(caller, "Newly Received Data is Outdated", incoming);
      releaseLock(caller);
      return;
    }
    minus(**held);
  }
  string what = "Add New Contribution From ";
  what += schedd;
  printUsage(caller, what.data(), incoming);
  // INT64_MAX leaves the stamp as it is. The copy is needed because the record keeps it after the
  // caller has released the incoming one.
  FairShareData* fresh = fromNowAtMost(incoming, INT64_MAX);
  fresh->get_ref(contributions_name_.data());
  // The stored contribution must cover all the daemon has put into the total, so that a later
  // REPLACE takes out the right amount: 200 held and 30 added are stored as 230.
  if (held && how == ADD) {
    // The usage of steps that just ended adds to what the daemon told before.
    fresh->plus(**held);
  }
  // The old contribution is released only now, after minus and plus have read it.
  if (held) {
    (*held)->rel_ref(contributions_name_.data());
    *held = fresh;
  } else {
    contributions_.emplace_back(schedd, fresh);
  }
  // The total takes the incoming amount, not fresh: after an ADD fresh also contains the older
  // usage, which the total already has.
  plus(incoming);
  update_shares(0);
  releaseLock(caller);
}

// Brings the total and its contributions to the same time, so that what a later REPLACE subtracts
// matches what the total still holds. The caller has the record locked.
void cmFairShareData::update_all(int64_t t, const char* caller) {
  update(t);
  print(caller ? caller : "void cmFairShareData::printData(const char*) const", fullName().data());
  for (auto& c : contributions_) c.second->update(t);
}

// ---------------------------------------------------------------------------------------------
// cmFairShareHashtable

cmFairShareHashtable::cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}

// Screens a record before it can touch a total. On refusal why points to a literal, so there is
// nothing to free.
bool cmFairShareHashtable::acceptable(const FairShareData& r, const char*& why) {
  const string& name = r.name();
  if (name.length() > MAX_NAME) {
    why = "its name is too long";
    return false;
  }
  for (const char* p = name.data(); *p; ++p)
    if (*p <= ' ' || *p > '~') {
      why = "its name holds a blank or a byte that is not printable";
      return false;
    }
  // One NaN or infinity added to a total would stay in it through every later sum.
  if (!std::isfinite(r.cpu()) || !std::isfinite(r.gxu()) || r.cpu() < 0 || r.gxu() < 0) {
    why = "its usage is not a number of seconds";
    return false;
  }
  return true;
}

// Keeps one entry per daemon, with the time it last reported. The caller holds the table's write
// lock.
void cmFairShareHashtable::fileContributor(const string& schedd, int64_t now) {
  for (auto& c : contributing_schedds_)
    if (strcmpx(c.first.data(), schedd.data()) == 0) {
      c.second = now;
      return;
    }
  contributing_schedds_.emplace_back(schedd, now);
}

void cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* table,
                                          const char* caller, cmFairShareData::Merge how) {
  if (table == nullptr) return;
  if (!caller) caller = "void cmFairShareHashtable::receiveNewData(const string&, FairShareHashtable*, const char*)";
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", caller, name().data());
  // The lock is held over the whole merge, so a reader that takes it sees a daemon's report
  // entirely or not at all. The daemon is filed as a contributor even if its table is empty or its
  // records are refused.
  writeLock(caller);
  fileContributor(schedd, nowSeconds());
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n",
           caller, schedd.data(), static_cast<int>(contributing_schedds_.size()));
  for (auto& node : table->records())
    updateOneRecord(schedd, node.value, "cmFairShareHashtable::receiveNewData", how);
  releaseLock(caller);
}

void cmFairShareHashtable::updateOneRecord(const string& schedd, const FairShareData* incoming,
                                           const char* caller, cmFairShareData::Merge how) {
  if (incoming == nullptr) return;
  static const char* const fn = "cmFairShareHashtable::updateOneRecord";
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", caller, name().data(),
           incoming->fullName().data(), schedd.data());
  const char* why = "";
  if (!acceptable(*incoming, why)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: A record from %s is refused: %s.\n", caller,
             schedd.data(), why);
    return;
  }
  // The stamp is limited to the present before anything compares it. The reference taken here is
  // dropped at the end, and the record stores its own copy.
  FairShareData* fixed = fromNowAtMost(*incoming, nowSeconds());
  fixed->get_ref(fn);
  cmFairShareData* found = dynamic_cast<cmFairShareData*>(do_find(fixed->fairShareKey()));
  if (found) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", caller,
             fixed->fairShareKey().data(), name().data());
    found->updateExistingRecord(schedd, *fixed, fn, how);
    found->print(fn, found->fullName().data());
  } else {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", caller,
             fixed->fairShareKey().data(), name().data());
    // A new record starts with no usage and gets the report as its first contribution, so its
    // total and its contributions agree from the start. With nothing held for the daemon yet, ADD
    // and REPLACE would do the same.
    auto* made = new cmFairShareData(fixed->name(), fixed->kind(), fixed->timeStamp());
    made->updateExistingRecord(schedd, *fixed, fn, cmFairShareData::ADD);
    // Inserted only when it is complete.
    do_insert(made, fn);
    made->print(fn, made->fullName().data());
  }
  fixed->rel_ref(fn);
}

namespace {
// Brings a record up to date before its shares are read (the test before each read).
void freshShares(cmFairShareData* r, int& used, int& used_gx, const char* fn) {
  // The write lock is needed even for a query, as the update changes the record; it is taken
  // inside the table's lock, which a query may hold just for reading.
  r->writeLock(fn);
  const int64_t now = nowSeconds();
  if (r->timeStamp() < now) r->update_shares(0);
  used = r->used_shares;
  // Tested again because the stamp may still lie before now. A record already stamped now or later
  // is read as it stands.
  if (r->timeStamp() < now) r->update_shares(0);
  used_gx = r->used_gx_shares;
  r->releaseLock(fn);
}

}  // namespace

// Returns the CPU shares and gives the others through used_gx. A key without a record yields 0 for
// both.
int cmFairShareHashtable::get_used_shares(const string& key, int& used_gx) {
  static const char* const fn = "int cmFairShareHashtable::get_used_shares(const string&, int&)";
  used_gx = 0;
  int used = 0;
  writeLock(fn);
  if (auto* r = dynamic_cast<cmFairShareData*>(do_find(key))) freshShares(r, used, used_gx, fn);
  releaseLock(fn);
  return used;
}

void cmFairShareHashtable::update_ALL(const char* caller) {
  if (!caller) caller = "void cmFairShareHashtable::update_ALL(const char*)";
  // The time is read once, so that all records are brought to the same moment.
  const int64_t now = nowSeconds();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", caller, name().data());
  writeLock(caller);
  for (auto& node : records()) {
    auto* r = dynamic_cast<cmFairShareData*>(node.value);
    if (r == nullptr) continue;
    r->writeLock(caller);
    r->update_all(now, caller);
    r->releaseLock(caller);
  }
  releaseLock(caller);
}

namespace {

void fillAllocated(std::vector<cmFairShareHashtable::Entry>& entries) {
  // Outside the table's lock: the user and group records have locks of their own.
  for (auto& e : entries) {
    e.allocated = cmModel::the().allocated_shares(e.name.data(), e.type);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_gx_shares: %d\n",
             "cmFairShareHashtable::getQueryData", e.name.data(), e.allocated, e.used, e.used_gx);
  }
}
}  // namespace

std::vector<cmFairShareHashtable::Entry> cmFairShareHashtable::getQueryData(const Vector<string>& users,
                                                                           const Vector<string>& groups) {
  static const char* const fn =
      "int cmFairShareHashtable::getQueryData(Vector<string>&, Vector<string>&, Vector<string>&, "
      "Vector<int>&, Vector<int>&, Vector<int>&, Vector<int>&)";
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", fn);
  std::vector<Entry> out;
  readLock(fn);
  auto one = [&](const string& n, int type) {
    Entry e;
    e.name = n;
    e.type = type;
    if (auto* r = dynamic_cast<cmFairShareData*>(do_find(FairShare::formKey(n, type))))
      freshShares(r, e.used, e.used_gx, fn);
    // A name without a record gets an entry too, so the answer has one entry per name asked for:
    // the users first, then the groups, each in the order given.
    out.push_back(e);
  };
  for (int i = 0; i < users.size(); ++i) one(users[i], FairShare::USER);
  for (int i = 0; i < groups.size(); ++i) one(groups[i], FairShare::GROUP);
  releaseLock(fn);
  fillAllocated(out);
  return out;
}

std::vector<cmFairShareHashtable::Entry> cmFairShareHashtable::getQueryData() {
  static const char* const fn =
      "int cmFairShareHashtable::getQueryData(Vector<string>&, Vector<int>&, Vector<int>&, "
      "Vector<int>&, Vector<int>&)";
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", fn);
  std::vector<Entry> out;
  readLock(fn);
  for (auto& node : records()) {
    auto* r = dynamic_cast<cmFairShareData*>(node.value);
    if (r == nullptr) continue;
    Entry e;
    e.name = r->name();
    e.type = r->kind();
    freshShares(r, e.used, e.used_gx, fn);
    out.push_back(e);
  }
  releaseLock(fn);
  fillAllocated(out);
  return out;
}

std::vector<std::pair<string, int64_t>> cmFairShareHashtable::contributingSchedds() {
  static const char* const fn = "cmFairShareHashtable::contributingSchedds";
  readLock(fn);
  // A copy is returned, so the caller can walk it without the table's lock.
  auto out = contributing_schedds_;
  releaseLock(fn);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The save file

namespace {

void scrambleInto(std::string& out, const char* text) {
  for (const char* p = text; *p; ++p)
    out.push_back(static_cast<char>((static_cast<unsigned char>(*p) + cmFairShareHashtable::SCRAMBLE) & 0xff));
  // The newline is written unshifted, so that readLine can find the end of a line before it undoes
  // the shift.
  out.push_back('\n');
}

// The usage as text that reads back to the same double.
std::string numberText(double v) {
  char text[40];
  // Seventeen significant digits identify any double: 0.1 is written as 0.10000000000000001 and
  // reads back as the same value.
  snprintf(text, sizeof text, "%.17g", v);
  return text;
}

}  // namespace

int cmFairShareHashtable::saveToFile(FILE* file) {
  static const char* const fn = "int cmFairShareHashtable::saveToFile(FILE*)";
  if (file == nullptr) return -1;
  errno = 0;
  const int64_t now = nowSeconds();
  std::string text;
  const std::string stamp = std::to_string(now);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", fn, stamp.c_str());
  // The first line is the time of the save. The records carry no stamps of their own in the file,
  // so this one stands for all of them, which is why each is updated just before it is written.
  scrambleInto(text, stamp.c_str());
  readLock(fn);
  int saved = 0;
  for (auto& node : records()) {
    auto* r = dynamic_cast<cmFairShareData*>(node.value);
    if (r == nullptr) continue;
    r->writeLock(fn);
    r->update_shares(0);
    r->print(fn, r->fullName().data());
    // One line is name, kind, CPU and the second usage, parted by single blanks, such as "u1 0
    // 1500 20.5". restoreFromFile depends on this layout.
    const std::string line = std::string(r->name().data()) + " " + std::to_string(r->kind()) + " " +
                             numberText(r->cpu()) + " " + numberText(r->gxu());
    r->releaseLock(fn);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s\n", fn, line.c_str());
    scrambleInto(text, line.c_str());
    ++saved;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", fn, saved);
  releaseLock(fn);
  // The whole text is ready by now and the table unlocked, so a slow disk does not hold up other
  // threads. errno is cleared so that its value afterwards comes from the write.
  errno = 0;
  const size_t wrote = fwrite(text.data(), 1, text.size(), file);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n",
           fn, static_cast<int>(wrote), static_cast<int>(text.size()), errno);
  // A short write that leaves errno at 0 is reported as EIO, so a failure cannot look like
  // success.
  int rc = wrote == text.size() ? 0 : (errno ? errno : EIO);
  // Buffered data may fail to reach the file only at this point. An earlier error is kept in
  // preference to this one, and the file stays open for the caller.
  if (fflush(file) != 0 && rc == 0) rc = errno ? errno : EIO;
  if (rc != 0) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", fn, rc);
  return rc;
}

namespace {

// One line: its bytes up to the newline, unscrambled. 1 read, 0 end of file, -1 a line
// longer than the reader takes or without its newline.
int readLine(FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = fgetc(f)) != EOF) {
    // The raw byte is compared, before the shift is undone. An empty line therefore returns 1 with
    // line empty, which is different from the end of the file.
    if (c == '\n') return 1;
    // A line of exactly MAX_LINE bytes is still read; one byte more ends the restore.
    if (line.size() >= cmFairShareHashtable::MAX_LINE) return -1;
    line.push_back(static_cast<char>((c - cmFairShareHashtable::SCRAMBLE) & 0xff));
  }
  return line.empty() ? 0 : -1;
}

// A finite number at text, and where it ends; false when none is there.
bool readNumber(const char* text, double& value, const char*& end) {
  char* stop = nullptr;
  errno = 0;
  value = strtod(text, &stop);
  end = stop;
  // Text without a number counts as 0 with end left at text, so "u1 0 " gives 0 for both usages.
  // Only a value that is not finite is refused, such as 1e999, which overflows.
  if (stop == text) {
    value = 0;
    return true;
  }
  return std::isfinite(value);
}

}  // namespace

// Reads what saveToFile wrote into a new plain table that the caller owns, or returns null. It is
// all or nothing: one bad line discards the records read before it.
FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE* file, const string& name, int64_t now) {
  static const char* const fn = "FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, string&)";
  if (file == nullptr) return nullptr;
  errno = 0;
  std::string line;
  const int first = readLine(file, line);
  if (first <= 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", fn, errno);
    return nullptr;
  }
  // The time stamp: decimal seconds and nothing else.
  char* stop = nullptr;
  errno = 0;
  const long long stamp = line.empty() ? 0 : strtoll(line.c_str(), &stop, 10);
  // The test for an empty line comes first because stop is set only when strtoll ran.
  if (line.empty() || *stop != '\0' || errno == ERANGE) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: line 1 is no time stamp. The line format is wrong.\n", fn);
    return nullptr;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%lld\n", fn, stamp);
  // The stamp must lie strictly before now: with now = 1000, 999 is accepted and 1000 is not.
  if (!(stamp > 0 && stamp < now)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: restore_timestamp=%lld is too large or too small.\n", fn, stamp);
    return nullptr;
  }
  auto* table = new FairShareHashtable(name.data());
  int number = 1;
  const char* wrong = nullptr;
  for (;;) {
    const int got = readLine(file, line);
    if (got == 0) break;
    ++number;
    if (got < 0) {
      wrong = "The line is too long or has no end";
      break;
    }
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      wrong = "No space is found in the line";
      break;
    }
    const std::string who = line.substr(0, blank);
    // The type is one digit, 0 or 1, followed by one blank.
    if (blank + 3 >= line.size() + 1) {
      wrong = "Can't go beyond the end of the line";
      break;
    }
    const char digit = line[blank + 1];
    if ((digit != '0' && digit != '1') || line[blank + 2] != ' ') {
      wrong = "The type is incorrect";
      break;
    }
    const int type = digit - '0';
    double cpu = 0, gxu = 0;
    const char* end = nullptr;
    if (!readNumber(line.c_str() + blank + 3, cpu, end) || cpu < 0) {
      wrong = "The CPU value is incorrect";
      break;
    }
    // The second number may be missing: in "u1 0 1500" the first one ends at the terminator and
    // gxu stays 0.
    if (*end != '\0' && (!readNumber(end, gxu, end) || gxu < 0)) {
      wrong = "The Grallix value is incorrect";
      break;
    }
    bool printable = true;
    for (char c : who) printable = printable && c >= 32 && c <= 126;
    if (!printable) {
      wrong = "The entry name must be printable characters";
      break;
    }
    // Each record gets the time of the save, the moment its usage was valid for, so a later update
    // can start from there.
    FairShareData* r = new FairShareData(string(who.c_str()), cpu, stamp, type, -1, gxu);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Gxu: %lf, Time Stamp: %lld\n", fn,
             r->fullName().data(), cpu, gxu, stamp);
    table->writeLock(fn);
    // A later line of the same key replaces an earlier one.
    table->do_insert(r, fn);
    table->releaseLock(fn);
  }
  // Deleting the table here is what keeps a half-read file from being used.
  if (wrong) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: line %d: %s. The line format is wrong.\n", fn, number, wrong);
    delete table;
    return nullptr;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", fn,
           static_cast<int>(table->size()), errno);
  return table;
}
