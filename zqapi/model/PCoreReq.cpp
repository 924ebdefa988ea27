#include "lib/model/PCoreReq.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

string PCoreReq::to_string() const {
  if (kind == NONE) return string("");
  string text(kind == CORES ? "core(" : "cpu(");
  text += static_cast<long long>(count);
  text += ")";
  return text;
}

int PCoreReq::from_step(const char* affinity, int perCore, int threads, PCoreReq& into) {
  into = PCoreReq{};
  if (affinity == nullptr || *affinity == 0) return 1;
  int kind;
  const char* at;
  if (strncasecmp(affinity, "core(", 5) == 0) {
    kind = CORES;
    at = affinity + 5;
  } else if (strncasecmp(affinity, "cpu(", 4) == 0) {
    kind = CPUS;
    at = affinity + 4;
  } else {
    return 0;
  }
  if (*at < '0' || *at > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const long n = strtol(at, &end, 10);
  if (errno != 0 || n < 1 || n > INT_MAX || strcmp(end, ")") != 0 || perCore < 0 || threads < 0)
    return 0;
  into.kind = kind;
  into.count = static_cast<int>(n);
  into.cpusPerCore = perCore;
  into.parallelThreads = threads;
  const long long cpus = kind == CPUS ? n : n * static_cast<long long>(perCore > 0 ? perCore : 2);
  into.cpu_req = cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus);
  return 1;
}
