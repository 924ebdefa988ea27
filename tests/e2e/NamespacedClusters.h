#pragma once
// Several clusters of one scale-across multicluster over hosts in network namespaces: the
// first cluster the main one, the others local clusters. Each cluster trusts only what it
// holds itself: a munged with a key of its own (which its hosts reach through MUNGE_SOCKET),
// a cluster key pair made by zqclusterauth and an authorized_keys directory holding the
// other clusters' public keys (one "<cluster>.pub" each); each reads an administration file
// whose cluster stanzas name every cluster's central managers and job queue daemons, its
// own stanza marked local.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/stream/ZqStream.h"
#include "platform/munge/MungeDaemon.h"
#include "tests/e2e/NamespacedHosts.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/identity/Proof.h"
#include "zqapi/net/Socket.h"

namespace e2e {

// text with the line "key = ..." replaced by "key = value" (appended when missing).
inline std::string withKeyword(const std::string& text, const std::string& key, const std::string& value) {
  const std::string line = key + " = " + value + "\n";
  size_t at = text.rfind("\n" + key + " =");
  if (text.compare(0, key.size() + 2, key + " =") == 0) at = 0;
  else if (at != std::string::npos) ++at;
  if (at == std::string::npos) return text + line;
  const size_t end = text.find('\n', at);
  return text.substr(0, at) + line + (end == std::string::npos ? "" : text.substr(end + 1));
}

// In a fake peer's process: a stream to the job queue daemon on to (port 9605), ready for a
// transaction's header; null when it cannot connect (why on standard error).
inline std::unique_ptr<ZqStream> connectPeer(const std::string& to) {
  string why;
  SocketConnection* conn = connect_tcp(to.c_str(), 9605, 10, -1, why);
  if (conn == nullptr) {
    fprintf(stderr, "connect: %s\n", why.data());
    return nullptr;
  }
  auto s = std::make_unique<ZqStream>(conn);
  s->decode();
  s->skiprecord();
  s->encode();
  s->setTimeout(20);
  return s;
}

// In a fake peer's process on host self of cluster from (its key pair in auth): a stream to
// the job queue daemon on to, of cluster toCluster, opened for transaction number with the
// proof between clusters, its header of protocol version. Null when it could not be opened
// (why on standard error).
inline std::unique_ptr<ZqStream> openAsCluster(int number, const std::string& to, const std::string& toCluster,
                                               const std::string& self, const std::string& from,
                                               const std::string& auth,
                                               int version = ZqStream::CURRENT_VERSION) {
  string why;
  std::unique_ptr<ZqStream> s = connectPeer(to);
  if (!s) return nullptr;
  ClusterKeys own;
  own.cluster = from.c_str();
  own.directory = auth.c_str();
  if (!open_cluster_transaction_as(*s, static_cast<RouteFlag_t>(number), to.c_str(), 9605, own,
                                   string(toCluster.c_str()), why, self.c_str(), version)) {
    fprintf(stderr, "open: %s\n", why.data());
    return nullptr;
  }
  return s;
}

// The same for a daemon of the destination's own cluster: the proof of this machine's munged
// (ZORQ_MUNGE_SOCKET), for whichever user the process runs as.
inline std::unique_ptr<ZqStream> openAsDaemon(int number, const std::string& to) {
  string why;
  std::unique_ptr<ZqStream> s = connectPeer(to);
  if (!s) return nullptr;
  if (!open_transaction(*s, static_cast<RouteFlag_t>(number), to.c_str(), 9605, false, why)) {
    fprintf(stderr, "open: %s\n", why.data());
    return nullptr;
  }
  return s;
}

class NamespacedClusters : public NamespacedHosts {
 protected:
  // One cluster: its name, its hosts (the first its central manager, whose job queue daemon
  // is the cluster's inbound and outbound one), its munged, its cluster_auth directory and
  // its administration file.
  struct Cluster {
    std::string name;
    std::vector<int> hosts;
    std::unique_ptr<MungeDaemon> munged;
    std::string auth, admin;
    int cm() const { return hosts.front(); }
  };

  // The clusters named, each with hostsEach hosts of its own (cluster k's host j is host
  // k * hostsEach + j + 1); the namespaces tagged tag on net (see setUpHosts). Makes every
  // cluster's munged, key pair and administration file; starts no daemon. A test's SetUp
  // calls it and returns when it skipped.
  void setUpClusters(const std::vector<std::string>& names, const std::string& tag, const std::string& net,
                     int hostsEach = 1) {
    ASSERT_GE(names.size(), 2u);
    ASSERT_NO_FATAL_FAILURE(setUpHosts(static_cast<int>(names.size()) * hostsEach + 1, tag, net));
    if (IsSkipped()) return;
    for (size_t k = 0; k < names.size(); ++k) {
      Cluster c;
      c.name = names[k];
      for (int j = 0; j < hostsEach; ++j) c.hosts.push_back(static_cast<int>(k) * hostsEach + j + 1);
      const std::string md = dir + "/munge-" + c.name;
      ASSERT_EQ(mkdir(md.c_str(), 0755), 0);
      c.munged = std::make_unique<MungeDaemon>(md);
      ASSERT_TRUE(c.munged->ready()) << c.name << ": " << c.munged->error();
      // The starters, running as the user, reach the socket.
      ASSERT_EQ(chmod(md.c_str(), 0755), 0);
      c.auth = machineDir(c.cm()) + "/cluster_auth";
      clusters.push_back(std::move(c));
    }
    std::string stanzas;
    for (size_t k = 0; k < clusters.size(); ++k) {
      const std::string cm = addr(clusters[k].cm());
      stanzas += clusters[k].name + ": type = cluster\n\tcentral_managers = " + cm + "\n\tinbound_schedds = " + cm +
                 "\n\toutbound_schedds = " + cm + "\n" +
                 (k == 0 ? "\tmain_scale_across_cluster = true\n" : "\tallow_scale_across_jobs = true\n");
    }
    const std::string base = zqtest::readFile(admin);
    for (Cluster& c : clusters) {
      std::string own = stanzas;
      const std::string head = c.name + ": type = cluster\n";
      own.insert(own.find(head) + head.size(), "\tlocal = true\n");
      c.admin = cluster.writeFile("Zorq_admin_" + c.name, base + own);
      for (int h : c.hosts) writeConfig(h, clusterConfig(h));
    }
    // Each cluster's key pair, then the others' public keys in its authorized_keys.
    for (const Cluster& c : clusters) {
      const int h = c.cm();
      const zqtest::Ran r =
          zqtest::runInNamespace(nets->names[h], addr(h), configFile(h), dir,
                                 {build + "/commands/zqclusterauth", "-k"},
                                 machineDir(h) + "/zqclusterauth.out", 120);
      ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
    }
    for (const Cluster& c : clusters)
      for (const Cluster& other : clusters)
        if (&other != &c) authorize(c, other);
  }

  // Puts other's public key into c's authorized_keys.
  void authorize(const Cluster& c, const Cluster& other) {
    const std::string path = c.auth + "/authorized_keys/" + other.name + ".pub";
    const std::string key = zqtest::readFile(other.auth + "/cluster_key.pub");
    ASSERT_FALSE(key.empty()) << other.name;
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(key.c_str(), f);
    fclose(f);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }

  // The cluster host i belongs to.
  const Cluster& clusterOf(int i) const {
    for (const Cluster& c : clusters)
      for (int h : c.hosts)
        if (h == i) return c;
    return clusters.front();
  }

  // Host i's keywords: those every host reads, with its cluster's machines, central
  // manager, munged, administration file and cluster_auth directory; the central manager
  // runs the negotiator and the job queue daemon, no host an execute-node daemon. extra
  // follows.
  std::string clusterConfig(int i, const std::string& extra = "") const {
    const Cluster& c = clusterOf(i);
    std::string machines;
    for (int h : c.hosts) machines += (machines.empty() ? "" : " ") + addr(h);
    std::string text = hostConfig(i);
    text = withKeyword(text, "MACHINE_LIST", machines);
    text = withKeyword(text, "CENTRAL_MANAGER_LIST", addr(c.cm()));
    text = withKeyword(text, "MUNGE_SOCKET", c.munged->socket());
    text = withKeyword(text, "ADMIN_FILE", c.admin);
    return text + "CLUSTER_NAME = " + c.name + "\nSCALE_ACROSS_SCHEDULING = true\nCLUSTER_AUTH_DIR = " + c.auth +
           "\nSCHEDD_RUNS_HERE = " + (i == c.cm() ? "true" : "false") +
           "\nSTARTD_RUNS_HERE = false\nNEGOTIATOR_DEBUG = D_DAEMON D_MUSTER D_FULLDEBUG\n"
           "SCHEDD_DEBUG = D_DAEMON D_MUSTER\n" +
           extra;
  }

  // Starts the master of every host of cluster k, each on its configuration (rewritten with
  // extra when given).
  void startCluster(size_t k, const std::string& extra = "") {
    for (int h : clusters[k].hosts) {
      if (!extra.empty()) writeConfig(h, clusterConfig(h, extra));
      ASSERT_NO_FATAL_FAILURE(startMaster(h));
    }
  }

  // Whether host i's log named holds text, waiting up to seconds for it.
  bool waitLog(int i, const std::string& name, const std::string& text, int seconds) {
    return zqtest::within(seconds, [&] { return log(i, name).find(text) != std::string::npos; });
  }

  // Waits (60 s at most) for a fake peer started with spawnInNamespace, which must end with
  // status 0; its output is in log.
  void awaitPeer(pid_t p, const std::string& log) {
    int status = -1;
    ASSERT_TRUE(zqtest::within(60, [&] { return waitpid(p, &status, WNOHANG) == p; }));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zqtest::readFile(log);
  }

  // Every master stopped, then the clusters' munged.
  void tearDownClusters(const std::vector<std::string>& logs, const std::vector<std::string>& words) {
    tearDownHosts(logs, words, [this] { clusters.clear(); });
    clusters.clear();
  }

  std::vector<Cluster> clusters;
};

}  // namespace e2e
