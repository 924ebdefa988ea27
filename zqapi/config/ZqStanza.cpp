/*
 * Reads administration file text into trees of reference-counted stanzas, one tree for each kind,
 * and answers key and substanza look-ups on them. zq_parse_admin runs an AdminReader over the
 * text, whose method one sorts a line into a stanza head, a substanza's start or end, or a key;
 * the current stanza and open substanza decide where a key lands. A stanza enters its tree at its
 * head line, so those read before an error stay there. The reader links no fall-backs: values and
 * get_substanza follow the chain built with set_fallback.
 */
#include "zqapi/config/ZqStanza.h"

#include <cstring>

namespace {

// Indexed by ZqStanzaKind, so a new kind needs its word at its own number; the null slots 0 and 3
// are numbers that name no kind.
const char* const kKindNames[ZQ_STANZA_KIND_MAX + 1] = {
    nullptr, "network", "class", nullptr, "feature", "group",
    "machine", "adapter", "pool", "user", "cluster",
};

int compare_name(void* stored, void* key) {
  return strcmpx(static_cast<ZqStanza*>(stored)->name(), static_cast<const char*>(key));
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

string trimmed(const char* s, size_t len) {
  size_t b = 0, e = len;
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return string(s + b, e - b);
}

// A stanza or substanza name: no blanks and none of the characters the syntax uses.
bool stanza_name_ok(const string& name) {
  if (name.empty()) return false;
  for (int i = 0; i < name.length(); ++i) {
    const char c = name[i];
    if (blank(c) || c == ':' || c == '=' || c == '#' || c == '{' || c == '}' || c == '$')
      return false;
  }
  return true;
}

}  // namespace

const char* zq_stanza_kind_name(int kind) {
  return kind >= 0 && kind <= ZQ_STANZA_KIND_MAX ? kKindNames[kind] : nullptr;
}

int zq_stanza_kind(const char* word) {
  for (int k = 0; k <= ZQ_STANZA_KIND_MAX; ++k)
    if (kKindNames[k] && stricmp(kKindNames[k], word) == 0) return k;
  return -1;
}

ZqStanza::ZqStanza(const char* name, int kind, const char* where)
    : name_(name), kind_(kind), where_(where) {}

ZqStanza::~ZqStanza() {
  for (ZqStanza* s : subs_) s->rel_ref();
  if (fallback_) fallback_->rel_ref();
}

const ZqSetting* ZqStanza::own(const char* key) const {
  for (const ZqSetting& v : keys_)
    if (stricmp(v.key, key) == 0) return &v;
  return nullptr;
}

int ZqStanza::set(const char* key, const char* value, const char* where) {
  for (ZqSetting& v : keys_)
    if (stricmp(v.key, key) == 0) {
      v = ZqSetting(key, value, where);
      return 1;
    }
  keys_.emplace_back(key, value, where);
  return 0;
}

void ZqStanza::set_fallback(ZqStanza* s) {
  // A stanza behind itself would make the walks in values and get_substanza endless.
  if (s == this) return;
  // The new reference is taken before the old one is dropped: setting the same stanza again could
  // otherwise delete it in between.
  if (s) s->get_ref();
  if (fallback_) fallback_->rel_ref();
  fallback_ = s;
}

int ZqStanza::values(const char* key, const ZqSetting** out, int max) const {
  int n = 0;
  // Nearest value first: with a key set here and in the fall-back, out[0] is this stanza's and 2
  // is returned; with max 1 the walk stops after the first. The pointers lead into keys_, so a
  // later set on that stanza may invalidate them.
  for (const ZqStanza* s = this; s && n < max; s = s->fallback_)
    if (const ZqSetting* v = s->own(key)) out[n++] = v;
  return n;
}

ZqStanza* ZqStanza::own_substanza(const char* name, int kind) const {
  for (ZqStanza* s : subs_)
    if (s->kind_ == kind && s->name_ == name) return s;
  return nullptr;
}

ZqStanza* ZqStanza::find_substanza(const char* name, int kind) const {
  ZqStanza* s = own_substanza(name, kind);
  if (s) s->get_ref();
  return s;
}

ZqStanza* ZqStanza::get_substanza(const char* name, int kind) const {
  // At each level "default" is tried before going further back: when this stanza has only a
  // "default" user and the fall-back has "alice", asking for "alice" gives this stanza's
  // "default".
  for (const ZqStanza* in = this; in; in = in->fallback_) {
    ZqStanza* s = in->own_substanza(name, kind);
    if (!s) s = in->own_substanza("default", kind);
    if (s) {
      s->get_ref();
      return s;
    }
  }
  return nullptr;
}

int ZqStanza::add_substanza(ZqStanza* s) {
  for (ZqStanza*& old : subs_)
    if (old->kind_ == s->kind_ && old->name_ == s->name_) {
      old->rel_ref();
      old = s;
      return 1;
    }
  subs_.push_back(s);
  return 0;
}

ZqStanzaTree::ZqStanzaTree(int kind)
    : kind_(kind), lock_(1, 0, 0), tree_(compare_name), path_(&tree_) {}

ZqStanzaTree::~ZqStanzaTree() {
  // order_ and the tree hold the same stanzas but share one reference for each, so it is released
  // through order_ alone.
  for (ZqStanza* s : order_) s->rel_ref();
}

ZqStanza* ZqStanzaTree::find(const char* name) const {
  BT_Path::PathList p(0, 5);
  return static_cast<ZqStanza*>(
      path_.locate_value(p, const_cast<char*>(name ? name : ""), nullptr));
}

ZqStanza* ZqStanzaTree::insert(ZqStanza* s) {
  BT_Path::PathList p(0, 5);
  void* key = const_cast<char*>(s->name().data());
  ZqStanza* old = static_cast<ZqStanza*>(path_.locate_value(p, key, nullptr));
  if (old) {
    // Removing an element can reshape the tree and leave p stale, so the position is located again
    // before insert_element uses it. In order_ the new stanza takes the old one's place, which
    // keeps the order of first definition.
    path_.delete_element(p);
    path_.locate_value(p, key, nullptr);
    for (ZqStanza*& o : order_)
      if (o == old) o = s;
  } else {
    order_.push_back(s);
  }
  path_.insert_element(p, s);
  return old;
}

ZqStanza* ZqStanzaTree::first(BT_Path::PathList& path) const {
  return static_cast<ZqStanza*>(path_.locate_first(path));
}

ZqStanza* ZqStanzaTree::next(BT_Path::PathList& path) const {
  return static_cast<ZqStanza*>(path_.locate_next(path));
}

namespace {

// One administration file's reading.
class AdminReader {
 public:
  AdminReader(const char* file, ZqStanzaTree* (&trees)[ZQ_STANZA_KIND_MAX + 1],
              ZqConfigMessages& msgs)
      : file_(file), trees_(trees), msgs_(msgs) {}
  ~AdminReader() {
    // Still set when the text ended inside a substanza; stanza_ needs no release, since its tree
    // or discard_ owns it.
    if (sub_) sub_->rel_ref();
    if (discard_) discard_->rel_ref();
  }

  void read(const char* text, size_t len) {
    ZqLineReader reader(text, len, file_);
    string line;
    int number = 0;
    while (!stop_ && reader.next(line, number, msgs_)) {
      where_ = zq_config_where(file_, number);
      one(line);
    }
    if (sub_) {
      msgs_.add_error(sub_->where(), "the substanza \"%s\" is not closed with \"}\"",
                      sub_->name().data());
    }
  }

 private:
  // Sorts a line by its punctuation. The line must not be empty, since s[len - 1] is read, and
  // must come without outer blanks for "}" and a final "{" to be recognised.
  void one(const string& line) {
    const char* s = line.data();
    const size_t len = static_cast<size_t>(line.length());
    const char* colon = strchr(s, ':');
    const char* eq = strchr(s, '=');
    if (line == "}") {
      close_substanza();
    } else if (colon && (!eq || colon < eq)) {
      head(trimmed(s, static_cast<size_t>(colon - s)), trimmed(colon + 1, strlen(colon + 1)));
    } else if (!eq && s[len - 1] == '{') {
      open_substanza(trimmed(s, len - 1));
    } else if (eq) {
      key(trimmed(s, static_cast<size_t>(eq - s)), trimmed(eq + 1, strlen(eq + 1)));
    } else {
      size_t w = 0;
      while (w < len && !blank(s[w])) ++w;
      if (zq_is_keyword_name(s, w))
        msgs_.add_error(where_, "\"=\" is missing after the keyword \"%s\"", string(s, w).data());
      else
        msgs_.add_error(where_, "\"%s\" is not a \"keyword = value\" line", line.data());
    }
  }

  bool room() {
    // Stanzas, substanzas and keys share this one count, and a repeated definition counts too. The
    // first item past the limit sets stop_, which ends the loop in read after this line.
    if (++made_ <= ZQ_CONFIG_MAX_KEYS) return true;
    msgs_.add_error(where_, "more than %d stanzas and keys; the rest of the file is not read",
                    int(ZQ_CONFIG_MAX_KEYS));
    stop_ = true;
    return false;
  }

  // "<name>: type = <kind>"
  void head(const string& name, const string& rest) {
    if (sub_) {
      msgs_.add_error(where_, "the substanza \"%s\" is not closed with \"}\" before the next stanza",
            sub_->name().data());
      sub_->rel_ref();
      sub_ = nullptr;
    }
    // Cleared so that discard_, which it may point to, can be released below without leaving it
    // dangling.
    stanza_ = nullptr;
    const char* r = rest.data();
    const char* eq = strchr(r, '=');
    // For "node1: type = machine" rest is "type = machine", giving "type" and "machine"; without
    // "=" both stay empty and the type test refuses the head.
    const string word = eq ? trimmed(r, static_cast<size_t>(eq - r)) : string();
    const string type = eq ? trimmed(eq + 1, strlen(eq + 1)) : string();
    if (!stanza_name_ok(name)) {
      msgs_.add_error(where_, "\"%s\" is not a stanza name", name.data());
    } else if (stricmp(word, "type") != 0 || type.empty() || type.find(" ") >= 0 ||
               type.find("\t") >= 0) {
      msgs_.add_error(where_, "\"type = <kind>\" must follow \"%s:\"", name.data());
    } else if (zq_stanza_kind(type) < 0) {
      msgs_.add_error(where_, "unknown stanza type \"%s\"", type.data());
    } else if (room()) {
      const int kind = zq_stanza_kind(type);
      if (!trees_[kind]) trees_[kind] = new ZqStanzaTree(kind);
      ZqStanza* s = new ZqStanza(name, kind, where_);
      // A new stanza starts with no reference; this one passes to the tree with insert, and
      // stanza_ only borrows it.
      s->get_ref();
      if (ZqStanza* old = trees_[kind]->insert(s)) {
        msgs_.add_warning(where_, "the %s stanza \"%s\" of %s is defined again; this one is used",
                          type.data(), name.data(), old->where().data());
        old->rel_ref();
      }
      stanza_ = s;
      return;
    }
    // The lines of a refused stanza are read into a stanza that is then dropped, so that
    // they give no further errors.
    if (discard_) discard_->rel_ref();
    discard_ = new ZqStanza("", 0, where_);
    discard_->get_ref();
    stanza_ = discard_;
  }

  // "<type> <name> {"
  void open_substanza(const string& text) {
    const char* t = text.data();
    const char* sp = t;
    while (*sp && !blank(*sp)) ++sp;
    // "user alice" splits into "user" and "alice"; a text without a second word leaves the name
    // empty, which stanza_name_ok refuses.
    const string word(t, static_cast<size_t>(sp - t));
    const string name = trimmed(sp, strlen(sp));
    if (!stanza_) {
      msgs_.add_error(where_, "the substanza \"%s {\" is outside a stanza", text.data());
    } else if (sub_) {
      msgs_.add_error(where_, "the substanza \"%s\" is not closed with \"}\" before the next one",
            sub_->name().data());
    } else if (zq_stanza_kind(word) < 0) {
      msgs_.add_error(where_, "unknown substanza type \"%s\"", word.data());
    } else if (!stanza_name_ok(name)) {
      msgs_.add_error(where_, "\"%s\" is not a substanza name", name.data());
    } else if (room()) {
      sub_ = new ZqStanza(name, zq_stanza_kind(word), where_);
      sub_->get_ref();
    }
  }

  void close_substanza() {
    if (!sub_) {
      msgs_.add_error(where_, "\"}\" closes no substanza");
      return;
    }
    // stanza_ is set whenever sub_ is: open_substanza demands it, and head drops sub_ before
    // changing it. The reference moves to the stanza here, so sub_ is cleared without rel_ref.
    if (stanza_->add_substanza(sub_))
      msgs_.add_warning(sub_->where(), "the %s substanza \"%s\" is defined again; this one is used",
                        zq_stanza_kind_name(sub_->kind()), sub_->name().data());
    sub_ = nullptr;
  }

  void key(const string& k, const string& value) {
    if (k.empty()) {
      msgs_.add_error(where_, "no keyword before \"=\"");
      return;
    }
    if (!zq_is_keyword_name(k, static_cast<size_t>(k.length()))) {
      msgs_.add_error(where_, "\"%s\" is not a keyword name", k.data());
      return;
    }
    ZqStanza* into = sub_ ? sub_ : stanza_;
    if (!into) {
      msgs_.add_error(where_, "the keyword \"%s\" is outside a stanza (a stanza begins with "
            "\"<name>: type = <kind>\")",
            k.data());
      return;
    }
    if (!room()) return;
    if (into->set(k, value, where_) && into != discard_)
      msgs_.add_warning(where_, "\"%s\" is set again in the stanza \"%s\"; this value is used",
                        k.data(), into->name().data());
  }

  const char* file_;
  ZqStanzaTree* (&trees_)[ZQ_STANZA_KIND_MAX + 1];
  ZqConfigMessages& msgs_;
  string where_;
  ZqStanza* stanza_ = nullptr;   // the stanza being read (owned by its tree or discard_)
  ZqStanza* sub_ = nullptr;      // the open substanza, one reference
  ZqStanza* discard_ = nullptr;  // absorbs a refused stanza's lines
  int made_ = 0;
  bool stop_ = false;
};

}  // namespace

int zq_parse_admin(const char* text, size_t len, const char* file,
                   ZqStanzaTree* (&trees)[ZQ_STANZA_KIND_MAX + 1], ZqConfigMessages& msgs) {
  // msgs may already hold errors added earlier, so only the growth is returned.
  const size_t before = msgs.errors.size();
  AdminReader r(file, trees, msgs);
  r.read(text, len);
  return static_cast<int>(msgs.errors.size() - before);
}
