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
// The socket's name, the command words and both ends of a hand-over are the starter links'
// (lib/trans/StarterLinks.h); this adds the daemon's connect-and-pass and the command read.
#include <sys/types.h>

#include "lib/trans/StarterLinks.h"
#include "lib/util/String.h"

// Connects to the starter's socket at path and passes fd (which the caller keeps and
// closes) with command; 0, or -1 with why.
int pass_open_socket(const char* path, int command, int fd, string& why);
// The command word of a hand-over: 0 with command set, or -1 with why.
int read_open_socket_command(int connection, int& command, string& why);
