// zqckpt-counter <limit> <status file> [<step ms>]: counts from 0 (or from where its
// checkpoint left off) to limit, one step every step ms (default 10). Its state is the count
// and a 16 MiB buffer, each of whose words is refreshed from the count at every step. After
// each step it is at a safe point. The status file gets, rewritten at every step,
// "<count> <buffer sum> <restarted 0/1> <pid>"; at the end it exits 0 if the buffer's sum
// matches the count, else 1.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ckpt/zqckpt.h"

namespace {

constexpr size_t kWords = (16u << 20) / 8;

uint64_t expected(uint64_t count) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kWords; i += 4096) sum += count * 2654435761u + i;
  return sum;
}

uint64_t sumOf(const std::vector<uint64_t>& buf) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kWords; i += 4096) sum += buf[i];
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zqckpt-counter <limit> <status file> [<step ms>]\n");
    return 2;
  }
  const uint64_t limit = strtoull(argv[1], nullptr, 10);
  const std::string status = argv[2];
  const long step_ms = argc > 3 ? atol(argv[3]) : 10;
  uint64_t count = 0;
  std::vector<uint64_t> buf(kWords);
  if (zqckpt_register("count", &count, sizeof count) < 0 ||
      zqckpt_register("buffer", buf.data(), kWords * sizeof(uint64_t)) < 0) {
    perror("zqckpt_register");
    return 3;
  }
  const int restarted = zqckpt_restarted();
  if (restarted && sumOf(buf) != expected(count)) {
    fprintf(stderr, "restored buffer does not match count %llu\n", static_cast<unsigned long long>(count));
    return 1;
  }
  while (count < limit) {
    ++count;
    for (size_t i = 0; i < kWords; i += 4096) buf[i] = count * 2654435761u + i;
    char line[128];
    int n = snprintf(line, sizeof line, "%llu %llu %d %d\n", static_cast<unsigned long long>(count),
                     static_cast<unsigned long long>(sumOf(buf)), restarted, static_cast<int>(getpid()));
    const std::string temp = status + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ssize_t w = write(fd, line, static_cast<size_t>(n));
      (void)w;
      close(fd);
      rename(temp.c_str(), status.c_str());
    }
    if (zqckpt_point() < 0) fprintf(stderr, "a checkpoint failed at %llu\n", static_cast<unsigned long long>(count));
    struct timespec ts = {step_ms / 1000, (step_ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
  }
  return sumOf(buf) == expected(count) ? 0 : 1;
}
