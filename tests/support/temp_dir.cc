/*
 * Creates a fresh directory on construction, lets callers put files below it, and deletes the
 * whole tree on destruction. Creation either yields a directory or throws, while cleanup swallows
 * its errors.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <random>
#ifndef _WIN32
#include <stdlib.h>
#endif
#include <stdexcept>
#include <string>

namespace quorvan {

// A fresh name below the temporary directory, created owner-only (mkdtemp where it exists); a
// taken name tries again.
TempDir::TempDir() {
#ifndef _WIN32
  // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
  // real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvan-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#else
  std::random_device random;
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "quorvan-test-";
    for (int i = 0; i < 12; ++i) name.push_back(digits[random() % 36]);
    auto candidate = std::filesystem::temp_directory_path() / name;
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
      path_ = candidate;
      return;
    }
    // A directory that already exists makes create_directory return false with no error, so that
    // case also goes on to the next name.
    if (error && error != std::errc::file_exists) throw std::runtime_error("cannot create a temporary directory");
  }
  throw std::runtime_error("cannot create a temporary directory");
#endif
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, std::string_view content) const {
  auto target = path_ / name;
  // `name` may hold subdirectories but must be relative: joining an absolute path would discard
  // path_.
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return target;
}

}  // namespace quorvan
