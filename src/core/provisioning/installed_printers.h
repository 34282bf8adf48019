#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/provisioning/managed_queues.h"
#include "platform/print_spooler.h"

namespace quorvan {

// A printer queue of this computer as the support tools show it; texts are empty when the
// spooler has none.
struct InstalledPrinter {
  std::string name;
  std::string driver;
  std::string port;
  std::string location;
  // The name the program gave a queue it created (empty for any other queue).
  std::string display_name = "";

  // The name people read: the program's name for its own queue, else the queue name.
  const std::string& shown_name() const { return display_name.empty() ? name : display_name; }

  bool operator==(const InstalledPrinter&) const = default;
};

inline constexpr std::string_view APP_PRINTER_COMMENT = "Quorvan AI Deskwright";

// Whether a queue is one this program created: its comment is the program's marker, or its port
// and name are the ones the provisioning gives a TCP/IP or IPP Everywhere queue for one address.
bool is_app_printer(const SpoolerQueue& queue);

// Whether the program may change, repair or delete a queue: only one that carries the marker the
// program sets on every queue it creates. A queue that merely looks like the program's by name and
// port, or that another queue replaced under a recorded name, does not.
bool is_managed_queue(const SpoolerQueue& queue);

// The queues of this computer sorted by case-folded name: only the program's own with
// `managed_only`, otherwise every local queue (connections to other servers are left out). The
// program's own queues carry the name it gave them from `record` (default: the shared record).
// A record entry names a queue only while that queue is the program's own.
// Throws PrintSpoolerError when the spooler cannot be asked.
std::vector<InstalledPrinter> list_installed_printers(bool managed_only = true);
std::vector<InstalledPrinter> list_installed_printers(PrintSpooler& spooler, bool managed_only, double seconds,
                                                      const ManagedQueues& record = {});

// The network address of a queue's printer taken from its port, or "" when the port names none.
// Never contacts the printer.
std::string printer_address(const InstalledPrinter& printer);

}  // namespace quorvan
