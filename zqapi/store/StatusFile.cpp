/*
 * Keeps a step's numbered items in memory as a map of value lists and mirrors that map to disk as
 * text. The first save or restore pulls the file in through load; from then on the map answers. A
 * save appends to the map and passes through saved, which writes at once or, under a hold, only
 * marks a write as due for flush or release. load parses exactly what write produces, so a change
 * to the text form has to be made in both.
 */
#include "zqapi/store/StatusFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zqapi/log/Debug.h"

namespace {

const char kMagic[] = "zorq-status 1\n";
// A status file holds a few flags and names; anything far larger is not one of ours.
constexpr off_t kMaxFile = 16 << 20;

// Carries on after a short write or an interrupting signal until all bytes are out. On -1 the
// caller takes the reason from errno.
int write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

StatusFile::StatusFile(const string& dir, const string& step_id)
    : dir_(dir), path_(dir + "/" + step_id + ".status") {}

int StatusFile::save(int item, const int* value) {
  if (!loaded_) load();
  Value v;
  v.number = *value;
  items_[item].push_back(v);
  return saved();
}

int StatusFile::save(int item, const string* value) {
  if (!loaded_) load();
  Value v;
  v.is_int = false;
  v.text = *value;
  items_[item].push_back(v);
  return saved();
}

int StatusFile::saved() {
  if (holds_ > 0) {
    held_back_ = true;
    return OK;
  }
  return write();
}

// With two nested holds the first call takes holds_ from 2 to 1 and writes nothing; the second
// reaches 0 and flushes.
int StatusFile::release() {
  if (holds_ > 0) --holds_;
  return holds_ > 0 ? OK : flush();
}

int StatusFile::flush() {
  if (!held_back_) return OK;
  held_back_ = false;
  return write();
}

// Packs the window into one text, number first: window 3 on adapter sn0 becomes "3 sn0". The
// matching restore splits at the first space, so the adapter name may itself contain spaces.
int StatusFile::save(int item, const _adapter_window* window) {
  string text = string(window->window) + " " + window->adapter;
  return save(item, &text);
}

int StatusFile::restore(int item, int* value) {
  if (!loaded_) {
    int rc = load();
    if (rc != OK) return rc;
  }
  auto it = items_.find(item);
  // Only the last value counts here, so saving an int item again supersedes the earlier values
  // although they stay in the file.
  if (it == items_.end() || it->second.empty() || !it->second.back().is_int) return NOT_FOUND;
  *value = static_cast<int>(it->second.back().number);
  return OK;
}

int StatusFile::restore(int item, SimpleVector<string>* values) {
  if (!loaded_) {
    int rc = load();
    if (rc != OK) return rc;
  }
  auto it = items_.find(item);
  if (it == items_.end()) return NOT_FOUND;
  for (const Value& v : it->second) {
    // A list item must hold texts only. Texts inserted before the offending value stay in the
    // caller's vector.
    if (v.is_int) return BAD_FILE;
    values->insert(v.text);
  }
  return OK;
}

int StatusFile::restore(int item, SimpleVector<_adapter_window>* windows) {
  SimpleVector<string> texts;
  int rc = restore(item, &texts);
  if (rc != OK) return rc;
  for (int i = 0; i < texts.size(); ++i) {
    const char* t = texts[i].data();
    char* end = nullptr;
    long w = strtol(t, &end, 10);
    // The number must have at least one digit and be followed directly by the separating space;
    // end + 1 below relies on that.
    if (end == t || *end != ' ') return BAD_FILE;
    _adapter_window aw;
    aw.window = static_cast<int>(w);
    aw.adapter = end + 1;
    windows->insert(aw);
  }
  return OK;
}

int StatusFile::load() {
  items_.clear();
  loaded_ = true;
  int fd = ::open(path_.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return NOT_FOUND;
  struct stat st;
  // The checks use the opened descriptor, so they apply to the very file that is read. A size of
  // exactly kMaxFile, 16777216 bytes, still passes.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
    ::close(fd);
    return BAD_FILE;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  // The terminating NUL of kMagic is not in the file, hence sizeof minus 1, which is 14 bytes. A
  // file shorter than that fails the comparison too.
  if (got != bytes.size() || bytes.compare(0, sizeof kMagic - 1, kMagic) != 0) return BAD_FILE;
  size_t pos = sizeof kMagic - 1;
  // Parsing fills a local map that is swapped in only at the end, so a file damaged halfway leaves
  // items_ empty and not half filled.
  std::map<int, std::vector<Value>> items;
  while (pos < bytes.size()) {
    const char* p = bytes.data() + pos;
    char* end = nullptr;
    long item = strtol(p, &end, 10);
    // The tests run left to right and stop at the first mismatch, so the string's terminating NUL
    // ends them before anything beyond it is read.
    if (end == p || end[0] != ' ' || (end[1] != 'i' && end[1] != 's') || end[2] != ' ')
      return BAD_FILE;
    Value v;
    v.is_int = end[1] == 'i';
    p = end + 3;
    long long n = strtoll(p, &end, 10);
    if (end == p) return BAD_FILE;
    if (v.is_int) {
      v.number = n;
      if (*end != '\n') return BAD_FILE;
      pos = static_cast<size_t>(end - bytes.data()) + 1;
    } else {
      if (*end != ' ' || n < 0) return BAD_FILE;
      size_t start = static_cast<size_t>(end - bytes.data()) + 1;
      // The first test keeps start + n from running past the buffer, the second leaves room for
      // the newline. In "7 s 3 a b" plus newline, start is 6, the newline sits at 9 and the next
      // line begins at 10. Since the length delimits the text, it may contain spaces and newlines.
      if (static_cast<unsigned long long>(n) > bytes.size() - start ||
          start + static_cast<size_t>(n) >= bytes.size() || bytes[start + n] != '\n')
        return BAD_FILE;
      v.text = string(bytes.data() + start, static_cast<int>(n));
      pos = start + static_cast<size_t>(n) + 1;
    }
    items[static_cast<int>(item)].push_back(v);
  }
  items_.swap(items);
  return OK;
}

int StatusFile::write() {
  std::string out(kMagic);
  for (const auto& [item, values] : items_)
    for (const Value& v : values) {
      out += std::to_string(item);
      if (v.is_int) {
        out += " i " + std::to_string(v.number) + "\n";
      } else {
        out += " s " + std::to_string(v.text.length()) + " ";
        out.append(v.text.data(), v.text.length());
        out += "\n";
      }
    }
  string tmp = path_ + ".new";
  ::unlink(tmp.data());
  // O_EXCL fails on an existing name, so the unlink before it is what lets a save succeed after a
  // crash left a ".new" file behind.
  int fd = ::open(tmp.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "Cannot create the status file %s: %s\n", tmp.data(), strerror(errno));
    return IO_ERROR;
  }
  int err = write_all(fd, out) != 0 ? errno : 0;
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete contents.
  if (err == 0 && fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.data(), path_.data()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.data());
    dprintfx(D_ALWAYS, "Cannot write the status file %s: %s\n", path_.data(), strerror(err));
    return IO_ERROR;
  }
  // Syncing the directory makes the rename itself last through a crash.
  int dfd = ::open(dir_.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return OK;
}

// Dropping held_back_ as well keeps a hold that ends later from writing the file again. A file
// that is already gone counts as removed.
int StatusFile::remove() {
  items_.clear();
  held_back_ = false;
  return ::unlink(path_.data()) == 0 || errno == ENOENT ? OK : IO_ERROR;
}
