#pragma once
// zquserproxy: the job queue daemon's proxy that works under a job owner's identity. Started
// by the daemon with "-i" (identity stage) on two pipes: it reads the owner's credential from
// standard input, takes on the owner's identity and executes itself again with "-f" (work
// stage), which re-parses a job command file as the owner and reads, writes, copies or
// deletes the owner's files, talking XDR records over the same pipes.
#include "lib/frame/SingleNetProcess.h"
#include "lib/stream/ZqStream.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"

class FileDesc;

class ZqUserProxy : public ZqSingleNetProcess {
 public:
  enum Mode {
    IDENTITY = 1,
    WORK = 2,
    READ = 4,
    WRITE = 8,
    DELETE = 16,
    PARAMETERS = 32,
  };
  enum Status {
    OK = 0,
    IDENTITY_FAILED = 1,
    USAGE = 2,
    READY_FAILED = 4,
    LISTS_FAILED = 8,
    COPY_FAILED = 10,
    SEND_FAILED = 12,
    RECEIVE_FAILED = 14,
    SIGTERM_EXIT = 15,
    DELETE_FAILED = 16,
  };
  static constexpr int WORD_LIMIT = 1023;  // bytes of one parameter word

  static ZqUserProxy* theZqUserProxy;

  ZqUserProxy();
  ~ZqUserProxy() override;

  void startThreads() override;
  void exit(int status) override;
  void initialize(int argc, char** argv) override;
  void config() override;
  void set_sigs() override;
  void usage() override;
  const char* myName() override { return "zquserproxy"; }
  ZqConfig* allocateConfig() override;

  void initStdIO();
  void removeTmpFile();
  // The identity stage; returns only on failure, with the reason in message.
  void becomeUser(string& message);
  int getFileLists(string& message);
  int parseUsersJCF(string& message);
  // Receives the file into fd (opened on path; null: it could not be); 0, or 1 on failure.
  int receiveUsersJCF(const char* path, FileDesc* fd);
  int writeFilesToPipe(string& message);
  int readFilesFromPipe(string& message);
  int localFileCopy(string& message);
  // Throws a ZqError* on failure.
  void directCopy(const char* source, const char* destination);
  int deleteFiles(string& message);

  static void sigtermSignalHandler(int sig);
  static void atExit();

  // What the options asked for (for tests of the option table).
  int modeFlags() const { return mode_; }
  const string& submitDir() const { return submit_dir_; }
  int jobNumber() const { return job_number_; }
  const string& scheddHost() const { return schedd_host_; }
  int stepCount() const { return step_count_; }
  const string& executableName() const { return executable_; }
  int routeValue() const { return route_value_; }
  // The third argument of the work stage's command line.
  string workStageArgument() const;

  // A path the proxy may work on: absolute, without "." or ".." components; false with why.
  static bool pathAllowed(const char* path, string& why);

 private:
  // Input records: exactly one skip-record between two records read.
  void enterInputRecord();
  void finishInputRecord();
  // [int ack] and, after 0, the message in the same record (after -1 the message is logged).
  void sendAcknowledgement(int ack, const string& message);
  // Writes one int as a record; 1 on success.
  int writeInt(int value);
  // Parses the parameter text; 0, or the usage is printed and the program ends.
  void parseParameters(const char* text);
  // Opens a new file in the directory of destination, never over an existing name or a
  // link: its descriptor (path in tmp), or null with errno.
  FileDesc* openTemporary(const char* destination, mode_t mode, string& tmp);

  int stream_status_ = 1;
  int mode_ = 0;
  string out_tmp_path_;
  string jcf_tmp_path_;
  string schedd_host_;
  string submit_dir_;
  string executable_;
  int job_number_ = 0;
  int step_count_ = 0;
  int route_value_ = 0;
  int exiting_ = 0;
  bool input_at_boundary_ = false;
  Vector<string> read_list_{0, 5};
  Vector<string> write_list_{0, 5};
  Vector<string> delete_list_{0, 5};
  ZqStream* in_ = nullptr;
  ZqStream* out_ = nullptr;
  string program_path_;
  string program_name_;
};
