#pragma once
// zqq's short usage (-?, and after a refused command line) and extended help (-H), printed
// through the default printer from catalogued pieces.

// Prints the short usage; returns when status is 0, else ends the tool with 1.
void usage(int status);
// Prints the short usage and the extended help, then ends the tool with 0.
[[noreturn]] void extended_usage();
