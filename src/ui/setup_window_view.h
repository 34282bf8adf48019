#pragma once

// What the setup window's logic asks of its widgets. Every call happens on the UI thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scanner/printer_identity.h"
#include "ui/setup_window_model.h"
#include "ui/setup_window_sizing.h"

namespace quorvan {

class SetupWindowView {
 public:
  virtual ~SetupWindowView() = default;
  // Shows the model: texts, fields, button states, visible pages and panels.
  virtual void render(const SetupWindowModel& model) = 0;
  // The stage or mode changed: the body scrolls back to the top.
  virtual void stage_shown(GateStage stage, WindowMode mode) = 0;
  // Asks the user to pick one of `devices` (modal); the chosen address, or nullopt on cancel.
  virtual std::optional<std::string> pick_device(const std::vector<PrinterDevice>& devices) = 0;
  // Selects the tab "Setup" or "Installed printers".
  virtual void select_tab(std::string_view name) = 0;
  // Focuses the current mode's setup code entry and scrolls it 30 pixels below the top.
  virtual void focus_setup_code_entry() = 0;
  // The screen the window sits on.
  virtual PixelSize screen_size() const = 0;
  // Resizes the window and sets its minimum size.
  virtual void apply_window_size(const WindowSizing& sizing) = 0;
};

}  // namespace quorvan
