// A dialog service for tests: answers each dialog from a script and records what it was asked; and a
// command host whose dialogs are that service and whose events go nowhere.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/dialogs.h"
#include "commands/dispatch.h"

namespace quillark::testing {

class ScriptedDialogs final : public Dialogs {
 public:
  std::deque<std::optional<ChosenLocation>> answers;
  std::vector<std::pair<std::string, std::string>> asked;  // title, default name

  Result<std::optional<ChosenLocation>> pick_folder(const std::string& title) override { return next(title, ""); }
  Result<std::optional<ChosenLocation>> save_file(const std::string& title, const std::string& name) override {
    return next(title, name);
  }
  // Answers of open_files, in order, and the requests it was given.
  std::deque<std::vector<ChosenLocation>> file_answers;
  std::vector<OpenFilesRequest> open_requests;

  Result<std::vector<ChosenLocation>> open_files(const OpenFilesRequest& request) override {
    open_requests.push_back(request);
    if (file_answers.empty()) return Err(std::string("no scripted answer"));
    auto a = file_answers.front();
    file_answers.pop_front();
    return a;
  }

 private:
  Result<std::optional<ChosenLocation>> next(const std::string& title, const std::string& name) {
    asked.emplace_back(title, name);
    if (answers.empty()) return Err(std::string("no scripted answer"));
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

class ScriptedDialogHost final : public CommandHost {
 public:
  void emit(std::string_view, Json) override {}
  Dialogs* dialogs() override { return &scripted; }
  ScriptedDialogs scripted;
};

}  // namespace quillark::testing
