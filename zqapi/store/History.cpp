#include "zqapi/store/History.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <thread>
#include <vector>

#include "lib/model/Job.h"
#include "zqapi/log/Debug.h"
#include "zqapi/store/RecordBytes.h"
#include "zqapi/util/Durable.h"

namespace history {

namespace {

int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= size_t(n);
  }
  return 0;
}

// Reads exactly size bytes: 1, 0 at the end of the file before any byte, -1 when the file
// ends part way (or a read fails).
int read_exact(int fd, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got == 0 && n == 0 ? 0 : -1;
    got += size_t(n);
  }
  return 1;
}

uint32_t be32(const char* p) {
  auto b = [&](int i) { return uint32_t(uint8_t(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void note(std::string* report, const char* path, const std::string& line) {
  dprintfx(D_ALWAYS, "History file %s: %s\n", path, line.c_str());
  if (report != nullptr) report->append(line).append("\n");
}

}  // namespace

int open_file(const char* path, mode_t mode) {
  int fd = ::open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // A new file's name must last as its records do.
    fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 && durable::syncDirectoryOf(path) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  if (fd < 0) return -1;
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string job_record(Job& job, const Step& step) {
  // The job's own list keeps every step: the record is made from a copy that keeps only
  // the recorded one, so the job in use is never changed.
  std::string whole = record_bytes::encode(job, Step::HISTORY_ROUTE);
  std::string error;
  Context* made = whole.empty() ? nullptr
                                : record_bytes::decode(whole, Step::HISTORY_ROUTE, KIND_Job, error);
  if (made == nullptr) return std::string();
  auto* copy = static_cast<Job*>(made);
  std::vector<Step*> others;
  UiLink<Step>* link = nullptr;
  bool found = false;
  for (Step* s = copy->getFirstJobStep(link); s; s = copy->getNextJobStep(link)) {
    if (strcmpx(s->id().data(), step.id().data()) == 0 && !found)
      found = true;
    else
      others.push_back(s);
  }
  for (Step* s : others) copy->removeStep(s);
  std::string bytes = found ? record_bytes::encode(*copy, Step::HISTORY_ROUTE) : std::string();
  copy->rel_ref("spool");
  return bytes;
}

int append_record(int fd, const std::string& bytes) {
  if (bytes.empty()) return EINVAL;
  // One write in append mode: readers never see two records interleaved.
  return write_all(fd, bytes.data(), bytes.size());
}

int append_job(int fd, Job& job, const Step& step) {
  int err = append_record(fd, job_record(job, step));
  if (err == 0 && durable::syncAll(fd) != 0) err = errno;
  return err;
}

int append_text(int fd, const string& text) {
  int err = write_all(fd, text.data(), size_t(text.length()));
  if (err == 0 && durable::syncAll(fd) != 0) err = errno;
  return err;
}

int64_t drop_torn_tail(const char* path, std::string* report) {
  int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno ? errno : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  const off_t size = st.st_size;
  // The framing alone is walked: where each record ends, by its fragments' headers.
  off_t whole = 0, at = 0;
  char header[4];
  bool torn = false;
  while (at < size) {
    if (size - at < off_t(sizeof header)) {
      torn = true;
      break;
    }
    if (::pread(fd, header, sizeof header, at) != ssize_t(sizeof header)) {
      const int err = errno ? errno : EIO;
      ::close(fd);
      errno = err;
      return -1;
    }
    const uint32_t word = be32(header);
    const off_t length = off_t(word & 0x7fffffffu);
    if (at - whole + off_t(sizeof header) + length > off_t(record_bytes::kMaxRecord)) break;  // damage, not a tail
    if (size - at - off_t(sizeof header) < length) {
      torn = true;
      break;
    }
    at += off_t(sizeof header) + length;
    if (word & 0x80000000u) whole = at;
  }
  // A last record without its last fragment is torn as well.
  if (!torn && at == size && whole < size) torn = true;
  int64_t cut = 0;
  if (torn) {
    if (::ftruncate(fd, whole) != 0 || durable::syncAll(fd) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    cut = int64_t(size - whole);
    note(report, path,
         "record at offset " + std::to_string(whole) + " was torn off at the end; its " + std::to_string(cut) +
             " bytes are cut");
  }
  ::close(fd);
  return cut;
}

int read_jobs(const char* path, const std::function<int(Job*)>& fn, std::string* report) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int handed = 0;
  off_t offset = 0;  // where the record being read starts
  std::string record;
  char header[4];
  for (;;) {
    record.clear();
    off_t start = offset;
    bool last = false;
    int got = 1;
    while (!last) {
      got = read_exact(fd, header, sizeof header);
      if (got <= 0) break;
      uint32_t word = be32(header);
      last = (word & 0x80000000u) != 0;
      size_t length = word & 0x7fffffffu;
      if (record.size() + sizeof header + length > record_bytes::kMaxRecord) {
        got = -2;
        break;
      }
      size_t at = record.size();
      record.append(header, sizeof header);
      record.resize(at + sizeof header + length);
      got = read_exact(fd, record.data() + at + sizeof header, length);
      if (got <= 0) {
        got = -1;
        break;
      }
      offset += off_t(sizeof header + length);
    }
    if (got == 0 && record.empty()) break;  // the end, between records
    if (got < 0 || !last) {
      note(report, path,
           "record at offset " + std::to_string(start) +
               (got == -2 ? " is too long; the rest of the file is not read"
                          : " is truncated; the records before it are read"));
      break;
    }
    std::string error;
    Context* made = record_bytes::decode(record, Step::HISTORY_ROUTE, KIND_Job, error);
    if (made == nullptr) {
      note(report, path, "record at offset " + std::to_string(start) + " is skipped: " + error);
      continue;
    }
    ++handed;
    if (fn(static_cast<Job*>(made)) != 0) break;
  }
  ::close(fd);
  return handed;
}

namespace {

// The writers' streams fill a whole buffer before a record goes on in a further fragment:
// where the reading looks for the next record past damage, a shorter fragment that is not the
// last is not taken for one (and cannot make a search over the damage crawl four bytes at a
// time).
constexpr size_t kLeastPartialFragment = 1024;

// The length of the whole record that starts at at (its fragments, headers included), or 0
// when its framing runs past the end or past the largest record, or has a fragment before
// its last one shorter than partial bytes.
size_t framed(std::string_view bytes, size_t at, size_t partial = 0) {
  size_t pos = at;
  for (;;) {
    if (bytes.size() - pos < 4) return 0;
    const uint32_t word = be32(bytes.data() + pos);
    const size_t length = word & 0x7fffffffu;
    if (length > record_bytes::kMaxRecord || pos - at + 4 + length > record_bytes::kMaxRecord ||
        bytes.size() - pos - 4 < length || (!(word & 0x80000000u) && length < partial))
      return 0;
    pos += 4 + length;
    if (word & 0x80000000u) return pos - at;
  }
}

void noteAt(std::string* report, const char* name, size_t offset, const std::string& what) {
  const std::string line = std::string(name) + ": record at offset " + std::to_string(offset) + " " + what;
  // A caller that takes the report says it itself.
  if (report != nullptr)
    report->append(line).append("\n");
  else
    dprintfx(D_ALWAYS, "History file %s\n", line.c_str());
}

}  // namespace

int scan_jobs(std::string_view bytes, const char* name, const std::function<int(Job*)>& fn,
              std::string* report, int threads) {
  // With threads, the records that follow one another whole are decoded ahead, a batch at a
  // time, on worker threads, the next batch while the caller takes the current one; the
  // reading below takes each as it meets its offset, in order, and decodes what it meets
  // anywhere else itself: the result is that of one thread.
  // A job handed from a batch keeps a reference of the reading's until its batch is spent,
  // and spent batches are released on the workers beside the next decoding: freeing a
  // record costs about as much as reading it, and the caller's thread is the one that bounds
  // the whole reading.
  struct Ahead {
    size_t at = 0, length = 0;
    Job* job = nullptr;
    std::string error;
  };
  constexpr size_t kBatch = 2048;
  std::vector<Ahead> ahead, coming, spent;
  size_t next = 0;
  std::thread decoding;  // releases spent, decodes coming
  auto release = [](std::vector<Ahead>& batch, size_t from, size_t step) {
    for (size_t k = from; k < batch.size(); k += step)
      if (batch[k].job) batch[k].job->rel_ref("spool");
  };
  auto drop = [&] {
    if (decoding.joinable()) decoding.join();
    for (auto* batch : {&coming, &ahead, &spent}) {
      release(*batch, 0, 1);
      batch->clear();
    }
    next = 0;
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{drop};
  auto frame = [&](size_t from, std::vector<Ahead>& batch) {
    for (size_t pos = from; batch.size() < kBatch && pos < bytes.size();) {
      const size_t n = framed(bytes, pos);
      if (n == 0) break;
      batch.push_back({pos, n, nullptr, {}});
      pos += n;
    }
  };
  auto decodeAll = [&bytes, &release, threads](std::vector<Ahead>& batch, std::vector<Ahead>& done) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        release(done, size_t(t), size_t(threads));
        for (size_t k = size_t(t); k < batch.size(); k += size_t(threads))
          batch[k].job = static_cast<Job*>(record_bytes::decode(bytes.substr(batch[k].at, batch[k].length),
                                                                Step::HISTORY_ROUTE, KIND_Job, batch[k].error));
      });
    for (std::thread& w : workers) w.join();
    done.clear();
  };
  auto startComing = [&] {
    if (ahead.empty()) return;
    frame(ahead.back().at + ahead.back().length, coming);
    if (!coming.empty()) decoding = std::thread([&] { decodeAll(coming, spent); });
  };
  auto fill = [&](size_t from) {
    if (decoding.joinable()) decoding.join();
    release(spent, 0, 1);  // left when no decoding followed
    spent.clear();
    spent.swap(ahead);
    next = 0;
    if (!coming.empty() && coming.front().at == from) {
      ahead.swap(coming);
    } else {
      release(coming, 0, 1);
      coming.clear();
      frame(from, ahead);
      decodeAll(ahead, spent);
    }
    startComing();
  };
  // The job whose record starts at at, or null; length is its record's when framed whole.
  auto jobAt = [&](size_t at, size_t& length, std::string& error, size_t partial) -> Job* {
    if (threads > 1 && partial == 0) {
      while (next < ahead.size() && ahead[next].at < at) {
        if (ahead[next].job) ahead[next].job->rel_ref("spool");
        ahead[next++].job = nullptr;
      }
      if (next == ahead.size()) fill(at);
      if (next < ahead.size() && ahead[next].at == at) {
        Ahead& a = ahead[next++];
        length = a.length;
        error = a.error;
        if (a.job) a.job->get_ref("spool");  // the caller's; the batch keeps its own
        return a.job;
      }
    }
    length = framed(bytes, at, partial);
    if (length == 0) return nullptr;
    return static_cast<Job*>(record_bytes::decode(bytes.substr(at, length), Step::HISTORY_ROUTE, KIND_Job, error));
  };
  int handed = 0;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t length = 0;
    std::string error;
    Job* job = jobAt(at, length, error, 0);
    if (job == nullptr) {
      // A torn record's length may reach over the records written after it: the reading goes
      // on at the first offset past the damage where a whole record decodes, never a length
      // further.
      const std::string why = length != 0 ? "is skipped: " + error : std::string("is truncated or damaged");
      const size_t damaged = at;
      for (size_t next = at + 1; next < bytes.size() && job == nullptr; ++next) {
        std::string ignored;
        job = jobAt(next, length, ignored, kLeastPartialFragment);
        if (job) at = next;
      }
      if (job == nullptr) {
        noteAt(report, name, damaged, why + "; no whole record follows it");
        return handed;
      }
      noteAt(report, name, damaged, why + "; the reading goes on at offset " + std::to_string(at));
    }
    at += length;
    ++handed;
    if (fn(job) != 0) return handed;
  }
  return handed;
}

int scan_file(const char* path, const std::function<int(Job*)>& fn, std::string* report) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  const int statErr = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (statErr != 0) {
    ::close(fd);
    errno = statErr;
    return -1;
  }
  if (st.st_size == 0) {
    ::close(fd);
    return 0;
  }
  void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  const int err = errno;
  ::close(fd);
  if (map == MAP_FAILED) {
    errno = err;
    return -1;
  }
  madvise(map, size_t(st.st_size), MADV_SEQUENTIAL);
  const int n = scan_jobs(std::string_view(static_cast<const char*>(map), size_t(st.st_size)), path, fn, report,
                          static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))));
  munmap(map, size_t(st.st_size));
  return n;
}

}  // namespace history
