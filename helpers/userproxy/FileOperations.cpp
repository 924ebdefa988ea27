// The user proxy's work: the job command file step and the file operations over the pipes.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "helpers/userproxy/ZqUserProxy.h"
#include "lib/model/Job.h"
#include "lib/thread/FileDesc.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/model/JobCommandFile.h"
#include "zqapi/stream/PipedNetFile.h"

namespace {

// TRACE goes with the ordinary steps of a transfer. FAILURE adds D_FULLDEBUG and serves both for
// flags that could not be sent and for directCopy's progress lines.
constexpr uint64_t TRACE = D_MUSTER;
constexpr uint64_t FAILURE = D_MUSTER | D_FULLDEBUG;

// Gives the directory part without its trailing slash: "/home/u/out" yields "/home/u", "/out"
// yields "/", and a bare "out" yields ".". The root needs its own case because cutting at the
// first character would leave an empty string.
string directoryOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return string(".");
  if (slash == path) return string("/");
  return string(std::string(path, static_cast<size_t>(slash - path)).c_str());
}

void append(string& message, const string& text) { message += text; }

// Opens a new file at prefix + six random characters, never over an existing name or a link.
FileDesc* openUnique(const string& prefix, mode_t mode, string& path) {
  static const char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // The generator only makes name collisions rare. What guarantees a new file is O_EXCL in the
  // open below, so a repeated name costs another attempt and nothing else.
  std::random_device rd;
  // The daemon's SIGTERM ends the proxy at any moment, and the exit removes the temporary
  // file it knows of: between the file's creation and the note of its name the signal waits.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Only a name that already exists is worth another try; any other error ends the loop at once.
  // After 100 collisions the result is null and path keeps whatever the caller had in it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix.data();
    // The size of the array counts its terminating zero, hence the subtraction: 62 characters,
    // indexes 0 to 61.
    for (int i = 0; i < 6; ++i) name += letters[rd() % (sizeof letters - 1)];
    sigprocmask(SIG_BLOCK, &term, &before);
    FileDesc* fd =
        FileDesc::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_TRUNC, mode);
    if (fd != nullptr) path = name.c_str();
    // Puts back the mask that was in force before rather than simply unblocking, so a caller that
    // already held SIGTERM back keeps it so.
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd != nullptr) return fd;
    if (errno != EEXIST) {
      // The name is handed back on failure too, so that the caller's message can show it. A filled
      // path therefore does not prove that the file exists; the returned descriptor does.
      path = name.c_str();
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

// A purely textual test that never touches the file system, so links along the way are not seen
// here. On refusal why holds the reason; on success it is left alone, and callers rely on that
// when they choose between why and the errno text.
bool ZqUserProxy::pathAllowed(const char* path, string& why) {
  if (path == nullptr || path[0] != '/') {
    why = "it is not an absolute path";
    return false;
  }
  // The limit leaves room for the terminating zero: 4095 characters pass, 4096 do not.
  if (strlen(path) >= 4096) {
    why = "it is too long";
    return false;
  }
  // No component may lead out of the directory the name shows.
  for (const char* p = path; *p;) {
    while (*p == '/') ++p;
    const char* b = p;
    while (*p && *p != '/') ++p;
    // Length of one component, with runs of slashes skipped. "/a/../b" is refused at n = 2, while
    // "/a/..b" passes because n is 3. A trailing slash gives n = 0 and matches neither case.
    size_t n = static_cast<size_t>(p - b);
    if ((n == 1 && b[0] == '.') || (n == 2 && b[0] == '.' && b[1] == '.')) {
      why = "it holds a \".\" or \"..\" component";
      return false;
    }
  }
  return true;
}

// The temporary sits in the destination's own directory so that the later rename stays within one
// file system, where it can replace the destination in a single step. For "/home/u/out" and
// process 4711 the name is "/home/u/4711." plus six random characters.
FileDesc* ZqUserProxy::openTemporary(const char* destination, mode_t mode, string& tmp) {
  string prefix = directoryOf(destination) + "/" + string(static_cast<long>(getpid())) + ".";
  return openUnique(prefix, mode, tmp);
}

// Receives the job command file into fd, which it owns from here on and deletes. Returns 0 on
// success and 1 on failure. With a null fd it returns before any flag is written, and
// parseUsersJCF then sends 2 in place of the ready flag.
int ZqUserProxy::receiveUsersJCF(const char* path, FileDesc* fd) {
  stream_status_ = 1;
  dprintfx(TRACE, "%s: Creating/opening temp file %s.\n", myName(), path);
  if (fd == nullptr) return 1;
  PipedNetFile* file = new PipedNetFile(path, fd, in_, out_);
  int failed = 0;
  dprintfx(TRACE, "%s: Writing ready to receive flag %d to Schedd.\n", myName(), 1);
  // The 1 invites the Schedd to start sending, so it has to go out before the input record is
  // entered.
  if (!writeInt(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n",
             myName(), path);
    failed = 1;
  } else {
    dprintfx(TRACE, "%s: Calling receiveFile.\n", myName());
    enterInputRecord();
    try {
      file->receiveFile();
    } catch (ZqError* e) {
      dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", myName(), path, errno);
      delete e;
      failed = 1;
    }
  }
  // The PipedNetFile was built on fd, so it goes first, while the descriptor it was given still
  // exists.
  delete file;
  delete fd;
  finishInputRecord();
  return failed;
}

// Receives the job command file, parses and verifies it, and sends the resulting job back. Returns
// 0 on success, -1 when verification or the step count fails, -2 when the file was not received,
// -3 when the reply could not be sent, or zqparseM's own code.
int ZqUserProxy::parseUsersJCF(string& message) {
  (void)message;
  stream_status_ = 1;
  // What the Schedd is told: 1 means a job object follows, 2 that receiving, parsing or verifying
  // failed, 3 that the step count differs. Nothing follows 2 or 3.
  int answer = 1;
  int result = 0;
  // The name is made by the open itself (O_EXCL): nobody can put a file or a link there first.
  string prefix = string("/tmp/zq_proxy_UJCF.") + string(static_cast<long>(getpid())) + ".";
  string path;
  FileDesc* fd = openUnique(prefix, 0700, path);
  // Noted in the object as well, for as long as the file may exist, and cleared once it has been
  // unlinked below.
  jcf_tmp_path_ = path;
  int received_failed = receiveUsersJCF(path.data(), fd);
  Job* job = nullptr;
  if (received_failed) {
    dprintfx(D_ALWAYS,
             "(VERIDO) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to "
             "Schedd.\n");
    answer = 2;
    result = -2;
  } else {
    dprintfx(TRACE,
             "(VERIDO) parseUsersJCF: Calling zqparseM with submit_cwd %s, jobid %d, schedd_host "
             "%s, executable_name %s, remote_submission %d\n",
             submit_dir_.data(), job_number_, schedd_host_.data(), executable_.data(), 1);
    ZqError* error = nullptr;
    int rc = zqparseM(path.data(), &job, 210, job_number_, schedd_host_.data(),
                      ZqNetProcess::theConfig, &error, 0, submit_dir_.data(), executable_.data(), 1);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "(VERIDO) parseUsersJCF: Error occurred during the parsing of the job.\n");
      if (error) error->explain(D_ALWAYS);
      answer = 2;
      result = rc;
    } else if (zqparseV(job, ZqNetProcess::theConfig, &error, 0) != 0) {
      dprintfx(D_ALWAYS,
               "(VERIDO) parseUsersJCF: Error occurred during the parse verificaion of the "
               "job.\n");
      if (error) error->explain(D_ALWAYS);
      answer = 2;
      result = -1;
    } else if (job->stepCount() != step_count_) {
      dprintfx(D_ALWAYS,
               "(VERIDO) parseUsersJCF: The step count %d of the new job object does not match "
               "the original step count %d\n",
               job->stepCount(), step_count_);
      answer = 3;
      result = -1;
    }
    // Either parser call may have filled this in, and the explanations are already logged. When
    // neither did, deleting null does nothing.
    delete error;
  }
  if (path.length() > 0) {
    dprintfx(TRACE, "%s: Removing temporary JCF file %s\n", myName(), path.data());
    // ENOENT is no failure here: openUnique reports a name even when it could not create the file.
    if (unlink(path.data()) != 0 && errno != ENOENT)
      dprintfx(D_ALWAYS, "%s: Cannot remove %s, errno = %d\n", myName(), path.data(), errno);
    jcf_tmp_path_ = "";
  }
  dprintfx(TRACE, "%s: Writing ready to send job flag %d to Schedd.\n", myName(), answer);
  // The answer is written on the failure paths too, since the Schedd waits for it before it can
  // know whether a job follows. A failed write replaces any earlier result with -3.
  if (!writeInt(answer)) {
    dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n",
             myName());
    result = -3;
  } else if (answer == 1) {
    dprintfx(TRACE, "(VERIDO) Routing job object for job %s back to schedd\n", job->name.data());
    out_->encode();
    // The top byte is always 0x82 and the low 24 bits carry route_value_; the mask keeps a larger
    // value from spilling into the top byte. A route_value_ of 0x51 gives 0x82000051.
    out_->setRouteFlag(0x82000000u | (static_cast<unsigned>(route_value_) & 0xFFFFFFu));
    stream_status_ = job->routeFastPath(*out_);
    dprintfx(TRACE, "(VERIDO) Done routing job object for job %s back to schedd\n",
             job->name.data());
    // The record is closed only after the whole job was routed; a failure of either step makes the
    // result -3.
    if (stream_status_) stream_status_ = out_->endofrecord(1) ? 1 : 0;
    if (!stream_status_) result = -3;
  }
  // The job is released last because the branches above still read its name and step count. It is
  // null when the file was never received or the parser made no job.
  if (job) job->rel_ref("zqparseM");
  return result;
}

// Reads the file name lists that mode_ asks for, in the fixed order read, write, delete. The lists
// follow each other in one record with nothing to tell them apart, so the order and the mode bits
// must agree with the sender. After a failed list the rest are not attempted. Returns 1 on
// success, 0 otherwise.
int ZqUserProxy::getFileLists(string& message) {
  stream_status_ = 1;
  enterInputRecord();
  if (mode_ & READ) {
    dprintfx(TRACE, "Reading names of files to read.\n");
    stream_status_ &= read_list_.route(*in_);
  }
  if ((mode_ & WRITE) && stream_status_) {
    dprintfx(TRACE, "%s: Reading names of files to write.\n", myName());
    stream_status_ &= write_list_.route(*in_);
  }
  if ((mode_ & DELETE) && stream_status_) {
    dprintfx(TRACE, "Reading names of files to delete.\n");
    stream_status_ &= delete_list_.route(*in_);
  }
  if (stream_status_) return 1;
  string m;
  dprintfToBuf(m, 0x83, 56, 38, "%s2539-863 Cannot read vector of filenames from the Schedd.\n",
               (program_name_ + ": ").data());
  append(message, m);
  dprintfx(D_ALWAYS, "(VERIDO) %s: %s", myName(), m.data());
  return 0;
}

// Sends the files of the read list to the Schedd: a ready flag for each, then the contents if the
// flag was 1. The first failure ends the loop. Returns 1 on success, 0 or -1 on failure.
int ZqUserProxy::writeFilesToPipe(string& message) {
  int result = 1;
  for (int i = 0; i < read_list_.size() && result > 0; ++i) {
    const char* name = read_list_[i].data();
    int ready = 1;
    FileDesc* fd = nullptr;
    PipedNetFile* file = nullptr;
    string why;
    // errno is set by hand so that a refused name takes the same path below as a failed open; why
    // then supplies the text in place of strerror.
    if (!pathAllowed(name, why)) errno = EACCES;
    else fd = FileDesc::open(name, O_RDONLY);
    if (fd == nullptr) {
      int err = errno;
      string m;
      dprintfToBuf(m, 0x83, 56, 43, "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n",
                   (program_name_ + ": ").data(), name, static_cast<long>(err),
                   why.length() > 0 ? why.data() : strerror(err));
      append(message, m);
      // The 0 still has to be written below, so that the Schedd learns that no contents follow for
      // this name.
      ready = 0;
      result = 0;
    } else {
      file = new PipedNetFile(name, fd, in_, out_);
    }
    dprintfx(TRACE, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name);
    if (!writeInt(ready)) {
      dprintfx(FAILURE, "%s: Unable to send ready to send flag to Schedd for file %s.\n",
               myName(), name);
      result = 0;
    } else if (result > 0) {
      dprintfx(TRACE, "%s: Step 3: Writing file %s.\n", myName(), name);
      finishInputRecord();
      try {
        file->sendFile();
      } catch (ZqError* e) {
        // Both values stop the loop; severity 1 is passed to the caller as -1 and anything else as
        // 0.
        result = e->severity() == 1 ? -1 : 0;
        e->explain(message);
        delete e;
      }
    }
    delete file;
    delete fd;
  }
  return result;
}

// Receives the files of the write list. Each goes to a temporary beside its destination and takes
// the final name only once it has arrived whole, so a broken transfer leaves an existing
// destination as it was. The first failure ends the loop.
int ZqUserProxy::readFilesFromPipe(string& message) {
  int result = 1;
  int ack = 1;
  // The exit handler is registered once per process, however often this method runs; a second
  // registration would make it run twice.
  static bool registered = false;
  if (!registered) {
    atexit(&ZqUserProxy::atExit);
    registered = true;
  }
  for (int i = 0; i < write_list_.size() && result > 0; ++i) {
    const char* dest = write_list_[i].data();
    int ready = 1;
    FileDesc* fd = nullptr;
    PipedNetFile* file = nullptr;
    string why;
    struct stat st;
    if (!pathAllowed(dest, why)) {
      errno = EACCES;
    } else if (lstat(dest, &st) == 0 && S_ISLNK(st.st_mode)) {
      // A link planted where the file goes would send it elsewhere.
      why = "the destination is a symbolic link";
      errno = ELOOP;
    } else {
      // The member itself is passed, so openUnique fills in the name while SIGTERM is still held
      // back.
      fd = openTemporary(dest, 0700, out_tmp_path_);
    }
    if (fd == nullptr) {
      int err = errno;
      string m;
      dprintfToBuf(m, 0x83, 56, 41,
                   "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                   (program_name_ + ": ").data(), out_tmp_path_.data(), dest,
                   static_cast<long>(err), why.length() > 0 ? why.data() : strerror(err));
      append(message, m);
      // Cleared only after the message has used it: no file was created, so there is nothing left
      // to remove.
      out_tmp_path_ = "";
      ready = 0;
      result = 0;
    } else {
      file = new PipedNetFile(dest, fd, in_, out_);
      if (result > 0) {
        dprintfx(TRACE, "%s: Writing temp file %s for dest file %s.\n", myName(),
                 out_tmp_path_.data(), dest);
      }
    }
    // The order matters for the exchange: finish the previous input record, send the flag, and
    // only then enter the record that holds the contents.
    finishInputRecord();
    dprintfx(TRACE, "Step2: Writing ready to receive flag to Schedd for file %s.\n", dest);
    if (!writeInt(ready)) {
      dprintfx(FAILURE, "%s: Unable to send ready to receive flag to Schedd for file %s.\n",
               myName(), dest);
      result = 0;
    } else if (result > 0) {
      enterInputRecord();
      try {
        file->receiveFile();
        if (rename(out_tmp_path_.data(), dest) != 0) {
          int err = errno;
          string m;
          dprintfToBuf(m, 3, "%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n",
                       myName(), out_tmp_path_.data(), dest, err, strerror(err));
          append(message, m);
          result = 0;
          ack = 0;
        } else {
          // After the rename the temporary's name is gone, and forgetting it here keeps
          // removeTmpFile below from being given a stale one.
          out_tmp_path_ = "";
        }
      } catch (ZqError* e) {
        result = e->severity() == 1 ? (result == 0 ? 0 : -1) : 0;
        e->explain(message);
        delete e;
      }
    }
    delete file;
    if (fd != nullptr) {
      delete fd;
      removeTmpFile();
    }
    // Sent on every turn of the loop, also for a file that could not be opened; ack is 0 only
    // after a failed rename.
    sendAcknowledgement(ack, message);
  }
  return result;
}

// Copies read_list_[i] to write_list_[i] without using the pipes. Unlike the pipe transfers it
// goes on after a failure, so message collects the errors of all the pairs. Returns 1 when every
// copy succeeded, 0 otherwise.
int ZqUserProxy::localFileCopy(string& message) {
  int result = 1;
  if (read_list_.size() != write_list_.size()) {
    string m;
    dprintfToBuf(m, 0x83, 56, 39,
                 "%s2539-864 The number of source files %d does not match the number of "
                 "destination files %d.\n",
                 "", read_list_.size(), write_list_.size());
    append(message, m);
    dprintfx(D_ALWAYS, "(VERIDO) %s: %s", myName(), m.data());
    return 0;
  }
  // Index of the last pair that failed, or -1. With five pairs of which 1 and 3 fail, destinations
  // 0 to 3 are unlinked, including the good copies 0 and 2, and destination 4 stays. Pairs with
  // equal names are left out, as unlinking those would delete the source.
  int last_failed = -1;
  for (int i = 0; i < read_list_.size(); ++i) {
    if (strcmp(read_list_[i].data(), write_list_[i].data()) == 0) continue;
    try {
      directCopy(read_list_[i].data(), write_list_[i].data());
    } catch (ZqError* e) {
      e->explain(message);
      delete e;
      last_failed = i;
    }
  }
  if (last_failed >= 0) {
    // A failed copy set leaves nothing behind up to its last failure.
    for (int i = 0; i <= last_failed; ++i)
      if (strcmp(read_list_[i].data(), write_list_[i].data()) != 0)
        unlink(write_list_[i].data());
    result = 0;
  }
  return result;
}

// Copies through a temporary that is renamed at the end. Returns normally only when the
// destination is in place; any failure throws a ZqError pointer that the catcher must delete.
void ZqUserProxy::directCopy(const char* source, const char* destination) {
  const char* prog = myName();
  dprintfx(FAILURE, "%s: Copying source file, %s, to destination file, %s.\n", prog, source,
           destination);
  string why;
  if (!pathAllowed(source, why))
    throw new ZqError(3, 1, nullptr, "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n",
                      prog, source, static_cast<long>(EACCES), why.data());
  if (!pathAllowed(destination, why))
    throw new ZqError(3, 1, nullptr,
                      "%1$s is unable to open output file %2$s (temporary for %3$s), errno = "
                      "%4$ld (%5$s).\n",
                      prog, "", destination, static_cast<long>(EACCES), why.data());
  struct stat st;
  if (lstat(destination, &st) == 0 && S_ISLNK(st.st_mode))
    throw new ZqError(3, 1, nullptr,
                      "%1$s is unable to open output file %2$s (temporary for %3$s), errno = "
                      "%4$ld (%5$s).\n",
                      prog, "", destination, static_cast<long>(ELOOP),
                      "the destination is a symbolic link");
  // The copy keeps the access bits, never set-user-id, set-group-id or sticky bits: a copy
  // made for the owner must not become a privileged program.
  mode_t mode = stat(source, &st) == 0 ? (st.st_mode & 0777) : 0600;
  FileDesc* in = FileDesc::open(source, O_RDONLY);
  if (in == nullptr) {
    int err = errno;
    throw new ZqError(3, 1, nullptr, "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n",
                      prog, source, static_cast<long>(err), strerror(err));
  }
  string tmp;
  FileDesc* out = openTemporary(destination, mode, tmp);
  if (out == nullptr) {
    // errno is saved before the delete, which may close a descriptor and change it.
    int err = errno;
    delete in;
    throw new ZqError(3, 1, nullptr,
                      "%1$s is unable to open output file %2$s (temporary for %3$s), errno = "
                      "%4$ld (%5$s).\n",
                      prog, tmp.data(), destination, static_cast<long>(err), strerror(err));
  }
  // The umask must not take bits the source had away (nor add any).
  fchmod(out->fd(), mode);
  dprintfx(FAILURE, "%s: Created temporary file, %s, for initial output.\n", prog, tmp.data());
  lseek(in->fd(), 0, SEEK_SET);
  // Errors past this point are kept here and not thrown at once, so that a single exit below can
  // remove the temporary and close both files first.
  ZqError* error = nullptr;
  char buf[4096];
  for (;;) {
    ssize_t n = in->read(buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      error = new ZqError(3, 1, nullptr,
                          "%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = "
                          "%4$ld (%5$s).\n",
                          prog, source, static_cast<int>(n), static_cast<long>(err), strerror(err));
      break;
    }
    if (n == 0) break;
    ssize_t w = out->write(buf, static_cast<size_t>(n));
    // A short write counts as a failure too; the rest is not retried.
    if (w != n) {
      int err = errno;
      error = new ZqError(3, 1, nullptr,
                          "%1$s encountered an error trying to write file %2$s (temporary for "
                          "%3$s), rc = %4$d, errno = %5$ld (%6$s).\n",
                          prog, tmp.data(), destination, static_cast<int>(w),
                          static_cast<long>(err), strerror(err));
      break;
    }
  }
  if (error == nullptr) {
    dprintfx(FAILURE, "%s: Renaming temporary file, %s, to destination file, %s.\n", prog,
             tmp.data(), destination);
    if (rename(tmp.data(), destination) != 0) {
      int err = errno;
      error = new ZqError(3, 1, nullptr, "%1$s cannot rename %2$s to %3$s. errno = %4$d.\n", prog,
                          tmp.data(), destination, err);
    } else {
      delete in;
      delete out;
      return;
    }
  }
  unlink(tmp.data());
  delete in;
  delete out;
  error->setErrorFlags(0x800020002ULL);
  throw error;
}

// Tries every name even after a failure and adds one message for each that could not be removed. A
// file that does not exist counts as a failure as well. Returns 1 when all were removed or the
// list is empty, 0 otherwise.
int ZqUserProxy::deleteFiles(string& message) {
  int result = 1;
  for (int i = 0; i < delete_list_.size(); ++i) {
    const char* name = delete_list_[i].data();
    string why;
    int err = 0;
    if (!pathAllowed(name, why))
      err = EACCES;
    else if (unlink(name) != 0)
      err = errno;
    if (err == 0) continue;
    string m;
    dprintfToBuf(m, 0x83, 56, 40, "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n", "",
                 name, err, why.length() > 0 ? why.data() : strerror(err));
    append(message, m);
    result = 0;
  }
  return result;
}
