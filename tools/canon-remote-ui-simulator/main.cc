// Standalone Canon Remote UI simulator for manual runs and the demo.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "canon_remote_ui_simulator.h"

namespace {

// Turns the command line into simulator options, serves the pages until SIGINT or SIGTERM arrives,
// then shuts down and returns 0. Without hostile switches the simulator listens on the requested
// address itself; with them it moves to a free loopback port and a front takes that address. Every
// std::exception thrown along the way, from a bad option to a failed start, ends in one handler
// that prints the message with the usage text and returns 2.
const std::string USAGE = R"(usage: canon-remote-ui-simulator [options]
  --listen HOST:PORT      HTTP address (default 127.0.0.1:8080)
  --https-port PORT       also serve HTTPS with a self-signed certificate
  --flow NAME             address_lists (imageRUNNER pages, default) or direct (export/import links)
  --format EXT            direct flow export format: csv (default), ldif or vcf
  --model TEXT            model shown on the pages
  --admin-user ID         accepted System Manager ID (default 7654321)
  --admin-password PIN    accepted PIN (default 7654321)
  --list FILE             initial contents of address list 1
  --login-limit           answer every page with the login-limit page
)" + std::string(quorvan::sim::HOSTILE_SWITCH_HELP) +
                          "                           (HTTP only; --https-port is then refused)\n";

// Binary mode keeps line endings as they are in the file. An empty file gives an empty string, not
// an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvan::sim;
  CanonSimulatorOptions options;
  std::string listen = "127.0.0.1:8080";
  int https_port = 0;
  std::vector<HostileSwitch> hostile;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Captures i by reference, so taking a value also moves the loop past it: for "--model X" at
      // i = 1 it returns argv[2] and parsing resumes at 3. The next argument is taken even if it
      // starts with dashes.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--listen") listen = value();
      else if (arg == "--https-port") https_port = std::stoi(value());
      else if (arg == "--flow") {
        std::string flow = value();
        if (flow == "direct") options.flow = CanonFlow::direct;
        else if (flow == "address_lists") options.flow = CanonFlow::address_lists;
        else throw std::runtime_error("unknown flow " + flow);
      } else if (arg == "--format") options.export_format = value();
      else if (arg == "--model") options.model = value();
      else if (arg == "--admin-user") options.admin_user = value();
      else if (arg == "--admin-password") options.admin_password = value();
      else if (arg == "--list") options.lists[1] = read_file(value());
      else if (arg == "--login-limit") options.faults.login_limit = true;
      else if (arg == "--hostile") hostile.push_back(parse_hostile_switch(value()));
      else if (arg == "--help") {
        std::cout << USAGE;
        return 0;
      } else {
        throw std::runtime_error("unknown option " + arg);
      }
    }
    // Splits at the last colon, so colons inside the host survive: "[::1]:8080" gives host "[::1]"
    // and port 8080.
    std::size_t colon = listen.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("--listen needs HOST:PORT");
    std::string host = listen.substr(0, colon);
    int port = std::stoi(listen.substr(colon + 1));
    // Tests for the key, not the content, so an empty file given with --list stays empty.
    if (!options.lists.count(1)) options.lists[1] = "# Canon address list\nobjectclass,cn,cnread,indxid\n";

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must come before any thread starts: new threads inherit the mask, and a signal during
    // startup stays pending for sigwait instead of killing the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (!hostile.empty() && https_port) throw std::runtime_error("--hostile serves HTTP only");

    CanonRemoteUiSimulator simulator(options);
    std::unique_ptr<HostileDeviceFront> front;
    if (hostile.empty()) {
      simulator.start(host, port);
    } else {
      front = std::make_unique<HostileDeviceFront>(hostile, canon_hostile_page, "127.0.0.1",
                                                   simulator.start_on_free_port("127.0.0.1"));
      front->start(host, port);
    }
    if (https_port) simulator.start_https(host, https_port);
    std::cout << "ready http://" << host << ":" << port;
    if (https_port) std::cout << " https://" << host << ":" << https_port;
    std::cout << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    // The front goes first because it was built on the simulator's port.
    if (front) front->stop();
    simulator.stop();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "canon-remote-ui-simulator: " << error.what() << "\n" << USAGE;
    return 2;
  }
}
