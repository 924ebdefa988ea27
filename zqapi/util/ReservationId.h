#pragma once
// Reservation identifiers: "host.rid.r", the host being the job queue daemon's machine that
// took the reservation and rid its number; one occurrence of a recurring reservation adds
// ".oid" ("host.12.r.3"). Users may leave out the host and the "r": "[host.]rid[.r[.oid]]".
#include "lib/util/String.h"

// Forms answered by parseReservationIdType.
enum {
  RID_WITH_HOST = 1,   // host.rid or host.rid.r
  RID_NO_HOST = 2,     // rid or rid.r
  RID_OCCURRENCE = 3,  // [host.]rid.r.oid
  RID_INVALID = 4,     // no id, or not of the form above
};

int parseReservationIdType(const char* id);
// Completes id in place to "host.rid.r" (the occurrence part, when given, is kept): a missing
// host becomes the local official host name, a given one the cluster's canonical form.
// *oid receives the occurrence number, -1 when none. Returns 0, or -1 for an invalid id
// (id unchanged).
int formFullRid(string& id, int* oid = nullptr);
// The id without its occurrence part ("host.12.r.3" -> "host.12.r"); occurrence receives the
// number, -1 when the id names none.
string cut_occurrence_id(const string& id);
string cut_occurrence_id(const string& id, int& occurrence);
string cut_occurrence_id(const string& id, int* occurrence);
// Shortens an id in place to at most width characters (0: no limit): first the host loses its
// domain, then the host is cut with "-" as its last kept character; an id that still does
// not fit is cut as a whole, ending in "-".
char* trunc_reservation_id(char* id, int width);
string& trunc_reservation_id(string& id, int width);
