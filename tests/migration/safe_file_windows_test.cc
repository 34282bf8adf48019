/*
 * Exercises the link-refusing file operations on Windows, where drive and share roots, sharing
 * modes and access lists come into play. Tests lay out files in a TempDir, run an operation
 * through code_of and compare its failure code, using Win32 calls where the standard library
 * cannot show the effect. The after-read hook acts while an operation still holds its file, which
 * reveals what others may do to it meanwhile; HookGuard clears the hook when its scope ends. The
 * last test follows a temporary from its creation and access list to its publishing and the
 * refusal of a second one.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/safe_file.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so existence has to be checked separately
// where it matters.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Turns the outcome of a call into text for table comparison. Exceptions outside the SafeFileError
// family are not caught and fail the test.
std::string code_of(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const SafeFileError& error) {
    EXPECT_STREQ(error.what(), safe_file_failure_code(error.failure()));
    return error.what();
  }
}

// The destructor clears the hook and does not bring back a previous one, so two guards must follow
// each other in separate scopes.
class HookGuard {
 public:
  explicit HookGuard(std::function<void(const fs::path&)> hook) { set_safe_file_after_read_hook(std::move(hook)); }
  ~HookGuard() { set_safe_file_after_read_hook(nullptr); }
};

class SafeFileWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    temp_.write("data/plain.txt", "hello");
    temp_.write("data/empty.txt", "");
    temp_.write("elsewhere/secret.txt", "secret");
    fs::create_directories(root_ / "data/sub");
    temp_.write("data/linked.txt", "shared");
    // CreateHardLinkW takes the new name first and the existing file second, the reverse of
    // fs::create_hard_link.
    ASSERT_TRUE(::CreateHardLinkW((root_ / "elsewhere/second_name.txt").c_str(), (root_ / "data/linked.txt").c_str(),
                                  nullptr));
  }

  TempDir temp_;
  fs::path root_;
};

TEST_F(SafeFileWindows, ReadAndSizeRefuseEachObstacleWithItsCode) {
  struct Case {
    const char* name;
    std::wstring relative;
    std::int64_t maximum;
    std::string expected;
  } cases[] = {
      {"regular file", L"data\\plain.txt", 100, "ok"},
      {"exactly the maximum", L"data\\plain.txt", 5, "ok"},
      {"one byte over", L"data\\plain.txt", 4, "file_too_large"},
      {"empty file, maximum 0", L"data\\empty.txt", 0, "ok"},
      {"non-empty file, maximum 0", L"data\\plain.txt", 0, "file_too_large"},
      {"forward slashes separate too", L"data/plain.txt", 100, "ok"},
      {"second hard link", L"data\\linked.txt", 100, "hard_link"},
      {"directory", L"data\\sub", 100, "not_regular_file"},
      {"file on the way", L"data\\plain.txt\\x", 100, "not_directory"},
      {"missing file", L"data\\missing.txt", 100, "open_failed"},
      {"missing directory", L"nothing\\plain.txt", 100, "open_failed"},
      {"dot-dot component", L"data\\..\\data\\plain.txt", 100, "invalid_path"},
      {"dot component", L"data\\.\\plain.txt", 100, "invalid_path"},
      {"empty component", L"data\\\\plain.txt", 100, "invalid_path"},
      {"trailing separator", L"data\\plain.txt\\", 100, "invalid_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Joining the native strings hands over the spelling exactly as the table gives it, doubled
    // and trailing separators included.
    fs::path path = root_.native() + L"\\" + c.relative;
    std::string content;
    EXPECT_EQ(code_of([&] { content = read_regular_file_without_following_links(path, c.maximum); }), c.expected);
    std::int64_t size = -1;
    EXPECT_EQ(code_of([&] { size = regular_file_size_without_following_links(path, c.maximum); }), c.expected);
    if (c.expected == "ok") {
      EXPECT_EQ(content, slurp(path));
      EXPECT_EQ(size, static_cast<std::int64_t>(content.size()));
    }
  }
}

// A root names no file, so each anchor needs at least one component after it. The long case has 3
// + 32767 = 32770 characters. The last case gets as far as opening, which shows that the
// extended-length prefix is accepted as an anchor.
TEST(SafeFileWindowsPaths, AnchorsAndLimits) {
  struct Case {
    const char* name;
    std::wstring path;
    std::string expected;
  } cases[] = {
      {"drive root alone", L"C:\\", "invalid_path"},
      {"share root alone", L"\\\\server\\share\\", "invalid_path"},
      {"share without a share name", L"\\\\server", "invalid_path"},
      {"extended-length drive root", L"\\\\?\\C:\\", "invalid_path"},
      {"name beyond the longest path", L"C:\\" + std::wstring(32767, L'a'), "invalid_path"},
      {"extended-length path to nothing", L"\\\\?\\C:\\quorvan-missing\\x", "open_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_of([&] { read_regular_file_without_following_links(c.path, 10); }), c.expected);
  }
  // These files are never created by the test: the arguments must be rejected whether or not the
  // source exists.
  EXPECT_THROW(read_regular_file_without_following_links(L"C:\\x", -1), ValueError);
  EXPECT_THROW(copy_regular_file_without_following_links(L"C:\\x", L"C:\\y", 10, 0), ValueError);
}

TEST_F(SafeFileWindows, RelativePathIsTakenAgainstTheCurrentDirectory) {
  fs::path previous = fs::current_path();
  fs::current_path(root_ / "data");
  std::string content;
  std::string code = code_of([&] { content = read_regular_file_without_following_links("plain.txt", 100); });
  // Put back before the comparisons. Windows does not let a process's current directory be
  // removed, so the TempDir could not be cleaned up otherwise.
  fs::current_path(previous);
  EXPECT_EQ(code, "ok");
  EXPECT_EQ(content, "hello");
}

// Between reading and the second snapshot: a new hard link is seen; nobody can open the file
// for writing (it is shared for reading only); a reader may.
TEST_F(SafeFileWindows, TheFileIsHeldWhileItIsRead) {
  fs::path file = root_ / "data/plain.txt";
  {
    // The extra braces end this guard before the second one is made; otherwise the hook would try
    // to create the same link again.
    HookGuard guard([&](const fs::path& p) {
      ASSERT_TRUE(::CreateHardLinkW((p.native() + L".second").c_str(), p.c_str(), nullptr));
    });
    EXPECT_EQ(code_of([&] { read_regular_file_without_following_links(file, 100); }), "hard_link");
  }
  // Brings the link count back to one. With the second name still there, the next read would give
  // hard_link instead of ok.
  fs::remove(root_ / "data/plain.txt.second");
  DWORD write_error = 0;
  bool reader_opened = false;
  {
    HookGuard guard([&](const fs::path& p) {
      // This open shares everything, so its own sharing flags cannot be the cause of a refusal.
      // Only the mode in which the file is already held can make it fail.
      HANDLE writer = ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
      // The error is fetched at once, before another call can overwrite it. It is 0 if the open
      // succeeds, which fails the comparison below, as does a hook that never runs.
      write_error = writer == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
      if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
      // Sharing only reading would clash with a holder that has write or delete access, so success
      // also shows that the operation holds neither.
      HANDLE reader = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      reader_opened = reader != INVALID_HANDLE_VALUE;
      if (reader_opened) ::CloseHandle(reader);
    });
    EXPECT_EQ(code_of([&] { read_regular_file_without_following_links(file, 100); }), "ok");
  }
  EXPECT_EQ(write_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(reader_opened);
}

// Reparse points can only be made where the system supports them; Wine 8 creates none (its
// CreateSymbolicLinkW does nothing), so there this case reports itself skipped.
TEST_F(SafeFileWindows, ReparsePointsAreRefused) {
  fs::path link = root_ / "data/dir_link";
  ::CreateSymbolicLinkW(link.c_str(), (root_ / "elsewhere").c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  DWORD attributes = ::GetFileAttributesW(link.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a link that was never made
  // would look like a reparse point.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system created no reparse point";
  // Here the link stands in the middle of the path; the listing below has it as the last
  // component. Both must be refused.
  EXPECT_EQ(code_of([&] { read_regular_file_without_following_links(link / "secret.txt", 100); }), "reparse_point");
  EXPECT_EQ(code_of([&] { for_each_directory_entry_without_following_links(link, [](const DirectoryEntry&) {
              return true;
            }); }),
            "reparse_point");
}

TEST_F(SafeFileWindows, ListingNamesEntriesWithTheirKind) {
  std::vector<std::string> seen;
  for_each_directory_entry_without_following_links(root_ / "data", [&](const DirectoryEntry& entry) {
    // The kind is added to the name as a mark, "/" for a directory and "@" for a link, so one
    // sorted list checks names and kinds together.
    seen.push_back(entry.name + (entry.kind == DirectoryEntryKind::directory ? "/"
                                 : entry.kind == DirectoryEntryKind::link    ? "@"
                                                                             : ""));
    return true;
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"empty.txt", "linked.txt", "plain.txt", "sub/"}));

  int visits = 0;
  for_each_directory_entry_without_following_links(root_ / "data/sub", [&](const DirectoryEntry&) {
    ++visits;
    return true;
  });
  EXPECT_EQ(visits, 0);
  // The count is still 0 from the empty directory, so 1 means that the listing stopped at the
  // first false.
  for_each_directory_entry_without_following_links(root_ / "data", [&](const DirectoryEntry&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);

  auto list = [](const fs::path& path) {
    return code_of([&] { for_each_directory_entry_without_following_links(path, [](const DirectoryEntry&) {
      return true;
    }); });
  };
  EXPECT_EQ(list(root_ / "data/plain.txt"), "not_directory");
  EXPECT_EQ(list(root_ / "missing"), "open_failed");
  EXPECT_EQ(list(L"C:\\"), "invalid_path");
}

TEST_F(SafeFileWindows, CopyPublishesACompleteNewFileOnly) {
  temp_.write("data/big.txt", std::string(3000, 'x'));
  fs::path destination = root_ / "out/new/copy.txt";
  // The maximum equals the size, and pieces of 7 bytes make 428 full ones, 2996 bytes, plus a last
  // one of 4.
  copy_regular_file_without_following_links(root_ / "data/big.txt", destination, 3000, 7);
  EXPECT_EQ(slurp(destination), std::string(3000, 'x'));
  EXPECT_EQ(names_in(root_ / "out/new"), std::vector<std::string>{"copy.txt"});

  struct Case {
    const char* name;
    std::wstring source;
    std::int64_t maximum;
    std::string expected;
  } cases[] = {
      {"destination exists", L"data\\plain.txt", 100, "destination_exists"},
      {"source too large", L"data\\big.txt", 2999, "file_too_large"},
      {"source with a second link", L"data\\linked.txt", 100, "hard_link"},
      {"source missing", L"data\\missing.txt", 100, "open_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first case aims at the copy made above; the others use a name that is free, so
    // their codes can come only from the source.
    fs::path target = std::string(c.name) == "destination exists" ? destination : root_ / "out/other/copy.txt";
    // An absent target counts as empty text, so one comparison afterwards covers both an old file
    // left unchanged and a new one not created.
    std::string before = fs::exists(target) ? slurp(target) : "";
    EXPECT_EQ(code_of([&] {
                copy_regular_file_without_following_links(root_.native() + L"\\" + c.source, target, c.maximum);
              }),
              c.expected);
    EXPECT_EQ(fs::exists(target) ? slurp(target) : "", before);
    // Iterating a missing directory throws, so a refused copy is expected to have made "out/other"
    // even though it published nothing there.
    for (const auto& name : names_in(target.parent_path()))
      EXPECT_EQ(name.find(MIGRATION_TEMPORARY_SUFFIX), std::string::npos) << name;
  }
  EXPECT_THROW(copy_regular_file_without_following_links(root_ / "data/plain.txt", destination, 100),
               DestinationExistsError);
}

TEST_F(SafeFileWindows, TemporaryIsNewOwnerOnlyAndNamedForItsDestination) {
  fs::path destination = root_ / "staging/state.json";
  auto temporary = open_unique_migration_temporary(destination);
  std::string name = temporary->path().filename().string();
  // regex_match has to cover the whole name, so the pattern needs no anchors.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.state\.json\.[0-9a-f]{32}\.migration-part)"))) << name;
  temporary->write("abc");
  temporary->sync();
  temporary->close();
  EXPECT_EQ(slurp(temporary->path()), "abc");

  // Only the creating account and LocalSystem are let in, and nothing is inherited.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Points into the descriptor's memory and is not freed by itself; releasing the descriptor ends
  // it too.
  PACL dacl = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(temporary->path().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* sddl = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &sddl, nullptr));
  // Copied into a string before the system's buffer is released.
  std::wstring text = sddl;
  ::LocalFree(sddl);
  ::LocalFree(descriptor);
  // (Wine keeps the entries but not the protected flag, so only the entries are compared.)
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // GetTokenInformation writes the structure followed by the account's SID, so the buffer has room
  // for the longest SID. The alignment makes the later cast to TOKEN_USER valid.
  alignas(TOKEN_USER) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  ::CloseHandle(token);
  wchar_t* account = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &account));
  // In this notation A allows, FA is full file access and the last field is the account. The flags
  // field between them is empty; an inherited entry would carry ID there.
  std::wstring account_entry = std::wstring(L"(A;;FA;;;") + account + L")";
  ::LocalFree(account);
  // Cuts off everything before the first entry, including the flags of the list.
  std::wstring entries = text.substr(text.find(L'('));
  // The two entries may come in either order. Comparing the whole text rules out a third entry or
  // different rights.
  EXPECT_TRUE(entries == L"(A;;FA;;;SY)" + account_entry || entries == account_entry + L"(A;;FA;;;SY)")
      << fs::path(text).string();

  publish_new_file_without_overwrite(temporary->path(), destination);
  EXPECT_EQ(slurp(destination), "abc");
  auto second = open_unique_migration_temporary(destination);
  second->write("other");
  second->close();
  EXPECT_THROW(publish_new_file_without_overwrite(second->path(), destination), DestinationExistsError);
  EXPECT_EQ(slurp(destination), "abc");
  // Discarded here so that the closing listing can hold state.json alone. That listing also shows
  // that the refused write left no temporary.
  second->discard();
  EXPECT_THROW(write_new_file_without_overwrite(destination, "x"), DestinationExistsError);
  EXPECT_EQ(names_in(root_ / "staging"), std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace quorvan
