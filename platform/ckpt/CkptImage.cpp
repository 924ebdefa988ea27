/*
 * Stores checkpoint images as flat files and finds the right one again. An image is encoded with a
 * hash at its end and kept in two generation files, base.0 and base.1, so that one good image
 * remains while the other is replaced. A save calls writePart, which fills a .part file, then
 * commitPart, which reads it back and renames it into place. Readers go through readImage and
 * decode, which refuse a file whose hash or layout does not fit. The rest builds the control paths
 * of a process and parses a saved environment.
 */
#include "platform/ckpt/CkptImage.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zqckpt {

namespace {

constexpr char kMagic[] = "ZQCKPT1\n";
// Counts the newline but not the terminating null, which is not written to the file.
constexpr size_t kMagicLen = 8;

// Numbers are written in the machine's own byte order, so an image can be read only where that
// order is the same.
void put32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
// The length goes first, so a text may hold any byte: "ab" takes six bytes, four for the length
// and two for the letters.
void putText(std::string& out, const std::string& t) {
  put32(out, static_cast<uint32_t>(t.size()));
  out += t;
}

// Walks the bytes from at to end. The first read that does not fit clears ok, and all later reads
// then fail too, so decode can read several fields before it tests ok. The string is held by
// reference and must outlive the reader.
struct Reader {
  const std::string& b;
  size_t at = 0;
  size_t end;
  bool ok = true;
  bool take(void* to, size_t n) {
    // Comparing with what is left avoids at + n, which could wrap for a huge n; at does not pass
    // end, so the subtraction cannot wrap.
    if (!ok || end - at < n) return ok = false;
    memcpy(to, b.data() + at, n);
    at += n;
    return true;
  }
  uint32_t u32() {
    // A failed read gives 0, so a count that could not be read starts no loop.
    uint32_t v = 0;
    take(&v, 4);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    take(&v, 8);
    return v;
  }
  std::string bytes(uint64_t n, uint64_t bound) {
    if (!ok || n > bound || end - at < n) {
      ok = false;
      return {};
    }
    std::string s = b.substr(at, n);
    at += n;
    return s;
  }
};

// Returns false so that callers can set the reason and leave in one statement; why may be null.
bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

// FNV-1a: each byte is mixed in before the multiplication, which wraps at 64 bits by design.
// Passing an earlier result as h continues that hash over further data.
uint64_t fnv1a(const void* data, size_t n, uint64_t h) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The order of the fields is the file format and has to match decode. An image with no program
// name, arguments or regions takes 44 bytes: 8 of magic, 16 for sequence and time, 12 for three
// zero counts and 8 of hash.
std::string encode(const Image& image) {
  std::string out(kMagic, kMagicLen);
  put64(out, image.sequence);
  put64(out, static_cast<uint64_t>(image.time));
  putText(out, image.program);
  put32(out, static_cast<uint32_t>(image.argv.size()));
  for (const auto& a : image.argv) putText(out, a);
  put32(out, static_cast<uint32_t>(image.regions.size()));
  for (const auto& r : image.regions) {
    putText(out, r.name);
    put64(out, r.bytes.size());
    out += r.bytes;
  }
  // The hash is worked out before it is appended, so it covers everything ahead of it, the magic
  // included.
  put64(out, fnv1a(out.data(), out.size()));
  return out;
}

// The hash is checked before any field is parsed. If a later check fails, image has already been
// cleared and may be partly filled, so callers should use it only on true.
bool decode(const std::string& bytes, Image& image, std::string* why) {
  // The size test also keeps size() - 8 from wrapping below.
  if (bytes.size() < kMagicLen + 8 || memcmp(bytes.data(), kMagic, kMagicLen) != 0)
    return fail(why, "not a checkpoint image");
  uint64_t sum = 0;
  memcpy(&sum, bytes.data() + bytes.size() - 8, 8);
  if (sum != fnv1a(bytes.data(), bytes.size() - 8))
    return fail(why, "the checkpoint image is incomplete or damaged");
  // The reader starts after the magic and stops before the hash.
  Reader r{bytes, kMagicLen, bytes.size() - 8};
  image = Image{};
  image.sequence = r.u64();
  image.time = static_cast<int64_t>(r.u64());
  image.program = r.bytes(r.u32(), MAX_TEXT);
  const uint32_t argc = r.u32();
  // The limit holds the loop to a bounded number of items, whatever count the file gives.
  if (argc > MAX_ITEMS) return fail(why, "the checkpoint image has too many arguments");
  for (uint32_t i = 0; r.ok && i < argc; ++i) image.argv.push_back(r.bytes(r.u32(), MAX_TEXT));
  const uint32_t nregions = r.u32();
  if (nregions > MAX_ITEMS) return fail(why, "the checkpoint image has too many regions");
  for (uint32_t i = 0; r.ok && i < nregions; ++i) {
    Region reg;
    reg.name = r.bytes(r.u32(), MAX_TEXT);
    reg.bytes = r.bytes(r.u64(), MAX_REGION);
    image.regions.push_back(std::move(reg));
  }
  // Bytes left over are refused as well: the fields must end exactly where the hash begins.
  if (!r.ok || r.at != r.end) return fail(why, "the checkpoint image is malformed");
  return true;
}

// O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The file type is
// then checked on the open descriptor, so it is that of the file being read.
bool readImage(const std::string& path, Image& image, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(why, "cannot open " + path + ": " + strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(why, path + " is not a regular file");
  }
  std::string bytes;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  // Saved at once, because close may change errno.
  const int e = errno;
  close(fd);
  if (n < 0) return fail(why, "cannot read " + path + ": " + strerror(e));
  std::string inner;
  if (!decode(bytes, image, &inner)) return fail(why, path + ": " + inner);
  return true;
}

// Reads and checks the whole file. A missing or damaged one gives -1, which compares lower than
// sequence 0.
int64_t sequenceOf(const std::string& path) {
  Image image;
  return readImage(path, image) ? static_cast<int64_t>(image.sequence) : -1;
}

std::string partOf(const std::string& path) { return path + ".part"; }

bool writePart(const std::string& path, const Image& image, std::string* why) {
  const std::string temp = partOf(path);
  // A part left by an interrupted save would make the O_EXCL open fail.
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(why, "cannot create " + temp + ": " + strerror(errno));
  const std::string bytes = encode(image);
  size_t done = 0;
  int e = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes makes no progress, so it ends the loop and is reported as a full
      // disk.
      e = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data is forced to disk here, before commitPart gives the file its final name.
  bool ok = done == bytes.size() && fsync(fd) == 0;
  if (ok == false && e == 0) e = errno;
  // close stands first in the test so that the descriptor is closed even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(temp.c_str());
    return fail(why, "cannot write " + temp + ": " + strerror(e ? e : errno));
  }
  return true;
}

// other is the second generation file. If path holds sequence 5 and other 6, path may be replaced;
// with 6 and 5, or equal numbers, it is refused. A path without a whole image may be replaced. The
// part file is removed on each failure.
bool commitPart(const std::string& path, const std::string& other, std::string* why) {
  const std::string temp = partOf(path);
  // The newest whole image is the last good generation: it is never written over.
  const int64_t here = sequenceOf(path);
  if (here >= 0 && here >= sequenceOf(other)) {
    unlink(temp.c_str());
    return fail(why, path + " holds the last good checkpoint; it is not overwritten");
  }
  Image check;
  std::string inner;
  // The part is read back and checked in full before it can take the place of an older image.
  if (!readImage(temp, check, &inner)) {
    unlink(temp.c_str());
    return fail(why, inner);
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    unlink(temp.c_str());
    return fail(why, "cannot rename " + temp + ": " + strerror(e));
  }
  // dirname may change its argument, so it gets a copy.
  std::string copy = path;
  int dir = open(dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Makes the rename itself last through a crash. The new image is already in place, so a
    // failure here does not fail the commit.
    fsync(dir);
    close(dir);
  }
  return true;
}

// A damaged or missing generation counts as -1 and loses to a whole one; equal numbers choose 0.
int currentGeneration(const std::string& base) {
  const int64_t s0 = sequenceOf(base + ".0"), s1 = sequenceOf(base + ".1");
  if (s0 < 0 && s1 < 0) return -1;
  return s1 > s0 ? 1 : 0;
}

namespace {

// The sequence number in the head of the file at path, whole image or not; -1 when the file
// does not start as an image.
int64_t headSequenceOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  char head[kMagicLen + 8];
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof head) || memcmp(head, kMagic, kMagicLen) != 0) return -1;
  uint64_t sequence = 0;
  memcpy(&sequence, head + kMagicLen, 8);
  // A number too large for int64_t would turn negative, so it is treated as no image.
  return sequence > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(sequence);
}

}  // namespace

// Finds the newest whole image whose time lies from from to to, both ends included. Say .0 is
// whole with sequence 7 and in range, and .1 is damaged: if its head says 8 the answer is -1, if
// it says 6 the answer is 0.
int generationTaken(const std::string& base, int64_t from, int64_t to) {
  int found = -1;
  int64_t newest = -1, damaged = -1;
  for (int g = 0; g < 2; ++g) {
    const std::string path = base + "." + std::to_string(g);
    Image image;
    if (!readImage(path, image)) {
      damaged = std::max(damaged, headSequenceOf(path));
      continue;
    }
    if (image.time < from || image.time > to) continue;
    if (found < 0 || static_cast<int64_t>(image.sequence) > newest) {
      found = g;
      newest = static_cast<int64_t>(image.sequence);
    }
  }
  // Times are seconds: an older image of the same second as the checkpoint's start is no
  // stand-in for a newer one that is damaged.
  if (found >= 0 && damaged > newest) return -1;
  return found;
}

std::string controlDir() {
  // No fixed name in a shared directory: anyone could take it first. The starter names each
  // step's own (ZQCKPT_DIR); without one there is none.
  const char* env = getenv("ZQCKPT_DIR");
  // A relative path would depend on the current directory, so it counts as unset.
  if (env == nullptr || *env != '/') return "";
  const std::string dir = env;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st;
  // The directory may have existed already, so it is examined after mkdir. lstat sees a symbolic
  // link as itself and not as a directory; another owner, or a mode such as 0750, is refused too.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0)
    return "";
  return dir;
}

// Asking for the path also creates the directory if needed. An empty result means there is none,
// so callers must test for it.
std::string socketPath(pid_t pid) {
  const std::string dir = controlDir();
  return dir.empty() ? "" : dir + "/" + std::to_string(pid) + ".sock";
}

std::string restartOrderPath(pid_t pid) {
  const std::string dir = controlDir();
  return dir.empty() ? "" : dir + "/" + std::to_string(pid) + ".restart";
}

// Reads a header, a count of four digits and a space, then one NAME=value per line: "ENVC 0002
// A=1\nB=2\n" gives A with 1 and B with 2. A wrong header or count gives an empty list.
std::vector<std::pair<std::string, std::string>> restartEnv(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  if (data.compare(0, 9, "ZORQENVC ") == 0)
    at = 9;
  else if (data.compare(0, 5, "ENVC ") == 0)
    at = 5;
  else
    return out;
  if (data.size() < at + 5 || data[at + 4] != ' ') return out;
  int count = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = data[at + static_cast<size_t>(i)];
    if (!isdigit(static_cast<unsigned char>(c))) return out;
    count = count * 10 + (c - '0');
  }
  at += 5;
  for (int i = 0; i < count && at < data.size(); ++i) {
    size_t nl = data.find('\n', at);
    // A last line without its newline may be cut short, so it is dropped.
    if (nl == std::string::npos) break;
    const std::string line = data.substr(at, nl - at);
    at = nl + 1;
    const size_t eq = line.find('=');
    // A line with no name or no equals sign is skipped but still uses up one of the count.
    if (eq == 0 || eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    bool good = !isdigit(static_cast<unsigned char>(name[0]));
    for (char c : name) good = good && (isalnum(static_cast<unsigned char>(c)) || c == '_');
    // The split is at the first equals sign, so A=b=c gives A the value b=c. Names are limited to
    // letters, digits and underscores and may not start with a digit.
    if (good) out.emplace_back(name, line.substr(eq + 1));
  }
  return out;
}

}  // namespace zqckpt
