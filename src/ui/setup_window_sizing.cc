/*
 * Derives window and step header dimensions from the space available, with plain integer
 * arithmetic and no state, so results depend on the arguments alone.
 */
#include "ui/setup_window_sizing.h"

#include <algorithm>

namespace quorvan {

WindowSizing clamp_window_size(PixelSize preferred, PixelSize minimum, PixelSize screen) {
  const PixelSize usable{screen.width - 60, screen.height - 120};
  WindowSizing sizing;
  sizing.minimum = {std::min(minimum.width, usable.width), std::min(minimum.height, usable.height)};
  // The minimum is fitted first because it is the floor here: on a 1024x768 screen, 960x680
  // preferred with a 720x480 minimum gives 960x648.
  sizing.size = {std::max(std::min(preferred.width, usable.width), sizing.minimum.width),
                 std::max(std::min(preferred.height, usable.height), sizing.minimum.height)};
  return sizing;
}

StepHeaderForm step_header_form(int container_width) {
  if (container_width < 340) return StepHeaderForm::stacked;
  if (container_width < 500) return StepHeaderForm::compact;
  return StepHeaderForm::regular;
}

StepHeaderMetrics step_header_metrics(StepHeaderForm form) {
  if (form == StepHeaderForm::regular) return {};
  // The radius is half the circle, as in the defaults, which keeps the circles round.
  return {24, 12, 11, 10, 8, form == StepHeaderForm::stacked};
}

int label_wrap_length(int parent_width, int offset) { return std::max(60, parent_width - offset - 24); }

}  // namespace quorvan
