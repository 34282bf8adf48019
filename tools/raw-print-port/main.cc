// A printer's raw printing port for the demo and tests: listens on ADDRESS:PORT (default 9100),
// takes any number of connections and discards what they send, as a device's JetDirect port does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// volatile std::sig_atomic_t is a type that a signal handler may write while the main loop reads
// it.
volatile std::sig_atomic_t stopping = 0;

void on_signal(int) { stopping = 1; }

constexpr std::size_t MAX_CLIENTS = 64;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: raw-print-port ADDRESS [PORT]\n";
    return 2;
  }
  in_addr address{};
  if (::inet_pton(AF_INET, argv[1], &address) != 1) {
    std::cerr << "raw-print-port: not an IPv4 address: " << argv[1] << "\n";
    return 2;
  }
  // strtol gives 0 for text that does not start with a number, and the range check below refuses
  // that.
  long port = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 9100;
  if (port < 1 || port > 65535) {
    std::cerr << "raw-print-port: bad port\n";
    return 2;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<std::uint16_t>(port));
  bound.sin_addr = address;
  // The result of socket() is tested here first, so bind and listen are skipped when there is no
  // socket.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::listen(listener, 16) != 0) {
    std::cerr << "raw-print-port: cannot listen on " << argv[1] << ":" << port << "\n";
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cerr << "raw-print-port: listening on " << argv[1] << ":" << port << "\n";
  // Element 0 stays the listener; clients follow from index 1.
  std::vector<pollfd> watched{{listener, POLLIN, 0}};
  char buffer[65536];
  while (!stopping) {
    // The timeout bounds the wait before stopping is looked at again to half a second. An
    // interrupted poll returns -1 and also goes back to the loop test.
    if (::poll(watched.data(), watched.size(), 500) <= 0) continue;
    // Runs from the last client down to index 1, so an erase shifts only elements already visited.
    for (std::size_t i = watched.size(); i-- > 1;) {
      if (watched[i].revents == 0) continue;
      if (::read(watched[i].fd, buffer, sizeof buffer) <= 0) {
        ::close(watched[i].fd);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (watched[0].revents & POLLIN) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // watched also counts the listener, so a size above 64 means 64 clients are connected. The
      // next one is accepted and closed at once; left in the queue, it would keep waking poll.
      if (client >= 0 && watched.size() > MAX_CLIENTS) {
        ::close(client);
      } else if (client >= 0) {
        watched.push_back({client, POLLIN, 0});
      }
    }
  }
  return 0;
}
