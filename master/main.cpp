// The master program: unless its first argument is -f it forks, and the parent waits until
// the child has run its start-up checks (the child then ends it) or has ended.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "master/Master.h"
#include "zqapi/log/Debug.h"

int main(int argc, char** argv) {
  quietmode = 0;
  if (argc > 1 && argv[1] && strncmp(argv[1], "-f", 2) == 0) Master::background = 0;
  if (Master::background == 1 && getppid() != 0) {
    Master::waiting_parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
      dprintfx(0x81, 28, 103, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n",
               argv[0], errno);
      return 1;
    }
    if (child > 0) {
      int status;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return 0;
    }
  }
  Master* master = new Master;
  int rc = master->main(argc, argv);
  fflush(nullptr);
  // Daemon threads may still hold the object: the process ends without destroying it.
  _exit(rc);
}
