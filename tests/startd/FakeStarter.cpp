// A test double of Zorq_starter: it speaks the starter's side of the links to the
// execute-node daemon. It records its command line, fetches its job with 88 on the daemon's
// local socket, listens on COMM/.<pid>_startd_sun (88 SendJob, 89, 64, 78, 75), and reports
// the states of FAKE_STARTER_SCRIPT (comma-separated codes) with 63, each carrying the whole
// step. Then it waits: SIGTERM reports 15 (vacated), SIGINT 13 (removed), 89 reports 11
// (completed), each followed by exit 0; SIGQUIT ends it without a report. With -r it reports
// 15 at once and exits 0. A script item "exit:N" ends it with code N without a report;
// "stubborn" makes it ignore SIGTERM; "late:N" opens the report of N, exits 0 and has a child
// send it on that connection once the recovery starter runs (which then waits for it before
// its own report), so that the report arrives after the starter's exit was seen. "task:N"
// starts the step's task: a child that holds N MiB of touched memory and spins on the
// processor until the starter ends; "task:N:K" has the task fork K - 1 children that spin too.
// The task joins the cgroup named by ZORQ_STEP_CGROUP, as the real starter's children do. At
// the end the task's process group gets SIGTERM and the starter waits (up to a minute) until
// it is gone before it reports, as the real starter's escalation does.
//
// Started without -s it is a prestarted starter: it announces itself (129) and waits for its
// job (128); it exits 0 once orphaned before a job came.
//
// More of the real starter's side, for the daemon's tests: "hardends" makes a hard limit
// notice (78 types 0, 2, 4) end the step as removed (13); FAKE_STARTER_ON64 (codes) is
// reported when 64 comes, then the starter ends; "pos" opens COMM/.<pid>_pos_sun and serves
// hand-overs there (it answers "not the master" and then "started", writes "spawned
// <command>" on the passed connection and closes it); "swfail:A:W/W.." reports windows W of
// adapter A as not cleaned (92). A checkpoint order (94) asks the daemon first (93 event 0,
// "ckpt answer N" logged); granted, it reports the start (event 1) and, with FAKE_STARTER_CKPT
// = "end", the end (event 3) half a second later; with FAKE_STARTER_CKPT_ABOUT = a step id,
// a starter of any other step reports its checkpoint events about that step. A flush (SIGUSR2) asks the same way and logs
// "flush ckpt answer N". 156 is answered 1 and its host logged. "await:PATH" holds the script
// until PATH exists (a test's signal that a step may end) or a signal comes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/hier/StartdLink.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CkptUpdateData.h"
#include "lib/model/Job.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
#include "lib/trans/PassOpenSocket.h"
#include "lib/util/SimpleVector.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/net/Socket.h"
#include "zqapi/object/RecordBuffer.h"
#include "zqapi/trans/TransHeader.h"
#include "zqapi/util/HostName.h"

namespace {

std::string comm, stepId, logPath;
Job* job = nullptr;
std::mutex m;

void note(const std::string& line) {
  std::lock_guard<std::mutex> g(m);
  std::ofstream out(logPath, std::ios::app);
  out << line << "\n";
}

ZqStream* open(int number) {
  string why;
  SocketConnection* c = connect_unix((comm + "/" + startd_link::STARTD_UNIX_STREAM).c_str(), 10, -1, why);
  if (c == nullptr) return nullptr;
  auto* s = new ZqStream(c);
  s->decode();
  s->skiprecord();
  if (!open_transaction(*s, startd_link::route(5, 4, number), "", 0, true, why)) {
    delete s;
    return nullptr;
  }
  return s;
}

bool fetchJob() {
  ZqStream* s = open(88);
  if (s == nullptr) return false;
  string id(stepId.c_str());
  s->encode();
  int ack = 0;
  bool ok = s->route(id) && s->endofrecord(1);
  s->decode();
  ok = ok && s->route(ack) && s->skiprecord();
  if (ok && ack == 1) {
    s->setRouteFlag(startd_link::route(4, 5, 88));
    Element* e = nullptr;
    ok = Element::route_decode(*s, e) && (job = dynamic_cast<Job*>(e)) != nullptr && s->skiprecord();
    if (job) job->get_ref("fake");
    s->encode();
    int one = 1;
    ok = ok && s->route(one) && s->endofrecord(1);
  }
  delete s;
  return ok && ack == 1;
}

// The marker of a late report sent, beside the starter's log.
std::string lateMarker() { return logPath + ".late"; }

bool contains(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

// 63: the whole step with this machine's status set to code; late: see the file's head.
bool report(int code, bool late = false) {
  std::unique_lock<std::mutex> g(m);
  UiLink<Step>* link = nullptr;
  Step* step = job->getFirstJobStep(link);
  Step::MachineList::cursor_t c = nullptr;
  for (auto* a = step->machines.associations.next(c); a; a = step->machines.associations.next(c))
    a->attribute->state_code = code;
  auto* mem = new MemoryConnection;
  ZqStream buffer(mem);
  buffer.encode();
  buffer.setRouteFlag(startd_link::route(5, 4, 63));
  Element* e = step;
  if (!Element::route_element(buffer, e) || !buffer.endofrecord(1)) return false;
  datum* d = mem->writtenDatum();
  ZqStream* s = open(63);
  bool ok = false;
  if (s && late) {
    if (fork() != 0) {
      std::ofstream(logPath, std::ios::app) << "exit 0 with report " << code << " open\n";
      _exit(0);
    }
    for (int i = 0; i < 200 && !contains(logPath, " -r "); ++i) usleep(100000);
    g.unlock();
  }
  if (s) {
    string id(stepId.c_str());
    s->encode();
    ok = s->route(id) && s->route(d) && s->endofrecord(1);
    s->decode();
    int ans = 0;
    ok = ok && s->route(ans);
    delete s;
  }
  delete[] d->dptr;
  delete d;
  std::ofstream out(logPath, std::ios::app);
  out << "reported " << code << (ok ? "" : " (failed)") << (late ? " late" : "") << "\n";
  if (late) {
    out.close();
    std::ofstream(lateMarker()) << "sent\n";
    _exit(0);
  }
  return ok;
}

pid_t task = -1;

// Spins, so that the task has processor time to count, until its starter is gone.
[[noreturn]] void spin(pid_t parent) {
  for (unsigned long n = 0;; ++n) {
    volatile unsigned long sink = n;
    (void)sink;
    if (n % (1UL << 22) == 0 && getppid() != parent) _exit(0);
  }
}

// The step's task (see the file's head); only async-signal-safe calls after the fork.
void startTask(int mib, int processes) {
  const pid_t parent = getpid();
  const char* cgroup = getenv("ZORQ_STEP_CGROUP");
  std::string procs = cgroup ? std::string(cgroup) + "/cgroup.procs" : std::string();
  task = fork();
  if (task != 0) {
    setpgid(task, task);
    note("task pid " + std::to_string(task));
    return;
  }
  setpgid(0, 0);
  // The starter's threads take its signals; the task takes its own, as a job's program does.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
  if (!procs.empty()) {
    const int f = ::open(procs.c_str(), O_WRONLY);
    if (f >= 0) {
      if (write(f, "0", 1) != 1) {
      }
      close(f);
    }
  }
  for (int i = 1; i < processes; ++i)
    if (fork() == 0) spin(getppid());
  const size_t bytes = static_cast<size_t>(mib) << 20;
  void* mem = mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem != MAP_FAILED) memset(mem, 1, bytes);
  spin(parent);
}

// Ends the task as the real starter does: SIGTERM to its processes, then waits until they
// are gone (SIGKILL after a minute).
void endTask() {
  if (task <= 0) return;
  kill(-task, SIGTERM);
  for (int i = 0; i < 600; ++i) {
    if (waitpid(task, nullptr, WNOHANG) == task) {
      task = -1;
      note("task ended");
      return;
    }
    usleep(100000);
  }
  kill(-task, SIGKILL);
  waitpid(task, nullptr, 0);
  task = -1;
  note("task killed");
}

std::mutex finish_m;
std::condition_variable finish_cv;
int finish = 0;

void finishWith(int code) {
  {
    std::lock_guard<std::mutex> g(finish_m);
    if (finish == 0) finish = code;
  }
  finish_cv.notify_all();
}

bool hardEnds = false;
std::condition_variable jobCv;

// 93 with event for the step; for a request the daemon's answer (-1: none).
int ckptUpdate(int event) {
  ZqStream* s = open(93);
  if (s == nullptr) return -1;
  auto* d = new CkptUpdateData;
  d->get_ref("fake");
  const char* about = getenv("FAKE_STARTER_CKPT_ABOUT");
  d->stepId = about && *about ? about : stepId.c_str();
  d->event = event;
  d->startTime = time(nullptr);
  s->encode();
  Element* e = d;
  int answer = -1;
  if (Element::route_element(*s, e) && s->endofrecord(1) && event == CkptUpdateData::REQUEST) {
    s->decode();
    if (!s->route(answer)) answer = -1;
  }
  d->rel_ref("fake");
  delete s;
  return answer;
}

// A checkpoint as the real starter takes one: permission first, then start and end.
void checkpoint(const char* what) {
  const int answer = ckptUpdate(CkptUpdateData::REQUEST);
  note(std::string(what) + " answer " + std::to_string(answer));
  if (answer <= 0) {
    if (answer == 0) ckptUpdate(CkptUpdateData::START_FAILURE);
    return;
  }
  ckptUpdate(CkptUpdateData::START);
  note("checkpoint started");
  const char* end = getenv("FAKE_STARTER_CKPT");
  if (end && strcmp(end, "end") == 0) {
    usleep(500000);
    ckptUpdate(CkptUpdateData::END);
    note("checkpoint ended");
  }
}

// 92: windows of an adapter that could not be cleaned.
void switchFailure(const std::string& adapter, const std::string& windows) {
  ZqStream* s = open(92);
  if (s == nullptr) return;
  string name(adapter.c_str());
  Vector<int> ids(0, 5);
  std::stringstream in(windows);
  for (std::string w; std::getline(in, w, '/');) ids.insert(atoi(w.c_str()));
  s->encode();
  int ack = 0;
  bool ok = s->route(name) && s->route(ids) && s->endofrecord(1);
  s->decode();
  ok = ok && s->route(ack);
  delete s;
  note(std::string("switch failure ") + (ok ? "sent" : "failed"));
}

// One XDR int record, written straight on a descriptor.
void writeIntRecord(int fd, int v) {
  unsigned char b[8] = {0x80, 0, 0, 4, static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  if (write(fd, b, sizeof b) != sizeof b) {
  }
}

// The parallel task socket: each connection brings a command word and a descriptor.
void servePassSocket() {
  string why;
  UnixSocket* sock = UnixSocket::bind(startd_link::starterPassSocket(string(comm.c_str()), getpid()).data(),
                                      SOCK_STREAM, 0700, why);
  if (sock == nullptr) {
    note("no pos socket: " + std::string(why.data()));
    return;
  }
  note("pos socket open");
  for (;;) {
    int err = 0;
    SocketConnection* c = sock->accept(-1, -1, err);
    if (c == nullptr) continue;
    int command = 0;
    int fd = -1;
    if (read_open_socket_command(c->get_fd(), command, why) == 0) fd = receive_open_socket(c->get_fd(), why);
    delete c;
    note("handover " + std::to_string(command) + (fd >= 0 ? " with a descriptor" : " without one"));
    if (fd < 0) continue;
    // The spawner's side: not the master node, then its command and I/O flag.
    writeIntRecord(fd, 0);
    ZqStream s(new FdConnection(fd, true));
    // A fresh stream's decoder is positioned by a first skip.
    s.decode();
    s.skiprecord();
    string text;
    int ioflag = -1;
    const bool got = s.route(text) && s.route(ioflag);
    note("spawn request \"" + std::string(text.data()) + "\" io " + std::to_string(ioflag));
    writeIntRecord(fd, got ? 0 : -7);
    const std::string line = "spawned " + std::string(text.data()) + "\n";
    if (write(fd, line.data(), line.size()) < 0) {
    }
  }
}

void serve(UnixSocket* sock) {
  for (;;) {
    int err = 0;
    SocketConnection* c = sock->accept(-1, -1, err);
    if (c == nullptr) continue;
    ZqStream s(c);
    TransHeader h;
    string why;
    if (read_trans_header(s, h, why) != HeaderRead::Ok) continue;
    int number = static_cast<int>(h.route_flag & 0xFFFFFF);
    note("order " + std::to_string(number) + " from uid " + std::to_string(c->identity.uid));
    s.decode();
    if (number == 88) {
      s.skiprecord();
      s.encode();
      std::lock_guard<std::mutex> g(m);
      s.setRouteFlag(startd_link::route(5, 4, 88));
      Element* e = job;
      int pid = getpid();
      Element::route_element(s, e) && s.route(pid) && s.endofrecord(1);
    } else if (number == 75) {
      s.skiprecord();
      s.encode();
      int one = 1;
      s.route(one) && s.endofrecord(1);
    } else if (number == 78) {
      int type = -1;
      Element* e = nullptr;
      s.route(type) && Element::route_decode(s, e);
      auto* limit = dynamic_cast<ZqLimit*>(e);
      note("limit " + std::to_string(type) + " hard " + std::to_string(limit ? limit->hard : -9) +
           " soft " + std::to_string(limit ? limit->soft : -9) + " kind " +
           std::to_string(limit ? limit->kind : -9));
      Element::free_elem(e);
      if (hardEnds && (type == 0 || type == 2 || type == 4)) finishWith(13);
    } else if (number == 128) {
      s.setRouteFlag(startd_link::route(4, 5, 128));
      Element* e = nullptr;
      Job* got = Element::route_decode(s, e) ? dynamic_cast<Job*>(e) : nullptr;
      s.skiprecord();
      if (got == nullptr) {
        Element::free_elem(e);
        note("job step unreadable");
        continue;
      }
      s.encode();
      int one = 1;
      s.route(one) && s.endofrecord(1);
      std::lock_guard<std::mutex> g(m);
      if (job == nullptr) {
        got->get_ref("fake");
        job = got;
        UiLink<Step>* link = nullptr;
        if (Step* st = job->getFirstJobStep(link)) stepId = st->id().data();
        jobCv.notify_all();
      }
      Element::free_elem(e);
    } else if (number == 156) {
      string host;
      s.route(host) && s.skiprecord();
      note("move spool " + std::string(host.data()));
      s.encode();
      int one = 1;
      s.route(one) && s.endofrecord(1);
    } else if (number == 94) {
      Element* e = nullptr;
      Element::route_decode(s, e) && s.skiprecord();
      auto* order = dynamic_cast<CkptParms*>(e);
      note("checkpoint order " + std::string(order ? order->typeName() : "unreadable"));
      Element::free_elem(e);
      std::thread(checkpoint, "ckpt").detach();
    } else {
      // The whole order is read before the connection closes: the daemon's send of it fails
      // when the starter hangs up first.
      s.skiprecord();
      if (number == 89) finishWith(11);
      if (number == 64) {
        const char* then = getenv("FAKE_STARTER_ON64");
        std::thread([then] {
          std::stringstream items(then ? then : "");
          for (std::string item; std::getline(items, item, ',');) report(atoi(item.c_str()));
          if (then) finishWith(-2);
        }).detach();
      }
    }
  }
}

}  // namespace

// --forge COMM: as an ordinary user, send a status (63) on the daemon's local socket; exit 0
// when the daemon refused it at the door.
int forge(const char* dir) {
  if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
  comm = dir;
  ZqStream* s = open(63);
  if (s == nullptr) return 3;
  s->decode();
  int answer = 0;
  bool got = s->route(answer);
  delete s;
  return got && answer == -3 ? 0 : 4;
}

// 129: this starter's own pid, on the daemon's local socket; nothing comes back.
bool announce() {
  ZqStream* s = open(129);
  if (s == nullptr) return false;
  s->encode();
  int pid = getpid();
  const bool ok = s->route(pid) && s->endofrecord(1);
  delete s;
  return ok;
}

// A prestarted starter waits for its job; SIGTERM or its daemon's end before one came ends
// it with 0.
bool waitForJob(sigset_t& set) {
  const pid_t parent = getppid();
  std::unique_lock<std::mutex> lk(m);
  for (;;) {
    if (jobCv.wait_for(lk, std::chrono::milliseconds(200), [] { return job != nullptr; })) return true;
    if (getppid() != parent || access(comm.c_str(), F_OK) != 0) {
      lk.unlock();
      note("orphaned");
      _exit(0);
    }
    struct timespec none = {0, 0};
    const int sig = sigtimedwait(&set, nullptr, &none);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGQUIT) {
      lk.unlock();
      note("signal " + std::to_string(sig) + " before a job");
      _exit(0);
    }
  }
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--forge") == 0) return forge(argv[2]);
  std::string proto;
  bool recovery = false;
  std::ostringstream line;
  for (int i = 0; i < argc; ++i) line << (i ? " " : "") << argv[i];
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-r") recovery = true;
    else if (i + 1 < argc && a == "-p") proto = argv[++i];
    else if (i + 1 < argc && a == "-c") comm = argv[++i];
    else if (i + 1 < argc && a == "-s") stepId = argv[++i];
    else if (i + 1 < argc && a == "-C") ++i;
  }
  if (proto != "192") return 4;
  const bool prestarted = stepId.empty();
  logPath = comm + "/../starter." + (prestarted ? "prestarted." + std::to_string(getpid()) : stepId) + ".log";
  note("argv " + line.str());
  note("pid " + std::to_string(getpid()));
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCONT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  register_shared_records();
  string why;
  UnixSocket* sock = UnixSocket::bind(startd_link::starterSocket(string(comm.c_str()), getpid()).data(),
                                      SOCK_STREAM, 0700, why);
  if (sock == nullptr) return 10;
  std::thread(serve, sock).detach();
  if (prestarted) {
    if (!announce()) {
      note("not announced");
      return 8;
    }
    note("announced");
    waitForJob(set);
    // From here the step's own log, as for a starter started for it.
    note("job step " + stepId);
    logPath = comm + "/../starter." + stepId + ".log";
    note("argv " + line.str());
    note("pid " + std::to_string(getpid()));
    note("prestarted");
  } else if (!fetchJob()) {
    note("no job");
    return 7;
  }
  note("job received");
  const char* script = getenv("FAKE_STARTER_SCRIPT");
  if (recovery) {
    if (script && strstr(script, "late:"))
      for (int i = 0; i < 200 && access(lateMarker().c_str(), F_OK) != 0; ++i) usleep(100000);
    report(15);
    return 0;
  }
  std::stringstream items(script ? script : "2,4");
  std::string item;
  bool stubborn = false;
  while (std::getline(items, item, ',')) {
    if (item == "stubborn") {
      stubborn = true;
      continue;
    }
    if (item == "hardends") {
      hardEnds = true;
      continue;
    }
    if (item == "pos") {
      std::thread(servePassSocket).detach();
      for (int i = 0; i < 50 && !contains(logPath, "pos socket"); ++i) usleep(20000);
      continue;
    }
    if (item.rfind("swfail:", 0) == 0) {
      const size_t colon = item.find(':', 7);
      switchFailure(item.substr(7, colon - 7), colon == std::string::npos ? "" : item.substr(colon + 1));
      continue;
    }
    if (item.rfind("task:", 0) == 0) {
      const char* rest = item.c_str() + 5;
      const char* more = strchr(rest, ':');
      startTask(atoi(rest), more ? atoi(more + 1) : 1);
      continue;
    }
    if (item.rfind("await:", 0) == 0) {
      note("awaiting " + item.substr(6));
      // Bounded, as every wait of the double: a minute, then the script goes on. An order
      // that comes meanwhile (a signal) ends the script here and is served below.
      bool ordered = false;
      for (int i = 0; i < 600 && !ordered && access(item.c_str() + 6, F_OK) != 0; ++i) {
        sigset_t pending;
        sigpending(&pending);
        for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) ordered = ordered || sigismember(&pending, sig);
        if (!ordered) usleep(100000);
      }
      if (ordered) break;
      continue;
    }
    if (item.rfind("late:", 0) == 0) report(atoi(item.c_str() + 5), true);
    if (item.rfind("exit:", 0) == 0) {
      note("exit " + item.substr(5));
      _exit(atoi(item.c_str() + 5));
    }
    report(atoi(item.c_str()));
  }
  std::thread([&] {
    for (;;) {
      int sig = 0;
      sigwait(&set, &sig);
      note("signal " + std::to_string(sig));
      // A flush checkpoints first (then is only noted); suspend and continue are only noted.
      if (sig == SIGUSR2) std::thread(checkpoint, "flush ckpt").detach();
      if (sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGCONT) continue;
      if (stubborn && sig == SIGTERM) continue;
      finishWith(sig == SIGTERM ? 15 : sig == SIGINT ? 13 : sig == SIGQUIT ? -1 : 12);
      return;
    }
  }).detach();
  {
    // A starter whose test has ended (its directory is gone, the daemon perhaps killed
    // before it could stop the step) ends too instead of waiting for ever.
    std::unique_lock<std::mutex> lk(finish_m);
    while (!finish_cv.wait_for(lk, std::chrono::seconds(1), [] { return finish != 0; }))
      if (access(comm.c_str(), F_OK) != 0) {
        if (task > 0) kill(-task, SIGKILL);
        _exit(0);
      }
  }
  // SIGQUIT is the kill order: nothing is waited for.
  if (finish == -1 && task > 0) kill(-task, SIGKILL);
  endTask();
  if (finish > 0) report(finish);
  note("end");
  sock->close();
  _exit(0);
}
