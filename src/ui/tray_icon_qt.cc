/*
 * Shows the tray icon and its menu through Qt and runs the event loop behind them. create() must
 * come before show(), which uses the icon it builds, and before run(), which needs an application.
 * Menu choices and icon clicks both end in run_entry, which calls the supplied actions; stop()
 * ends the loop that run() blocks in.
 */
#include "ui/tray_icon_qt.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImageReader>
#include <QMetaObject>
#include <QPainter>
#include <QTimer>
#include <exception>

#include "core/process_launch.h"
#include "desktop/tray_menu.h"
#include "ui/gui_start.h"
#include "utils/log.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

constexpr int FALLBACK_ICON_SIZE = 64;
const QColor FALLBACK_ICON_COLOUR(0, 96, 169, 255);

QImage drawn_tray_icon() {
  QImage image(FALLBACK_ICON_SIZE, FALLBACK_ICON_SIZE, QImage::Format_RGBA8888);
  image.fill(FALLBACK_ICON_COLOUR);
  QPainter painter(&image);
  QFont font = painter.font();
  // A pixel size keeps the text the same on the 64-pixel image whatever the screen's resolution.
  font.setPixelSize(10);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRect(15, 20, FALLBACK_ICON_SIZE - 15, FALLBACK_ICON_SIZE - 20), Qt::AlignLeft | Qt::AlignTop,
                   QStringLiteral("Quorvan"));
  return image;
}

}  // namespace

// A missing or unreadable file gives a null image, so the drawn icon takes its place and the tray
// always has a picture.
QImage tray_icon_image(const fs::path& icon_file) {
  QImageReader reader(QString::fromStdString(icon_file.string()));
  QImage image = reader.read();
  if (image.isNull()) return drawn_tray_icon();
  return image.convertToFormat(QImage::Format_RGBA8888);
}

fs::path installed_tray_icon_file() {
  auto executable = current_executable_path();
  // The empty path cannot be read as an image, so tray_icon_image falls back to the drawn icon.
  if (!executable) return {};
  return executable->parent_path() / "assets" / TRAY_ICON_FILE;
}

QtTrayIcon::QtTrayIcon(fs::path icon_file, TrayIconActions actions)
    : icon_file_(std::move(icon_file)), actions_(std::move(actions)) {}

// setContextMenu does not take ownership, so the icon goes before the menu it points to, and the
// application goes after both.
QtTrayIcon::~QtTrayIcon() {
  icon_.reset();
  menu_.reset();
  own_application_.reset();
}

void QtTrayIcon::create() {
  if (QCoreApplication::instance() == nullptr) own_application_ = make_window_application();
  // Otherwise closing the last ordinary window could end the tray too.
  QApplication::setQuitOnLastWindowClosed(false);

  menu_ = std::make_unique<QMenu>();
  for (std::size_t index = 0; index < TRAY_MENU.size(); ++index) {
    QAction* action = menu_->addAction(QString::fromUtf8(TRAY_MENU[index].label));
    QObject::connect(action, &QAction::triggered, menu_.get(), [this, index] { run_entry(index); });
    if (index == TRAY_DEFAULT_ENTRY) {
      QFont bold = action->font();
      bold.setBold(true);
      action->setFont(bold);
      menu_->setDefaultAction(action);
    }
  }

  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setIcon(QIcon(QPixmap::fromImage(tray_icon_image(icon_file_))));
  std::string tooltip = actions_.tooltip ? actions_.tooltip() : std::string(TRAY_ICON_NAME);
  icon_->setToolTip(QString::fromStdString(tooltip));
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                       run_entry(TRAY_DEFAULT_ENTRY);
                   });
}

// An entry without a tab is the exit entry. Failures are logged here, because exceptions must not
// travel through Qt's signal delivery.
void QtTrayIcon::run_entry(std::size_t index) {
  const TrayMenuEntry& entry = TRAY_MENU.at(index);
  try {
    if (entry.tab == nullptr) {
      if (actions_.exit_app) actions_.exit_app();
    } else if (actions_.open_tab) {
      actions_.open_tab(entry.tab);
    }
  } catch (const std::exception&) {
    root_log().log(LogLevel::warning, std::string("The tray entry \"") + entry.label + "\" failed.",
                   std::source_location::current(), std::current_exception());
  }
}

void QtTrayIcon::run(const std::function<void()>& on_ready) {
  // Exceptions must not cross Qt's event loop: a failing ready step ends the loop and is raised
  // again once it has returned.
  std::exception_ptr failure;
  // The zero timer fires once the loop is running. Capturing by reference works because exec()
  // keeps this frame alive.
  QTimer::singleShot(0, QCoreApplication::instance(), [&] {
    try {
      on_ready();
    } catch (...) {
      failure = std::current_exception();
      QCoreApplication::quit();
    }
  });
  QCoreApplication::exec();
  if (failure) std::rethrow_exception(failure);
}

void QtTrayIcon::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    root_log().log(LogLevel::info, "No notification area is available; the tray runs without a visible icon.");
  icon_->show();
}

// Queues the quit on the application's thread, so another thread may call this; a call made before
// the loop starts takes effect once it runs.
void QtTrayIcon::stop() {
  QObject* application = QCoreApplication::instance();
  if (application == nullptr) return;
  QMetaObject::invokeMethod(application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace quorvan
