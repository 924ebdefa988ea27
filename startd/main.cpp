// The execute-node daemon program: one daemon object, run by the frame until it shuts down.
// With the single argument -v it prints its version line and exits.
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "startd/Startd.h"

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "-v") == 0) {
    struct utsname u{};
    uname(&u);
    printf("%-16s %s  %s  %s  %s  %d\n", "Zorq_startd", "1.1.0.0", "0", __DATE__, u.release,
           static_cast<int>(Startd::VERSION));
    return 0;
  }
  Startd* daemon = new Startd;
  int status = daemon->main(argc, argv);
  delete daemon;
  return status;
}
