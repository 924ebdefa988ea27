#pragma once
// What the execute-node daemon and its starters agree on: the names of the local sockets in
// the communication directory, the starter protocol, and the numbers of the transactions on
// the links between them. Both programs take them from here so that they meet.
#include <sys/types.h>

#include "lib/util/String.h"

namespace startd_link {

// The starter protocol version passed as -p; a starter refuses any other.
constexpr int STARTER_PROTOCOL = 192;
// The daemon's local stream socket (starters try it before the daemon's port) and the
// datagram socket the keyboard idle daemon writes to.
constexpr const char* STARTD_UNIX_STREAM = "startd_sun";
constexpr const char* StartdUnixDgramFileName = "startd_dgram";

// Route kinds (sender in bits 28-31, receiver in 24-27).
enum Kind { SCHEDD = 2, CM = 3, STARTD = 4, STARTER = 5, API = 8, MASTER = 9 };

// Transactions on the links.
enum Number {
  AVAILABLE_STARTER = 129,   // starter -> daemon: its pid
  SEND_JOB_STEP = 88,        // starter -> daemon: step id; the job back. daemon -> starter: the job back
  STARTER_STATUS = 63,       // starter -> daemon: the whole step as a buffer
  USER_TASKS_TERMINATED = 117,
  SWITCH_TABLE_FAILURE = 92,
  CKPT_UPDATE = 93,
  JOB_STEP_CMD = 128,        // daemon -> starter: the job
  INITIATE_EXEC = 64,
  COMPLETE_JOB = 89,
  JOB_LIMIT = 78,
  JOB_PREEMPT = 95,
  JOB_RESUME = 96,
  CKPT_ORDER = 94,
  MOVE_SPOOL_JOBS = 156,
  SEND_MASTER_PORT = 163,
  QUERY_JOB = 31,
  PING = 75,
  KEYBOARD_EVENT = 28,       // kbdd -> daemon datagram
};

constexpr unsigned route(int from, int to, int number) {
  return (static_cast<unsigned>(from) << 28) | ((static_cast<unsigned>(to) & 0xF) << 24) |
         (static_cast<unsigned>(number) & 0xFFFFFF);
}

// COMM + "/." + pid + "_startd_sun": where a starter takes the daemon's transactions.
inline string starterSocket(const string& comm, pid_t pid) {
  return comm + "/." + string(static_cast<int>(pid)) + "_startd_sun";
}
// COMM + "/." + pid + "_pos_sun": where a parallel starter takes passed descriptors.
inline string starterPassSocket(const string& comm, pid_t pid) {
  return comm + "/." + string(static_cast<int>(pid)) + "_pos_sun";
}

}  // namespace startd_link
