#pragma once
// The configuration records and the installed configuration.
//
// `ZqConfig::load` reads the configuration file (found through $ZORQ_CONFIG, else
// /etc/zorq/Zorq_config), the machine-local file named by LOCAL_CONFIG and the administration
// file named by ADMIN_FILE into a new configuration, and installs it only when all of them
// were read without error; otherwise every error is reported and the configuration in place
// (if any) stays. Installing raises `global_config_count`, so records built from an earlier
// configuration answer `isCurrent()` with 0.
//
// Lifetimes: a stanza handed out by find_stanza, get_stanza or add_stanza carries a reference
// for the caller (rel_ref when done) and stays valid after a reread. `this_cluster`,
// `local_machine` and the trees of `select_tree` belong to the installed configuration: use
// them while holding the "Configuration" lock (`configLock()`) for reading; a reread installs
// under that lock held for writing.
#include <atomic>
#include <cstdint>

#include "lib/thread/Semaphore.h"
#include "lib/util/SimpleVector.h"
#include "lib/util/String.h"
#include "zqapi/config/Settings.h"

class ZqError;
class ZqStanza;
class ZqStanzaTree;

// Where a load reads from; null members take the usual places.
struct ZqConfigSources {
  const char* config_file = nullptr;  // null: $ZORQ_CONFIG, else ZQ_DEFAULT_CONFIG_FILE
  const char* host = nullptr;         // null: the local official host name
};

#define ZQ_DEFAULT_CONFIG_FILE "/etc/zorq/Zorq_config"

// The local machine's settings: its machine stanza (by its name, short name or alias; else
// none), the "default" machine stanza, then the configuration files' keywords.
class ZqLocalMachine : public ZqSettings {
 public:
  // Holds a reference on each stanza given (either may be null).
  ZqLocalMachine(const char* name, ZqStanza* stanza, ZqStanza* dflt, const ZqSettings* cluster);
  ~ZqLocalMachine() override;
  ZqLocalMachine(const ZqLocalMachine&) = delete;
  ZqLocalMachine& operator=(const ZqLocalMachine&) = delete;

  int values(const char* key, const ZqSetting** out, int max) const override;
  const string& name() const { return name_; }
  // This machine's stanza, or null when the administration file has none for it.
  ZqStanza* stanza() const { return stanza_; }

 private:
  string name_;
  ZqStanza* stanza_;
  ZqStanza* dflt_;
  const ZqSettings* cluster_;
};

// Base of the configuration records: the stanzas, and each program's own configuration
// record. Reference counted: the last rel_ref deletes it; a count below 0 aborts.
class ZqConfig {
 public:
  ZqConfig();
  virtual ~ZqConfig();
  ZqConfig(const ZqConfig&) = delete;
  ZqConfig& operator=(const ZqConfig&) = delete;

  int get_ref(const char* label = nullptr);
  int rel_ref(const char* label = nullptr);
  int display_ref() const { return refs_.load(); }

  // The value of global_config_count when this record was built.
  int config_count();
  // Under "config_count_lock" for writing (lock traces under D_LOCKING).
  void set_config_count(int count);
  // 1 while no configuration was installed since this record was built.
  int isCurrent();
  int inUse() const { return display_ref() > 1; }
  // 1 while the files the installed configuration was read from are unchanged (same file,
  // size and modification time; a missing local file still missing), else 0; 0 when none is
  // installed.
  virtual int isUptoDate();

  // Installs counted from 1; 0 before the first.
  static std::atomic<int> global_config_count;
  // The cluster-wide settings (the configuration files' keywords); null until a load
  // succeeded.
  static ZqSettings* this_cluster;
  // The local machine's settings; null until a load succeeded.
  static ZqLocalMachine* local_machine;
  // The "Configuration" lock.
  static SemaphoreConfig& configLock();

  // The stanza of that name and kind (kinds: ZqStanza.h), with a reference for the caller;
  // null when there is none.
  static ZqStanza* find_stanza(const char* name, int kind);
  // The same, falling back to the kind's "default" stanza; null when neither exists (every
  // kind gets a "default" stanza at load, so only before the first load or for an unknown
  // kind).
  static ZqStanza* get_stanza(const char* name, int kind);
  // The stanza of that name and kind in the installed configuration, made (empty, with the
  // kind's "default" stanza behind it) when absent; with a reference for the caller. Null for
  // an unknown kind.
  static ZqStanza* add_stanza(const char* name, int kind);
  // The kind's stanzas in name order, "default" included; null when the kind has none.
  static ZqStanzaTree* select_tree(int kind);
  // MACHINE_LIST, or when unset the names of the machine stanzas in file order; replaces out,
  // returns the count.
  static int machine_list(SimpleVector<string>& out);
  // text with $(NAME) references replaced by the installed configuration (registered
  // defaults, environment when none is installed); 1, or 0 when a reference fails.
  static int expand(const char* text, string& out);

  // Reads and installs (see above). The caller holds the "Configuration" lock for writing,
  // or no other thread uses the configuration yet. 0 on success; -1 on failure, every error
  // logged (D_ALWAYS, with the program name) and, when err is given, handed back as a chain
  // that the caller deletes.
  static int load(const char* program, const ZqConfigSources* sources = nullptr,
                  ZqError** err = nullptr);
  // Path of the configuration file the installed configuration was read from ("" when none).
  static string config_file();

 private:
  std::atomic<int> refs_{0};
  int config_count_;
  Semaphore config_count_lock_;
};

// The configuration file keyword's value (after $(NAME) references) as a new text the caller
// frees with delete[]; null when the keyword is not set or nothing is installed.
char* param(const char* keyword);
// (Re)reads the configuration for a program: takes the "Configuration" lock for writing
// around ZqConfig::load. flags: none defined, pass 0. 0 on success, -1 on failure.
int config(const char* program, int flags, ZqError** err = nullptr);
