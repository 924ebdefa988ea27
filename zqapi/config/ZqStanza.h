#pragma once
// Stanzas of the administration file and their trees.
//
// A stanza has a name, a kind, its keys in file order and, for fall-backs, the "default"
// stanza of its kind: a key it does not set answers with the default stanza's value, and the
// typed getters (Settings.h) then fall back to their built-in default. A stanza may hold
// substanzas ("user alice { ... }" inside a class stanza), whose fall-back is the enclosing
// stanza's "default" substanza of that kind, else the "default" stanza's one.
#include <vector>

#include "lib/thread/Semaphore.h"
#include "lib/util/BTree.h"
#include "zqapi/config/ConfigFile.h"
#include "zqapi/config/Settings.h"
#include "zqapi/config/ZqConfig.h"

// Stanza kinds (fixed by the callers; 10, the cluster stanzas, is ours).
enum ZqStanzaKind {
  ZQ_STANZA_NETWORK = 1,
  ZQ_STANZA_CLASS = 2,
  ZQ_STANZA_FEATURE = 4,
  ZQ_STANZA_GROUP = 5,
  ZQ_STANZA_MACHINE = 6,
  ZQ_STANZA_ADAPTER = 7,
  ZQ_STANZA_POOL = 8,
  ZQ_STANZA_USER = 9,
  ZQ_STANZA_CLUSTER = 10,
  ZQ_STANZA_KIND_MAX = 10,
};

// "machine", "class", ... for a kind; null for a number that is no kind.
const char* zq_stanza_kind_name(int kind);
// The kind of a type word (any letter case); -1 when it names none.
int zq_stanza_kind(const char* word);

class ZqStanza : public ZqConfig, public ZqSettings {
 public:
  ZqStanza(const char* name, int kind, const char* where = "");
  ~ZqStanza() override;

  const string& name() const { return name_; }
  const string& getMyName() const { return name_; }
  int kind() const { return kind_; }
  // "file, line n" of the stanza's head.
  const string& where() const { return where_; }
  int isDefault() const { return name_ == "default"; }

  int key_count() const { return static_cast<int>(keys_.size()); }
  const ZqSetting& key_at(int i) const { return keys_[static_cast<size_t>(i)]; }
  // The stanza's own value of key, ignoring letter case; null when it sets none.
  const ZqSetting* own(const char* key) const;
  // Sets key (a key set again keeps its place and takes the new value); 1 when it replaced
  // an earlier value. For building a stanza: not safe while other threads read it.
  int set(const char* key, const char* value, const char* where);

  // The stanza whose values stand behind this one's (a reference is held); null for none.
  ZqStanza* fallback() const { return fallback_; }
  void set_fallback(ZqStanza* s);

  // Own value, then the fall-backs' (Settings.h).
  int values(const char* key, const ZqSetting** out, int max) const override;

  // Substanzas. find: by name and kind, with a reference for the caller; null when none.
  ZqStanza* find_substanza(const char* name, int kind) const;
  // get: name, else "default", else the same two in this stanza's fall-back; null when none.
  ZqStanza* get_substanza(const char* name, int kind) const;
  // Adds s (taking over the caller's reference), replacing one of the same name and kind;
  // 1 when it replaced one.
  int add_substanza(ZqStanza* s);
  int substanza_count() const { return static_cast<int>(subs_.size()); }
  ZqStanza* substanza_at(int i) const { return subs_[static_cast<size_t>(i)]; }

 private:
  ZqStanza* own_substanza(const char* name, int kind) const;

  string name_;
  int kind_;
  string where_;
  std::vector<ZqSetting> keys_;
  ZqStanza* fallback_ = nullptr;
  std::vector<ZqStanza*> subs_;
};

// The stanzas of one kind in name order (a `BTree` walked with `BT_Path`), holding one
// reference on each. Changes (add_stanza at run time) take lock() for writing; readers that
// walk the tree take it for reading. find_stanza takes it for reading too, so a thread holding
// it for writing must not call the ZqConfig look-ups of that kind.
class ZqStanzaTree {
 public:
  explicit ZqStanzaTree(int kind);
  ~ZqStanzaTree();
  ZqStanzaTree(const ZqStanzaTree&) = delete;
  ZqStanzaTree& operator=(const ZqStanzaTree&) = delete;

  int kind() const { return kind_; }
  int count() const { return static_cast<int>(tree_.count()); }
  Semaphore& lock() { return lock_; }
  BTree* tree() { return &tree_; }

  // The stanza of that name (no reference taken, no lock); null when absent.
  ZqStanza* find(const char* name) const;
  // Stores s (taking over the caller's reference). A stanza of the same name is removed and
  // handed back with its reference (the caller releases it); else null.
  ZqStanza* insert(ZqStanza* s);
  // A walk in name order: first, then next until null.
  ZqStanza* first(BT_Path::PathList& path) const;
  ZqStanza* next(BT_Path::PathList& path) const;
  // The stanzas in the order they were stored.
  const std::vector<ZqStanza*>& file_order() const { return order_; }

 private:
  int kind_;
  Semaphore lock_;
  BTree tree_;
  BT_Path path_;
  std::vector<ZqStanza*> order_;
};

// Reads an administration file's text into trees[kind] (made as needed; index 0 unused, up
// to ZQ_STANZA_KIND_MAX). Errors and warnings go to msgs; returns the number of errors added.
int zq_parse_admin(const char* text, size_t len, const char* file,
                   ZqStanzaTree* (&trees)[ZQ_STANZA_KIND_MAX + 1], ZqConfigMessages& msgs);
