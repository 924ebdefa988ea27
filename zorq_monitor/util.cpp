// The configuration bridge: the one place that reads the library's configuration, and copies
// what the windows need into plain records (config_info, this_user, builder_info).
#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/query/ApiProcess.h"
#include "lib/util/SimpleVector.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/CmRecord.h"
// Last: the X headers' macros must not reach the library's headers.
#include "zorq_monitor/Monitor.h"

// Loads the library's configuration and boils it down to global records, so that their readers
// need not touch library objects. init_params drives it: it has the library load, empties
// config_info, lets xw_get_config fill it, settles the central manager's name and ends with
// set_user_info, which needs is_admin to be known. xw_get_builder_config fills a record of its
// own. Stanzas fetched by name are given back with rel_ref once their values are copied.
XwConfigInfo config_info;
XwUserInfo this_user;
XwBuilderInfo builder_info;
std::string Admin_File, CM_connected;
int Is_Administrator = 0;

namespace {

// A null stanza gives an empty list, so callers may pass ZqConfig::this_cluster or a lookup's
// result unchecked.
std::vector<std::string> list_of(const ZqSettings* s, const char* key) {
  std::vector<std::string> out;
  if (s == nullptr) return out;
  SimpleVector<string> v;
  s->get_list(key, v);
  for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].data());
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& n : list)
    if (n == name) return true;
  return false;
}

// The names of a kind's stanzas in the tree's (name) order, "default" left out.
std::vector<std::string> stanza_names(int kind) {
  std::vector<std::string> out;
  ZqStanzaTree* tree = ZqConfig::select_tree(kind);
  if (tree == nullptr) return out;
  // path is the cursor of the walk: first sets it and next moves on from it, so both must get the
  // same one.
  BT_Path::PathList path;
  for (ZqStanza* s = tree->first(path); s != nullptr; s = tree->next(path))
    if (!s->isDefault()) out.emplace_back(s->name().data());
  return out;
}

[[noreturn]] void config_exit() { exit(1); }

}  // namespace

// With both lists empty everybody passes. Otherwise first is asked before second, so a name in
// both passes: with first {u1} and second {u1, u2}, u1 gets true and u2 false.
bool xw_userInList(const std::string& user, const std::vector<std::string>& first,
                   const std::vector<std::string>& second) {
  if (first.empty() && second.empty()) return true;
  return contains(first, user) || !contains(second, user);
}

namespace {
bool xw_userInGroup(const std::string& user, const std::string& group,
                    const std::vector<std::string>& first, const std::vector<std::string>& second) {
  if (xw_userInList(user, first, second)) return true;
  if (!xw_userInList("Unix_Group", first, second)) return false;
  struct group* g = getgrnam(group.c_str());
  if (g == nullptr) return false;
  for (char** m = g->gr_mem; m && *m; ++m)
    if (user == *m) return true;
  // The member list of a group need not name the users whose primary group it is, so the gid of
  // the password entry is compared as well.
  passwd* p = getpwnam(user.c_str());
  return p && p->pw_gid == g->gr_gid;
}
}  // namespace

namespace {
// Has the library read the configuration; -1 when it threw its error.
int load_library(int reconfig) {
  try {
    ApiProcess::create(reconfig);
  } catch (ZqError* e) {
    string text;
    e->explain(text);
    xw_message_sink(std::string(text.data()));
    // The error arrives as a pointer that is owned here; it is deleted after its text has been
    // copied out.
    delete e;
    return -1;
  }
  return 0;
}
}  // namespace

// Appends to the lists of config_info without emptying them, so the caller must provide a fresh
// record, as init_params does. Failure to load gives -1, while settings that rule out running end
// the process.
int xw_get_config(const std::string& user) {
  if (load_library(0) != 0) return -1;
  const ZqSettings* c = ZqConfig::this_cluster;
  if (c == nullptr) return -1;
  XwConfigInfo& ci = config_info;
  ci.sec_mechanism = c->get_text("SEC_MECHANISM").data();
  const char* prog = MyName.c_str();
  auto need = [&](const char* mech, const char* key) {
    if (c->get_text(key).length() == 0) {
      xzorq_dprintf(0x83, 8, 35,
                    "%1$s: 2512-191 %2$s is enabled for this Zorqen cluster. The %3$s keyword of "
                    "the configuration file must be assigned a value.\n",
                    prog, mech, key);
      config_exit();
    }
  };
  if (strcasecmp(ci.sec_mechanism.c_str(), "TALVEX") == 0) {
    need("TALVEX", "SEC_ADMIN_GROUP");
    need("TALVEX", "SEC_SERVICES_GROUP");
  }
  if (c->get_bool("DCE_ENABLEMENT", 0)) {
    // The system has no DCE client: the user's identity can never be learned.
    ci.dce_enabled = 1;
    xzorq_dprintf(0x83, 8, 28,
                  "%1$s: 2512-190 DCE is enabled for this Zorqen cluster. However, %2$s is unable "
                  "to determine your DCE identity. Your DCE credentials may have expired.\n",
                  prog, prog);
    config_exit();
  }
  SimpleVector<string> machines;
  ZqConfig::machine_list(machines);
  std::vector<std::string> candidates;
  for (int i = 0; i < machines.size(); ++i) {
    const std::string name = machines[i].data();
    ZqStanza* s = ZqConfig::get_stanza(name.c_str(), ZQ_STANZA_MACHINE);
    // A machine without a stanza counts as running both daemons, the same default as for a missing
    // keyword. With both false it enters neither list.
    const bool schedd = s ? s->get_bool("schedd_runs_here", 1) : true;
    const bool startd = s ? s->get_bool("startd_runs_here", 1) : true;
    if (s) s->rel_ref();
    if (schedd) candidates.push_back(name);
    if (schedd || startd) ci.known_machines.push_back(name);
  }
  ci.cm_names = list_of(c, "CENTRAL_MANAGER_LIST");
  // With an empty list central_manager stays empty, and init_params then gives up.
  if (!ci.cm_names.empty()) ci.central_manager = ci.cm_names[0];
  ci.cm_port = c->get_int("NEGOTIATOR_STREAM_PORT", 9614);
  if (ZqConfig::local_machine) {
    ci.comm_dir = ZqConfig::local_machine->get_text("COMM").data();
    ci.master_path = ZqConfig::local_machine->get_text("MASTER").data();
    // The remote shell that the daemon control tool uses to start a master elsewhere.
    const std::string rsh = ZqConfig::local_machine->get_text("ZQ_RSH_COMMAND", "default").data();
    ci.rsh_command = rsh.empty() || rsh == "default" ? "/usr/bin/rsh" : rsh;
  }
  const std::vector<std::string> admins = list_of(c, "ZORQ_ADMIN");
  ci.is_admin = strcasecmp(ci.sec_mechanism.c_str(), "TALVEX") == 0 ? 1 : contains(admins, user);
  for (const std::string& m : machines.size() ? candidates : std::vector<std::string>()) {
    ZqStanza* s = ZqConfig::find_stanza(m.c_str(), ZQ_STANZA_MACHINE);
    if (s && s->get_bool("schedd_host", 0)) ci.schedd_hosts.push_back(m);
    if (s) s->rel_ref();
  }
  std::string type = c->get_text("SCHEDULER_TYPE", "ZQ_DEFAULT").data();
  // toupper is defined for unsigned char values, hence the cast. So backfill becomes BACKFILL and
  // is kept, while fifo becomes FIFO and ends as ZQ_DEFAULT.
  for (char& ch : type) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  // Any other value runs the default scheduler.
  if (type != "GANG" && type != "BACKFILL" && type != "API") type = "ZQ_DEFAULT";
  ci.scheduler_type = type;
  ci.grallix_enabled = c->get_bool("GRALLIX_ENABLED", 0);
  // Every cluster of the multicluster is offered, however many there are.
  ZqStanzaTree* tree = ZqConfig::select_tree(ZQ_STANZA_CLUSTER);
  if (tree) {
    for (ZqStanza* s : tree->file_order()) {
      if (s->isDefault()) continue;
      ci.cluster_names.emplace_back(s->name().data());
      if (s->get_bool("local", 0)) ci.local_cluster = s->name().data();
    }
  }
  // Keeps the rule that a filled cluster_names comes with a local_cluster.
  if (ci.local_cluster.empty()) ci.cluster_names.clear();
  return 0;
}

// Takes is_admin from config_info, so it must run after xw_get_config. The record is rebuilt from
// nothing, which keeps a second run from doubling its lists.
void set_user_info() {
  this_user = XwUserInfo{};
  this_user.name = MyUserName;
  this_user.is_admin = config_info.is_admin;
  for (const std::string& cls : stanza_names(ZQ_STANZA_CLASS)) {
    ZqStanza* s = ZqConfig::find_stanza(cls.c_str(), ZQ_STANZA_CLASS);
    if (s == nullptr) continue;
    if (contains(list_of(s, "admin"), MyUserName)) {
      this_user.class_admin = 1;
      this_user.admin_classes.push_back(cls);
    }
    if (xw_userInList(MyUserName, list_of(s, "include_users"), list_of(s, "exclude_users")))
      this_user.user_classes.push_back(cls);
    s->rel_ref();
  }
  for (const std::string& grp : stanza_names(ZQ_STANZA_GROUP)) {
    ZqStanza* s = ZqConfig::find_stanza(grp.c_str(), ZQ_STANZA_GROUP);
    if (s == nullptr) continue;
    if (contains(list_of(s, "admin"), MyUserName)) {
      this_user.group_admin = 1;
      this_user.admin_groups.push_back(grp);
    }
    if (xw_userInGroup(MyUserName, grp, list_of(s, "include_users"), list_of(s, "exclude_users")))
      this_user.user_groups.push_back(grp);
    s->rel_ref();
  }
}

int xw_get_builder_config(const std::string& user) {
  XwBuilderInfo& b = builder_info;
  b = XwBuilderInfo{};
  b.features = stanza_names(ZQ_STANZA_FEATURE);
  b.pools = stanza_names(ZQ_STANZA_POOL);
  // Held until the default group has been read further down, so rel_ref must stay behind both
  // uses.
  ZqStanza* us = ZqConfig::get_stanza(user.c_str(), ZQ_STANZA_USER);
  if (us) {
    const std::vector<std::string> classes = list_of(us, "default_class");
    if (!classes.empty()) b.default_class = classes[0];
  }
  // True for sn and a digit, such as sn0 or sn12, but not for sn_x; the size test keeps n[2]
  // inside the string. Such adapters are not offered singly: sn_all and sn_single are added
  // instead.
  auto adapter_name = [](const std::string& n) {
    return n.size() > 2 && n.compare(0, 2, "sn") == 0 && isdigit(static_cast<unsigned char>(n[2]));
  };
  for (const std::string& n : stanza_names(ZQ_STANZA_NETWORK))
    if (!adapter_name(n)) b.networks.push_back(n);
  for (const std::string& n : stanza_names(ZQ_STANZA_ADAPTER))
    if (!adapter_name(n)) b.networks.push_back(n);
  b.networks.push_back("sn_all");
  b.networks.push_back("sn_single");
  // Cuts off a count in parentheses: disk(40) gives disk. Without a parenthesis find returns npos
  // and the whole word stays.
  auto names = [](const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& w : words) out.push_back(w.substr(0, w.find('(')));
    return out;
  };
  auto has_ci = [](const std::vector<std::string>& l, const std::string& n) {
    for (const std::string& x : l)
      if (strcasecmp(x.c_str(), n.c_str()) == 0) return true;
    return false;
  };
  const std::vector<std::string> first = names(list_of(ZqConfig::this_cluster, "SCHEDULE_BY_RESOURCES"));
  const std::vector<std::string> second = names(list_of(ZqConfig::this_cluster, "FLOATING_RESOURCES"));
  // resources and resource_flags run in parallel, so a push to one needs a push to the other.
  for (const std::string& r : first)
    if (strcasecmp(r.c_str(), "RDMA") != 0) b.resources.push_back(r), b.resource_flags.push_back(1);
  // A name in both lists keeps the flag 1 it got above, whatever its case: disk in first with DISK
  // and tape in second gives disk 1, tape 0.
  for (const std::string& r : second)
    if (strcasecmp(r.c_str(), "RDMA") != 0 && !has_ci(first, r))
      b.resources.push_back(r), b.resource_flags.push_back(0);
  b.groups = stanza_names(ZQ_STANZA_GROUP);
  if (us) {
    const std::string g = us->get_text("default_group").data();
    if (!g.empty() && !contains(b.groups, g)) b.groups.push_back(g);
    us->rel_ref();
  }
  // The blank entry comes last and means that the group list is never empty.
  b.groups.push_back(" ");
  return 0;
}

void init_params() {
  // The result is tested only after ADMIN_FILE has been looked up, so a missing ADMIN_FILE is
  // reported first even when loading failed too.
  const int loaded = load_library(1);
  char* admin = param("ADMIN_FILE");
  if (admin == nullptr) {
    xzorq_dprintf(0x83, 33, 152,
                  "2539-039 No ADMIN_FILE specified in Zorq_config.  Cannot start xzorq.\n");
    exit(1);
  }
  Admin_File = admin;
  delete[] admin;
  config_info = XwConfigInfo{};
  if (loaded != 0 || xw_get_config(MyUserName) != 0 || config_info.central_manager.empty()) {
    xzorq_dprintf(0x83, 33, 153,
                  "2539-041 Can not get configuration information.  xzorq cannot continue\n");
    exit(1);
  }
  string cm;
  // The name recorded in the COMM directory wins over the configured one; a failed read or an
  // empty record falls back to the first name of CENTRAL_MANAGER_LIST.
  CM_connected = read_cm_rec(config_info.comm_dir.c_str(), cm) == 0 && cm.length() > 0
                     ? std::string(cm.data())
                     : config_info.central_manager;
  Is_Administrator = config_info.is_admin;
  set_user_info();
}
