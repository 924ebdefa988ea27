// The virtual interfaces of a step under the checkpoint product: each brought up by the
// product's interface program, run from an argument vector with checked arguments, and
// recorded in the status file before anything else; at the clean-up exactly the recorded
// ones are taken down, also by a recovery starter.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>

#include <cctype>
#include <cstring>
#include <string>

#include "lib/thread/Clock.h"
#include "lib/thread/FileDesc.h"
#include "lib/thread/Process.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StatusMgr.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"

namespace {

const char* cmd() { return dprintf_command(); }

// Falls back to "?" while there is no starter or no local machine yet, so an error text can be
// built at any time.
std::string machineName() {
  return Starter::theStarter && Starter::theStarter->localMachine()
             ? std::string(Starter::theStarter->localMachine()->name().data())
             : std::string("?");
}

// How long the interface program and the take-down may take.
constexpr int64_t IFCFG_MS = 30000;

// inet_pton returns 1 only for a complete dotted-decimal address, so a host name, an empty string
// or trailing text is refused, and null is refused before the call.
bool ipv4(const char* s) {
  in_addr a{};
  return s && inet_pton(AF_INET, s, &a) == 1;
}

// An interface name: letters, digits, '_', '-', '.', and one ':' of an alias; at most 15.
bool interfaceName(const char* s, bool alias) {
  const size_t n = s ? strlen(s) : 0;
  if (n == 0 || n > 15) return false;
  int colons = 0;
  for (size_t i = 0; i < n; ++i) {
    // The cast is needed because isalnum is undefined for a negative char value.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A colon in first place falls through to the character test and is refused. With alias set,
    // "en0:1" passes, while "a:b:c" counts two colons and fails at the return.
    if (c == ':' && alias && i > 0) {
      ++colons;
      continue;
    }
    if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return colons <= 1;
}

ZqError* noInterface(const string& address, ZqError* behind = nullptr) {
  return new ZqError(0x83, 1, behind, 19, 65,
                     "%1$s: 2512-946 Unable to create interface for virtual address %2$s on %3$s.\n",
                     cmd(), address.data(), machineName().c_str());
}

}  // namespace

std::string JobMgr::ifcfgProgram = "/usr/libexec/vesk-ifcfg";
std::string JobMgr::ifconfigProgram = "/sbin/ifconfig";

// The name is assigned only in the last statement, so any throw on the way leaves the caller's
// string as it was.
void JobMgr::createVirtualInterface(const string& physnet, const string& address,
                                    const string& vmask, string& name) {
  dprintfx(D_CKPT, "CKPT: Mount virtual address %s (physnet %s, vmask %s).\n", address.data(),
           physnet.data(), vmask.data());
  // What reaches the program is checked first: an address, a mask, a network name.
  if (!ipv4(address.data()) || !ipv4(vmask.data()) || !interfaceName(physnet.data(), false))
    throw noInterface(address);
  // The lock path is only handed on as the program's last argument; nothing here opens it.
  const char* lock = "/var/lock/yorl_ivp";
  dprintfx(D_CKPT, "CKPT: Invoking \"%s %s %s %s %s\".\n", ifcfgProgram.c_str(), physnet.data(),
           address.data(), vmask.data(), lock);
  // The array borrows the callers' strings and ends with a null pointer, as an argument vector
  // must.
  char* argv[] = {const_cast<char*>(ifcfgProgram.c_str()), const_cast<char*>(physnet.data()),
                  const_cast<char*>(address.data()), const_cast<char*>(vmask.data()),
                  const_cast<char*>(lock), nullptr};
  Process child;
  FileDesc* fds[3] = {nullptr, nullptr, nullptr};
  if (child.open(nullptr, fds, ifcfgProgram.c_str(), argv) != 0) {
    // errno is copied at once, since building the error calls other functions that may change it.
    const int e = errno;
    throw new ZqError(0x83, 1, nullptr, 19, 18,
                      "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n", cmd(),
                      "vesk-ifcfg", static_cast<long>(e), strerror(e));
  }
  // Nothing is sent to the program, so the first descriptor goes now; the other two are needed
  // until output and error text have been read.
  delete fds[0];
  // The output is read up to its end, bounded in time: a program that keeps it open is
  // ended with what it started.
  std::string out;
  int read_error = 0;
  bool timed_out = false;
  // The deadline is fixed once, so a program that prints a little at a time cannot stretch the 30
  // seconds.
  const int64_t deadline = Clock::current()->now_ms() + IFCFG_MS;
  for (;;) {
    const int64_t left = deadline - Clock::current()->now_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {fds[1]->fd(), POLLIN, 0};
    // One wait lasts at most a second, or what is left if that is less, for example 250 ms near
    // the end; then the deadline is tested again.
    const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[8192];
    const ssize_t n = ::read(fds[1]->fd(), buf, sizeof buf);
    dprintfx(D_FULLDEBUG, "%s: Read on stdout pipe returns %d.\n", __func__, static_cast<int>(n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    // Reading goes on past 8192 bytes so that the program does not block on a full pipe, but the
    // surplus is dropped: with 8000 bytes held and 500 read, 192 are added.
    if (out.size() < 8192) out.append(buf, std::min(static_cast<size_t>(n), 8192 - out.size()));
  }
  // Only the first line counts as the name; output that starts with a newline becomes empty and is
  // refused below.
  const size_t nl = out.find('\n');
  if (nl != std::string::npos) out.resize(nl);
  if (!out.empty()) dprintfx(D_CKPT, "CKPT: Read \"%s\" from vesk-ifcfg.\n", out.c_str());
  bool killed = false;
  // The kill comes before the wait, which would otherwise spend up to another 30 seconds on a
  // program known to be late.
  if (timed_out) child.kill(SIGKILL);
  const int status = child.wait_for_child(IFCFG_MS, &killed);
  string err_text;
  // The error text must be fetched before its descriptor is deleted just below.
  if (out.empty() || read_error != 0 || timed_out) Process::reportStdErr(fds[2], "vesk-ifcfg", 0, err_text);
  delete fds[1];
  delete fds[2];
  if (read_error != 0) {
    ZqError* behind = new ZqError(0x83, 1, nullptr, 1, 14,
                                  "%1$s: 2512-020 Internal error: %2$s (file: %3$s line: %4$d).\n",
                                  cmd(), ("Unable to read from child process pipe: errno=" +
                                          std::to_string(read_error)).c_str(), __FILE__, __LINE__);
    throw noInterface(address, behind);
  }
  // The printed name gets the same check as the arguments, with an alias allowed, because the
  // take-down later passes it to another program.
  if (out.empty() || timed_out || !interfaceName(out.c_str(), true)) throw noInterface(address);
  dprintfx(D_CKPT, "CKPT: vesk-ifcfg exited with rc=%d.\n",
           status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  name = string(out.c_str());
}

// Success needs a valid name, a started program, an end in time and exit code 0. A failure is only
// logged, so the caller's loop goes on to the next interface.
void JobMgr::removeVirtualInterface(string& name) {
  // Only a name this step recorded reaches here, and never through a shell.
  bool ok = interfaceName(name.data(), true);
  if (ok) {
    char* argv[] = {const_cast<char*>(ifconfigProgram.c_str()), const_cast<char*>(name.data()),
                    const_cast<char*>("down"), nullptr};
    Process child;
    bool timed_out = false;
    ok = child.spawnv(nullptr, 0, nullptr, ifconfigProgram.c_str(), argv) >= 0;
    const int status = ok ? child.wait_for_child(IFCFG_MS, &timed_out) : -1;
    ok = ok && !timed_out && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (ok)
    dprintfx(D_CKPT, "CKPT: removeVirtualInterface successfully unmounted %s.\n", name.data());
  else
    dprintfx(D_ALWAYS, "CKPT: removeVirtualInterface failed to unmounted %s.\n", name.data());
}

// The saved flag is cleared only after the loop, so an interruption in the middle leaves it set
// for a later clean-up; a second call after a full one returns at the first test.
void JobMgr::unmountVirtualInterfaces() {
  if (!status_mgr_->interfacesMounted) return;
  dprintfx(D_CKPT, "CKPT: This is a drovane job.  Unmount virtual interfaces.\n");
  for (int i = 0; i < status_mgr_->interfaceNames.size(); ++i)
    removeVirtualInterface(status_mgr_->interfaceNames[i]);
  status_mgr_->vipInterfacesUnmounted();
}

void StatusMgr::vipInterfaceMounted(string& name) {
  // The flag is written once, before the first name: two interfaces give one flag record and two
  // name records.
  if (!interfacesMounted) {
    interfacesMounted = 1;
    saveInt(ITEM_INTERFACES_MOUNTED, 1);
  }
  // Without an open status file the name is kept in memory only.
  if (file_) file_->save(ITEM_INTERFACE_NAMES, &name);
  interfaceNames.insert(name);
}

void StatusMgr::vipInterfacesUnmounted() {
  interfacesMounted = 0;
  saveInt(ITEM_INTERFACES_MOUNTED, 0);
}
