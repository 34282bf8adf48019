/*
 * Checks the installer's record in the real registry: the owner and access list of its key, and
 * the type and text of its values. A test creates the key through InstallerKey with a chosen
 * security descriptor, writes valid values, breaks one thing and asks outcome() for "ok" or an
 * error code. The key is shared by the whole registry, so these tests must not run side by side in
 * one prefix. The last test compares path text only and needs no key.
 */
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/runtime_paths.h"
#include "core/updates/installer_record_check.h"
#include "platform/installer_record.h"
#include "platform/windows/wide_text.h"

namespace quorvan {
namespace {

// The owner is SYSTEM, and P blocks inherited entries, so only the listed ones count. SYSTEM and
// Administrators get full access (KA), Users only read access (KR).
constexpr const wchar_t* PROTECTED = L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)";
constexpr const char* ROOT = "C:\\Program Files\\Quorvan AI Deskwright";

// The installer key in the test's private Wine prefix, with a case's security descriptor, removed
// afterwards. Every descriptor lets Administrators (the test's account) delete it.
class InstallerKey {
 public:
  // RegCreateKeyExW opens a key that already exists, so a leftover from an aborted run is removed
  // first, or its old values would show up. A constructor cannot return an error; the first
  // failure stays in status_, which tests must check before they write values.
  explicit InstallerKey(const wchar_t* sddl) {
    remove();
    status_ = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(INSTALLER_REGISTRY_KEY).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key_, nullptr);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (status_ == ERROR_SUCCESS &&
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
      status_ = static_cast<LSTATUS>(::GetLastError());
    // Set after creation: Wine ignores a descriptor given at creation.
    if (status_ == ERROR_SUCCESS)
      status_ = ::RegSetKeySecurity(key_, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor);
    // The conversion allocates the descriptor and leaves it to the caller to free; it stays null
    // if an earlier step failed.
    if (descriptor) ::LocalFree(descriptor);
  }
  ~InstallerKey() {
    // The handle is closed before the deletion because a deleted key lingers until its last handle
    // is gone, and creating it again would fail meanwhile.
    if (key_) ::RegCloseKey(key_);
    remove();
  }
  LSTATUS status() const { return status_; }
  // The registry counts bytes and the terminator belongs to the text: "1.4.2" is stored as (5 + 1)
  // * 2 = 12 bytes.
  void set(const wchar_t* name, const std::wstring& text) {
    ::RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  // Type and size are passed on as given, so a case can store data that set() could not produce.
  void set_raw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), size);
  }
  void erase(const wchar_t* name) { ::RegDeleteValueW(key_, name); }
  void set_valid() {
    set(L"ProductCode", L"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    set(L"ProductVersion", L"1.4.2");
    set(L"UpgradeCode", L"{3F9C2A71-8D4E-4B6A-9E15-C07D2B48A6F3}");
    set(L"InstallLocation", widen(ROOT));
  }

 private:
  // The deletion names the same 64-bit view as the creation, so a 32-bit build also reaches the
  // right key. The result is ignored because an absent key is a normal case here.
  static void remove() {
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, widen(INSTALLER_REGISTRY_KEY).c_str(), KEY_WOW64_64KEY, 0);
  }
  HKEY key_ = nullptr;
  LSTATUS status_ = ERROR_SUCCESS;
};

// The identity read from the machine's key and checked, or the failure's code.
std::string outcome(std::optional<InstallerIdentity>* identity = nullptr) {
  // Reading and checking can fail with two exception types; both end as one code, so a test need
  // not know which step refused.
  try {
    InstallerIdentity checked = check_installer_record(read_installer_record(), ROOT);
    // Filled only on success, so a caller must assert "ok" before it looks into the optional.
    if (identity) *identity = checked;
    return "ok";
  } catch (const InstallerRecordError& error) {
    return error.code();
  } catch (const InstallerIdentityError& error) {
    return error.code();
  }
}

TEST(InstallerRecordWindows, ReadsAndChecksTheProtectedKey) {
  InstallerKey key(PROTECTED);
  ASSERT_EQ(key.status(), ERROR_SUCCESS);
  key.set_valid();
  std::optional<InstallerIdentity> identity;
  ASSERT_EQ(outcome(&identity), "ok");
  EXPECT_EQ(identity->product_code, "6b29fc40-ca47-1067-b31d-00dd010662da");
  EXPECT_EQ(identity->upgrade_code, "3f9c2a71-8d4e-4b6a-9e15-c07d2b48a6f3");
  EXPECT_EQ(identity->product_version.text(), "1.4.2");
  EXPECT_EQ(identity->install_location.wstring(), L"C:\\Program Files\\Quorvan AI Deskwright");
}

TEST(InstallerRecordWindows, MissingKeyOrValue) {
  // No key exists at this point, because each InstallerKey removes its own. A missing key and a
  // missing value share one code.
  EXPECT_EQ(outcome(), "installer_identity_missing");
  for (const wchar_t* name : {L"ProductCode", L"ProductVersion", L"UpgradeCode", L"InstallLocation"}) {
    SCOPED_TRACE(narrow(name));
    InstallerKey key(PROTECTED);
    ASSERT_EQ(key.status(), ERROR_SUCCESS);
    key.set_valid();
    key.erase(name);
    EXPECT_EQ(outcome(), "installer_identity_missing");
  }
}

// The key's real security descriptor, as the registry stores it, decides.
TEST(InstallerRecordWindows, KeySecurity) {
  struct Case {
    const char* name;
    // The right 0x2 is setting values, and 0x6 adds creating subkeys. In (A;;WD;;;WD) the first WD
    // is the right to change the access list, the second is Everyone. CIIO makes an entry apply to
    // subkeys only, so its full access for Users does not touch this key.
    const wchar_t* sddl;
    const char* expected;
  } cases[] = {
      {"administrators own it", L"O:BAG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)", "ok"},
      {"users may set values", L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)(A;;0x2;;;BU)",
       "installer_dacl_user_writable"},
      {"everyone may change the access list", L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;WD;;;WD)",
       "installer_dacl_user_writable"},
      {"users own it", L"O:BUG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)", "installer_owner_invalid"},
      // Denied entries are skipped; this one keeps Users from setting values and creating subkeys.
      {"users' writes are denied", L"O:SYG:SYD:P(D;;0x6;;;BU)(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)", "ok"},
      {"inherit-only grant to users", L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;CIIO;KA;;;BU)", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerKey key(c.sddl);
    ASSERT_EQ(key.status(), ERROR_SUCCESS);
    key.set_valid();
    EXPECT_EQ(outcome(), c.expected);
  }
}

// Unlike the Linux rules, another letter case is accepted for the location, as Windows paths
// ignore case. A final backslash is accepted too, but forward slashes, shares and inner oddities
// are not, even where Windows would resolve them to the same directory.
TEST(InstallerRecordWindows, ValueRules) {
  struct Case {
    const char* name;
    std::function<void(InstallerKey&)> change;
    const char* expected;
  } cases[] = {
      {"location with a trailing backslash", [](InstallerKey& k) { k.set(L"InstallLocation", widen(ROOT) + L"\\"); },
       "ok"},
      {"location in another letter case",
       [](InstallerKey& k) { k.set(L"InstallLocation", L"c:\\program files\\QUORVAN AI DESKWRIGHT"); }, "ok"},
      {"location with slashes",
       [](InstallerKey& k) { k.set(L"InstallLocation", L"C:/Program Files/Quorvan AI Deskwright"); },
       "install_location_invalid"},
      {"location with surrounding blanks",
       [](InstallerKey& k) { k.set(L"InstallLocation", L" " + widen(ROOT)); }, "install_location_invalid"},
      {"location on a share",
       [](InstallerKey& k) { k.set(L"InstallLocation", L"\\\\server\\share\\Quorvan AI Deskwright"); },
       "install_location_invalid"},
      {"relative location", [](InstallerKey& k) { k.set(L"InstallLocation", L"Quorvan AI Deskwright"); },
       "install_location_invalid"},
      {"location with ..",
       [](InstallerKey& k) { k.set(L"InstallLocation", L"C:\\Program Files\\x\\..\\Quorvan AI Deskwright"); },
       "install_location_noncanonical"},
      {"location with an empty component",
       [](InstallerKey& k) { k.set(L"InstallLocation", L"C:\\Program Files\\\\Quorvan AI Deskwright"); },
       "install_location_noncanonical"},
      {"another directory", [](InstallerKey& k) { k.set(L"InstallLocation", L"C:\\Tools\\Quorvan AI Deskwright"); },
       "install_location_noncanonical"},
      {"product code without braces",
       [](InstallerKey& k) { k.set(L"ProductCode", L"6B29FC40-CA47-1067-B31D-00DD010662DA"); },
       "product_code_invalid"},
      {"product code of zeros",
       [](InstallerKey& k) { k.set(L"ProductCode", L"{00000000-0000-0000-0000-000000000000}"); },
       "product_code_invalid"},
      {"another product's upgrade code",
       [](InstallerKey& k) { k.set(L"UpgradeCode", L"{6B29FC40-CA47-1067-B31D-00DD010662DA}"); },
       "upgrade_code_invalid"},
      {"upgrade code with a bad digit",
       [](InstallerKey& k) { k.set(L"UpgradeCode", L"{3F9C2A71-8D4E-4B6A-9E15-C07D2B48A6FG}"); },
       "upgrade_code_invalid"},
      {"version with four parts", [](InstallerKey& k) { k.set(L"ProductVersion", L"1.4.2.0"); },
       "product_version_invalid"},
      {"empty version", [](InstallerKey& k) { k.set(L"ProductVersion", L""); }, "installer_identity_malformed"},
      {"number instead of text",
       [](InstallerKey& k) {
         DWORD one = 1;
         k.set_raw(L"ProductVersion", REG_DWORD, &one, sizeof one);
       },
       "installer_identity_malformed"},
      {"expandable text",
       [](InstallerKey& k) {
         // The text is properly terminated and sized, so it is refused for its type: a value that
         // depends on environment variables is not expanded here.
         std::wstring text = L"%ProgramW6432%\\Quorvan AI Deskwright";
         k.set_raw(L"InstallLocation", REG_EXPAND_SZ, text.c_str(),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
       },
       "installer_identity_malformed"},
      {"text with an embedded terminator",
       [](InstallerKey& k) {
         // sizeof covers the whole array: 5 + 1 + 4 + 1 = 11 characters, or 22 bytes. A reader
         // that stopped at the first terminator would see a valid "1.4.2" and miss the rest.
         const wchar_t text[] = L"1.4.2\0junk";
         k.set_raw(L"ProductVersion", REG_SZ, text, sizeof text);
       },
       "installer_identity_malformed"},
      {"oversized text",
       [](InstallerKey& k) { k.set(L"InstallLocation", widen(ROOT) + std::wstring(3000, L'\\')); },
       "installer_identity_malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallerKey key(PROTECTED);
    ASSERT_EQ(key.status(), ERROR_SUCCESS);
    // The valid values come first, so that the change overwrites exactly one of them.
    key.set_valid();
    c.change(key);
    EXPECT_EQ(outcome(), c.expected);
  }
}

TEST(InstallerRecordWindows, CanonicalPathText) {
  // Slashes become backslashes, the empty and "." components vanish, ".." takes y away with it,
  // the final separator is dropped and the letters become lower case.
  EXPECT_EQ(canonical_windows_path_text("C:/Program Files//X\\.\\y\\..\\"), "c:\\program files\\x");
  EXPECT_EQ(canonical_windows_path_text("\\\\?\\C:\\Program Files\\X"), "c:\\program files\\x");
  // The long form of a share turns back into its usual two leading backslashes, whereas the long
  // form of a drive path simply loses its prefix.
  EXPECT_EQ(canonical_windows_path_text("\\\\?\\UNC\\Server\\Share\\X"), "\\\\server\\share\\x");
  EXPECT_EQ(canonical_windows_path_text("C:\\"), "c:");
  EXPECT_TRUE(same_windows_path("C:\\Program Files\\Quorvan AI Deskwright\\", ROOT));
  EXPECT_FALSE(same_windows_path("D:\\Program Files\\Quorvan AI Deskwright", ROOT));
  // The install root the build derives from ProgramW6432 is what the location is compared with.
  std::u8string root = install_root(std::filesystem::path(u8"C:\\Program Files")).u8string();
  // u8string() may hold char8_t, which does not convert to std::string, so the units are copied
  // one by one.
  EXPECT_TRUE(same_windows_path(std::string(root.begin(), root.end()), ROOT));
}

}  // namespace
}  // namespace quorvan
