#pragma once
// The "Configuration" lock that transactions run under (held shared from the start of a
// transaction to its end). The daemon frame installs its lock when the daemon object is made
// and clears it when it is destroyed; without a daemon object the lock is left alone.
#include "lib/thread/Semaphore.h"

void set_transaction_config_lock(SemaphoreConfig* lock);
