/*
 * Writes small configuration and administration files into a fresh directory, loads them through
 * ZqConfig::load and checks what the static interface of ZqConfig then answers. Most tests run
 * write(), load() and then lookups, with errors_ holding the text of the last load. The installed
 * configuration is shared by the whole process, so a test that reads it first loads its own.
 * Stanza pointers from the lookup calls carry a reference that the test gives back with rel_ref().
 */
#include "zqapi/config/ZqConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zqapi/config/ZorqUserid.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/ZqError.h"

namespace {

namespace fs = std::filesystem;

// A private directory for the files of one test.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so the template is a writable array and not a string
  // literal.
  void SetUp() override {
    char tmpl[] = "/tmp/zq_config_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a file of the same name, so a test can change a file between two loads. The temporary
  // stream is destroyed at the end of its statement, which flushes and closes the file before a
  // following load() reads it.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Loads dir/Zorq_config as host; the error texts land in errors.
  int load(const char* host = "node1.example.org") {
    const std::string path = dir_ + "/Zorq_config";
    ZqConfigSources src;
    src.config_file = path.c_str();
    src.host = host;
    ZqError* err = nullptr;
    const int rc = ZqConfig::load("test", &src, &err);
    // Without the reset, a load that succeeds would leave the text of an earlier failure in place
    // for the next check.
    errors_.clear();
    if (err) {
      string t;
      err->explain(t);
      errors_ = t.data();
      delete err;
    }
    return rc;
  }
  // The array from param() is copied and then released with delete[]. An unset parameter gives
  // "<null>", which tells it from one set to nothing.
  std::string param_text(const char* key) {
    char* v = param(key);
    if (!v) return "<null>";
    std::string s = v;
    delete[] v;
    return s;
  }

  std::string dir_;
  std::string errors_;
};

TEST_F(ConfigTest, LocalFileOverridesTheGlobalOne) {
  write("Zorq_config",
        "A = 1\nB = 2\nC = $(A)-$(B)\nLOCAL_CONFIG = $(HOST).local\n");
  // HOST expands to node1 although the host is given as node1.example.org, and the relative name
  // node1.local is looked up beside Zorq_config. D shows the other direction: a local setting may
  // refer to a global one.
  write("node1.local", "A = 9\nD = $(B)\n");
  ASSERT_EQ(load(), 0) << errors_;
  EXPECT_EQ(param_text("A"), "9");
  EXPECT_EQ(param_text("b"), "2");
  EXPECT_EQ(param_text("C"), "9-2");  // references see the local setting
  EXPECT_EQ(param_text("D"), "2");
  EXPECT_EQ(param_text("NOT_SET"), "<null>");
  ASSERT_NE(ZqConfig::this_cluster, nullptr);
  EXPECT_STREQ(ZqConfig::this_cluster->get_text("A").data(), "9");
}

TEST_F(ConfigTest, MissingLocalFileIsSkipped) {
  write("Zorq_config", "A = 1\nLOCAL_CONFIG = /nonexistent/zq/local\n");
  ASSERT_EQ(load(), 0) << errors_;
  EXPECT_EQ(param_text("A"), "1");
}

TEST_F(ConfigTest, ErrorInTheLocalFileNamesThatFile) {
  write("Zorq_config", "A = 1\nLOCAL_CONFIG = here.local\n");
  const std::string local = write("here.local", "\nbroken\n");
  EXPECT_EQ(load(), -1);
  EXPECT_NE(errors_.find(local + ", line 2:"), std::string::npos) << errors_;
}

TEST_F(ConfigTest, MissingConfigurationFileFails) {
  EXPECT_EQ(load(), -1);
  EXPECT_NE(errors_.find("Zorq_config: cannot be read"), std::string::npos) << errors_;
}

TEST_F(ConfigTest, FailedRereadKeepsTheInstalledConfiguration) {
  write("Zorq_config", "A = 1\nADMIN_FILE = admin\n");
  write("admin", "c1: type = class\n\tpriority = 5\n");
  ASSERT_EQ(load(), 0) << errors_;
  const int count = ZqConfig::global_config_count.load();
  ZqSettings* cluster = ZqConfig::this_cluster;

  // The rows fail at different points: the syntax of Zorq_config, the syntax of the admin file, an
  // admin file that is missing, and a parameter that refers to itself. Each also changes A, so a
  // partly installed reread would show as a value other than 1.
  struct {
    const char* config;
    const char* admin;
    const char* where;
  } const rereads[] = {
      {"A = 2\nB\nADMIN_FILE = admin\n", "c1: type = class\n", "Zorq_config, line 2"},
      {"A = 2\nADMIN_FILE = admin\n", "c1: type = class\n\tpriority\n", "admin, line 2"},
      {"A = 2\nADMIN_FILE = missing_admin\n", "", "missing_admin: cannot be read"},
      {"A = $(A)\nADMIN_FILE = admin\n", "", "reference loop"},
  };
  for (const auto& r : rereads) {
    write("Zorq_config", r.config);
    write("admin", r.admin);
    EXPECT_EQ(load(), -1) << r.where;
    EXPECT_NE(errors_.find(r.where), std::string::npos) << errors_;
    EXPECT_EQ(param_text("A"), "1");
    EXPECT_EQ(ZqConfig::global_config_count.load(), count);
    EXPECT_EQ(ZqConfig::this_cluster, cluster);
    ZqStanza* c1 = ZqConfig::find_stanza("c1", ZQ_STANZA_CLASS);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->get_int("priority", 0), 5);
    c1->rel_ref();
  }
}

TEST_F(ConfigTest, StanzaLookupsAndDefaults) {
  write("Zorq_config", "ADMIN_FILE = admin\n");
  write("admin",
        "default: type = class\n\tpriority = 1\n\tmaxjobs = 8\n"
        "big: type = class\n\tpriority = 50\n\tuser alice {\n\t\tmaxjobs = 2\n\t}\n"
        "small: type = class\n"
        "alice: type = user\n\tdefault_class = small big\n");
  ASSERT_EQ(load(), 0) << errors_;

  ZqStanza* big = ZqConfig::find_stanza("big", ZQ_STANZA_CLASS);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->display_ref(), 2);  // the tree's and ours
  EXPECT_EQ(big->get_int("priority", 0), 50);
  EXPECT_EQ(big->get_int("maxjobs", 0), 8);  // from "default"
  EXPECT_EQ(big->get_int("max_idle", -1), -1);

  // The user substanza, else the "default" one that every class "default" stanza gets.
  ZqStanza* sub = big->get_substanza("alice", ZQ_STANZA_USER);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->get_int("maxjobs", -1), 2);
  sub->rel_ref();
  sub = big->get_substanza("bob", ZQ_STANZA_USER);
  ASSERT_NE(sub, nullptr);
  EXPECT_STREQ(sub->name().data(), "default");
  // big itself answers 8 for maxjobs through the class default, but a lookup in a substanza does
  // not climb to the class, so the caller's -1 comes back.
  EXPECT_EQ(sub->get_int("maxjobs", -1), -1);
  sub->rel_ref();
  big->rel_ref();

  EXPECT_EQ(ZqConfig::find_stanza("nosuch", ZQ_STANZA_CLASS), nullptr);
  ZqStanza* d = ZqConfig::get_stanza("nosuch", ZQ_STANZA_CLASS);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name().data(), "default");
  d->rel_ref();

  // Kinds the file leaves out still have a "default" stanza.
  d = ZqConfig::get_stanza("x", ZQ_STANZA_GROUP);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->key_count(), 0);
  d->rel_ref();
  // A kind that the file leaves out differs from an unsupported number: for 3 and 99 even
  // get_stanza gives null, so there is no "default" to fall back on.
  EXPECT_EQ(ZqConfig::get_stanza("x", 3), nullptr);
  EXPECT_EQ(ZqConfig::get_stanza("x", 99), nullptr);

  ZqStanzaTree* classes = ZqConfig::select_tree(ZQ_STANZA_CLASS);
  ASSERT_NE(classes, nullptr);
  EXPECT_EQ(classes->count(), 3);  // "default" included
  // path keeps the position between first() and next(), so the tree lock is held over the whole
  // walk. Names come out sorted, not in file order.
  BT_Path::PathList path(0, 5);
  std::string names;
  classes->lock().pr();
  for (ZqStanza* s = classes->first(path); s; s = classes->next(path))
    names += std::string(s->name().data()) + " ";
  classes->lock().v();
  EXPECT_EQ(names, "big default small ");
  EXPECT_EQ(ZqConfig::select_tree(ZQ_STANZA_FEATURE)->count(), 1);
}

TEST_F(ConfigTest, LocalMachineSettings) {
  write("Zorq_config", "ADMIN_FILE = admin\nMASTER = /usr/sbin/zqmaster\nSTART_DAEMONS = true\n");
  write("admin",
        "default: type = machine\n\tmax_jobs_scheduled = 4\n\tSTART_DAEMONS = false\n"
        "node1: type = machine\n\tmaster_node_exclusive = true\n"
        "node2: type = machine\n\talias = n2-ib n2-gb\n");
  ASSERT_EQ(load("node1.example.org"), 0) << errors_;
  ZqLocalMachine* m = ZqConfig::local_machine;
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->stanza(), nullptr);
  EXPECT_STREQ(m->stanza()->name().data(), "node1");
  // A setting is looked up in the machine's own stanza, then in the "default" machine stanza, then
  // in the configuration file. The first supplies master_node_exclusive, the second
  // max_jobs_scheduled, the third MASTER.
  EXPECT_EQ(m->get_bool("master_node_exclusive", 0), 1);
  EXPECT_EQ(m->get_int("max_jobs_scheduled", -1), 4);
  // The stanzas come before the configuration file.
  EXPECT_EQ(m->get_bool("START_DAEMONS", 1), 0);
  EXPECT_STREQ(m->get_text("MASTER").data(), "/usr/sbin/zqmaster");

  // n2-gb is only the second alias of node2, yet it selects that stanza. local_machine is read
  // afresh after each load, since m was taken from an earlier one.
  ASSERT_EQ(load("n2-gb"), 0) << errors_;
  ASSERT_NE(ZqConfig::local_machine->stanza(), nullptr);
  EXPECT_STREQ(ZqConfig::local_machine->stanza()->name().data(), "node2");

  ASSERT_EQ(load("NODE1"), 0) << errors_;
  ASSERT_NE(ZqConfig::local_machine->stanza(), nullptr);
  EXPECT_STREQ(ZqConfig::local_machine->stanza()->name().data(), "node1");

  // A host without a stanza still gets a local machine object, which takes 4 from the "default"
  // stanza.
  ASSERT_EQ(load("elsewhere"), 0) << errors_;
  EXPECT_EQ(ZqConfig::local_machine->stanza(), nullptr);
  EXPECT_EQ(ZqConfig::local_machine->get_int("max_jobs_scheduled", -1), 4);
  EXPECT_STREQ(ZqConfig::local_machine->name().data(), "elsewhere");
}

TEST_F(ConfigTest, MachineList) {
  write("Zorq_config", "ADMIN_FILE = admin\n");
  write("admin", "zeta: type = machine\ndefault: type = machine\nalpha: type = machine\n");
  ASSERT_EQ(load(), 0) << errors_;
  SimpleVector<string> list;
  ASSERT_EQ(ZqConfig::machine_list(list), 2);
  EXPECT_STREQ(list[0].data(), "zeta");  // file order
  EXPECT_STREQ(list[1].data(), "alpha");
  // An explicit MACHINE_LIST takes the place of the machine stanzas. Comma and blank both separate
  // names, so this one counts three.
  write("Zorq_config", "ADMIN_FILE = admin\nMACHINE_LIST = a, b c\n");
  ASSERT_EQ(load(), 0) << errors_;
  EXPECT_EQ(ZqConfig::machine_list(list), 3);
}

TEST_F(ConfigTest, RecordsOfAnEarlierReadAreNotCurrent) {
  write("Zorq_config", "ADMIN_FILE = admin\n");
  write("admin", "c: type = class\n");
  ASSERT_EQ(load(), 0) << errors_;
  // Held across the next load. This also gives the address comparison below its meaning, since
  // memory still in use cannot be handed out again for the new record.
  ZqStanza* old = ZqConfig::find_stanza("c", ZQ_STANZA_CLASS);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->isCurrent(), 1);
  EXPECT_EQ(old->inUse(), 1);
  ASSERT_EQ(load(), 0) << errors_;
  EXPECT_EQ(old->isCurrent(), 0);
  EXPECT_EQ(old->inUse(), 0);  // the new configuration has its own record
  EXPECT_STREQ(old->name().data(), "c");  // still valid: our reference keeps it
  ZqStanza* now = ZqConfig::find_stanza("c", ZQ_STANZA_CLASS);
  EXPECT_NE(now, old);
  EXPECT_EQ(now->isCurrent(), 1);
  // The count kept in the record decides: changing it alone makes a record stale that is still
  // installed.
  now->set_config_count(0);
  EXPECT_EQ(now->isCurrent(), 0);
  now->rel_ref();
  old->rel_ref();
}

TEST_F(ConfigTest, UpToDateUntilAFileChanges) {
  const std::string cfg = write("Zorq_config", "A = 1\nLOCAL_CONFIG = local\nADMIN_FILE = admin\n");
  write("admin", "c: type = class\n");
  // Made before the first load, yet it reports on the files of the latest one, so the answer rests
  // on shared state and not on this object's age.
  ZqConfig record;
  ASSERT_EQ(load(), 0) << errors_;
  EXPECT_EQ(record.isUptoDate(), 1);
  // A local file that appears makes the configuration stale.
  write("local", "A = 2\n");
  EXPECT_EQ(record.isUptoDate(), 0);
  ASSERT_EQ(load(), 0) << errors_;
  EXPECT_EQ(record.isUptoDate(), 1);
  write("admin", "c: type = class\n\tpriority = 3\n");
  EXPECT_EQ(record.isUptoDate(), 0);
}

TEST_F(ConfigTest, AddStanzaAtRunTime) {
  write("Zorq_config", "ADMIN_FILE = admin\n");
  write("admin", "default: type = feature\n\tcomment = any\nfast: type = feature\n");
  ASSERT_EQ(load(), 0) << errors_;
  // Adding a name that exists returns the stanza already in the tree, so the count below is 3:
  // default, fast and gpu.
  ZqStanza* fast = ZqConfig::add_stanza("fast", ZQ_STANZA_FEATURE);
  ZqStanza* again = ZqConfig::find_stanza("fast", ZQ_STANZA_FEATURE);
  EXPECT_EQ(fast, again);
  again->rel_ref();
  fast->rel_ref();
  ZqStanza* gpu = ZqConfig::add_stanza("gpu", ZQ_STANZA_FEATURE);
  ASSERT_NE(gpu, nullptr);
  EXPECT_STREQ(gpu->get_text("comment").data(), "any");
  gpu->rel_ref();
  EXPECT_EQ(ZqConfig::select_tree(ZQ_STANZA_FEATURE)->count(), 3);
  EXPECT_EQ(ZqConfig::add_stanza("x", 3), nullptr);
}

TEST_F(ConfigTest, ConfigFindsTheFileThroughTheEnvironment) {
  const std::string path = write("elsewhere.cfg", "WHERE = env\n");
  // The file is not called Zorq_config, so the variable is what leads to it. It is removed right
  // after the call because the environment is shared with later tests.
  setenv("ZORQ_CONFIG", path.c_str(), 1);
  EXPECT_EQ(config("test", 0), 0);
  unsetenv("ZORQ_CONFIG");
  EXPECT_EQ(param_text("WHERE"), "env");
  EXPECT_STREQ(ZqConfig::config_file().data(), path.c_str());
}

// Depends on the system's user database: root needs uid and gid 0, a group named root and the home
// /root.
TEST_F(ConfigTest, AdministrativeUser) {
  write("Zorq_config", "ZORQ_USERID = root\n");
  ASSERT_EQ(load(), 0) << errors_;
  ASSERT_EQ(ZorqUserid::init_userid("test"), 0);
  const ZqUserInfo u = ZorqUserid::info();
  EXPECT_STREQ(u.name.data(), "root");
  EXPECT_EQ(u.uid, 0u);
  EXPECT_EQ(u.gid, 0u);
  EXPECT_STREQ(u.group.data(), "root");
  EXPECT_STREQ(u.home.data(), "/root");

  write("Zorq_config", "ZORQ_USERID = zq_no_such_user_here\n");
  ASSERT_EQ(load(), 0) << errors_;
  ZqError* err = nullptr;
  EXPECT_EQ(ZorqUserid::init_userid("Zorq_master", &err), -1);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->text().data(),
               "Zorq_master: 2512-712 Zorqen daemons cannot be run while ZorqUserid "
               "\"zq_no_such_user_here\" is not in /etc/passwd file.\n");
  delete err;
  EXPECT_STREQ(ZorqUserid::info().name.data(), "root");  // the last one found stays

  // Starting at 1 proves that the 0 checked below was stored by the lookup.
  uid_t uid = 1;
  gid_t gid = 1;
  EXPECT_EQ(zq_getUserID("root", uid, gid), 0);
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(zq_getUserID("zq_no_such_user_here", uid, gid), -1);
  EXPECT_EQ(zq_getUserID("", uid, gid), -1);
}

}  // namespace
