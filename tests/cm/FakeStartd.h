#pragma once
// A fake execute-node daemon for the negotiator's tests. It sends what such a daemon sends
// to the negotiator (StartdInfo 20, StartdShutdown 27, SendAllAdapters 120, each over TCP
// with a MUNGE-proven header) and answers the negotiator's orders on a loopback listener of
// its own (VerifyJobs 50: nothing; StepLimit 90: one integer), recording each order.
#include <mutex>
#include <string>
#include <vector>

#include "lib/stream/NetStream.h"
#include "tests/support/DaemonTest.h"

namespace zqtest {

class FakeStartd {
 public:
  // One job class of a reported run policy.
  struct RunClass {
    std::string name;
    int max = 0;
    int inuse = 0;
    int flags = 0;
  };
  // What the daemon reports about its machine. With a run policy the report carries it as
  // the machine's child record; with processors, a CPU list manager of cpus CPUs, and a
  // module manager and a core manager when modules and cores are given (each the CPU numbers
  // of one module or core).
  struct Report {
    std::string name = "localhost";
    // The loopback address the report comes from (empty: the default one, as "localhost").
    std::string address;
    std::string state = "Idle";
    int cpus = 4;
    int running = 1;
    double load = 0;
    long disk = 1 << 20;  // free disk space (KB)
    int configtime = 0;
    bool runpolicy = false;
    std::string start;
    int max_tasks = 0;
    int dstg_max_tasks = 0;  // the run policy's most tasks of data-staging classes
    std::vector<RunClass> classes;
    bool processors = false;
    std::vector<std::vector<int>> mcms, cores;
    int smt = 2;   // not supported
    int rset = 3;  // no resource sets
    bool consumable_cpus = false;  // a ConsumableCpus resource of cpus
  };
  // An order received on the listener.
  struct Order {
    int number = 0;
    std::string step_id;  // 90
    int kind = 0;         // 90
    bool read = false;    // its fields (none for 50) were read whole
  };
  // The answer to 120: answered false when the negotiator closed without one.
  struct Settings {
    bool answered = false;
    int scheduler_type = -1;
    int preemption_support = -1;
    bool ended = false;  // the list's end number came
  };

  FakeStartd();
  bool ready() const { return peer_.ready(); }
  // The port the negotiator must know as STARTD_STREAM_PORT.
  int port() const { return peer_.port(); }

  // The machine record of a report, encoded by the object model into a buffer (bytes from
  // new[], the caller frees them).
  static datum encodeReport(const Report& r);

  // Each sends to the negotiator's port and answers whether the request went out whole.
  bool sendStartdInfo(int port, const Report& r, int version = ZqStream::CURRENT_VERSION);
  bool sendShutdown(int port, int version = ZqStream::CURRENT_VERSION);
  Settings sendAllAdapters(int port, const Report& r, int version);

  std::vector<Order> orders();
  bool waitOrder(int number, int seconds);

 private:
  void answer(ZqStream& s, const TransHeader& h);
  std::mutex m_;
  std::vector<Order> orders_;
  FakePeer peer_;
};

}  // namespace zqtest
