// Renders every registered screenshot scene offscreen into PNG files.
//
//   render-screenshots [OUTPUT_DIR] [--only TEXT] [--list]
//
// OUTPUT_DIR defaults to build/screenshots. Exit code 1 when a scene fails to build or draws
// an empty picture, 2 for bad arguments.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QTest>
#include <exception>
#include <iostream>
#include <set>
#include <string>

#include "ui/design.h"
#include "ui/screenshot_scenes.h"

namespace {

// Whether the picture holds more than one colour: an all-blank grab means nothing was drawn.
bool has_content(const QImage& image) {
  // Must come first, because reading pixel (0, 0) needs a picture that has at least one pixel.
  if (image.isNull() || image.width() == 0 || image.height() == 0) return false;
  QRgb first = image.pixel(0, 0);
  // Samples every fourth pixel in both directions and stops at the first one that differs from the
  // corner, so a normal picture is decided quickly.
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) {
      if (image.pixel(x, y) != first) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output = QUORVAN_SCREENSHOT_DIR;
  std::string only;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--list") {
      list = true;
    } else if (word == "--only" && i + 1 < argc) {
      // Consumes the next word as the filter. When --only is the last word, the condition fails
      // and the leading dash sends it to the usage message.
      only = argv[++i];
    } else if (!word.empty() && word[0] != '-') {
      output = word;
    } else {
      std::cerr << "usage: render-screenshots [OUTPUT_DIR] [--only TEXT] [--list]\n";
      return 2;
    }
  }

  // Has to be set before QApplication is constructed, since that is when Qt picks its platform
  // plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  quorvan::design::apply_application_style(app);

  // Scene names become file names, so a duplicate would overwrite the earlier picture. The set
  // also gives --list its sorted order.
  std::set<std::string> names;
  for (const auto& scene : quorvan::screenshot_scenes()) {
    if (!names.insert(scene.name).second) {
      std::cerr << "two scenes are named " << scene.name << "\n";
      return 1;
    }
  }
  if (list) {
    for (const auto& name : names) std::cout << name << "\n";
    return 0;
  }
  // Creates missing parent folders too and succeeds when the folder already exists.
  if (!QDir().mkpath(QString::fromStdString(output))) {
    std::cerr << "cannot create " << output << "\n";
    return 1;
  }

  int failed = 0;
  int written = 0;
  for (const auto& scene : quorvan::screenshot_scenes()) {
    if (!only.empty() && scene.name.find(only) == std::string::npos) continue;
    std::string path = output + "/" + scene.name + ".png";
    try {
      // Declared before the widget so that it is destroyed after it, also when an exception leaves
      // the block.
      quorvan::SceneKeep keep;
      std::unique_ptr<QWidget> widget = scene.build(keep);
      if (!widget) throw std::runtime_error("the scene built no widget");
      widget->resize(scene.size);
      widget->show();
      if (!QTest::qWaitForWindowExposed(widget.get(), 2000)) throw std::runtime_error("the window was not exposed");
      // Keeps the event loop running for 150 ms, so that pending layout and paint events are
      // handled before the grab.
      QTest::qWait(150);
      QImage image = widget->grab().toImage();
      if (!has_content(image)) throw std::runtime_error("the picture is empty");
      if (!image.save(QString::fromStdString(path), "PNG")) throw std::runtime_error("cannot write " + path);
      // Repeats the destruction order explicitly: the widget goes first, then whatever the scene
      // stored for it.
      widget.reset();
      keep.clear();
      std::cout << "wrote " << path << " (" << image.width() << "x" << image.height() << ")\n";
      ++written;
    } catch (const std::exception& error) {
      // A failing scene is counted and the loop goes on, so one run reports every broken scene.
      std::cerr << "scene " << scene.name << " failed: " << error.what() << "\n";
      ++failed;
    }
  }
  std::cout << written << " screenshot(s) in " << output << "\n";
  return failed == 0 ? 0 : 1;
}
