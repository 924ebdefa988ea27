#include "lib/trans/StarterLinks.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/object/Element.h"
#include "lib/stream/StreamConnection.h"

const char* const STARTD_UNIX_STREAM_FILE = "startd_sun";

string starter_startd_socket_path(const string& comm, pid_t pid) {
  return comm + "/." + string(static_cast<int>(pid)) + "_startd_sun";
}

string starter_pos_socket_path(const string& comm, pid_t pid) {
  return comm + "/." + string(static_cast<int>(pid)) + "_pos_sun";
}

string starter_child_socket_path(const string& comm, const string& step_id) {
  return comm + "/." + step_id + "_child_sun";
}

string startd_socket_path(const string& comm) { return comm + "/" + STARTD_UNIX_STREAM_FILE; }

int pass_socket_command_valid(int command) {
  return command == PASS_OPEN_SOCKET || command == SPAWN_PARALLEL_TASK_MANAGER ||
         command == PASS_OPEN_SOCKET_MPICH;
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

