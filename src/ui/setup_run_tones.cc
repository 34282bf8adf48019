#include "ui/setup_run_tones.h"

namespace quorvan {

QColor tone_colour(Tone tone) {
  switch (tone) {
    case Tone::primary:
      return QColor("#F1F3F5");
    case Tone::secondary:
      return QColor("#BCC5CF");
    case Tone::green:
      return QColor("#2DA44E");
    case Tone::orange:
      return QColor("#F0883E");
    case Tone::red:
      return QColor("#F85149");
    case Tone::blue:
      return QColor("#087FF5");
    case Tone::typing:
      return QColor("#58A6FF");
  }
  return QColor("#F1F3F5");
}

QString button_css(const char* background, const char* text, bool bold) {
  return QString("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 8px 14px;"
                 " font-weight: %4; }"
                 " QPushButton:disabled { color: #7E8A96; }")
      .arg(background, text, RUN_BORDER, bold ? "bold" : "normal");
}

QString tone_css(Tone tone) { return tone_colour(tone).name(QColor::HexRgb).toUpper(); }

}  // namespace quorvan
