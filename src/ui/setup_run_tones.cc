/*
 * Turns status tones and colour texts into Qt colours and style sheets, with tone_hex as the one
 * source of the tone values.
 */
#include "ui/setup_run_tones.h"

namespace quorvan {

QColor tone_colour(Tone tone) { return QColor(tone_hex(tone)); }

QString button_css(const char* background, const char* text, bool bold) {
  return QString("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: 8px 14px;"
                 " font-weight: %4; }"
                 " QPushButton:disabled { color: #7E8A96; }")
      .arg(background, text, RUN_BORDER, bold ? "bold" : "normal");
}

// QColor::name() writes lower-case digits, hence toUpper(): "#f1f3f5" becomes "#F1F3F5".
QString tone_css(Tone tone) { return tone_colour(tone).name(QColor::HexRgb).toUpper(); }

}  // namespace quorvan
