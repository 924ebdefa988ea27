// The cluster's authentication material: an RSA key pair, a self-signed certificate for it
// and the directory that holds the public keys of the clusters this one trusts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/query/ApiProcess.h"
#include "lib/query/ZqAdmin.h"
#include "zqapi/config/ZqConfig.h"
#include "zqapi/identity/ClusterProof.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"
#include "zqapi/config/ConfigMissing.h"

namespace {

const char* const KEY = "cluster_key.pem";
const char* const PUBLIC_KEY = "cluster_key.pub";
const char* const CERTIFICATE = "cluster_cert.pem";
const char* const AUTHORIZED = "authorized_keys";
constexpr int KEY_BITS = 3072;
constexpr long VALID_SECONDS = 10L * 365 * 24 * 3600;

ZqError* fail(ZqError** error, const std::string& text) {
  auto* e = new ZqError(D_ALWAYS | D_NOHEADER, 1, nullptr, "%s: %s\n", dprintf_command(),
                        text.c_str());
  if (error) *error = e;
  return e;
}

// The PEM text that write produces.
template <class Write>
bool pem(std::string& out, Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !write(bio.get())) return false;
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  out.assign(data, static_cast<size_t>(n));
  return true;
}

// A new file under dir (never through a link, never over an existing one), synced.
bool writeNew(const std::string& path, const std::string& text, mode_t mode, std::string& why) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    why = path + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  if (!ok) why = path + ": " + strerror(errno);
  return close(fd) == 0 && ok;
}

bool makeMaterial(const std::string& cn, std::string& key, std::string& pub, std::string& cert) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_RSA_gen(static_cast<unsigned>(KEY_BITS)), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return false;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                 BN_free);
  X509_NAME* name = X509_get_subject_name(x.get());
  const bool built =
      bn && X509_set_version(x.get(), 2) == 1 &&
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(x.get()), VALID_SECONDS) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Zorqen"), -1, -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), pkey.get()) == 1 &&
      X509_sign(x.get(), pkey.get(), EVP_sha256()) > 0;
  if (!built) return false;
  return pem(key, [&](BIO* b) {
           return PEM_write_bio_PrivateKey(b, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
         }) &&
         pem(pub, [&](BIO* b) { return PEM_write_bio_PUBKEY(b, pkey.get()) == 1; }) &&
         pem(cert, [&](BIO* b) { return PEM_write_bio_X509(b, x.get()) == 1; });
}

}  // namespace

int zq_cluster_auth(int version, ZqError** error, ZqClusterAuthRequest** requests) {
  if (error) *error = nullptr;
  if (version != ZQ_API_VERSION) {
    fail(error, "The interface version " + std::to_string(version) + " is not supported.");
    return -1;
  }
  if (requests == nullptr || requests[0] == nullptr ||
      requests[0]->operation != ZqClusterAuthRequest::CREATE) {
    fail(error, "No operation was requested.");
    return -1;
  }
  ApiProcess* p = ApiProcess::create(0);
  if (!p->configured()) {
    auto* e = zq_no_config_error(dprintf_command());
    if (error) *error = e;
    return -1;
  }
  const std::string dir = cluster_auth_directory().data();
  if (dir.empty() || dir[0] != '/') {
    fail(error, "CLUSTER_AUTH_DIR must name an absolute directory.");
    return -1;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || mkdir(dir.c_str(), 0755) != 0) {
      fail(error, "Cannot create the directory " + dir + ": " + strerror(errno) + ".");
      return -1;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    fail(error, dir + " is not a directory.");
    return -1;
  }
  // Existing material is never replaced: other clusters may trust it already.
  for (const char* f : {KEY, PUBLIC_KEY, CERTIFICATE, AUTHORIZED})
    if (lstat((dir + "/" + f).c_str(), &st) == 0) {
      fail(error, "The cluster authentication material exists already in " + dir +
                      " (" + f + "); nothing was changed.");
      return -1;
    }
  const std::string cn = localOfficialHostname();
  std::string key, pub, cert, why;
  if (!makeMaterial(cn, key, pub, cert)) {
    fail(error, "The key pair and the certificate could not be made.");
    return -1;
  }
  std::vector<std::string> made;
  bool ok = true;
  const struct {
    const char* name;
    const std::string& text;
    mode_t mode;
  } files[] = {{KEY, key, 0600}, {PUBLIC_KEY, pub, 0644}, {CERTIFICATE, cert, 0644}};
  for (const auto& f : files) {
    if (!(ok = writeNew(dir + "/" + f.name, f.text, f.mode, why))) break;
    made.push_back(dir + "/" + f.name);
  }
  if (ok && mkdir((dir + "/" + AUTHORIZED).c_str(), 0700) != 0) {
    why = dir + "/" + AUTHORIZED + ": " + strerror(errno);
    ok = false;
  }
  if (!ok) {
    for (const std::string& m : made) unlink(m.c_str());
    fail(error, "Cannot write the cluster authentication material (" + why + ").");
    return -1;
  }
  if (const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    fsync(d);
    close(d);
  }
  auto* e = new ZqError(D_ALWAYS | D_NOHEADER, 0, nullptr,
                        "%s: A public and private key, a security certificate and a directory "
                        "for authorized keys were created in %s.\n",
                        dprintf_command(), dir.c_str());
  if (error) *error = e;
  return 0;
}
