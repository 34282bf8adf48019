#pragma once

#include <QColor>
#include <QString>

#include "ui/setup_run_host.h"

namespace quorvan {

// Colours of the setup window's dialogs and cards.
inline constexpr const char* RUN_DARK_BG = "#19232E";
inline constexpr const char* RUN_PANEL_BG = "#25313D";
inline constexpr const char* RUN_CARD_BG = "#202B36";
inline constexpr const char* RUN_BORDER = "#3A4652";
inline constexpr const char* RUN_SELECTED_BG = "#1C2940";

// A push button's style sheet: background, text colour, bold or not.
QString button_css(const char* background, const char* text, bool bold = false);

// The design colour of a status tone.
QColor tone_colour(Tone tone);
// "#RRGGBB" for style sheets.
QString tone_css(Tone tone);

}  // namespace quorvan
