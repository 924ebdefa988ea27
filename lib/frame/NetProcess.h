#pragma once
// The daemon frame. Every daemon is one object of a ZqNetProcess subclass; its program's main
// creates it and calls main(argc, argv), which runs, in this order: the frame's options
// (-f foreground, -c communication directory, -C core directory, -d debugging; -v alone
// prints the version line and returns 0 before anything else is read), initialize
// (the daemon fills its inbound command table), config (under the "Configuration" lock held
// for writing), init_printer, set_sigs, startThreads; then it serves until shutdown() and
// returns the exit status.
//
// Every connection a listener accepts is served on a thread of the frame: the transaction
// header is read, the sender proven (kernel credentials on a local socket, the MUNGE
// credential on TCP and UDP) before any handler runs, the number looked up in the command
// table, the proven sender held against the row's sender class (the door: validate), the
// request of a number that runs under the execution lock read whole, and its handler run
// with the proven machine. A bad header, credential or number closes that connection with
// a log line; nothing from outside stops the daemon.
//
// The virtual operations are declared in the class library's slot order.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/frame/ListenInfo.h"
#include "lib/stream/ZqStream.h"
#include "lib/thread/Semaphore.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/TransAction.h"
#include "lib/util/String.h"

class Machine;
class MachineQueue;
class NetRecordStream;
class OutboundTransAction;
class Socket;
class SocketConnection;
class Step;
class ZqConfig;
class ZqMCluster;
class ZqSwitchAdapter;
struct DoorPolicy;
struct PeerCredentials;
struct TransHeader;
// Who may send a number (zqapi/identity/SenderClass.h); its first value, ANY, admits every
// proven sender.
enum class Sender;

// What went wrong with a connection's header, handed to protocol_recovery.
struct InboundProtocol {
  RouteFlag_t route_flag = 0;
  int version = 0;
  string host;
  string reason;
};

// One row of a daemon's inbound command table.
// A number that runs under the execution lock has its request, the first record after the
// opening, read whole (bounded) by the frame before its handler runs: every sender ends a
// record, empty when it has nothing to say, before it waits for an answer, so no sender that
// stalls in its request holds the lock. A number that runs without it may still ask for its
// request read whole first: its handler decodes the request under a record's own lock.
// A number that carries no request (KEEPS_NO_REQUEST) runs under the lock at once: the frame
// waits for nothing, and a sender that ends an empty record anyway has it taken in after the
// answer. The request read ahead is bounded per number (requestBytes): a number open to every
// user refuses a record announced longer at once; one that only daemons or administrators may
// send has the rest read on by its handler, as it streams.
struct CommandEntry {
  enum Control { RELEASES = 0, KEEPS = 1, RELEASES_READ_WHOLE = 2, KEEPS_NO_REQUEST = 3 };
  string name;
  CommandHandler handler = nullptr;
  int keepsControl = KEEPS;  // a Control
  Sender sender{};       // who may send it; the door refuses everyone else
  size_t requestBytes = 0;  // what the frame reads ahead of its request at most
  // Whether it runs under the execution lock.
  bool keeps() const { return keepsControl == KEEPS || keepsControl == KEEPS_NO_REQUEST; }
};

class NetProcess {
 public:
  enum { COMMAND_TABLE_SIZE = 512 };
  // A listener port of this value binds an ephemeral port (0 means no listener).
  enum { EPHEMERAL_PORT = -1 };
  // Proven connections served at once, for the TCP ports together and for the local
  // sockets apart; more are closed with a log line. Of them RESERVED_CONNECTIONS are kept for
  // daemons of the cluster and administrators: the other users together take at most the
  // rest, one user at most its share (MAX_CONNECTIONS_PER_USER, for each kind) and the users
  // of one address their share (MAX_CONNECTIONS_PER_SOURCE, TCP); a connection beyond a share
  // of its own is closed at once, one beyond the whole waits for room as below.
  enum { MAX_CONNECTIONS = 512, RESERVED_CONNECTIONS = 128 };
  // The shares' defaults (the frame's keywords say them too).
  enum { DEFAULT_CONNECTIONS_PER_USER = 64, DEFAULT_CONNECTIONS_PER_SOURCE = 128 };
  // Connections not proven yet: at most MAX_OPENINGS for the TCP ports together (and as many
  // for the local sockets), MAX_OPENINGS_PER_SOURCE silent ones from one address. A
  // connection is silent once it has sent nothing for SILENT_AFTER_MS since it was accepted:
  // a sender writes its header right after its connect, but a loaded one may take a while
  // to come to it. A new connection beyond the address's limit closes that address's oldest
  // silent connection (none when all are younger or proving themselves); beyond MAX_OPENINGS
  // it closes the oldest silent one of its kind, else the oldest that has sent nothing yet,
  // else the oldest, so that silent connections never keep a sender that proves itself out,
  // and senders in the middle of their proof go last. Each has
  // OPENING_DEADLINE_S and OPENING_BYTES for its header and proof. A proven connection
  // beyond MAX_CONNECTIONS waits for room within OPENING_DEADLINE_S before it is closed.
  enum { MAX_OPENINGS = 256, MAX_OPENINGS_PER_SOURCE = 8, SILENT_AFTER_MS = 2000 };
  enum { OPENING_DEADLINE_S = 10, OPENING_BYTES = 32 * 1024 };
  // A request the frame reads ahead may be this long unless its row says otherwise (see
  // CommandEntry). What is kept ahead counts against its user's share (REQUEST_AHEAD_PER_USER)
  // and the whole (REQUEST_AHEAD_TOTAL), of which users who are neither daemons nor
  // administrators take half at most; a request that would pass a share is closed. A request
  // must arrive within REQUEST_WAIT_MS and a further second per REQUEST_RATE bytes its record
  // announces, within the transaction's one deadline.
  enum : size_t {
    REQUEST_AHEAD_BYTES = 1024 * 1024,
    REQUEST_AHEAD_PER_USER = 4 * 1024 * 1024,
    REQUEST_AHEAD_TOTAL = 64 * 1024 * 1024
  };
  enum { REQUEST_WAIT_MS = 10 * 1000, REQUEST_RATE = 64 * 1024 };
  // A connection's thread that has served it waits this long for another accepted connection
  // before it ends; at most MAX_IDLE_THREADS wait so. A connection that finds none waiting
  // gets a thread of its own, so that a slow peer never delays another one.
  enum { MAX_IDLE_THREADS = 16, IDLE_THREAD_MS = 30 * 1000 };

  // The process's daemon object (set by the constructor).
  static NetProcess* theNetProcess;

  virtual ~NetProcess();
  virtual int main(int argc, char** argv);
  // Serve a stream listener / a local stream listener until the frame stops; run on the
  // listener's thread.
  virtual int acceptStreamConnection(InetListenInfo* info);
  virtual int acceptUnixConnection(UnixListenInfo* info);
  // The listeners of netprocessStreamPort, netprocessDgramPort, netprocessUnixPath and
  // netprocessUnixDgramPath, each that the daemon has.
  virtual void startThreads();
  virtual void listen() {}
  // Shuts the frame down, then ends the process with status.
  virtual void exit(int status);
  // Frame default: an empty command table.
  virtual void initialize(int argc, char** argv);
  // Frame default: swaps the "Configuration" lock to writing, runs init_params, swaps
  // back.
  virtual void config();
  // SIGINT, SIGTERM and SIGHUP to the handlers below; SIGPIPE ignored.
  virtual void set_sigs();
  virtual void usage();
  // After the sender was proven: nonzero admits the connection. The default is the door:
  // the proven sender is held against the sender class of the number's row and the door
  // policy (setDoorPolicy); a refusal is logged, counted on the machine and answered with
  // DOOR_REFUSED in a record of its own, and no handler runs.
  virtual int validate(ZqStream& stream, Socket* listener);
  // A header that could not be read or proven; nonzero would keep the connection (the
  // default logs and answers 0: closed).
  virtual int protocol_recovery(NetRecordStream& stream, InboundProtocol& what);
  virtual const char* netprocessService() { return nullptr; }
  virtual int netprocessStreamPort() { return 0; }
  virtual int netprocessDgramPort() { return 0; }
  virtual const char* netprocessUnixPath() { return nullptr; }
  // The mode its socket file is made with: the daemon's own user alone unless the daemon
  // serves every user there (the kernel proves who connects, and the door holds each number
  // to its senders as on the port).
  virtual mode_t netprocessUnixMode() { return 0700; }
  virtual const char* netprocessUnixDgramPath() { return nullptr; }
  virtual const char* myName() { return "ZqNetProcess"; }
  virtual const char* myDebugName() { return "zorq_debug"; }
  // Called once per listener the frame starts: 0 when it listens, -1 when it could not.
  virtual void handleOpenReturn(int) {}
  virtual void initCommandTable();
  // Points the default printer at the daemon's log (form_logfilename; none: standard
  // error) with its debug flags, sizes and truncation.
  virtual void init_printer(int flag);
  virtual void form_logfilename(string& name) { (void)name; }
  virtual string get_debugflags() { return string(); }
  virtual int get_max_log_size() { return 0; }
  virtual int get_max_logbuffer_size() { return 0; }
  virtual int get_trunc_on_open() { return 0; }
  virtual void init_log() {}
  virtual void init_spool() {}
  virtual void init_execute() {}
  // 0 when path exists and is a directory with at least the mode bits of want; -1 else.
  virtual int check_path_permissions(const string& path, unsigned want, unsigned forbid);
  virtual void init_userid() {}
  virtual void reinit_userid() {}
  virtual void init_accounting() {}
  virtual Machine* init_cm() { return nullptr; }
  virtual void init_cm_recovery() {}
  // The frame's settings: the MUNGE socket and the configured machines (registered with
  // their aliases, so senders can be proven against them).
  virtual void init_params();
  virtual void do_init_params() {}
  virtual void do_sec_setup() {}
  virtual void init_queues() {}
  virtual void set_daemon_port_numbers() {}
  virtual int minQuellaninstalled() { return 0; }
  // The frame's queues to the central manager's stream and collector ports; 1 when queued.
  virtual int queueNegotiator(OutboundTransAction* tx);
  virtual int queueCollector(OutboundTransAction* tx);
  virtual void drainNegotiator();
  virtual int transactionOrigin() { return 0; }
  virtual void cmRecovery(string cm, int seconds) {
    (void)cm;
    (void)seconds;
  }
  // A daemon whose parent went away (it was started by another program, which has ended)
  // logs that it is orphaned and exits.
  virtual void check_orphan();
  virtual int statusUpdateAck(int value, Step* step) {
    (void)step;
    return value;
  }
  virtual const string& getProcessUidName();
  virtual const char* myDCEName() { return "ZqNetProcess_DCE"; }
  virtual const string& commDirectory();
  virtual void adapterFailure(ZqSwitchAdapter*) {}
  virtual void adapterRecovery(ZqSwitchAdapter*) {}
  virtual ZqConfig* allocateConfig() { return nullptr; }
  virtual void set_reconfig_adapters() {}
  virtual int get_reconfig_adapters() { return 0; }
  virtual void clear_reconfig_adapters() {}
  virtual void set_dynamic_adapters() {}
  virtual int get_dynamic_adapters() { return 0; }
  virtual void clear_dynamic_adapters() {}
  virtual int switchTableIndex() { return 0; }
  virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
  virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
  // Changes of another cluster's state that the library's and the daemons' transactions ask
  // for; only the negotiator acts on them.
  virtual void startClusterDownThread(ZqMCluster*) {}
  virtual void startClusterUpThread(ZqMCluster*) {}
  virtual void startResetClusterThread(ZqMCluster*) {}
  virtual void handleSigquit() {}
  // "Killed by SIGINT" / "Killed by SIGTERM", then shutdown.
  virtual void handleSigint();
  virtual void handleSigterm();
  // Rereads the configuration (config under the "Configuration" lock).
  virtual void handleSighup();
  virtual void handleSigtstp() {}
  virtual void handleSigusr1() {}
  virtual void handleSigusr2() {}
  virtual void handleSigcont() {}
  virtual void handleSigpipe() {}
  // Re-aims the frame's central-manager queues at cm (the data model's machine records
  // derive from Machine); ZqNetProcess's also names it to the door.
  virtual void reset_cm_queues(Machine* cm);

  // Command table. Registration is a plain store: a later row replaces an earlier one.
  // requestBytes 0: REQUEST_AHEAD_BYTES.
  void registerCommand(int number, const char* name, CommandHandler handler,
                       int keepsControl = 1, Sender who = Sender{}, size_t requestBytes = 0);
  // The shares of proven connections of one ordinary user and of one source address
  // (MAX_CONNECTIONS_PER_USER, MAX_CONNECTIONS_PER_SOURCE; init_params reads them).
  void setConnectionShares(int perUser, int perSource);
  // The row of number, or null outside the table.
  const CommandEntry* command(int number) const;
  // What the door checks senders against: the administrative user, the administrators and
  // the central manager (ZqNetProcess keeps them from the configuration); a copy.
  DoorPolicy doorPolicy() const;
  void setDoorPolicy(const DoorPolicy& policy);

  // Listener threads. Each answers 0 when the listener runs, -1 when it could not start.
  int startStreamConnectionThread();
  int startStreamConnectionThread(InetListenInfo* info);
  int startDgramConnectionThread(InetListenInfo* info);
  int startUnixConnectionThread();
  int startUnixConnectionThread(UnixListenInfo* info);
  // Held listeners: after holdListeners the start operations above bind their sockets,
  // which then take connections into the listen backlog, and serve none of them until
  // serveHeldListeners starts them all (0, or -1 when one could not start). A daemon that
  // reads its state at start-up listens at once this way, and serves no request before its
  // state is whole.
  void holdListeners();
  int serveHeldListeners();
  // The frame's own listeners (their ports and paths once started).
  InetListenInfo& streamListener() { return stream_listener_; }
  InetListenInfo& dgramListener() { return dgram_listener_; }
  UnixListenInfo& unixListener() { return unix_listener_; }
  UnixListenInfo& unixDgramListener() { return unix_dgram_listener_; }

  // Delivers sig to its handler above through the library's signal thread.
  void registerSignal(int sig);
  // Stops the listeners and the machine queues, breaks off the connections being served and
  // waits (up to 10 s on the library's clock) for the frame's threads; then main returns.
  // Returns at once when already shut down.
  void shutdown();
  int isShutdown() const { return shut_down_.load(); }
  // Blocks until shutdown() has run.
  void waitForShutdown();

  // The machine record of this host, registered.
  Machine* localMachine();
  // Frame options as given.
  int foreground() const { return foreground_; }
  int debugging() const { return debug_; }
  const string& coreDirectory() const { return core_dir_; }
  // Threads of the frame still serving (listeners and connections).
  int frameThreads();
  // Of them, the connection threads that wait for a connection.
  int idleConnectionThreads();
  // Bytes set aside for the requests being read ahead, of every sender.
  size_t bytesReadAhead();

  // Serves one connection to its end: header, proof, dispatch (also for tests and the
  // fuzz target, on any transport). The frame takes the connection over.
  void serveConnection(StreamConnection* connection, ListenInfo* via);
  // The refusal of a door: answer in a record of its own, then the sender's unread request
  // taken in (bounded) so that the answer reaches it before the connection closes.
  static void answerRefusal(ZqStream& stream, int answer);
  // Serves one datagram received on via.
  void serveDatagram(const void* bytes, size_t length, const sockaddr* from, socklen_t fromlen,
                     const PeerCredentials* creds, ListenInfo* via);

 protected:
  NetProcess();
  // Binds info's local socket path in its (prepared) communication directory, mode 0700;
  // the socket (info keeps nothing), or null with why.
  static Socket* bindLocalSocket(UnixListenInfo* info, string& why);

  string comm_dir_;
  string core_dir_;
  string uid_name_;
  int foreground_ = 0;
  int debug_ = 0;
  int exit_status_ = 0;
  pid_t initial_ppid_ = 0;
  int config_failed_ = 0;
  // Connections this daemon accepts are read no further than the record being decoded: a
  // daemon that hands a connection over to another process leaves it what the peer sent
  // after its own request.
  bool records_read_exactly_ = false;

 private:
  static void listenerMain(void* info, void* self);
  static void connectionMain(void* conn, void* self);
  static void signalDispatch(int sig);
  void listenerLoop(ListenInfo* info);
  // Registers an accepted connection as unproven, closing the oldest unproven one of its
  // source or kind beyond the limits; its key.
  uint64_t admitOpening(SocketConnection* conn);
  // Ends an opening (proven or not): 1 when it was still registered.
  int endOpening(uint64_t key);
  // The opening's header came.
  void heardOpening(uint64_t key);
  void serveAccepted(StreamConnection* connection, ListenInfo* via, uint64_t opening);
  int acceptLoop(ListenInfo* info);
  void serveProven(ZqStream& stream, const TransHeader& header, const ProvenIdentity& id,
                   ListenInfo* via, const string& from, bool ordinary);
  // Reads the request of row e ahead (bounded, see CommandEntry); false when the connection
  // is to be closed (logged).
  bool readRequestAhead(SocketConnection* sock, int number, const CommandEntry& e,
                        const ProvenIdentity& id, bool ordinary, size_t& taken);
  // The shares of the bytes read ahead: takes bytes for uid's request (false with why when a
  // share would pass its bound) / gives them back.
  bool takeAhead(uid_t uid, bool ordinary, size_t bytes, string& why);
  void giveAhead(uid_t uid, bool ordinary, size_t bytes);
  // Whether id is neither a daemon of the cluster nor an administrator: such a user has
  // shares of its own.
  bool ordinarySender(const ProvenIdentity& id) const;
  int startListener(ListenInfo* info);
  bool enterThread();
  void leaveThread();
  int parseOptions(int argc, char** argv);

  CommandEntry table_[COMMAND_TABLE_SIZE];
  mutable std::mutex door_m_;
  std::unique_ptr<DoorPolicy> door_;
  InetListenInfo stream_listener_;
  InetListenInfo dgram_listener_;
  UnixListenInfo unix_listener_;
  UnixListenInfo unix_dgram_listener_;

  std::mutex m_;
  std::condition_variable cv_;
  int threads_ = 0;
  std::vector<ListenInfo*> listeners_;
  bool holding_ = false;             // under m_
  std::vector<ListenInfo*> held_;    // bound, not served yet; under m_
  std::set<int> active_fds_;
  struct Opening {
    int fd;
    std::string source;  // the peer's address, "local" for the local sockets
    bool local;
    // Its header came: the sender is busy proving itself (or waits for us), not silent.
    bool heard = false;
    int64_t accepted_ms = 0;  // on the library's clock
  };
  std::map<uint64_t, Opening> openings_;  // by arrival
  // Accepted connections handed to idle connection threads, and how many threads wait.
  struct Accepted {
    StreamConnection* connection;
    ListenInfo* via;
    uint64_t opening;
  };
  std::deque<Accepted> handed_;
  int idle_threads_ = 0;
  std::condition_variable idle_cv_;
  uint64_t next_opening_ = 0;
  int proven_tcp_ = 0;
  int proven_local_ = 0;
  // Proven connections of ordinary users (under m_): by kind (0 TCP, 1 local), by kind and
  // user, and by source address (TCP).
  int proven_ordinary_[2] = {0, 0};
  std::map<uid_t, int> proven_users_[2];
  std::map<std::string, int> proven_sources_;
  int per_user_ = DEFAULT_CONNECTIONS_PER_USER;
  int per_source_ = DEFAULT_CONNECTIONS_PER_SOURCE;
  // Bytes kept ahead of requests (under m_): by ordinary user, of ordinary users, in all.
  std::map<uid_t, size_t> ahead_users_;
  size_t ahead_ordinary_ = 0;
  size_t ahead_total_ = 0;
  std::atomic<bool> shut_down_{false};
  bool stopping_ = false;
  int wake_fd_ = -1;  // readable once the frame stops
  Machine* local_machine_ = nullptr;
};

// The base of every daemon and of the tool frame. kind tells the frame what the program is
// (1 for most daemons; the library gives it no further meaning here).
class ZqNetProcess : public NetProcess {
 public:
  static ZqNetProcess* theZqNetProcess;
  // The program's configuration record (allocateConfig), or null.
  static ZqConfig* theConfig;

  explicit ZqNetProcess(int kind);
  ~ZqNetProcess() override;

  int kind() const { return kind_; }
  void drainNegotiator() override;
  const string& getProcessUidName() override;
  // The frame's settings, then the central manager (the first machine of
  // CENTRAL_MANAGER_LIST) and the door's policy: the administrative user (ZORQ_USERID), the
  // administrators (ZORQ_ADMIN) and the central manager.
  void init_params() override;
  // The communication directory: the -c option, else the COMM keyword of the configuration;
  // once set, later changes of the configuration do not reach it.
  const string& commDirectory() override;
  int queueNegotiator(OutboundTransAction* tx) override;
  int queueCollector(OutboundTransAction* tx) override;
  void reset_cm_queues(Machine* cm) override;

  // The central manager's machine for the frame's queues (null: none known).
  Machine* centralManager() const { return cm_machine_; }
  void setCentralManager(Machine* cm) { cm_machine_ = cm; }
  // The queue to the central manager's stream port (made by the first queueNegotiator).
  MachineQueue* negotiatorQueue() const { return negotiator_queue_; }

 protected:
  int kind_;
  Machine* cm_machine_ = nullptr;
  MachineQueue* negotiator_queue_ = nullptr;
  MachineQueue* collector_queue_ = nullptr;
};
