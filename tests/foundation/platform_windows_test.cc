/*
 * Exercises the Windows platform code against the real system: the running image, atomic file
 * writes, registry key security, settings read from the registry and the service process. Security
 * descriptors are built from SDDL text or by hand and passed straight to check_key_security.
 * SettingsKey then puts such descriptors on the actual settings key, so that
 * load_installation_settings meets them on its normal path. That key is one machine-wide object,
 * so two SettingsKey objects must not be alive at once.
 */
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/installation_settings.h"
#include "platform/atomic_file.h"
#include "platform/executable_image.h"
#include "platform/windows/registry_security.h"
#include "platform/windows/wide_text.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace quorvan {
namespace {

// Binary mode keeps the bytes as they are on disk, with no newline translation. A file that cannot
// be opened also yields "", so an empty result alone does not prove that the file exists.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ExecutableImageWindows, RunningImageIsAnExeWithTheMzHeader) {
  auto path = running_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->extension(), ".exe");
  EXPECT_TRUE(path->is_absolute());
  // Reads the file on disk, not the loaded image, and compares its first two bytes.
  EXPECT_EQ(slurp(*path).substr(0, 2), EXECUTABLE_MAGIC);
  EXPECT_EQ(EXECUTABLE_MAGIC, "MZ");
}

TEST(AtomicFileWindows, ReplaceAndCreateOnly) {
  TempDir dir;
  // The space and the non-ASCII letter make sure the name reaches the system as wide text.
  auto target = dir.path() / L"state \u00e9.json";
  write_file_atomically(target, "first");
  EXPECT_EQ(slurp(target), "first");
  write_file_atomically(target, "second, longer");
  EXPECT_EQ(slurp(target), "second, longer");
  // create_only must refuse an existing file and leave its content alone, which the next line
  // confirms.
  EXPECT_THROW(write_file_atomically(target, "third", WriteMode::create_only), FileExistsError);
  EXPECT_EQ(slurp(target), "second, longer");
  auto fresh = dir.path() / "fresh.json";
  write_file_atomically(fresh, "", WriteMode::create_only);
  EXPECT_EQ(slurp(fresh), "");
  // Nothing but the two files is left behind, in particular no temporary.
  int entries = 0;
  // The count also shows that fresh.json exists, which comparing its content with "" could not
  // show.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
  // A missing parent directory is an error; the writer does not create it.
  EXPECT_THROW(write_file_atomically(dir.path() / "missing" / "x.json", "x"), OsError);
}

struct SecurityCase {
  const char* name;
  const wchar_t* sddl;
  // The rights that untrusted accounts must not hold for the key to count as protected.
  ACCESS_MASK checked;
  KeySecurity expected;
};

TEST(RegistrySecurityWindows, ProtectedKeyTable) {
  // The write mask suits ordinary keys, the read mask keys that hold a secret. A grant of KR to
  // users therefore passes in the first row but gives others_granted in the row that checks
  // reading.
  const ACCESS_MASK write = REGISTRY_DANGEROUS_RIGHTS, read = REGISTRY_READ_RIGHTS;
  // In the SDDL text, O: is the owner, G: the group and D: the access list; an entry reads
  // type;flags;rights;;;account. SY is the system, BA administrators, BU users, AU authenticated
  // users. WD means "write the access list" as a right but "everyone" as an account. "D:P" with no
  // entries is an empty list that grants nothing, while leaving out D: means there is no list at
  // all, hence the different results.
  const SecurityCase cases[] = {
      {"system-owned, users read", L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)", write, KeySecurity::protected_key},
      {"administrators own it", L"O:BAG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)", write, KeySecurity::protected_key},
      {"TrustedInstaller owns it",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464G:SYD:P(A;;KA;;;SY)", write,
       KeySecurity::protected_key},
      {"users own it", L"O:BUG:SYD:P(A;;KA;;;SY)", write, KeySecurity::owner_untrusted},
      {"users may set values", L"O:SYG:SYD:P(A;;KA;;;SY)(A;;0x2;;;BU)", write, KeySecurity::others_granted},
      {"everyone may write the access list", L"O:SYG:SYD:P(A;;KA;;;SY)(A;;WD;;;WD)", write, KeySecurity::others_granted},
      {"authenticated users generic write", L"O:SYG:SYD:P(A;;GW;;;AU)", write, KeySecurity::others_granted},
      {"denied entry skipped", L"O:SYG:SYD:P(D;;KA;;;BU)(A;;KA;;;SY)", write, KeySecurity::protected_key},
      {"inherit-only entry skipped", L"O:SYG:SYD:P(A;CIIO;KA;;;BU)(A;;KA;;;SY)", write, KeySecurity::protected_key},
      {"empty access list: nobody may do anything", L"O:SYG:SYD:P", write, KeySecurity::protected_key},
      {"no access list", L"O:SYG:SY", write, KeySecurity::no_access_list},
      {"users read a key with a secret", L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KR;;;BU)", read, KeySecurity::others_granted},
      {"only trusted read a key with a secret", L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)", read,
       KeySecurity::protected_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
    // EXPECT lets the loop go on to LocalFree after a mismatch; the conversion allocates a new
    // descriptor for each case.
    EXPECT_EQ(check_key_security(descriptor, c.checked), c.expected);
    ::LocalFree(descriptor);
  }
}

// A null access list grants everyone everything. Built by hand: Wine reads "D:NO_ACCESS_CONTROL"
// as an empty list.
TEST(RegistrySecurityWindows, NullAccessListIsNoProtection) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  // The descriptor stores only a pointer to the SID, so the SID must stay allocated until the
  // check has run.
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, system, FALSE));
  // TRUE with a null pointer says that a list is present but null. The check must report this like
  // a missing list, not like an empty one.
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  EXPECT_EQ(check_key_security(&descriptor, REGISTRY_DANGEROUS_RIGHTS), KeySecurity::no_access_list);
  ::FreeSid(system);
}

// The bytes of an allowed object entry: header, rights, flags, the GUIDs present, the principal.
std::vector<BYTE> allowed_object_entry(ACCESS_MASK rights, const GUID* object_type, const GUID* inherited_type,
                                       PSID principal) {
  // The fixed part is 12 bytes: a 4-byte header, the rights and the flags. Each GUID adds 16, so
  // the principal starts at offset 12, 28 or 44.
  std::vector<BYTE> entry(sizeof(ACE_HEADER) + 2 * sizeof(DWORD));
  // The flags are the only sign of which GUIDs follow; a reader must use them to find the
  // principal.
  DWORD flags = (object_type ? ACE_OBJECT_TYPE_PRESENT : 0) | (inherited_type ? ACE_INHERITED_OBJECT_TYPE_PRESENT : 0);
  std::memcpy(entry.data() + sizeof(ACE_HEADER), &rights, sizeof rights);
  std::memcpy(entry.data() + sizeof(ACE_HEADER) + sizeof(DWORD), &flags, sizeof flags);
  // The object type comes before the inherited type, and an absent GUID takes no space.
  for (const GUID* guid : {object_type, inherited_type}) {
    if (!guid) continue;
    auto bytes = reinterpret_cast<const BYTE*>(guid);
    entry.insert(entry.end(), bytes, bytes + sizeof(GUID));
  }
  auto sid = static_cast<const BYTE*>(principal);
  entry.insert(entry.end(), sid, sid + ::GetLengthSid(principal));
  // Written last because the entry's size is known only once the GUIDs and the SID are in. For the
  // users SID of 16 bytes and one GUID it is 28 + 16 = 44.
  ACE_HEADER header{ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, static_cast<WORD>(entry.size())};
  std::memcpy(entry.data(), &header, sizeof header);
  return entry;
}

// An object entry names its principal after the GUIDs it carries. Built by hand: Wine's SDDL
// reader and AddAccessAllowedObjectAce know no object entries.
TEST(RegistrySecurityWindows, ObjectEntriesAreCheckedByTheirPrincipal) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr, users = nullptr;
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  ASSERT_TRUE(::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0,
                                         0, 0, &users));
  // One value fills both GUID slots; the cases vary how many are present, and with that the place
  // of the principal.
  GUID type = {0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
  struct Case {
    const char* name;
    PSID principal;
    GUID* object_type;
    GUID* inherited_type;
    ACCESS_MASK rights;
    KeySecurity expected;
  } cases[] = {
      {"users may set values, one GUID", users, &type, nullptr, KEY_SET_VALUE, KeySecurity::others_granted},
      {"users may set values, two GUIDs", users, &type, &type, KEY_SET_VALUE, KeySecurity::others_granted},
      {"users may set values, no GUID", users, nullptr, nullptr, KEY_SET_VALUE, KeySecurity::others_granted},
      {"users may read", users, &type, nullptr, KEY_READ, KeySecurity::protected_key},
      {"system may write", system, &type, &type, KEY_ALL_ACCESS, KeySecurity::protected_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An access list must be DWORD-aligned, which a plain byte array does not promise. The largest
    // entry here is 60 bytes (two GUIDs, users SID) and the list header takes 8, so 256 is ample.
    alignas(DWORD) BYTE acl_bytes[256];
    PACL acl = reinterpret_cast<PACL>(acl_bytes);
    // Object entries need the DS revision of the list; the same revision is passed to AddAce,
    // where MAXDWORD means "append".
    ASSERT_TRUE(::InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION_DS));
    std::vector<BYTE> entry = allowed_object_entry(c.rights, c.object_type, c.inherited_type, c.principal);
    ASSERT_TRUE(::AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry.data(), static_cast<DWORD>(entry.size())));
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    // The system owns the key in each case, so the result depends on the entry alone.
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, system, FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    EXPECT_EQ(check_key_security(&descriptor, REGISTRY_DANGEROUS_RIGHTS), c.expected);
  }
  ::FreeSid(system);
  ::FreeSid(users);
}

// The settings key in the machine's registry (the test's private Wine prefix), created with the
// security descriptor a case names and removed afterwards. Every descriptor lets Administrators
// (the test's account) read and delete the key.
class SettingsKey {
 public:
  explicit SettingsKey(const wchar_t* sddl) {
    // Clears a key left by an earlier run, so no old values mix with those of this case.
    remove();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr);
    // The 64-bit view must match the one used in remove(). Full access is asked for because
    // changing the owner and the access list needs those rights, and the open handle keeps them
    // after the new descriptor applies, so set() still works. status_ keeps the result of the
    // first step that failed.
    status_ = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(SETTINGS_REGISTRY_KEY).c_str(), 0, nullptr, 0,
                                KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key_, nullptr);
    // Set afterwards: Wine ignores a descriptor given at creation.
    if (status_ == ERROR_SUCCESS)
      status_ = ::RegSetKeySecurity(key_, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor);
    ::LocalFree(descriptor);
  }
  // The handle is closed before the key is deleted, and is null if creation failed.
  ~SettingsKey() {
    if (key_) ::RegCloseKey(key_);
    remove();
  }
  LSTATUS status() const { return status_; }
  // A REG_SZ size is in bytes and includes the terminator: "s3cret" takes (6 + 1) * 2 = 14.
  void set(const wchar_t* name, const std::wstring& text) {
    ::RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  // Stores a value of the wrong type, to test that it is refused.
  void set_number(const wchar_t* name, DWORD value) {
    ::RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }

 private:
  // The result is ignored because the key often does not exist yet. The values go with the key.
  static void remove() {
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, widen(SETTINGS_REGISTRY_KEY).c_str(), KEY_WOW64_64KEY, 0);
  }
  HKEY key_ = nullptr;
  LSTATUS status_ = ERROR_SUCCESS;
};

// Gives the message of a SettingsError, or "" when loading succeeds. Other exceptions pass through
// and fail the test.
std::string settings_error() {
  try {
    load_installation_settings();
  } catch (const SettingsError& error) {
    return error.what();
  }
  return "";
}

// Each block destroys its key before the next one is made; overlapping objects would delete each
// other's key.
TEST(RegistrySettingsWindows, ReadsTheProtectedKey) {
  {
    SettingsKey key(L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)");
    ASSERT_EQ(key.status(), ERROR_SUCCESS);
    key.set(L"machine_center_origin", L"https://mc.example.test");
    key.set(L"error_reporting_dsn", L"");
    Settings settings = load_installation_settings();
    EXPECT_EQ(settings.machine_center_origin, "https://mc.example.test");
    EXPECT_EQ(settings.error_reporting_dsn, "");
    EXPECT_EQ(settings.fallback_scan_password, "");

    // The same key, readable by users, was accepted a moment ago; the secret value alone now makes
    // it unacceptable.
    key.set(L"fallback_scan_password", L"s3cret");
    EXPECT_EQ(settings_error(), "Settings key holds a secret and must not be readable by other users.");
  }
  {
    SettingsKey key(L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)");
    ASSERT_EQ(key.status(), ERROR_SUCCESS);
    key.set(L"fallback_scan_password", L"s3cret");
    EXPECT_EQ(load_installation_settings().fallback_scan_password, "s3cret");
    // An unknown name is refused rather than ignored, so a misspelt setting does not go unnoticed.
    key.set(L"colour", L"blue");
    EXPECT_EQ(settings_error(), "Settings key has an unknown value: colour");
  }
  {
    SettingsKey key(L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)");
    ASSERT_EQ(key.status(), ERROR_SUCCESS);
    key.set_number(L"machine_center_origin", 1);
    EXPECT_EQ(settings_error(), "Settings value machine_center_origin must be a string.");
  }
  {
    // Users have full access to this key, so the load fails although the value itself is well
    // formed.
    SettingsKey key(L"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;BU)");
    ASSERT_EQ(key.status(), ERROR_SUCCESS);
    key.set(L"machine_center_origin", L"https://attacker.example");
    EXPECT_EQ(settings_error(), "Settings key must be owned by the system and writable only by administrators.");
  }
  // No key: the defaults.
  EXPECT_EQ(load_installation_settings().machine_center_origin, Settings{}.machine_center_origin);
}

// Not started by the service manager, the service process ends with 1063 and says nothing; its
// arguments are ignored. (Wine's dispatcher waits about ten seconds for a manager before it fails.)
TEST(ServiceRunWindows, OutsideTheServiceManagerEndsWith1063) {
  // The macro must expand to a string literal, since it is joined to the file name at compile
  // time. 1063 is the Windows error for a process that could not connect to the service
  // controller.
  ProgramOutcome outcome = run_program(QUORVAN_BINARY_DIR "/quorvan-ai-deskwright.exe", {"service-run", "extra"});
  EXPECT_EQ(outcome.exit_code, 1063);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace quorvan
