// The main window's own entries: refreshing both lists, the automatic refresh timers, the
// host overrides of the debug menu, Restart and the reservation window.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zorq_monitor/Monitor.h"

int Job_Refresh_Timeout = 0, Host_Refresh_Timeout = 0;

namespace {

// The longest period a timer takes: its milliseconds must fit the toolkit's interval.
constexpr long kMaxPeriod = 2147483L;

XtIntervalId job_timer = 0, host_timer = 0;
bool job_armed = false, host_armed = false;

void job_timeout(XtPointer ms, XtIntervalId*);
void host_timeout(XtPointer ms, XtIntervalId*);

void arm(bool job, long seconds) {
  const unsigned long ms = static_cast<unsigned long>(seconds) * 1000UL;
  XtPointer data = reinterpret_cast<XtPointer>(ms);
  if (job) {
    job_timer = XtAppAddTimeOut(AppContext, ms, job_timeout, data);
    job_armed = true;
  } else {
    host_timer = XtAppAddTimeOut(AppContext, ms, host_timeout, data);
    host_armed = true;
  }
}

void disarm(bool job) {
  if (job && job_armed) XtRemoveTimeOut(job_timer);
  if (!job && host_armed) XtRemoveTimeOut(host_timer);
  (job ? job_armed : host_armed) = false;
}

void job_timeout(XtPointer ms, XtIntervalId*) {
  job_armed = false;
  JobRefresh(nullptr, nullptr, nullptr);
  // A refresh may have set a new period meanwhile: that one's timer stands.
  if (!job_armed) arm(true, static_cast<long>(reinterpret_cast<unsigned long>(ms) / 1000));
}

void host_timeout(XtPointer ms, XtIntervalId*) {
  host_armed = false;
  HostRefresh(nullptr, nullptr, nullptr);
  if (!host_armed) arm(false, static_cast<long>(reinterpret_cast<unsigned long>(ms) / 1000));
}

void set_refresh(bool job, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long seconds = strtol(text.c_str(), &end, 10);
  if (errno == ERANGE || seconds > kMaxPeriod) seconds = kMaxPeriod;
  if (seconds < 0) seconds = 0;
  disarm(job);
  int& period = job ? Job_Refresh_Timeout : Host_Refresh_Timeout;
  if (seconds == 0) {
    if (job)
      xzorq_dprintf(0x81, 33, 4, "Cancelling Automatic Job Status Refresh\n");
    else
      xzorq_dprintf(0x81, 33, 7, "Cancelling Automatic Host Status Refresh\n");
    period = 0;
    return;
  }
  if (seconds < 60 && !(DebugFlags & kGuiDebug)) {
    xzorq_dprintf(0x81, 33, 5, "Automatic refresh is set to the minimum timeout value, 60 seconds.\n");
    seconds = 60;
  }
  if (job)
    xzorq_dprintf(0x81, 33, 6, "Setting Job Status timeout to %d seconds\n", static_cast<int>(seconds));
  else
    xzorq_dprintf(0x81, 33, 8, "Setting Host Status timeout to %d seconds\n", static_cast<int>(seconds));
  period = static_cast<int>(seconds);
  if (!job && config_info.dce_enabled && !config_info.is_admin)
    xzorq_dprintf(0x81, 33, 278,
                  "DCE principal %1$s is not a member of DCE group %2$s. Administrative options "
                  "will be disabled.\n",
                  "", "");
  arm(job, seconds);
}

void prompt_host(int number, std::string& cell, PromptHandler handler) {
  tkPrompt(toplevel, number, cell.c_str(), handler, nullptr, nullptr, nullptr, 80);
}

}  // namespace

void set_job_refresh(const std::string& text) { set_refresh(true, text); }
void set_host_refresh(const std::string& text) { set_refresh(false, text); }

void Main_Init_Refresh_Times(int job_seconds, int host_seconds) {
  if (job_seconds > 0) set_job_refresh(std::to_string(job_seconds));
  if (host_seconds > 0) set_host_refresh(std::to_string(host_seconds));
}

void MainRefresh(Widget, XtPointer, XtPointer) {
  JobRefresh(nullptr, nullptr, nullptr);
  HostRefresh(nullptr, nullptr, nullptr);
}

void MainAutoJob(Widget, XtPointer, XtPointer) {
  const std::string now = std::to_string(Job_Refresh_Timeout);
  tkPrompt(toplevel, 65, now.c_str(), set_job_refresh, tkDgto, nullptr,
           cat_text(34, 41, "Set Auto Refresh: Jobs"), 83);
}

void MainAutoHost(Widget, XtPointer, XtPointer) {
  const std::string now = std::to_string(Host_Refresh_Timeout);
  tkPrompt(toplevel, 66, now.c_str(), set_host_refresh, tkDgto, nullptr,
           cat_text(34, 42, "Set Auto Refresh: Machines"), 84);
}

void MainDebugQueryHost(Widget, XtPointer, XtPointer) {
  prompt_host(68, Query_Host, [](const std::string& t) {
    Query_Host = t;
    // The list comes from that host's job queue daemon at once.
    JobRefresh(nullptr, nullptr, nullptr);
  });
}
void MainDebugRemoveHost(Widget, XtPointer, XtPointer) {
  prompt_host(69, Remove_Host, [](const std::string& t) { Remove_Host = t; });
}
void MainDebugHoldHost(Widget, XtPointer, XtPointer) {
  prompt_host(70, Hold_Host, [](const std::string& t) { Hold_Host = t; });
}
void MainDebugOverrideHost(Widget, XtPointer, XtPointer) {
  prompt_host(71, Override_Host, [](const std::string& t) { Override_Host = t; });
}

void MainRestart(Widget, XtPointer, XtPointer) {
  // The program's own file, with "-debug" as its one argument: no shell reads a command text.
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    xzorq_dprintf(0x81, "MainRestart: cannot find the program's own file, errno = %d\n", errno);
    return;
  }
  self[n] = '\0';
  // The new program opens the hook under the same name.
  close_test_hook();
  const pid_t pid = xzorq::spawn_vector({self, "-debug"}, 0, 1, 2, nullptr, true);
  if (pid < 0) {
    xzorq_dprintf(0x81, "MainRestart: fork failed, errno = %d\n", errno);
    return;
  }
  exit(0);
}

void MainReserv(Widget, XtPointer, XtPointer) {
  if (java_loc.empty()) {
    xzorq_dprintf(0x81, "Cannot start Reservations window because java was not found.\n");
    return;
  }
  const char* old = getenv("CLASSPATH");
  std::string classpath = "CLASSPATH=/opt/velkorzq/Zorq/full/lib/zqres.jar";
  if (old && *old) classpath += std::string(":") + old;
  // Only the child's environment changes: the tools this window runs later keep the GUI's.
  const std::vector<std::string> env = {classpath, "JAVA_COMPILER=NONE"};
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  const pid_t pid = xzorq::spawn_vector(
      {java_loc, "zqres.ZQRes", config_info.grallix_enabled ? "1" : "0"}, null, null, 1, &env);
  close(null);
  if (pid < 0) {
    xzorq_dprintf(0x81, "MainReserv: fork failed, errno = %d\n", errno);
    return;
  }
  xzorq_dprintf(0x1, "Starting Reservations Window.\n");
}
