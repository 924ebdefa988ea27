// The spawn hand-over: a task spawner (167) or a parallel task manager (76, 130) of a running
// step connects to this daemon and is passed on, connection and all, to the step's starter,
// which starts the task and talks to the asker on that connection from then on. Only the
// step's owner (or root, or the administrative user) may ask, from a machine of the step;
// the connection goes only to the starter this daemon started for the step, proven by the
// kernel's credentials of the socket it listens on; this daemon's copy of the connection is
// closed on every path (it goes with the transaction).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/trans/Machine.h"
#include "lib/trans/MpichSpawn.h"
#include "lib/trans/StarterLinks.h"
#include "startd/Startd.h"
#include "zqapi/log/Debug.h"

namespace {

// The door's refusal: the asker may not have a task of the step started.
enum { SPAWN_REFUSED = -3 };

}  // namespace

int Startd::spawnTarget(const string& stepId, uid_t uid, Machine* machine, pid_t& starter,
                        string& why) {
  starter = -1;
  std::lock_guard<std::mutex> g(m_);
  auto it = steps_.find(stepId.data());
  if (it == steps_.end()) return SPAWN_STEP_NOT_FOUND;
  const StartdStep& s = it->second;
  if (s.terminated || s.killedQuietly || s.starterPid <= 0) return SPAWN_STEP_TERMINATED;
  const bool daemonUser = uid == 0 || (admin_uid_ != static_cast<uid_t>(-1) && uid == admin_uid_);
  if (!daemonUser && uid != s.owner) {
    why = "the asking user is not the step's owner";
    return SPAWN_REFUSED;
  }
  UiLink<Step>* link = nullptr;
  Step* step = s.job ? s.job->getFirstJobStep(link) : nullptr;
  bool ofStep = false;
  Step::MachineList::cursor_t c = nullptr;
  for (auto* a = step ? step->machines.associations.next(c) : nullptr; a && !ofStep;
       a = step->machines.associations.next(c))
    ofStep = a->object && machine && machine->hasName(a->object->name().data());
  if (!ofStep) {
    why = "the asking machine is not a machine of the step";
    return SPAWN_REFUSED;
  }
  starter = s.starterPid;
  return 0;
}

// Passes fd to the starter's parallel task socket with command, when the process listening
// there is that starter: 0, or -1 with why.
int handOverToStarter(const string& comm, pid_t starter, int command, int fd, string& why) {
  const string path = starter_pos_socket_path(comm, starter);
  const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) {
    why = string("no socket: ") + strerror(errno);
    return -1;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.length() >= static_cast<int>(sizeof a.sun_path)) {
    close(c);
    why = "the socket's name is too long";
    return -1;
  }
  memcpy(a.sun_path, path.data(), static_cast<size_t>(path.length()) + 1);
  int rc = -1;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = path + " cannot be reached: " + strerror(errno);
  } else if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != starter) {
    // Someone else's socket under the starter's name: nothing is passed to it.
    why = path + " is not the starter's (it is process " + string(static_cast<int>(peer.pid)) + "'s)";
  } else if (send_open_socket(c, command, fd) != 0) {
    why = string("the connection cannot be passed: ") + strerror(errno);
  } else {
    rc = 0;
  }
  close(c);
  return rc;
}
