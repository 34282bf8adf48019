#pragma once

// Stand-ins for the administrator prompt: a launcher that records what it was asked to start and
// answers as scripted, and a process whose end is scripted instead of waited for.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process_launch.h"

namespace quorvan {

// A process that ends with `exit_code` when first waited for, after running `on_wait` (for
// example the child's work); without an exit code it never ends.
class ScriptedProcess final : public LaunchedProcess {
 public:
  ScriptedProcess(std::optional<int> exit_code, std::function<void()> on_wait = nullptr, int process_id = 4242)
      : exit_code_(exit_code), on_wait_(std::move(on_wait)), process_id_(process_id) {}

  int process_id() const override { return process_id_; }
  bool wait_for_exit(double seconds) override;
  std::optional<int> exit_code() const override { return ended_ ? exit_code_ : std::nullopt; }

  std::vector<double> waits;  // the budgets it was waited with

 private:
  std::optional<int> exit_code_;
  std::function<void()> on_wait_;
  int process_id_;
  bool ended_ = false;
};

struct RecordedLaunch {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
};

class FakeLauncher final : public ElevatedLauncher {
 public:
  using Answer = std::function<ElevatedLaunchResult(const RecordedLaunch&)>;
  explicit FakeLauncher(Answer answer) : answer_(std::move(answer)) {}

  ElevatedLaunchResult launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                              const std::filesystem::path& working_directory) override {
    launches.push_back({executable, arguments, working_directory});
    return answer_(launches.back());
  }

  std::vector<RecordedLaunch> launches;

 private:
  Answer answer_;
};

// A "started" result for the process.
ElevatedLaunchResult started_with(std::shared_ptr<LaunchedProcess> process);

}  // namespace quorvan
