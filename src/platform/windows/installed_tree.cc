/*
 * Checks that the install root, an installed executable and the installer's log directories sit on
 * a plain drive path that only trusted owners can alter. Each public check has open_chain() open
 * every prefix of the path from the drive's root downwards, then tests the kind, link count, owner
 * and access list of the opened items. The handles stay open until the chain is destroyed, so the
 * checks and the path keep referring to the same items. Specific failures carry their own code;
 * other standard exceptions become one general code per check.
 */
#include "platform/installed_tree.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/windows/registry_security.h"
#include "platform/windows/wide_text.h"

namespace quorvan {
namespace {

namespace fs = std::filesystem;

// Rights no principal other than a trusted owner may hold on a protected item (the install root,
// the executable, the two log directories), on an ancestor directory, and on the drive's root
// (as an ancestor, without delete).
constexpr ACCESS_MASK PROTECTED_RIGHTS = 0x500D0156;
constexpr ACCESS_MASK ANCESTOR_RIGHTS = 0x500D0040;
constexpr ACCESS_MASK DRIVE_ROOT_RIGHTS = 0x500C0040;

[[noreturn]] void fail(const char* code) { throw InstalledTreeError(code); }

// Owns memory that Windows expects back through LocalFree, such as descriptors and SID strings. It
// moves but does not copy, since two owners would free it twice.
struct LocalMemory {
  void* value = nullptr;
  LocalMemory() = default;
  LocalMemory(LocalMemory&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (value) ::LocalFree(value);
  }
};

// The text paths are compared by: "/" as "\", no "\\?\" prefix, lower case, no trailing "\".
std::wstring comparable(std::wstring text) {
  // Slashes are turned first so that a prefix written with them is recognised too: //?/C:/Apps/
  // ends as c:\apps. A drive's root loses its backslash and becomes c:.
  std::replace(text.begin(), text.end(), L'/', L'\\');
  if (text.rfind(L"\\\\?\\", 0) == 0) text.erase(0, 4);
  while (!text.empty() && text.back() == L'\\') text.pop_back();
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

bool same(const fs::path& a, const fs::path& b) { return comparable(a.wstring()) == comparable(b.wstring()); }

// The prefixes of an absolute drive path, the drive's root first: "C:\", "C:\a", "C:\a\b".
std::vector<fs::path> chain_prefixes(const fs::path& path) {
  std::wstring text = path.wstring();
  bool drive = text.size() >= 3 && std::iswalpha(text[0]) && text[1] == L':' && text[2] == L'\\';
  if (!drive || text.find(L'/') != std::wstring::npos) fail("installer_path_invalid");
  std::vector<fs::path> prefixes = {text.substr(0, 3)};
  std::wstring rest = text.substr(3);
  while (!rest.empty() && rest.back() == L'\\') rest.pop_back();
  std::size_t at = 0;
  // For a\b the parts start at 0 and 2, and the next start, 4, lies past the length of 3 and ends
  // the loop. A doubled backslash inside the path gives an empty part and is refused.
  while (!rest.empty() && at <= rest.size()) {
    std::size_t end = rest.find(L'\\', at);
    if (end == std::wstring::npos) end = rest.size();
    std::wstring part = rest.substr(at, end - at);
    if (part.empty() || part == L"." || part == L"..") fail("installer_path_invalid");
    prefixes.push_back(prefixes.back().wstring() + (prefixes.size() == 1 ? L"" : L"\\") + part);
    at = end + 1;
  }
  return prefixes;
}

// Does not close its handle; the HeldChain that contains it does, while the descriptor frees
// itself.
struct Item {
  fs::path path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool directory = false;
  DWORD links = 0;
  LocalMemory security;  // self-relative security descriptor, or none when unreadable
};

// Every prefix held open, shared for reading and writing but not for deletion, so none of them
// can be renamed or deleted while the chain is held; closed last first.
class HeldChain : public HeldInstallerLogRoot {
 public:
  ~HeldChain() override {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (it->handle != INVALID_HANDLE_VALUE) ::CloseHandle(it->handle);
  }
  std::vector<Item> items;
};

void read_security(Item& item, const TreeSecuritySource& source) {
  // A given source replaces the file's real descriptor with one parsed from its text. No text, or
  // text that does not parse, leaves the descriptor empty, which check_item_security() later
  // treats as a failure.
  if (source) {
    std::optional<std::string> text = source(item.path);
    if (text && !::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(*text).c_str(), SDDL_REVISION_1,
                                                                        &item.security.value, nullptr))
      item.security.value = nullptr;
    return;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(item.handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS)
    item.security.value = descriptor;
}

// Opens `path` from its drive's root: the same path as asked at every step, no reparse point,
// directories above the last item.
std::unique_ptr<HeldChain> open_chain(const fs::path& path, const TreeSecuritySource& source) {
  std::vector<fs::path> prefixes = chain_prefixes(path);
  auto chain = std::make_unique<HeldChain>();
  chain->items.reserve(prefixes.size());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    // Placed in the chain before it is opened, so that a failure in a later step closes this
    // handle along with the earlier ones.
    Item& item = chain->items.emplace_back();
    item.path = prefixes[i];
    // Going down from the root matters: each directory already held cannot be renamed or deleted
    // while the next name below it is opened.
    item.handle = ::CreateFileW(item.path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (item.handle == INVALID_HANDLE_VALUE) fail("installer_path_missing");
    std::wstring final_path(1024, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(item.handle, final_path.data(), static_cast<DWORD>(final_path.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // On success the length leaves out the terminating null; a result that does not fit in the
    // buffer is refused, not retried.
    if (length == 0 || length >= final_path.size()) fail("installer_path_noncanonical");
    final_path.resize(length);
    // Catches names that lead elsewhere or have another spelling, such as a short 8.3 name, whose
    // normalized final path is the long one. Differences in letter case are accepted.
    if (!same(final_path, item.path)) fail("installer_path_noncanonical");
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(item.handle, &information))
      throw std::runtime_error("file information unreadable");
    // The handle was opened on the reparse point itself, so its attribute shows here instead of
    // that of its target.
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) fail("installer_path_reparse");
    item.directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    item.links = information.nNumberOfLinks;
    if (i + 1 < prefixes.size() && !item.directory) fail("installer_parent_not_directory");
    read_security(item, source);
  }
  return chain;
}

// Owner and access list of one opened item; an unreadable descriptor fails the check.
void check_item_security(const Item& item, ACCESS_MASK rights) {
  // Not an InstalledTreeError, so the public check that called turns it into its own general code.
  if (!item.security.value) throw std::runtime_error("security descriptor unreadable");
  // fail() does not return, so no case runs on into the next.
  switch (check_key_security(item.security.value, rights)) {
    case KeySecurity::protected_key: return;
    case KeySecurity::owner_untrusted: fail("installer_owner_invalid");
    case KeySecurity::no_access_list: fail("installer_dacl_invalid");
    case KeySecurity::unsupported_ace: fail("installer_dacl_unsupported_ace");
    case KeySecurity::others_granted: fail("installer_dacl_user_writable");
    case KeySecurity::query_failed: break;
  }
  throw std::runtime_error("security descriptor unreadable");
}

ACCESS_MASK rights_of(std::size_t index, bool protected_item) {
  // Protection goes before position: a drive's root that is itself the protected item gets the
  // stricter mask.
  if (protected_item) return PROTECTED_RIGHTS;
  return index == 0 ? DRIVE_ROOT_RIGHTS : ANCESTOR_RIGHTS;
}

using AceKey = std::tuple<BYTE, BYTE, ACCESS_MASK, std::wstring>;

// The allowed entries of a list as (type, flags, rights with generic rights mapped to file
// rights, principal); nullopt when the list holds anything else.
std::optional<std::vector<AceKey>> allowed_entries(PACL dacl) {
  ACL_SIZE_INFORMATION size{};
  if (!dacl || !::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return std::nullopt;
  GENERIC_MAPPING mapping = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};
  std::vector<AceKey> keys;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return std::nullopt;
    auto ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    // Must come before the mask and SID are read, because other entry types may be laid out
    // differently.
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return std::nullopt;
    // Mapping lets two entries that grant the same access, one through generic and one through
    // file rights, compare equal.
    ACCESS_MASK mask = ace->Mask;
    ::MapGenericMask(&mask, &mapping);
    LocalMemory sid_text;
    if (!::ConvertSidToStringSidW(&ace->SidStart, reinterpret_cast<wchar_t**>(&sid_text.value))) return std::nullopt;
    keys.emplace_back(ace->Header.AceType, ace->Header.AceFlags, mask, static_cast<wchar_t*>(sid_text.value));
  }
  // Sorted so that lists with the same entries in another order are equal; with allowed entries
  // alone the order does not change the access granted.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Trusted owner, a protected list, exactly the three entries of the expected list.
bool exact_log_directory_security(PSECURITY_DESCRIPTOR descriptor) {
  // Parsed once, on the first call. If that fails, the empty result is kept and each later call
  // throws as well.
  static const std::optional<std::vector<AceKey>> expected = [] {
    LocalMemory parsed;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(PROTECTED_LOG_DIRECTORY_SDDL).c_str(),
                                                                SDDL_REVISION_1, &parsed.value, nullptr))
      return std::optional<std::vector<AceKey>>();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(parsed.value, &present, &dacl, &defaulted);
    return allowed_entries(present ? dacl : nullptr);
  }();
  if (!expected) throw std::runtime_error("expected access list unreadable");
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A list that is not protected could take in entries inherited from the parent directory, so it
  // is refused even when its present entries match.
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision) || !(control & SE_DACL_PROTECTED)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) return false;
  std::optional<std::vector<AceKey>> actual = allowed_entries(dacl);
  return actual && actual->size() == 3 && *actual == *expected;
}

}  // namespace

void check_install_root_tree(const fs::path& root, const TreeSecuritySource& security) {
  try {
    auto chain = open_chain(root, security);
    const auto& items = chain->items;
    if (!items.back().directory) fail("installed_root_missing");
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Applies to each directory of the chain and not just to the root itself.
      if (items[i].links != 1) fail("installed_root_hard_link");
      check_item_security(items[i], rights_of(i, i + 1 == items.size()));
    }
  } catch (const InstalledTreeError&) {
    // Keeps the specific code; without this clause the next one could replace it with the general
    // code.
    throw;
  } catch (const std::exception&) {
    fail("installed_root_invalid");
  }
}

void check_installed_executable_file(const fs::path& root, std::string_view name, const TreeSecuritySource& security) {
  try {
    fs::path executable = root / widen(name);
    // The name must be a single component: separators and dot names would lead to another
    // directory, and a colon could name a drive or an alternate data stream.
    if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos || name == "." || name == ".." ||
        !same(executable.parent_path(), root))
      fail("installed_executable_noncanonical");
    auto chain = open_chain(executable, security);
    const auto& items = chain->items;
    // The root has to be exactly one of the opened prefixes, which ties the checked chain to the
    // directory the caller means.
    if (std::count_if(items.begin(), items.end(), [&](const Item& item) { return same(item.path, root); }) != 1 ||
        items.size() < 2)
      fail("installed_root_noncanonical");
    if (!items[items.size() - 2].directory) fail("installed_root_missing");
    if (items.back().directory) fail("installed_executable_not_regular");
    if (items.back().links != 1) fail("installed_executable_hard_link");
    for (std::size_t i = 0; i < items.size(); ++i) check_item_security(items[i], rights_of(i, i + 2 >= items.size()));
  } catch (const InstalledTreeError&) {
    throw;
  } catch (const std::exception&) {
    fail("installed_executable_invalid");
  }
}

std::unique_ptr<HeldInstallerLogRoot> hold_installer_log_root(const fs::path& machine_state_root,
                                                              const fs::path& log_root,
                                                              const TreeSecuritySource& security) {
  try {
    auto chain = open_chain(log_root, security);
    const auto& items = chain->items;
    std::size_t found = 0;
    // Each item counts at most once, so equal roots give 1 and are refused; the sum is 2 only when
    // both directories are in the chain.
    for (const Item& item : items) found += same(item.path, machine_state_root) || same(item.path, log_root);
    if (found != 2 || items.size() < 2 || !same(items[items.size() - 2].path, machine_state_root))
      fail("installer_log_noncanonical");
    for (std::size_t i = 0; i < items.size(); ++i) {
      bool protected_item = i + 2 >= items.size();
      // Comes before the exact comparison below, which needs a readable descriptor and looks at
      // the access list but not at the owner.
      check_item_security(items[i], rights_of(i, protected_item));
      if (!protected_item) continue;
      if (!items[i].directory) fail("installer_log_not_directory");
      if (items[i].links != 1) fail("installer_log_hard_link");
      if (!exact_log_directory_security(items[i].security.value)) fail("installer_log_dacl");
    }
    // Passes the open handles to the caller: as long as the result lives, the log directory and
    // the directories above it cannot be renamed or deleted.
    return chain;
  } catch (const InstalledTreeError&) {
    throw;
  } catch (const std::exception&) {
    fail("installer_log_invalid");
  }
}

}  // namespace quorvan
