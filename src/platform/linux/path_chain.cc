/*
 * Opens a directory and then each component below it down to a target, keeping every descriptor
 * open along with the status read from it. Each step opens relative to the descriptor before,
 * without following links, so renaming a directory already opened cannot redirect later steps. The
 * resulting chain reports its items and whether it reached the target, and can read the last item
 * or look up a name in it; both work from the held descriptor, not from the path text.
 */
#include "platform/path_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// The components of an absolute path; ValueError for a relative path or an empty, "." or ".."
// component (one trailing separator is allowed).
std::vector<std::string> components(const fs::path& path) {
  std::string text = path.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos)
    throw ValueError("path must be absolute");
  // Only one separator is dropped: "/a/" becomes "/a", while "/a//" keeps an empty component and
  // is refused.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  std::vector<std::string> parts;
  // The root yields an empty list, which is a prefix of any other path's.
  if (text == "/") return parts;
  std::size_t at = 1;
  for (;;) {
    std::size_t end = text.find('/', at);
    std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.empty()) throw ValueError("path has an empty component");
    if (part == "." || part == "..") throw ValueError("path has a relative component");
    parts.push_back(part);
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symbolic_link;
  return FileKind::other;
}

std::string descriptor_path(int descriptor) {
  std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without an error, so a completely filled buffer counts as failure
  // and gives an empty string.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

class LinuxPathChain final : public OpenPathChain {
 public:
  ~LinuxPathChain() override {
    for (auto it = descriptors_.rbegin(); it != descriptors_.rend(); ++it) ::close(*it);
  }

  const std::vector<PathChainItem>& items() const override { return items_; }
  bool complete() const override { return complete_; }

  void add(int descriptor, const fs::path& path) {
    // Stored before fstat is tried, so the destructor closes it even when that fails.
    descriptors_.push_back(descriptor);
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) throw OsError("cannot read the status of " + path.string(), errno);
    PathChainItem item;
    item.path = path;
    item.final_path = descriptor_path(descriptor);
    item.kind = kind_of(info.st_mode);
    item.link_count = static_cast<std::uint64_t>(info.st_nlink);
    item.device = static_cast<std::uint64_t>(info.st_dev);
    item.index = static_cast<std::uint64_t>(info.st_ino);
    item.owner = static_cast<std::uint32_t>(info.st_uid);
    item.group = static_cast<std::uint32_t>(info.st_gid);
    item.access_bits = static_cast<std::uint32_t>(info.st_mode & 07777);
    items_.push_back(item);
  }

  int last_descriptor() const { return descriptors_.back(); }
  void set_complete(bool complete) { complete_ = complete; }

  std::string read_last(std::size_t max_bytes) const override {
    const PathChainItem& last = items_.back();
    if (last.kind != FileKind::regular) throw OsError("not a regular file", EINVAL);
    // Reopen the held object itself for reading: the O_PATH descriptor cannot read.
    std::string link = "/proc/self/fd/" + std::to_string(descriptors_.back());
    int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw OsError("cannot open " + last.path.string(), errno);
    struct stat info {};
    std::string content;
    // Failures are kept here so that the descriptor is closed before they are thrown.
    int error = 0;
    // The device and inode recorded when the chain was opened must match again, or ESTALE is
    // raised.
    if (::fstat(fd, &info) != 0) {
      error = errno;
    } else if (static_cast<std::uint64_t>(info.st_dev) != last.device ||
               static_cast<std::uint64_t>(info.st_ino) != last.index || !S_ISREG(info.st_mode)) {
      error = ESTALE;
    } else {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = errno;
          break;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        // With max_bytes 10, a file of 10 bytes is returned and one of 11 fails with EFBIG.
        if (content.size() > max_bytes) {
          error = EFBIG;
          break;
        }
      }
    }
    ::close(fd);
    if (error != 0) throw OsError("cannot read " + last.path.string(), error);
    return content;
  }

  bool entry_exists_in_last(const std::string& name) const override {
    if (items_.back().kind != FileKind::directory) throw OsError("not a directory", ENOTDIR);
    // A separator or ".." would let the lookup leave the held directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      throw ValueError("entry name must be a single component");
    struct stat info {};
    // A link counts as present even if its target does not exist.
    if (::fstatat(descriptors_.back(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    throw OsError("cannot look up " + name, errno);
  }

 private:
  std::vector<int> descriptors_;
  std::vector<PathChainItem> items_;
  bool complete_ = false;
};

}  // namespace

std::unique_ptr<OpenPathChain> open_path_chain(const fs::path& start, const fs::path& target) {
  std::vector<std::string> start_parts = components(start);
  std::vector<std::string> target_parts = components(target);
  // Compared by component, not by text: "/opt" contains "/opt/a" but not "/optional".
  if (target_parts.size() < start_parts.size() ||
      !std::equal(start_parts.begin(), start_parts.end(), target_parts.begin()))
    throw ValueError("path is outside the starting directory");

  auto chain = std::make_unique<LinuxPathChain>();
  fs::path current("/");
  for (const auto& part : start_parts) current /= part;
  int fd = ::open(current.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw PathChainMissingError("cannot open " + current.string(), errno);
  chain->add(fd, current);
  // With start "/opt" and target "/opt/a/b" the items are "/opt", "/opt/a" and "/opt/a/b"; start's
  // own parents are not among them.
  for (std::size_t i = start_parts.size(); i < target_parts.size(); ++i) {
    // Nothing can be opened below a link: the chain ends there for the caller to judge.
    if (chain->items().back().kind == FileKind::symbolic_link) return chain;
    current /= target_parts[i];
    fd = ::openat(chain->last_descriptor(), target_parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw PathChainMissingError("cannot open " + current.string(), errno);
    chain->add(fd, current);
  }
  // Reached only when every component was opened; the last may itself be a link.
  chain->set_complete(true);
  return chain;
}

}  // namespace quorvan
