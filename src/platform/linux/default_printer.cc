// The user's default printer over CUPS: the destination marked default after the user's own
// lpoptions; setting it writes the user's lpoptions, as lpoptions -d does.
#include "platform/default_printer.h"

#include <cmath>
#include <memory>

#include "platform/linux/cups_library.h"
#include "platform/shared_library.h"

namespace quorvan {
namespace {

// libcups, loaded on first use; a missing library fails like an unreachable spooler.
const CupsLibrary& cups() {
  try {
    return cups_library();
  } catch (const SharedLibraryError& e) {
    throw DefaultPrinterError(e.what());
  }
}

struct HttpCloser {
  void operator()(http_t* http) const { cups().httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;

// Returning 0 makes CUPS abandon a connection that timed out rather than keep waiting.
int give_up(http_t*, void*) { return 0; }

Http connect(double seconds) {
  // The negated test also refuses NaN. Rounding up keeps a small positive limit from becoming 0
  // ms, and the one-hour cap keeps the value within an int.
  if (!(seconds > 0.0)) throw DefaultPrinterError("The default printer request ran out of time.");
  int msec = static_cast<int>(std::ceil(std::min(seconds, 3600.0) * 1000.0));
  http_t* http = cups().httpConnect2(cups().cupsServer(), cups().ippPort(), nullptr, AF_UNSPEC,
                                     cups().cupsEncryption(), 1, msec, nullptr);
  if (!http) throw DefaultPrinterError("The print spooler is not reachable.");
  cups().httpSetTimeout(http, msec / 1000.0, give_up, nullptr);
  return Http(http);
}

// Owns the array that cupsGetDests2 allocates; count must stay with it because cupsFreeDests needs
// both.
struct Dests {
  int count = 0;
  cups_dest_t* dests = nullptr;
  ~Dests() { cups().cupsFreeDests(count, dests); }
};

}  // namespace

std::string current_default_printer(double seconds) {
  Http http = connect(seconds);
  Dests list;
  list.count = cups().cupsGetDests2(http.get(), &list.dests);
  // A count of zero can mean failure or simply no printers. The last error tells them apart, and
  // not-found counts as no printers, giving "".
  if (list.count == 0 && cups().cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE &&
      cups().cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
    throw DefaultPrinterError("The print spooler did not list its printers.");
  // Entries with an instance, such as "office/draft", are option sets of a printer and are passed
  // over.
  for (int i = 0; i < list.count; ++i)
    if (list.dests[i].is_default && !list.dests[i].instance) return list.dests[i].name;
  return "";
}

void set_current_default_printer(std::string_view name, double seconds) {
  Http http = connect(seconds);
  Dests list;
  list.count = cups().cupsGetDests2(http.get(), &list.dests);
  std::string wanted(name);
  if (!cups().cupsGetDest(wanted.c_str(), nullptr, list.count, list.dests))
    throw DefaultPrinterError("The printer is not known to the print spooler.");
  // The whole list is saved, so each flag is rewritten; this clears the previous default as well
  // as setting the new one.
  for (int i = 0; i < list.count; ++i)
    list.dests[i].is_default = !list.dests[i].instance && wanted == list.dests[i].name;
  if (cups().cupsSetDests2(http.get(), list.count, list.dests) != 0)
    throw DefaultPrinterError("The default printer could not be saved.");
}

}  // namespace quorvan
