#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvan {

// Windows logon types of the logon sessions a client may come from.
inline constexpr std::uint32_t LOGON_INTERACTIVE = 2;
inline constexpr std::uint32_t LOGON_SERVICE = 5;
inline constexpr std::uint32_t LOGON_UNLOCK = 7;
inline constexpr std::uint32_t LOGON_REMOTE_INTERACTIVE = 10;

enum class TokenKind { primary, impersonation };

// The facts of one access token.
struct PeerToken {
  std::string sid;  // the token user's SID in string form
  std::uint32_t session_id = 0;
  std::uint32_t authentication_low = 0;  // the logon session id (LUID)
  std::int32_t authentication_high = 0;
  TokenKind kind = TokenKind::primary;
  std::optional<std::uint32_t> logon_type;  // nullopt when the logon session could not be read
};

// "interactive", "service", "unlock", "remote_interactive", "other:<number>", or "unknown".
std::string logon_type_name(const std::optional<std::uint32_t>& logon_type);

// Whether a client's process token and the token it presents on the pipe belong to one
// interactive logon: same user, session and logon session, a session above 0, the process token
// primary and the pipe's an impersonation token, and both from an interactive, unlock or remote
// interactive logon (never a service, batch, network, cached or system logon).
bool tokens_are_same_interactive_session(const PeerToken& process, const PeerToken& presented);

// The account number the endpoint uses for a SID: 0 for LocalSystem, the relative id of a local
// or domain account (S-1-5-21-…-RID), -1 for any other principal.
std::int64_t account_id_of_sid(const std::string& sid);

// Whether an account number from account_id_of_sid is a person's account: the built-in
// Administrator (500) or a created account (1000 and above).
bool is_person_account(std::int64_t account_id);

}  // namespace quorvan
