/*
 * Reads the configuration files into a fresh ConfigData and installs it only when the read gave no
 * errors, so a failed reload leaves the previous one in use. load() has read_all() parse the
 * files, link the stanzas to their fallbacks and set up the local machine, then stamps the stanzas
 * with a new count and swaps the shared pointer under g_mutex. Look-ups here first take their own
 * share of the current data, which keeps it alive while they work even if a reload replaces it.
 * Stanzas from find_stanza(), get_stanza() and add_stanza() come with a reference that the caller
 * must release.
 */
#include "zqapi/config/ZqConfig.h"

#include "zqapi/config/ConfigMissing.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "zqapi/config/ConfigFile.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Debug.h"
#include "zqapi/log/ZqError.h"
#include "zqapi/util/HostName.h"

namespace {

// The cluster-wide settings: the configuration files' keywords.
class ClusterSettings : public ZqSettings {
 public:
  explicit ClusterSettings(const ZqConfigFile& f) : file_(f) {}
  int values(const char* key, const ZqSetting** out, int max) const override {
    const ZqSetting* v = file_.find(key);
    if (!v || max < 1) return 0;
    out[0] = v;
    return 1;
  }

 private:
  const ZqConfigFile& file_;
};

// What a file looked like when it was read, for isUptoDate.
struct FileStamp {
  string path;
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};

  // A file that cannot be examined still gets a stamp, with present false, so that its later
  // appearance counts as a change.
  static FileStamp of(const char* path) {
    FileStamp f;
    f.path = path;
    struct stat st;
    if (stat(path, &st) == 0) {
      f.present = true;
      f.dev = st.st_dev;
      f.ino = st.st_ino;
      f.size = st.st_size;
      f.mtime = st.st_mtim;
    }
    return f;
  }
  // Two absent files are the same whatever the other fields hold. Device and inode catch a file
  // replaced by another of equal size and time; the nanoseconds catch rewrites within one second.
  bool same(const FileStamp& o) const {
    if (present != o.present) return false;
    return !present || (dev == o.dev && ino == o.ino && size == o.size &&
                        mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec);
  }
};

// One read of the configuration: installed whole or not at all.
struct ConfigData {
  ConfigData() : cluster(keywords) {}
  // The local machine holds references to stanzas in the trees, so it gives them up before the
  // trees are deleted.
  ~ConfigData() {
    local.reset();
    for (ZqStanzaTree*& t : trees) delete t;
  }
  // A copy would delete the same trees again, and its cluster would still refer to the keywords of
  // the original.
  ConfigData(const ConfigData&) = delete;
  ConfigData& operator=(const ConfigData&) = delete;

  // Must stay declared ahead of cluster, which keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  ZqConfigFile keywords;
  ClusterSettings cluster;
  std::unique_ptr<ZqLocalMachine> local;
  // Indexed by the kind number itself, hence the extra slot. A slot may be null, so users test it
  // first.
  ZqStanzaTree* trees[ZQ_STANZA_KIND_MAX + 1] = {};
  std::vector<FileStamp> files;
  string config_file;
  string host_short;
};

std::mutex g_mutex;  // guards g_current (the pointer, not what it points to)
std::shared_ptr<ConfigData> g_current;

// The mutex is held just long enough to copy the pointer; the copy then keeps that configuration
// alive without blocking a reload.
std::shared_ptr<ConfigData> current() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_current;
}

// "n1.a.b" gives "n1"; a name without a dot, or starting with one, is kept whole.
string short_name(const char* host) {
  string s(host ? host : "");
  const int dot = s.find(".");
  return dot > 0 ? s.substr(0, dot) : s;
}

// A path read from a keyword: a relative one is taken from the configuration file's directory.
string beside(const string& config_file, const string& path) {
  if (path.empty() || path[0] == '/') return path;
  string dir = config_file;
  const char* d = dir.data();
  const char* slash = strrchr(d, '/');
  if (!slash) return path;
  // The + 1 keeps the slash: "/etc/zq/main" and "local" give "/etc/zq/local".
  return string(d, static_cast<size_t>(slash - d) + 1) + path;
}

// Answers 0 with missing set when an optional file does not exist, so callers that pass missing_ok
// must look at missing before they use text. Other failures, such as a refused permission, are
// errors even for an optional file.
int read_into(const char* path, std::string& text, bool missing_ok, bool& missing,
              ZqConfigMessages& msgs) {
  int error = 0;
  string why;
  missing = false;
  if (zq_read_text_file(path, text, error, why) == 0) return 0;
  if (missing_ok && error == ENOENT) {
    missing = true;
    return 0;
  }
  msgs.add_error(string(path), "cannot be read: %s", why.data());
  return -1;
}

// Every kind gets a "default" stanza, and the class "default" stanza a "default" user
// substanza, so that look-ups that fall back to them always find one; then each stanza is
// tied to the stanzas its values fall back to.
void link_stanzas(ConfigData& d) {
  for (int kind = 1; kind <= ZQ_STANZA_KIND_MAX; ++kind) {
    if (!zq_stanza_kind_name(kind)) continue;
    if (!d.trees[kind]) d.trees[kind] = new ZqStanzaTree(kind);
    ZqStanzaTree* t = d.trees[kind];
    ZqStanza* dflt = t->find("default");
    if (!dflt) {
      dflt = new ZqStanza("default", kind, "built-in");
      // This reference stands for the tree's hold on the stanza; without it, the first caller to
      // release its own would delete a stanza still in the tree.
      dflt->get_ref();
      t->insert(dflt);
    }
    if (kind == ZQ_STANZA_CLASS) {
      ZqStanza* sub = dflt->find_substanza("default", ZQ_STANZA_USER);
      // find_substanza hands back a counted reference; this was a mere test for existence, so it
      // is returned at once.
      if (sub) sub->rel_ref();
      else {
        sub = new ZqStanza("default", ZQ_STANZA_USER, "built-in");
        sub->get_ref();
        dflt->add_substanza(sub);
      }
    }
    for (ZqStanza* s : t->file_order()) {
      if (s != dflt) s->set_fallback(dflt);
      for (int i = 0; i < s->substanza_count(); ++i) {
        ZqStanza* x = s->substanza_at(i);
        // For user "ann" in class "night" the candidates are the "default" user of "night", then
        // "ann" in the class "default", then the "default" user there. The "default" user of
        // "night" skips the first step, which would find itself, and the one in the class
        // "default" gets null, which ends the chain.
        ZqStanza* fb = nullptr;
        if (!x->isDefault()) fb = s->find_substanza("default", x->kind());
        if (!fb && s != dflt) fb = dflt->find_substanza(x->name(), x->kind());
        if (!fb && s != dflt) fb = dflt->find_substanza("default", x->kind());
        x->set_fallback(fb);
        if (fb) fb->rel_ref();
      }
    }
  }
}

// This machine's stanza: by name, short name, either ignoring letter case, then by alias.
ZqStanza* machine_stanza(ZqStanzaTree* t, const char* host) {
  const string full(host);
  const string shrt = short_name(host);
  for (const string& n : {full, shrt})
    if (ZqStanza* s = t->find(n); s && !s->isDefault()) return s;
  for (ZqStanza* s : t->file_order()) {
    if (s->isDefault()) continue;
    if (stricmp(s->name(), full) == 0 || stricmp(short_name(s->name()), shrt) == 0) return s;
  }
  for (ZqStanza* s : t->file_order()) {
    const ZqSetting* alias = s->own("alias");
    if (!alias || s->isDefault()) continue;
    SimpleVector<string> words;
    zq_split_words(alias->text, words);
    for (int i = 0; i < words.size(); ++i)
      if (stricmp(words[i], full) == 0 || stricmp(words[i], shrt) == 0) return s;
  }
  return nullptr;
}

// Runs before the new configuration is installed, so its stanzas already bear the count that
// becomes the global one at the swap.
void set_counts(ConfigData& d, int count) {
  for (ZqStanzaTree* t : d.trees) {
    if (!t) continue;
    for (ZqStanza* s : t->file_order()) {
      s->set_config_count(count);
      for (int i = 0; i < s->substanza_count(); ++i) s->substanza_at(i)->set_config_count(count);
    }
  }
}

// Reads every file into d; the errors and warnings go to msgs.
void read_all(ConfigData& d, const char* host, ZqConfigMessages& msgs) {
  std::string text;
  bool missing = false;
  const char* path = d.config_file;
  if (read_into(path, text, false, missing, msgs) != 0) return;
  d.files.push_back(FileStamp::of(path));
  if (d.keywords.parse(text.data(), text.size(), path, msgs) != 0) return;

  if (const ZqSetting* lc = d.keywords.find("LOCAL_CONFIG")) {
    string local, why;
    // The general expansion comes later, once both files are parsed, so this one value is expanded
    // on its own from its raw text to learn which file to read.
    if (!d.keywords.expand_text(lc->raw, d.host_short, local, why)) {
      msgs.add_error(lc->where, "LOCAL_CONFIG: %s", why.data());
      return;
    }
    local = beside(d.config_file, local.strip());
    if (!local.empty()) {
      if (read_into(local, text, true, missing, msgs) != 0) return;
      // Stamped even when the file is missing, so that creating it later makes isUptoDate() answer
      // 0.
      d.files.push_back(FileStamp::of(local));
      if (missing)
        dprintfx(D_FULLDEBUG, "%s: the local configuration file %s does not exist.\n",
                 dprintf_command(), local.data());
      else if (d.keywords.parse(text.data(), text.size(), local, msgs) != 0)
        return;
    }
  }
  // Waits for the local file, so that references can draw on the keywords of both files.
  // ADMIN_FILE below relies on it, as it reads the expanded text.
  if (d.keywords.expand(d.host_short, msgs) != 0) return;

  if (const ZqSetting* af = d.keywords.find("ADMIN_FILE")) {
    string admin = af->text;
    admin = beside(d.config_file, admin.strip());
    if (!admin.empty()) {
      if (read_into(admin, text, false, missing, msgs) != 0) return;
      d.files.push_back(FileStamp::of(admin));
      if (zq_parse_admin(text.data(), text.size(), admin, d.trees, msgs) != 0) return;
    }
  }
  // Has to come before the local machine is made: it guarantees the machine tree and its "default"
  // stanza, which are used without a test below.
  link_stanzas(d);
  ZqStanzaTree* machines = d.trees[ZQ_STANZA_MACHINE];
  d.local = std::make_unique<ZqLocalMachine>(host, machine_stanza(machines, host),
                                             machines->find("default"), &d.cluster);
}

ZqStanzaTree* tree_of(ConfigData* d, int kind) {
  return d && kind >= 0 && kind <= ZQ_STANZA_KIND_MAX ? d->trees[kind] : nullptr;
}

// The reference is taken while the tree is still locked, so the stanza cannot go away between
// being found and being counted. The caller releases it with rel_ref().
ZqStanza* find_in(ZqStanzaTree* t, const char* name) {
  if (!t) return nullptr;
  t->lock().pr();
  ZqStanza* s = t->find(name);
  if (s) s->get_ref();
  t->lock().v();
  return s;
}

}  // namespace

std::atomic<int> ZqConfig::global_config_count{0};
ZqSettings* ZqConfig::this_cluster = nullptr;
ZqLocalMachine* ZqConfig::local_machine = nullptr;

ZqLocalMachine::ZqLocalMachine(const char* name, ZqStanza* stanza, ZqStanza* dflt,
                               const ZqSettings* cluster)
    : name_(name), stanza_(stanza), dflt_(dflt), cluster_(cluster) {
  // Counted here and released in the destructor, so both stanzas last at least as long as this
  // object.
  if (stanza_) stanza_->get_ref();
  if (dflt_) dflt_->get_ref();
}

ZqLocalMachine::~ZqLocalMachine() {
  if (stanza_) stanza_->rel_ref();
  if (dflt_) dflt_->rel_ref();
}

// Levels are appended behind one another: if the stanza fills 2 of 8 slots, the cluster gets out +
// 2 and room for 6. Later levels are not asked once out is full.
int ZqLocalMachine::values(const char* key, const ZqSetting** out, int max) const {
  int n = stanza_ ? stanza_->values(key, out, max) : 0;
  // The machine stanza's chain ends in the "default" stanza; without one, ask it here.
  if (!stanza_ && dflt_ && n < max) n += dflt_->values(key, out + n, max - n);
  if (cluster_ && n < max) n += cluster_->values(key, out + n, max - n);
  return n;
}

// A new object starts with the global count of the moment, so isCurrent() holds for it until the
// next successful load.
ZqConfig::ZqConfig() : config_count_(global_config_count.load()), config_count_lock_(1, 0, 0) {}

ZqConfig::~ZqConfig() = default;

int ZqConfig::get_ref(const char*) { return ++refs_; }

// The object deletes itself when the count reaches 0, so it must live on the heap and not be
// touched by a caller that gave up its last reference. A count below 0 means one release too many
// and ends the program.
int ZqConfig::rel_ref(const char*) {
  const int n = --refs_;
  if (n < 0) abort();
  if (n == 0) delete this;
  return n;
}

int ZqConfig::config_count() {
  config_count_lock_.pr();
  const int n = config_count_;
  config_count_lock_.v();
  return n;
}

void ZqConfig::set_config_count(int count) {
  lock_write(config_count_lock_, "void ZqConfig::set_config_count(int)", "config_count_lock");
  config_count_ = count;
  lock_release(config_count_lock_, "void ZqConfig::set_config_count(int)", "config_count_lock");
}

// Compares counts alone: an object stamped 3 is no longer current once a load has raised the
// global count to 4. Edited files do not matter here; isUptoDate() looks at those.
int ZqConfig::isCurrent() {
  lock_read(config_count_lock_, "int ZqConfig::isCurrent()", "config_count_lock");
  const int same = config_count_ == global_config_count.load();
  lock_release(config_count_lock_, "int ZqConfig::isCurrent()", "config_count_lock");
  return same;
}

// Examines the files again and compares them with the stamps from the read. Also answers 0 when
// nothing was loaded, including a configuration that add_stanza() made, which has no files.
int ZqConfig::isUptoDate() {
  std::shared_ptr<ConfigData> d = current();
  if (!d || d->files.empty()) return 0;
  for (const FileStamp& f : d->files)
    if (!f.same(FileStamp::of(f.path))) return 0;
  return 1;
}

SemaphoreConfig& ZqConfig::configLock() {
  // Built at the first call, so it can be used from other static initialisers whatever their
  // order.
  static SemaphoreConfig lock;
  return lock;
}

ZqStanza* ZqConfig::find_stanza(const char* name, int kind) {
  std::shared_ptr<ConfigData> d = current();
  return find_in(tree_of(d.get(), kind), name);
}

// An unknown name gives the "default" stanza, also with a reference. Null is still possible:
// before a configuration exists, or for a kind without a tree.
ZqStanza* ZqConfig::get_stanza(const char* name, int kind) {
  std::shared_ptr<ConfigData> d = current();
  ZqStanzaTree* t = tree_of(d.get(), kind);
  ZqStanza* s = find_in(t, name);
  return s ? s : find_in(t, "default");
}

ZqStanza* ZqConfig::add_stanza(const char* name, int kind) {
  if (!zq_stanza_kind_name(kind) || !name || !*name) return nullptr;
  std::shared_ptr<ConfigData> d;
  {
    // Before the first load, stanzas made at run time go into an empty configuration.
    std::lock_guard<std::mutex> g(g_mutex);
    // Test and creation happen under one lock, so two threads that arrive first share a single
    // configuration.
    if (!g_current) {
      g_current = std::make_shared<ConfigData>();
      for (int k = 1; k <= ZQ_STANZA_KIND_MAX; ++k)
        if (zq_stanza_kind_name(k)) g_current->trees[k] = new ZqStanzaTree(k);
    }
    d = g_current;
  }
  ZqStanzaTree* t = d->trees[kind];
  // Held from the search to the insertion, so two callers adding the same name get the same stanza
  // rather than two.
  t->lock().p();
  ZqStanza* s = t->find(name);
  if (!s) {
    s = new ZqStanza(name, kind, "made at run time");
    s->get_ref();
    s->set_config_count(global_config_count.load());
    if (ZqStanza* dflt = t->find("default")) s->set_fallback(dflt);
    t->insert(s);
  }
  // A new stanza thus leaves with two references, the tree's and the caller's; one that already
  // existed gains just the caller's.
  s->get_ref();
  t->lock().v();
  return s;
}

ZqStanzaTree* ZqConfig::select_tree(int kind) {
  std::shared_ptr<ConfigData> d = current();
  return tree_of(d.get(), kind);
}

int ZqConfig::machine_list(SimpleVector<string>& out) {
  out.clear();
  std::shared_ptr<ConfigData> d = current();
  if (!d) return 0;
  // A configured MACHINE_LIST replaces the machine stanzas as the source; the two are not merged.
  if (const ZqSetting* v = d->keywords.find("MACHINE_LIST")) return zq_split_words(v->text, out);
  if (ZqStanzaTree* t = d->trees[ZQ_STANZA_MACHINE]) {
    t->lock().pr();
    for (ZqStanza* s : t->file_order())
      if (!s->isDefault()) out.insert(s->name());
    t->lock().v();
  }
  return out.size();
}

int ZqConfig::expand(const char* text, string& out) {
  std::shared_ptr<ConfigData> d = current();
  string why;
  if (d) return d->keywords.expand_text(text, d->host_short, out, why);
  // Before a configuration is installed an empty one does the expansion, with the host's short
  // name still supplied.
  const ZqConfigFile none;
  return none.expand_text(text, short_name(localOfficialHostname()), out, why);
}

string ZqConfig::config_file() {
  std::shared_ptr<ConfigData> d = current();
  return d ? d->config_file : string();
}

int ZqConfig::load(const char* program, const ZqConfigSources* sources, ZqError** err) {
  if (err) *err = nullptr;
  const char* prog = program ? program : dprintf_command();
  auto d = std::make_shared<ConfigData>();
  d->config_file = sources && sources->config_file ? sources->config_file : zq_config_file_sought();
  const char* host = sources && sources->host ? sources->host : localOfficialHostname();
  d->host_short = short_name(host);

  ZqConfigMessages msgs;
  read_all(*d, host, msgs);
  for (const string& w : msgs.warnings) dprintfx(D_ALWAYS, "%s: %s.\n", prog, w.data());
  if (!msgs.errors.empty()) {
    for (const string& e : msgs.errors) dprintfx(D_ALWAYS, "%s: %s.\n", prog, e.data());
    ZqError* chain = nullptr;
    // Runs from the last message to the first, each new error taking the chain so far, so the
    // first message ends up at its head. Without err the loop does not start and nothing is
    // allocated.
    for (size_t i = msgs.errors.size(); err && i-- > 0;)
      chain = new ZqError(D_ALWAYS, 1, chain, "%s: %s.\n", prog, msgs.errors[i].data());
    dprintfx(D_ALWAYS, "%s: the configuration was not read; %s.\n", prog,
             this_cluster ? "the previous configuration stays in use"
                          : "no configuration is in use");
    if (err) *err = chain;
    return -1;
  }

  // Read here but stored only at the swap, so loads must not overlap; config() sees to that by
  // holding configLock().
  const int count = global_config_count.load() + 1;
  set_counts(*d, count);
  // Declared outside the block so that, if this is the last share, the old trees are deleted after
  // g_mutex is released.
  std::shared_ptr<ConfigData> old;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    old = g_current;
    g_current = d;
    // Both are plain pointers into d, so they change together with g_current, which keeps d alive.
    this_cluster = &d->cluster;
    local_machine = d->local.get();
    global_config_count.store(count);
  }
  // Values that their getters would refuse are reported now, once, rather than at first use.
  d->cluster.check(zq_library_keywords());
  return 0;
}

char* param(const char* keyword) {
  std::shared_ptr<ConfigData> d = current();
  if (!d || !keyword) return nullptr;
  const ZqSetting* v = d->keywords.find(keyword);
  // A copy, because the text belongs to d, which a reload may free once this share ends.
  return v ? strdupx(v->text) : nullptr;
}

int config(const char* program, int, ZqError** err) {
  SemaphoreConfig& lock = ZqConfig::configLock();
  // Held for writing over the whole load, reading of files included, so holders of the lock wait
  // for no half-done swap.
  config_write(lock, "int config(const char*, int)");
  const int rc = ZqConfig::load(program, nullptr, err);
  config_release(lock, "int config(const char*, int)");
  return rc;
}
