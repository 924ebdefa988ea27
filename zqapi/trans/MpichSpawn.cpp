#include "lib/trans/MpichSpawn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/stream/ZqStream.h"
#include "lib/trans/StarterLinks.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/net/Munge.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/net/Socket.h"
#include "zqapi/trans/TransHeader.h"

namespace {

constexpr int kDefaultStartdPort = 9611;
constexpr int kTimeoutSeconds = 300;
constexpr int kErrorTimeoutSeconds = 10;

// One record holding one XDR int, read byte by byte from the descriptor: no byte beyond the
// record is taken, so what the task writes after it stays on the connection for the caller.
bool readIntRecord(int fd, int& value) {
  unsigned char buf[8];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  uint32_t mark, v;
  memcpy(&mark, buf, 4);
  memcpy(&v, buf + 4, 4);
  if (ntohl(mark) != 0x80000004u) return false;
  value = static_cast<int>(ntohl(v));
  return true;
}

int startdPort() {
  if (ZqConfig::this_cluster == nullptr) {
    ZqConfig::load(dprintf_command());
    // The spawner proves itself as every other sender does: through the munged the cluster
    // names, not only munged's default socket.
    if (ZqConfig::this_cluster && munge_socket_path().length() == 0) {
      const string munge = ZqConfig::this_cluster->get_text("MUNGE_SOCKET");
      if (munge.length() > 0) set_munge_socket_path(munge.data());
    }
  }
  if (ZqConfig::this_cluster == nullptr) return kDefaultStartdPort;
  return ZqConfig::this_cluster->get_int("STARTD_STREAM_PORT", kDefaultStartdPort, 1, 65535);
}


// One spawn under way: the stream to the daemon and what is still to be sent.
struct Exchange {
  std::unique_ptr<ZqStream> stream;
  std::string host, command;
  int ioFlag = 0;
  int number = SPAWN_MPICH_TASK;
  bool sent = false;  // the command went out; the reply is next
};

// The exchanges of zq_spawn_connect that are not complete, by the caller's descriptor.
std::mutex exchangesLock;
std::map<int, std::unique_ptr<Exchange>> exchanges;

// Connects to host and names the step: the exchange, or null with code set.
std::unique_ptr<Exchange> openExchange(const char* host, const char* step_id, const char* command,
                                       int io_flag, int& code, int number = SPAWN_MPICH_TASK) {
  code = SPAWN_COMMUNICATION_ERROR;
  if (host == nullptr || step_id == nullptr || command == nullptr) return nullptr;
  string why;
  const int port = startdPort();
  SocketConnection* c = connect_tcp(host, port, 30, -1, why);
  if (c == nullptr) {
    dprintfx(D_ALWAYS, "zq_spawn_mpich_task: cannot connect to %s: %s\n", host, why.data());
    return nullptr;
  }
  auto x = std::make_unique<Exchange>();
  x->stream = std::make_unique<ZqStream>(c);
  x->host = host;
  x->command = command;
  x->ioFlag = io_flag;
  x->number = number;
  ZqStream& s = *x->stream;
  s.setTimeout(kTimeoutSeconds);
  string id(step_id);
  // The record layer must have skipped once before the first read (the receiver's challenge).
  s.decode();
  s.skiprecord();
  s.encode();
  int ok = open_transaction(s, number, host, port, false, why);
  if (ok) s.encode();
  ok = ok && s.route(id) && s.endofrecord(1);
  if (!ok) {
    dprintfx(D_ALWAYS, "zq_spawn_mpich_task: the exchange with %s failed%s%s\n", host,
             why.length() ? ": " : ".", why.data());
    return nullptr;
  }
  return x;
}

// Reads the daemon's [master] and sends the command: 0 when the reply is next, else the
// negative code.
int sendCommand(Exchange& x) {
  ZqStream& s = *x.stream;
  if (x.number == SPAWN_TASK_MANAGER) {
    // The parallel step's starter answers first, then takes the command for its ready tasks.
    int first = 0;
    if (!readIntRecord(s.get_fd(), first)) return SPAWN_COMMUNICATION_ERROR;
    if (first != 0) return first < 0 ? first : SPAWN_COMMUNICATION_ERROR;
    s.encode();
    string text(x.command.c_str());
    x.sent = s.route(text) && s.endofrecord(1);
    return x.sent ? 0 : SPAWN_COMMUNICATION_ERROR;
  }
  int master = 0;
  if (!readIntRecord(s.get_fd(), master)) return SPAWN_COMMUNICATION_ERROR;
  if (master < 0) return master;
  s.encode();
  int ok = 1;
  if (master == 1) {
    int manager = static_cast<int>(getppid());
    ok = s.route(manager);
  }
  string text(x.command.c_str());
  int flag = x.ioFlag;
  ok = ok && s.route(text) && s.route(flag) && s.endofrecord(1);
  x.sent = ok != 0;
  return ok ? 0 : SPAWN_COMMUNICATION_ERROR;
}

// Reads the daemon's [reply]: 0 when the task started, else the negative code.
int readReply(Exchange& x) {
  int reply = 0;
  if (!readIntRecord(x.stream->get_fd(), reply)) return SPAWN_COMMUNICATION_ERROR;
  if (reply != 0) return reply < 0 ? reply : SPAWN_COMMUNICATION_ERROR;
  return 0;
}

ZqError* spawnError(const Exchange* x, int code) {
  return new ZqError(0x80000001, 1, nullptr, "The spawn of a task on %s failed with code %d.\n",
                     x ? x->host.c_str() : "?", code);
}

// The exchange of fd, taken out of the table, or null.
std::unique_ptr<Exchange> takeExchange(int fd) {
  std::lock_guard<std::mutex> g(exchangesLock);
  auto it = exchanges.find(fd);
  if (it == exchanges.end()) return nullptr;
  auto x = std::move(it->second);
  exchanges.erase(it);
  return x;
}

void keepExchange(int fd, std::unique_ptr<Exchange> x) {
  std::lock_guard<std::mutex> g(exchangesLock);
  exchanges[fd] = std::move(x);
}

// A step of the exchange of fd: 0 goes on, 1 complete, -1 failure (fd then closed).
int stepExchange(int version, int fd, ZqError** error) {
  if (error) *error = nullptr;
  std::unique_ptr<Exchange> x = version == 340 ? takeExchange(fd) : nullptr;
  if (x == nullptr) {
    if (error)
      *error = new ZqError(0x80000001, 1, nullptr,
                           "No spawn exchange is under way on descriptor %d.\n", fd);
    return -1;
  }
  const bool replyNext = x->sent;
  const int rc = replyNext ? readReply(*x) : sendCommand(*x);
  if (rc != 0) {
    if (error) *error = spawnError(x.get(), rc);
    ::close(fd);
    return -1;
  }
  if (!replyNext) {
    keepExchange(fd, std::move(x));
    return 0;
  }
  // Complete: the stream's own descriptor goes with it, the caller's stays on the task.
  return 1;
}

}  // namespace

int zq_spawn_connect(int version, JobManagement* job_management, Step* step, const char* machine,
                     const char* command, ZqError** error) {
  if (error) *error = nullptr;
  if (version != 340 || job_management == nullptr || step == nullptr) {
    if (error)
      *error = new ZqError(0x80000001, 1, nullptr,
                           "zq_spawn_connect: no job management object or step.\n");
    return -1;
  }
  int code = 0;
  // An MPICH step's starters take the spawner's exchange; a parallel step's take the task
  // manager's, which starts the machine's ready tasks.
  const int number = (step->stepVars().flags & StepVars::MPICH) ? SPAWN_MPICH_TASK : SPAWN_TASK_MANAGER;
  auto x = openExchange(machine, step->stepId.data(), command, 0, code, number);
  if (x == nullptr) {
    if (error) *error = new ZqError(0x80000001, 1, nullptr,
                                    "Unable to reach the execute-node daemon of %s.\n",
                                    machine ? machine : "");
    return code;
  }
  const int kept = dup(x->stream->get_fd());
  if (kept <= 0) {
    if (error) *error = spawnError(x.get(), SPAWN_COMMUNICATION_ERROR);
    return SPAWN_COMMUNICATION_ERROR;
  }
  keepExchange(kept, std::move(x));
  return kept;
}

int zq_spawn_write(int version, int fd, JobManagement*, ZqError** error) {
  return stepExchange(version, fd, error);
}

int zq_spawn_read(int version, int fd, JobManagement*, ZqError** error) {
  return stepExchange(version, fd, error);
}

int zq_spawn_mpich_task(const char* host, const char* step_id, const char* command,
                        int io_flag) {
  int code = 0;
  auto x = openExchange(host, step_id, command, io_flag, code);
  if (x == nullptr) return code;
  if ((code = sendCommand(*x)) != 0 || (code = readReply(*x)) != 0) return code;
  int kept = dup(x->stream->get_fd());
  return kept > 0 ? kept : SPAWN_COMMUNICATION_ERROR;
}

int zq_spawn_parallel_task(const char* host, const char* step_id, int task_id, const char* command) {
  int code = 0;
  const int number = task_id < 0 ? SPAWN_TASK_MANAGER : PASS_TASK_SOCKET;
  auto x = openExchange(host, step_id, command, 0, code, number);
  if (x == nullptr) return code;
  ZqStream& s = *x->stream;
  string text(command);
  int reply = 0;
  if (number == SPAWN_TASK_MANAGER) {
    // The starter's first reply comes before the command: no task id is asked for.
    if (!readIntRecord(s.get_fd(), reply)) return SPAWN_COMMUNICATION_ERROR;
    if (reply != 0) return reply < 0 ? reply : SPAWN_COMMUNICATION_ERROR;
    s.encode();
    if (!(s.route(text) && s.endofrecord(1))) return SPAWN_COMMUNICATION_ERROR;
  } else {
    s.encode();
    int id = task_id;
    if (!(s.route(id) && s.route(text) && s.endofrecord(1))) return SPAWN_COMMUNICATION_ERROR;
  }
  if (!readIntRecord(s.get_fd(), reply)) return SPAWN_COMMUNICATION_ERROR;
  if (reply != 0) return reply < 0 ? reply : SPAWN_COMMUNICATION_ERROR;
  const int kept = dup(s.get_fd());
  return kept > 0 ? kept : SPAWN_COMMUNICATION_ERROR;
}

void zq_spawn_mpich_error(const char* message) {
  dprintfx(D_ALWAYS, "zq_spawn_mpich_task: %s", message ? message : "");
  // The step's own starter on this machine hears it (189 on its child socket) and has the
  // step removed with the text as the reason.
  const char* step = getenv("ZORQ_STEP_ID");
  const char* comm = getenv("ZORQ_COMM_DIR");
  if (step == nullptr || comm == nullptr || *step == '\0' || *comm == '\0') return;
  // A plain name only: the socket's path must stay in the communication directory.
  if (strchr(step, '/') != nullptr || strcmp(step, ".") == 0 || strcmp(step, "..") == 0) return;
  string why;
  SocketConnection* c = connect_unix(starter_child_socket_path(comm, step).data(), kErrorTimeoutSeconds, -1, why);
  if (c == nullptr) {
    dprintfx(D_ALWAYS, "zq_spawn_mpich_error: cannot reach the starter of step %s: %s\n", step, why.data());
    return;
  }
  ZqStream s(c);
  s.setTimeout(kErrorTimeoutSeconds);
  s.decode();
  s.skiprecord();
  s.encode();
  string text(message ? message : "");
  int ack = -1;
  if (!open_transaction(s, route_flag_word(ROUTE_API, ROUTE_STARTER, MPICH_ERROR), "", 0, true, why) ||
      !(s.route(text) && s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "zq_spawn_mpich_error: the error of step %s did not reach its starter: %s\n", step, why.data());
    return;
  }
  s.decode();
  if (!(s.route(ack) && s.skiprecord()))
    dprintfx(D_ALWAYS, "zq_spawn_mpich_error: the starter of step %s did not acknowledge the error.\n", step);
}
