// The user of a command relayed from another cluster: each name through a scripted mapper,
// the refusals the requester hears, and the users a relayed command never acts as.
#include <pwd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/CmdParms.h"
#include "lib/model/QueryParms.h"
#include "lib/model/StepCmdParms.h"
#include "schedd/cluster/RemoteUserMap.h"

namespace {

using namespace remoteusermap;

// A mapper that answers from a script of (name -> result, mapped) and records each name asked.
struct ScriptedMapper {
  struct Line {
    std::string user;
    int rc;
    std::string mapped;
  };
  std::vector<Line> script;
  std::vector<std::string> asked;
  // The returned function holds a pointer to this mapper, so the mapper must outlive it. After the
  // call, asked shows which names were tried and in what order.
  Mapper fn() {
    return [this](const string& user, const string& cluster, string& mapped, string& message) {
      // The mapper is told the cluster the command came from, origCluster of fill(), not the
      // target beta.
      EXPECT_STREQ(cluster.data(), "alpha");
      asked.push_back(user.data());
      for (const Line& l : script)
        if (l.user == user.data()) {
          // Only 0 and 1 give a name; with another result mapped stays as the caller passed it and
          // message is filled instead.
          if (l.rc == 0 || l.rc == 1) mapped = l.mapped.c_str();
          else message = "the exit failed";
          return l.rc;
        }
      // A name the script lacks fails, so a case in which an unplanned name is asked does not pass
      // by luck.
      message = "no line for the name";
      return -1;
    };
  }
};

void fill(RemoteCmdParms& env) {
  env.origCluster = "alpha";
  env.targetCluster = "beta";
  env.origHost = "a1";
  env.socketPort = 4000;
}

// An unknown name gives -1 as a uid_t, the mark the tests compare with for no such user.
uid_t uidOf(const char* name) {
  passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

TEST(RemoteUserMap, TheRequestingUserIsALocalUserThatNoDaemonRunsAs) {
  // The accepted cases need a local account nobody; without it they would fail for a reason that
  // has nothing to do with the mapping.
  ASSERT_NE(uidOf("nobody"), static_cast<uid_t>(-1));
  const std::string path = "/site/mapper";
  struct Case {
    const char* what;
    std::string mapperPath;  // empty: none configured
    const char* user;
    std::vector<ScriptedMapper::Line> script;
    int rc;
    const char* localUser;  // when accepted
    const char* text;       // when refused
  } cases[] = {
      {"no mapper: the name as it came", "", "nobody", {}, 0, "nobody", ""},
      {"no mapper: root is no user a relayed command acts as", "", "root", {}, -1, "",
       "2539-847 The mapped user name root is not a valid user in cluster beta. The user mapping failed."},
      {"mapped to a local user", path, "alice", {{"alice", 0, "nobody"}}, 0, "nobody", ""},
      {"a result of 1 is an answer too", path, "alice", {{"alice", 1, "nobody"}}, 0, "nobody", ""},
      {"mapped to a name unknown here", path, "alice", {{"alice", 0, "zqnosuchuser"}}, -1, "",
       "2539-847 The mapped user name zqnosuchuser is not a valid user in cluster beta."},
      {"mapped to root", path, "alice", {{"alice", 0, "root"}}, -1, "",
       "2539-847 The mapped user name root is not a valid user in cluster beta."},
      {"the mapper failed", path, "alice", {{"alice", -1, ""}}, -1, "",
       "RemoteCmd: 2539-832 The user mapper program /site/mapper failed with rc = -1."},
      {"any other result is a failure", path, "alice", {{"alice", 2, ""}}, -1, "",
       "RemoteCmd: 2539-832 The user mapper program /site/mapper failed with rc = 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedMapper m;
    m.script = c.script;
    ZqCancelParms parms;
    parms.userName = c.user;
    parms.uid = 4711;  // the other cluster's number for the user: meaningless here
    string text;
    RemoteCmdParms env;
    fill(env);
    EXPECT_EQ(mapUser(parms, env, string(c.mapperPath.c_str()), m.fn(), text), c.rc) << text.data();
    // A configured mapper is asked exactly once, even when the name it gives is then refused.
    // Without one nothing is asked, but the name is still checked, as the root case shows.
    EXPECT_EQ(m.asked.size(), c.mapperPath.empty() ? 0u : 1u);
    if (c.rc == 0) {
      EXPECT_STREQ(parms.userName.data(), c.localUser);
      // The uid must follow the local name: 4711 has to give way to the number that nobody has on
      // this machine.
      EXPECT_EQ(parms.uid, static_cast<int>(uidOf(c.localUser)));
    } else {
      EXPECT_NE(std::string(text.data()).find(c.text), std::string::npos) << text.data();
    }
  }
}

// Mapping the list is all or nothing. With a, b, c where b fails, a was already answered with x,
// yet the list must still read a, b, c, so results may enter it only after the last name
// succeeded.
TEST(RemoteUserMap, EachNameOfTheUserListIsMappedUntilTheFirstFailure) {
  const string path("/site/mapper");
  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::vector<ScriptedMapper::Line> script;
    int rc;
    std::vector<std::string> asked;
    std::vector<std::string> after;  // the list once done
  } cases[] = {
      {"three names", {"a", "b", "c"}, {{"a", 0, "x"}, {"b", 1, "y"}, {"c", 0, "z"}}, 0, {"a", "b", "c"},
       {"x", "y", "z"}},
      {"the second of three fails: the third is never asked, the list stays",
       {"a", "b", "c"}, {{"a", 0, "x"}, {"b", -1, ""}, {"c", 0, "z"}}, -1, {"a", "b"}, {"a", "b", "c"}},
      {"an empty list runs nothing", {}, {}, 0, {}, {}},
      // Names of the list are not looked up: they select jobs, they act as nobody.
      {"a mapped name unknown here is kept", {"a"}, {{"a", 0, "zqnosuchuser"}}, 0, {"a"}, {"zqnosuchuser"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int kind = 0; kind < 3; ++kind) {
      ScriptedMapper m;
      m.script = c.script;
      ZqCancelParms cancel;
      ZqHoldParms hold;
      QueryParms query;
      // The three kinds of command reach the mapping through one base, whose userList() gives the
      // list to fill and check; the casts give the conditional a common type.
      CmdParms& parms = kind == 0 ? static_cast<CmdParms&>(cancel)
                        : kind == 1 ? static_cast<CmdParms&>(hold)
                                    : static_cast<CmdParms&>(query);
      for (const std::string& n : c.list) parms.userList()->insert(string(n.c_str()));
      string text;
      RemoteCmdParms env;
      fill(env);
      EXPECT_EQ(mapUserList(parms, env, path, m.fn(), text), c.rc) << kind;
      EXPECT_EQ(m.asked, c.asked) << kind;
      std::vector<std::string> after;
      for (int i = 0; i < parms.userList()->size(); ++i) after.push_back((*parms.userList())[i].data());
      EXPECT_EQ(after, c.after) << kind;
      if (c.rc != 0) {
        // The whole text is compared: it names neither the user nor the mapper's result, unlike
        // the refusals of mapUser().
        EXPECT_STREQ(text.data(), "RemoteCmd: 2539-848 The user list mapper failed in cluster beta.\n");
      }
    }
  }
  // Without a mapper nothing runs and nothing changes.
  ScriptedMapper m;
  ZqHoldParms hold;
  hold.users.insert(string("a"));
  string text;
  RemoteCmdParms env;
  fill(env);
  // This mapper has no script, so a call would answer -1 and leave a name in asked; 0 and an empty
  // asked show that it was not run.
  EXPECT_EQ(mapUserList(hold, env, string(), m.fn(), text), 0);
  EXPECT_TRUE(m.asked.empty());
  EXPECT_STREQ(hold.users[0].data(), "a");
}

}  // namespace
