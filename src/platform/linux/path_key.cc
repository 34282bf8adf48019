/*
 * Turns a path into comparable text without touching the disk: "/a/../b/" becomes "/b".
 */
#include "platform/path_key.h"

namespace quorvan {

std::string path_comparison_key(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace quorvan
