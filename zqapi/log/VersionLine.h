#pragma once
// The one version line of every tool and helper: the program name, the release number, the
// build level, the build date, the platform of the build and the protocol version, printed
// on standard output (catalogue set 1, number 1).
//
// The line goes through a printer over standard output that is the default printer only for
// the moment of the print; the previous default printer is put back afterwards.
void zq_print_version_line(const char* program);

// The pieces of the line, as this build fixes them.
const char* zq_release_number();
const char* zq_build_level();
const char* zq_build_date();
const char* zq_build_platform();
