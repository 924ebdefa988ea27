// The command runner: tools run as argument vectors without a shell, their output read by the
// main loop into the message area, the submit tool's error output also into the submit error
// window; and the reaping of exited children.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <Xm/Form.h>
#include <Xm/List.h>
#include <Xm/Text.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "zorq_monitor/JobCommands.h"
#include "zorq_monitor/Monitor.h"

namespace {

struct Run {
  XwCompletion* completion = nullptr;
  bool submit = false;
  std::vector<std::string> err_chunks;  // this run's own, at most ten
  int open_pipes = 0;
};

void fire_completion(XtPointer data, XtIntervalId*) {
  auto* c = static_cast<XwCompletion*>(data);
  c->done(c);
}

void end_pipe(Run* run, int fd, XtInputId* id) {
  XtRemoveInput(*id);
  close(fd);
  if (--run->open_pipes == 0) delete run;
}

void output_cb(XtPointer data, int* fd, XtInputId* id) {
  auto* run = static_cast<Run*>(data);
  char buf[8192];
  const ssize_t n = read(*fd, buf, sizeof buf);
  if (n > 0) {
    xw_message_text(std::string(buf, static_cast<size_t>(n)));
    return;
  }
  if (n < 0 && errno == EINTR) return;
  XwCompletion* c = run->completion;
  run->completion = nullptr;
  end_pipe(run, *fd, id);
  // Called from the loop once the current callbacks are done, exactly once.
  if (c) XtAppAddTimeOut(AppContext, 0, fire_completion, c);
}

void error_cb(XtPointer data, int* fd, XtInputId* id) {
  auto* run = static_cast<Run*>(data);
  char buf[8192];
  const ssize_t n = read(*fd, buf, sizeof buf);
  if (n > 0) {
    std::string chunk(buf, static_cast<size_t>(n));
    xw_message_text(chunk);
    if (run->submit && run->err_chunks.size() < 10) run->err_chunks.push_back(chunk);
    return;
  }
  if (n < 0 && errno == EINTR) return;
  if (run->submit && !run->err_chunks.empty()) tkErrStringsPopup(run->err_chunks, 0);
  end_pipe(run, *fd, id);
}

int reap_pipe[2] = {-1, -1};

void sigChldHandler(int) {
  const int saved = errno;
  const char b = 0;
  ssize_t w = write(reap_pipe[1], &b, 1);
  (void)w;
  errno = saved;
}

void reap_cb(XtPointer, int* fd, XtInputId*) {
  char buf[256];
  while (read(*fd, buf, sizeof buf) > 0) {
  }
  // Signals coalesce: every exited child is reaped, however many arrived.
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
    xzorq_dprintf(XD_FULLDEBUG, "%s: Child with pid %d exited with status %d\n", "sigChldHandler",
                  static_cast<int>(pid), status);
}

}  // namespace

namespace {
// false when the tool could not be started (the completion then never runs).
bool run_tool(const std::vector<std::string>& command, XwCompletion* completion, int out_fd);
}  // namespace

void install_child_reaper() {
  if (pipe2(reap_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa{};
  if (sigaction(SIGCHLD, nullptr, &sa) != 0)
    xzorq_dprintf(XD_FULLDEBUG, "%s: sigaction() failed when getting current status for SIGCHLD\n",
                  "startup");
  sa.sa_handler = sigChldHandler;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGCHLD);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGCHLD, &sa, nullptr) != 0)
    xzorq_dprintf(XD_FULLDEBUG, "%s: sigaction() failed when setting handler for SIGCHLD\n",
                  "startup");
  XtAppAddInput(AppContext, reap_pipe[0], reinterpret_cast<XtPointer>(XtInputReadMask), reap_cb,
                nullptr);
}

bool tkSystem(const std::vector<std::string>& command, XwCompletion* completion) {
  return run_tool(command, completion, -1);
}

void tkSystemTo(const std::vector<std::string>& command, int out_fd) { run_tool(command, nullptr, out_fd); }

namespace {
bool run_tool(const std::vector<std::string>& command, XwCompletion* completion, int out_fd) {
  const std::string text = joined_words(command);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    xzorq_dprintf(0x81, 33, 117, "2539-001 Could not open input file (/dev/null) for pipe input.\n");
    xzorq_dprintf(0x81, 33, 118, "2539-002 %s was not executed.\n", text.c_str());
    return false;
  }
  int out[2] = {-1, -1}, err[2];
  if (out_fd < 0 && pipe2(out, O_CLOEXEC) != 0) {
    xzorq_dprintf(0x81, 33, 119, "2539-003 Could not create stdout pipe from %s, errno = %d\n",
                  text.c_str(), errno);
    xzorq_dprintf(0x81, 33, 118, "2539-002 %s was not executed.\n", text.c_str());
    close(null);
    return false;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    xzorq_dprintf(0x81, 33, 120, "2539-004 Could not create stderr pipe from %s, errno = %d\n",
                  text.c_str(), errno);
    xzorq_dprintf(0x81, 33, 118, "2539-002 %s was not executed.\n", text.c_str());
    close(null);
    if (out[0] >= 0) close(out[0]), close(out[1]);
    return false;
  }
  const pid_t pid = xzorq::spawn_vector(command, null, out_fd >= 0 ? out_fd : out[1], err[1]);
  const int e = errno;
  close(null);
  if (out[1] >= 0) close(out[1]);
  close(err[1]);
  if (pid < 0) {
    xzorq_dprintf(0x81, 33, 121, "2539-005 Could not fork process for %s, errno = %d\n",
                  text.c_str(), e);
    if (out[0] >= 0) close(out[0]);
    close(err[0]);
    return false;
  }
  auto* run = new Run;
  run->completion = completion;
  run->open_pipes = out[0] >= 0 ? 2 : 1;
  const std::string prog = command.empty() ? "" : command[0].substr(command[0].rfind('/') + 1);
  run->submit = prog.rfind("zqsubmit", 0) == 0;
  if (out[0] >= 0) XtAppAddInput(AppContext, out[0], reinterpret_cast<XtPointer>(XtInputReadMask), output_cb, run);
  XtAppAddInput(AppContext, err[0], reinterpret_cast<XtPointer>(XtInputReadMask), error_cb, run);
  return true;
}
}  // namespace

namespace {
Widget make_text_window(const char* name, Widget* cell, Widget* text_cell) {
  static const XwActionItem Detail_Actions[] = {{"Close", 1, nullptr, nullptr, 0}};
  if (*cell == nullptr) {
    *cell = tkBuildShell(name, [](Widget w, XtPointer, XtPointer) { XtPopdown(tkTopShell(w)); });
    Widget work = tkCreate_Custom_Dialogue(*cell, name, Detail_Actions, 1, false);
    *text_cell = tkReadOnlyText(work, 20, 80);
    XtVaSetValues(XtParent(*text_cell), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
                  XmATTACH_FORM, nullptr);
    XtManageChild(*text_cell);
    XtManageChild(work);
  }
  return *text_cell;
}
Widget details_window, details_text, errdetails_window, errdetails_text;

void show(Widget shell, Widget text, const std::vector<std::string>& lines, int help) {
  XtRemoveAllCallbacks(text, XmNhelpCallback);
  if (help >= 0) XtAddCallback(text, XmNhelpCallback, tkHelp, reinterpret_cast<XtPointer>(static_cast<long>(help)));
  tkTextRefresh(text, lines);
  XtPopup(shell, XtGrabNone);
}
}  // namespace

namespace {
// One running user-defined command: its output chunks, shown together at its end.
struct PopenRun {
  std::vector<std::string> chunks;
};

void destroy_shell_cb(Widget w, XtPointer, XtPointer) { XtDestroyWidget(tkTopShell(w)); }

void popen_output_cb(XtPointer data, int* fd, XtInputId* id) {
  auto* run = static_cast<PopenRun*>(data);
  char buf[8192];
  const ssize_t n = read(*fd, buf, sizeof buf);
  if (n > 0) {
    run->chunks.emplace_back(buf, static_cast<size_t>(n));
    return;
  }
  if (n < 0 && errno == EINTR) return;
  const int f = *fd;
  XtRemoveInput(*id);
  close(f);
  if (!run->chunks.empty()) tkPopenStringsPopup(run->chunks, 0);
  delete run;
}
}  // namespace

void tkPopen(const std::string& command, bool with_errors) {
  // The site's own command line from its resources: the command interpreter is the point.
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2];
  if (null < 0 || pipe2(out, O_CLOEXEC) != 0) {
    xzorq_dprintf(0x81, 33, 118, "2539-002 %s was not executed.\n", command.c_str());
    if (null >= 0) close(null);
    return;
  }
  const pid_t pid =
      xzorq::spawn_vector({"/bin/sh", "-c", command}, null, out[1], with_errors ? out[1] : 2);
  const int e = errno;
  close(null);
  close(out[1]);
  if (pid < 0) {
    xzorq_dprintf(0x81, 33, 121, "2539-005 Could not fork process for %s, errno = %d\n",
                  command.c_str(), e);
    close(out[0]);
    return;
  }
  XtAppAddInput(AppContext, out[0], reinterpret_cast<XtPointer>(XtInputReadMask), popen_output_cb,
                new PopenRun);
}

void tkPopenStringsPopup(const std::vector<std::string>& lines, int help) {
  // A window of its own per command, destroyed when closed.
  static const XwActionItem User_Actions[] = {{"Close", 1, destroy_shell_cb, nullptr, 0}};
  Widget shell = tkBuildShell("details", destroy_shell_cb);
  Widget work = tkCreate_Custom_Dialogue(shell, "details", User_Actions, 1, false);
  Widget text = tkReadOnlyText(work, 20, 80);
  XtVaSetValues(XtParent(text), XmNtopAttachment, XmATTACH_FORM, XmNbottomAttachment,
                XmATTACH_FORM, nullptr);
  XtManageChild(text);
  XtManageChild(work);
  show(shell, text, lines, help);
}

void tkStringsPopup(const std::vector<std::string>& lines, int help) {
  Widget t = make_text_window("details", &details_window, &details_text);
  show(details_window, t, lines, help);
}

void tkErrStringsPopup(const std::vector<std::string>& lines, int help) {
  Widget t = make_text_window("errdetails", &errdetails_window, &errdetails_text);
  show(errdetails_window, t, lines, help);
}

namespace {
// A text as one shell word: in single quotes, a quote inside written as '\''.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void user_defined(bool is_job, int n) {
  if (n < 1 || n > 10) return;
  const char* command = is_job ? app_data.userJob_Option_command[n - 1]
                               : app_data.userMachine_Option_command[n - 1];
  const bool parameter = is_job ? app_data.userJob_Option_parameter[n - 1]
                                : app_data.userMachine_Option_parameter[n - 1];
  const char* output_value = is_job ? app_data.userJob_Option_output[n - 1]
                                    : app_data.userMachine_Option_output[n - 1];
  // Unset or empty: as "stdout", for both panels.
  const std::string output = output_value ? output_value : "";
  std::string line = command ? command : "";
  if (parameter) {
    // Steps by their records' ids (a line's first word may be cut short), machines by name.
    bool any = false;
    const std::vector<std::string> names =
        is_job ? selected_step_ids(any) : tkSelectedNames(machine_status);
    if (!is_job) any = !names.empty();
    if (any && names.empty()) return;  // each line without its record was reported
    if (names.empty()) {
      if (is_job)
        xzorq_dprintf(0x81, 33, 108, "No job is selected.\n");
      else
        xzorq_dprintf(0x81, 33, 109, "No machine is selected.\n");
      return;
    }
    for (const std::string& name : names) {
      line += ' ';
      line += shell_word(name);
    }
  }
  xzorq_dprintf(0x100000, "The command to be called is %s\n", line.c_str());
  if (output == "window") {
    tkPopen(line, true);
    return;
  }
  // The shell itself sends the output away, so that a file it cannot create is its error.
  std::string run = line;
  if (output == "none")
    run = "exec >/dev/null; " + line;
  else if (!output.empty() && output != "stdout")
    run = "exec >" + shell_word(output) + "; " + line;
  tkSystem({"/bin/sh", "-c", run}, nullptr);
}
}  // namespace

void UserJobDefined(Widget, XtPointer n, XtPointer) {
  user_defined(true, static_cast<int>(reinterpret_cast<long>(n)));
}
void UserMachineDefined(Widget, XtPointer n, XtPointer) {
  user_defined(false, static_cast<int>(reinterpret_cast<long>(n)));
}

std::string joined_words(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

std::vector<std::string> tkCapture(const std::vector<std::string>& command, CaptureErrors errors) {
  std::vector<std::string> out;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  int p[2];
  if (null < 0 || pipe2(p, O_CLOEXEC) != 0) {
    if (null >= 0) close(null);
    return out;
  }
  // Error output merged into the capture shares its pipe, so the tool never blocks on a
  // second one that nobody reads.
  const int err = errors == ERRORS_CAPTURED ? p[1] : errors == ERRORS_DISCARDED ? null : 2;
  const pid_t pid = xzorq::spawn_vector(command, null, p[1], err, nullptr, true);
  close(null);
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return out;
  }
  // The loop waits meanwhile, for a bounded time: a capture is a short query whose answer
  // the window shows. A tool that takes longer is ended and counts as having printed nothing.
  const long limit_ms = app_data.captureTimeout > 0 ? app_data.captureTimeout : 30000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  auto left_ms = [&] {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
               .count()));
  };
  size_t kept = 0;
  bool cut = false, timed_out = false;
  char buf[8192];
  for (;;) {
    pollfd pfd{p[0], POLLIN, 0};
    const int r = poll(&pfd, 1, left_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the bound the rest is read and dropped, so that the tool can finish.
    const size_t take = std::min(static_cast<size_t>(n), kCaptureMaxBytes - kept);
    if (take > 0) out.emplace_back(buf, take);
    kept += take;
    if (take < static_cast<size_t>(n)) cut = true;
  }
  close(p[0]);
  int status = 0;
  if (timed_out) kill(-pid, SIGKILL);
  for (;;) {
    const pid_t w = waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w != 0) continue;
    // The output ended but the tool goes on: it has the rest of the time.
    if (left_ms() == 0) {
      timed_out = true;
      kill(-pid, SIGKILL);
    } else {
      poll(nullptr, 0, 10);
    }
  }
  if (timed_out) {
    xzorq_dprintf(0x100000, "%s did not end within %ld ms and was stopped.\n", joined_words(command).c_str(), limit_ms);
    out.clear();
  } else if (cut) {
    out.push_back(xzorq::format("\n(The output was cut after %zu bytes.)\n", kCaptureMaxBytes));
  }
  return out;
}
