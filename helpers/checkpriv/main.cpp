// zqcheckpriv directory input output error: run by the starter as the job owner; the exit
// status tells which of the step's standard files the owner cannot open.
#include <cstring>

#include "helpers/checkpriv/CheckPriv.h"
#include "zqapi/log/Debug.h"
#include "zqapi/util/Version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Only the whole word: a file named "-vout" is checked like any other.
    if (strcmp(argv[i], "-v") == 0) {
      print_version_line("zqcheckpriv");
      return 0;
    }
  }
  if (argc < 5) {
    // The starter always passes four names; anything else is no check it asked for.
    dprintfx(3, "Usage: zqcheckpriv directory input output error\n");
    return 1;
  }
  return checkpriv::checkStdio(argv[1], argv[2], argv[3], argv[4]);
}
