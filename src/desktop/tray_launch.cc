/*
 * Builds the argument lists for detached tray and support tools starts and passes them to one
 * shared launcher.
 */
#include "desktop/tray_launch.h"

#include <algorithm>
#include <string>

#include "core/process_launch.h"
#include "desktop/support_tools_instance.h"
#include "utils/errors.h"

namespace quorvan {

int launch_tray_detached(const std::optional<std::filesystem::path>& executable) {
  return launch_self_detached({"tray"}, executable);
}

int launch_support_tools_detached(std::string_view tab, const std::optional<std::filesystem::path>& executable) {
  const auto& tabs = SupportToolsInstance::VALID_TABS;
  // Checked before the launch, so a wrong tab throws here in the caller and no process is started.
  if (std::find(tabs.begin(), tabs.end(), tab) == tabs.end()) throw ValueError("Invalid Support Tools tab.");
  return launch_self_detached({"support-tools", std::string(tab)}, executable);
}

}  // namespace quorvan
