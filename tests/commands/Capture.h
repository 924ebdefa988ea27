#pragma once
// Captures what a tool's parts print through the default printer while the object lives.
#include <cstdio>
#include <string>

#include "zqapi/log/Printer.h"

namespace zqtest {

class Capture {
 public:
  Capture() : file_(tmpfile()) {
    printer_ = new Printer(new PrinterToFile(file_, "capture", 0), 1);
    Printer::setDefPrinter(printer_);
  }
  ~Capture() { Printer::setDefPrinter(nullptr); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::string text() {
    fflush(file_);
    rewind(file_);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
  Printer* printer_;
};

}  // namespace zqtest
