/*
 * Reads the installed product's identity from one registry key under HKEY_LOCAL_MACHINE. The key
 * is opened, its security is checked, and only then are its values read, all through one handle.
 * Each failure throws InstallerRecordError with a short code, so a caller gets a complete record
 * or none.
 */
#include "platform/installer_record.h"

#include <windows.h>

#include <vector>

#include "platform/windows/registry_security.h"
#include "platform/windows/wide_text.h"

namespace quorvan {
namespace {

[[noreturn]] void fail(const char* code) { throw InstallerRecordError(code); }

struct Key {
  HKEY value = nullptr;
  // Runs on the throwing paths too, so a failed check or value does not leak the handle.
  ~Key() {
    if (value) ::RegCloseKey(value);
  }
};

std::string read_text_value(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS status = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) fail("installer_identity_missing");
  if (status != ERROR_SUCCESS) fail("installer_registry_permissions");
  // The size is in bytes and is bounded before it decides the allocation; an odd count cannot be
  // whole UTF-16 units.
  if (type != REG_SZ || size == 0 || size > MAX_INSTALLER_RECORD_VALUE_BYTES || size % sizeof(wchar_t) != 0)
    fail("installer_identity_malformed");
  std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
  DWORD read = size;
  status = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &read);
  // A value changed between the two queries is not trusted either.
  if (status != ERROR_SUCCESS || type != REG_SZ || read != size) fail("installer_identity_malformed");
  std::wstring_view text(data.data(), read / sizeof(wchar_t));
  // The stored terminator is optional; anything after an embedded one is not.
  if (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  // "AB" passes as 4 bytes or, with its terminator, as 6. With two terminators (8 bytes) one is
  // left over and the value is refused, as is a lone terminator, which leaves nothing.
  if (text.empty() || text.find(L'\0') != std::wstring_view::npos) fail("installer_identity_malformed");
  return narrow(text);
}

}  // namespace

InstallerRecord read_installer_record() {
  Key key;
  LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(INSTALLER_REGISTRY_KEY).c_str(), 0,
                                   KEY_READ | KEY_WOW64_64KEY, &key.value);
  if (status == ERROR_FILE_NOT_FOUND) fail("installer_identity_missing");
  if (status != ERROR_SUCCESS) fail("installer_registry_permissions");
  // Must precede the reads below. Each failing case ends in a throw, so none falls through to the
  // next.
  switch (check_open_key_security(key.value, REGISTRY_DANGEROUS_RIGHTS)) {
    case KeySecurity::protected_key: break;
    case KeySecurity::owner_untrusted: fail("installer_owner_invalid");
    case KeySecurity::no_access_list: fail("installer_dacl_invalid");
    case KeySecurity::unsupported_ace: fail("installer_dacl_unsupported_ace");
    case KeySecurity::others_granted: fail("installer_dacl_user_writable");
    case KeySecurity::query_failed: fail("installer_registry_permissions");
  }
  InstallerRecord record;
  record.product_code = read_text_value(key.value, L"ProductCode");
  record.product_version = read_text_value(key.value, L"ProductVersion");
  record.upgrade_code = read_text_value(key.value, L"UpgradeCode");
  record.install_location = read_text_value(key.value, L"InstallLocation");
  return record;
}

}  // namespace quorvan
