#pragma once
// The field readers of a fake peer that takes the negotiator's orders: each reads one field
// off the stream as the real daemon reads it and keeps it as a text, in arrival order.
#include <string>
#include <vector>

#include "lib/stream/ZqStream.h"
#include "lib/util/SimpleVector.h"

namespace zqtest {

struct OrderFields {
  ZqStream& s;
  std::vector<std::string>& fields;

  bool text() {
    string t;
    if (!s.route(t)) return false;
    fields.push_back(t.data());
    return true;
  }
  bool integer() {
    int v = 0;
    if (!s.route(v)) return false;
    fields.push_back(std::to_string(v));
    return true;
  }
  // A time in the sender's width (64 bits from the wide-time version on).
  bool time() {
    int64_t v = 0;
    if (!s.routeTime(v)) return false;
    fields.push_back(std::to_string(v));
    return true;
  }
  // A list of texts, kept joined with commas.
  bool texts() {
    Vector<string> v;
    if (!s.route(v)) return false;
    std::string joined;
    for (int i = 0; i < v.size(); ++i) joined += (i ? "," : "") + std::string(v[i].data());
    fields.push_back(joined);
    return true;
  }
};

}  // namespace zqtest
