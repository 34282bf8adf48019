/*
 * Decides whether a registry key is controlled solely by a fixed set of system principals, judging
 * its owner first and then each entry of its access list. check_open_key_security fetches both as
 * one descriptor from an open handle and passes it to check_key_security, which returns the first
 * reason for refusal it meets. A key passes only when the whole list has been walked without one.
 */
#include "platform/windows/registry_security.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>

namespace quorvan {
namespace {

// Both callers run IsValidSid on sid first, which EqualSid relies on. A text that cannot be
// converted is skipped, so a failure here makes a principal less trusted, not more.
bool trusted_principal(PSID sid) {
  static const std::array<const wchar_t*, 3> trusted = {
      L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
  for (const wchar_t* text : trusted) {
    PSID candidate = nullptr;
    if (!::ConvertStringSidToSidW(text, &candidate)) continue;
    bool same = ::EqualSid(sid, candidate) != FALSE;
    ::LocalFree(candidate);
    if (same) return true;
  }
  return false;
}

// The principal of an allowed or denied entry; object entries carry their GUIDs first.
PSID entry_principal(const ACE_HEADER* header) {
  if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE)
    return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
  auto object = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
  // The SID starts where ObjectType would be if no GUID is present; each flagged GUID moves it 16
  // bytes on, so with both flags it is 32 bytes further.
  const BYTE* sid = reinterpret_cast<const BYTE*>(&object->ObjectType);
  if (object->Flags & ACE_OBJECT_TYPE_PRESENT) sid += sizeof(GUID);
  if (object->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) sid += sizeof(GUID);
  return const_cast<BYTE*>(sid);
}

}  // namespace

KeySecurity check_key_security(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK checked) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner || !::IsValidSid(owner) ||
      !trusted_principal(owner))
    return KeySecurity::owner_untrusted;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  // A missing or null list grants everyone access, so it is refused. A list with zero entries
  // grants nobody anything and passes the loop below.
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl)
    return KeySecurity::no_access_list;
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return KeySecurity::no_access_list;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return KeySecurity::unsupported_ace;
    auto header = static_cast<const ACE_HEADER*>(entry);
    BYTE type = header->AceType;
    bool allowed = type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    bool denied = type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE;
    if (!allowed && !denied) return KeySecurity::unsupported_ace;
    if (denied || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    ACCESS_MASK mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
    PSID principal = entry_principal(header);
    if (!::IsValidSid(principal)) return KeySecurity::unsupported_ace;
    // A plain read grant of 0x20019 shares no bit with 0x500D0026 and passes that check, but
    // shares bit 0 with 0x90000001 and fails the read check.
    if ((mask & checked) != 0 && !trusted_principal(principal)) return KeySecurity::others_granted;
  }
  return KeySecurity::protected_key;
}

KeySecurity check_open_key_security(HKEY key, ACCESS_MASK checked) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = ::GetSecurityInfo(key, SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS || !descriptor) return KeySecurity::query_failed;
  KeySecurity result = check_key_security(descriptor, checked);
  ::LocalFree(descriptor);
  return result;
}

}  // namespace quorvan
