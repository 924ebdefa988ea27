// zqextQPD: writes the machine and adapter stanzas of the administration file for the nodes
// of the active peer domain, read through the cluster suite's monitoring and cluster utility
// libraries, which are loaded at run time from their fixed paths (the tool starts where they
// are missing and says so).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nl_types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/quellan/Quellan.h"
#include "zqapi/util/HostList.h"
#include "zqapi/util/Version.h"

#ifndef ZQ_QUELLAN_KL
#define ZQ_QUELLAN_KL "/usr/sbin/quellan/lib64/libql_kl.so"
#endif
#ifndef ZQ_QUELLAN_CU
#define ZQ_QUELLAN_CU "/usr/sbin/quellan/lib64/libql_cu.so"
#endif

namespace {

const char* const CmdName = "zqextQPD";
const char* const CatName = "zorq.cat";
nl_catd catd = reinterpret_cast<nl_catd>(-1);

decltype(&kl_start_session_2) dll_kl_start_session = nullptr;
decltype(&kl_query_p_select_bp_1) dll_kl_query_p_select_bp = nullptr;
decltype(&kl_free_response_1) dll_kl_free_response = nullptr;
decltype(&kl_end_session_1) dll_kl_end_session = nullptr;
decltype(&cu_get_cluster_info_1) dll_cu_get_cluster_info = nullptr;
decltype(&cu_get_error_1) dll_cu_get_error = nullptr;
decltype(&cu_rel_error_1) dll_cu_rel_error = nullptr;
decltype(&cu_get_errmsg_1) dll_cu_get_errmsg = nullptr;
decltype(&cu_rel_errmsg_1) dll_cu_rel_errmsg = nullptr;

const char* msg(int number, const char* text) {
  return catd == reinterpret_cast<nl_catd>(-1) ? text : catgets(catd, 40, number, text);
}

struct myAdapter {
  std::string Name, IPAddress, SubnetMask, DeviceName, DevicePathName;
  int DeviceSubType = 0;
  int LogicalID = -1;
  int NetworkID = 0;
  uint64_t NetworkID64 = 0;
  int PortID = 0;
  std::string stanza_name;
  std::string adapter_name, network_type, interface_address, interface_netmask, interface_name, logical_id,
      adapter_type, kvs_type, device_driver_name, network_id, port_number;
  bool refused = false;  // a value that cannot stand in a stanza
  myAdapter* next = nullptr;
};

struct myMachine {
  std::string node_name, stanza_name, adapter_stanzas, alias, multilink_address, switch_adapters;
  myMachine* next = nullptr;
  myAdapter* adapters = nullptr;
  int adapter_found = 0;
  bool refused = false;
  ~myMachine() {
    // Lists of any length go without recursion.
    for (myAdapter* a = adapters; a;) {
      myAdapter* n = a->next;
      delete a;
      a = n;
    }
  }
};

void freeMachines(myMachine* m) {
  while (m) {
    myMachine* n = m->next;
    delete m;
    m = n;
  }
}

bool begins(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// A text that may stand in a stanza line: no line end, no control character, no double
// quote (which would end the selection text of the interface query).
bool safe(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '"') return false;
  return true;
}

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void refusedMessage(const char* what, const std::string& value, const std::string& node) {
  fprintf(stderr,
          "%s: The %s \"%s\" of the OSI \"%s\" holds a line end, a control character or a double quote. "
          "Its stanza is not generated.\n",
          CmdName, what, shown(value).c_str(), shown(node).c_str());
}

// The pending error's text of the cluster utilities, released again.
std::string pendingError() {
  std::string text;
  ql_error error = nullptr;
  if (dll_cu_get_error(&error) == 0 && error) {
    char* t = nullptr;
    if (dll_cu_get_errmsg(error, &t) == 0 && t) {
      text = t;
      dll_cu_rel_errmsg(t);
    }
    dll_cu_rel_error(error);
  }
  return text;
}

bool named(const ql_attribute& a, const char* name) {
  return a.name && strlen(a.name) == strlen(name) && strcmp(a.name, name) == 0;
}

std::string textOf(const ql_value& v) {
  if (v.type == QL_TEXT) return v.text ? v.text : "";
  if (v.type == QL_UINT64) return std::to_string(v.u64);
  return std::to_string(v.i32);
}

long long numberOf(const ql_value& v) {
  if (v.type == QL_INT32) return v.i32;
  if (v.type == QL_UINT64) return static_cast<long long>(v.u64);
  return v.text ? strtoll(v.text, nullptr, 10) : 0;
}

void usage(FILE* to) {
  fprintf(to, msg(20, "%1$s: Usage: zqextQPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n"), CmdName);
}

void longHelp() {
  fprintf(stdout,
          msg(21, "%1$s: Usage: zqextQPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n"
                  "\t -H : display long help information.\n\t -? : display usage.\n\t -v : display version number.\n"
                  "\t -m : generate only machine stanzas.\n\t -a : the adapter name to use for the machine stanza\n"
                  "\t -h : specify one or more host match terms.\n\n"
                  "\tThis command extracts information for the machine and adapter stanzas from the\n"
                  "\tcurrently active Quellan Peer Domain.\n\n"),
          CmdName);
}

void* openLibrary(const char* path) {
  void* h = dlopen(path, RTLD_LAZY);
  if (h == nullptr) {
    fprintf(stderr,
            msg(16, "%1$s: 2512-690 Unable to open the file %2$s for processing: %3$s. Verify that Quellan is installed.\n"),
            CmdName, path, dlerror());
    exit(20);
  }
  return h;
}

template <class F>
void resolve(void* lib, const char* path, const char* symbol, F& into) {
  dlerror();
  void* p = dlsym(lib, symbol);
  if (p == nullptr) {
    const char* why = dlerror();
    fprintf(stderr, msg(17, "%1$s: 2512-691 Unable to obtain address of \"%2$s\" symbol in Quellan library %3$s: %4$s.\n"),
            CmdName, symbol, path, why ? why : "not found");
    exit(21);
  }
  into = reinterpret_cast<F>(p);
}

// The stanza values of one adapter of machine m (steps 1 to 9 of the classification).
void classify(myMachine& m, myAdapter& a, const std::string& wanted) {
  a.interface_address = a.IPAddress;
  struct in_addr in {};
  char host[NI_MAXHOST] = "";
  bool resolved = false;
  if (inet_pton(AF_INET, a.IPAddress.c_str(), &in) == 1) {
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr = in;
    resolved = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
  }
  if (resolved && safe(host)) {
    a.interface_name = host;
  } else {
    fprintf(stderr,
            msg(11, "%1$s: 2512-685 Unable to convert interface address \"%2$s\" to name in OSI \"%3$s\". Using "
                    "unconverted interface address as the name.\n"),
            CmdName, a.IPAddress.c_str(), m.node_name.c_str());
    a.interface_name = a.IPAddress;
  }
  a.stanza_name = a.interface_name;
  a.interface_netmask = a.SubnetMask;
  a.adapter_name = a.Name;
  if (!wanted.empty() && a.adapter_name == wanted) {
    m.stanza_name = a.interface_name;
    m.adapter_found = 1;
  }
  const int t = a.DeviceSubType;
  auto addSwitch = [&] {
    if (!m.switch_adapters.empty()) m.switch_adapters += ",";
    m.switch_adapters += a.adapter_name;
  };
  switch (t) {
    case 1: a.network_type = "ethernet"; break;
    case 32: a.network_type = a.adapter_type = "InfiniBand"; break;
    case 774: a.network_type = "fddi"; break;
    case 800: a.network_type = "token_ring"; break;
    case 9314: a.network_type = a.adapter_type = "KMUX"; break;
    case 9315: a.network_type = a.adapter_type = "HPCEthernet"; break;
    case 9696: case 9697: case 9698: case 9699:
      a.network_type = a.adapter_type = "Switch_Network_Interface_For_ZPS";
      break;
    default:
      if (begins(a.adapter_name, "kvs") || begins(a.adapter_name, "sn")) {
        a.network_type = "switch";
      } else if (begins(a.adapter_name, "ml")) {
        a.network_type = "multilink";
        m.multilink_address = a.interface_address;
      } else if (begins(a.adapter_name, "en")) {
        a.network_type = "ethernet";
      } else {
        a.network_type = "unknown";
      }
  }
  if (t >= 9696 && t <= 9699)
    addSwitch();
  else if (a.network_type == "switch")
    addSwitch();
  if (a.LogicalID != -1) {
    char buf[32];
    if (t == 9314 || t == 9315 || t == 32)
      snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(a.LogicalID) & 0xffffu);
    else
      snprintf(buf, sizeof buf, "%d", a.LogicalID);
    a.logical_id = buf;
  }
  if (begins(a.adapter_name, "kvs")) {
    a.kvs_type = "unknown_kvs_type";
    fprintf(stderr,
            msg(13, "%1$s: 2512-687 Unable to process adapters of type \"%2$s\". The adapter stanza for adapter \"%3$s\" "
                    "in OSI \"%4$s\" will be generated with kvs_type=%5$s.\n"),
            CmdName, "KVS", a.adapter_name.c_str(), m.stanza_name.c_str(), "unknown_kvs_type");
  }
  a.device_driver_name = t == 9314 || t == 9315 ? a.DevicePathName : a.DeviceName;
  if (a.device_driver_name.empty() && begins(a.adapter_name, "sn"))
    fprintf(stderr,
            msg(15, "%1$s: 2512-689 The DeviceName is missing from the returned Mirvo data from the "
                    "Velkor.NetworkInterface for adapter \"%2$s\" with address \"%3$s\" for the OSI (machine) \"%4$s\". "
                    "This may cause errors when attempting to use the adapter or load the switch table.\n"),
            CmdName, a.interface_name.c_str(), a.interface_address.c_str(), m.node_name.c_str());
  char buf[32];
  if (a.NetworkID64 != 0) {
    snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(a.NetworkID64));
    a.network_id = buf;
  } else if (a.NetworkID != 0) {
    snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(a.NetworkID));
    a.network_id = buf;
  }
  if (t == 9314 || t == 9315 || t == 32) {
    snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(a.PortID));
    a.port_number = buf;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string adapterName;
  HostList* hosts = nullptr;
  int adaptersWanted = 1, goOn = 1, peerDomain = 0, exitCode = 0;
  ql_session session = nullptr;
  bool sessionStarted = false;
  myMachine* machines = nullptr;
  const time_t now = time(nullptr);
  char started[64] = "";
  ctime_r(&now, started);
  char localHost[257] = "";
  gethostname(localHost, sizeof localHost - 1);
  setlocale(LC_ALL, "");
  catd = catopen(CatName, NL_CAT_LOCALE);

  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "-?", 2) == 0) {
      usage(stdout);
      return 0;
    }
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "va:H?m-h:")) != -1) {
    switch (c) {
      case 'H':
        longHelp();
        return 0;
      case 'v':
        return print_version_line(CmdName) == 0 ? 0 : 1;
      case 'm':
        adaptersWanted = 0;
        break;
      case 'a':
        adapterName = optarg;
        break;
      case 'h':
        delete hosts;
        hosts = nullptr;
        try {
          hosts = new HostList(optarg, -1, 8192);
        } catch (int err) {
          fprintf(stderr,
                  msg(19, "%1$s: 2512-693 An error %2$d occurred while processing the host list. Error is \"%3$s.\"  "
                          "Unable to continue.\n"),
                  CmdName, err, strerror(err));
          // An exit status is 8 bits: 256 would read as success.
          return err >= 1 && err <= 255 ? err : 255;
        }
        break;
      default:
        usage(stderr);
        return 1;
    }
  }
  if (optind < argc) {
    usage(stderr);
    return 1;
  }

  // Only from the fixed paths: nothing of the environment chooses what is loaded.
  void* kl = openLibrary(ZQ_QUELLAN_KL);
  resolve(kl, ZQ_QUELLAN_KL, "kl_start_session_2", dll_kl_start_session);
  resolve(kl, ZQ_QUELLAN_KL, "kl_query_p_select_bp_1", dll_kl_query_p_select_bp);
  resolve(kl, ZQ_QUELLAN_KL, "kl_free_response_1", dll_kl_free_response);
  resolve(kl, ZQ_QUELLAN_KL, "kl_end_session_1", dll_kl_end_session);
  void* cu = openLibrary(ZQ_QUELLAN_CU);
  resolve(cu, ZQ_QUELLAN_CU, "cu_get_cluster_info_1", dll_cu_get_cluster_info);
  resolve(cu, ZQ_QUELLAN_CU, "cu_get_error_1", dll_cu_get_error);
  resolve(cu, ZQ_QUELLAN_CU, "cu_rel_error_1", dll_cu_rel_error);
  resolve(cu, ZQ_QUELLAN_CU, "cu_get_errmsg_1", dll_cu_get_errmsg);
  resolve(cu, ZQ_QUELLAN_CU, "cu_rel_errmsg_1", dll_cu_rel_errmsg);

  ql_cluster_info info {};
  const int rc = dll_cu_get_cluster_info(&info);
  info.id[sizeof info.id - 1] = '\0';
  info.name[sizeof info.name - 1] = '\0';
  if (rc != 0) {
    fprintf(stderr,
            msg(3, "%1$s: 2512-677 Unable to obtain machine and adapter information for the current Quellan Peer Domain.\n"
                   "cu_get_cluster_info utility returned an error code of %2$d when trying to determine the active cluster.\n"),
            CmdName, rc);
    goOn = 0;
    exitCode = 16;
  } else if (strcmp(info.name, "IW") == 0) {
    fprintf(stderr,
            msg(4, "%1$s: 2512-678 Unable to obtain machine and adapter information for the current Quellan Peer Domain.\n"
                   "cu_get_cluster_info utility returned a cluster name of %2$s indicating that this is an Independent "
                   "Workstation and that no cluster has been started.\nExtracted data will contain information only for "
                   "the local machine \"%3$s\".\n"),
            CmdName, info.name, localHost);
    exitCode = 10;
  } else {
    peerDomain = 1;
  }

  if (goOn) {
    const int s = dll_kl_start_session(nullptr, 0, peerDomain ? 16 : 1, &session);
    if (s != 0) {
      fprintf(stderr, msg(5, "%1$s: 2512-679 Unable to start mirvo session. kl_start_session returned error code = %2$d and error message:\n%3$s\n"),
              CmdName, s, pendingError().c_str());
      goOn = 0;
      exitCode = 17;
    } else {
      sessionStarted = true;
    }
  }

  myMachine** tail = &machines;
  auto addMachine = [&](const std::string& name) {
    auto* m = new myMachine;
    m->node_name = name;
    *tail = m;
    tail = &m->next;
  };
  if (goOn && peerDomain) {
    ql_response_item* response = nullptr;
    unsigned count = 0;
    const char* attrs[] = {"Name"};
    const int q = dll_kl_query_p_select_bp(session, &response, &count, "Velkor.PeerNode", nullptr, attrs, 1);
    if (q != 0) {
      fprintf(stderr,
              msg(6, "%1$s: 2512-680 Unable to query the active cluster for Velkor.PeerNode data. kl_query_p_select_bp "
                     "returned error code = %2$d and error message:\n%3$s\n"),
              CmdName, q, pendingError().c_str());
      goOn = 0;
      exitCode = 18;
    } else if (count > 0 && response && response[0].error != 0) {
      fprintf(stderr,
              msg(7, "%1$s: 2512-681 Unable to query the active cluster for Velkor.PeerNode data. kl_query_p_select_bp "
                     "returned successfully but retrieved data contains error code = %2$d and error message:\n%3$s\n"),
              CmdName, response[0].error, response[0].error_text ? response[0].error_text : "");
      goOn = 0;
      exitCode = 19;
    } else {
      for (unsigned i = 0; response && i < count; ++i) {
        std::string name;
        for (unsigned k = 0; k < response[i].attribute_count; ++k)
          if (named(response[i].attributes[k], "Name")) name = textOf(response[i].attributes[k].value);
        if (hosts && hosts->regexp().match(name.c_str()) < 0) continue;
        addMachine(name);
      }
    }
    if (response) dll_kl_free_response(response);
  } else if (goOn) {
    addMachine(localHost);
  }

  for (myMachine* m = machines; m && goOn; m = m->next) {
    // A node name that cannot stand in a stanza, or would change the selection, is not asked.
    if (!safe(m->node_name)) {
      refusedMessage("node name", m->node_name, m->node_name);
      m->refused = true;
      continue;
    }
    const std::string selection = "NodeNameList == \"" + m->node_name + "\"";
    const char* ten[] = {"IPAddress", "SubnetMask", "Name", "DeviceName", "DevicePathName",
                         "DeviceSubType", "LogicalID", "NetworkID", "NetworkID64", "PortID"};
    ql_response_item* response = nullptr;
    unsigned count = 0;
    int q = dll_kl_query_p_select_bp(session, &response, &count, "Velkor.NetworkInterface", selection.c_str(), ten, 10);
    if (q == 0 && count > 0 && response && response[0].error == 196645) {
      // An older suite without the newer attributes: asked again for the seven it has.
      dll_kl_free_response(response);
      response = nullptr;
      count = 0;
      const char* seven[] = {"IPAddress", "SubnetMask", "Name", "DeviceName", "DeviceSubType", "LogicalID", "NetworkID"};
      q = dll_kl_query_p_select_bp(session, &response, &count, "Velkor.NetworkInterface", selection.c_str(), seven, 7);
    }
    if (q != 0) {
      fprintf(stderr,
              msg(8, "%1$s: 2512-682 Unable to query OSI \"%2$s\" for Velkor.NetworkInterface data. kl_query_p_select_bp "
                     "returned error code = %3$d and error message:\n%4$s\n"),
              CmdName, m->node_name.c_str(), q, pendingError().c_str());
      exitCode = 5;
      if (response) dll_kl_free_response(response);
      continue;
    }
    if (response == nullptr || count == 0) {
      if (response) dll_kl_free_response(response);
      continue;
    }
    if (response[0].error != 0) {
      fprintf(stderr,
              msg(9, "%1$s: 2512-683 Unable to query OSI \"%2$s\" for Velkor.NetworkInterface data. kl_query_p_select_bp "
                     "returned successfully but retrieved data contains error code = %3$d and error message:\n%4$s\n"),
              CmdName, m->node_name.c_str(), response[0].error, response[0].error_text ? response[0].error_text : "");
      exitCode = 6;
      dll_kl_free_response(response);
      continue;
    }
    myAdapter** atail = &m->adapters;
    for (unsigned i = 0; i < count; ++i) {
      auto* a = new myAdapter;
      for (unsigned k = 0; k < response[i].attribute_count; ++k) {
        const ql_attribute& at = response[i].attributes[k];
        std::string* text = named(at, "IPAddress") ? &a->IPAddress
                            : named(at, "SubnetMask") ? &a->SubnetMask
                            : named(at, "Name") ? &a->Name
                            : named(at, "DeviceName") ? &a->DeviceName
                            : named(at, "DevicePathName") ? &a->DevicePathName
                                                          : nullptr;
        if (text) {
          *text = textOf(at.value);
          if (!safe(*text)) {
            refusedMessage(at.name, *text, m->node_name);
            a->refused = true;
          }
        } else if (named(at, "DeviceSubType")) {
          a->DeviceSubType = static_cast<int>(numberOf(at.value));
        } else if (named(at, "LogicalID")) {
          a->LogicalID = static_cast<int>(numberOf(at.value));
        } else if (named(at, "NetworkID")) {
          a->NetworkID = static_cast<int>(numberOf(at.value));
        } else if (named(at, "NetworkID64")) {
          a->NetworkID64 = at.value.type == QL_UINT64 ? at.value.u64 : static_cast<uint64_t>(numberOf(at.value));
        } else if (named(at, "PortID")) {
          a->PortID = static_cast<int>(numberOf(at.value));
        }
      }
      if (a->refused) {
        delete a;
        continue;
      }
      *atail = a;
      atail = &a->next;
    }
    dll_kl_free_response(response);
  }

  if (sessionStarted) {
    const int e = dll_kl_end_session(session);
    if (e != 0) {
      fprintf(stderr, msg(10, "%1$s: 2512-684 Unable to end mirvo session. kl_end_session returned error code = %2$d and error message:\n%3$s\n"),
              CmdName, e, pendingError().c_str());
      if (exitCode == 0) exitCode = 1;
    }
  }

  if (goOn) {
    for (myMachine* m = machines; m; m = m->next) {
      if (m->refused) continue;
      m->stanza_name = m->node_name;
      for (myAdapter* a = m->adapters; a; a = a->next) classify(*m, *a, adapterName);
      for (myAdapter* a = m->adapters; a; a = a->next) {
        if (!m->adapter_stanzas.empty()) m->adapter_stanzas += " ";
        m->adapter_stanzas += a->stanza_name;
        if (a->stanza_name != m->stanza_name && !begins(a->adapter_name, "sn")) {
          if (!m->alias.empty()) m->alias += " ";
          m->alias += a->stanza_name;
        }
      }
    }
    printf("\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", CmdName, info.name, info.id, started);
    for (myMachine* m = machines; m; m = m->next) {
      if (m->refused) continue;
      if (!m->stanza_name.empty()) printf("\n%s: type = machine\n", m->stanza_name.c_str());
      if (!adapterName.empty() && !m->adapter_found) {
        fflush(stdout);
        fprintf(stderr,
                msg(14, "%1$s: 2512-688 The \"-a\" parameter was specified but no adapters of type \"%2$s\" could be found "
                        "for the OSI (machine) \"%3$s\". The Velkor.PeerNode name is used for this machine stanza name.\n"),
                CmdName, adapterName.c_str(), m->stanza_name.c_str());
      }
      if (adaptersWanted && !m->adapter_stanzas.empty()) printf("\tadapter_stanzas = %s\n", m->adapter_stanzas.c_str());
      if (!m->alias.empty()) printf("\talias = %s\n", m->alias.c_str());
      if (!adaptersWanted) continue;
      for (myAdapter* a = m->adapters; a; a = a->next) {
        printf("\n%s: type = adapter\n", a->stanza_name.c_str());
        auto line = [](const char* key, const std::string& value) {
          if (!value.empty()) printf("\t%s = %s\n", key, value.c_str());
        };
        line("adapter_name", a->adapter_name);
        line("network_type", a->network_type);
        line("interface_address", a->interface_address);
        line("interface_netmask", a->interface_netmask);
        line("interface_name", a->interface_name);
        if (begins(a->adapter_name, "sn") && !m->multilink_address.empty())
          printf("\tmultilink_address = %s\n", m->multilink_address.c_str());
        if (!m->multilink_address.empty() && a->network_type == "multilink" && !m->switch_adapters.empty())
          printf("\tmultilink_list = %s\n", m->switch_adapters.c_str());
        line("logical_id", a->logical_id);
        line("adapter_type", a->adapter_type);
        line("kvs_type", a->kvs_type);
        line("device_driver_name", a->device_driver_name);
        line("network_id", a->network_id);
        line("port_number", a->port_number);
      }
    }
  }
  fflush(stdout);
  freeMachines(machines);
  delete hosts;
  return exitCode;
}
