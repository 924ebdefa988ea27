#pragma once
// The negotiator's machine record: the shared machine with what only the central manager
// keeps of it so far: its lock ("cm_machine"), its daemon-state flags, the times it was last
// heard from and came up, and its three queues (orders to its job queue daemon, orders to its
// execute-node daemon, and the local queue on which its reports are applied one at a time,
// in arrival order).
#include <atomic>
#include <cstdint>

#include "lib/model/ZqMachine.h"
#include "lib/thread/Semaphore.h"

class MachineQueue;
class OutboundTransAction;

class cmMachine : public ZqMachine {
 public:
  // Bits of the daemon-state flags word.
  enum Flags {
    CONNECTED = 0x1,              // its job queue daemon is in contact
    SCHEDD_UP = 0x2,              // its job queue daemon is up and its jobs were asked for
    STARTD_UP = 0x4,              // its execute-node daemon is available
    VERIFY_ON_RETURN = 0x10,      // ask the execute-node daemon to verify its jobs on return
    SEND_ALL_ACTIVE = 0x20,       // a request for all jobs of the job queue daemon runs
    INITIATORS_UNVERIFIED = 0x100,
    HEARD_FROM = 0x200,           // a collector transaction came from the machine
    STARTD_UPDATED = 0x1000,      // the first execute-node report has been applied
    VERIFYING_JOBS = 0x2000,      // the execute-node daemon was asked to verify its jobs
  };

  cmMachine();
  ~cmMachine() override;

  // The machine's lock, traced as "cm_machine"; fn is the caller's signature.
  void writeLock(const char* fn);
  void readLock(const char* fn);
  void unlock(const char* fn);

  int flags() const { return flags_.load(); }
  int hasFlag(int bit) const { return (flags_.load() & bit) != 0; }
  void setFlag(int bit) { flags_.fetch_or(bit); }
  void clearFlag(int bit) { flags_.fetch_and(~bit); }
  // Sets (nonzero) or clears the connected flag.
  void set_connected(int on) { on ? setFlag(CONNECTED) : clearFlag(CONNECTED); }

  // Times in seconds of the library's wall clock (0: never).
  int64_t lastUpdate() const { return last_update_.load(); }
  void setLastUpdate(int64_t t) { last_update_.store(t); }
  int64_t upTime() const { return up_time_.load(); }

  // The queues (made on first use, kept while the record lives). The startd and schedd
  // queues aim at the daemons' configured stream ports.
  MachineQueue* startdQueue();
  MachineQueue* scheddQueue();
  MachineQueue* localQueue();
  // Hands tx to the queue for this machine; the queue's answer (1 when queued).
  int queueStartd(OutboundTransAction* tx);
  int queueSchedd(OutboundTransAction* tx);
  int queueLocal(OutboundTransAction* tx);

  // Applies an execute-node daemon's report, read from stream, to the record: 1 when it
  // decoded. A machine whose daemon was not available is marked available and a dispatching
  // cycle is asked for; one that was asked to verify its jobs on return gets VerifyJobs.
  int startdInfo(ZqStream& stream);
  // Applies the report that carries the machine's adapter list: 1 when it decoded.
  int adapterInfo(ZqStream& stream);
  // The execute-node daemon said it shuts down: it counts as down ("Down", not running) until
  // a later report is applied.
  void startdShutdown();

  // Re-evaluates the machine's place among the machines the scheduler offers work to; so far
  // that place needs only an available execute-node daemon.
  void update_serverpath();
  int onServerpath() const { return on_serverpath_.load(); }

 private:
  // Decodes a machine record from stream into this one; 1 when it did.
  int decodeReport(ZqStream& stream);

  Semaphore lock_{1, 0, 0};
  std::atomic<int> flags_{INITIATORS_UNVERIFIED};
  std::atomic<int64_t> last_update_{0};
  std::atomic<int64_t> up_time_{0};
  std::atomic<int> on_serverpath_{0};
};
