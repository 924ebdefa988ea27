// The starter's links to its execute-node daemon: its local sockets, getting the job, the
// job manager for the step type and the way everything is sent to the daemon.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/frame/ListenInfo.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/thread/SingleThread.h"
#include "lib/trans/StarterLinks.h"
#include "starter/JobMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "starter/StarterTransactions.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/net/Socket.h"
#include "zqapi/thread/ThreadInternal.h"

namespace {

const char* sid() { return Starter::step_id.data(); }

Step* firstStep(Job* job) {
  UiLink<Step>* link = nullptr;
  return job ? job->getFirstJobStep(link) : nullptr;
}

}  // namespace

// Brings the starter up and gets its job in one of two ways. Without a step id it announces
// itself, and the job comes later through assignJob. With one it requests that step into an empty
// Job at once, and a timer calls processJob once the dispatcher runs. A failed send ends the
// process in both cases.
void Starter::startThreads() {
  // The step's first children start before the dispatcher runs: their ends, and any order by
  // signal, are handled on its thread, which holds the transactions they send.
  SingleThread::hold_signals();
  // The set-up chain's timer below too: fired on the timer thread before the dispatcher runs,
  // the chain would run there.
  SingleThread::hold_timers();
  // Set before enableUnixConnection, because netprocessUnixPath hands out this string as the path
  // to listen on. A failure to listen is only logged, and the starter goes on.
  startd_sock_path_ = starter_startd_socket_path(commDirectory(), getpid());
  if (enableUnixConnection() != 0)
    dprintfx(D_ALWAYS, "%s Cannot listen on the execute-node socket %s.\n", sid(),
             startd_sock_path_.data());
  if (step_id_.length() == 0) {
    auto* t = new AvailableStarterOutboundTransaction();
    // The reference held here keeps t alive after enqueueToStartd has released its own.
    t->get_ref(nullptr);
    int failed = enqueueToStartd(t);
    t->rel_ref(nullptr);
    if (failed) {
      dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
      exit(EXIT_NOT_ANNOUNCED);
    }
  } else {
    // The Job starts empty. Whether the request really filled it shows only in processJob, which
    // exits when it finds no step or no node.
    Job* job = new Job;
    setJob(job);
    auto* t = new SendJobStepOutboundTransaction(job, &step_id_);
    t->get_ref(nullptr);
    int failed = enqueueToStartd(t);
    t->rel_ref(nullptr);
    if (failed) {
      dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
      exit(EXIT_NO_JOB);
    }
    // The set-up chain runs on the dispatcher, where the ends of the step's children are
    // delivered too: started before it, a child's end could be taken on another thread.
    job_timer_.enable(1, &job_event_);
  }
  dispatch();
}

void JobTimerEvent::post_ready() {
  if (starter) starter->processJob();
}

// The outcome travels through outbound_rc_, not through a return value of the queue. It is
// therefore reset before each send and read as soon as queueLocalStartd returns. Only
// OUTBOUND_FAILED makes the result 1.
int Starter::enqueueToStartd(OutboundTransAction* t) {
  outbound_rc_ = OUTBOUND_OK;
  t->get_ref(nullptr);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", __PRETTY_FUNCTION__,
           t->display_ref());
  // Only an effective uid of root is changed to the administrative user for the send. The uid kept
  // here is what the process goes back to afterwards.
  uid_t before = geteuid();
  if (before != admin_uid_ && before == 0 && seteuid(admin_uid_) != 0) before = admin_uid_;
  queueLocalStartd(t);
  if (geteuid() != before && seteuid(before) != 0) {
  }
  // Second attempt, by port: the local queue is disabled first so that the same transaction does
  // not take the local socket again. The code is reset as well, or the old OUTBOUND_USE_PORT would
  // pass for the result of this attempt.
  if (outbound_rc_ == OUTBOUND_USE_PORT) {
    disableLocalStartdQueue();
    outbound_rc_ = OUTBOUND_OK;
    queueLocalStartd(t);
  }
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
           t->display_ref() - 1);
  t->rel_ref(nullptr);
  return outbound_rc_ == OUTBOUND_FAILED ? 1 : 0;
}

// Takes over a job that the daemon delivered, checks that it has a step with an id, and starts it
// through processJob. The code after each exit uses the pointer just checked, so exit must not
// return.
void Starter::assignJob(Job* job) {
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
    exit(EXIT_NO_JOB);
  }
  setJob(job);
  job->rel_ref("JobStepInboundTransaction");  // the caller's reference moves to the starter
  Step* step = firstStep(job);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
    exit(EXIT_NO_JOB);
  }
  // Goes into the starter's own environment, and has to be there before processJob creates and
  // runs the job manager.
  if (step->stepVars().checkpoint == 2) setenv("CHECKPOINT", "", 1);
  step_id_ = step->id();
  if (step_id_.length() == 0) {
    dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
    exit(EXIT_NO_STEP_ID);
  }
  // The configuration files may have changed while the starter waited for a job, so they are
  // checked before a job manager is built on them. The static step_id is set only in processJob,
  // so this log line still carries the uninitialized text.
  if (config_record_ != nullptr && !config_record_->isUptoDate()) {
    ZqNetProcess::init_params();
    dprintfx(D_ALWAYS, "%s ***STARTER reconfig due to config files modification****\n", sid());
  }
  // A job has arrived, so the watch for a starter left without one ends before the step is
  // started.
  orphan_timer_.cancel();
  processJob();
}

// Reached from assignJob for a delivered job and from the job timer for a requested one. It sets
// the log prefix, picks the manager for the step type and starts it.
void Starter::processJob() {
  Step* step = firstStep(job_);
  // A job without a step (nothing could be decoded) is as incomplete as one without nodes.
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
    exit(EXIT_NO_JOB);
  }
  // Only the host part up to the first dot is kept: a job named "node7.site.net" with number 12
  // and step 0 gives the log prefix "node7.12.0". A name without a dot is used whole.
  const char* dot = strchr(job_->name.data(), '.');
  string host = dot ? string(job_->name.data(), dot - job_->name.data()) : job_->name;
  step_id = host + "." + string(job_->number) + "." + string(step->number);
  // step_id_ is the step's own id, from which socket paths are made, and is separate from the
  // static log prefix step_id set above. It is filled here only when neither the options nor
  // assignJob did so.
  if (step_id_.length() == 0) step_id_ = step->id();
  // In recovery the step type and the nodes are not looked at: the manager is an MpichMgr in every
  // case, and jobRecovery takes the place of runJob.
  if (recovery_) {
    dprintfx(D_FULLDEBUG | D_STARTER, "Launching MPICH job manager during recovery.\n");
    job_mgr_ = new MpichMgr(job_);
    job_mgr_->openContainment();
    job_mgr_->jobRecovery();
    return;
  }
  UiLink<Node>* nl = nullptr;
  if (step->getFirstNode(nl) == nullptr) {
    dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
    exit(EXIT_NO_JOB);
  }
  JobMgr* mgr = nullptr;
  switch (step->jobType) {
    case Step::JOB_PARALLEL:
      // MPICH is a flag of a parallel step, not a job type of its own. The choice matters later
      // too, since validate admits transactions on the master port only while the manager is an
      // MpichMgr.
      if (step->stepVars().flags & StepVars::MPICH) {
        dprintfx(D_ALWAYS, "Launching MPICH job manager\n");
        mgr = new MpichMgr(job_);
      } else {
        dprintfx(D_ALWAYS, "Launching PARALLEL job manager\n");
        mgr = new ParallelMgr(job_);
      }
      break;
    case Step::JOB_SERIAL:
    case Step::JOB_GRALLIX:
      mgr = new SerialMgr(job_);
      break;
    default:
      // No manager for this type: the starter stays in its dispatcher.
      return;
  }
  // Stored before it runs, because receiveOpenSocket and validate look the manager up here. The
  // containment is opened before runJob, since each child joins it before doing anything else.
  job_mgr_ = mgr;
  job_mgr_->openContainment();
  job_mgr_->runJob();
}

// Opens the socket on which the step's processes reach the starter. It returns 0 when the socket
// listens, also when it already did, and 1 with the reason in error. Without a step the starter's
// own step_id_ names the socket.
int Starter::childListenSocket(Step* step, string& error) {
  string id = step ? step->id() : step_id_;
  // The id becomes part of a file name, and a slash in it would lead the path into another
  // directory.
  if (strchr(id.data(), '/') != nullptr) {
    error = string("step id ") + id + " cannot name a socket";
    return 1;
  }
  string path = starter_child_socket_path(commDirectory(), id);
  // Asked again for the same step: the socket listens already.
  if (child_listen_.socket != nullptr && child_listen_.path == path) return 0;
  child_listen_.path = path;
  // The job owner's ids must be in the record before the socket is opened, as the step's processes
  // connect under that user.
  if (job_ != nullptr) {
    child_listen_.uid = static_cast<uid_t>(job_->credential().uid);
    child_listen_.gid = static_cast<gid_t>(job_->credential().gid);
  }
  if (enableUnixConnection(&child_listen_) != 0) {
    // Saved at once, since building the message may change errno.
    int e = errno;
    dprintfToBuf(error, 0x82, 1, 21,
                 "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                 program_name_.data(), child_listen_.path.data(), e, strerror(e));
    return 1;
  }
  // Set only after success, so childSocketPath never names a socket that failed to open.
  child_sock_path_ = child_listen_.path;
  return 0;
}

// Opens the socket over which the daemon hands open connections to the starter. Its path is made
// from the process id, so it does not depend on a step. The descriptor is registered here with its
// own callback, because the peer sends a bare command and a descriptor.
int Starter::enableBaseUnixSocket(string& error) {
  const string path = starter_pos_socket_path(commDirectory(), getpid());
  // Asked again (a step set up once more): the socket listens already.
  if (pos_listen_.socket != nullptr && pos_listen_.socket->fd() >= 0 && pos_listen_.path == path)
    return 0;
  pos_listen_.path = path;
  pos_listen_.uid = admin_uid_;
  pos_listen_.gid = admin_gid_;
  if (openUnixSocket(&pos_listen_) != 0 || pos_listen_.socket == nullptr ||
      pos_listen_.socket->fd() < 0) {
    int e = errno;
    dprintfToBuf(error, 0x82, 1, 21,
                 "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                 program_name_.data(), pos_listen_.path.data(), e, strerror(e));
    return 1;
  }
  dispatcher_register_fd(pos_listen_.socket->fd(), &Starter::baseUnixSocketReady, &pos_listen_);
  return 0;
}

void Starter::baseUnixSocketReady(void* info) {
  if (theStarter) theStarter->startBaseUnixConnection(static_cast<UnixListenInfo*>(info));
}

// Serves one hand-over: accept, check the peer's uid, read the command, then receive the
// descriptor. Every failure is logged and leads on to the renewed watch at the end.
void Starter::startBaseUnixConnection(UnixListenInfo* info) {
  int err = 0;
  SocketConnection* conn = info->socket ? info->socket->accept(-1, 0, err) : nullptr;
  if (conn == nullptr) {
    dprintfx(D_ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n",
             sid(), info->path.data(), err, strerror(err));
  } else {
    // Only the execute-node daemon (root or the administrative user) hands sockets over.
    PeerCredentials creds;
    bool trusted = conn->peerCredentials(creds) == 0 &&
                   (creds.uid == 0 || creds.uid == admin_uid_ || creds.uid == getuid());
    conn->setTimeout(CONNECTION_TIMEOUT_S);
    int command = 0;
    unsigned got = 0;
    // A stream may deliver the integer in pieces: with 4 bytes arriving as 1 and 3, got goes from
    // 0 to 1 to 4. End of stream, an error or the timeout breaks off with got too small, which is
    // reported below.
    while (trusted && got < sizeof command) {
      int r = conn->read(reinterpret_cast<char*>(&command) + got, sizeof command - got);
      if (r <= 0) break;
      got += static_cast<unsigned>(r);
    }
    if (!trusted) {
      dprintfx(D_ALWAYS, "%s Connection on unix domain socket for path, %s, from uid %d refused.\n",
               sid(), info->path.data(), static_cast<int>(creds.uid));
    } else if (got < sizeof command) {
      dprintfx(D_ALWAYS, "%s Unable to read command from unix domain socket for path, %s.\n", sid(),
               info->path.data());
    } else if (!pass_socket_command_valid(command)) {
      dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n",
               sid(), command, info->path.data());
    } else {
      if (command == SPAWN_PARALLEL_TASK_MANAGER)
        dprintfx(D_ALWAYS, "%s Received SpawnParallelTaskManagerCmd command.\n", sid());
      else
        dprintfx(D_ALWAYS, "%s Received PassOpenSocket command.\n", sid());
      receiveOpenSocket(conn->get_fd(), command);
    }
    delete conn;
  }
  // The listener is registered again after every connection, a refused one included, so that the
  // next hand-over is noticed. If its descriptor is gone, enableBaseUnixSocket opens a new one, as
  // its check for a listening socket then fails.
  if (info->socket != nullptr && info->socket->fd() >= 0) {
    dispatcher_register_fd(info->socket->fd(), &Starter::baseUnixSocketReady, info);
  } else {
    string error;
    if (enableBaseUnixSocket(error) != 0)
      dprintfx(D_ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n", sid(),
               info->path.data());
  }
}

void Starter::receiveOpenSocket(int fd, int command) {
  string why;
  int received = receive_open_socket(fd, why);
  if (received < 0) {
    dprintfx(D_ALWAYS, "%s receiveOpenSocket: %s\n", sid(), why.data());
    return;
  }
  dprintfx(D_STARTER, "%s receiveOpenSocket: Received fd %d\n", sid(), received);
  // The received descriptor belongs to this process from here on. The manager gets it together
  // with the command; without a manager it is closed, or it would stay open unused.
  if (job_mgr_)
    job_mgr_->runSlaveTask(received, command);
  else
    ::close(received);
}

// ---- The MPICH master listener ----

int Starter::enableMasterListenSocket() {
  // Opened once: a step set up again keeps its port.
  if (master_listen_.socket != nullptr) return master_listen_.port;
  string why;
  // Port 0 lets the system choose a free port, which is read back from the socket below.
  InternetSocket* sock = InternetSocket::bind(0, SOCK_STREAM, nullptr, why);
  if (sock == nullptr) {
    dprintfx(D_ALWAYS, "%s Cannot open the MPICH master listener: %s\n", sid(), why.data());
    return -1;
  }
  master_listen_.socket = sock;
  master_listen_.port = sock->port();
  dispatcher_register_fd(sock->fd(), &Starter::masterListenReady, &master_listen_);
  dprintfx(D_STARTER, "%s Listening for the step's starters on port %d.\n", sid(), master_listen_.port);
  return master_listen_.port;
}

void Starter::masterListenReady(void* info) {
  if (theStarter) theStarter->acceptMaster(static_cast<InetListenInfo*>(info));
}

void Starter::acceptMaster(InetListenInfo* info) {
  if (info->socket == nullptr || info->socket->fd() < 0 || isShutdown()) return;
  int err = 0;
  SocketConnection* conn = info->socket->accept(-1, 0, err);
  // Registered again before the result is looked at, so that the early returns below leave the
  // listener watched. During shutdown the first check returns sooner, and the listener is no
  // longer served.
  dispatcher_register_fd(info->socket->fd(), &Starter::masterListenReady, info);
  if (conn == nullptr) {
    if (err != ETIMEDOUT && err != EAGAIN)
      dprintfx(D_ALWAYS, "%s Accept on the MPICH master listener failed: %s\n", sid(), strerror(err));
    return;
  }
  // One peer at a time is served here: a silent one must not hold the starter.
  conn->setTimeout(CONNECTION_TIMEOUT_S);
  serveConnection(conn, info);
}

// Returns 1 to admit a transaction and 0 to refuse it. Connections from other listeners go to the
// base class; on the master port all the conditions below must hold together.
int Starter::validate(ZqStream& stream, Socket* listener) {
  if (listener == nullptr || listener != master_listen_.socket)
    return ZqSingleNetProcess::validate(stream, listener);
  // The master port takes task ends only, and only from the starters of the step's machines.
  auto* conn = dynamic_cast<IdentifiedConnection*>(stream.connection());
  // A connection that carries no identity counts as unproven and so fails the check of the method.
  const ProvenIdentity& who = conn ? conn->identity : ProvenIdentity::unproven();
  // Null before a manager exists and for any other kind of manager, and the transaction is then
  // refused. Number 168 proved by MUNGE is also refused when it comes from an ordinary uid or from
  // a machine outside the step.
  auto* mgr = dynamic_cast<MpichMgr*>(job_mgr_);
  const bool daemon_user = who.uid == 0 || who.uid == admin_uid_;
  if (stream.transactionNumber() == 168 && who.method == ProvenIdentity::MUNGE && daemon_user &&
      mgr != nullptr && mgr->machineOfStep(who.machine))
    return 1;
  dprintfx(D_ALWAYS, "%s Transaction %d from %s (uid %d) on the master port refused: not a starter of the step.\n",
           sid(), stream.transactionNumber(), who.host.data() ? who.host.data() : "?",
           static_cast<int>(who.uid));
  return 0;
}
