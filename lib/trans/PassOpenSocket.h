#pragma once
// Handing a connected socket to a starter: the execute-node daemon passes the connection of a
// task spawner (or of a parallel task manager) to the step's starter over the starter's
// parallel task socket, COMM + "/." + starter process id + "_pos_sun".
//
// One hand-over per connection to that socket: the sender connects, writes the command as a
// 4-byte int in the machine's own byte order, then sends one message of two data bytes, both
// 0, with the descriptor attached as SCM_RIGHTS, and closes. The receiver reads the command,
// then the message into a 32-byte buffer filled with "a" beforehand: the first two bytes
// must be 0 and one descriptor must come with them.
#include <sys/types.h>

#include "lib/util/String.h"

// The commands of a hand-over.
enum {
  SPAWN_PARALLEL_TASK_MANAGER_CMD = 130,  // a parallel task manager's connection
  PASS_OPEN_SOCKET_CMD = 167,             // a task spawner's connection (also 76)
};

// The parallel task socket of the starter with process id pid.
string pos_socket_path(const char* comm, pid_t pid);

// Passes fd (which the caller keeps and closes) to the starter listening on path with
// command; 0, or -1 with why.
int pass_open_socket(const char* path, int command, int fd, string& why);

// The receiving half on an accepted connection: the command (4 bytes), then the descriptor.
// 0 with both filled (the caller owns the descriptor), or -1 with why.
int read_open_socket_command(int connection, int& command, string& why);
int receive_open_socket(int connection, int& fd, string& why);
