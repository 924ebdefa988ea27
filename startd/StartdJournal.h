#pragma once
// The execute-node daemon's journal (EXECUTE/startd.journal): what its durable rounds keep —
// the state file's text, each step's last status and each step's job — appended as entries
// of the spool stores' journal format and synced once a round (one fdatasync, however many
// steps changed), instead of a file of each written and synced on its own. At start-up it is
// read back (a torn last append is passed over) and rewritten as a snapshot of what is
// live; it is rewritten so too once it has grown past its bound. Used by one thread at a
// time (the round that runs).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class StartdJournal {
 public:
  // What the journal keeps: the last state text, and by step its last status and its job.
  struct Contents {
    bool hasState = false;
    std::string state;
    std::map<std::string, std::string> statuses, jobs;
  };

  explicit StartdJournal(std::string path) : path_(std::move(path)) {}
  ~StartdJournal();
  StartdJournal(const StartdJournal&) = delete;
  StartdJournal& operator=(const StartdJournal&) = delete;

  // Reads the journal at path into c: 1 when read (why names damage after which the rest was
  // passed over), 0 when there is none, -1 when the file is no journal or cannot be read
  // (why says which).
  static int read(const std::string& path, Contents& c, std::string& why);

  // Entries for append(), in the order they are to apply.
  void putState(std::string& out, std::string_view text);
  void putStatus(std::string& out, std::string_view step, std::string_view bytes);
  void putJob(std::string& out, std::string_view step, std::string_view bytes);
  // The step's status and job are dropped.
  void dropStep(std::string& out, std::string_view step);

  // Replaces the journal by a new one that holds c: written beside it, synced, renamed into
  // place, the directory synced. 0, or -1 with errno set (the old journal stays).
  int rewrite(const Contents& c);
  // Appends entries and syncs them (fdatasync). 0, or -1 with errno set; a failed write is
  // cut off again, so that later entries stay readable.
  int append(const std::string& entries);
  // Bytes in the journal now, and in its last snapshot.
  uint64_t size() const { return end_; }
  uint64_t snapshotSize() const { return snapshot_; }
  const std::string& path() const { return path_; }

 private:
  void put(std::string& out, std::string_view key, std::string_view value);
  // Reads entries from bytes (after the head) into c; null, or what stopped the reading.
  static const char* scan(std::string_view bytes, Contents& c);

  std::string path_;
  int fd_ = -1;
  uint64_t end_ = 0, snapshot_ = 0;
  uint64_t seq_ = 0;
};
