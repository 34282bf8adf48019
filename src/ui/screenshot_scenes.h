#pragma once

// Scenes for `make screenshots`: each registered scene builds one window or control in a chosen
// state, and the renderer (tests/screenshots) draws it offscreen at the scene's size into
// build/screenshots/<name>.png for review against the design tokens.
//
// To add scenes, put a file tests/screenshots/<area>_scenes.cc beside the others:
//
//   #include "ui/screenshot_scenes.h"
//
//   QUORVAN_SCREENSHOT_SCENE(setup_code_narrow, 420, 600) {
//     auto facade = std::make_shared<FakeFacade>();   // whatever the widget needs while drawn
//     keep.push_back(facade);
//     return std::make_unique<SetupWindow>(*facade /*, ... */);
//   }
//
// The name (the first argument) becomes the file name, so make it unique and descriptive
// ("<window>_<state>_<width>"). Build the widget in its final state: the renderer shows it,
// lets zero-delay posts and 150 ms of timers run, and grabs it. Use ManualUiThread and
// ManualWorkers rather than real threads so the picture does not depend on timing.

#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvan {

// Objects a scene's widget relies on while it is drawn; released after the widget.
using SceneKeep = std::vector<std::shared_ptr<void>>;
using SceneBuilder = std::function<std::unique_ptr<QWidget>(SceneKeep& keep)>;

struct ScreenshotScene {
  std::string name;
  QSize size;
  SceneBuilder build;
};

// Every scene registered in this program, in registration order.
inline std::vector<ScreenshotScene>& screenshot_scenes() {
  static std::vector<ScreenshotScene> scenes;
  return scenes;
}

inline bool register_screenshot_scene(std::string name, QSize size, SceneBuilder build) {
  screenshot_scenes().push_back({std::move(name), size, std::move(build)});
  return true;
}

}  // namespace quorvan

// Defines and registers the scene `id` drawn at width x height; the body that follows receives
// `keep` (a SceneKeep&) and returns std::unique_ptr<QWidget>.
#define QUORVAN_SCREENSHOT_SCENE(id, width, height)                                                    \
  static std::unique_ptr<QWidget> quorvan_scene_##id(::quorvan::SceneKeep& keep);                      \
  [[maybe_unused]] static const bool quorvan_scene_registered_##id =                                   \
      ::quorvan::register_screenshot_scene(#id, QSize(width, height), quorvan_scene_##id);             \
  static std::unique_ptr<QWidget> quorvan_scene_##id([[maybe_unused]] ::quorvan::SceneKeep& keep)
