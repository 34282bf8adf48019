#pragma once

// Window sizes and the step header's form as pure functions of the screen and container sizes.

namespace quorvan {

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct WindowSizing {
  PixelSize size;
  PixelSize minimum;
  bool operator==(const WindowSizing&) const = default;
};

inline constexpr PixelSize SIMPLE_PREFERRED_SIZE{640, 700};
inline constexpr PixelSize SIMPLE_MINIMUM_SIZE{420, 520};
inline constexpr PixelSize ADVANCED_PREFERRED_SIZE{960, 680};
inline constexpr PixelSize ADVANCED_MINIMUM_SIZE{720, 480};

// The usable screen is (width - 60) x (height - 120). Per dimension, the minimum is the smaller
// of `minimum` and the usable size, and the size the smaller of `preferred` and the usable size
// but not below that minimum.
WindowSizing clamp_window_size(PixelSize preferred, PixelSize minimum, PixelSize screen);

enum class StepHeaderForm {
  regular,  // 36-pixel circles, labels beside them
  compact,  // 24-pixel circles, 10-point labels beside them, narrow margins
  stacked,  // compact, labels under the circles
};

// Compact below 500 pixels of container width, stacked below 340.
StepHeaderForm step_header_form(int container_width);

struct StepHeaderMetrics {
  int circle = 36;
  int radius = 18;
  int number_points = 16;
  int label_points = 12;
  int side_margin = 38;
  bool labels_below = false;
};

StepHeaderMetrics step_header_metrics(StepHeaderForm form);

// The wrap length of a label whose parent is `parent_width` wide and which sits `offset` pixels
// from the parent's left edge: the larger of 60 and parent_width - offset - 24.
int label_wrap_length(int parent_width, int offset);

}  // namespace quorvan
