/*
 * Judges facts already gathered about access tokens and makes no system calls itself. One part
 * decides whether two tokens share an interactive logon; the other turns a SID into an account
 * number and sorts people from other principals.
 */
#include "platform/windows/peer_token.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace quorvan {

std::string logon_type_name(const std::optional<std::uint32_t>& logon_type) {
  if (!logon_type) return "unknown";
  switch (*logon_type) {
    case LOGON_INTERACTIVE: return "interactive";
    case LOGON_SERVICE: return "service";
    case LOGON_UNLOCK: return "unlock";
    case LOGON_REMOTE_INTERACTIVE: return "remote_interactive";
    default: return "other:" + std::to_string(*logon_type);
  }
}

namespace {

bool interactive_logon(const std::optional<std::uint32_t>& logon_type) {
  // An unread logon type counts as not interactive, so the session match fails.
  return logon_type &&
         (*logon_type == LOGON_INTERACTIVE || *logon_type == LOGON_UNLOCK || *logon_type == LOGON_REMOTE_INTERACTIVE);
}

}  // namespace

bool tokens_are_same_interactive_session(const PeerToken& process, const PeerToken& presented) {
  // Two unread SIDs would compare equal, hence the test for an empty one.
  return !process.sid.empty() && process.sid == presented.sid && process.session_id == presented.session_id &&
         process.authentication_low == presented.authentication_low &&
         process.authentication_high == presented.authentication_high && process.session_id > 0 &&
         process.kind == TokenKind::primary && presented.kind == TokenKind::impersonation &&
         interactive_logon(process.logon_type) && interactive_logon(presented.logon_type);
}

std::int64_t account_id_of_sid(const std::string& sid) {
  if (sid == "S-1-5-18") return 0;
  std::vector<std::string_view> parts;
  std::string_view rest = sid;
  for (;;) {
    auto dash = rest.find('-');
    // Without a further dash this takes the whole rest, so the last part is stored before the loop
    // ends. "S-1-5-21-1-2-3-1001" gives eight parts and the account number 1001.
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // S-1-5-21-<three sub-authorities of the machine or domain>-<relative id>
  if (parts.size() != 8 || parts[0] != "S" || parts[1] != "1" || parts[2] != "5" || parts[3] != "21") return -1;
  std::uint32_t rid = 0;
  const std::string_view last = parts[7];
  auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), rid);
  // Parsing stops at the first non-digit, so "10x" is caught by the end check; a number above 32
  // bits sets the error.
  if (error != std::errc() || end != last.data() + last.size() || last.empty()) return -1;
  return rid;
}

// The -1 for other principals and the 0 for LocalSystem both fall outside.
bool is_person_account(std::int64_t account_id) { return account_id == 500 || account_id >= 1000; }

}  // namespace quorvan
