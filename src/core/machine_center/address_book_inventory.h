#pragma once

// The bounded, link-free inventory of a legacy address-book tree.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/errors.h"

namespace quorvan {

inline constexpr std::size_t MAXIMUM_ADDRESS_BOOK_FILES = 2000;
inline constexpr std::int64_t MAXIMUM_ADDRESS_BOOK_BYTES = 67108864;
inline constexpr std::size_t MAXIMUM_ADDRESS_BOOK_DIRECTORIES = 2000;  // the root included
inline constexpr std::size_t MAXIMUM_ADDRESS_BOOK_ENTRIES = 4000;
inline constexpr std::size_t MAXIMUM_ADDRESS_BOOK_DEPTH = 16;          // below the root

// A tree beyond one of the limits: "depth_limit", "directory_limit", "entry_limit",
// "file_limit" or "byte_limit".
class AddressBookLimitError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct AddressBookFile {
  std::filesystem::path relative;  // below the root
  std::int64_t size;
  bool operator==(const AddressBookFile&) const = default;
};

// Every regular file below root, directories depth-first in ascending case-folded name order.
// Links anywhere fail with SafeFileError "reparse_point"; other safe-access failures keep their
// code; the limits fail with AddressBookLimitError.
std::vector<AddressBookFile> inventory_address_book_tree(const std::filesystem::path& root);

}  // namespace quorvan
