/*
 * Finds the directory of the program's data files and single files below it, refusing paths that
 * other accounts could alter. validated_resource_root picks the root and checks its directory
 * chain; immutable_resource_path then starts from that root and checks the components below it, so
 * a caller uses them in that order. Both return a path and hold nothing open, so a caller that
 * needs the file unchanged has to compare it again once it is opened.
 */
#include "core/provisioning/embedded_resources.h"

#include "core/product_version.h"
#include "core/runtime_paths.h"
#include "core/provisioning/script_error.h"
#include "core/provisioning/system_tools.h"
#include "platform/executable_image.h"
#include "platform/file_status.h"
#include "utils/logger.h"

namespace quorvan {
namespace {

[[noreturn]] void fail(std::string_view message) { throw WindowsScriptError(std::string(message)); }

// Root runs only root's files: an owner this process trusts and no write access for the group or
// others (a directory above the resource root may be sticky, as /tmp is).
bool trusted(const FileStatus& status, bool above_root) {
  if (!owner_is_trusted(status.owner)) return false;
  if (!status.writable_by_group_or_others()) return true;
  // 01000 is the sticky bit: others may add entries to such a directory but not rename or remove
  // what they don't own, so the next component, which is checked itself, stays in place.
  return above_root && (status.access_bits & 01000u) != 0;
}

// Every component from the filesystem root down is a trusted directory and not a link.
bool directory_chain_is_plain(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  std::vector<std::filesystem::path> prefixes;
  std::filesystem::path prefix;
  for (const auto& component : path) {
    // A trailing slash, as in "/opt/app/", yields an empty last component, which would otherwise
    // add a prefix of its own.
    if (component.empty()) continue;
    prefix /= component;
    prefixes.push_back(prefix);
  }
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    auto status = status_without_following(prefixes[i]);
    if (!status || status->kind != FileKind::directory) return false;
    // For "/opt/app" the prefixes are "/", "/opt" and "/opt/app"; the last is the resource root
    // itself and gets no sticky exception.
    if (!trusted(*status, i + 1 < prefixes.size())) {
      logger().warn("Refused the program's resources: " + prefixes[i].string() +
                    " is not owned by root or is writable by others.");
      return false;
    }
  }
  return true;
}

}  // namespace

std::filesystem::path validated_resource_root(const std::optional<std::filesystem::path>& injected_root) {
  std::filesystem::path root;
  if (injected_root) {
    root = *injected_root;
  } else {
    root = resource_directory();
    auto running = running_executable_path();
    auto executable = running ? final_path(*running) : std::nullopt;
    if (executable && root == executable->parent_path() / "resources") {
      // Installed layout: the program's directory must lie inside the install root.
      std::filesystem::path install;
      try {
        install = install_root();
      } catch (const RuntimeError&) {
        fail(RESOURCE_ROOT_UNAVAILABLE);
      }
      auto canonical_install = final_path(install);
      if (!install.is_absolute() || !canonical_install ||
          !path_is_within(executable->parent_path(), *canonical_install))
        fail(RESOURCE_ROOT_UNAVAILABLE);
    }
  }
  // The first check refuses a link in the path as given, the second covers the resolved path that
  // is returned.
  if (!directory_chain_is_plain(root)) fail(RESOURCE_ROOT_UNAVAILABLE);
  auto canonical = final_path(root);
  if (!canonical || !directory_chain_is_plain(*canonical)) fail(RESOURCE_ROOT_UNAVAILABLE);
  return *canonical;
}

std::filesystem::path immutable_resource_path(const std::filesystem::path& root,
                                              const std::vector<std::string>& parts) {
  if (parts.empty()) fail(INVALID_RESOURCE_NAME);
  for (const auto& part : parts) {
    // A part such as "a/b" would add two components while the loop below examines only one.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\\') != std::string::npos || part.find('\0') != std::string::npos ||
        std::filesystem::path(part).is_absolute())
      fail(INVALID_RESOURCE_NAME);
  }
  std::filesystem::path current = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current /= parts[i];
    auto status = status_without_following(current);
    bool last = i + 1 == parts.size();
    if (!status) fail(RESOURCE_UNAVAILABLE);
    if (!last && status->kind != FileKind::directory) fail(RESOURCE_UNAVAILABLE);
    // A second hard link would be another name for the file, in a directory these checks never
    // looked at.
    if (last && (status->kind != FileKind::regular || status->link_count != 1)) fail(RESOURCE_UNAVAILABLE);
    if (!trusted(*status, false)) {
      logger().warn("Refused the program's resource " + current.string() +
                    ": it is not owned by root or is writable by others.");
      fail(RESOURCE_UNAVAILABLE);
    }
  }
  auto canonical = final_path(current);
  auto canonical_root = final_path(root);
  if (!canonical || !canonical_root || !path_is_within(*canonical, *canonical_root) || *canonical == *canonical_root)
    fail(RESOURCE_UNAVAILABLE);
  return *canonical;
}

}  // namespace quorvan
