#include "lib/trans/PassOpenSocket.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "zqapi/net/Socket.h"

int pass_open_socket(const char* path, int command, int fd, string& why) {
  SocketConnection* c = connect_unix(path, 30, -1, why);
  if (c == nullptr) return -1;
  int rc = send_open_socket(c->get_fd(), command, fd);
  if (rc != 0) why = string("cannot pass the descriptor: ") + strerror(errno);
  delete c;
  return rc;
}

int read_open_socket_command(int connection, int& command, string& why) {
  char buf[sizeof(int)];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(connection, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "fewer than 4 bytes of command";
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  memcpy(&command, buf, sizeof command);
  return 0;
}
