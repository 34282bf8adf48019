/*
 * Tests the checks on the install root, the installed executable and the installer's log
 * directories against a real temporary tree. The files are real, but owners and access lists come
 * from Tree::source(), which answers for each path prefix with a security descriptor in text form.
 * Most tests are tables in which a row builds a new tree, changes one thing and names the expected
 * result. code_of() turns either outcome into text, "ok" or the code of the error thrown. The last
 * two tests cover the renaming of held directories and the security read from the real handles.
 */
#include "platform/installed_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Wine keeps no owner or access list on files (it reports the Wine user as the owner of
// everything and an access list made from the Unix mode), so the security of each prefix comes
// from these descriptors; opening, final paths, attributes, links and sharing are Wine's own.
constexpr const char* TRUSTED = "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The owner is SYSTEM and the list is protected from inheritance (P). SYSTEM and Administrators
// get full access, Authenticated Users generic read and execute, and every entry passes to files
// and folders (OICI). The log root cases below each depart from this list in one respect.
constexpr const char* LOG = "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)";
constexpr const char* EXECUTABLE = "Quorvan AI Deskwright.exe";

// Brings a path to one spelling, so that a lookup does not depend on letter case or a trailing
// backslash: "C:\Temp\" becomes "c:\temp". Texts of three characters or fewer are not shortened,
// which keeps the backslash of a drive root such as "c:\".
std::wstring key(const fs::path& path) {
  std::wstring text = path.wstring();
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// A tree below the test's temporary directory with a descriptor per prefix (TRUSTED unless set).
class Tree {
 public:
  // The two log directories start with LOG, because the log check demands that exact list; other
  // prefixes fall back to TRUSTED.
  Tree() {
    root_ = temp_.path() / "Program Files" / "Quorvan AI Deskwright";
    machine_ = temp_.path() / "ProgramData" / "Quorvan AI Deskwright";
    log_ = machine_ / "InstallerLogs";
    fs::create_directories(root_);
    fs::create_directories(log_);
    temp_.write(root_ / EXECUTABLE, "MZ");
    set(machine_, LOG);
    set(log_, LOG);
  }
  const fs::path& root() const { return root_; }
  const fs::path& machine() const { return machine_; }
  const fs::path& log() const { return log_; }
  const fs::path& temp() const { return temp_.path(); }
  fs::path drive() const { return temp_.path().root_path(); }
  // nullopt: the prefix's descriptor cannot be read.
  void set(const fs::path& path, std::optional<std::string> sddl) { security_[key(path)] = std::move(sddl); }
  // The returned function refers to this tree, so the tree must outlive it, and it sees set()
  // calls made later.
  TreeSecuritySource source() const {
    return [this](const fs::path& prefix) -> std::optional<std::string> {
      auto found = security_.find(key(prefix));
      // Two cases must stay apart: a path never set gives TRUSTED, while a path set to nullopt
      // gives nullopt, which stands for a descriptor that cannot be read.
      return found == security_.end() ? std::optional<std::string>(TRUSTED) : found->second;
    };
  }

 private:
  TempDir temp_;
  fs::path root_, machine_, log_;
  std::map<std::wstring, std::optional<std::string>> security_;
};

// Only InstalledTreeError is turned into text; another kind of exception leaves the function and
// fails the test.
template <class Check>
std::string code_of(Check check) {
  try {
    check();
    return "ok";
  } catch (const InstalledTreeError& error) {
    return error.code();
  }
}

// The same right can matter on one prefix and not on another, so the cases name the prefix they
// change. An inherit-only entry does not apply to the directory itself and a deny entry grants
// nothing, so both pass. An audit entry in the access list is refused rather than skipped.
TEST(InstalledTreeWindows, InstallRootSecurityOfEachPrefix) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> arrange;
    const char* expected;
  };
  // Adding files (0x2) is refused on the install root but allowed on its parent, where it only
  // creates siblings. Deleting children (0x40) on an ancestor is refused, since the directory on
  // the path could then be replaced. Delete (SD) is refused on an ordinary ancestor but accepted
  // on the drive root, which cannot itself be deleted. Write owner (WO) is refused even there,
  // because a new owner can rewrite the access list.
  const Case cases[] = {
      {"all trusted", [](Tree&) {}, "ok"},
      {"root owned by Users", [](Tree& t) { t.set(t.root(), "O:BUD:P(A;;FA;;;SY)"); }, "installer_owner_invalid"},
      {"ancestor owned by Users", [](Tree& t) { t.set(t.root().parent_path(), "O:BUD:P(A;;FA;;;SY)"); },
       "installer_owner_invalid"},
      {"root without access list", [](Tree& t) { t.set(t.root(), "O:SY"); }, "installer_dacl_invalid"},
      {"root grants Users add file", [](Tree& t) { t.set(t.root(), "O:SYD:P(A;;FA;;;SY)(A;;0x2;;;BU)"); },
       "installer_dacl_user_writable"},
      {"ancestor grants Users add file", [](Tree& t) { t.set(t.root().parent_path(), "O:SYD:P(A;;FA;;;SY)(A;;0x2;;;BU)"); },
       "ok"},
      {"ancestor grants Users delete child", [](Tree& t) { t.set(t.temp(), "O:SYD:P(A;;FA;;;SY)(A;;0x40;;;BU)"); },
       "installer_dacl_user_writable"},
      {"ancestor grants Everyone delete", [](Tree& t) { t.set(t.temp(), "O:SYD:P(A;;FA;;;SY)(A;;SD;;;WD)"); },
       "installer_dacl_user_writable"},
      {"drive root grants Everyone delete", [](Tree& t) { t.set(t.drive(), "O:SYD:P(A;;FA;;;SY)(A;;SD;;;WD)"); }, "ok"},
      {"drive root grants Everyone write owner", [](Tree& t) { t.set(t.drive(), "O:SYD:P(A;;FA;;;SY)(A;;WO;;;WD)"); },
       "installer_dacl_user_writable"},
      {"root grants Users generic write", [](Tree& t) { t.set(t.root(), "O:SYD:P(A;;FA;;;SY)(A;;GW;;;BU)"); },
       "installer_dacl_user_writable"},
      {"inherit-only write is skipped", [](Tree& t) { t.set(t.root(), "O:SYD:P(A;;FA;;;SY)(A;OICIIO;FA;;;BU)"); }, "ok"},
      {"denied entry is skipped", [](Tree& t) { t.set(t.root(), "O:SYD:P(A;;FA;;;SY)(D;;FA;;;BU)"); }, "ok"},
      {"audit-only kind in the list", [](Tree& t) { t.set(t.root(), "O:SYD:P(A;;FA;;;SY)(AU;SA;FA;;;BU)"); },
       "installer_dacl_unsupported_ace"},
      {"unreadable descriptor", [](Tree& t) { t.set(t.root(), std::nullopt); }, "installed_root_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps one row's descriptors from affecting the next.
    Tree tree;
    c.arrange(tree);
    EXPECT_EQ(code_of([&] { check_install_root_tree(tree.root(), tree.source()); }), c.expected);
  }
}

TEST(InstalledTreeWindows, InstallRootPathRules) {
  Tree tree;
  auto root_code = [&](const fs::path& path) { return code_of([&] { check_install_root_tree(path, tree.source()); }); };
  EXPECT_EQ(root_code(tree.root()), "ok");
  // Letter case and a trailing separator name the same directory.
  std::wstring upper = tree.root().wstring();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
  EXPECT_EQ(root_code(upper + L"\\"), "ok");
  // The parent exists and only the last part is missing, so the path is well formed but leads
  // nowhere.
  EXPECT_EQ(root_code(tree.temp() / "Program Files" / "Missing"), "installer_path_missing");
  EXPECT_EQ(root_code(L"Program Files\\Quorvan AI Deskwright"), "installer_path_invalid");
  // This would resolve to the valid install root, yet it is refused: the spelling is judged, not
  // just the place it leads to.
  EXPECT_EQ(root_code(tree.root().wstring() + L"\\..\\Quorvan AI Deskwright"), "installer_path_invalid");
  EXPECT_EQ(root_code(tree.root().wstring() + L"\\.\\x"), "installer_path_invalid");
  // Windows itself accepts forward slashes, but the check takes only backslashes.
  std::wstring slashed = tree.root().wstring();
  std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
  EXPECT_EQ(root_code(slashed), "installer_path_invalid");
  EXPECT_EQ(root_code(L"\\\\server\\share\\Quorvan AI Deskwright"), "installer_path_invalid");
  // A file in the place of the root gives a different code from a file used as a parent directory,
  // which the next check covers.
  EXPECT_EQ(root_code(tree.root() / EXECUTABLE), "installed_root_missing");
  EXPECT_EQ(root_code(tree.root() / EXECUTABLE / "below"), "installer_parent_not_directory");
}

TEST(InstalledTreeWindows, ExecutableCheck) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> arrange;
    const char* expected;
  };
  // A second hard link is refused even inside the install root, because the same file could then
  // be changed through another name. The root's own access list counts as well: adding files there
  // is refused although the executable's descriptor is unchanged.
  const Case cases[] = {
      {"installed", [](Tree&) {}, "ok"},
      {"second hard link",
       [](Tree& t) { ASSERT_TRUE(::CreateHardLinkW((t.root() / "copy.exe").c_str(), (t.root() / EXECUTABLE).c_str(), nullptr)); },
       "installed_executable_hard_link"},
      {"a directory of that name",
       [](Tree& t) {
         // The file has to go first, so that a directory can take its name; the path then exists
         // but is not a regular file.
         fs::remove(t.root() / EXECUTABLE);
         fs::create_directory(t.root() / EXECUTABLE);
       },
       "installed_executable_not_regular"},
      {"missing", [](Tree& t) { fs::remove(t.root() / EXECUTABLE); }, "installer_path_missing"},
      {"executable writable by Users",
       [](Tree& t) { t.set(t.root() / EXECUTABLE, "O:SYD:P(A;;FA;;;SY)(A;;FW;;;BU)"); }, "installer_dacl_user_writable"},
      {"executable owned by Users", [](Tree& t) { t.set(t.root() / EXECUTABLE, "O:BUD:P(A;;FA;;;SY)"); },
       "installer_owner_invalid"},
      {"root grants Users add file", [](Tree& t) { t.set(t.root(), "O:SYD:P(A;;FA;;;SY)(A;;0x2;;;BU)"); },
       "installer_dacl_user_writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    c.arrange(tree);
    EXPECT_EQ(code_of([&] { check_installed_executable_file(tree.root(), EXECUTABLE, tree.source()); }), c.expected);
  }
  Tree tree;
  // The name must stay within the root, so one that climbs out through ".." is refused for its
  // form; no such file is created here.
  EXPECT_EQ(code_of([&] { check_installed_executable_file(tree.root(), "..\\x.exe", tree.source()); }),
            "installed_executable_noncanonical");
  // Here the executable itself is passed as the root, so the failure concerns the parent and not
  // the name below it.
  EXPECT_EQ(code_of([&] { check_installed_executable_file(tree.root() / EXECUTABLE, "x.exe", tree.source()); }),
            "installer_parent_not_directory");
}

// The list has to match LOG in its entries, not just keep users from writing: a fourth entry that
// only grants reading is refused. The rows change either the log directory or the one above it,
// since both have to comply.
TEST(InstalledTreeWindows, ProtectedLogRoot) {
  struct Case {
    const char* name;
    std::function<void(Tree&)> arrange;
    const char* expected;
  };
  // Rights are compared by meaning, not by spelling: for files GRGX equals 0x1200a9 and FA equals
  // 0x1f01ff, so the second row passes. A write right for Authenticated Users gets the
  // user-writable code rather than the general one for a list that differs.
  const Case cases[] = {
      {"exact list", [](Tree&) {}, "ok"},
      {"rights spelled out instead of generic",
       [](Tree& t) { t.set(t.log(), "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;0x1f01ff;;;BA)(A;OICI;0x1200a9;;;AU)"); }, "ok"},
      {"a fourth entry",
       [](Tree& t) { t.set(t.log(), "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)(A;OICI;GR;;;BU)"); },
       "installer_log_dacl"},
      {"not protected", [](Tree& t) { t.set(t.machine(), "O:SYD:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)"); },
       "installer_log_dacl"},
      {"not inherited by files",
       [](Tree& t) { t.set(t.log(), "O:SYD:PAI(A;CI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)"); }, "installer_log_dacl"},
      {"Users instead of Authenticated Users",
       [](Tree& t) { t.set(t.log(), "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)"); }, "installer_log_dacl"},
      {"owned by Users", [](Tree& t) { t.set(t.log(), "O:BUD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)"); },
       "installer_owner_invalid"},
      {"Authenticated Users may write",
       [](Tree& t) { t.set(t.log(), "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGW;;;AU)"); },
       "installer_dacl_user_writable"},
      {"log root is a file",
       [](Tree& t) {
         // The log directory is still empty, so a plain remove() succeeds and a file can take its
         // name.
         fs::remove(t.log());
         std::ofstream(t.log()) << "x";
       },
       "installer_log_not_directory"},
      {"unreadable descriptor", [](Tree& t) { t.set(t.machine(), std::nullopt); }, "installer_log_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    c.arrange(tree);
    // The hold returned on success is dropped at once, so it does not outlast the check.
    EXPECT_EQ(code_of([&] { hold_installer_log_root(tree.machine(), tree.log(), tree.source()); }), c.expected);
  }
  Tree tree;
  // The log directory must lie directly below the machine directory, and passing the directory one
  // level higher breaks that.
  EXPECT_EQ(code_of([&] { hold_installer_log_root(tree.temp() / "ProgramData", tree.log(), tree.source()); }),
            "installer_log_noncanonical");
  fs::create_directories(tree.log() / "deeper");
  // The deeper directory gets the correct descriptor, so its position is the only thing left to
  // refuse.
  tree.set(tree.log() / "deeper", LOG);
  EXPECT_EQ(code_of([&] { hold_installer_log_root(tree.machine(), tree.log() / "deeper", tree.source()); }),
            "installer_log_noncanonical");
}

// Wine's ntdll exports this function and the one in Windows does not. ntdll is loaded in every
// Windows process, so the module handle can be relied on.
bool running_under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(InstalledTreeWindows, HeldLogRootCannotBeRenamedUntilReleased) {
  if (running_under_wine()) GTEST_SKIP() << "Wine renames an open directory whatever its handles' sharing";
  Tree tree;
  // The result must stay alive during the next two attempts, because it is what keeps both
  // directories in place.
  auto held = hold_installer_log_root(tree.machine(), tree.log(), tree.source());
  fs::path moved = tree.temp() / "moved";
  EXPECT_FALSE(::MoveFileW(tree.log().c_str(), (tree.machine() / "other").c_str()));
  EXPECT_FALSE(::MoveFileW(tree.machine().c_str(), moved.c_str()));
  held.reset();
  // This repeats the first move with the same paths. Its success shows that the earlier refusal
  // came from the hold and not from the paths or missing rights.
  EXPECT_TRUE(::MoveFileW(tree.log().c_str(), (tree.machine() / "other").c_str()));
}

// Without a given source each prefix's own handle is asked. A tree in the user's temporary
// directory belongs to the user (under Wine every file does), not a trusted principal: the
// checks fail closed.
TEST(InstalledTreeWindows, HandleSecurityUnderWineIsNotTrusted) {
  Tree tree;
  // No source is passed, so the descriptors stored in the tree play no part. All three checks
  // report the owner, the log check included, rather than a difference in the access list.
  EXPECT_EQ(code_of([&] { check_install_root_tree(tree.root()); }), "installer_owner_invalid");
  EXPECT_EQ(code_of([&] { check_installed_executable_file(tree.root(), EXECUTABLE); }), "installer_owner_invalid");
  EXPECT_EQ(code_of([&] { hold_installer_log_root(tree.machine(), tree.log()); }), "installer_owner_invalid");
}

}  // namespace
}  // namespace quorvan
