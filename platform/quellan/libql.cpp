// The stand-in of both libraries; libql_kl and libql_cu are this file built twice.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/quellan/Quellan.h"

namespace {

struct Attribute {
  std::string name, text;
};
struct Interfaces {
  int callRc = 0;
  int itemCode = 0;
  std::string itemText;
  bool old = false;
  std::vector<std::vector<Attribute>> items;
};
struct Fixture {
  int clusterRc = 0;
  std::string id = "0", name = "IW";
  int startRc = 0, endRc = 0;
  std::string error = "no error";
  std::vector<std::string> nodes;
  int nodesRc = 0, nodesItemCode = 0;
  std::string nodesItemText;
  std::map<std::string, Interfaces> interfaces;
};

// The words of a line; a quoted word keeps its blanks, with \n, \" and \\ inside.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  bool quoted = false, any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        const char n = line[++i];
        w += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      } else if (c == '"') {
        quoted = false;
      } else {
        w += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ' || c == '\t') {
      if (any) out.push_back(w);
      w.clear();
      any = false;
    } else {
      w += c;
      any = true;
    }
  }
  if (any) out.push_back(w);
  return out;
}

std::string rest(const std::vector<std::string>& w, size_t from) {
  std::string r;
  for (size_t i = from; i < w.size(); ++i) r += (i > from ? " " : "") + w[i];
  return r;
}

const Fixture& fixture() {
  static Fixture f;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = getenv("QUELLAN_FIXTURE");
    std::ifstream in(path ? path : "/etc/quellan/fixture");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> w = words(line);
      if (w.empty()) continue;
      if (w[0] == "cluster" && w.size() >= 4) {
        f.clusterRc = atoi(w[1].c_str());
        f.id = w[2];
        f.name = w[3];
      } else if (w[0] == "session" && w.size() >= 3) {
        f.startRc = atoi(w[1].c_str());
        f.endRc = atoi(w[2].c_str());
      } else if (w[0] == "error") {
        f.error = rest(w, 1);
      } else if (w[0] == "node" && w.size() >= 2) {
        f.nodes.push_back(w[1]);
      } else if (w[0] == "nodes" && w.size() >= 3) {
        if (w[1] == "call") f.nodesRc = atoi(w[2].c_str());
        if (w[1] == "item") {
          f.nodesItemCode = atoi(w[2].c_str());
          f.nodesItemText = rest(w, 3);
        }
      } else if (w[0] == "iface" && w.size() >= 3) {
        Interfaces& i = f.interfaces[w[1]];
        if (w[2] == "call" && w.size() >= 4) {
          i.callRc = atoi(w[3].c_str());
        } else if (w[2] == "item" && w.size() >= 4) {
          i.itemCode = atoi(w[3].c_str());
          i.itemText = rest(w, 4);
        } else if (w[2] == "old") {
          i.old = true;
        } else {
          std::vector<Attribute> attrs;
          for (size_t k = 2; k < w.size(); ++k) {
            const size_t eq = w[k].find('=');
            if (eq != std::string::npos) attrs.push_back({w[k].substr(0, eq), w[k].substr(eq + 1)});
          }
          i.items.push_back(attrs);
        }
      }
    }
  });
  return f;
}

char* copy(const std::string& s) { return strdup(s.c_str()); }

ql_value valueOf(const std::string& name, const std::string& text) {
  ql_value v{};
  if (name == "NetworkID64") {
    v.type = QL_UINT64;
    v.u64 = strtoull(text.c_str(), nullptr, 0);
  } else if (name == "DeviceSubType" || name == "LogicalID" || name == "NetworkID" || name == "PortID") {
    v.type = QL_INT32;
    v.i32 = static_cast<int32_t>(strtoll(text.c_str(), nullptr, 0));
  } else {
    v.type = QL_TEXT;
    v.text = copy(text);
  }
  return v;
}

ql_response_item* items(size_t n) { return static_cast<ql_response_item*>(calloc(n + 1, sizeof(ql_response_item))); }

// The node a selection names; empty for none.
std::string selected(const char* selection) {
  if (selection == nullptr) return "";
  const char* q = strchr(selection, '"');
  if (q == nullptr) return "";
  const char* e = strchr(q + 1, '"');
  return e ? std::string(q + 1, e) : std::string(q + 1);
}

}  // namespace

struct ql_session_s {
  int scope;
};
struct ql_error_s {
  std::string text;
};

extern "C" {

int cu_get_cluster_info_1(ql_cluster_info* info) {
  const Fixture& f = fixture();
  if (info == nullptr) return 22;
  memset(info, 0, sizeof *info);
  if (f.clusterRc != 0) return f.clusterRc;
  snprintf(info->id, sizeof info->id, "%s", f.id.c_str());
  snprintf(info->name, sizeof info->name, "%s", f.name.c_str());
  return 0;
}

int kl_start_session_2(void*, int, int scope, ql_session* session) {
  const Fixture& f = fixture();
  if (f.startRc != 0) return f.startRc;
  *session = new ql_session_s{scope};
  return 0;
}

int kl_end_session_1(ql_session session) {
  delete session;
  return fixture().endRc;
}

int kl_query_p_select_bp_1(ql_session, ql_response_item** response, unsigned* count,
                           const char* resource_class, const char* selection, const char** attributes,
                           unsigned attribute_count) {
  const Fixture& f = fixture();
  *response = nullptr;
  *count = 0;
  const std::string cls = resource_class ? resource_class : "";
  if (cls == "Velkor.PeerNode") {
    if (f.nodesRc != 0) return f.nodesRc;
    if (f.nodesItemCode != 0) {
      ql_response_item* r = items(1);
      r[0].error = f.nodesItemCode;
      r[0].error_text = copy(f.nodesItemText);
      *response = r;
      *count = 1;
      return 0;
    }
    ql_response_item* r = items(f.nodes.size());
    for (size_t i = 0; i < f.nodes.size(); ++i) {
      r[i].attribute_count = 1;
      r[i].attributes = static_cast<ql_attribute*>(calloc(1, sizeof(ql_attribute)));
      r[i].attributes[0].name = copy("Name");
      r[i].attributes[0].value = valueOf("Name", f.nodes[i]);
    }
    *response = r;
    *count = static_cast<unsigned>(f.nodes.size());
    return 0;
  }
  if (cls != "Velkor.NetworkInterface") return 2;
  const std::string node = selected(selection);
  auto it = f.interfaces.find(node);
  if (it == f.interfaces.end()) return 0;
  const Interfaces& ifs = it->second;
  if (ifs.callRc != 0) return ifs.callRc;
  bool newer = false;
  for (unsigned a = 0; a < attribute_count; ++a)
    for (const char* n : {"NetworkID64", "DevicePathName", "PortID"})
      if (strcmp(attributes[a], n) == 0) newer = true;
  if (ifs.itemCode != 0 || (ifs.old && newer)) {
    ql_response_item* r = items(1);
    r[0].error = ifs.itemCode != 0 ? ifs.itemCode : 196645;
    r[0].error_text = copy(ifs.itemCode != 0 ? ifs.itemText : "The attribute is not defined.");
    *response = r;
    *count = 1;
    return 0;
  }
  ql_response_item* r = items(ifs.items.size());
  for (size_t i = 0; i < ifs.items.size(); ++i) {
    std::vector<const Attribute*> wanted;
    for (const Attribute& at : ifs.items[i])
      for (unsigned a = 0; a < attribute_count; ++a)
        if (at.name == attributes[a]) wanted.push_back(&at);
    r[i].attribute_count = static_cast<unsigned>(wanted.size());
    r[i].attributes = static_cast<ql_attribute*>(calloc(wanted.size() + 1, sizeof(ql_attribute)));
    for (size_t k = 0; k < wanted.size(); ++k) {
      r[i].attributes[k].name = copy(wanted[k]->name);
      r[i].attributes[k].value = valueOf(wanted[k]->name, wanted[k]->text);
    }
  }
  *response = r;
  *count = static_cast<unsigned>(ifs.items.size());
  return 0;
}

int kl_free_response_1(ql_response_item* response) {
  if (response == nullptr) return 0;
  // The array ends with an empty item (calloc'ed one past the count).
  for (ql_response_item* r = response; r->attributes || r->error_text; ++r) {
    free(const_cast<char*>(r->error_text));
    for (unsigned k = 0; k < r->attribute_count; ++k) {
      free(const_cast<char*>(r->attributes[k].name));
      if (r->attributes[k].value.type == QL_TEXT) free(const_cast<char*>(r->attributes[k].value.text));
    }
    free(r->attributes);
  }
  free(response);
  return 0;
}

int cu_get_error_1(ql_error* error) {
  *error = new ql_error_s{fixture().error};
  return 0;
}

int cu_rel_error_1(ql_error error) {
  delete error;
  return 0;
}

int cu_get_errmsg_1(ql_error error, char** text) {
  *text = copy(error ? error->text : "");
  return 0;
}

int cu_rel_errmsg_1(char* text) {
  free(text);
  return 0;
}
}
