/*
 * Connects the setup run's host interface to the gate controller of the setup window. Getters ask
 * the controller or its model at the time of the call, so no copy is kept here that could go
 * stale. Setters either go through a controller method or write the model and then call refresh().
 * Bubble kinds, step states and tones are translated on the way into the forms the gate takes. The
 * gate is held by reference and must outlive this object.
 */
#include "ui/setup_run_gate_host.h"

namespace quorvan {

const char* bubble_kind_name(BubbleKind kind) {
  switch (kind) {
    case BubbleKind::info:
      return "info";
    case BubbleKind::success:
      return "success";
    case BubbleKind::error:
      return "error";
    case BubbleKind::warn:
      return "warn";
    case BubbleKind::step:
      return "step";
    case BubbleKind::debug:
      return "debug";
  }
  // Reached only when the value matches no enumerator. The switch has no default label, which lets
  // a compiler warn when a new kind is added without a name.
  return "info";
}

namespace {

// Maps the run's own step states to the window's enum by name rather than by a cast, so the two
// enums need not keep the same order.
StepState step_state(RunStepState state) {
  switch (state) {
    case RunStepState::idle:
      return StepState::idle;
    case RunStepState::active:
      return StepState::active;
    case RunStepState::done:
      return StepState::done;
    case RunStepState::error:
      return StepState::error;
  }
  return StepState::idle;
}

}  // namespace

bool SetupGateRunHost::running() const { return gate_.model().running; }

void SetupGateRunHost::set_running(bool running) {
  gate_.model().running = running;
  gate_.refresh();
}

bool SetupGateRunHost::fetching() const { return gate_.model().fetching_machine; }
bool SetupGateRunHost::advanced_mode() const { return gate_.model().mode == WindowMode::advanced; }
bool SetupGateRunHost::profile_confirmed() const { return gate_.model().profile_confirmed; }
Json SetupGateRunHost::machine_profile() const { return gate_.model().machine_profile; }
std::string SetupGateRunHost::printer_address() const { return gate_.printer_ip(); }
std::string SetupGateRunHost::scan_destination_name() const { return gate_.scan_destination_name(); }
std::string SetupGateRunHost::printer_name() const { return gate_.model().printer_name; }
std::string SetupGateRunHost::vendor() const { return gate_.model().vendor; }
std::string SetupGateRunHost::machine_center_url() const { return gate_.model().machine_center_url; }
bool SetupGateRunHost::restore_requested() const { return gate_.model().restore_requested; }

// Goes through the controller's setter instead of writing the model flag, because the host
// interface also promises that the check box is unticked.
void SetupGateRunHost::clear_restore_request() { gate_.set_restore_requested(false); }

void SetupGateRunHost::status_update(const std::string& text, Tone tone) { gate_.show_status(text, tone_hex(tone)); }

void SetupGateRunHost::set_result(const std::string& text, Tone tone, const std::string& summary) {
  gate_.set_result(text, tone_hex(tone), summary);
}

std::string SetupGateRunHost::result_text() const { return gate_.model().result.text; }

void SetupGateRunHost::set_finish_heading(const std::string& heading) {
  gate_.model().finish_heading = heading;
  gate_.refresh();
}

void SetupGateRunHost::add_bubble(BubbleKind kind, const std::string& text) {
  gate_.post_message(text, bubble_kind_name(kind));
}

void SetupGateRunHost::hide_typing_line() { gate_.hide_typing(); }

void SetupGateRunHost::set_progress_step(int step, RunStepState state) {
  // Steps count from 1 and the vector from 0, so step 3 writes steps[2]. Step 0, a negative step
  // or one beyond the vector's size is ignored, which keeps the index in range. The limit is the
  // model's real size, not PROGRESS_STEP_COUNT.
  if (step < 1 || step > static_cast<int>(gate_.model().steps.size())) return;
  gate_.model().steps[static_cast<std::size_t>(step - 1)] = step_state(state);
  gate_.refresh();
}

void SetupGateRunHost::set_address_book_status(const std::string& text) {
  gate_.model().address_book_status = text;
  gate_.refresh();
}

}  // namespace quorvan
