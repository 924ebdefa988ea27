#pragma once
// Names the daemons share: program names and the files of the communication directory.

// The keyboard idle daemon's name under DCE (its program name, kbddName, is in
// zqapi/util/Version.h with the other daemons' names).
extern const char* const kbddName_DCE;
// The execute-node daemon's local datagram socket, in the communication directory: it binds
// it and the keyboard idle daemon sends its datagrams (28) to COMM + "/" + this name.
extern const char* const StartdUnixDgramFileName;
