#include "lib/trans/MpichSpawn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "lib/stream/ZqStream.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/net/Munge.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/net/Socket.h"
#include "zqapi/trans/TransHeader.h"

namespace {

constexpr int kDefaultStartdPort = 9611;
constexpr int kTimeoutSeconds = 300;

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

}  // namespace

int zq_spawn_mpich_task(const char* host, const char* step_id, const char* command,
                        int io_flag) {
  if (host == nullptr || step_id == nullptr || command == nullptr)
    return SPAWN_COMMUNICATION_ERROR;
  string why;
  SocketConnection* c = connect_tcp(host, startdPort(), 30, -1, why);
  if (c == nullptr) {
    dprintfx(D_ALWAYS, "zq_spawn_mpich_task: cannot connect to %s: %s\n", host, why.data());
    return SPAWN_COMMUNICATION_ERROR;
  }
  ZqStream s(c);
  s.setTimeout(kTimeoutSeconds);
  int fd = s.get_fd();
  string id(step_id), text(command);
  int master = 0;
  const int port = startdPort();
  // The record layer must have skipped once before the first read (the receiver's challenge).
  s.decode();
  s.skiprecord();
  s.encode();
  int ok = open_transaction(s, SPAWN_MPICH_TASK, host, port, false, why);
  if (ok) s.encode();
  ok = ok && s.route(id) && s.endofrecord(1) && readIntRecord(fd, master);
  if (!ok) {
    dprintfx(D_ALWAYS, "zq_spawn_mpich_task: the exchange with %s failed%s%s\n", host,
             why.length() ? ": " : ".", why.data());
    return SPAWN_COMMUNICATION_ERROR;
  }
  if (master < 0) return master;
  s.encode();
  if (master == 1) {
    int manager = static_cast<int>(getppid());
    ok = s.route(manager);
  }
  int flag = io_flag;
  int reply = 0;
  ok = ok && s.route(text) && s.route(flag) && s.endofrecord(1) && readIntRecord(fd, reply);
  if (!ok) return SPAWN_COMMUNICATION_ERROR;
  if (reply != 0) return reply < 0 ? reply : SPAWN_COMMUNICATION_ERROR;
  int kept = dup(fd);
  return kept > 0 ? kept : SPAWN_COMMUNICATION_ERROR;
}

void zq_spawn_mpich_error(const char* message) {
  dprintfx(D_ALWAYS, "zq_spawn_mpich_task: %s", message ? message : "");
}
