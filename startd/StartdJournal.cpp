/*
 * Keeps a log of keyed entries and rebuilds the last value of each key by replaying the log from
 * its front. The put methods and dropStep add encoded entries to the caller's string and use up
 * sequence numbers; nothing reaches the disk until append() writes that string. read() fills a
 * Contents, and rewrite() turns one into a fresh journal file. A rewrite() has to succeed before
 * the first append(), because it alone sets the descriptor that append() writes to. No lock guards
 * the members.
 */
#include "startd/StartdJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zqapi/store/StoreFormat.h"
#include "zqapi/util/Durable.h"

namespace sf = store_format;

namespace {

constexpr std::string_view kState = "state";
constexpr std::string_view kStatus = "status/";
constexpr std::string_view kJob = "job/";
constexpr std::string_view kStep = "step/";

// A journal larger than this is not read: it cannot be ours.
constexpr uint64_t kMaxJournal = uint64_t(1) << 32;

// A write may take fewer bytes than asked: of 100 bytes, a write of 60 moves p on by 60 and leaves
// n at 40 for the next turn. A write of 0 bytes sets no errno, so EIO is set for callers that
// report it.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxJournal) {
    if (errno == 0 || S_ISREG(st.st_mode)) errno = EFBIG;
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t r = ::read(fd, out.data() + done, out.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  // Cut to the bytes really read, so that a file that shrank after fstat leaves no zero bytes at
  // the end for scan() to parse.
  out.resize(done);
  ::close(fd);
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

StartdJournal::~StartdJournal() {
  if (fd_ >= 0) ::close(fd_);
}

// The number is raised first, so that the entry and the frame inside it carry the same one.
void StartdJournal::put(std::string& out, std::string_view key, std::string_view value) {
  ++seq_;
  out += sf::entry(sf::Op::Store, seq_, key, sf::frame(key, 0, seq_, value));
}

void StartdJournal::putState(std::string& out, std::string_view text) { put(out, kState, text); }

void StartdJournal::putStatus(std::string& out, std::string_view step, std::string_view bytes) {
  put(out, std::string(kStatus) + std::string(step), bytes);
}

void StartdJournal::putJob(std::string& out, std::string_view step, std::string_view bytes) {
  put(out, std::string(kJob) + std::string(step), bytes);
}

// One delete entry under step/ stands for both keys of the step: for step "a.1", scan() then
// erases what status/a.1 and job/a.1 had stored. A later put for the same step brings it back, so
// the order of entries matters.
void StartdJournal::dropStep(std::string& out, std::string_view step) {
  ++seq_;
  out += sf::entry(sf::Op::Delete, seq_, std::string(kStep) + std::string(step), "");
}

const char* StartdJournal::scan(std::string_view bytes, Contents& c) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (bytes.size() - off < sf::kEntryHeadSize) return "a torn entry at its end";
    sf::EntryHead h;
    const char* p = bytes.data() + off;
    if (const char* bad = sf::parseEntryHead(p, h)) return bad;
    // The lengths come from the head just parsed, so they are held against the bytes left before
    // key and value are formed from them.
    if (bytes.size() - off < h.size()) return "a torn entry at its end";
    const std::string_view key(p + sf::kEntryHeadSize, h.key_len);
    const std::string_view value(p + sf::kEntryHeadSize + h.key_len, h.value_len);
    if (!sf::entryWhole(h, p, key, value)) return "an entry whose checksum does not match";
    off += h.size();
    if (h.op == sf::Op::Delete) {
      if (startsWith(key, kStep)) {
        const std::string step(key.substr(kStep.size()));
        c.statuses.erase(step);
        c.jobs.erase(step);
      }
      continue;
    }
    if (h.op != sf::Op::Store) continue;
    sf::Frame f;
    if (const char* bad = sf::unframe(key, value, f)) return bad;
    if (key == kState) {
      c.hasState = true;
      c.state.assign(f.body);
    } else if (startsWith(key, kStatus)) {
      c.statuses[std::string(key.substr(kStatus.size()))].assign(f.body);
    } else if (startsWith(key, kJob)) {
      c.jobs[std::string(key.substr(kJob.size()))].assign(f.body);
    }
  }
  return nullptr;
}

int StartdJournal::read(const std::string& path, Contents& c, std::string& why) {
  std::string bytes;
  if (!readAll(path, bytes)) {
    if (errno == ENOENT) return 0;
    why = std::string("it cannot be read: ") + strerror(errno);
    return -1;
  }
  uint64_t base = 0;
  if (bytes.size() < sf::kJournalHeadSize) {
    why = "it is shorter than its head";
    return -1;
  }
  if (const char* bad = sf::parseJournalHead(bytes.data(), base)) {
    why = bad;
    return -1;
  }
  // Damage among the entries still counts as read: c keeps what came before it, and why tells
  // where the replay stopped.
  if (const char* stop = scan(std::string_view(bytes).substr(sf::kJournalHeadSize), c)) why = stop;
  return 1;
}

int StartdJournal::rewrite(const Contents& c) {
  std::string out = sf::journalHead(seq_);
  if (c.hasState) putState(out, c.state);
  for (const auto& [step, bytes] : c.jobs) putJob(out, step, bytes);
  for (const auto& [step, bytes] : c.statuses) putStatus(out, step, bytes);
  const std::string tmp = path_ + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Synced before the rename, so that the journal's name never points to contents that are not yet
  // on disk.
  if (!writeAll(fd, out.data(), out.size()) || durable::syncAll(fd) != 0 ||
      ::rename(tmp.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  if (durable::syncDirectoryOf(path_.c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (fd_ >= 0) ::close(fd_);
  // The descriptor follows the file through the rename, so later appends go to the journal now at
  // path_.
  fd_ = fd;
  end_ = snapshot_ = out.size();
  return 0;
}

int StartdJournal::append(const std::string& entries) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // Writing starts at end_, not at the file's end, so bytes left by a failed write are written
  // over even when the truncation fails too.
  if (::lseek(fd_, static_cast<off_t>(end_), SEEK_SET) < 0) return -1;
  if (!writeAll(fd_, entries.data(), entries.size())) {
    const int err = errno;
    if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {}
    errno = err;
    return -1;
  }
  end_ += entries.size();
  return durable::syncData(fd_);
}
