#pragma once

// The setup run's view of the setup window: its state and status routing as the profile gate's
// controller keeps them.

#include "ui/setup_gate_controller.h"
#include "ui/setup_run_host.h"

namespace quorvan {

class SetupGateRunHost : public SetupRunHost {
 public:
  explicit SetupGateRunHost(SetupGateController& gate) : gate_(gate) {}

  bool running() const override;
  void set_running(bool running) override;
  bool fetching() const override;
  bool advanced_mode() const override;
  bool profile_confirmed() const override;
  Json machine_profile() const override;
  std::string printer_address() const override;
  std::string scan_destination_name() const override;
  std::string printer_name() const override;
  std::string vendor() const override;
  std::string machine_center_url() const override;
  bool restore_requested() const override;
  void clear_restore_request() override;
  void status_update(const std::string& text, Tone tone) override;
  void set_result(const std::string& text, Tone tone, const std::string& summary) override;
  std::string result_text() const override;
  void set_finish_heading(const std::string& heading) override;
  void add_bubble(BubbleKind kind, const std::string& text) override;
  void hide_typing_line() override;
  void set_progress_step(int step, RunStepState state) override;
  void set_address_book_status(const std::string& text) override;

 private:
  SetupGateController& gate_;
};

// The chat kind of a bubble: "info", "success", "error", "warn", "step" or "debug".
const char* bubble_kind_name(BubbleKind kind);

}  // namespace quorvan
