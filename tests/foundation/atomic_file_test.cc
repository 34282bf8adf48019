/*
 * Checks that an atomic write either puts the complete new content in place or throws and leaves
 * what was there. Each case works in its own temporary directory and compares the content of the
 * destination as well as the directory listing, because a forgotten temporary file would show only
 * in the listing. Failures are provoked in two ways: by destinations that cannot be written, and
 * by a process-wide file-size limit that breaks the write halfway.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Hidden names are included, since directory_iterator skips just "." and "..", so a leftover
// temporary is seen whatever it is called.
std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory)) out.insert(entry.path().filename().string());
  return out;
}

// Every path below `directory`, relative to it.
std::set<std::string> tree(const fs::path& directory) {
  // Goes into subdirectories, which entries() does not: the failing destinations may lie one level
  // down, where a temporary could remain.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(directory))
    out.insert(fs::relative(entry.path(), directory).string());
  return out;
}

// Reads in binary so that bytes compare unchanged. A missing file and an empty one both give an
// empty string.
std::string content(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AtomicFile, WritesReplaceOrCreate) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file yet
    WriteMode mode;
    bool succeeds;
  } cases[] = {
      {"replace an existing file", "old", WriteMode::replace_existing, true},
      {"replace creates a missing file", nullptr, WriteMode::replace_existing, true},
      {"create-only creates a missing file", nullptr, WriteMode::create_only, true},
      {"create-only refuses an existing file", "old", WriteMode::create_only, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path file = dir.path() / "state.json";
    if (c.existing) dir.write("state.json", c.existing);
    if (c.succeeds) {
      write_file_atomically(file, "new", c.mode);
      EXPECT_EQ(content(file), "new") << c.name;
    } else {
      EXPECT_THROW(write_file_atomically(file, "new", c.mode), FileExistsError) << c.name;
      EXPECT_EQ(content(file), c.existing) << c.name;
    }
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state.json"}) << c.name;
  }
}

TEST(AtomicFile, AppliesTheRequestedMode) {
  TempDir dir;
  fs::path file = dir.path() / "secret.json";
  write_file_atomically(file, "{}", WriteMode::replace_existing, fs::perms(0600));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a regular file's 0100600
  // becomes 0600 and an unexpected special bit would fail.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AtomicFile, FailuresLeaveNoTemporaryAndTheOldContent) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> prepare;  // returns the destination
    bool needs_unprivileged;
  } cases[] = {
      {"destination is a directory",
       [](const TempDir& dir) {
         fs::create_directory(dir.path() / "target");
         return dir.path() / "target";
       },
       false},
      {"directory does not exist", [](const TempDir& dir) { return dir.path() / "missing" / "file"; }, false},
      {"read-only directory",
       [](const TempDir& dir) {
         fs::create_directory(dir.path() / "ro");
         dir.write("ro/file", "old");
         fs::permissions(dir.path() / "ro", fs::perms(0500));
         return dir.path() / "ro" / "file";
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.needs_unprivileged && ::geteuid() == 0) continue;  // root writes into read-only directories
    TempDir dir;
    fs::path target = c.prepare(dir);
    // Taken after prepare(), so the directories and files it made count as the expected state.
    std::set<std::string> before = tree(dir.path());
    EXPECT_THROW(write_file_atomically(target, "new"), OsError) << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name;
    // Write permission is given back before TempDir goes out of scope, since the entries of a
    // directory with mode 0500 cannot be deleted by a regular user.
    fs::permissions(dir.path(), fs::perms(0700));
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0700));
  }
}

TEST(AtomicFile, FailedWriteRemovesItsTemporary) {
  TempDir dir;
  fs::path file = dir.write("state.json", "old");
  // A file-size limit makes the write itself fail after the temporary exists.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error instead, so
  // this has to come before the limit is lowered.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // Only the soft limit changes, so an unprivileged process can raise it again. Four bytes of the
  // 4096 fit at most.
  tiny.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // A failed expectation here does not end the test, so the limit and the signal handler are still
  // restored.
  EXPECT_THROW(write_file_atomically(file, std::string(4096, 'x')), OsError);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(content(file), "old");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state.json"});
}

}  // namespace
}  // namespace quorvan
