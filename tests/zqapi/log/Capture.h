#pragma once
// An output object that keeps every message, and a fixture that makes a printer over it the
// default printer for one test.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "zqapi/log/Printer.h"

class CaptureObj : public PrinterObj {
 public:
  int open(const char*) override { return 0; }
  int dprintfx(string* text) override {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(text->data());
    int n = text->length();
    delete text;
    return n;
  }
  int dcopy(const char*) override { return -1; }
  string* getName() override { return &name; }

  std::mutex mu;
  std::vector<std::string> lines;
  string name{"capture"};
};

// An output object that appends every message to a vector the test owns.
class LineSink : public PrinterObj {
 public:
  explicit LineSink(std::vector<std::string>* lines) : lines_(lines) {}
  int open(const char*) override { return 0; }
  int dprintfx(string* text) override {
    lines_->push_back(text->data());
    delete text;
    return 1;
  }
  int dcopy(const char*) override { return -1; }
  string* getName() override { return &name_; }

 private:
  std::vector<std::string>* lines_;
  string name_;
};

// True when some line holds the text.
inline bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { install(D_ALWAYS); }
  void TearDown() override {
    Printer::setDefPrinter(nullptr);
    printer->rel_ref();
  }
  // A new default printer over a new capture with the given mask. The fixture holds a
  // reference, so the capture outlives the printer's time as default.
  void install(uint64_t mask) {
    if (printer) printer->rel_ref();
    out = new CaptureObj;
    printer = new Printer(out, mask);
    printer->get_ref();
    Printer::setDefPrinter(printer);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(out->mu);
    return out->lines;
  }
  // The last line without its header (everything after the thread number).
  std::string lastText() {
    auto l = lines();
    if (l.empty()) return "<none>";
    std::string s = l.back();
    size_t t = s.find(" T");
    size_t sp = t == std::string::npos ? t : s.find(' ', t + 1);
    return sp == std::string::npos ? s : s.substr(sp + 1);
  }

  CaptureObj* out = nullptr;
  Printer* printer = nullptr;
};

// The log lines of the given categories while the object lives.
class LogCapture {
 public:
  explicit LogCapture(uint64_t mask) : out(new CaptureObj), printer(new Printer(out, mask)) {
    printer->get_ref();
    Printer::setDefPrinter(printer);
  }
  ~LogCapture() {
    Printer::setDefPrinter(nullptr);
    printer->rel_ref();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Lines that hold text.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lk(out->mu);
    int n = 0;
    for (auto& l : out->lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool contains(const std::string& text) { return count(text) > 0; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(out->mu);
    return out->lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(out->mu);
    out->lines.clear();
  }

  CaptureObj* out;
  Printer* printer;
};
