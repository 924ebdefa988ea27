#pragma once
// The door's sender classes are shared by every daemon.
#include "zqapi/identity/SenderClass.h"
