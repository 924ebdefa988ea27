// vesk-ckpt: the checkpoint program of our stand-in product's serial session, which the
// starter runs as the job's owner for a serial step under the product:
//   vesk-ckpt <jobid> <new checkpoint directory> <checkpoint path> <mode>
// The new directory is a generation ("ckpt_<n>") below the checkpoint path. It is made (or
// emptied) unless "ckpt_current" names it, the job's tasks are checkpointed into it, then
// "ckpt_current" is made to name it: the directory synced first, the link made under a
// temporary name and renamed over the old one, so that a crash leaves the old link or the new
// one. Mode 0 lets the tasks go on, 1 and 2 end them after the checkpoint. Exit status: 0;
// 1 for wrong arguments; 2 when the checkpoint could not be taken; 3 when the directory or the
// link could not be made. Messages go to standard error.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/vesk/VeskProduct.h"

namespace {

int fail(int status, const std::string& text) {
  fprintf(stderr, "vesk-ckpt: %s\n", text.c_str());
  return status;
}

bool syncPath(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// What the link names, "" when there is none.
std::string linkOf(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail(1, "usage: vesk-ckpt <jobid> <new checkpoint directory> <checkpoint path> <mode>");
  const std::string jobid = argv[1], fresh = argv[2], path = argv[3], mode = argv[4];
  if (!vesk_product::validJobId(jobid)) return fail(1, "the job id is not a plain name: " + jobid);
  if (mode != "0" && mode != "1" && mode != "2") return fail(1, "unknown mode " + mode);
  const size_t slash = fresh.rfind('/');
  if (fresh.empty() || path.empty() || slash == std::string::npos || fresh.substr(0, slash) != path ||
      fresh.compare(slash + 1, 5, "ckpt_") != 0)
    return fail(1, fresh + " is no generation of " + path);
  const std::string name = fresh.substr(slash + 1);
  // The last complete checkpoint is never emptied for the next one.
  if (linkOf(path + "/ckpt_current") == name) return fail(3, fresh + " is the current checkpoint");
  // Emptied as its owner (this program runs as the job's owner): links are removed, never
  // followed.
  nftw(fresh.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
       FTW_DEPTH | FTW_PHYS);
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(3, "cannot make " + path + ": " + strerror(errno));
  if (mkdir(fresh.c_str(), 0700) != 0) return fail(3, "cannot make " + fresh + ": " + strerror(errno));
  std::string result, why;
  if (!vesk_product::checkpointJob(jobid, fresh, mode != "0", result, why)) return fail(2, result + ": " + why);
  const std::string temp = path + "/.ckpt_current." + std::to_string(getpid());
  unlink(temp.c_str());
  if (!syncPath(fresh) || symlink(name.c_str(), temp.c_str()) != 0 ||
      rename(temp.c_str(), (path + "/ckpt_current").c_str()) != 0 || !syncPath(path)) {
    const int e = errno;
    unlink(temp.c_str());
    return fail(3, "cannot make " + path + "/ckpt_current name " + name + ": " + strerror(e));
  }
  return 0;
}
