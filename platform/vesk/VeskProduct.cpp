#include "platform/vesk/VeskProduct.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vesk_product {

std::string runDir() {
  const char* env = getenv("VESK_RUN_DIR");
  std::string dir = env && *env ? env : "/tmp/vesk-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return "";
  return dir;
}

bool validJobId(const std::string& jobid) {
  if (jobid.empty() || jobid.size() > 200 || jobid[0] == '.') return false;
  for (char c : jobid)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

std::string jobDir(const std::string& jobid) {
  const std::string run = runDir();
  if (run.empty() || !validJobId(jobid)) return "";
  const std::string dir = run + "/" + jobid;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return dir;
}

bool writeFileSynced(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

bool writeRecord(const std::string& path, const TaskRecord& r) {
  std::string text = r.host + "\n" + std::to_string(r.node) + "\n" + std::to_string(r.pid) + "\n" + r.stateDir + "\n";
  for (const auto& a : r.argv) {
    if (a.find('\n') != std::string::npos) return false;
    text += a + "\n";
  }
  return writeFileSynced(path, text);
}

bool readRecord(const std::string& path, TaskRecord& r) {
  std::ifstream in(path);
  std::string pid, node;
  if (!std::getline(in, r.host) || !std::getline(in, node) || !std::getline(in, pid) || !std::getline(in, r.stateDir))
    return false;
  r.pid = atoi(pid.c_str());
  r.node = atoi(node.c_str());
  r.argv.clear();
  for (std::string line; std::getline(in, line);) r.argv.push_back(line);
  return r.pid > 0 && !r.argv.empty();
}

bool copyTree(const std::string& from, const std::string& to) {
  if (mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return false;
  DIR* d = opendir(from.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string src = from + "/" + e->d_name, dst = to + "/" + e->d_name;
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ok = copyTree(src, dst) && ok;
    } else if (S_ISREG(st.st_mode)) {
      int in = open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      char buf[65536];
      ssize_t n = 0;
      while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, static_cast<size_t>(n)) != n) n = -1;
      ok = ok && in >= 0 && out >= 0 && n == 0 && fsync(out) == 0;
      if (in >= 0) close(in);
      if (out >= 0) close(out);
    }
  }
  closedir(d);
  return ok;
}

std::string hostName() {
  char buf[256] = {0};
  if (const char* h = getenv("VESK_HOST")) return h;
  gethostname(buf, sizeof buf - 1);
  return buf;
}

int nodeIndex(const std::string& nodes, std::string* name) {
  const std::string me = hostName();
  int i = 0;
  size_t start = 0;
  while (start <= nodes.size()) {
    const size_t comma = nodes.find(',', start);
    const std::string node = nodes.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (node == me) {
      if (name) *name = node;
      return i;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
    ++i;
  }
  if (name) *name = me;
  return 0;
}

}  // namespace vesk_product
