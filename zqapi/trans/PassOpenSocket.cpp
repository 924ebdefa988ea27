#include "lib/trans/PassOpenSocket.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "zqapi/net/Socket.h"

string starter_pos_socket_path(const string& comm, pid_t pid) {
  return comm + "/." + string(static_cast<int>(pid)) + "_pos_sun";
}

int send_open_socket(int connection, int command, int fd) {
  ssize_t w;
  do {
    w = ::send(connection, &command, sizeof command, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(sizeof command)) return -1;
  char data[2] = {0, 0};
  iovec iov{data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  do {
    w = ::sendmsg(connection, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  return w == static_cast<ssize_t>(sizeof data) ? 0 : -1;
}

int pass_open_socket(const char* path, int command, int fd, string& why) {
  SocketConnection* c = connect_unix(path, 30, -1, why);
  if (c == nullptr) return -1;
  int rc = send_open_socket(c->get_fd(), command, fd);
  if (rc != 0) why = string("cannot pass the descriptor: ") + strerror(errno);
  delete c;
  return rc;
}

int receive_open_socket(int connection, string& why) {
  char data[32];
  memset(data, 'a', sizeof data);
  iovec iov{data, sizeof data};
  // Room for more than one descriptor, so that a sender that passes several is seen doing
  // so (and its descriptors closed) instead of having the kernel drop them unseen.
  constexpr int kRoom = 8;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRoom)];
  memset(control, 0, sizeof control);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(connection, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    why = string("Can't receive open fd. errno = ") + string(e) + " [" + strerror(e) + "]";
    return -1;
  }
  int received[kRoom];
  int count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < fds && count < kRoom; ++i)
      memcpy(&received[count++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }
  bool good = n >= 2 && data[0] == 0 && data[1] == 0 && count == 1 &&
              (msg.msg_flags & MSG_CTRUNC) == 0;
  if (!good) {
    for (int i = 0; i < count; ++i) ::close(received[i]);
    why = "error receiveing fd. Check data is invalid.";
    return -1;
  }
  return received[0];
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
