#pragma once
// What a starter and its execute-node daemon share about their links: the kinds that make up
// a route flag word, the starter protocol, the names of the local sockets in the
// communication directory, the hand-over of an open socket on the starter's "_pos_sun"
// socket, and the step report of transaction 63.
//
// Local sockets, all in the communication directory COMM:
//   COMM/.<starter pid>_startd_sun   transactions from the execute-node daemon to a starter
//   COMM/.<step id>_child_sun        transactions from a step's own processes to its starter
//   COMM/.<starter pid>_pos_sun      one command word and one passed descriptor per connection
//   COMM/startd_sun                  transactions from starters to the execute-node daemon
//                                    (a starter falls back to its stream port when this fails)
#include <sys/types.h>

#include "lib/stream/NetStream.h"
#include "lib/stream/ZqStream.h"
#include "lib/util/String.h"

class Step;

// The kinds of program in a route flag word: sender in bits 28-31, receiver in bits 24-27.
enum RoutePeerKind {
  ROUTE_SCHEDD = 2,
  ROUTE_CM = 3,
  ROUTE_STARTD = 4,
  ROUTE_STARTER = 5,
  ROUTE_API = 8,
  ROUTE_MASTER = 9
};

constexpr RouteFlag_t route_flag_word(int sender, int receiver, int number) {
  return (static_cast<RouteFlag_t>(sender) << 28) |
         ((static_cast<RouteFlag_t>(receiver) & 0xF) << 24) |
         (static_cast<RouteFlag_t>(number) & 0xFFFFFF);
}

// The starter protocol version the execute-node daemon passes with -p.
constexpr int STARTER_PROTOCOL_VERSION = 192;

// The execute-node daemon's local stream socket in the communication directory.
extern const char* const STARTD_UNIX_STREAM_FILE;  // "startd_sun"

// COMM + "/." + pid + "_startd_sun", "_pos_sun"; COMM + "/." + step id + "_child_sun".
string starter_startd_socket_path(const string& comm, pid_t pid);
string starter_pos_socket_path(const string& comm, pid_t pid);
string starter_child_socket_path(const string& comm, const string& step_id);
// COMM + "/" + STARTD_UNIX_STREAM_FILE.
string startd_socket_path(const string& comm);

// Commands of the "_pos_sun" hand-over: a 4-byte native-order int on the connection.
enum PassSocketCommand {
  PASS_OPEN_SOCKET = 76,
  SPAWN_PARALLEL_TASK_MANAGER = 130,
  PASS_OPEN_SOCKET_MPICH = 167
};
int pass_socket_command_valid(int command);

// The sender's side on a connected "_pos_sun" socket: the command word, then one message of
// two zero bytes carrying fd as SCM_RIGHTS. 0, or -1 with errno.
int send_open_socket(int connection, int command, int fd);
// The receiver's side after the command word: one message whose first two data bytes are 0,
// carrying exactly one descriptor. The descriptor (owned by the caller), or -1 with why; a
// message with no descriptor, with more than one or with other data is refused, and every
// descriptor it brought is closed.
int receive_open_socket(int connection, string& why);

// Transaction 63 carries the whole step as one opaque block, routed with the word
// 0x5400003F (starter to execute-node daemon, 63) at the moment the status changed.
constexpr RouteFlag_t STEP_REPORT_ROUTE = route_flag_word(ROUTE_STARTER, ROUTE_STARTD, 63);
// The step routed into a new block (bytes from new[]); 0 when it could not be routed, with
// whatever was routed in the block.
int encode_step_report(Step* step, datum& block);
// The step a block holds (one reference for the caller), or null.
Step* decode_step_report(const datum& block);
