// zqacctval user group account allowed...: exit status 0 when the account is one of the
// allowed accounts (exact comparison), 255 otherwise.
#include <cstring>

#include "zqapi/util/Version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Only the whole word: an account that merely begins with "-v" is checked like any other.
    if (strcmp(argv[i], "-v") == 0) {
      print_version_line("zqacctval");
      return 0;
    }
  }
  for (int i = 4; i < argc; ++i)
    if (strcmp(argv[3], argv[i]) == 0) return 0;
  return 255;
}
