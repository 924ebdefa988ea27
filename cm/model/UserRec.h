#pragma once
// The negotiator's record of one user: an owner record with the favoured flag. Lives in the
// user path from first use to the end of the daemon.
#include "cm/model/OwnerRec.h"

class AuxClassRec;
class ClassRec;

class UserRec : public OwnerRec {
 public:
  enum { FAVORED = 0x1 };
  // Takes the limits from the user's stanza, else the "default" one; check valid().
  explicit UserRec(const char* name);
  // The user's record within the class, made on first use (ordered by user priority).
  AuxClassRec* get_uclass(ClassRec* c);

  int flags = 0;
};
