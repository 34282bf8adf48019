// Standalone Ricoh Web Image Monitor simulator: point the product at --host:--port.

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ricoh_wim_simulator.h"

namespace {

// Two switches of RicohFaults have no option here: confirm_answers_14 and login_redirect_elsewhere
// can be set only by code that uses the simulator in-process.
const std::string USAGE = R"(usage: ricoh-wim-simulator [options]

Serves a Ricoh Web Image Monitor like a device: log-in, address book with its wizard,
Address Book Maintenance with backup download and restore upload.

  --host ADDRESS           address to listen on (default 127.0.0.1)
  --port N                 port (default 80)
  --admin-user NAME        administrator user name (default admin)
  --admin-password TEXT    administrator password (default empty)
  --entry INDEX:NAME:PATH:USER
                           an existing address-book entry (repeatable)
  --backup-bytes N         size of the address-book backup (default 8192)
Faults:
  --delay SECONDS          wait before every answer
  --oversized-pages        address list larger than 1 MiB
  --user-limit             address list reports the Web Image Monitor user limit
  --reject-step STEP       BASE, FOLDER or CONFIRM answers [15]
  --readback-mismatch      the read-back page shows another folder path
  --no-entry-index-input   the wizard page lacks entryIndexIn
  --unreadable-entry-list  the entry list is not an array literal
  --no-backup-control      maintenance page without DownloadFile and mainform
  --html-backup            backup download answers an HTML login page
  --backup-lies-length     backup Content-Length larger than the bytes sent
  --backup-too-large       backup Content-Length 33554433
  --backup-endless         backup body that never ends
  --backup-trickle         backup body one byte every 50 ms
  --restore-status-idle    upload status without uploadExec
  --restore-fails          upload answer "Failed to restore the address book."
)" + std::string(quorvan::sim::HOSTILE_SWITCH_HELP) + R"(  --help                   this text
)";

// Gives the signal handler its way to the simulator. It is set only for plain serving;
// serve_hostile collects the signals with sigwait and leaves it null.
quorvan::sim::RicohWimSimulator* running = nullptr;

// stop() makes the blocking listen() in main return. No background thread was started in that
// mode, so the join inside stop() is skipped.
void on_signal(int) {
  if (running) running->stop();
}

// Serves host:port through a hostile front, the simulator behind it on a free loopback port,
// until SIGINT or SIGTERM.
int serve_hostile(quorvan::sim::RicohWimSimulator& simulator, const std::vector<quorvan::sim::HostileSwitch>& hostile,
                  const std::string& host, int port) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask must be in place before the simulator and the front start their threads, which
  // inherit it. The two signals then stay pending until sigwait below takes one.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    // The backend comes first because the front is constructed with its port. A failed start of
    // either one throws and ends in the catch below with status 1.
    int backend = simulator.start_on_free_port("127.0.0.1");
    quorvan::sim::HostileDeviceFront front(hostile, quorvan::sim::ricoh_hostile_page, "127.0.0.1", backend);
    front.start(host, port);
    std::cerr << "ricoh-wim-simulator: listening on http://" << host << ":" << port << " (hostile)\n";
    int signal = 0;
    sigwait(&signals, &signal);
    // The front goes first, so no new request is passed on to a simulator that is shutting down.
    front.stop();
    simulator.stop();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "ricoh-wim-simulator: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

// Returns 2 for a bad command line, 1 when the address cannot be served, and 0 after --help or an
// orderly stop.
int main(int argc, char** argv) {
  quorvan::sim::RicohSimulatorOptions options;
  std::string host = "127.0.0.1";
  int port = 80;
  std::vector<quorvan::sim::HostileSwitch> hostile;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Returns the argument after the option and leaves i on it, so the loop's ++i goes on to the
      // next option. The reference a was bound before i moved and still names the option in the
      // error text.
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      auto& f = options.faults;
      if (a == "--help" || a == "-h") {
        std::cout << USAGE;
        return 0;
      } else if (a == "--host") {
        host = value();
      } else if (a == "--port") {
        port = std::stoi(value());
      } else if (a == "--admin-user") {
        options.admin_user = value();
      } else if (a == "--admin-password") {
        options.admin_password = value();
      } else if (a == "--entry") {
        std::string fault_text = value();
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Cuts at the first three colons only, so the user part may hold colons itself:
        // "00001:Anna:/Scan:dom:joe" becomes 00001, Anna, /Scan and dom:joe. The name and the path
        // cannot contain one.
        for (std::size_t colon; (colon = fault_text.find(':', start)) != std::string::npos && parts.size() < 3; start = colon + 1)
          parts.push_back(fault_text.substr(start, colon - start));
        // The rest of the text is the user, and it may be empty: "00001:Anna:/Scan:" still gives
        // four parts.
        parts.push_back(fault_text.substr(start));
        // Five characters is also the index length that the wizard's BASE step demands, so preset
        // and added entries have keys of the same shape.
        if (parts.size() != 4 || parts[0].size() != 5) throw std::invalid_argument("--entry needs INDEX:NAME:PATH:USER");
        // The option carries no password, so a preset entry starts with an empty one.
        options.entries.push_back({parts[0], parts[1], parts[2], parts[3], ""});
      } else if (a == "--backup-bytes") {
        options.backup_bytes = std::stoul(value());
      } else if (a == "--delay") {
        f.answer_delay_seconds = std::stod(value());
      } else if (a == "--reject-step") {
        f.reject_step = value();
      } else if (a == "--oversized-pages") {
        f.oversized_pages = true;
      } else if (a == "--user-limit") {
        f.user_limit = true;
      } else if (a == "--readback-mismatch") {
        f.readback_mismatch = true;
      } else if (a == "--no-entry-index-input") {
        f.no_entry_index_input = true;
      } else if (a == "--unreadable-entry-list") {
        f.unreadable_entry_list = true;
      } else if (a == "--no-backup-control") {
        f.no_backup_control = true;
      } else if (a == "--html-backup") {
        f.html_backup = true;
      } else if (a == "--backup-lies-length") {
        f.backup_lies_length = true;
      } else if (a == "--backup-too-large") {
        f.backup_too_large = true;
      } else if (a == "--backup-endless") {
        f.backup_endless = true;
      } else if (a == "--backup-trickle") {
        f.backup_trickle = true;
      } else if (a == "--restore-status-idle") {
        f.restore_status_idle = true;
      } else if (a == "--restore-fails") {
        f.restore_fails = true;
      } else if (a == "--hostile") {
        hostile.push_back(quorvan::sim::parse_hostile_switch(value()));
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
  } catch (const std::exception& error) {
    // Covers the exceptions of the std::sto... conversions as well as the ones thrown above. The
    // usage text goes to standard error here and to standard output for --help.
    std::cerr << "ricoh-wim-simulator: " << error.what() << "\n" << USAGE;
    return 2;
  }
  quorvan::sim::RicohWimSimulator simulator(options);
  // Decided before the handlers below are installed, because hostile mode blocks the same signals
  // and waits for them itself.
  if (!hostile.empty()) return serve_hostile(simulator, hostile, host, port);
  // The pointer is set before the handlers that read it are installed.
  running = &simulator;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cerr << "ricoh-wim-simulator: listening on http://" << host << ":" << port << "\n";
  // Blocks until on_signal stops the server; a port that cannot be bound makes it return false
  // right away.
  if (!simulator.listen(host, port)) {
    std::cerr << "ricoh-wim-simulator: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  return 0;
}
