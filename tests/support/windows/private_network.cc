#include "support/private_network.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace quorvan {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

// A Windows program cannot make a network namespace: tools/windows-deps/run-wine-tests.sh runs
// the whole Wine session in one and names the loopback's addresses in QUORVAN_WINE_ADDRESSES.
// The test only checks that it runs there and that the addresses it wants are on it.
std::string enter_private_network(const std::vector<std::string>& addresses) {
  const char* network = std::getenv("QUORVAN_WINE_NETWORK");
  if (!network || std::strcmp(network, "private") != 0)
    return "not inside the private network of tools/windows-deps/run-wine-tests.sh";
  const char* listed = std::getenv("QUORVAN_WINE_ADDRESSES");
  std::istringstream words(listed ? listed : "");
  std::vector<std::string> present;
  for (std::string word; words >> word;) present.push_back(word);
  for (const std::string& wanted : addresses) {
    std::string host = wanted.substr(0, wanted.find('/'));
    bool found = false;
    for (const std::string& address : present) found = found || address.substr(0, address.find('/')) == host;
    if (!found) return host + " is not on the loopback of the Wine run's private network";
  }
  return "";
}

}  // namespace quorvan
