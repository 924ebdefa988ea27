#pragma once
// The file-transfer form of spool files lives in the library (zqapi/stream/FileTransfer.h):
// the starters read executables in it too.
#include "zqapi/stream/FileTransfer.h"
