/*
 * Draws the three-step progress header and lays it out again as its container changes width. The
 * constructor creates the labels and lines once; build_layout then arranges those same widgets for
 * the current form, and style_circles colours them for the current stage. Stage and form are
 * stored separately, so either can change without losing the other.
 */
#include "ui/setup_window_step_header.h"

#include <QBoxLayout>

#include "ui/design.h"

namespace quorvan {
namespace {

constexpr const char* STEP_NAMES[] = {"Setup code", "Confirm printer", "Finish"};

// Every stage other than code and profile counts as the third step.
int stage_index(GateStage stage) { return stage == GateStage::code ? 0 : stage == GateStage::profile ? 1 : 2; }

}  // namespace

SetupStepHeader::SetupStepHeader(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("stepHeader"));
  for (std::size_t index = 0; index < circles_.size(); ++index) {
    circles_[index] = new QLabel(QString::number(index + 1), this);
    circles_[index]->setAlignment(Qt::AlignCenter);
    labels_[index] = new QLabel(QString::fromUtf8(STEP_NAMES[index]), this);
  }
  for (auto& line : lines_) {
    line = new QFrame(this);
    line->setFixedHeight(2);
    line->setMinimumWidth(8);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(QString::fromLatin1(design::ENTRY_BORDER)));
  }
  // The widgets must exist before this call, since build_layout dereferences the circles, labels
  // and lines.
  build_layout();
}

void SetupStepHeader::set_stage(GateStage stage) {
  stage_ = stage;
  style_circles();
}

void SetupStepHeader::set_container_width(int width) {
  StepHeaderForm form = step_header_form(width);
  // A resize that stays within one form, say from 600 to 700 pixels, returns here and keeps the
  // present layout.
  if (built_ && form == form_) return;
  form_ = form;
  build_layout();
}

void SetupStepHeader::build_layout() {
  // Replacing the layout keeps the widgets: they stay children of this header.
  delete layout();
  // A widget holds one top-level layout at a time, so the old one must be gone before the new row
  // is installed on this header.
  const StepHeaderMetrics metrics = step_header_metrics(form_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(metrics.side_margin, 8, metrics.side_margin, 8);
  row->setSpacing(metrics.labels_below ? 4 : 8);
  for (std::size_t index = 0; index < circles_.size(); ++index) {
    circles_[index]->setFixedSize(metrics.circle, metrics.circle);
    circles_[index]->setFont(design::font(metrics.number_points, true));
    labels_[index]->setFont(design::font(metrics.label_points));
    if (metrics.labels_below) {
      auto* column = new QVBoxLayout;
      column->setSpacing(2);
      column->addWidget(circles_[index], 0, Qt::AlignHCenter);
      column->addWidget(labels_[index], 0, Qt::AlignHCenter);
      row->addLayout(column);
    } else {
      row->addWidget(circles_[index], 0, Qt::AlignVCenter);
      row->addWidget(labels_[index], 0, Qt::AlignVCenter);
    }
    // Stretch 1 against 0 for the rest gives the lines the spare width; two lines fit between
    // three circles, so none follows the last.
    if (index < lines_.size()) row->addWidget(lines_[index], 1, Qt::AlignVCenter);
  }
  built_ = true;
  // The stylesheet holds the form's corner radius, so a new form needs the circles styled again.
  style_circles();
}

void SetupStepHeader::style_circles() {
  const int current = stage_index(stage_);
  const int radius = step_header_metrics(form_).radius;
  for (int index = 0; index < 3; ++index) {
    bool on = index == current;
    circles_[static_cast<std::size_t>(index)]->setStyleSheet(
        QStringLiteral("background: %1; color: %2; border-radius: %3px;")
            .arg(QString::fromLatin1(on ? design::ACCENT_BLUE : design::PANEL_BG),
                 QString::fromLatin1(on ? design::TEXT_PRIMARY : design::TEXT_SECONDARY))
            .arg(radius));
    circles_[static_cast<std::size_t>(index)]->setProperty("current", on);
    labels_[static_cast<std::size_t>(index)]->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;")
            .arg(QString::fromLatin1(on ? design::TEXT_PRIMARY : design::TEXT_SECONDARY)));
  }
}

}  // namespace quorvan
