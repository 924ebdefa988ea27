#pragma once
// The daemon control tool's side of the control request (71): it loads the configuration,
// checks the caller as a courtesy (the receiving daemon decides from the proven sender), and
// sends a CtlParms record to the master (daemon 3) or the job queue daemon (daemon 1) of a
// machine, reading back the one integer they answer.
#include "lib/model/AdminParms.h"
#include "lib/util/String.h"

class ControlCommand {
 public:
  enum { DAEMON_SCHEDD = 1, DAEMON_MASTER = 3 };
  // The error code after a refusal: the receiver did not take the caller as an administrator.
  enum { ERR_NOT_ADMINISTRATOR = -3 };

  // Loads the configuration; throws ZqError* when it cannot be read.
  explicit ControlCommand(const char* program);

  // 0 allowed; -1 no configuration data; -2 no administrator list; -3 the caller is not an
  // administrator; -8 the master program (MASTER) is not there.
  int verifyConfig();
  // The classes of parms' words against the class stanzas of the configuration: 1 when every
  // one is a class, 0 when one is not (named in a message); -1 without words.
  int verifyClasses(const CtlParms& parms, int mode, char** hosts);
  // Sends parms to daemon on host and reads the answer. 0 when no answer came; otherwise 1,
  // errorCode 0 when the receiver took the request, ERR_NOT_ADMINISTRATOR when it refused the
  // caller, -1 for any other answer.
  int sendTransaction(CtlParms& parms, int daemon, const char* host);

  int errorCode = 0;
  string masterProgram;

 private:
  string program_;
};
