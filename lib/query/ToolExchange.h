#pragma once
// One exchange of a tool with a daemon: a fresh connection to the daemon's stream port on
// the target machine (the transaction header and the caller's proof first), then body on
// the stream. It runs on the thread of a machine queue of its own and is never tried again:
// a tool that did not get its answer reports it. The queue's connect and answer timeouts
// bound every step of it.
#include <functional>

class Machine;
class ZqStream;

// true when the connection opened and body returned true.
bool zq_tool_exchange(int number, Machine* target, int port,
                      std::function<bool(ZqStream&)> body, int connect_s, int answer_s);

// The same on the local socket at local_path (target is the local machine) or, with
// local_path null, on port; started says whether body began, that is whether the connection
// opened and both ends were proven: a tool may send again what never started.
bool zq_tool_exchange(int number, Machine* target, int port, const char* local_path,
                      std::function<bool(ZqStream&)> body, int connect_s, int answer_s,
                      bool& started);
