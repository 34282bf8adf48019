#pragma once

// A path held open from a trusted starting directory down to its last component, one component
// at a time, never following a link, so each step can be checked for its owner and rights while
// nothing on the way can be swapped for something else.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_status.h"
#include "utils/errors.h"

namespace quorvan {

// One opened component of the chain, as the system reports it.
struct PathChainItem {
  std::filesystem::path path;        // the prefix that was asked for
  std::filesystem::path final_path;  // the path the system gives for the opened object
  FileKind kind = FileKind::other;   // a link is reported as such, never followed
  std::uint64_t link_count = 0;
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint32_t owner = 0;  // numeric owner id
  std::uint32_t group = 0;  // numeric group id
  // Access bits: 0o7777 of the mode (the owner, group and other classes plus sticky and set-id).
  std::uint32_t access_bits = 0;

  bool writable_by_group_or_others() const { return (access_bits & 022u) != 0; }
  bool sticky() const { return (access_bits & 01000u) != 0; }
};

// The opened chain; every component stays open until the object is destroyed.
class OpenPathChain {
 public:
  virtual ~OpenPathChain() = default;
  // From the starting directory to the last component reached. The chain stops early right
  // after a component that is a link (complete() is then false).
  virtual const std::vector<PathChainItem>& items() const = 0;
  // Whether every component of the target was opened.
  virtual bool complete() const = 0;
  // The content of the last component, read through the held chain: it must still be the same
  // object and a regular file no larger than max_bytes. Throws OsError.
  virtual std::string read_last(std::size_t max_bytes) const = 0;
  // Whether an entry of that name (a link or anything else) exists in the last component, which
  // must be a directory. Throws OsError when it cannot be told.
  virtual bool entry_exists_in_last(const std::string& name) const = 0;
};

class PathChainMissingError : public OsError {
 public:
  using OsError::OsError;
};

// Opens `start` (an absolute directory, itself opened without following a final link) and every
// component of `target` below it. `target` must be absolute, equal to `start` or below it, with
// no empty, "." or ".." component: otherwise ValueError. A component that cannot be opened
// (below a file, for one) is a PathChainMissingError.
std::unique_ptr<OpenPathChain> open_path_chain(const std::filesystem::path& start,
                                               const std::filesystem::path& target);

}  // namespace quorvan
