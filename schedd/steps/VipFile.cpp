#include "schedd/steps/VipFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <sstream>

#include "lib/thread/UserIdentity.h"
#include "lib/vip/VantrelVipClient.h"
#include "zqapi/log/ZqError.h"

namespace vipfile {

namespace {

bool isAddress(const std::string& s) {
  in_addr a{};
  return !s.empty() && inet_pton(AF_INET, s.c_str(), &a) == 1;
}

int indexOf(const std::vector<std::string>& v, const std::string& s) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == s) return static_cast<int>(i);
  return -1;
}

std::string explained(ZqError* e) {
  std::string t = e->text().data() ? e->text().data() : "";
  delete e;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// The addresses of each network the layout holds, network 0 first.
std::vector<std::vector<std::string>> byNetwork(const Layout& layout, const std::vector<std::string>& nets) {
  std::vector<std::vector<std::string>> out(nets.size());
  auto add = [&](size_t n, const std::string& a) {
    if (!a.empty() && indexOf(out[n], a) < 0) out[n].push_back(a);
  };
  for (const Machine& m : layout.machines) {
    add(0, m.address);
    for (const Instance& i : m.instances)
      for (size_t u = 0; u < i.adapterNetworks.size() && u < i.adapterAddresses.size(); ++u) {
        const int n = i.adapterNetworks[u].empty() ? 0 : indexOf(nets, i.adapterNetworks[u]);
        if (n >= 0) add(static_cast<size_t>(n), i.adapterAddresses[u]);
      }
  }
  if (!out.empty()) add(0, layout.master);
  return out;
}

}  // namespace

std::vector<std::string> networks(const Layout& layout, std::string& why) {
  std::vector<std::string> nets{layout.physnet};
  if (layout.physnet.empty()) {
    why = "the step has no physical network";
    return {};
  }
  for (const Machine& m : layout.machines)
    for (const Instance& i : m.instances)
      for (const std::string& n : i.adapterNetworks)
        if (!n.empty() && indexOf(nets, n) < 0) nets.push_back(n);
  return nets;
}

int assign(Layout& layout, const std::string& stepId, const FindServer& find, std::string& why) {
  const std::vector<std::string> nets = networks(layout, why);
  if (nets.empty()) return -1;
  const int count = static_cast<int>(layout.machines.size());
  std::vector<std::vector<std::string>> got(nets.size());
  auto giveBack = [&] {
    for (size_t n = 0; n < nets.size(); ++n) {
      if (got[n].empty()) continue;
      std::unique_ptr<VantrelVipClient> c = find(nets[n]);
      if (!c) continue;
      try {
        c->release(got[n], stepId);
      } catch (ZqError* e) {
        why += "; " + explained(e);
      }
    }
  };
  for (size_t n = 0; n < nets.size(); ++n) {
    std::unique_ptr<VantrelVipClient> c = find(nets[n]);
    if (!c) {
      why = "No vipserver found for network " + nets[n];
      giveBack();
      return -1;
    }
    try {
      c->status(0, 0);
      if (n == 0) c->getVipserverNetmask(layout.netmask);
      c->get(count + (n == 0 ? 1 : 0), got[n], stepId);
    } catch (ZqError* e) {
      why = explained(e);
      giveBack();
      return -1;
    }
  }
  layout.master = got[0].back();
  for (size_t k = 0; k < layout.machines.size(); ++k) {
    Machine& m = layout.machines[k];
    m.address = got[0][k];
    for (Instance& i : m.instances) {
      i.adapterAddresses.clear();
      for (const std::string& net : i.adapterNetworks)
        i.adapterAddresses.push_back(got[static_cast<size_t>(net.empty() ? 0 : indexOf(nets, net))][k]);
    }
  }
  return 0;
}

void release(const Layout& layout, const std::string& stepId, const FindServer& find, std::string& log) {
  std::string why;
  const std::vector<std::string> nets = networks(layout, why);
  const std::vector<std::vector<std::string>> held = byNetwork(layout, nets);
  for (size_t n = 0; n < nets.size(); ++n) {
    if (held[n].empty()) continue;
    std::unique_ptr<VantrelVipClient> c = find(nets[n]);
    if (!c) {
      log += "No vipserver found for network " + nets[n] + ".\n";
      continue;
    }
    try {
      c->status(0, 0);
      const int n_released = c->release(held[n], stepId);
      log += "Released " + std::to_string(n_released) + " addresses on network " + nets[n] + ".\n";
    } catch (ZqError* e) {
      log += explained(e) + "\n";
    }
  }
}

int reserve(Layout& layout, const std::string& stepId, const FindServer& find, std::string& why) {
  const std::vector<std::string> nets = networks(layout, why);
  if (nets.empty()) return -1;
  const std::vector<std::vector<std::string>> held = byNetwork(layout, nets);
  for (size_t n = 0; n < nets.size(); ++n) {
    std::unique_ptr<VantrelVipClient> c = find(nets[n]);
    if (!c) return why = "No vipserver found for network " + nets[n], -1;
    try {
      c->status(0, 0);
      c->getVipserverNetmask(layout.netmask);
      if (!held[n].empty()) c->use(held[n], stepId);
    } catch (ZqError* e) {
      why = explained(e);
      return -1;
    }
  }
  return 0;
}

std::string format(const Layout& layout) {
  std::ostringstream out;
  out << "ZQ_API_VERSION::version=" << API_VERSION << "\n";
  out << "STEP_TAVEK::virtual_ip=" << layout.master << "\n";
  out << "STEP::step_vrund_count=" << layout.machines.size() << "\n";
  for (const Machine& m : layout.machines) {
    out << "STEP_VRUND::virtual_ip=" << m.address << ":task_instance_count=" << m.instances.size() << "\n";
    for (const Instance& i : m.instances) {
      out << "TASK_INSTANCE::task_id=" << i.taskId << ":task_instance_adapter_count=" << i.adapterNetworks.size()
          << "\n";
      for (const std::string& a : i.adapterAddresses) out << "TASK_INSTANCE_ADAPTER::virtual_ip=" << a << "\n";
    }
  }
  return out.str();
}

std::string parse(const std::string& text, const std::string& file, Layout& layout) {
  std::istringstream in(text);
  auto line = [&](std::string& l) {
    if (!std::getline(in, l)) return false;
    return l.size() <= MAX_LINE;
  };
  // The value after key; in a two-part line the first value ends at the ':', the second
  // follows second.
  auto value = [](const std::string& l, const std::string& key, std::string& v) {
    if (l.compare(0, key.size(), key) != 0) return false;
    v = l.substr(key.size());
    return true;
  };
  auto two = [&](const std::string& l, const std::string& key, const std::string& second, std::string& a,
                 std::string& b) {
    std::string v;
    if (!value(l, key, v)) return false;
    const size_t at = v.find(":" + second);
    if (at == std::string::npos) return false;
    a = v.substr(0, at);
    b = v.substr(at + 1 + second.size());
    return true;
  };
  auto number = [](const std::string& s, long& n) {
    char* end = nullptr;
    n = strtol(s.c_str(), &end, 10);
    return !s.empty() && end && *end == '\0';
  };
  const std::string f = file;
  std::string l, v, a, b;
  long n = 0;
  if (!line(l) || !value(l, "ZQ_API_VERSION::version=", v) || !number(v, n))
    return "Error reading ZQ_API_VERSION from file " + f + ".";
  if (n != API_VERSION)
    return "File " + f + " was created with ZQ_API_VERSION " + std::to_string(n) + ".  This Schedd is running " +
           std::to_string(API_VERSION) + ".";
  if (!line(l) || !value(l, "STEP_TAVEK::virtual_ip=", v) || !isAddress(v))
    return "Error reading STEP_TAVEK from file " + f + ".";
  layout.master = v;
  if (!line(l) || !value(l, "STEP::step_vrund_count=", v) || !number(v, n) || n < 0)
    return "Error reading step vrund count from file " + f + ".";
  const long recorded = n;
  long seen = 0;
  for (Machine& m : layout.machines) {
    if (++seen > recorded)
      return "File " + f + " has vrund count of " + std::to_string(recorded) + ", but this job step has at least " +
             std::to_string(seen) + " machines.";
    if (!line(l) || !two(l, "STEP_VRUND::virtual_ip=", "task_instance_count=", a, b) || !isAddress(a) || !number(b, n))
      return "Error reading STEP_VRUND from file " + f + ".";
    if (n != static_cast<long>(m.instances.size()))
      return "File " + f + " has a task instance count of " + std::to_string(n) + " for machine " + m.name +
             ", but this job step has " + std::to_string(m.instances.size()) + ".";
    m.address = a;
    for (Instance& i : m.instances) {
      if (!line(l) || !two(l, "TASK_INSTANCE::task_id=", "task_instance_adapter_count=", a, b) || !number(a, n))
        return "Error reading TASK_INSTANCE from file " + f + ".";
      if (n != i.taskId) return "Error reading file " + f + ". Task ID mismatch encountered.";
      if (!number(b, n)) return "Error reading TASK_INSTANCE from file " + f + ".";
      if (n != static_cast<long>(i.adapterNetworks.size()))
        return "File " + f + " has an adapter usage count of " + std::to_string(n) + " for task " +
               std::to_string(i.taskId) + ", but this job step has " + std::to_string(i.adapterNetworks.size()) + ".";
      i.adapterAddresses.clear();
      for (size_t u = 0; u < i.adapterNetworks.size(); ++u) {
        if (!line(l) || !value(l, "TASK_INSTANCE_ADAPTER::virtual_ip=", v) || !isAddress(v))
          return "Error reading TASK_INSTANCE_ADAPTER from file " + f + ".";
        i.adapterAddresses.push_back(v);
      }
    }
  }
  return "";
}

namespace {

// act as the user (in a child of its own), or here for a job of root's, which runs as root.
UserActResult asUser(const UserIdentity& who, const std::function<int(UserActOut&)>& act) {
  if (who.uid() == 0) {
    UserActResult r;
    UserActOut out;
    r.error = act(out);
    r.fd = out.fd;
    r.value = out.value;
    r.number = out.number;
    return r;
  }
  return run_as_user(who, USER_ACT_MS, act);
}

std::string failure(const UserActResult& r, const char* what) {
  if (r.timedOut) return std::string(what) + ": it took too long";
  if (r.failed != UserIdentity::NONE)
    return std::string(what) + ": cannot become the user (" + UserIdentity::stageName(r.failed) + ")";
  return std::string(what) + ": " + strerror(r.error);
}

}  // namespace

int placeInUserDirectory(const std::string& text, const std::string& directory, const UserIdentity& who,
                         std::string& why) {
  if (directory.empty() || directory[0] != '/') return why = "the checkpoint directory is not absolute", -1;
  const std::string file = directory + "/" + FILE_NAME, temp = file + ".new";
  const UserActResult r = asUser(who, [&](UserActOut&) {
    // mkdir -p, one component at a time.
    for (size_t at = directory.find('/', 1);; at = directory.find('/', at + 1)) {
      const std::string part = directory.substr(0, at);
      if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      if (at == std::string::npos) break;
    }
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno ? errno : EIO;
        close(fd);
        unlink(temp.c_str());
        return e;
      }
      done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
      const int e = errno;
      unlink(temp.c_str());
      return e;
    }
    if (rename(temp.c_str(), file.c_str()) != 0) {
      const int e = errno;
      unlink(temp.c_str());
      return e;
    }
    return 0;
  });
  if (r.fd >= 0) close(r.fd);
  if (r.ok()) return 0;
  why = failure(r, ("Unable to put " + file + " in place").c_str());
  return -1;
}

int readFromUserDirectory(const std::string& directory, const UserIdentity& who, std::string& text,
                          std::string& why) {
  const std::string file = directory + "/" + FILE_NAME;
  const UserActResult r = asUser(who, [&](UserActOut& out) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return EINVAL;
    }
    if (static_cast<uint64_t>(st.st_size) > MAX_FILE) {
      close(fd);
      return EFBIG;
    }
    out.fd = fd;
    return 0;
  });
  if (!r.ok() || r.fd < 0) {
    if (r.fd >= 0) close(r.fd);
    why = failure(r, ("Unable to open file " + file + " for reading").c_str());
    return -1;
  }
  text.clear();
  char buf[8192];
  for (;;) {
    const ssize_t n = read(r.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = "Error reading file " + file + ": " + strerror(errno);
      close(r.fd);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > MAX_FILE) {
      why = "File " + file + " is too large";
      close(r.fd);
      return -1;
    }
  }
  close(r.fd);
  return 0;
}

}  // namespace vipfile
