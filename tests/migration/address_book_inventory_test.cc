/*
 * Builds directory trees on disk and checks what inventory_address_book_tree answers for them: the
 * accepted file list, the limit that stops it, or the kind of entry it refuses. outcome() folds
 * the list size and both exception types into one string, so one table covers success and failure.
 * Limits are tested on both sides of their boundary, and the order of the list is checked on its
 * own.
 */
#include "core/machine_center/address_book_inventory.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "migration_fixture.h"

namespace quorvan {
namespace {

using namespace migration_test;

// Growing an empty file leaves a hole instead of data, so the cases of many megabytes need almost
// no disk space.
void touch(const fs::path& path, std::int64_t size = 0) {
  fs::create_directories(path.parent_path());
  std::ofstream{path};
  if (size > 0) fs::resize_file(path, static_cast<std::uintmax_t>(size));  // sparse
}

void make_files(const fs::path& directory, int count) {
  for (int i = 0; i < count; ++i) touch(directory / ("f" + std::to_string(i) + ".csv"));
}

void make_directories(const fs::path& directory, int count) {
  for (int i = 0; i < count; ++i) fs::create_directories(directory / ("d" + std::to_string(i)));
}

// Depth counts the directories below the root: 16 gives level1 to level16 with the file in the
// last one.
void make_chain(const fs::path& root, int depth) {
  fs::path current = root;
  for (int i = 1; i <= depth; ++i) current /= "level" + std::to_string(i);
  fs::create_directories(current);
  touch(current / "bottom.csv");
}

// Answers "ok" with the number of files, or the failure's code.
std::string outcome(const fs::path& root) {
  try {
    return "ok:" + std::to_string(inventory_address_book_tree(root).size());
  } catch (const AddressBookLimitError& error) {
    return error.what();
  } catch (const SafeFileError& error) {
    return error.what();
  }
}

// make receives a root that already exists and fills it; expected is "ok:" with the number of
// files, or the failure code.
struct LimitCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::string expected;
};

// The root counts as a directory, so 1999 made ones reach the limit of 2000. The entry cases show
// which check comes first: 4000 files are within the entry limit and fail as file_limit, while
// 4001 fail as entry_limit. Splitting the files over two directories shows that the count covers
// the whole tree.
TEST(AddressBookInventory, EachLimitHoldsAtItsBoundary) {
  // Two files of this size add up to exactly the byte limit, so one more byte anywhere must fail.
  constexpr std::int64_t HALF = MAXIMUM_ADDRESS_BOOK_BYTES / 2;
  const std::vector<LimitCase> cases = {
      {"16 levels deep", [](const fs::path& r) { make_chain(r, 16); }, "ok:1"},
      {"17 levels deep", [](const fs::path& r) { make_chain(r, 17); }, "depth_limit"},
      {"2000 files", [](const fs::path& r) { make_files(r, 1000); make_files(r / "more", 1000); }, "ok:2000"},
      {"2001 files", [](const fs::path& r) { make_files(r, 1000); make_files(r / "more", 1001); }, "file_limit"},
      {"2000 directories with the root", [](const fs::path& r) { make_directories(r, 1999); }, "ok:0"},
      {"2001 directories with the root", [](const fs::path& r) { make_directories(r, 2000); }, "directory_limit"},
      {"4000 entries", [](const fs::path& r) { make_files(r, 4000); }, "file_limit"},
      {"4001 entries", [](const fs::path& r) { make_files(r, 4001); }, "entry_limit"},
      {"exactly 64 MiB", [&](const fs::path& r) { touch(r / "a.bin", HALF); touch(r / "b/b.bin", HALF); }, "ok:2"},
      {"one byte more",
       [&](const fs::path& r) { touch(r / "a.bin", HALF); touch(r / "b/b.bin", HALF); touch(r / "b/c.bin", 1); },
       "byte_limit"},
      {"one file above 64 MiB", [&](const fs::path& r) { touch(r / "a.bin", 2 * HALF + 1); }, "byte_limit"},
      {"empty tree", [](const fs::path&) {}, "ok:0"},
      {"hard link inside", [](const fs::path& r) { touch(r / "a.csv"); fs::create_hard_link(r / "a.csv", r / "b.csv"); },
       "hard_link"},
      {"pipe inside", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "p").c_str(), 0600), 0); }, "not_regular_file"},
      {"dangling link inside", [](const fs::path& r) { fs::create_symlink(r / "gone", r / "x"); }, "reparse_point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    fs::path root = temp.path() / "address_books";
    fs::create_directories(root);
    c.make(root);
    EXPECT_EQ(outcome(root), c.expected);
  }
}

TEST(AddressBookInventory, ListsFilesWithSizesDirectoriesInAscendingFoldedOrder) {
  TempDir temp;
  fs::path root = temp.path() / "address_books";
  touch(root / "b.csv", 2);
  touch(root / "A.csv", 1);
  touch(root / "Zeta/z.csv", 3);
  touch(root / "alpha/Inner/x.csv", 4);
  touch(root / "alpha/y.csv", 5);
  touch(root / "Beta/w.csv", 6);
  std::vector<AddressBookFile> files = inventory_address_book_tree(root);
  // Files of a directory come before its subdirectories. They run in descending order (b before
  // A), the subdirectories in ascending order regardless of case: alpha, Beta, Zeta. A plain byte
  // order would put alpha last.
  const std::vector<AddressBookFile> expected = {
      {"b.csv", 2}, {"A.csv", 1}, {"alpha/y.csv", 5}, {"alpha/Inner/x.csv", 4}, {"Beta/w.csv", 6}, {"Zeta/z.csv", 3},
  };
  EXPECT_EQ(files, expected);
}

// The link leads to an ordinary empty directory, so following it would give "ok:0".
TEST(AddressBookInventory, TheRootItselfMustNotBeALink) {
  TempDir temp;
  fs::create_directories(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "address_books");
  EXPECT_EQ(outcome(temp.path() / "address_books"), "reparse_point");
}

}  // namespace
}  // namespace quorvan
