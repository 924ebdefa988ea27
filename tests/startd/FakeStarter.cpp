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
// processor until the starter ends (it is killed then, or sees its parent gone).
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
#include "lib/model/Job.h"
#include "lib/model/ProcessLimit.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Status.h"
#include "lib/model/Step.h"
#include "lib/model/ZqMachine.h"
#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"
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

// The step's task (see the file's head); only async-signal-safe calls after the fork.
void startTask(int mib) {
  const pid_t parent = getpid();
  task = fork();
  if (task != 0) {
    note("task pid " + std::to_string(task));
    return;
  }
  const size_t bytes = static_cast<size_t>(mib) << 20;
  void* mem = mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem != MAP_FAILED) memset(mem, 1, bytes);
  // Spins, so that the task has processor time to count; the store keeps the loop.
  for (unsigned long n = 0;; ++n) {
    volatile unsigned long sink = n;
    (void)sink;
    if (n % (1UL << 22) == 0 && getppid() != parent) _exit(0);
  }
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
      note("limit " + std::to_string(type) + " hard " + std::to_string(limit ? limit->hard : -9));
      Element::free_elem(e);
    } else {
      // The whole order is read before the connection closes: the daemon's send of it fails
      // when the starter hangs up first.
      s.skiprecord();
      if (number == 89) finishWith(11);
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
  logPath = comm + "/../starter." + stepId + ".log";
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
  if (!fetchJob()) {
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
    if (item.rfind("task:", 0) == 0) {
      startTask(atoi(item.c_str() + 5));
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
      // Suspend, flush and continue are only noted.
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
        if (task > 0) kill(task, SIGKILL);
        _exit(0);
      }
  }
  if (task > 0) kill(task, SIGKILL);
  if (finish > 0) report(finish);
  note("end");
  sock->close();
  _exit(0);
}
