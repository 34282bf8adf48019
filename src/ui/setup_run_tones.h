#pragma once

#include <QColor>
#include <QString>

#include "ui/design.h"
#include "ui/setup_run_host.h"

namespace quorvan {

// Colours of the setup window's dialogs and cards.
inline constexpr const char* RUN_DARK_BG = design::DARK_BG;
inline constexpr const char* RUN_PANEL_BG = design::PANEL_BG;
inline constexpr const char* RUN_CARD_BG = design::CARD_BG;
inline constexpr const char* RUN_BORDER = design::BORDER_COL;
inline constexpr const char* RUN_SELECTED_BG = "#1C2940";

// A push button's style sheet: background, text colour, bold or not.
QString button_css(const char* background, const char* text, bool bold = false);

// The design colour of a status tone.
QColor tone_colour(Tone tone);
// "#RRGGBB" for style sheets.
QString tone_css(Tone tone);

}  // namespace quorvan
