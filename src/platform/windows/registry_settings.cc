/*
 * Loads the installation settings from one key under HKEY_LOCAL_MACHINE, in the 64-bit view, into
 * a Settings object. The key must pass a check on who may write to it before its values are
 * enumerated, and each value name must match a settings member. A missing key yields default
 * settings, while other failures throw SettingsError.
 */
#include <windows.h>

#include <vector>

#include "core/installation_settings.h"
#include "core/settings_failure.h"
#include "platform/windows/registry_security.h"
#include "platform/windows/wide_text.h"

namespace quorvan {
namespace {

struct Key {
  HKEY value = nullptr;
  ~Key() {
    if (value) ::RegCloseKey(value);
  }
};

// Decides whether a value name may be quoted in an error message: 1 to 64 printable ASCII
// characters, no spaces.
bool plain_name(const std::string& name) {
  bool plain = !name.empty() && name.size() <= 64;
  for (char c : name) plain = plain && c > 0x20 && c < 0x7f;
  return plain;
}

}  // namespace

// The key's values are read after its security check, through the same handle. Value names and
// data are bounded by the same cap as the settings file.
Settings load_installation_settings() {
  Settings settings;
  Key key;
  LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(SETTINGS_REGISTRY_KEY).c_str(), 0,
                                   KEY_READ | KEY_WOW64_64KEY, &key.value);
  if (status == ERROR_FILE_NOT_FOUND) return settings;
  if (status != ERROR_SUCCESS) throw SettingsError(SETTINGS_UNREADABLE_MESSAGE);
  if (check_open_key_security(key.value, REGISTRY_DANGEROUS_RIGHTS) != KeySecurity::protected_key)
    throw SettingsError("Settings key must be owned by the system and writable only by administrators.");

  DWORD count = 0, longest_name = 0, longest_data = 0;
  if (::RegQueryInfoKeyW(key.value, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest_name,
                         &longest_data, nullptr, nullptr) != ERROR_SUCCESS)
    throw SettingsError(SETTINGS_UNREADABLE_MESSAGE);
  if (longest_data > MAX_SETTINGS_BYTES || longest_name > 256) throw SettingsError("Settings key is too large.");
  // The reported longest name excludes its terminator, so one unit is added for it.
  std::vector<wchar_t> name(longest_name + 1);
  std::vector<BYTE> data(longest_data + sizeof(wchar_t));
  for (DWORD i = 0; i < count; ++i) {
    // RegEnumValueW overwrites both sizes with the actual lengths, so they are reset to the full
    // capacity on each pass.
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    status = ::RegEnumValueW(key.value, i, name.data(), &name_length, nullptr, &type, data.data(), &data_size);
    if (status != ERROR_SUCCESS) throw SettingsError(SETTINGS_UNREADABLE_MESSAGE);
    std::string member = narrow(std::wstring_view(name.data(), name_length));
    std::string* field = settings_member(settings, member);
    if (!field)
      throw SettingsError(plain_name(member) ? "Settings key has an unknown value: " + member
                                             : std::string("Settings key has an unknown value."));
    if (type != REG_SZ) throw SettingsError("Settings value " + member + " must be a string.");
    // Stored strings may or may not end in a null. "ab" with its terminator is 6 bytes, so 3
    // units, trimmed to 2.
    std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()), data_size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
    *field = narrow(text);
  }
  // Reading by others matters only once a secret is present, so this second check has to wait
  // until the values are loaded.
  if (!settings.fallback_scan_password.empty() &&
      check_open_key_security(key.value, REGISTRY_READ_RIGHTS) != KeySecurity::protected_key)
    throw SettingsError("Settings key holds a secret and must not be readable by other users.");
  return settings;
}

}  // namespace quorvan
