#pragma once
// Where the cluster's services are: which central manager answers a connection, which
// machines run public job queue daemons, which scheduler the configuration selects.
#include <string>
#include <vector>

#include "zorq_monitor/lists/ListMessages.h"

namespace zqlists {

// The time one connection attempt may take before the probe moves on (milliseconds).
// Without it a host that drops the packets would hold the window for minutes.
enum { CONNECT_TIMEOUT_MS = 5000 };

// Result of do_connect beyond a descriptor.
enum { CONNECT_FAILED = -1, CONNECT_NO_SOCKET = -2 };

// A TCP connection with keep-alive to host:port, resolved with getaddrinfo, each address
// tried within timeout_ms: the connected descriptor (0 is one), CONNECT_FAILED, or
// CONNECT_NO_SOCKET when no socket could be made (reported in out, the program goes on).
int do_connect(const char* host, int port, Messages& out, int timeout_ms = CONNECT_TIMEOUT_MS);

// The central-manager probe: cm_names is the primary first, then the alternates.
Messages cmdFindCM(const std::vector<std::string>& cm_names, const std::string& cm_connected, int cm_port,
                   int timeout_ms = CONNECT_TIMEOUT_MS);
Messages cmdFindSchedd(const std::vector<std::string>& schedd_hosts);
Messages cmdFindScheduler(const std::string& scheduler_type);

}  // namespace zqlists
