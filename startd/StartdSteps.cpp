// The step table of the execute-node daemon: start orders, job commands, the starters'
// reports and ends, and the state file that survives the daemon's own restart.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <tuple>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "lib/hier/Hierarchical.h"
#include "lib/hier/StartdLink.h"
#include "lib/model/Job.h"
#include "lib/model/Node.h"
#include "lib/model/NodeMachineUsage.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/ZqMachine.h"
#include "lib/thread/Clock.h"
#include "lib/util/RemoveTree.h"
#include "lib/util/Saturating.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/StarterLinks.h"
#include "startd/Startd.h"
#include "startd/StartdTransactions.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/RecordBytes.h"
#include "zqapi/util/Durable.h"

extern char** environ;

namespace {

const char* const kStateMagic = "ZORQ_STARTD_STATE 1";

bool plainName(const string& id) {
  if (id.length() == 0 || id.length() > 255) return false;
  for (const char* p = id.data(); *p; ++p)
    if (*p == '/' || *p <= ' ') return false;
  return strcmp(id.data(), ".") != 0 && strcmp(id.data(), "..") != 0;
}

// The file at path replaced by text (whole at any moment); with sync, the file and the
// directory synced.
int writeAtomically(const std::string& path, const std::string& text, bool sync) {
  const std::string tmp = path + ".new";
  unlink(tmp.data());
  int fd = open(tmp.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(tmp.data());
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if ((sync && durable::syncAll(fd) != 0) || close(fd) != 0 || rename(tmp.data(), path.data()) != 0) {
    unlink(tmp.data());
    return -1;
  }
  return sync ? durable::syncDirectoryOf(path.c_str()) : 0;
}

// The journal beside the state file.
std::string journalFile(const string& dir) { return std::string(dir.data()) + "/startd.journal"; }

// The journal is rewritten as a snapshot once it holds this much and four times its last
// snapshot: a rewrite costs about a snapshot's bytes and two syncs.
constexpr uint64_t kJournalRewriteAt = uint64_t(8) << 20;

bool readBytes(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !bytes.empty() && bytes.size() <= record_bytes::kMaxRecord;
}

std::string jobFile(const string& dir, const string& id) {
  return std::string(dir.data()) + "/" + id.data() + ".startd_job";
}

// The last status of the step here, kept until its job queue daemon has it.
std::string statusFile(const string& dir, const string& id) {
  return std::string(dir.data()) + "/" + id.data() + ".startd_status";
}

// The record of kind kept in bytes (from where), with one reference; null when they hold
// none.
template <class T>
T* decodeKept(const std::string& bytes, ZQ_Type kind, const std::string& where, const char* what) {
  std::string error;
  Context* record = record_bytes::decode(bytes, Job::STORE_ROUTE, kind, error);
  auto* kept = dynamic_cast<T*>(record);
  if (kept == nullptr && record) record->rel_ref("spool");
  if (kept == nullptr) {
    dprintfx(D_ALWAYS, "Zorq_startd: %s holds no %s: %s\n", where.c_str(), what, error.c_str());
    return nullptr;
  }
  kept->get_ref("Startd::loadState");
  kept->rel_ref("spool");
  return kept;
}

// This machine's status in step (by name), or null.
Status* machineStatus(Step* step, const string& me) {
  Step::MachineList::cursor_t link = nullptr;
  for (auto* a = step->machines.associations.next(link); a; a = step->machines.associations.next(link))
    if (a->object && Machine::nameCompare(a->object->name().data(), me.data()) == 0) return a->attribute;
  return nullptr;
}

// This machine's place in the step's machine list (0: the step's first machine); -1 when not
// in it.
int machineIndex(Step* step, const string& me) {
  int i = 0;
  Step::MachineList::cursor_t link = nullptr;
  for (auto* a = step->machines.associations.next(link); a; a = step->machines.associations.next(link), ++i)
    if (a->object && Machine::nameCompare(a->object->name().data(), me.data()) == 0) return i;
  return -1;
}

// The initiators the step takes on machine me, as the negotiator charges them: per node its
// initiator count times the node's instances on the machine; at least 1.
int initiatorsOn(Step* step, const string& me) {
  int total = 0;
  UiLink<Node>* link = nullptr;
  for (Node* n = step->getFirstNode(link); n; n = step->getNextNode(link)) {
    Node::MachineList::cursor_t c = nullptr;
    for (auto* a = n->machines.associations.next(c); a; a = n->machines.associations.next(c))
      if (a->object && a->attribute &&
          Machine::nameCompare(a->object->name().data(), me.data()) == 0)
        total += n->initiatorCount(0) * a->attribute->task_count;
  }
  return total > 0 ? total : 1;
}

}  // namespace

void Startd::wakeReport() {
  {
    std::lock_guard<std::mutex> g(stop_m_);
    ++report_wake_;
  }
  stop_cv_.notify_all();
}

// ---- the state file --------------------------------------------------------------------------

namespace {
// What the calling thread asked to keep last (a request's number; 0: nothing).
thread_local uint64_t tls_asked = 0;
}  // namespace

void Startd::persistLocked() {
  state_dirty_ = true;
  tls_asked = ++asked_;
  persist_cv_.notify_one();
}

void Startd::afterPersistLocked(std::function<void()> fn) {
  after_round_.push_back(std::move(fn));
  tls_asked = ++asked_;
  persist_cv_.notify_one();
}

void Startd::awaitPersisted() {
  const uint64_t want = tls_asked;
  if (want == 0) return;
  std::unique_lock<std::mutex> lk(m_);
  // Before the writer runs (the start-up's own changes), this thread makes the round.
  while (kept_ < want && !persister_started_) roundLocked(lk);
  kept_cv_.wait(lk, [&] { return kept_ >= want; });
}

void Startd::flushPersisted() {
  {
    std::lock_guard<std::mutex> g(m_);
    afterPersistLocked([] {});
  }
  awaitPersisted();
}

void Startd::persisterMain(void* self) { static_cast<Startd*>(self)->persister(); }

void Startd::persister() {
  // The tests' fault point: while the file ZORQ_STARTD_HOLD_KEEP names exists, no round is
  // written, so that a test can end the daemon between a change and its keeping.
  const char* held = secure_getenv("ZORQ_STARTD_HOLD_KEEP");
  const std::string hold = held ? held : "";
  std::unique_lock<std::mutex> lk(m_);
  persister_started_ = true;
  for (;;) {
    persist_cv_.wait(lk, [&] { return asked_ > kept_; });
    while (!hold.empty() && access(hold.c_str(), F_OK) == 0) {
      lk.unlock();
      struct pollfd none = {-1, 0, 0};
      Clock::current()->poll(&none, 1, Clock::deadline_in(20));
      lk.lock();
    }
    roundLocked(lk);
  }
}

void Startd::roundLocked(std::unique_lock<std::mutex>& lk) {
  // One round at a time: the writer and a thread that made its own before it started.
  kept_cv_.wait(lk, [&] { return !round_running_; });
  if (asked_ <= kept_) return;
  round_running_ = true;
  const uint64_t target = asked_;
  const bool writeState = state_dirty_;
  const std::string text = writeState ? stateTextLocked() : std::string();
  state_dirty_ = false;
  std::map<std::string, std::string> writes, jobs;
  writes.swap(status_writes_);
  jobs.swap(job_writes_);
  std::set<std::string> dropped;
  dropped.swap(dropped_);
  std::vector<std::function<void()>> actions;
  actions.swap(after_round_);
  lk.unlock();
  // The round's changes in the order they apply: the ends of steps first (a step ended and
  // dispatched again within one round keeps its new dispatch), then jobs, statuses, state.
  std::string entries;
  if (journal_) {
    for (const std::string& id : dropped) journal_->dropStep(entries, id);
    for (const auto& [id, bytes] : jobs) journal_->putJob(entries, id, bytes);
    for (const auto& [id, bytes] : writes) journal_->putStatus(entries, id, bytes);
    if (writeState) journal_->putState(entries, text);
  }
  if (!entries.empty() && journal_->append(entries) != 0)
    dprintfx(D_ALWAYS, "%s: the changes of a round cannot be kept in %s: %s.\n", myName(),
             journal_->path().c_str(), strerror(errno));
  // What this round confirms goes out only now that it is on disk.
  for (std::function<void()>& fn : actions) fn();
  for (const std::string& id : dropped) {
    journaled_.statuses.erase(id);
    journaled_.jobs.erase(id);
  }
  for (auto& [id, bytes] : jobs) journaled_.jobs[id] = std::move(bytes);
  for (auto& [id, bytes] : writes) journaled_.statuses[id] = std::move(bytes);
  if (writeState) {
    journaled_.hasState = true;
    journaled_.state = text;
    // The state file is the readable copy of the journal's state, written by a thread of its
    // own so that the next round need not wait for it.
    {
      std::lock_guard<std::mutex> g(view_m_);
      view_text_ = text;
      view_due_ = true;
    }
    view_cv_.notify_one();
  }
  if (journal_ && journal_->size() > std::max(kJournalRewriteAt, 4 * journal_->snapshotSize()) &&
      journal_->rewrite(journaled_) != 0)
    dprintfx(D_ALWAYS, "%s: the journal %s cannot be rewritten: %s.\n", myName(),
             journal_->path().c_str(), strerror(errno));
  lk.lock();
  kept_ = std::max(kept_, target);
  round_running_ = false;
  kept_cv_.notify_all();
}

void Startd::viewWriterMain(void* self) { static_cast<Startd*>(self)->viewWriter(); }

void Startd::viewWriter() {
  std::unique_lock<std::mutex> lk(view_m_);
  for (;;) {
    view_cv_.wait(lk, [&] { return view_due_; });
    // Only the latest text is written: whole at every moment, not synced (the journal holds
    // it).
    const std::string text = std::move(view_text_);
    view_due_ = false;
    lk.unlock();
    if (writeAtomically(state_file_.data(), text, false) != 0)
      dprintfx(D_ALWAYS, "%s: the state file %s cannot be written: %s.\n", myName(),
               state_file_.data(), strerror(errno));
    lk.lock();
  }
}

std::string Startd::stateTextLocked() const {
  std::ostringstream out;
  out << kStateMagic << "\n";
  out << "state " << state_ << "\n";
  for (const RunClass& c : classes_)
    if (c.draining) out << "draining " << c.name.data() << "\n";
  for (auto& [id, s] : steps_) {
    out << "step " << s.id.data() << " " << s.dispatchTime << " "
        << (s.scheddHost.length() ? s.scheddHost.data() : "-") << " "
        << (s.className.length() ? s.className.data() : "-") << " " << s.initiators << " "
        // A start not yet confirmed is kept without its starter: the restarted daemon ends it.
        << (s.unconfirmed ? -1 : s.starterPid) << " " << s.lastState << " " << s.terminated << " " << s.recovering
        << " " << s.released << " " << s.hardExtension << " " << s.softExtension << " "
        << s.limitsSent << " " << (s.cgroup.empty() ? "-" : s.cgroup) << " " << s.primary << " "
        << static_cast<long long>(s.owner == static_cast<uid_t>(-1) ? -1 : static_cast<long long>(s.owner))
        << " " << s.preempted << " " << s.frozen << " " << s.checkpointing << " "
        << s.ckptStartWall << " " << s.ckptSoft << " " << s.ckptHard << " " << s.runStartWall
        << " " << s.watchEnded << " " << s.moveUntold << " "
        << (s.scheddCluster.length() ? s.scheddCluster.data() : "-") << "\n";
  }
  for (const auto& [adapter, windows] : bad_windows_) {
    out << "badwindows " << adapter;
    for (int w : windows) out << " " << w;
    out << "\n";
  }
  return out.str();
}

void Startd::loadState() {
  // The journal holds what the rounds kept; the state file and the steps' own files are read
  // only where there is no journal (a daemon that kept its steps in files of their own).
  StartdJournal::Contents found;
  std::string why;
  const std::string journalPath = journalFile(execute_dir_);
  const int read = StartdJournal::read(journalPath, found, why);
  if (read < 0)
    dprintfx(D_ALWAYS, "%s: %s is not a journal of this daemon (%s); the state file is read.\n",
             myName(), journalPath.c_str(), why.c_str());
  else if (read > 0 && !why.empty())
    dprintfx(D_ALWAYS, "%s: %s ends in %s; what follows it is passed over.\n", myName(),
             journalPath.c_str(), why.c_str());
  const bool fromJournal = read > 0 && found.hasState;
  std::string text;
  if (fromJournal) {
    text = found.state;
  } else {
    std::ifstream file(state_file_.data(), std::ios::binary);
    text.assign((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  std::unique_lock<std::mutex> g(m_);
  journal_ = std::make_unique<StartdJournal>(journalPath);
  std::vector<std::string> oldFiles;  // of the steps, once the journal holds them
  // Whatever is read, the journal is rewritten as a snapshot of it before any change.
  struct Snapshot {
    Startd& d;
    std::vector<std::string>& oldFiles;
    ~Snapshot() {
      d.journaled_.hasState = true;
      d.journaled_.state = d.stateTextLocked();
      if (d.journal_->rewrite(d.journaled_) != 0) {
        dprintfx(D_ALWAYS, "%s: the journal %s cannot be written: %s.\n", d.myName(),
                 d.journal_->path().c_str(), strerror(errno));
        return;
      }
      if (writeAtomically(d.state_file_.data(), d.journaled_.state, false) != 0)
        dprintfx(D_ALWAYS, "%s: the state file %s cannot be written: %s.\n", d.myName(),
                 d.state_file_.data(), strerror(errno));
      for (const std::string& f : oldFiles) unlink(f.c_str());
    }
  } snapshot{*this, oldFiles};
  std::istringstream in(text);
  std::string line;
  if (text.empty()) return;
  if (!std::getline(in, line) || line != kStateMagic) {
    dprintfx(D_ALWAYS, "%s: %s is not a state file of this daemon; it is ignored.\n", myName(),
             fromJournal ? journalPath.c_str() : state_file_.data());
    return;
  }
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::istringstream f(line);
    std::string word;
    f >> word;
    if (word == "state") {
      int st = 0;
      if (f >> st && st >= IDLE_STATE && st <= SUSPEND) state_ = st;
    } else if (word == "badwindows") {
      std::string adapter;
      f >> adapter;
      for (int w; f >> w;) bad_windows_[adapter].insert(w);
    } else if (word == "draining") {
      std::string name;
      f >> name;
      for (RunClass& c : classes_)
        if (strcmp(c.name.data(), name.c_str()) == 0) c.draining = 1;
    } else if (word == "step") {
      std::string id, schedd, cls;
      long long dispatch = 0;
      int initiators = 0, pid = 0, last = 0, term = 0, rec = 0, rel = 0, sent = 0;
      long long hardExt = 0, softExt = 0;
      if (!(f >> id >> dispatch >> schedd >> cls >> initiators >> pid >> last >> term >> rec >> rel >>
            hardExt >> softExt >> sent) ||
          !plainName(string(id.c_str()))) {
        dprintfx(D_ALWAYS, "%s: line %d of %s is damaged and passed over.\n", myName(), n + 1,
                 state_file_.data());
        continue;
      }
      StartdStep s;
      s.id = id.c_str();
      s.dispatchTime = dispatch;
      s.scheddHost = schedd == "-" ? "" : schedd.c_str();
      s.className = cls == "-" ? "" : cls.c_str();
      s.initiators = initiators;
      s.starterPid = pid;
      s.lastState = last;
      s.terminated = term;
      s.recovering = rec;
      s.released = rel;
      s.hardExtension = hardExt;
      s.softExtension = softExt;
      s.limitsSent = sent;
      // Fields of later versions of the line; a line without them reads as before.
      std::string cgroup;
      long long owner = -1;
      if (f >> cgroup) {
        s.cgroup = cgroup == "-" ? std::string() : cgroup;
        long long ckptStart = 0, soft = -1, hard = -1, runStart = 0;
        f >> s.primary >> owner >> s.preempted >> s.frozen >> s.checkpointing >> ckptStart >> soft >>
            hard >> runStart >> s.watchEnded;
        if (!(f >> s.moveUntold)) s.moveUntold = 0;
        std::string cluster;
        if (f >> cluster && cluster != "-" && cluster_key_name_ok(string(cluster.c_str())))
          s.scheddCluster = cluster.c_str();
        s.owner = owner < 0 ? static_cast<uid_t>(-1) : static_cast<uid_t>(owner);
        s.ckptStartWall = ckptStart;
        s.ckptSoft = soft;
        s.ckptHard = hard;
        s.runStartWall = runStart;
      } else {
        StartdStep named;
        named.id = s.id;
        named.dispatchTime = s.dispatchTime;
        s.cgroup = newCgroupFor(named);
      }
      rearmWatchesLocked(s);
      s.adopted = 1;
      if (!s.released)
        for (RunClass& c : classes_)
          if (strcmp(c.name.data(), s.className.data()) == 0) c.inuse += s.initiators;
      std::string jobBytes, statusBytes;
      std::string jobFrom = journalPath, statusFrom = journalPath;
      if (fromJournal) {
        if (auto j = found.jobs.find(id); j != found.jobs.end()) jobBytes = j->second;
        if (auto t = found.statuses.find(id); t != found.statuses.end()) statusBytes = t->second;
      } else {
        jobFrom = jobFile(execute_dir_, s.id);
        statusFrom = statusFile(execute_dir_, s.id);
        if (!readBytes(jobFrom, jobBytes)) jobBytes.clear();
        if (!readBytes(statusFrom, statusBytes)) statusBytes.clear();
        oldFiles.push_back(jobFrom);
        oldFiles.push_back(statusFrom);
      }
      if (!jobBytes.empty()) s.job = decodeKept<Job>(jobBytes, KIND_Job, jobFrom, "job");
      if (s.job) journaled_.jobs[id] = jobBytes;
      // A status the daemon took before it stopped goes to the job queue daemon again: it
      // may not have been delivered.
      if (!statusBytes.empty()) s.status = decodeKept<Status>(statusBytes, KIND_Status, statusFrom, "status");
      if (s.status) journaled_.statuses[id] = statusBytes;
      steps_[id] = s;
    }
  }
  dprintfx(D_ALWAYS, "%s: %d steps read from %s.\n", myName(), static_cast<int>(steps_.size()),
           state_file_.data());
}

void Startd::adoptStarters() {
  std::vector<std::pair<std::string, pid_t>> ask;
  std::vector<std::tuple<pid_t, std::string, std::string>> told;
  std::vector<std::pair<std::string, std::string>> unnamed;  // step, cgroup
  {
    std::lock_guard<std::mutex> g(m_);
    // Only the starters of the state file: a step started since has its own starter.
    for (auto& [id, s] : steps_) {
      if (!s.adopted || s.terminated || s.killedQuietly) continue;
      if (s.starterPid > 0)
        ask.emplace_back(id, s.starterPid);
      else
        unnamed.emplace_back(id, cgroupOf(s));
    }
  }
  // A step kept without its starter: its start was not yet confirmed to its sender (who may
  // have rejected it already), or its starter had ended and its recovery had not begun.
  // Whatever runs of it goes before its end is reported or made final.
  for (auto& [id, cgroup] : unnamed) {
    dprintfx(D_ALWAYS, "%s: step %s was kept without its starter; what runs of it is ended.\n",
             myName(), id.c_str());
    endProcesses(cgroup, -1, true);
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(id);
    if (it == steps_.end() || it->second.starterPid > 0 || it->second.terminated || it->second.killedQuietly)
      continue;
    StartdStep& s = it->second;
    s.adopted = 0;
    if (s.lastState < Status::READY) {
      makeOwnStatusLocked(s, Status::REJECTED, "The execute-node daemon ended before the start of the job step was confirmed.");
      removeCgroup(cgroupOf(s));
      persistLocked();
    } else {
      afterLostStarterLocked(s, -1);
    }
  }
  for (auto& [id, pid] : ask) {
    pid_t answered = -1;
    Job* job = nullptr;
    struct stat st{};
    if (pidAlive(pid) && stat(startd_link::starterSocket(commDirectory(), pid).data(), &st) == 0)
      job = fetch_job_from_starter(pid, answered);
    Step* step = nullptr;
    if (job) {
      UiLink<Step>* link = nullptr;
      step = job->getFirstJobStep(link);
    }
    if (job && answered == pid && step && strcmp(step->id().data(), id.c_str()) == 0) {
      dprintfx(D_ALWAYS, "%s: the starter %d of step %s is running; it is taken over.\n", myName(),
               static_cast<int>(pid), id.c_str());
      std::lock_guard<std::mutex> g(m_);
      StartdStep& s = steps_[id];
      if (s.job) s.job->rel_ref("adoptStarters");
      s.job = job;
      if (s.moveUntold) told.emplace_back(pid, id, std::string(s.scheddHost.data()));
      continue;
    }
    if (job) job->rel_ref("adoptStarters");
    // A starter that runs on without its job was started just before the daemon ended: it
    // is not handed its job now (jobFor), and it ends with its step's cgroup before the
    // step's end is reported, so nothing of this start goes on beside a later one.
    const bool alive = pidAlive(pid);
    dprintfx(D_ALWAYS, "%s: the starter %d of step %s is %s.\n", myName(), static_cast<int>(pid),
             id.c_str(), alive ? "not taken over; it is ended" : "gone");
    if (alive) {
      std::string cgroup;
      {
        std::lock_guard<std::mutex> g(m_);
        auto it = steps_.find(id);
        if (it != steps_.end()) cgroup = cgroupOf(it->second);
      }
      // Without a cgroup its session (it leads one) is ended below.
      if (!cgroup.empty()) endProcesses(cgroup, -1, true);
    }
    starterExited(pid, -1);
  }
  // A spool move the daemon answered just before it stopped may not have reached the starter.
  for (auto& [pid, id, host] : told) tellStarterOfMove(pid, string(id.c_str()), string(host.c_str()));
  std::lock_guard<std::mutex> g(m_);
  persistLocked();
}

// ---- start orders ----------------------------------------------------------------------------

int Startd::acceptStart(Job* job, const string& stepId, const string& scheddCluster, string& why) {
  KeptBeforeAnswer kept{*this};
  if (job == nullptr || !plainName(stepId)) {
    why = "the start order holds no job or no valid step id";
    return HIC_REFUSED;
  }
  Step* step = job->findStep(stepId.data());
  if (step == nullptr) {
    why = "the job does not hold the step";
    return HIC_REFUSED;
  }
  const string me = myMachineName();
  if (machineStatus(step, me) == nullptr) {
    why = string("the step does not run on ") + me;
    return HIC_REFUSED;
  }
  {
    std::lock_guard<std::mutex> g(stop_m_);
    if (stopping_) {
      why = "the daemon is shutting down";
      return HIC_REFUSED;
    }
  }
  std::unique_lock<std::mutex> lk(m_);
  auto known = steps_.find(stepId.data());
  if (known != steps_.end()) {
    if (known->second.dispatchTime == step->dispatchTime && !known->second.killedQuietly) {
      dprintfx(D_STARTD, "%s: step %s dispatched at %lld is already here; the order is ignored.\n",
               myName(), stepId.data(), static_cast<long long>(step->dispatchTime));
      return 0;
    }
    // Another dispatch of the same step: the old one ends first, unreported, and nothing of
    // it runs on beside the new one.
    StartdStep& old = known->second;
    old.killedQuietly = 1;
    if (old.starterPid > 0 && !old.terminated) kill(old.starterPid, SIGQUIT);
    forgetLocked(stepId, true);
  }
  if (state_ != IDLE_STATE) {
    why = state_ == DRAIN ? "the machine is drained" : state_ == FLUSH ? "the machine is flushed"
                                                                        : "the machine is suspended";
    return HIC_REFUSED;
  }
  const string cls = step->stepVars().className;
  RunClass* rc = nullptr;
  for (RunClass& c : classes_)
    if (strcmp(c.name.data(), cls.data()) == 0) rc = &c;
  const int initiators = initiatorsOn(step, me);
  if (rc == nullptr) {
    why = string("the machine has no class ") + cls;
    return HIC_REFUSED;
  }
  if (rc->draining) {
    why = string("the class ") + cls + " drains";
    return HIC_REFUSED;
  }
  if (rc->max - rc->inuse < initiators) {
    why = string("no free initiator of class ") + cls;
    return HIC_REFUSED;
  }
  // Prestarted starters count against MAX_STARTERS: one that waits runs this step instead.
  const bool waiting = std::any_of(prestarted_.begin(), prestarted_.end(),
                                   [](const PrestartedStarter& p) { return p.announced; });
  if (max_starters_ > 0 && starterCountLocked() >= max_starters_ && !waiting) {
    why = "MAX_STARTERS starters run already";
    return HIC_REFUSED;
  }
  // The job the starter will fetch holds only this step.
  UiLink<Step>* link = nullptr;
  std::vector<Step*> others;
  for (Step* s = job->getFirstJobStep(link); s; s = job->getNextJobStep(link))
    if (s != step) others.push_back(s);
  for (Step* s : others) job->removeStep(s);

  StartdStep s;
  s.id = stepId;
  s.dispatchTime = step->dispatchTime;
  s.scheddHost = job->scheddHost.length() ? job->scheddHost : job->submitHost;
  s.scheddCluster = scheddCluster;
  s.className = cls;
  s.initiators = initiators;
  s.lastState = Status::PENDING;
  s.primary = machineIndex(step, me) == 0;
  s.owner = static_cast<uid_t>(job->credential().uid);
  s.unconfirmed = 1;
  job->get_ref("Startd::acceptStart");
  s.job = job;
  pid_t pid = takePrestartedLocked(s);
  const bool handed = s.prestarted;
  if (!handed) s.cgroup = newCgroupFor(s);
  rc->inuse += initiators;
  // The step is in the table while its job file is written, its cgroup made and its starter
  // started without the lock: other requests go on meanwhile. Its own starter's requests,
  // orders for it and its starter's end wait for the spawn (spawning, below).
  const uint64_t token = handed ? 0 : ++spawn_sequence_;
  s.spawning = token;
  if (handed) s.starterPid = pid;
  steps_[stepId.data()] = s;
  if (!handed) ++spawns_;
  lk.unlock();
  // Encoded now, outside the lock; kept by the round that keeps the step.
  std::string jobBytes = job->fileBytes();
  if (jobBytes.empty())
    dprintfx(D_ALWAYS, "%s: the job of step %s cannot be kept: it does not encode.\n", myName(),
             stepId.data());
  // Its switch tables before its starter, which under the backfill scheduler loads none.
  const bool switchFailed = loadSwitchTables(*step, why);
  if (switchFailed && handed && pid > 0) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  if (switchFailed) {
    pid = -1;
  } else if (!handed) {
    // Every process of the step goes into its cgroup, made before the starter can fork any.
    pid = makeCgroup(s.cgroup, why) != 0 ? -1 : spawnStarter(stepId, false, s.cgroup, s.scheddCluster, why);
  }
  lk.lock();
  auto it = steps_.find(stepId.data());
  const bool same = it != steps_.end() && it->second.dispatchTime == s.dispatchTime &&
                    !it->second.killedQuietly &&
                    (handed ? it->second.starterPid == pid : it->second.spawning == token);
  int early = -1;
  bool endedEarly = false;
  if (!handed) {
    --spawns_;
    if (same) it->second.spawning = 0;
    // A starter that ended before it was known: its end is taken now.
    auto e = pid > 0 ? early_exits_.find(pid) : early_exits_.end();
    if (e != early_exits_.end()) {
      early = e->second;
      endedEarly = true;
      early_exits_.erase(e);
    }
    // Ends that no spawn under way claims were not starters'.
    if (spawns_ == 0) early_exits_.clear();
  }
  steps_cv_.notify_all();
  if (!same) {
    // Ended meanwhile (another dispatch, 161): nothing of this start runs on (a prestarted
    // starter went with the step).
    if (pid > 0 && !handed) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      if (!s.cgroup.empty()) ending_cgroups_[pid] = s.cgroup;
    }
    // Its forgetting may have come before the tables were loaded.
    if (it == steps_.end()) unloadSwitchTablesLocked(stepId);
    why = "the step was ended while its starter started";
    lk.unlock();
    if (endedEarly) starterExited(pid, early);
    return HIC_REFUSED;
  }
  if (pid < 0) {
    StartdStep& failed = it->second;
    releaseInitiatorsLocked(failed);
    forgetLocked(stepId, true);
    return HIC_REFUSED;
  }
  if (!jobBytes.empty()) job_writes_[stepId.data()] = std::move(jobBytes);
  it->second.starterPid = pid;
  persistLocked();
  lk.unlock();
  dprintfx(D_ALWAYS, "%s: step %s (dispatched at %lld) started with %sstarter %d.\n", myName(),
           stepId.data(), static_cast<long long>(s.dispatchTime), handed ? "prestarted " : "",
           static_cast<int>(pid));
  if (endedEarly) starterExited(pid, early);
  // A prestarted starter is handed the step once its start is confirmed (startAnswered).
  wakeReport();
  fillPrestarted();
  return 0;
}

void Startd::startAnswered(const string& stepId, int64_t dispatchTime, bool delivered) {
  pid_t handTo = -1;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(stepId.data());
    if (it == steps_.end() || it->second.dispatchTime != dispatchTime || !it->second.unconfirmed) return;
    StartdStep& s = it->second;
    if (!delivered) {
      // The sender did not hear that the step was taken and rejects it: nothing of this
      // start goes on here.
      dprintfx(D_ALWAYS, "%s: the start of step %s was not confirmed to its sender; it is ended.\n",
               myName(), stepId.data());
      s.killedQuietly = 1;
      if (s.starterPid > 0 && !s.terminated) kill(s.starterPid, SIGQUIT);
      forgetLocked(stepId, true);
      persistLocked();
      steps_cv_.notify_all();
      return;
    }
    s.unconfirmed = 0;
    persistLocked();
    s.confirmedRound = asked_;
    if (s.prestarted && s.starterPid > 0) handTo = s.starterPid;
    steps_cv_.notify_all();
  }
  if (handTo > 0) {
    // A prestarted starter runs the step once it has the job: confirmed and kept first.
    awaitPersisted();
    handToPrestarted(stepId, handTo);
  }
}

pid_t Startd::spawnStarter(const string& stepId, bool recovery, string& why) {
  auto known = steps_.find(stepId.data());
  if (known == steps_.end()) return spawnStarter(stepId, recovery, std::string(), string(), why);
  return spawnStarter(stepId, recovery, cgroupOf(known->second), known->second.scheddCluster, why);
}

pid_t Startd::spawnStarter(const string& stepId, bool recovery, const std::string& cgroup,
                           const string& scheddCluster, string& why) {
  std::vector<std::string> tail;
  if (recovery) tail.push_back("-r");
  tail.push_back("-s");
  tail.push_back(stepId.data());
  if (scheddCluster.length()) {
    tail.push_back("-k");
    tail.push_back(scheddCluster.data());
  }
  // A stop removes every cgroup: a step kept over it gets its own again for its recovery.
  struct stat st{};
  if (recovery && !cgroup.empty() && stat(cgroup.c_str(), &st) != 0 && makeCgroup(cgroup, why) != 0)
    return -1;
  const pid_t pid = launchStarter(tail, cgroup, why);
  if (pid > 0)
    dprintfx(D_STARTD, "%s: started %s%s for step %s, pid %d.\n", myName(), starter_program_.data(),
             recovery ? " (recovery)" : "", stepId.data(), static_cast<int>(pid));
  return pid;
}

pid_t Startd::launchStarter(const std::vector<std::string>& tail, const std::string& cgroup,
                            string& why) {
  std::vector<std::string> args = {starter_program_.data(), "-p",
                                   std::to_string(startd_link::STARTER_PROTOCOL), "-c",
                                   commDirectory().data()};
  string core = ZqConfig::local_machine ? ZqConfig::local_machine->get_text("STARTER_COREDIR", "") : string();
  if (core.length()) {
    args.push_back("-C");
    args.push_back(core.data());
  }
  args.insert(args.end(), tail.begin(), tail.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The starter leads a session of its own: the step's processes are that session's (what
  // the workload statistics count, and what a shutdown kills).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The starter learns its step's cgroup from its environment (none: the fallback).
  std::vector<std::string> envText;
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "ZORQ_STEP_CGROUP=", 17) != 0) envText.push_back(*e);
  if (!cgroup.empty()) envText.push_back("ZORQ_STEP_CGROUP=" + tasksCgroup(cgroup));
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    why = string("the starter ") + starter_program_ + " cannot be started: " + strerror(rc);
    dprintfx(D_ALWAYS, "%s: %s.\n", myName(), why.data());
    return -1;
  }
  // The starter's job (88) waits for the spawn to end, or the prestarted starter is not
  // known before this returns (129): it forks nothing for a step before it is in its leaf.
  moveStarter(cgroup, pid);
  {
    std::lock_guard<std::mutex> g(reap_m_);
    ++children_;
  }
  reap_cv_.notify_all();
  return pid;
}

// ---- starters' requests ----------------------------------------------------------------------

Job* Startd::jobFor(const string& stepId, pid_t asker) {
  std::unique_lock<std::mutex> lk(m_);
  auto it = steps_.end();
  // Bounded: a starter that waits longer asks again or ends, and its step with it.
  const int64_t until = Clock::current()->now_ms() + 60000;
  for (bool told = false;;) {
    it = spawnedLocked(lk, stepId);
    if (it == steps_.end() || it->second.job == nullptr || it->second.killedQuietly) return nullptr;
    // Only the step's own starter is handed the job; root may ask for tests of the link. A
    // starter from before the daemon's restart did not have its job then: its step's
    // take-over decides (adoptStarters), it does not start the program now.
    if (asker > 0 && (it->second.starterPid != asker || it->second.adopted)) return nullptr;
    // With its job the starter runs the step's program: first the start order's sender has
    // heard that the step is taken, and that is on disk. A daemon killed before leaves the
    // sender a failure to reject the step on (and the restarted daemon ends the start), never
    // a program running beside the step's next start.
    if (!it->second.unconfirmed && kept_ >= it->second.confirmedRound) break;
    if (Clock::current()->now_ms() >= until) return nullptr;
    if (!told)
      dprintfx(D_STARTD, "%s: the starter %d of step %s waits until its start is confirmed.\n",
               myName(), static_cast<int>(asker), stepId.data());
    told = true;
    (it->second.unconfirmed ? steps_cv_ : kept_cv_).wait_for(lk, std::chrono::seconds(1));
  }
  // A recovery starter judges the step by the state it was last reported in (the kept job
  // holds the state of the start order).
  if (it->second.recovering) {
    UiLink<Step>* link = nullptr;
    Step* step = it->second.job->getFirstJobStep(link);
    Status* st = step ? machineStatus(step, myMachineName()) : nullptr;
    if (st && !st->isTerminated() && it->second.lastState > 0) st->state_code = it->second.lastState;
  }
  it->second.job->get_ref("Startd::jobFor");
  return it->second.job;
}

void Startd::starterStatus(const string& stepId, Step* step, pid_t from) {
  KeptBeforeAnswer kept{*this};
  std::unique_lock<std::mutex> lk(m_);
  auto it = steps_.find(stepId.data());
  if (it == steps_.end() || it->second.killedQuietly) {
    dprintfx(D_ALWAYS, "%s: a status of step %s, which is not here, is dropped.\n", myName(),
             stepId.data());
    return;
  }
  StartdStep& s = it->second;
  // The last report of a starter can arrive after its exit has been seen: it is still that
  // step's own, and truer than what its recovery starter will say.
  const bool lateFromEnded = s.recovering && from > 0 && from == s.endedStarter;
  if (from > 0 && s.starterPid != from && !lateFromEnded) {
    dprintfx(D_ALWAYS, "%s: process %d reported a status of step %s, whose starter is %d; it is "
             "dropped.\n", myName(), static_cast<int>(from), stepId.data(), static_cast<int>(s.starterPid));
    return;
  }
  Status* st = machineStatus(step, myMachineName());
  if (st == nullptr) {
    dprintfx(D_ALWAYS, "%s: the status report of step %s holds no status of this machine.\n",
             myName(), stepId.data());
    return;
  }
  if (s.terminated) {
    dprintfx(D_STARTD, "%s: step %s has ended here already; status %s is not relayed.\n", myName(),
             stepId.data(), st->stateName());
    return;
  }
  st->get_ref("Startd::starterStatus");
  if (s.status) s.status->rel_ref("Startd::starterStatus");
  s.status = st;
  keepEventsLocked(s);
  s.lastState = st->state_code;
  bool watch = false;
  if (s.runStartWall == 0 &&
      (st->state_code == Status::RUNNING || st->state_code == Status::SOME_RUNNING)) {
    // The wall-clock limit counts from the start of the tasks here.
    s.runStartWall = Clock::current()->wall_s();
    s.runStartMs = Clock::current()->now_ms();
    watch = true;
  }
  keepStatusLocked(s);
  dprintfx(D_ALWAYS, "%s: step %s is %s here.\n", myName(), stepId.data(), st->stateName());
  const int ended = st->isTerminated();
  if (ended) {
    s.terminated = 1;
    releaseInitiatorsLocked(s);
  }
  queueStatus(s, ended);
  persistLocked();
  lk.unlock();
  if (ended) wakeReport();
  if (watch || ended) wakeLimits();
}

void Startd::userTasksTerminated(const string& stepId, pid_t from) {
  KeptBeforeAnswer kept{*this};
  WorkloadStats::Step w;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(stepId.data());
    if (it == steps_.end() || (from > 0 && it->second.starterPid != from)) {
      dprintfx(D_ALWAYS, "%s: the end of the user's tasks of step %s from process %d is not its "
               "starter's; it is dropped.\n", myName(), stepId.data(), static_cast<int>(from));
      return;
    }
    StartdStep& s = it->second;
    // Nothing of the user's runs any more: the limits are not watched from now on.
    s.watchEnded = 1;
    persistLocked();
    w = workloadStep(s);
  }
  // The step's last figures, while its epilogs may still run.
  workload_.sampleOne(w, Clock::current()->now_ms());
  dprintfx(D_STARTD, "%s: the user's tasks of step %s have ended; its limits are not watched any "
           "more.\n", myName(), stepId.data());
  wakeLimits();
}

void Startd::queueStatus(StartdStep& s, int withUsage) {
  Machine* schedd = Machine::get_machine(s.scheddHost.data());
  if (schedd == nullptr || s.status == nullptr) {
    dprintfx(D_ALWAYS, "%s: the status of step %s has no job queue daemon to go to.\n", myName(),
             s.id.data());
    return;
  }
  // The reports hold the status as it is now; they go once the round that keeps it is on
  // disk, in the order they were asked for.
  OutboundTransAction* usage =
      withUsage ? new StepReportOutboundTransaction(60, s.id, 0, s.status) : nullptr;
  OutboundTransAction* report = new StepReportOutboundTransaction(63, s.id, s.dispatchTime, s.status);
  if (s.scheddCluster.length()) {
    if (usage) usage->setPeerCluster(s.scheddCluster);
    report->setPeerCluster(s.scheddCluster);
  }
  const string id = s.id;
  afterPersistLocked([this, schedd, id, usage, report] {
    MachineQueue* q = reportQueue(schedd, id);
    if (usage) q->enQueue(usage, schedd);
    q->enQueue(report, schedd);
  });
}

MachineQueue* Startd::reportQueue(Machine* schedd, const string& stepId) {
  // Each report has its own connection and proof: one queue delivers them one after
  // another, more slowly than a busy machine ends steps.
  constexpr int LANES = 8;
  MachineQueue* q =
      schedd->queueFor(SOCKET_STREAM, scheddPort(), nullptr, Machine::laneFor(stepId, LANES));
  MachineQueue::RetryPolicy p;
  p.max_attempts = 0;
  q->setRetryPolicy(p);
  return q;
}

void Startd::resendStatuses() {
  std::lock_guard<std::mutex> g(m_);
  for (auto& [id, s] : steps_)
    if (!s.killedQuietly) queueStatus(s, 0);
}

int Startd::resendStatus(const string& stepId, int64_t dispatchTime) {
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  if (it == steps_.end() || it->second.killedQuietly) return HIC_NOT_APPLICABLE;
  StartdStep& s = it->second;
  if (dispatchTime != 0 && s.dispatchTime != 0 && dispatchTime != s.dispatchTime) {
    // Our copy belongs to another dispatch: it ends here, unreported.
    s.killedQuietly = 1;
    if (s.starterPid > 0 && !s.terminated) kill(s.starterPid, SIGQUIT);
    endProcesses(tasksCgroup(cgroupOf(s)), -1, false);
    return HIC_NOT_APPLICABLE;
  }
  queueStatus(s, 0);
  return 0;
}

void Startd::reportRefused(const string& stepId) {
  KeptBeforeAnswer kept{*this};
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  if (it == steps_.end()) return;
  StartdStep& s = it->second;
  if (s.terminated || s.killedQuietly) return;
  dprintfx(D_ALWAYS, "%s: the job queue daemon refused the status of step %s; the step ends here.\n",
           myName(), stepId.data());
  s.killedQuietly = 1;
  if (s.starterPid > 0) kill(s.starterPid, SIGQUIT);
  endProcesses(tasksCgroup(cgroupOf(s)), -1, false);
  persistLocked();
}

// ---- job commands ----------------------------------------------------------------------------

int Startd::jobCommand(const string& stepId, int command, int64_t dispatchTime) {
  KeptBeforeAnswer kept{*this};
  if (command == 55) return resendStatus(stepId, dispatchTime);
  if (command == 95) return preemptStep(stepId, dispatchTime);
  if (command == 96) return resumeStep(stepId, dispatchTime);
  std::unique_lock<std::mutex> lk(m_);
  auto it = spawnedLocked(lk, stepId);
  if (it == steps_.end()) {
    // Removing the files of a step this daemon no longer knows is done all the same.
    if (command == 17 || command == 161) {
      lk.unlock();
      if (plainName(stepId)) removeStepFiles(stepId);
      return 0;
    }
    return HIC_NOT_APPLICABLE;
  }
  StartdStep& s = it->second;
  if (command == 161 && dispatchTime != 0 && s.dispatchTime != 0 && dispatchTime != s.dispatchTime)
    return HIC_NOT_APPLICABLE;
  const bool running = s.starterPid > 0 && !s.terminated && !s.killedQuietly;
  // A frozen step is thawed before it is ended: its tasks must take their signals.
  if (running && s.frozen && (command == 53 || command == 56 || command == 89)) thawLocked(s);
  switch (command) {
    case 53:  // remove
      if (!running) return HIC_NOT_APPLICABLE;
      kill(s.starterPid, SIGINT);
      return 0;
    case 56:  // vacate
      if (!running) return HIC_NOT_APPLICABLE;
      kill(s.starterPid, SIGTERM);
      return 0;
    case 89: {  // complete
      if (!running) return HIC_NOT_APPLICABLE;
      pid_t pid = s.starterPid;
      lk.unlock();
      return send_to_starter(pid, 89, [](ZqStream&) { return 1; }) ? 0 : HIC_LOCAL_ERROR;
    }
    case 17:  // the step has ended for good: its files go, outside the lock
      if (running) return HIC_NOT_APPLICABLE;
      forgetLocked(stepId, false);
      persistLocked();
      lk.unlock();
      removeStepFiles(stepId);
      return 0;
    case 161:  // the job queue daemon does not know this dispatch: end it unreported
      s.killedQuietly = 1;
      if (running) kill(s.starterPid, SIGQUIT);
      releaseInitiatorsLocked(s);
      forgetLocked(stepId, true);
      persistLocked();
      lk.unlock();
      wakeReport();
      return 0;
  }
  return HIC_NOT_APPLICABLE;
}

void Startd::stepLimit(const string& stepId, int kind) {
  // 2 hard, anything else soft; each notice goes to the starter once per step, whether the
  // negotiator's or this daemon's own timer was first.
  const int type = kind == 2 ? 2 : 3;
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = steps_.find(stepId.data());
    if (it != steps_.end() && it->second.starterPid > 0 && !it->second.terminated &&
        !it->second.killedQuietly) {
      StartdStep& s = it->second;
      if (s.limitsSent & (1 << type)) {
        dprintfx(D_STARTD, "%s: the %s wall-clock limit of step %s was acted on already.\n", myName(),
                 type == 2 ? "hard" : "soft", stepId.data());
      } else {
        pid = s.starterPid;
        s.limitsSent |= 1 << type;
        if (s.frozen && type == 2) thawLocked(s);
        persistLocked();
      }
    } else {
      dprintfx(D_ALWAYS, "%s: a wall-clock limit for step %s, which does not run here.\n", myName(),
               stepId.data());
    }
  }
  // The notice is acted on once it is kept as sent.
  awaitPersisted();
  if (pid > 0) sendLimitNotice(stepId.data(), pid, type);
}

void Startd::extendWallClock(const string& stepId, int64_t seconds, int hard, int soft) {
  KeptBeforeAnswer kept{*this};
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  if (it == steps_.end()) return;
  StartdStep& s = it->second;
  // Extensions saturate: a huge one means no end, never an end in the past.
  if (hard) {
    s.hardExtension = addSaturating(s.hardExtension, seconds);
    s.limitsSent &= ~(1 << 2);
  }
  if (soft) {
    s.softExtension = addSaturating(s.softExtension, seconds);
    s.limitsSent &= ~(1 << 3);
  }
  persistLocked();
  dprintfx(D_STARTD, "%s: the wall-clock limits of step %s are extended by %lld s (hard %d, soft %d).\n",
           myName(), stepId.data(), static_cast<long long>(seconds), hard, soft);
  wakeLimits();
}

// ---- starters' ends ----------------------------------------------------------------------------

void Startd::reaperMain(void* self) { static_cast<Startd*>(self)->reaper(); }

void Startd::reaper() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(reap_m_);
      Clock::current()->wait_until(lk, reap_cv_, Clock::FOREVER, [&] { return children_ > 0; });
    }
    int st = 0;
    pid_t pid = waitpid(-1, &st, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> g(reap_m_);
      children_ = 0;
      continue;
    }
    {
      std::lock_guard<std::mutex> g(reap_m_);
      if (children_ > 0) --children_;
    }
    starterExited(pid, st);
  }
}

void Startd::starterExited(pid_t pid, int waitStatus) {
  std::unique_lock<std::mutex> lk(m_);
  StartdStep* found = nullptr;
  for (auto& [id, s] : steps_)
    if (s.starterPid == pid) found = &s;
  if (found == nullptr) {
    for (auto p = prestarted_.begin(); p != prestarted_.end(); ++p) {
      if (p->pid != pid) continue;
      // A prestarted starter that ended before a step came: its place is made up.
      dprintfx(D_ALWAYS, "%s: the prestarted starter %d ended (%s %d).\n", myName(),
               static_cast<int>(pid), waitStatus >= 0 && WIFEXITED(waitStatus) ? "exit" : "signal",
               waitStatus < 0 ? -1 : WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : WTERMSIG(waitStatus));
      const std::string cgroup = p->cgroup;
      prestarted_.erase(p);
      unlink(starter_startd_socket_path(commDirectory(), pid).data());
      removeCgroup(cgroup);
      lk.unlock();
      fillPrestarted();
      return;
    }
    auto ending = ending_cgroups_.find(pid);
    if (ending != ending_cgroups_.end()) {
      // The starter of a step forgotten while it ran: what is left of its cgroup goes.
      removeCgroup(ending->second);
      ending_cgroups_.erase(ending);
    } else if (spawns_ > 0) {
      // Perhaps a starter whose spawn has not yet named it: the spawn takes its end.
      early_exits_[pid] = waitStatus;
      return;
    }
    dprintfx(D_STARTD, "%s: process %d ended.\n", myName(), static_cast<int>(pid));
    return;
  }
  StartdStep& s = *found;
  const string id = s.id;
  if (waitStatus >= 0)
    dprintfx(D_ALWAYS, "%s: the starter %d of step %s ended (%s %d).\n", myName(),
             static_cast<int>(pid), id.data(), WIFEXITED(waitStatus) ? "exit" : "signal",
             WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : WTERMSIG(waitStatus));
  s.starterPid = -1;
  s.adopted = 0;
  // A starter killed outright leaves its sockets; the step's next starter needs the name of
  // the child socket again.
  unlink(starter_startd_socket_path(commDirectory(), pid).data());
  unlink(starter_pos_socket_path(commDirectory(), pid).data());
  unlink(starter_child_socket_path(commDirectory(), id).data());
  StartdStep* cur = &s;
  if (!s.terminated && !s.killedQuietly) {
    // A lost starter: the step's processes end before anything is reported of the step, so
    // that nothing of it runs on once the job queue daemon may start it again.
    const std::string cgroup = cgroupOf(s);
    const int64_t dispatch = s.dispatchTime;
    lk.unlock();
    // The step's processes are those its starter forked: the tasks' leaf.
    endProcesses(tasksCgroup(cgroup), pid, true);
    lk.lock();
    auto again = steps_.find(id.data());
    if (again == steps_.end() || again->second.dispatchTime != dispatch ||
        again->second.starterPid != -1 || again->second.terminated || again->second.killedQuietly) {
      lk.unlock();
      steps_cv_.notify_all();
      return;
    }
    cur = &again->second;
  }
  afterLostStarterLocked(*cur, pid);
  lk.unlock();
  steps_cv_.notify_all();
  wakeReport();
  // A place under MAX_STARTERS may have come free for a prestarted starter.
  fillPrestarted();
}

void Startd::afterLostStarterLocked(StartdStep& t, pid_t pid) {
  const string id = t.id;
  if (t.terminated || t.killedQuietly) {
    // Nothing of the step runs any more: its cgroup goes.
    removeCgroup(cgroupOf(t));
    if (t.killedQuietly) forgetLocked(id, true);
  } else if (!t.recovering && t.job != nullptr) {
    // The step's end was never reported: a recovery starter makes it final.
    t.recovering = 1;
    t.endedStarter = pid;
    string why;
    pid_t r = spawnStarter(id, true, why);
    if (r > 0) {
      t.starterPid = r;
    } else {
      makeOwnStatusLocked(t, t.lastState < Status::READY ? Status::REJECTED : Status::ENDED_EXECUTE_SIDE,
                          "The starter ended before the job step completed; no recovery starter could be started.");
      removeCgroup(cgroupOf(t));
    }
  } else {
    makeOwnStatusLocked(t, t.lastState < Status::READY ? Status::REJECTED : Status::ENDED_EXECUTE_SIDE,
                        "The starter ended before the job step completed.");
    removeCgroup(cgroupOf(t));
  }
  persistLocked();
}

void Startd::makeOwnStatusLocked(StartdStep& s, int code, const char* message) {
  dprintfx(D_ALWAYS, "%s: step %s is %s here: %s\n", myName(), s.id.data(), Status::stateName(code),
           message);
  Status* st = new Status;
  st->get_ref("Startd::makeOwnStatus");
  st->state_code = code;
  st->machineName = myMachineName();
  st->message = message;
  st->stateTime = Clock::current()->wall_s();
  if (s.status) s.status->rel_ref("Startd::makeOwnStatus");
  s.status = st;
  s.lastState = code;
  s.terminated = 1;
  keepStatusLocked(s);
  releaseInitiatorsLocked(s);
  queueStatus(s, 0);
}

void Startd::keepStatusLocked(StartdStep& s) {
  // Kept before it is queued (queueStatus waits for the same round): a daemon stopped or
  // killed before the job queue daemon took it sends it again when it starts. A later
  // status of the step in the same round replaces this one.
  const std::string bytes = s.status ? record_bytes::encode(*s.status, Job::STORE_ROUTE) : "";
  if (bytes.empty()) {
    dprintfx(D_ALWAYS, "%s: the status of step %s cannot be kept: it does not encode.\n", myName(),
             s.id.data());
    return;
  }
  status_writes_[s.id.data()] = bytes;
  tls_asked = ++asked_;
  persist_cv_.notify_one();
}

void Startd::releaseInitiatorsLocked(StartdStep& s) {
  if (s.released) return;
  s.released = 1;
  for (RunClass& c : classes_)
    if (strcmp(c.name.data(), s.className.data()) == 0) c.inuse = c.inuse > s.initiators ? c.inuse - s.initiators : 0;
}

void Startd::forgetLocked(const string& stepId, bool removeFiles) {
  auto it = steps_.find(stepId.data());
  if (it == steps_.end()) return;
  releaseInitiatorsLocked(it->second);
  // A forgotten step has nothing left to run. A starter that was told to end (161, another
  // dispatch) still runs in the cgroup: its tasks go now, the rest once it has ended.
  const StartdStep& f = it->second;
  if (!f.cgroup.empty() && f.starterPid > 0 && pidAlive(f.starterPid)) {
    endProcesses(tasksCgroup(f.cgroup), -1, false);
    ending_cgroups_[f.starterPid] = f.cgroup;
  } else {
    removeCgroup(cgroupOf(f));
  }
  if (it->second.job) it->second.job->rel_ref("Startd::forget");
  if (it->second.status) it->second.status->rel_ref("Startd::forget");
  status_writes_.erase(stepId.data());
  job_writes_.erase(stepId.data());
  dropped_.insert(stepId.data());
  steps_.erase(it);
  unloadSwitchTablesLocked(stepId);
  if (removeFiles) removeStepFiles(stepId);
}

void Startd::removeStepFiles(const string& stepId) {
  if (!plainName(stepId)) return;
  const std::string dir = execute_dir_.data();
  // The run directory is the job owner's, who may change it while it is removed: never by
  // path, never through a link.
  removetree::Result r;
  if (removetree::remove(dir + "/" + stepId.data(), &r) != 0)
    dprintfx(D_ALWAYS, "%s: %ld entries of the run directory of step %s are left: %s.\n", myName(),
             r.left, stepId.data(), strerror(r.error));
  unlink((dir + "/" + stepId.data() + ".machinefile").c_str());
  unlink((dir + "/zqjob." + stepId.data()).c_str());
  unlink(jobFile(execute_dir_, stepId).c_str());
  unlink(statusFile(execute_dir_, stepId).c_str());
  // The starter's status file, kept for a recovery starter until the step has ended for good.
  unlink((dir + "/" + stepId.data() + ".status").c_str());
  unlink((dir + "/" + stepId.data() + ".status.new").c_str());
  dprintfx(D_STARTD, "%s: the files of step %s are removed.\n", myName(), stepId.data());
}

// ---- queries -------------------------------------------------------------------------------------

int Startd::statusOf(const string& stepId) {
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  return it == steps_.end() ? -1 : it->second.lastState;
}

int Startd::stepCount() {
  std::lock_guard<std::mutex> g(m_);
  return static_cast<int>(steps_.size());
}

bool Startd::stepKnown(const string& stepId) {
  std::lock_guard<std::mutex> g(m_);
  return steps_.count(stepId.data()) > 0;
}

pid_t Startd::starterPidOf(const string& stepId) {
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  return it == steps_.end() || it->second.terminated ? -1 : it->second.starterPid;
}

bool Startd::isOurStarter(pid_t pid) {
  std::unique_lock<std::mutex> lk(m_);
  auto known = [&] {
    for (auto& [id, s] : steps_)
      if (s.starterPid == pid && pid > 0) return true;
    return false;
  };
  // A starter may ask before the spawn that started it has named it.
  steps_cv_.wait_for(lk, std::chrono::seconds(30), [&] { return spawns_ == 0 || known(); });
  return known();
}

std::map<std::string, StartdStep>::iterator Startd::spawnedLocked(std::unique_lock<std::mutex>& lk,
                                                                  const string& stepId) {
  auto it = steps_.find(stepId.data());
  // Bounded: a spawn ends with the starter started or not.
  while (it != steps_.end() && it->second.spawning &&
         steps_cv_.wait_for(lk, std::chrono::seconds(30)) != std::cv_status::timeout)
    it = steps_.find(stepId.data());
  return it;
}

string Startd::stepScheddCluster(const string& stepId) {
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  return it == steps_.end() ? string() : it->second.scheddCluster;
}

bool Startd::isStepSchedd(const string& stepId, Machine* m) {
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  return it != steps_.end() && m && m->hasName(it->second.scheddHost.data());
}

void Startd::setState(int st) {
  KeptBeforeAnswer kept{*this};
  {
    std::lock_guard<std::mutex> g(m_);
    if (state_ == st) return;
    // Flush and suspend reach every running starter; resume continues suspended ones.
    const int sig = st == FLUSH ? SIGUSR2 : st == SUSPEND ? SIGUSR1
                    : (st == IDLE_STATE && state_ == SUSPEND) ? SIGCONT : 0;
    if (sig)
      for (auto& [id, s] : steps_) {
        if (s.starterPid <= 0 || s.terminated || s.killedQuietly) continue;
        // A flush ends the step: a frozen one is thawed first. It may take one checkpoint.
        if (sig == SIGUSR2 && s.frozen) thawLocked(s);
        if (sig == SIGUSR2) s.flushCheckpoint = 0;
        kill(s.starterPid, sig);
      }
    state_ = st;
    entered_state_ = Clock::current()->wall_s();
    persistLocked();
  }
  dprintfx(D_ALWAYS, "%s: the machine's state is now %d.\n", myName(), st);
  wakeReport();
}

int Startd::state() {
  std::lock_guard<std::mutex> g(m_);
  return state_;
}

// ---- workload statistics ---------------------------------------------------------------------

namespace {

bool stepRuns(const StartdStep& s) {
  return s.starterPid > 0 && !s.terminated && !s.killedQuietly &&
         (s.lastState == Status::RUNNING || s.lastState == Status::SOME_RUNNING);
}

}  // namespace

// The sessions of a step's processes: its starter's, and that of the starter a recovery
// starter follows (the tasks stay in the session they were started in); with a cgroup, its
// tasks' leaf.
WorkloadStats::Step Startd::workloadStep(const StartdStep& s) {
  WorkloadStats::Step w{s.id.data(), {s.starterPid}, tasksCgroup(s.cgroup)};
  if (s.endedStarter > 0 && s.endedStarter != s.starterPid) w.sessions.push_back(s.endedStarter);
  return w;
}

void Startd::sampleWorkload() {
  std::vector<WorkloadStats::Step> live;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [id, s] : steps_)
      if (s.starterPid > 0 && !s.terminated && !s.killedQuietly) live.push_back(workloadStep(s));
  }
  workload_.sample(live, Clock::current()->now_ms());
}

namespace {
// The events that du does not hold yet, added to it.
void addMissingEvents(DispatchUsage& du, const std::vector<EventUsage>& events) {
  for (const EventUsage& e : events) {
    bool there = false;
    for (const EventUsage& have : du.events) there = there || have == e;
    if (!there) du.addEvent(e.name.data(), e.step, e.starter);
  }
}
}  // namespace

void Startd::keepEventsLocked(StartdStep& s) {
  if (s.events.empty() || s.status == nullptr) return;
  DispatchUsage* du = s.status->dispatchUsage();
  if (du == nullptr) {
    du = new DispatchUsage;
    s.status->dispatchUsage(du);
  }
  addMissingEvents(*du, s.events);
}

int Startd::captureEvent(const string& name) {
  std::vector<WorkloadStats::Step> live;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [id, s] : steps_)
      if (s.starterPid > 0 && !s.terminated && !s.killedQuietly && s.status) live.push_back(workloadStep(s));
  }
  // The process table is read without the lock, as for the statistics.
  std::vector<std::pair<std::string, WorkloadFigures>> taken;
  for (const WorkloadStats::Step& w : live) {
    workload_.sampleOne(w, Clock::current()->now_ms());
    WorkloadFigures f;
    if (!workload_.figures(w.id, f)) f = WorkloadFigures{};
    taken.emplace_back(w.id, f);
  }
  int n = 0;
  std::lock_guard<std::mutex> g(m_);
  for (auto& [id, f] : taken) {
    auto it = steps_.find(id);
    if (it == steps_.end() || it->second.terminated || it->second.killedQuietly) continue;
    StartdStep& s = it->second;
    // The sample tells user and system time only together: the step's time is all counted
    // as user time, in microseconds; its memory is its high-water mark in kilobytes.
    Rusage step{f.cpuTotal * 1000, 0, f.realMemHighWater};
    s.events.push_back({name, step, Rusage{}});
    Machine* schedd = Machine::get_machine(s.scheddHost.data());
    if (schedd == nullptr) continue;
    // The report gets a status of its own: the last one may be on its way in another report
    // (a status is encoded by the queue's thread, outside the daemon's lock).
    auto* report = new Status;
    report->get_ref("Startd::captureEvent");
    report->state_code = s.status->state_code;
    report->machineName = s.status->machineName;
    auto* du = new DispatchUsage;
    if (const DispatchUsage* last = s.status->dispatchUsage()) du->assign(*last);
    addMissingEvents(*du, s.events);
    report->dispatchUsage(du);
    auto* tx = new StepReportOutboundTransaction(60, s.id, 0, report);
    if (s.scheddCluster.length()) tx->setPeerCluster(s.scheddCluster);
    reportQueue(schedd, s.id)->enQueue(tx, schedd);
    report->rel_ref("Startd::captureEvent");
    ++n;
  }
  return n;
}

int Startd::workloadStats(const string& stepId, WorkloadFigures& out) {
  WorkloadStats::Step w;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!enforce_resources_) return KDX_NOT_ENFORCED;
    auto it = steps_.find(stepId.data());
    if (it == steps_.end() || !stepRuns(it->second)) return KDX_NOT_RUNNING;
    w = workloadStep(it->second);
  }
  // Read now, so that the answer is as fresh as the question.
  workload_.sampleOne(w, Clock::current()->now_ms());
  if (!workload_.figures(w.id, out)) out = WorkloadFigures{};
  return 0;
}
