#pragma once
// The base record of a machine that the programs talk to: its name and aliases, the addresses
// it may connect from, the protocol version it last spoke (under its "protocol lock"), its
// transaction counts and its outbound queues. The data model's machine record derives from
// it; the registry (Machine::get_machine, find_machine, guarded by MachineSync) holds every
// machine the program knows, the configured ones first.
//
// Records in the registry live until clear_registry() or the end of the process.
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/thread/Semaphore.h"
#include "lib/trans/TransAction.h"
#include "lib/trans/TransActionCounter.h"
#include "lib/util/String.h"

class MachineQueue;

class Machine {
 public:
  // Protocol version of a machine that has not spoken to us yet.
  enum { VERSION_UNKNOWN = -1 };

  // Makes the record kind a program wants for machines (its subclass); null: a Machine.
  static Machine* (*_allocFcn)();
  // The registry's lock, traced as "MachineSync": read for look-ups and walks, write for
  // changes (get_machine takes it itself).
  static Semaphore MachineSync;

  // The registered machine with this name or alias (letter case ignored), made with
  // _allocFcn and registered when there is none; null only for an empty name.
  static Machine* get_machine(const char* name);
  // The registered machine with this name or alias, or null.
  static Machine* find_machine(const char* name);
  // 0 when the two names name the same host (letter case ignored), like strcmpx.
  static int nameCompare(const char* a, const char* b);
  // The registered machines, in the order they were registered.
  static std::vector<Machine*> machines();
  // How many machines are registered.
  static size_t count();
  // Stops the queues of every registered machine and deletes the records.
  static void clear_registry();

  Machine();
  virtual ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const string& name() const { return name_; }
  // Only before the record is registered (get_machine names it).
  void setName(const char* name) { name_ = name; }
  // Another name of the host; a registered machine is found by it too. 0 when another
  // registered machine already has that name.
  int addAlias(const char* alias);
  std::vector<string> aliases() const;
  // 1 when name is the machine's name or one of its aliases.
  int hasName(const char* name) const;

  // An address the machine connects from (numeric text, IPv4 or IPv6). Without any, the
  // addresses that its name and aliases resolve to are used. 0 for a text that is no address.
  int addAddress(const char* address);
  // 1 when a connection from this address may come from the machine.
  int hasAddress(const sockaddr* address, socklen_t length);
  // Where to connect to reach port on the machine: its configured addresses, else what its
  // name resolves to. A resolution is kept for a minute, so that a changed address is seen
  // without a lookup per connection.
  std::vector<sockaddr_storage> connectAddresses(int port);

  int getLastKnownVersion();
  void setLastKnownVersion(int version);

  TransActionCounter& transactionCounter() { return counter_; }

  // The machine's outbound queue to a destination: a stream or datagram port on the machine,
  // or a local socket path; made on first use and kept while the record lives. lane picks
  // one of several queues to the same destination, which deliver side by side.
  MachineQueue* queueFor(SocketType type, int port, const char* path = nullptr, int lane = 0);
  // Which of lanes queues (0 .. lanes - 1) carries the transactions about key: always the
  // same one for one key, so that they keep their order.
  static int laneFor(const string& key, int lanes);
  // Queues tx on queueFor(type, port, path) for this machine; the queue's answer.
  int queueTransaction(OutboundTransAction* tx, SocketType type, int port,
                       const char* path = nullptr);
  // Stops every queue of the machine (their waiting transactions are let go).
  void shutdownQueues();
  // Cancels what waits on every queue of the machine; their count.
  int cancelTransactions();

 private:
  int resolveAddresses();

  string name_;
  std::vector<string> aliases_;
  Semaphore protocol_lock_{1, 0, 0};
  int last_known_version_ = VERSION_UNKNOWN;
  TransActionCounter counter_;

  mutable std::mutex m_;
  std::vector<sockaddr_storage> configured_;
  std::vector<sockaddr_storage> resolved_;
  int64_t resolved_at_ms_ = -1;
  // What the name alone resolved to (no port) for connectAddresses, and when.
  std::vector<sockaddr_storage> reached_;
  int64_t reached_at_ms_ = -1;
  // One resolution at a time: a second asker waits for the first one's answer.
  std::mutex resolve_m_;
  std::vector<MachineQueue*> queues_;
};
