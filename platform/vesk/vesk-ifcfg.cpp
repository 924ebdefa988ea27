// vesk-ifcfg <physnet> <address> <vmask> <lock file>: our stand-in of the checkpoint
// product's interface program. It brings up the address as an alias of the physical network's
// interface ("<physnet>:<n>", the first free n) in this host's network namespace, under the
// lock file, and prints the alias's name and a newline. An address that is up on an alias of
// that interface already gives that alias. A physical network given as its network number
// ("10.1.0.0", as the job queue daemon names a step's networks) means the interface that has an
// address in that network under its own netmask. Exit 0; 1 with a message on standard error and
// nothing on standard output when nothing was brought up.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool plainName(const char* s) {
  const size_t n = strlen(s);
  if (n == 0 || n > 10) return false;  // room for ":<n>" within IFNAMSIZ
  for (size_t i = 0; i < n; ++i)
    if (!(isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '-' || s[i] == '.'))
      return false;
  return true;
}

bool contiguous(uint32_t mask) {
  const uint32_t m = ntohl(mask);
  return m != 0 && ((~m + 1) & ~m) == 0;
}

int fail(const std::string& text) {
  fprintf(stderr, "vesk-ifcfg: %s\n", text.c_str());
  return 1;
}

bool setAddr(int sock, unsigned long request, const char* name, in_addr addr) {
  struct ifreq r {};
  snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
  auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr = addr;
  return ioctl(sock, request, &r) == 0;
}

// The interface (not an alias) with an address in the network whose number is net; "" none.
std::string interfaceOfNetwork(in_addr net) {
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  std::string name;
  for (struct ifaddrs* i = all; i && name.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (strchr(i->ifa_name, ':') != nullptr) continue;
    const uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    const uint32_t m = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    if ((a & m) == net.s_addr) name = i->ifa_name;
  }
  freeifaddrs(all);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: vesk-ifcfg <physnet> <address> <vmask> <lock file>");
  in_addr addr{}, mask{};
  std::string device = argv[1];
  in_addr net{};
  if (inet_pton(AF_INET, argv[1], &net) == 1) {
    device = interfaceOfNetwork(net);
    if (device.empty()) return fail(std::string("no interface on network ") + argv[1]);
  }
  if (!plainName(device.c_str())) return fail(std::string("bad physical network name: ") + argv[1]);
  if (inet_pton(AF_INET, argv[2], &addr) != 1) return fail(std::string("bad address: ") + argv[2]);
  if (inet_pton(AF_INET, argv[3], &mask) != 1 || !contiguous(mask.s_addr))
    return fail(std::string("bad netmask: ") + argv[3]);
  if (argv[4][0] != '/') return fail("the lock file is no absolute path");
  int lock = open(argv[4], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0)
    return fail(std::string("cannot lock ") + argv[4] + ": " + strerror(errno));
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq r {};
  snprintf(r.ifr_name, sizeof r.ifr_name, "%s", device.c_str());
  if (sock < 0 || ioctl(sock, SIOCGIFFLAGS, &r) != 0)
    return fail("no interface " + device + ": " + strerror(errno));
  for (int n = 0; n < 1000; ++n) {
    char label[IFNAMSIZ];
    snprintf(label, sizeof label, "%s:%d", device.c_str(), n);
    struct ifreq q {};
    snprintf(q.ifr_name, sizeof q.ifr_name, "%s", label);
    if (ioctl(sock, SIOCGIFADDR, &q) == 0) {
      if (reinterpret_cast<sockaddr_in*>(&q.ifr_addr)->sin_addr.s_addr == addr.s_addr) {
        printf("%s\n", label);
        return 0;
      }
      continue;
    }
    if (!setAddr(sock, SIOCSIFADDR, label, addr) || !setAddr(sock, SIOCSIFNETMASK, label, mask))
      return fail(std::string("cannot bring up ") + label + ": " + strerror(errno));
    struct ifreq f {};
    snprintf(f.ifr_name, sizeof f.ifr_name, "%s", label);
    if (ioctl(sock, SIOCGIFFLAGS, &f) == 0) {
      f.ifr_flags |= IFF_UP;
      ioctl(sock, SIOCSIFFLAGS, &f);
    }
    printf("%s\n", label);
    return 0;
  }
  return fail("no free alias of " + device);
}
