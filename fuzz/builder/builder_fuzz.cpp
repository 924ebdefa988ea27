// Feeds arbitrary bytes to the job builder's pure readers: the task geometry check and the
// custom geometry dialog's join, the classification and walk of requirement expressions, and
// the resources statement, and the job command file reader. None may crash, hang or allocate
// without bound. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zorq_monitor/builder/ExprReader.h"
#include "zorq_monitor/builder/Geometry.h"
#include "zorq_monitor/builder/JobReader.h"
#include "zorq_monitor/builder/Resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 5;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode) {
    case 0: {
      const GeometryProblem p = zqb_check_geometry(text);
      if (p.number == 0 && !text.empty()) {
        // What the check takes, the dialog's join of the same ids takes too.
        std::vector<std::string> nodes;
        std::string node;
        bool in = false;
        for (char c : text) {
          if (c == '(') in = true, node.clear();
          else if (c == ')') in = false, nodes.push_back(node);
          else if (in) node += c;
        }
        std::string joined;
        std::vector<int> flags;
        if (zqb_join_geometry(nodes, joined, flags).number != 0) __builtin_trap();
      }
      break;
    }
    case 1: {
      std::vector<std::string> nodes;
      size_t pos = 0;
      while (pos <= text.size() && nodes.size() < 64) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        nodes.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
      }
      std::string joined;
      std::vector<int> flags;
      if (zqb_join_geometry(nodes, joined, flags).number == 0 && zqb_check_geometry(joined).number != 0)
        __builtin_trap();  // the dialog writes only what the check takes
      break;
    }
    case 2: {
      EXPR* e = scan(text.c_str());
      if (e) {
        Builder b;
        b.cmdSetJobType(2);
        ExprReader r(b);
        for (int which = 0; which < 3; ++which) {
          int adapters = 0;
          if (display_requirements(e, which, adapters) == 0) r.build_parse_requirements(e, which, 1);
        }
        free_expr(e);
      }
      break;
    }
    case 3: {
      // A statement read back is composed again into one the reader takes the same way.
      const std::vector<std::string> names = {"ConsumableCpus", "ConsumableMemory", "Licenses*"};
      std::vector<std::string> values, again;
      auto quiet = [](int, const std::string&) {};
      if (zqb_read_resources(text, names, data[0] & 1, values, quiet) == 0) {
        std::string composed;
        ResourceRefusal refusal;
        if (zqb_compose_resources(names, values, data[0] & 1, composed, refusal) &&
            (zqb_read_resources(composed, names, data[0] & 1, again, quiet) != 0 || again != values))
          __builtin_trap();
      }
      break;
    }
    default: {
      BuilderEnv env;
      env.scheduler_type = (text.size() % 2) ? "BACKFILL" : "ZQ_DEFAULT";
      env.change_directory = [](const char*) { return 0; };
      Builder b(nullptr, env);
      JobReader r(b);
      r.restoreText(text, "fuzz.cmd", static_cast<int>(text.size() % 3 == 0));
    }
  }
  return 0;
}
