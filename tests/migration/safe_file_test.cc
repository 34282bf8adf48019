/*
 * Exercises, on a POSIX system, the file operations that refuse to follow links: bounded read,
 * size, copy, listing, unique temporaries and publishing without overwrite. Most tests lay out
 * real files, links and pipes in a TempDir, run an operation through code_of and compare the
 * failure code it raised, then look at the disk for leftovers. To alter a file while an operation
 * is under way, a test installs an after-read hook; the hook outlives the call that sets it, so
 * HookGuard clears it at the end of a scope. Expected codes are written as text, which also pins
 * the public names of the failures.
 */
#include "platform/safe_file.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Follows links, unlike the operations under test, and gives an empty string for a file it cannot
// open. An empty result therefore does not prove that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names of everything left in a directory (temporaries included).
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to compare with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs call and answers the code of the SafeFileError it raised, or "ok".
std::string code_of(const std::function<void()>& call) {
  // Only SafeFileError and types derived from it become a code. Any other exception, such as a
  // filesystem_error from the test's own setup, passes through and fails the test.
  try {
    call();
    return "ok";
  } catch (const SafeFileError& error) {
    EXPECT_STREQ(error.what(), safe_file_failure_code(error.failure()));
    return error.what();
  }
}

// Keeps a hook installed for one scope, also when an exception or a failed assertion leaves it
// early. The destructor sets nullptr instead of restoring an earlier hook, so guards must not be
// nested.
class HookGuard {
 public:
  explicit HookGuard(std::function<void(const fs::path&)> hook) { set_safe_file_after_read_hook(std::move(hook)); }
  ~HookGuard() { set_safe_file_after_read_hook(nullptr); }
};

// A tree with every kind of obstacle; each case names the path it opens below the root.
class SafeFileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    temp_.write("data/plain.txt", "hello");
    temp_.write("data/empty.txt", "");
    temp_.write("data/five.txt", "12345");
    temp_.write("elsewhere/secret.txt", "secret");
    fs::create_directories(root_ / "data/sub");
    fs::create_symlink(root_ / "elsewhere/secret.txt", root_ / "data/file_link.txt");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "data/dir_link");
    fs::create_symlink(root_ / "nowhere", root_ / "data/dangling");
    // This file ends up with two names, so its link count is 2. The second name lies outside data,
    // which keeps it out of the listing of data.
    temp_.write("data/linked.txt", "shared");
    fs::create_hard_link(root_ / "data/linked.txt", root_ / "elsewhere/second_name.txt");
    // By default, opening a pipe for reading waits until a writer appears. The pipe cases thus
    // also show that the operations do not hang on one.
    ASSERT_EQ(::mkfifo((root_ / "data/pipe").c_str(), 0600), 0);
  }

  TempDir temp_;
  fs::path root_;
};

struct OpenCase {
  const char* name;
  std::string relative;  // below the tree root
  // Inclusive: the five bytes of five.txt pass with 5 and are refused with 4.
  std::int64_t maximum;
  std::string expected;  // code, or "ok"
};

// Read, size and copy must agree on the code for each path, so one table drives all three. The
// three spellings with dots or a doubled separator lead to a real file and are still refused,
// because the path is judged as written.
TEST_F(SafeFileTree, ReadSizeAndCopyRefuseEachObstacleWithItsCode) {
  const std::vector<OpenCase> cases = {
      {"plain file", "data/plain.txt", 100, "ok"},
      {"exactly the maximum", "data/five.txt", 5, "ok"},
      {"one byte over the maximum", "data/five.txt", 4, "file_too_large"},
      {"empty file with maximum zero", "data/empty.txt", 0, "ok"},
      {"non-empty file with maximum zero", "data/plain.txt", 0, "file_too_large"},
      {"file is a symbolic link", "data/file_link.txt", 100, "reparse_point"},
      {"dangling link", "data/dangling", 100, "reparse_point"},
      {"middle directory is a link", "data/dir_link/secret.txt", 100, "reparse_point"},
      {"second hard link", "data/linked.txt", 100, "hard_link"},
      {"last component is a directory", "data/sub", 100, "not_regular_file"},
      {"last component is a pipe", "data/pipe", 100, "not_regular_file"},
      {"file used as a directory", "data/plain.txt/more", 100, "not_directory"},
      {"missing file", "data/absent.txt", 100, "open_failed"},
      {"missing directory", "absent/plain.txt", 100, "open_failed"},
      {"dot-dot component", "data/../data/plain.txt", 100, "invalid_path"},
      {"dot component", "data/./plain.txt", 100, "invalid_path"},
      {"empty component", "data//plain.txt", 100, "invalid_path"},
      {"trailing separator", "data/plain.txt/", 100, "invalid_path"},
      {"backslash in a component", "data/a\\b", 100, "invalid_path"},
      {"component longer than a name may be", "data/" + std::string(300, 'x'), 100, "invalid_path"},
      {"path longer than any path may be", std::string(40000, 'x'), 100, "invalid_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = root_ / c.relative;
    std::string content;
    EXPECT_EQ(code_of([&] { content = read_regular_file_without_following_links(path, c.maximum); }), c.expected);
    // No file has this size, so a successful call that failed to set it would show.
    std::int64_t size = -1;
    EXPECT_EQ(code_of([&] { size = regular_file_size_without_following_links(path, c.maximum); }), c.expected);
    // The case name serves as the file name, so each copy has a destination of its own and none
    // can fail because an earlier case took the name.
    fs::path destination = root_ / "copies" / c.name;
    EXPECT_EQ(code_of([&] { copy_regular_file_without_following_links(path, destination, c.maximum); }),
              c.expected);
    if (c.expected == "ok") {
      std::string real = slurp(path);
      EXPECT_EQ(content, real);
      EXPECT_EQ(size, static_cast<std::int64_t>(real.size()));
      EXPECT_EQ(slurp(destination), real);
    } else {
      // symlink_status looks at the name itself, so even a dangling link left at the destination
      // would be noticed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    }
  }
  // Failed copies leave no temporary behind; the links' targets were never touched.
  for (const auto& name : names_in(root_ / "copies"))
    EXPECT_EQ(name.find(MIGRATION_TEMPORARY_SUFFIX), std::string::npos) << name;
  EXPECT_EQ(slurp(root_ / "elsewhere/secret.txt"), "secret");
}

TEST_F(SafeFileTree, RelativePathIsTakenAgainstTheCurrentDirectory) {
  fs::path previous = fs::current_path();
  // The current directory belongs to the whole process. It is put back on both the normal and the
  // throwing way out, before the comparisons, so that later tests do not inherit it.
  fs::current_path(root_ / "data");
  std::string relative_read, traversal;
  try {
    relative_read = read_regular_file_without_following_links("plain.txt", 100);
    // The target exists and is a regular file; the dot-dot alone makes the path invalid.
    traversal = code_of([] { read_regular_file_without_following_links("../elsewhere/secret.txt", 100); });
  } catch (...) {
    fs::current_path(previous);
    throw;
  }
  fs::current_path(previous);
  EXPECT_EQ(relative_read, "hello");
  EXPECT_EQ(traversal, "invalid_path");
}

TEST(SafeFileLimits, PathsWithoutAComponentAreInvalid) {
  // The empty path must not be taken as the current directory, nor a bare root as a file to open.
  for (const char* path : {"/", "", "//"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(code_of([&] { read_regular_file_without_following_links(path, 10); }), "invalid_path");
  }
}

// A bad argument is reported as ValueError, not through a failure code. The closing listing shows
// that the refused copies made neither "b" nor a temporary.
TEST(SafeFileLimits, NegativeMaximumAndZeroChunkAreValueErrors) {
  TempDir temp;
  fs::path file = temp.write("a.txt", "abc");
  EXPECT_THROW(read_regular_file_without_following_links(file, -1), ValueError);
  EXPECT_THROW(regular_file_size_without_following_links(file, -1), ValueError);
  EXPECT_THROW(copy_regular_file_without_following_links(file, temp.path() / "b", -1), ValueError);
  EXPECT_THROW(copy_regular_file_without_following_links(file, temp.path() / "b", 10, 0), ValueError);
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"a.txt"});
}

// The path is built from the process id because /proc/self is itself a symbolic link, which these
// operations refuse.
TEST(SafeFileLimits, BytesReadBeyondTheMaximumAreRefusedEvenWhenTheSizeSaidLess) {
  // Process status files report size 0 but deliver text, so only the bound while reading holds.
  fs::path status = fs::path("/proc") / std::to_string(::getpid()) / "status";
  // The reported size of 0 passes a maximum of 10, and the read is then refused once the text runs
  // past 10 bytes. With 1 << 20, which is 1048576, the same file reads through.
  EXPECT_EQ(regular_file_size_without_following_links(status, 10), 0);
  EXPECT_EQ(code_of([&] { read_regular_file_without_following_links(status, 10); }), "file_too_large");
  EXPECT_FALSE(read_regular_file_without_following_links(status, 1 << 20).empty());
}

TEST(SafeFileFailures, ReadListingAndCopyFailuresKeepTheirCodes) {
  TempDir temp;
  // Reading a process's memory at offset 0 fails with an I/O error; its size reads as 0.
  fs::path memory = fs::path("/proc") / std::to_string(::getpid()) / "mem";
  EXPECT_EQ(code_of([&] { read_regular_file_without_following_links(memory, 100); }), "read_failed");

  // A name that the other platform could never hold is a malformed entry.
  temp.write("odd/a\\b.csv", "x");
  // One such name fails the listing as a whole; it is not passed over in silence.
  EXPECT_EQ(code_of([&] {
              for_each_directory_entry_without_following_links(temp.path() / "odd",
                                                               [](const DirectoryEntry&) { return true; });
            }),
            "directory_enumeration_failed");

  // The destination's directory cannot be made: an operating-system failure of the copy.
  fs::path source = temp.write("source.txt", "abc");
  temp.write("blocker", "a file");
  EXPECT_EQ(code_of([&] { copy_regular_file_without_following_links(source, temp.path() / "blocker/x.txt", 10); }),
            "copy_failed");
  EXPECT_EQ(slurp(temp.path() / "blocker"), "a file");
}

struct ChangeCase {
  const char* name;
  // Runs inside the after-read hook, with the path of the file being handled.
  std::function<void(const fs::path&)> change;
  std::string expected;
};

// Where several codes could fit, the more specific one is expected. The file starts with 7 bytes:
// appending 4 gives 11, within the maximum of 100, hence file_changed, while appending 200 gives
// 207 and file_too_large. A new hard link reports hard_link.
TEST(SafeFileChanges, AFileChangedBetweenTheSnapshotsIsRefused) {
  const std::vector<ChangeCase> cases = {
      {"nothing changes", [](const fs::path&) {}, "ok"},
      {"bytes appended",
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, "file_changed"},
      {"modification time moved",
       [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1)); },
       "file_changed"},
      {"permissions changed", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read); },
       "file_changed"},
      {"second hard link added",
       [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".second"); }, "hard_link"},
      {"grown beyond the maximum",
       [](const fs::path& p) { std::ofstream(p, std::ios::app) << std::string(200, 'x'); }, "file_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* operation : {"read", "size", "copy"}) {
      SCOPED_TRACE(operation);
      // Each operation gets a fresh tree, since the change made for one would otherwise already be
      // in place for the next.
      TempDir temp;
      fs::path file = temp.write("legacy/state.json", "{\"a\":1}");
      fs::path destination = temp.path() / "out/state.json";
      // The guard lives until the end of this loop round, so the next round starts without a hook.
      // It captures by reference, which is sound because file and c outlive it.
      HookGuard hook([&](const fs::path& seen) {
        EXPECT_EQ(seen, file);
        c.change(seen);
      });
      std::string code = code_of([&] {
        if (std::string(operation) == "read") read_regular_file_without_following_links(file, 100);
        if (std::string(operation) == "size") regular_file_size_without_following_links(file, 100);
        if (std::string(operation) == "copy") copy_regular_file_without_following_links(file, destination, 100);
      });
      EXPECT_EQ(code, c.expected);
      if (std::string(operation) == "copy") {
        EXPECT_EQ(fs::exists(destination), c.expected == "ok");
        // names_in throws on a missing directory, so this also expects a refused copy to have made
        // "out" already and to have left it empty.
        EXPECT_EQ(names_in(temp.path() / "out").size(), c.expected == "ok" ? 1u : 0u);
      }
    }
  }
}

TEST(SafeFileCopy, CopiesInPiecesAndCreatesTheDestinationDirectory) {
  TempDir temp;
  std::string content;
  // The bytes run from 0 to 250 and repeat, so zero bytes and line ends are included. As 251 is
  // not a multiple of 7, a lost or swapped piece would break the pattern.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>(i % 251);
  fs::path source = temp.write("source.bin", content);
  fs::path destination = temp.path() / "deep/er/copy.bin";
  // The maximum equals the size exactly. Pieces of 7 bytes split the 1000 bytes into 142 full ones
  // and a last one of 6, so the short final piece is covered as well.
  copy_regular_file_without_following_links(source, destination, static_cast<std::int64_t>(content.size()), 7);
  EXPECT_EQ(slurp(destination), content);
  EXPECT_EQ(names_in(destination.parent_path()), std::vector<std::string>{"copy.bin"});
  EXPECT_EQ(slurp(source), content);
}

TEST(SafeFileCopy, AnExistingDestinationIsNeverReplaced) {
  for (bool destination_is_link : {false, true}) {
    SCOPED_TRACE(destination_is_link ? "destination is a dangling link" : "destination is a file");
    TempDir temp;
    fs::path source = temp.write("source.txt", "new");
    fs::path destination = temp.path() / "out/existing.txt";
    if (destination_is_link) {
      fs::create_directories(destination.parent_path());
      // A check that follows links would call this name free, and writing through it would create
      // target.txt outside "out". The name itself has to count as taken.
      fs::create_symlink(temp.path() / "target.txt", destination);
    } else {
      temp.write("out/existing.txt", "old");
    }
    EXPECT_THROW(copy_regular_file_without_following_links(source, destination, 100), DestinationExistsError);
    // The second attempt shows that the first refusal changed nothing, and that a handler for
    // SafeFileError catches the derived type with the right code.
    EXPECT_EQ(code_of([&] { copy_regular_file_without_following_links(source, destination, 100); }),
              "destination_exists");
    EXPECT_EQ(names_in(destination.parent_path()), std::vector<std::string>{"existing.txt"});
    if (destination_is_link)
      EXPECT_FALSE(fs::exists(temp.path() / "target.txt"));
    else
      EXPECT_EQ(slurp(destination), "old");
  }
}

TEST(SafeFileTemporary, IsNewOwnerOnlyAndNamedForItsDestination) {
  TempDir temp;
  // The directory "made" does not exist yet, so opening the temporary has to create it.
  fs::path destination = temp.path() / "made/service_config.json";
  auto first = open_unique_migration_temporary(destination);
  // Both temporaries are open at once for one destination, so their names must differ in the
  // random-looking part.
  auto second = open_unique_migration_temporary(destination);
  EXPECT_NE(first->path(), second->path());
  // The form is a dot, the full destination name, 32 lowercase hex digits and the suffix. The
  // leading dot hides the file from ordinary listings on POSIX systems.
  std::regex pattern(R"(^\.service_config\.json\.[0-9a-f]{32}\.migration-part$)");
  for (const auto* temporary : {first.get(), second.get()}) {
    EXPECT_EQ(temporary->path().parent_path(), destination.parent_path());
    EXPECT_TRUE(std::regex_match(temporary->path().filename().string(), pattern)) << temporary->path();
    struct stat info {};
    // lstat reports on the entry itself, so a link in its place would not pass for its target. The
    // mask 07777 drops the file type and keeps the permission and special bits, which must be
    // exactly read and write for the owner.
    ASSERT_EQ(::lstat(temporary->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  // The order matters: the bytes are written, then synced while the file is still open, then
  // closed. The file stays under its temporary name afterwards, ready to be published.
  first->write("abc");
  first->sync();
  first->close();
  EXPECT_EQ(slurp(first->path()), "abc");
  second->discard();
  EXPECT_FALSE(fs::exists(second->path()));
}

TEST(SafeFilePublish, MovesIntoPlaceOnlyWhenTheNameIsFree) {
  TempDir temp;
  fs::path temporary = temp.write(".x.part", "fresh");
  fs::path destination = temp.path() / "x.json";
  temp.write("taken.json", "kept");

  // After a refusal both files must be intact: the old one because it is never overwritten, the
  // temporary because the caller may still publish it elsewhere.
  EXPECT_THROW(publish_new_file_without_overwrite(temporary, temp.path() / "taken.json"), DestinationExistsError);
  EXPECT_EQ(slurp(temp.path() / "taken.json"), "kept");
  EXPECT_EQ(slurp(temporary), "fresh");

  publish_new_file_without_overwrite(temporary, destination);
  EXPECT_EQ(slurp(destination), "fresh");
  EXPECT_FALSE(fs::exists(temporary));

  // The temporary was moved away by the publish above, so the source is now missing. The name
  // y.json is free, hence publish_failed and not destination_exists.
  EXPECT_EQ(code_of([&] { publish_new_file_without_overwrite(temporary, temp.path() / "y.json"); }),
            "publish_failed");
}

TEST(SafeFilePublish, WriteNewFileLeavesNothingBehindWhenTheNameIsTaken) {
  TempDir temp;
  fs::path destination = temp.path() / "dir/marker.json";
  write_new_file_without_overwrite(destination, "one");
  // The refused write must also clean up whatever temporary it made, which the listing below
  // confirms.
  EXPECT_THROW(write_new_file_without_overwrite(destination, "two"), DestinationExistsError);
  EXPECT_EQ(slurp(destination), "one");
  EXPECT_EQ(names_in(destination.parent_path()), std::vector<std::string>{"marker.json"});
}

TEST_F(SafeFileTree, ListingNamesEntriesWithTheirKindAndNeverFollowsLinks) {
  std::map<std::string, DirectoryEntryKind> seen;
  for_each_directory_entry_without_following_links(root_ / "data", [&](const DirectoryEntry& entry) {
    // emplace answers false for a name already seen, so an entry reported twice fails here instead
    // of vanishing in the map.
    EXPECT_TRUE(seen.emplace(entry.name, entry.kind).second) << entry.name;
    return true;
  });
  // The pipe is listed as a file: this kind covers what is neither a directory nor a link. A
  // listed file may therefore still be refused by a read as not_regular_file.
  const std::map<std::string, DirectoryEntryKind> expected = {
      {"plain.txt", DirectoryEntryKind::file},     {"empty.txt", DirectoryEntryKind::file},
      {"five.txt", DirectoryEntryKind::file},      {"linked.txt", DirectoryEntryKind::file},
      {"pipe", DirectoryEntryKind::file},          {"sub", DirectoryEntryKind::directory},
      {"file_link.txt", DirectoryEntryKind::link}, {"dir_link", DirectoryEntryKind::link},
      {"dangling", DirectoryEntryKind::link},
  };
  EXPECT_EQ(seen, expected);

  int visited = 0;
  for_each_directory_entry_without_following_links(root_ / "data", [&](const DirectoryEntry&) {
    ++visited;
    // Returning false ends the listing, so exactly one of the nine entries is visited.
    return false;
  });
  EXPECT_EQ(visited, 1);

  int in_empty = 0;
  for_each_directory_entry_without_following_links(root_ / "data/sub", [&](const DirectoryEntry&) {
    ++in_empty;
    return true;
  });
  // Zero visits also means that the "." and ".." entries are left out.
  EXPECT_EQ(in_empty, 0);
}

TEST_F(SafeFileTree, ListingRefusesLinkedOrMissingDirectories) {
  // A link is refused even when it is the last component and leads to a real directory.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data/dir_link", "reparse_point"},
      {"data/plain.txt", "not_directory"},
      {"data/absent", "open_failed"},
      {"data/../elsewhere", "invalid_path"},
  };
  for (const auto& [relative, expected] : cases) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(code_of([&] {
                for_each_directory_entry_without_following_links(root_ / relative,
                                                                 [](const DirectoryEntry&) { return true; });
              }),
              expected);
  }
}

TEST(SafeFileErrors, EveryFailureHasItsPublicCode) {
  // The codes are spelled out as literals, so a changed text fails here even if every caller in
  // the program changes with it.
  const std::vector<std::pair<SafeFileFailure, const char*>> codes = {
      {SafeFileFailure::invalid_path, "invalid_path"},
      {SafeFileFailure::open_failed, "open_failed"},
      {SafeFileFailure::file_information_failed, "file_information_failed"},
      {SafeFileFailure::reparse_point, "reparse_point"},
      {SafeFileFailure::not_directory, "not_directory"},
      {SafeFileFailure::not_regular_file, "not_regular_file"},
      {SafeFileFailure::hard_link, "hard_link"},
      {SafeFileFailure::file_too_large, "file_too_large"},
      {SafeFileFailure::read_failed, "read_failed"},
      {SafeFileFailure::file_changed, "file_changed"},
      {SafeFileFailure::directory_enumeration_failed, "directory_enumeration_failed"},
      {SafeFileFailure::temporary_exists, "temporary_exists"},
      {SafeFileFailure::destination_exists, "destination_exists"},
      {SafeFileFailure::publish_failed, "publish_failed"},
      {SafeFileFailure::copy_failed, "copy_failed"},
  };
  for (const auto& [failure, code] : codes) {
    SafeFileError error(failure);
    EXPECT_STREQ(error.what(), code);
    // A handler that knows only the base class must see the same text.
    const OsError& as_os_error = error;
    EXPECT_STREQ(as_os_error.what(), code);
  }
  DestinationExistsError exists;
  EXPECT_EQ(exists.failure(), SafeFileFailure::destination_exists);
}

}  // namespace
}  // namespace quorvan
