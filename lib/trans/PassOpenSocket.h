#pragma once
// Handing a connected socket to a starter: the execute-node daemon passes the connection of a
// task spawner (or of a parallel task manager) to the step's starter over the starter's
// parallel task socket, COMM + "/." + starter process id + "_pos_sun".
//
// One hand-over per connection to that socket: the sender connects, writes the command as a
// 4-byte int in the machine's own byte order, then sends one message of two data bytes, both
// 0, with the descriptor attached as SCM_RIGHTS, and closes. The receiver reads the command,
// then the message into a 32-byte buffer filled with "a" beforehand: the first two bytes
// must be 0 and exactly one descriptor must come with them.
//
// The declarations the starter's side shares with it keep the starter's names
// (starter_pos_socket_path, send_open_socket, receive_open_socket, PassSocketCommand).
#include <sys/types.h>

#include "lib/util/String.h"

// Commands of the "_pos_sun" hand-over: a 4-byte native-order int on the connection.
enum PassSocketCommand {
  PASS_OPEN_SOCKET = 76,
  SPAWN_PARALLEL_TASK_MANAGER = 130,
  PASS_OPEN_SOCKET_MPICH = 167  // a task spawner's connection
};

// COMM + "/." + pid + "_pos_sun".
string starter_pos_socket_path(const string& comm, pid_t pid);

// The sender's side on a connected "_pos_sun" socket: the command word, then one message of
// two zero bytes carrying fd as SCM_RIGHTS. 0, or -1 with errno.
int send_open_socket(int connection, int command, int fd);
// Connects to the starter's socket at path and passes fd (which the caller keeps and
// closes) with command; 0, or -1 with why.
int pass_open_socket(const char* path, int command, int fd, string& why);
// The receiver's side after the command word: one message whose first two data bytes are 0,
// carrying exactly one descriptor. The descriptor (owned by the caller), or -1 with why; a
// message with no descriptor, with more than one or with other data is refused, and every
// descriptor it brought is closed.
int receive_open_socket(int connection, string& why);
// The command word of a hand-over: 0 with command set, or -1 with why.
int read_open_socket_command(int connection, int& command, string& why);
