/*
 * Walks a directory tree with an explicit stack and lists its regular files with their sizes. The
 * counters for directories, entries and bytes run across the whole tree, and passing a limit or
 * meeting a link throws, so a caller gets a complete list or none. A directory's own files are
 * listed before those of its subdirectories.
 */
#include "core/machine_center/address_book_inventory.h"

#include <algorithm>
#include <tuple>

#include "core/unicode_text.h"
#include "platform/safe_file.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

struct PendingDirectory {
  fs::path absolute;
  fs::path relative;
  std::size_t depth;
};

// Case-folded name for ordering; names that are not UTF-8 keep their bytes.
std::string ordering_key(const std::string& name) {
  return is_valid_utf8(name) ? case_fold(name) : name;
}

}  // namespace

std::vector<AddressBookFile> inventory_address_book_tree(const fs::path& root) {
  std::vector<AddressBookFile> files;
  std::vector<PendingDirectory> stack{{root, fs::path(), 0}};
  std::size_t directories = 0;
  std::size_t entries = 0;
  std::int64_t total_bytes = 0;
  while (!stack.empty()) {
    PendingDirectory current = std::move(stack.back());
    stack.pop_back();
    // The root has depth 0, so a directory at depth 16 is still read and one at 17 is refused.
    if (current.depth > MAXIMUM_ADDRESS_BOOK_DEPTH) throw AddressBookLimitError("depth_limit");
    if (++directories > MAXIMUM_ADDRESS_BOOK_DIRECTORIES) throw AddressBookLimitError("directory_limit");
    std::vector<std::pair<std::string, DirectoryEntry>> listed;
    for_each_directory_entry_without_following_links(current.absolute, [&](const DirectoryEntry& entry) {
      // Counted during the listing, so a huge directory stops here before it is held in memory and
      // sorted.
      if (++entries > MAXIMUM_ADDRESS_BOOK_ENTRIES) throw AddressBookLimitError("entry_limit");
      if (entry.kind == DirectoryEntryKind::link) throw SafeFileError(SafeFileFailure::reparse_point);
      listed.emplace_back(ordering_key(entry.name), entry);
      return true;
    });
    // Descending, because the stack returns the last directory pushed first: b is pushed before a,
    // and a is visited first. The raw name settles the order of names that fold alike.
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first, a.second.name) > std::tie(b.first, b.second.name);
    });
    for (const auto& [key, entry] : listed) {
      fs::path absolute = current.absolute / entry.name;
      fs::path relative = current.relative / entry.name;
      if (entry.kind == DirectoryEntryKind::directory) {
        stack.push_back({absolute, relative, current.depth + 1});
        continue;
      }
      if (files.size() >= MAXIMUM_ADDRESS_BOOK_FILES) throw AddressBookLimitError("file_limit");
      std::int64_t size;
      try {
        // Each file may use only what is left of the byte budget: after 67108000 bytes, at most
        // 864. The total therefore cannot pass the limit.
        size = regular_file_size_without_following_links(absolute, MAXIMUM_ADDRESS_BOOK_BYTES - total_bytes);
      } catch (const SafeFileError& error) {
        if (error.failure() == SafeFileFailure::file_too_large) throw AddressBookLimitError("byte_limit");
        throw;
      }
      total_bytes += size;
      files.push_back({relative, size});
    }
  }
  return files;
}

}  // namespace quorvan
