#pragma once
// A builder window that records what the builder shows, and the texts typed in its fields.
#include <map>
#include <string>
#include <vector>

#include "zorq_monitor/builder/Builder.h"

struct RecordingUi : BuilderUi {
  struct Shown {
    int number;
    std::string text;
  };
  std::vector<Shown> messages;  // message area
  std::vector<Shown> dialogs;   // error and information dialogs
  std::vector<std::string> opened;
  std::map<std::string, std::string> fields;
  bool answer = true;  // the user's answer to a question
  int questions = 0;

  void message(int, int number, const std::string& text) override { messages.push_back({number, text}); }
  void dialog(const char*, const char*, int, int number, const std::string& text) override {
    dialogs.push_back({number, text});
  }
  void question(int, int, const std::string&, std::function<void()> ok,
                std::function<void()> cancel) override {
    ++questions;
    if (answer && ok) ok();
    if (!answer && cancel) cancel();
  }
  void openDialog(const char* which) override { opened.push_back(which); }
  std::string windowField(const char* name) override {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
  // Every message and dialog, one per line, "number: text".
  std::string all() const {
    std::string out;
    for (const Shown& s : messages) out += std::to_string(s.number) + ": " + s.text + "\n";
    for (const Shown& s : dialogs) out += std::to_string(s.number) + "! " + s.text + "\n";
    return out;
  }
};
