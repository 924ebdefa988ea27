// The shared pieces of the starter's links: the open-socket hand-over and the step report.
#include "lib/trans/StarterLinks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "lib/model/Job.h"
#include "lib/model/SharedRecords.h"
#include "lib/model/Step.h"

namespace {

// Tests passing an open descriptor over a Unix socket, a job step's way through an encoded block
// and back, and the make-up of socket paths and route words. Pair holds two connected ends and
// closes them when it leaves scope: tests send on fd[0] and receive on fd[1]. The good hand-over
// goes through send_open_socket, while sendRaw builds the messages that receive_open_socket must
// refuse.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

// Sends one message with the data bytes and descriptors given.
void sendRaw(int sock, const char* data, size_t n, const std::vector<int>& fds) {
  iovec iov{const_cast<char*>(data), n};
  // Sized for at least one descriptor so the buffer is never empty; without descriptors it is not
  // attached to the message at all.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // The header's length leaves out the trailing padding that the buffer's length includes. On
    // 64-bit Linux one descriptor gives CMSG_LEN 20 and CMSG_SPACE 24.
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(sendmsg(sock, &msg, 0), static_cast<ssize_t>(n));
}

}  // namespace

TEST(OpenSocketHandOver, PassedDescriptorArrivesAfterTheCommand) {
  Pair link;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(send_open_socket(link.fd[0], PASS_OPEN_SOCKET_MPICH, p[1]), 0);
  // The message in transit holds its own reference to the pipe, so the sender may close its copy
  // before the other side has received it.
  close(p[1]);
  int command = 0;
  // The command travels as a plain int ahead of the descriptor. Exactly its size is read, so the
  // message behind it stays for receive_open_socket.
  ASSERT_EQ(read(link.fd[1], &command, sizeof command), static_cast<ssize_t>(sizeof command));
  EXPECT_EQ(command, PASS_OPEN_SOCKET_MPICH);
  EXPECT_TRUE(pass_socket_command_valid(command));
  string why;
  int got = receive_open_socket(link.fd[1], why);
  ASSERT_GE(got, 0) << why.data();
  ASSERT_EQ(write(got, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(got);
  close(p[0]);
}

TEST(OpenSocketHandOver, MessagesThatAreNotOneDescriptorAreRefusedAndTheirDescriptorsClosed) {
  struct Case {
    const char* name;
    const char* data;
    size_t n;
    int fds;
  };
  // Each case breaks one condition of a good message, which is two zero bytes with one descriptor.
  // The length is given separately because the data contains zero bytes.
  const Case cases[] = {
      {"no descriptor", "\0\0", 2, 0},
      {"two descriptors", "\0\0", 2, 2},
      {"check bytes not zero", "\0a", 2, 1},
      {"one data byte", "\0", 1, 1},
  };
  // Otherwise the writes below would end the process with a signal instead of failing with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    Pair link;
    std::vector<int> readers, writers;
    for (int i = 0; i < c.fds; ++i) {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      readers.push_back(p[0]);
      writers.push_back(p[1]);
    }
    sendRaw(link.fd[0], c.data, c.n, readers);
    // After this, the only read ends that could still be open are copies the receiver failed to
    // close.
    for (int r : readers) close(r);
    string why;
    EXPECT_EQ(receive_open_socket(link.fd[1], why), -1) << c.name;
    EXPECT_NE(strstr(why.data(), "Check data is invalid"), nullptr) << c.name;
    // With every copy of the read ends closed, a write finds no reader.
    for (int w : writers) {
      EXPECT_EQ(write(w, "x", 1), -1) << c.name;
      EXPECT_EQ(errno, EPIPE) << c.name;
      close(w);
    }
  }
  EXPECT_FALSE(pass_socket_command_valid(131));
}

TEST(StepReport, TheStepComesBackFromItsBlock) {
  register_shared_records();
  auto* step = new JobStep;
  step->get_ref("test");
  step->stepId = "h.3.1";
  step->jobType = Step::JOB_PARALLEL;
  // Starts empty; encode_step_report allocates the data, and the caller frees it with delete[].
  datum block{nullptr, 0};
  ASSERT_EQ(encode_step_report(step, block), 1);
  Step* back = decode_step_report(block);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->id().data(), "h.3.1");
  EXPECT_EQ(back->jobType, Step::JOB_PARALLEL);
  back->rel_ref("test");
  // A damaged block is no step.
  block.dsize /= 2;
  EXPECT_EQ(decode_step_report(block), nullptr);
  delete[] block.dptr;
  step->rel_ref("test");
}

TEST(StarterSockets, PathsFollowTheCommunicationDirectory) {
  EXPECT_STREQ(starter_startd_socket_path("/c", 42).data(), "/c/.42_startd_sun");
  EXPECT_STREQ(starter_pos_socket_path("/c", 42).data(), "/c/.42_pos_sun");
  EXPECT_STREQ(starter_child_socket_path("/c", "h.1.0").data(), "/c/.h.1.0_child_sun");
  EXPECT_STREQ(startd_socket_path("/c").data(), "/c/startd_sun");
  // Exchanging the two ends exchanges the leading hex digits 5 and 4, and the number fills the
  // rest: 63 is 0x3F and 128 is 0x80.
  EXPECT_EQ(route_flag_word(ROUTE_STARTER, ROUTE_STARTD, 63), 0x5400003Fu);
  EXPECT_EQ(route_flag_word(ROUTE_STARTD, ROUTE_STARTER, 128), 0x45000080u);
}
