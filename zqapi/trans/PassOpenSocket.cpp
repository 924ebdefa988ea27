#include "lib/trans/PassOpenSocket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "zqapi/net/Socket.h"

string pos_socket_path(const char* comm, pid_t pid) {
  return string(comm ? comm : "") + "/." + string(static_cast<long>(pid)) + "_pos_sun";
}

namespace {

string systemWhy(const char* what) { return string(what) + ": " + strerror(errno); }

}  // namespace

int pass_open_socket(const char* path, int command, int fd, string& why) {
  SocketConnection* c = connect_unix(path, 30, -1, why);
  if (c == nullptr) return -1;
  int s = c->get_fd();
  int rc = -1;
  if (::write(s, &command, sizeof command) != static_cast<ssize_t>(sizeof command)) {
    why = systemWhy("cannot write the command");
  } else {
    char data[2] = {0, 0};
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    ssize_t n;
    do n = sendmsg(s, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof data))
      why = systemWhy("cannot pass the descriptor");
    else
      rc = 0;
  }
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

int receive_open_socket(int connection, int& fd, string& why) {
  char data[32];
  memset(data, 'a', sizeof data);
  iovec iov{data, sizeof data};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(connection, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    why = systemWhy("cannot receive the descriptor");
    return -1;
  }
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  if (n < 2 || data[0] != 0 || data[1] != 0 || cm == nullptr || cm->cmsg_level != SOL_SOCKET ||
      cm->cmsg_type != SCM_RIGHTS || cm->cmsg_len != CMSG_LEN(sizeof(int))) {
    // A descriptor that came with bad data is not kept.
    if (cm != nullptr && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int stray;
      memcpy(&stray, CMSG_DATA(cm), sizeof stray);
      ::close(stray);
    }
    why = "the check data is invalid";
    return -1;
  }
  memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  return 0;
}
