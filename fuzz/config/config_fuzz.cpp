// Feeds arbitrary bytes to the configuration file reader (with reference expansion) and to the
// administration file reader. Neither may crash, hang or allocate without bound.
#include <cstddef>
#include <cstdint>

#include "zqapi/config/ConfigFile.h"
#include "zqapi/config/ZqStanza.h"
#include "zqapi/log/Printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (Printer::setDefPrinter(nullptr), true);
  (void)quiet;
  const char* text = reinterpret_cast<const char*>(data);
  {
    ZqConfigMessages msgs;
    ZqConfigFile file;
    file.parse(text, size, "fuzz_config", msgs);
    file.expand("fuzzhost", msgs);
  }
  {
    ZqConfigMessages msgs;
    ZqStanzaTree* trees[ZQ_STANZA_KIND_MAX + 1] = {};
    zq_parse_admin(text, size, "fuzz_admin", trees, msgs);
    for (ZqStanzaTree* t : trees) delete t;
  }
  return 0;
}
