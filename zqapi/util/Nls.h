#pragma once
// Checks that keep texts outside the ASCII character set away from the tools.

// Number of characters of text outside the ASCII set (bytes above 0x7F); 0 for null.
// prog names the caller for its messages.
int nls_verify_string(const char* prog, const char* text);
// Checks argv[0] .. argv[argc - 1] with nls_verify_string; the first nonzero result, else 0.
int NLS_CommandLineCheck(int argc, char** argv, const char* prog);
// NLS_CommandLineCheck, and on a nonzero result the tools' refusal message 2512-297 through
// the default printer. Returns the check's result; the caller then ends with its status.
int NLS_CommandLineRefuse(int argc, char** argv, const char* prog);
