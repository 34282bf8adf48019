#pragma once

// The simple layout's step header: three numbered circles with their labels, joined by lines
// that take the free width. Narrow containers get the compact form, very narrow ones the
// stacked form with the labels under the circles.

#include <QFrame>
#include <QLabel>
#include <QWidget>
#include <array>

#include "ui/setup_window_model.h"
#include "ui/setup_window_sizing.h"

namespace quorvan {

class SetupStepHeader : public QWidget {
  Q_OBJECT
 public:
  explicit SetupStepHeader(QWidget* parent = nullptr);

  // Highlights the circle of `stage` ("code" 1, "profile" 2, "ready" 3).
  void set_stage(GateStage stage);
  // Lays the header out for a container `width` pixels wide.
  void set_container_width(int width);

  StepHeaderForm form() const { return form_; }
  GateStage stage() const { return stage_; }
  const QLabel* circle(int index) const { return circles_.at(static_cast<std::size_t>(index)); }
  const QLabel* label(int index) const { return labels_.at(static_cast<std::size_t>(index)); }

 private:
  void build_layout();
  void style_circles();

  std::array<QLabel*, 3> circles_{};
  std::array<QLabel*, 3> labels_{};
  std::array<QFrame*, 2> lines_{};
  StepHeaderForm form_ = StepHeaderForm::regular;
  GateStage stage_ = GateStage::code;
  bool built_ = false;
};

}  // namespace quorvan
