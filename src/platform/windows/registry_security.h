#pragma once

#include <windows.h>

namespace quorvan {

// Rights on a registry key that no principal other than a trusted owner may hold: set value,
// create subkey, create link, delete, write DAC, write owner, generic all, generic write.
inline constexpr ACCESS_MASK REGISTRY_DANGEROUS_RIGHTS = 0x500D0026;
// Rights that let a principal read a key's values: query value, generic read, generic all.
inline constexpr ACCESS_MASK REGISTRY_READ_RIGHTS = 0x90000001;

enum class KeySecurity {
  protected_key,    // trusted owner, no other principal granted any of the checked rights
  owner_untrusted,  // owner other than LocalSystem, Administrators or TrustedInstaller
  no_access_list,   // no DACL at all (everyone has full access)
  unsupported_ace,  // an entry other than allowed/denied and their object variants
  others_granted,   // another principal is granted a checked right
  query_failed,     // the key's owner or access list could not be read
};

// Checks a security descriptor (owner and DACL present) against `checked` rights. Inherit-only
// and denied entries are skipped.
KeySecurity check_key_security(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK checked);

// Reads the owner and DACL of an open key and checks them.
KeySecurity check_open_key_security(HKEY key, ACCESS_MASK checked);

}  // namespace quorvan
