#pragma once
// The negotiator's debugging dumps ("/tmp/CM.ZqStep", "/tmp/CM.ZqReservation"), written when
// the configuration asks for them. They live in a directory every user can write to, so they
// are opened without following a link, created with mode 0600, and refused when the file
// exists and belongs to another user or is not a regular file.
#include <cstdio>

// The dump opened for writing (emptied), or null with the reason logged (D_ALWAYS).
FILE* open_debug_dump(const char* path);

// Dumps of the negotiator's reservations and steps; each writes only while the debugging
// dumps are on (setDebugDumps, from the configuration).
void setDebugDumps(int on);
int debugDumps();
void print_cmReservation(const char* path);
void print_cmStep(const char* path);
