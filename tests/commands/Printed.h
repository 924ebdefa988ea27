#pragma once
// What a piece of a tool printed through the default printer, for the listing tests.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "zqapi/log/Printer.h"

namespace zqtest {

// mask: the debug categories on besides the tool's own output (1).
inline std::string printed(const std::function<void()>& fn, uint64_t mask = 1) {
  FILE* fp = tmpfile();
  Printer* p = new ZqPrinter(new PrinterToFile(fp, "test", 1), mask);
  p->get_ref();
  Printer::setDefPrinter(p);
  fn();
  fflush(fp);
  rewind(fp);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  Printer::setDefPrinter(nullptr);
  p->rel_ref();
  return out;
}

}  // namespace zqtest
