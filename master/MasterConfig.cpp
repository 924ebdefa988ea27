// The master's configuration: the values it takes from the configuration, their checks,
// limits and defaults; the communication directory check; the environment every daemon
// inherits; the administrator's start-up file.
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "master/ControlCommands.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/Vantrel.h"
#include "lib/thread/Clock.h"
#include "lib/trans/Machine.h"
#include "lib/util/SimpleVector.h"
#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ErrorLog.h"
#include "zqapi/util/AccessX.h"
#include "zqapi/util/CmRecord.h"
#include "zqapi/util/Version.h"

// The environment array of the process, which getenv searches and child programs inherit;
// init_environ replaces it as a whole.
extern char** environ;

namespace {

const char* const kSource = "master/Master";
const char* const kRevision = "1.0";
enum : uint32_t { CONFIG_ERROR = 0x7E329831 };
const char* const kDefaultPath = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";
const char* const kTerminated = "Zorqen will be terminated\n";

// Gives an empty string while no local configuration is loaded, so callers need no null test of
// their own; commDirectory treats that the same as a COMM keyword without a value.
string localText(const char* key) {
  return ZqConfig::local_machine ? ZqConfig::local_machine->get_text(key) : string();
}

// The ".zqrc" file may change what runs: only a regular file of its owner (the
// administrative user or root) that no one else may write is run.
bool trustedStartupFile(const string& path, uid_t owner, string& why) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link is refused as not being a regular file,
  // wherever it points.
  if (lstat(path.data(), &st) != 0) {
    why = "missing";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (st.st_uid != owner && st.st_uid != 0) {
    why = "owned by another user";
    return false;
  }
  // Mode 0644 passes; 0664 is refused because the group write bit is set, and 0646 because others
  // may write.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "writable by group or others";
    return false;
  }
  return true;
}

class StartupFileProcess : public Process {};

}  // namespace

void Master::config() {
  dprintfx(D_FULLDEBUG, "Entering Master::config\n");
  // Done before the frame's configuration, which leads to init_params: the environment checks and
  // the start-up file there then work with the new array.
  init_environ();
  // The frame swaps the Configuration lock to writing around init_params.
  NetProcess::config();
  Terse = 1;
  Silent = 1;
  dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
}

// Takes the configuration in numbered steps, both at start and at every reconfiguration. A check
// that fails logs its reason and calls beginShutdown, which hands the end to another thread and
// returns. The steps after it therefore still run, several problems can be reported in one pass,
// and each step must cope with the values an earlier failed step left behind.
void Master::init_params() {
  static const char* const fn = "virtual void Master::init_params()";
  // 1. The environment the daemons would inherit.
  if (!version_listing_count) {
    const char* malloctype = getenv("MALLOCTYPE");
    const char* ours = getenv("ZQ_MALLOCTYPE");
    // MALLOCTYPE is accepted when it is empty or when ZQ_MALLOCTYPE holds exactly the same text.
    // MALLOCTYPE=buckets alone begins the shutdown; with ZQ_MALLOCTYPE=buckets beside it the check
    // passes.
    if (malloctype && *malloctype && !(ours && strcmp(ours, malloctype) == 0)) {
      dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", malloctype);
      dprintfx(D_ALWAYS,
               "Zorqen daemons cannot be run with environment variable MALLOCTYPE set. Zorqen "
               "has NOT been started.\n");
      beginShutdown(fn);
    }
    const char* ldr = getenv("LDR_CNTRL");
    if (ldr && (strcasecmp(ldr, "large_page_data=y") == 0 ||
                strcasecmp(ldr, "large_page_data=m") == 0)) {
      dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
      dprintfx(D_ALWAYS,
               "Zorqen daemons cannot be run with large pages enabled.\n You must disable large "
               "pages in your environment before starting Zorqen.  Zorqen has NOT been "
               "started.\n");
      beginShutdown(fn);
    }
  }
  // 2. The frame's settings (the configuration is read here).
  ZqNetProcess::init_params();
  // Everything below dereferences both settings objects. Returning here also leaves the fields and
  // timer intervals of an earlier configuration as they were.
  if (config_failed_ || ZqConfig::this_cluster == nullptr || ZqConfig::local_machine == nullptr)
    return;
  ZqSettings& c = *ZqConfig::this_cluster;
  ZqSettings& local = *ZqConfig::local_machine;

  // 3. Security mechanisms this version does not support.
  string mech = c.get_text("SEC_MECHANISM");
  mech.strip();
  const char* unsupported = nullptr;
  // The first match wins: with DCE_ENABLEMENT on and SEC_MECHANISM set to TALVEX, the message
  // names DCE alone.
  if (c.get_bool("DCE_ENABLEMENT", 0) || stricmp(mech.data(), "DCE") == 0)
    unsupported = "DCE";
  else if (stricmp(mech.data(), "TALVEX") == 0)
    unsupported = "TALVEX";
  if (unsupported) {
    dprintfx(0x81, 1, 77, "%1$s: 2512-047 Version %2$s of Zorqen for Linux does not support %3$s security.\n",
             myName(), zq_release(), unsupported);
    dprintfx(D_ALWAYS, "Zorqen will be terminated.\n");
    beginShutdown(fn);
  }
  // 4. The administrative user.
  string userid = c.get_text("ZORQ_USERID", "zorq");
  uid_t uid;
  gid_t gid;
  if (zq_getUserID(userid.data(), uid, gid) == -1) {
    dprintfx(0x81, 1, 151,
             "%1$s: 2512-712 Zorqen daemons cannot be run while ZorqUserid \"%2$s\" is not in "
             "/etc/passwd file.\n",
             myName(), userid.data());
    dprintfx(D_ALWAYS, "Zorqen will be terminated.\n");
    beginShutdown(fn);
  }
  // 5. The checkpoint product, when it is enabled.
  if (c.get_bool("DROVANE_ENABLEMENT", 0) && Vantrel().checkDrovane() < 0) {
    dprintfx(0x81, 26, 173,
             "%1$s: 2512-621 The value of the DROVANE_ENABLEMENT configuration keyword is TRUE. "
             "However, Drovane software is not installed on this system.\n",
             myName());
    dprintfx(D_ALWAYS, "Zorqen will be terminated.\n");
    beginShutdown(fn);
  }
  // 6. pvm_root.
  if (local.get_text("pvm_root").length() > 0) {
    dprintfx(0x81, 1, 79, "%1$s: 2512-049 Version %2$s of Zorqen for Linux does not support %3$s.\n",
             myName(), zq_release(), "PVM");
    dprintfx(D_ALWAYS, "The %s keyword can not be used in this version of Zorqen.\n", "pvm_root");
    dprintfx(D_ALWAYS, "Zorqen will be terminated.\n");
    beginShutdown(fn);
  }
  // 7. MASTER.
  master_program = local.get_text("MASTER");
  if (master_program.length() == 0) {
    OndixErrorLog(CONFIG_ERROR, kSource, __LINE__, kRevision, "MASTER not specified in config file. Exiting");
    dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
    dprintfx(D_ALWAYS, "%s", kTerminated);
    beginShutdown(fn);
  }
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n",
           master_program.data());
  // An empty name was reported above, and this test keeps it from being reported a second time as
  // a program that cannot be executed.
  if (master_program.length() > 0) {
    int rc = zq_accessx(master_program.data(), ZQ_ACCESS_EXECUTE, ZQ_ACCESS_CALLER);
    if (rc != 0) {
      // errno is saved first because the logging calls that follow may change it.
      const int err = errno;
      OndixErrorLog(CONFIG_ERROR, kSource, __LINE__, kRevision, "MASTER=%s: cannot execute. Exiting",
                    master_program.data());
      dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n",
               master_program.data(), rc, err);
      dprintfx(D_ALWAYS, "%s", kTerminated);
      beginShutdown(fn);
    }
  }
  // 8. MASTER_LOG.
  master_log = local.get_text("MASTER_LOG");
  if (master_log.length() == 0) {
    OndixErrorLog(CONFIG_ERROR, kSource, __LINE__, kRevision, "MASTER_LOG not specified in config file. Exiting.");
    dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
    dprintfx(D_ALWAYS, "%s", kTerminated);
    beginShutdown(fn);
  }
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", master_log.data());
  // 9, 10. The machine list.
  machine_authenticate = c.get_bool("MACHINE_AUTHENTICATE", 0);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n",
           machine_authenticate);
  {
    SimpleVector<string> machines;
    const int n = ZqConfig::machine_list(machines);
    const string me = localName();
    bool listed = false;
    for (int i = 0; i < n && !listed; ++i) {
      if (Machine::nameCompare(me.data(), machines[i].data()) == 0) {
        dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", machines[i].data());
        listed = true;
      }
    }
    // A host missing from the machine list is fatal just when MACHINE_AUTHENTICATE is on;
    // otherwise the master goes on without a message.
    if (!listed && machine_authenticate) {
      OndixErrorLog(CONFIG_ERROR, kSource, __LINE__, kRevision, "This machine is not in machine list. Exiting");
      dprintfx(D_ALWAYS, "Zorqen cannot continue; this host not in machine list\n");
      beginShutdown(fn);
    }
  }
  // 11. The administrators.
  {
    SimpleVector<string> admins;
    const int n = c.get_list("ZORQ_ADMIN", admins);
    // The count is tested first because an empty list has no element 0 to look at. An empty first
    // name counts as no administrator, the same rule adminRecipients uses for mail.
    if (n == 0 || admins[0].length() == 0) {
      OndixErrorLog(CONFIG_ERROR, kSource, __LINE__, kRevision, "ZORQ_ADMIN not specified in config file. Exiting");
      dprintfx(D_ALWAYS, "ZORQ_ADMIN not specified in config file\n");
      dprintfx(D_ALWAYS, "%s", kTerminated);
      beginShutdown(fn);
    }
    for (int i = 0; i < n && admins[i].length() > 0; ++i)
      dprintfx(D_FULLDEBUG, "%s is a Zorqen administrator \n", admins[i].data());
  }
  // 12. BIN.
  bin_dir = local.get_text("BIN");
  // Unlike MASTER and MASTER_LOG, a missing BIN is logged but does not begin the shutdown.
  if (bin_dir.length() == 0)
    dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
  else
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - ZorqBin = %s\n", bin_dir.data());
  // 13. The central-manager role.
  cmr_init();
  // 14. Obituaries.
  publish_obituaries = c.get_bool("PUBLISH_OBITUARIES", 1);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n",
           publish_obituaries);
  obituary_lines = c.get_int("OBITUARY_LOG_LENGTH", 25);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", obituary_lines);
  // 15. The restart limit and its window. A negative limit counts as 0.
  restarts_per_hour = local.get_int("RESTARTS_PER_HOUR", 12);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", restarts_per_hour);
  if (restarts_per_hour < 0) restarts_per_hour = 0;
  if (restarts_per_hour > MAX_RESTARTS_PER_HOUR) {
    restarts_per_hour = MAX_RESTARTS_PER_HOUR;
    dprintfx(D_FULLDEBUG, "Reduced RESTARTS_PER_HOUR to %d\n", restarts_per_hour);
  }
  // The window is an hour in milliseconds shared out over the limit, as RestartTimer lowers each
  // count by one per tick. The default of 12 gives 3600000 / 12 = 300000, one restart forgiven
  // every five minutes; the cap of 120 gives 30000. A limit of 0 takes a fixed interval instead,
  // which avoids dividing by zero.
  restart_decay_interval = restarts_per_hour == 0 ? 32767 : 3600000 / restarts_per_hour;
  restart_timer.update_interval(restart_decay_interval);
  // 16, 17. Values the master only checks.
  if (c.is_set("JOB_LIMIT_POLICY")) {
    const int v = c.get_int("JOB_LIMIT_POLICY", 1);
    if (v < 1) {
      dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", v);
      dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
      dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
  }
  {
    const int v = c.get_int("JOB_ACCT_Q_POLICY", 300);
    if (v < 1) {
      dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", v);
      dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
  }
  // 18, 19, 20. Heartbeat and time-out.
  cm_heartbeat_interval = c.get_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL", 300);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_heartbeat = %d\n", cm_heartbeat_interval);
  // Corrected before the time-out is worked out from it, so the product below is never built on an
  // interval under one second.
  if (cm_heartbeat_interval < 1) {
    dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
    dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ",
             cm_heartbeat_interval, 300);
    cm_heartbeat_interval = 300;
  }
  const int timeout = c.get_int("CENTRAL_MANAGER_TIMEOUT", 6);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - CM_timeout = %d\n", timeout);
  // The time-out keyword counts heartbeat intervals, not seconds. With 6 and an interval of 300,
  // cm_timeout becomes 6 * 300 = 1800 seconds.
  const int64_t per = timeout < 1 ? 6 : timeout;
  if (timeout < 1)
    dprintfx(D_ALWAYS, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n", timeout);
  // per is 64 bits wide, so the product cannot overflow int before it is compared: 100000
  // intervals of 100000 seconds make 10000000000, which is cut to INT_MAX.
  const int64_t seconds = per * cm_heartbeat_interval;
  cm_timeout = seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
  // The second half of the warning waits until here because it prints cm_timeout, the product in
  // seconds: 1800 with the default interval, not 6.
  if (timeout < 1)
    dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", cm_timeout);
  // Uses the role cmr_init has just settled, so it must run after it. The primary ticks once per
  // heartbeat it has to send; an alternate ticks once per whole time-out, since it checks on
  // others.
  if (is_primary_cm)
    cmr_timer_interval = cm_heartbeat_interval;
  else if (cm_role & CM_ROLE_ALTERNATE)
    cmr_timer_interval = cm_timeout;
  // The interval is in seconds and the timer takes milliseconds in an int. 1800 becomes 1800000;
  // above 2147483 seconds the result is held at INT_MAX.
  const int64_t ms = static_cast<int64_t>(cmr_timer_interval) * 1000;
  cmr_timer.update_interval(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  // 21. The administrator's start-up file.
  run_zorqrc();
  // 22. A machine that runs neither daemon tells the negotiator, at every configuration.
  const int startd_here = local.get_bool("STARTD_RUNS_HERE", 1);
  const int schedd_here = local.get_bool("SCHEDD_RUNS_HERE", 1);
  // Both keywords default to 1, so the notice is sent just when both were switched off explicitly.
  if (!startd_here && !schedd_here) {
    dprintfx(D_FULLDEBUG, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
    queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(startd_here, schedd_here));
  }
  // 23. The file systems the daemons write to.
  start_fs_monitor();
  dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
}

// Works out this machine's part in the central-manager list anew on each call: first in the list
// is the primary and acts at once, any later place makes it an alternate on stand-by, and a
// machine not listed has no role. An alternate that was acting before the call therefore leaves it
// as CM_STANDBY.
void Master::cmr_init() {
  static const char* const fn = "void Master::cmr_init()";
  cm_state = CM_NONE;
  active_cmr_index = 0;
  my_cmr_index = 0;
  SimpleVector<string> cms;
  const int n = ZqConfig::this_cluster ? ZqConfig::this_cluster->get_list("CENTRAL_MANAGER_LIST", cms) : 0;
  // With an empty list the name is empty, the role stays 0 and cmr_list ends up empty.
  current_cm = n > 0 ? cms[0] : string();
  if (!quietmode) dprintfx(D_ALWAYS, "CentralManager = %s\n", current_cm.data());
  cm_file_dir = localText("LOG");
  remove_cm_rec(cm_file_dir.data());
  const int64_t now = Clock::current()->wall_s();
  const string me = localName();
  cm_role = 0;
  is_primary_cm = 0;
  if (n > 0 && Machine::nameCompare(me.data(), cms[0].data()) == 0) {
    cm_role |= CM_ROLE_PRIMARY;
    cm_state = CM_ACTING;
    cm_state_time = now;
    is_primary_cm = 1;
    dprintfx(D_FULLDEBUG, "Primary CM machine is %s\n", cms[0].data());
  } else {
    // Index 0 was ruled out by the test above, so a match here is at 1 or later and the primary
    // never gets the alternate bit as well.
    for (int i = 0; i < n; ++i) {
      if (Machine::nameCompare(me.data(), cms[i].data()) != 0) continue;
      cm_role |= CM_ROLE_ALTERNATE;
      dprintfx(D_FULLDEBUG, "%s is an alternate CM machine \n", cms[i].data());
      break;
    }
  }
  // An alternate must be able to run the negotiator if it takes over, so that daemon is validated
  // now rather than at the takeover.
  if (cm_role & CM_ROLE_ALTERNATE) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(CM);
    const int valid = d->validate();
    // A copy of the name, so the second log line does not need the daemon after its reference has
    // been released.
    string name = d->name();
    dprintfx(D_LOCKING, "%s : %s reference count incremented to %d\n", fn, name.data(), d->get_ref(fn));
    dprintfx(D_LOCKING, "%s : %s reference count decremented to %d\n", fn, name.data(), d->rel_ref(fn));
    if (valid < 0) {
      dprintfx(D_ALWAYS, "%s is unable to serve as alternate central manager\n", me.data());
      OndixErrorLog(0xEF583C1A, kSource, __LINE__, kRevision,
                    "%s is unable to serve as alternate Central Manager", me.data());
      mail_to_admin("Zorqen Problem\n", "Machine is unable to serve as an alternate central manager", 5);
      // Takes back the alternate role and leaves cm_state at CM_NONE. The machine still gets its
      // entry in cmr_list below, so being listed does not by itself mean it can take over.
      cm_role &= ~CM_ROLE_ALTERNATE;
    } else {
      cm_state = CM_STANDBY;
      cm_state_time = now;
    }
  }
  free_cmr_list();
  cmr_count = n;
  cmr_list.resize(n);
  for (int i = 0; i < n; ++i) {
    cmr_list[i].name = cms[i];
    cmr_list[i].alive = 1;
    // Each entry counts as heard from now. Left at the field's default of 0, it would look silent
    // for the whole of the clock's count and be overdue at the first check.
    cmr_list[i].last_heartbeat = now;
    // A machine that is not listed keeps index 0, the same as the primary, so cm_role has to be
    // asked before the index means anything.
    if (Machine::nameCompare(me.data(), cms[i].data()) == 0) my_cmr_index = i;
    dprintfx(D_FULLDEBUG, "Adding machine %s to cmr_list\n", cms[i].data());
  }
}

const string& Master::commDirectory() {
  // Held during the check, so threads asking at the same time wait for one result instead of each
  // testing the directory and mailing the administrators.
  std::unique_lock<std::mutex> lk(comm_m_);
  if (comm_checked_) return comm_dir_;
  string dir = localText("COMM");
  int err = 0;
  bool ok = dir.length() > 0;
  // An empty COMM never reaches zq_accessx, so errno would be stale; ENOENT gives the message
  // below a fitting reason.
  if (!ok) err = ENOENT;
  for (int mode : {ZQ_ACCESS_EXISTS, ZQ_ACCESS_READ, ZQ_ACCESS_WRITE, ZQ_ACCESS_EXECUTE}) {
    if (!ok) break;
    if (zq_accessx(dir.data(), mode, ZQ_ACCESS_ALL) == -1) {
      // Saved at once, and the loop ends at the first refusal, so the report names the error of
      // the first test that failed.
      err = errno;
      ok = false;
    }
  }
  if (ok) {
    comm_dir_ = dir;
    // Set on success alone; a failed check is not remembered and would be made again by the next
    // caller.
    comm_checked_ = true;
    return comm_dir_;
  }
  const string host = localName();
  string subject, line, text;
  dprintfToBuf(subject, 0x82, 20, 32, "Zorqen Problem\n");
  dprintfToBuf(line, 3,
               "Access is not permitted for all users to the communication directory %s specified "
               "by the COMM configuration keyword. errno=%d [%s]\n",
               dir.data(), err, strerror(err));
  dprintfx(D_ALWAYS, "%s", line.data());
  // Every line is both logged and added to the mail text, so the log holds the same explanation
  // even if no mail gets out.
  text += line;
  text += "\n";
  dprintfToBuf(line, 3,
               "Zorqen daemons cannot run on %s with this communication directory access "
               "problem.\n",
               host.data());
  dprintfx(D_ALWAYS, "%s", line.data());
  text += line;
  text += "\n";
  dprintfToBuf(line, 3, "The \"COMM\" keyword in the configuration file must be changed on %s\n",
               host.data());
  dprintfx(D_ALWAYS, "%s", line.data());
  text += line;
  dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
  mail_to_admin(subject.data(), text.data(), 0);
  // Released before exit, which carries out the shutdown on this thread; any other caller of
  // commDirectory would otherwise stay blocked until the process ended.
  lk.unlock();
  exit(1);
  return comm_dir_;
}

void Master::init_environ() {
  dprintfx(D_FULLDEBUG, "Entering Master::init_environ\n");
  size_t n = 0;
  while (environ && environ[n]) ++n;
  // The array lives as long as the process: the daemons and programs inherit it.
  char** env = new char*[n + 2];
  bool path = false;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (strncmp(environ[i], "PATH", 4) == 0) {
      env[k++] = strdup(environ[i]);
      path = true;
    } else {
      env[k++] = environ[i];
    }
  }
  // Added when no PATH entry was copied above, so that the daemons and programs started later have
  // a search path.
  if (!path) env[k++] = strdup(kDefaultPath);
  env[k] = nullptr;
  environ = env;
  dprintfx(D_FULLDEBUG, "New environment\n");
  for (size_t i = 0; i < k; ++i) dprintfx(D_FULLDEBUG, "%s\n", env[i]);
  dprintfx(D_FULLDEBUG, "Leaving Master::init_environ\n");
}

void Master::run_zorqrc() {
  string userid =
      ZqConfig::this_cluster ? ZqConfig::this_cluster->get_text("ZORQ_USERID", "zorq") : string("zorq");
  ZqUserInfo user;
  if (zq_lookup_user(userid.data(), user) != 0 || user.home.length() == 0) return;
  string path = user.home;
  path += "/.zqrc";
  struct stat st;
  // A missing file is normal and passes without a message; the reasons logged below are for a file
  // that exists but is refused.
  if (lstat(path.data(), &st) != 0) return;
  string why;
  if (!trustedStartupFile(path, user.uid, why)) {
    dprintfx(D_ALWAYS, "%s is not run: %s.\n", path.data(), why.data());
    return;
  }
  // Run as the administrative user, not as root.
  StartupFileProcess p;
  // When the administrative user is root itself there is nothing to switch to, and the credentials
  // are left as they are.
  if (user.uid != 0) p.set_credentials(user.uid, user.gid, user.name.data());
  if (p.spawnl(nullptr, -1, nullptr, path.data(), path.data(), nullptr) < 0) {
    const int err = errno;
    dprintfx(D_ALWAYS, "%s cannot be run: %s.\n", path.data(), strerror(err));
    return;
  }
  // The configuration goes on once the file has finished, so a start-up file that hangs holds up
  // init_params and the steps after it.
  p.wait_for_child();
}
