#pragma once

// Loopback TCP helpers of the desktop processes' control ports (setup window instance, tray
// control): listen on 127.0.0.1, connect, send and receive within a Deadline, tell which user
// owns a connecting socket, and read a decimal process id answer.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/deadline.h"

namespace quorvan {

// A listening socket on 127.0.0.1:port with the given backlog, or -1 when the port is taken or
// the socket cannot be made. Linux refuses a second listener on the port even with
// SO_REUSEADDR, which only lets a new owner bind while old connections linger in TIME_WAIT.
int listen_loopback(std::uint16_t port, int backlog);

// Accepts connections on `listener` until accepting fails (the listener was shut down) or
// `still_listening` answers false for a connection, which is then closed unhandled. Every other
// connection goes to `handle` and is closed afterwards. Closes nothing else.
void accept_loopback_connections(int listener, const std::function<bool()>& still_listening,
                                 const std::function<void(int connection)>& handle);

// A connected non-blocking socket to 127.0.0.1:port within the deadline, or -1.
int connect_loopback(std::uint16_t port, const Deadline& deadline);

// Sends all of `data` on a non-blocking socket within the deadline.
bool send_within(int fd, std::string_view data, const Deadline& deadline);

// One receive of at most `size` bytes within the deadline; 0 when the peer closed, -1 on failure
// or when the time ran out.
ssize_t receive_once(int fd, char* buffer, std::size_t size, const Deadline& deadline);

// The user id owning the other end of an accepted loopback connection, read from the kernel's
// TCP table; -1 when it cannot be told.
long loopback_peer_uid(int connection);

// Blanks stripped from both ends; ASCII lower case.
std::string_view strip_blanks(std::string_view text);
std::string ascii_lower(std::string_view text);

// A process id answered as decimal digits (blanks around it allowed), or nullopt.
std::optional<long> parse_process_id_answer(std::string_view answer);

}  // namespace quorvan
