/*
 * Brings host names into one canonical form and remembers the local machine's own name and domain.
 * Lookups go through one replaceable resolver function; a name it does not know keeps its written
 * form, completed with the local domain when it has no dot. The local name and domain are worked
 * out on first use and then kept. Installing a resolver drops the kept domain but leaves
 * OfficialHostname as it is.
 */
#include "zqapi/util/HostName.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

char OfficialHostname[ZQ_HOSTNAME_LEN];

namespace {

int systemResolver(const char* name, string& canonical) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
  int found = res->ai_canonname && *res->ai_canonname;
  // The text belongs to res, so it must be taken over before freeaddrinfo releases it.
  if (found) canonical = res->ai_canonname;
  freeaddrinfo(res);
  return found;
}

std::mutex g_lock;  // guards the resolver, the remembered domain and OfficialHostname
HostResolver g_resolver = systemResolver;
bool g_domain_known = false;
string g_domain;

HostResolver resolver() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_resolver;
}

// size must be at least 1, since size - 1 would wrap at 0; getDomain checks its caller's size for
// this.
void copyBounded(char* to, const char* from, size_t size) {
  size_t n = strnlen(from, size - 1);
  memcpy(to, from, n);
  to[n] = '\0';
}

// The canonical name of the local host; the plain host name when the resolver does not know it.
string localCanonicalName() {
  char host[ZQ_HOSTNAME_LEN];
  if (gethostname(host, sizeof host) != 0) return string();
  // gethostname may leave a cut name without its terminator.
  host[sizeof host - 1] = '\0';
  string canonical;
  if (resolver()(host, canonical)) return canonical;
  return string(host);
}

string localDomain() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_domain_known) {
    // Unlocked lookups would race with setHostResolver; look up under the lock instead.
    char host[ZQ_HOSTNAME_LEN];
    string name;
    if (gethostname(host, sizeof host) == 0) {
      host[sizeof host - 1] = '\0';
      // The resolver runs with g_lock held here, and the mutex is not recursive: a resolver must
      // not call back into functions that take the lock.
      if (!g_resolver(host, name)) name = host;
    }
    int dot = name.find(".");
    g_domain = dot >= 0 && !isAddressLiteral(name) ? name.substr(dot + 1) : string();
    g_domain_known = true;
  }
  return g_domain;
}

}  // namespace

void setOfficialHostname(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  copyBounded(OfficialHostname, name ? name : "", sizeof OfficialHostname);
}

const char* localOfficialHostname() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (OfficialHostname[0]) return OfficialHostname;
  }
  // The lookup takes g_lock itself through resolver(), so it has to run between the two locked
  // sections. The second test keeps a name that another thread stored meanwhile.
  string name = localCanonicalName();
  std::lock_guard<std::mutex> hold(g_lock);
  if (!OfficialHostname[0]) copyBounded(OfficialHostname, name, sizeof OfficialHostname);
  return OfficialHostname;
}

void setHostResolver(HostResolver r) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_resolver = r ? r : systemResolver;
  g_domain_known = false;
}

int isAddressLiteral(const char* name) {
  if (!name) return 0;
  unsigned char addr[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1;
}

char* trim_domain(char* name, int local_only) {
  if (!name || isAddressLiteral(name)) return name;
  char* dot = strchr(name, '.');
  if (!dot) return name;
  if (local_only && stricmp(dot + 1, localDomain()) != 0) return name;
  *dot = '\0';
  return name;
}

void formFullHostname(string& name) {
  if (name.empty() || isAddressLiteral(name)) return;
  string canonical;
  if (resolver()(name, canonical)) {
    name = canonical;
    return;
  }
  if (name.find(".") >= 0) return;
  string domain = localDomain();
  if (!domain.empty()) name = name + "." + domain;
}

void adjustHostName(string& name) {
  formFullHostname(name);
  name.toLower();
}

int getDomain(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  string domain = localDomain();
  copyBounded(buf, domain, static_cast<size_t>(size));
  return static_cast<int>(strlen(buf));
}
