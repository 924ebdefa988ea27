/*
 * Gives up thread control and ends the outgoing record unfilled.
 */
#include "cm/daemon/CMnotify.h"

#include "lib/thread/Thread.h"

void CMnotifyTxOut::set_thread_control() { Thread::loseControl(); }

void CMnotifyTxOut::do_command() { endTransactionRecord(); }
