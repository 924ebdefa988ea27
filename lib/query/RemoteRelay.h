#pragma once
// A tool's request for another cluster of the multicluster (-X): the tool never talks to that
// cluster itself. The request goes to the job queue daemon of the tool's machine (RemoteCmd,
// 135), which writes the proven caller into it and relays it; every answer comes back as a
// return record (RemoteReturnCmd, 136) to a port the tool listens on, sent by that job queue
// daemon and taken only from it. A final answer (flags 1) ends the wait.
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CmdParms;
class ReturnData;

// One answer as the tool keeps it, with the record it came in (a query's reply carries the
// records found; shared, released with the last copy).
struct ZqRelayAnswer {
  int rc = 0;
  int cmd = -1;
  int flags = 0;
  std::string messages;
  std::shared_ptr<ReturnData> record;
  // A refused change's lists (ModifyReturnData): the refusal codes, the step entries and the
  // central manager's own texts.
  std::vector<int> codes;
  std::vector<std::string> entries, texts;
};

class ZqReturnListener {
 public:
  ZqReturnListener();
  ~ZqReturnListener();
  ZqReturnListener(const ZqReturnListener&) = delete;
  ZqReturnListener& operator=(const ZqReturnListener&) = delete;

  // Listens on an ephemeral port; false with why when it cannot.
  bool start(std::string& why);
  int port() const;
  // Gives parms an envelope that names this process as the one that waits: this machine,
  // the port, this cluster as the origin and target as the cluster asked (and, when given,
  // the host there that is to carry the request out or answer the query).
  void address(CmdParms& parms, const char* target, int issuedCommand = -1, const char* targetHost = nullptr);
  // Waits until a final answer came or wait_s passed, handing each answer to each as it
  // comes (in order). true when the final answer came.
  bool waitFinal(int wait_s, const std::function<void(const ZqRelayAnswer&)>& each);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The cluster ZQ_CLUSTER_LIST names first when it is another cluster of the multicluster
// (empty otherwise: the local cluster, or none named).
std::string zq_named_other_cluster();

// Carries parms to cluster through the local job queue daemon and waits for its final
// answer (at most wait_s seconds), handing each answer to each. 0 with the final answer's
// rc in *final_rc; -1 when the local job queue daemon did not take the request, -2 when no
// final answer came in time (why says which). targetHost names the host of that cluster that
// is to carry the request out, when the request needs one (a checkpoint's job queue daemon).
int zq_relay_command(CmdParms& parms, const char* cluster, int issuedCommand, int wait_s,
                     int* final_rc, std::string& why,
                     const std::function<void(const ZqRelayAnswer&)>& each, const char* targetHost = nullptr);
