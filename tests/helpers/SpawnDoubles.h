#pragma once
// Doubles of the execute-node daemon and the starter for the task-spawning exchanges (167 of
// an MPICH step's spawner, 130 of a parallel step's task manager): the daemon double hands
// the connection over the starter's "_pos_sun" socket, with the transaction's number, to the
// starter double, which answers and writes the task's output on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/stream/ZqStream.h"
#include "lib/trans/MpichSpawn.h"
#include "lib/trans/PassOpenSocket.h"
#include "tests/support/DaemonTest.h"
#include "zqapi/net/Socket.h"

namespace spawn_doubles {

// What the starter double saw of one spawner.
struct Seen {
  int command = 0;
  std::string text;
  int flag = -1;
  int manager = -1;
};

// A starter double listening on its parallel task socket: for each hand-over it answers
// [master], reads [manager pid when master, command, flag], answers [reply] and, after 0,
// writes output on the connection.
class StarterDouble {
 public:
  StarterDouble(const std::string& comm, int master, int reply)
      : master_(master), reply_(reply) {
    string why;
    path_ = starter_pos_socket_path(string(comm.c_str()), 4711).data();
    socket_ = UnixSocket::bind(path_.c_str(), SOCK_STREAM, 0700, why);
    EXPECT_NE(socket_, nullptr) << why.data();
    if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~StarterDouble() {
    if (wake_[1] >= 0) write(wake_[1], "x", 1);
    thread_.join();
    delete socket_;
    close(wake_[0]);
    close(wake_[1]);
  }
  const std::string& path() const { return path_; }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

 private:
  void serve() {
    while (socket_) {
      int err = 0;
      SocketConnection* c = socket_->accept(wake_[0], -1, err);
      if (c == nullptr) return;
      Seen s;
      int fd = -1;
      string why;
      if (read_open_socket_command(c->get_fd(), s.command, why) == 0 &&
          (fd = receive_open_socket(c->get_fd(), why)) >= 0)
        runTask(fd, s);
      delete c;
      std::lock_guard<std::mutex> g(m_);
      seen_.push_back(s);
    }
  }
  void runTask(int fd, Seen& seen) {
    {
      ZqStream st(new FdConnection(fd, false));
      st.setTimeout(20);
      st.decode();
      st.skiprecord();
      st.encode();
      // The task manager's exchange: [0], then its [command] for the ready tasks.
      const bool manager = seen.command == SPAWN_PARALLEL_TASK_MANAGER;
      int master = manager ? 0 : master_;
      if (!st.route(master) || !st.endofrecord(1)) return;
      // The skip at the start positioned the decoder: the spawner's record is read at once.
      st.decode();
      if (!manager && master_ == 1 && !st.route(seen.manager)) return;
      string text;
      if (!st.route(text) || (!manager && !st.route(seen.flag))) return;
      seen.text = text.data();
      st.encode();
      int reply = reply_;
      if (!st.route(reply) || !st.endofrecord(1)) return;
    }
    if (reply_ == 0) {
      std::string out = "task output for " + seen.text + "\n";
      write(fd, out.data(), out.size());
    }
    close(fd);
  }

  int master_, reply_;
  std::string path_;
  UnixSocket* socket_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

// The execute-node daemon double: 167 or 130 with [step id]; "gone" is a terminated step, "none"
// an unknown one; any other step's connection goes to the starter double.
class StartdDouble {
 public:
  // On port of address (0: an ephemeral port).
  explicit StartdDouble(const std::string& pos_path, int port = 0,
                        const char* address = "127.0.0.1")
      : peer_([this, pos_path](ZqStream& s, const TransHeader& h, const MungeCredential&) {
          string id;
          s.decode();
          if (!s.route(id)) return;
          {
            std::lock_guard<std::mutex> g(m_);
            steps_.push_back(id.data());
          }
          int refusal = 0;
          if (strcmp(id.data(), "gone") == 0) refusal = SPAWN_STEP_TERMINATED;
          if (strcmp(id.data(), "none") == 0) refusal = SPAWN_STEP_NOT_FOUND;
          if (refusal != 0) {
            s.encode();
            if (s.route(refusal)) s.endofrecord(1);
            return;
          }
          string why;
          pass_open_socket(pos_path.c_str(), h.number() == SPAWN_TASK_MANAGER ? SPAWN_PARALLEL_TASK_MANAGER
                                                                              : PASS_OPEN_SOCKET_MPICH,
                           s.get_fd(), why);
        }, port, address) {}
  int port() const { return peer_.port(); }
  std::vector<int> received() { return peer_.received(); }
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> g(m_);
    return steps_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> steps_;
  zqtest::FakePeer peer_;
};

}  // namespace spawn_doubles
