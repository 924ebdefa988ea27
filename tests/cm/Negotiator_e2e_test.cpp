// Zorq_negotiator as a program: started from a configuration in a temporary directory with a
// private munged, it listens on its configured stream and collector ports and on its local
// socket, answers a registered number whose class is not built yet with a refusal, refuses
// to serve an unregistered one, and exits 0 on SIGTERM, all bounded in time.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cm/NotAvailable.h"
#include "lib/stream/ZqStream.h"
#include "platform/munge/MungeDaemon.h"
#include "zqapi/net/Munge.h"
#include "zqapi/net/Socket.h"
#include "zqapi/trans/TransHeader.h"

namespace {

// A port that was free a moment ago on loopback.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

template <class Pred>
bool within(int seconds, Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // waits on another process
  }
  return true;
}

class NegotiatorProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zq_cm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string md = dir + "/munge", comm = dir + "/comm";
    mkdir(md.c_str(), 0700);
    mkdir(comm.c_str(), 0700);
    munged = new MungeDaemon(md);
    ASSERT_TRUE(munged->ready()) << munged->error();
    set_munge_socket_path(munged->socket().c_str());
    stream_port = freePort();
    collector_port = freePort();
    ASSERT_GT(stream_port, 0);
    ASSERT_GT(collector_port, 0);
    std::string conf = dir + "/Zorq_config";
    std::ofstream(conf) << "MACHINE_LIST = localhost\n"
                        << "MUNGE_SOCKET = " << munged->socket() << "\n"
                        << "COMM = " << comm << "\n"
                        << "NEGOTIATOR_STREAM_PORT = " << stream_port << "\n"
                        << "NEGOTIATOR_COLLECTOR_PORT = " << collector_port << "\n";
    const char* bin = getenv("ZQ_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    std::string program = std::string(bin) + "/cm/Zorq_negotiator";
    std::string log = dir + "/negotiator.out";
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("ZORQ_CONFIG", conf.c_str(), 1);
      FILE* out = freopen(log.c_str(), "w", stderr);
      if (out == nullptr) _exit(126);
      dup2(fileno(stderr), 1);
      execl(program.c_str(), "Zorq_negotiator", "-f", "-c", comm.c_str(), (char*)nullptr);
      _exit(127);
    }
  }
  void TearDown() override {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (HasFailure()) fprintf(stderr, "negotiator output:\n%s", output().c_str());
    delete munged;
    set_munge_socket_path(nullptr);
    std::string cmd = "rm -rf " + dir;
    (void)system(cmd.c_str());
  }

  std::string output() {
    std::ifstream in(dir + "/negotiator.out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool listening(int port) {
    string why;
    SocketConnection* c = connect_tcp("127.0.0.1", port, 1, -1, why);
    delete c;
    return c != nullptr;
  }
  // Sends a proven header for number and an empty request over TCP (MUNGE credential) or
  // the local socket (the kernel proves the sender); the one integer answered, or -1 when
  // the negotiator closed the connection instead.
  int ask(int port, int number) {
    string why, cred;
    if (munge_make_credential(trans_credential_payload(191, "localhost"), cred, why) != 0)
      return -2;
    return ask(connect_tcp("127.0.0.1", port, 5, -1, why), number, cred);
  }
  int askLocal(int number) {
    string why;
    return ask(connect_unix((dir + "/comm/negotiator_stream_sun").c_str(), 5, -1, why), number,
               string());
  }
  int ask(SocketConnection* c, int number, string cred) {
    if (c == nullptr) return -2;
    ZqStream s(c);
    s.decode();
    s.skiprecord();
    s.encode();
    unsigned magic = TransHeader::MAGIC, flag = static_cast<unsigned>(number);
    int version = 191;
    string host("localhost");
    if (!(s.route(magic) && s.route(flag) && s.route(version) && s.route(host) &&
          s.route(cred) && s.endofrecord(1)))
      return -1;
    s.decode();
    int answer = 0;
    if (!s.route(answer)) return -1;
    return answer;
  }

  std::string dir;
  MungeDaemon* munged = nullptr;
  int stream_port = 0, collector_port = 0;
  pid_t pid = -1;
  bool reaped = false;
};

TEST_F(NegotiatorProgram, ListensRefusesUnbuiltNumbersAndStopsOnSigterm) {
  // The listeners open one after another: wait for all three.
  struct stat st{};
  const std::string sock = dir + "/comm/negotiator_stream_sun";
  ASSERT_TRUE(within(20, [&] {
    return listening(stream_port) && listening(collector_port) && stat(sock.c_str(), &st) == 0;
  })) << "listeners";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // 7 (JobNew) keeps its place in the table; its class comes with the job intake.
  EXPECT_EQ(ask(stream_port, 7), NOT_AVAILABLE);
  EXPECT_EQ(ask(collector_port, 120), NOT_AVAILABLE);
  EXPECT_EQ(askLocal(31), NOT_AVAILABLE);
  // 13 has no handler at all: the connection is closed without an answer.
  EXPECT_EQ(ask(stream_port, 13), -1);
  ASSERT_TRUE(within(5, [&] {
    return output().find("transaction JobNew (7) is not available.") != std::string::npos &&
           output().find("transaction SendAllAdapters (120) is not available.") !=
               std::string::npos &&
           output().find("transaction QueryJobs (31) is not available.") != std::string::npos;
  }));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(within(20, [&] { return waitpid(pid, &status, WNOHANG) == pid; }))
      << "no exit after SIGTERM";
  reaped = true;
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
