#pragma once

// The tray's icon in the desktop's notification area (StatusNotifierItem or XEmbed through
// QSystemTrayIcon): its image, tooltip and menu, and the Qt event loop it runs in. Without a
// notification area the icon stays invisible and the loop still runs, so the tray keeps its
// lock and control server for the installation health.

#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/tray_runtime.h"

class QApplication;

namespace quorvan {

// The icon file's image converted to 32-bit RGBA, or when it cannot be read the drawn one: 64 x 64
// in (0, 96, 169) with "Quorvan" in white from (15, 20).
QImage tray_icon_image(const std::filesystem::path& icon_file);

// The icon file of this program: "assets/quorvan_logo.ico" beside the running executable.
std::filesystem::path installed_tray_icon_file();

struct TrayIconActions {
  std::function<std::string()> tooltip;             // read once when the icon is created
  std::function<void(const std::string&)> open_tab;  // a menu entry with a support tools tab
  std::function<void()> exit_app;                    // "Exit app"
};

class QtTrayIcon : public TrayIcon {
 public:
  QtTrayIcon(std::filesystem::path icon_file, TrayIconActions actions);
  ~QtTrayIcon() override;

  void create() override;
  void run(const std::function<void()>& on_ready) override;
  void show() override;
  void stop() override;

  // After create(): the icon and its menu.
  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  void run_entry(std::size_t index);

  std::filesystem::path icon_file_;
  TrayIconActions actions_;
  std::unique_ptr<QApplication> own_application_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace quorvan
