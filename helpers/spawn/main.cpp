// zqspawn / zqspawn.stdio host [-l user] [-n] command args...: run by the tasks of an MPICH
// step in place of a remote shell; has the execute-node daemon of host start the command as
// a task of the step named by ZORQ_STEP_ID and copies what the task's connection delivers to
// standard output. The two programs differ only in their name and the I/O flag they pass.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/trans/MpichSpawn.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Version.h"

#ifndef ZQSPAWN_NAME
#define ZQSPAWN_NAME "zqspawn"
#endif
#ifndef ZQSPAWN_IO_FLAG
#define ZQSPAWN_IO_FLAG 0
#endif

namespace {

constexpr const char* kName = ZQSPAWN_NAME;
constexpr size_t kCommandLimit = 8192;  // bytes of the command text, its end included

void handler(int) { _exit(1); }

void removeArg(int& argc, char** argv, int index) {
  for (int i = index; i < argc; ++i) argv[i] = argv[i + 1];
  --argc;
}

int argumentError() {
  dprintfx(3, "%s: Error processing arguments to %s.  Cannot continue!\n", kName, kName);
  return 255;
}

}  // namespace

int main(int argc, char** argv) {
  set_dprintf_command(kName);
  const bool debug = getenv("ZQSPAWN_DEBUG") != nullptr;
  signal(SIGXCPU, handler);
  signal(SIGXFSZ, handler);
  // Every command given is run: none is skipped for the words it contains.
  if (argc < 2) {
    dprintfx(3, "%s: Error processing arguments to %s.  Cannot continue!\n", kName, kName);
    return 1;
  }
  if (strcmp(argv[1], "-v") == 0) {
    print_version_line(kName);
    return 0;
  }
  if (strncmp(argv[1], "-q", 2) == 0) removeArg(argc, argv, 1);
  if (argc < 2) return argumentError();
  std::string host = argv[1];
  removeArg(argc, argv, 1);
  const char* step_id = getenv("ZORQ_STEP_ID");
  if (step_id == nullptr) {
    dprintfx(3, "%s: ZORQ_STEP_ID is not set! Cannot continue!\n", kName);
    return 255;
  }
  std::string user;
  bool bad_option = false;
  opterr = 0;
  optind = 1;
  for (int c; (c = getopt(argc, argv, "+l:n")) != -1;) {
    if (c == 'l')
      user = optarg;
    else if (c != 'n')
      bad_option = true;
  }
  if (bad_option || optind >= argc) return argumentError();
  std::string command;
  for (int i = optind; i < argc; ++i) {
    command += argv[i];
    command += ' ';
  }
  if (command.size() >= kCommandLimit) {
    dprintfx(3, "%s: The command of %zu bytes is longer than %zu bytes.  Cannot continue!\n",
             kName, command.size(), kCommandLimit - 1);
    return 255;
  }
  if (debug) {
    if (!user.empty()) dprintfx(3, "%s - DEBUG - username: %s\n", kName, user.c_str());
    dprintfx(3, "%s - DEBUG - host: %s \n\tstep_id: %s\n", kName, host.c_str(), step_id);
    dprintfx(3, "%s - DEBUG - COMMAND: %s\n", kName, command.c_str());
  }
  int fd = zq_spawn_mpich_task(host.c_str(), step_id, command.c_str(), ZQSPAWN_IO_FLAG);
  if (debug) dprintfx(3, "%s - DEBUG - The Task is started. The file descriptor is = %d.\n", kName, fd);
  string message;
  switch (fd) {
    case SPAWN_COMMUNICATION_ERROR:
      dprintfToBuf(message, 0x82, 19, 58,
                   "%1$s: 2512-942 A communication error occurred while trying to connect to "
                   "Zorq_startd on %2$s.\n",
                   kName, host.c_str());
      break;
    case SPAWN_ALL_TASKS_STARTED:
      dprintfToBuf(message, 0x82, 19, 59, "%1$s: 2512-943 All tasks have already started on %2$s.\n",
                   kName, host.c_str());
      break;
    case SPAWN_STEP_NOT_FOUND:
      dprintfToBuf(message, 0x82, 19, 60, "%1$s: 2512-944 The step to start was not found on %2$s.\n",
                   kName, host.c_str());
      break;
    case SPAWN_STEP_TERMINATED:
      dprintfToBuf(message, 0x82, 19, 61,
                   "%1$s: 2512-945 The step running on %2$s has already terminated.\n", kName,
                   host.c_str());
      break;
    default:
      break;
  }
  if (message.length() > 0) {
    fputs(message.data(), stdout);
    fflush(stdout);
    zq_spawn_mpich_error(message.data());
  }
  if (fd > 0) {
    char buf[1024];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the relay like the end of the connection.
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = write(1, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          n = -1;
          break;
        }
        off += w;
      }
      if (n < 0) break;
    }
    close(fd);
  }
  if (debug) dprintfx(3, "%s - DEBUG - exiting!\n", kName);
  return 0;
}
