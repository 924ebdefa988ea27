#pragma once
// The configuration record of a command process: the library's, with nothing of its own.
#include "zqapi/config/ZqConfig.h"

class ZqConfigApi : public ZqConfig {};
