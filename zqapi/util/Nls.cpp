/*
 * Counts the bytes outside ASCII in a command's arguments and, on request, prints a refusal.
 */
#include "zqapi/util/Nls.h"

#include "zqapi/log/Debug.h"

int nls_verify_string(const char*, const char* text) {
  if (!text) return 0;
  int count = 0;
  // Bytes are counted, so a two-byte UTF-8 letter adds 2. The unsigned type keeps bytes above 0x7F
  // from comparing as negative.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
    if (*p > 0x7F) count++;
  return count;
}

int NLS_CommandLineCheck(int argc, char** argv, const char* prog) {
  if (!argv) return 0;
  for (int i = 0; i < argc; i++) {
    int rc = nls_verify_string(prog, argv[i]);
    if (rc) return rc;
  }
  return 0;
}

int NLS_CommandLineRefuse(int argc, char** argv, const char* prog) {
  int rc = NLS_CommandLineCheck(argc, argv, prog);
  if (rc)
    dprintfx(0x83, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII "
             "character set. Exiting.\n",
             prog);
  return rc;
}
