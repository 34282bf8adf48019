// The print spooler over CUPS: queues are the scheduler's destinations, a queue's port is its
// device URI, its comment its printer-info and its driver its PPD (make and model).
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>

#include "platform/print_spooler.h"
#include "platform/linux/cups_library.h"
#include "platform/shared_library.h"

namespace quorvan {
namespace {

// libcups, loaded on first use; a missing library fails like an unreachable spooler.
const CupsLibrary& cups() {
  // Translating here lets callers handle PrintSpoolerError alone, whether the library could not be
  // loaded or the scheduler turned a request down.
  try {
    return cups_library();
  } catch (const SharedLibraryError& e) {
    throw PrintSpoolerError(e.what());
  }
}

// driver_of refuses a PPD above this size; read_all uses the same limit to decide when to stop
// reading.
constexpr std::size_t MAX_PPD_BYTES = 8 * 1024 * 1024;
// Type bits that mark a printer class rather than a single queue; parse_queues drops entries with
// either bit unless asked to keep them.
constexpr int IPP_PRINTER_TYPE_CLASSES = CUPS_PRINTER_CLASS | CUPS_PRINTER_IMPLICIT;

struct HttpCloser {
  void operator()(http_t* http) const { cups().httpClose(http); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { cups().ippDelete(ipp); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// Timeout callback for httpSetTimeout. Returning 0 tells CUPS to abandon the connection; a nonzero
// result would make it go on waiting.
int give_up(http_t*, void*) { return 0; }

// Turns a time limit into whole milliseconds for CUPS. The negated test also rejects NaN, which
// compares false with everything. Rounding up keeps a tiny limit from becoming zero, so 0.0004 s
// gives 1 ms, and the cap of 3600 s gives 3600000, well within an int.
int milliseconds(double seconds) {
  if (!(seconds > 0.0)) throw PrintSpoolerError("The print spooler request ran out of time.");
  return static_cast<int>(std::ceil(std::min(seconds, 3600.0) * 1000.0));
}

// The attributes asked of the scheduler for each queue. parse_queues matches these same names, so
// a new branch there needs its name added here, or the scheduler may leave it out.
const char* const QUEUE_ATTRIBUTES[] = {"printer-name",  "printer-info",  "printer-location",
                                        "printer-make-and-model", "device-uri", "printer-type",
                                        "printer-state", "printer-state-reasons", "printer-is-shared",
                                        "printer-is-accepting-jobs", "printer-uri-supported"};

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix. "media-jam-error" ends with "-error"; "media-jam-warning" does not.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// At most MAX_PPD_BYTES + 1 bytes of a file from its start.
std::string read_all(int fd) {
  // The rewind below is needed because cupsGetFd wrote through this same descriptor and left its
  // offset at the end of the data.
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  // The loop runs on while the size is at the limit or under it, so an oversized file comes back
  // longer than MAX_PPD_BYTES and driver_of can tell it from one that just fits.
  while (text.size() <= MAX_PPD_BYTES) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// First value of an attribute as text. A null from CUPS, as for an attribute that is not a string,
// becomes "" because a std::string must not be built from null.
std::string text_of(ipp_attribute_t* attr) {
  const char* value = cups().ippGetString(attr, 0, nullptr);
  return value ? value : "";
}

// Keeps no state between calls except the server name. Each request opens its own connection
// through connect, and the Http and Ipp owners release connection and messages on return or throw.
class CupsPrintSpooler final : public PrintSpooler {
 public:
  explicit CupsPrintSpooler(std::string server) : server_(std::move(server)) {}

  std::vector<SpoolerQueue> queues(double seconds) override {
    Ipp request(cups().ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
    add_requested(request.get(), QUEUE_ATTRIBUTES, std::size(QUEUE_ATTRIBUTES));
    Http http = connect(seconds);
    // cupsDoRequest frees the request it is given, so ownership is released to it; keeping it in
    // the Ipp would free it twice.
    Ipp response(cups().cupsDoRequest(http.get(), request.release(), "/"));
    // A scheduler without any queue answers not-found: that is an empty list, not a refusal.
    if (response && cups().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return {};
    check(response);
    return parse_queues(response.get());
  }

  // Asks for one queue by name and passes keep_classes, so a printer class addressed by its name
  // is returned here although queues() leaves classes out.
  SpoolerQueue queue(std::string_view name, double seconds) override {
    Ipp request = printer_request(IPP_OP_GET_PRINTER_ATTRIBUTES, name);
    add_requested(request.get(), QUEUE_ATTRIBUTES, std::size(QUEUE_ATTRIBUTES));
    Ipp response = exchange(std::move(request), seconds);
    auto found = parse_queues(response.get(), true);
    if (found.size() != 1) throw PrintSpoolerError("The print queue is not installed.");
    return found.front();
  }

  // The response carries nothing of use; a refusal surfaces as the exception thrown by check
  // inside exchange.
  void resume(std::string_view name, double seconds) override {
    exchange(printer_request(IPP_OP_RESUME_PRINTER, name), seconds);
  }

  // Lists up to count unfinished jobs of one queue. The response is a flat run of attributes, so
  // the loops below rebuild one SpoolerJob from each run that carries the job group tag.
  std::vector<SpoolerJob> jobs(std::string_view name, int count, double seconds) override {
    Ipp request = printer_request(IPP_OP_GET_JOBS, name);
    cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    cups().ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", count);
    const char* const wanted[] = {"job-id", "job-state", "job-state-reasons"};
    add_requested(request.get(), wanted, std::size(wanted));
    Ipp response = exchange(std::move(request), seconds);
    std::vector<SpoolerJob> jobs;
    ipp_attribute_t* attr = cups().ippFirstAttribute(response.get());
    while (attr) {
      while (attr && cups().ippGetGroupTag(attr) != IPP_TAG_JOB) attr = cups().ippNextAttribute(response.get());
      // Skipping to the next job group can reach the end of the response, in which case there is
      // no further job to build.
      if (!attr) break;
      SpoolerJob job;
      // Ends at the first attribute outside the job group. Between two neighbouring jobs libcups
      // places a nameless separator with another group tag, which is what keeps their attributes
      // apart.
      for (; attr && cups().ippGetGroupTag(attr) == IPP_TAG_JOB; attr = cups().ippNextAttribute(response.get())) {
        std::string_view attr_name = cups().ippGetName(attr) ? cups().ippGetName(attr) : "";
        if (attr_name == "job-id") {
          job.id = cups().ippGetInteger(attr, 0);
        } else if (attr_name == "job-state") {
          // A job the scheduler stopped (a filter or backend failure) waits for someone to act.
          if (cups().ippGetInteger(attr, 0) == IPP_JSTATE_STOPPED) job.error = true;
        } else if (attr_name == "job-state-reasons") {
          // An attribute can hold several reasons at once, so every value is looked at and one job
          // may end up with both flags set.
          for (int i = 0; i < cups().ippGetCount(attr); ++i) {
            const char* value = cups().ippGetString(attr, i, nullptr);
            std::string_view reason = value ? value : "";
            if (ends_with(reason, "-error")) job.error = true;
            if (reason == "cups-held-for-authentication") job.user_intervention = true;
          }
        }
      }
      // A group without a usable job-id is dropped, since delete_job would have no way to address
      // it.
      if (job.id > 0) jobs.push_back(job);
    }
    return jobs;
  }

  void delete_job(std::string_view name, int job_id, double seconds) override {
    Ipp request = printer_request(IPP_OP_CANCEL_JOB, name);
    cups().ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
    // Asks the scheduler to remove the job's files and history as well, instead of keeping it as a
    // cancelled job.
    cups().ippAddBoolean(request.get(), IPP_TAG_OPERATION, "purge-job", 1);
    exchange(std::move(request), seconds);
  }

  // Fetches the queue's PPD into an anonymous memory file and returns its text in cached_files,
  // from where add_queue can send it back. Version 3 marks a driver whose model is in the
  // scheduler's list and 4 one that is not; add_driver insists on an installed model just for
  // version 3.
  std::optional<SpoolerDriver> driver_of(const SpoolerQueue& queue, double seconds) override {
    SpoolerDriver driver;
    driver.name = queue.driver;
    driver.version = model_installed(queue.driver, seconds) ? 3 : 4;
    Http http = connect(seconds);
    int fd = ::memfd_create("quorvan-ppd", MFD_CLOEXEC);
    if (fd < 0) throw PrintSpoolerError("The queue's driver could not be read.");
    check_name(queue.name);
    // The name goes into the path unescaped, which works because check_name has already refused
    // '/', '?' and '#'. A queue "office" gives "/printers/office.ppd".
    std::string resource = "/printers/" + queue.name + ".ppd";
    http_status_t status = cups().cupsGetFd(http.get(), resource.c_str(), fd);
    std::string text;
    if (status == HTTP_STATUS_OK) text = read_all(fd);
    ::close(fd);
    if (status == HTTP_STATUS_NOT_FOUND) return driver;  // a raw queue: no driver files at all
    if (status != HTTP_STATUS_OK) throw PrintSpoolerError("The queue's driver could not be read.");
    if (text.size() > MAX_PPD_BYTES) throw PrintSpoolerError("The queue's driver is too large.");
    // files_present depends on the PPD header, but the text is kept either way, and add_queue
    // decides by whether cached_files is empty.
    driver.files_present = text.starts_with("*PPD-Adobe:");
    driver.cached_files = std::move(text);
    return driver;
  }

  void add_driver(const SpoolerDriver& driver, double seconds) override {
    // The scheduler keeps each queue's driver with the queue; registering means the model it
    // came from must still be installed.
    if (driver.version == 3 && !model_installed(driver.name, seconds))
      throw PrintSpoolerError("The driver is not installed.");
  }

  void delete_driver(const SpoolerDriver&, double) override {
    // Nothing to remove: the queue's own driver copy went with the queue.
  }

  void delete_queue(std::string_view name, double seconds) override {
    exchange(printer_request(IPP_OP_CUPS_DELETE_PRINTER, name), seconds);
  }

  // Creates the queue, or changes it when the name already exists, since the scheduler has one
  // operation for both. It is set idle and accepting jobs, whatever status the settings carry.
  void add_queue(const SpoolerQueue& settings, const SpoolerDriver& driver, double seconds) override {
    Ipp request = printer_request(IPP_OP_CUPS_ADD_MODIFY_PRINTER, settings.name);
    ipp_t* ipp = request.get();
    cups().ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, settings.port.c_str());
    cups().ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, settings.comment.c_str());
    cups().ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, settings.location.c_str());
    cups().ippAddBoolean(ipp, IPP_TAG_PRINTER, "printer-is-shared", settings.shared ? 1 : 0);
    cups().ippAddInteger(ipp, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    cups().ippAddBoolean(ipp, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    // Without PPD text there is nothing to upload, so the plain request is enough; exchange picks
    // the "/admin/" resource for this operation.
    if (driver.cached_files.empty()) {
      exchange(std::move(request), seconds);
      return;
    }
    int fd = ::memfd_create("quorvan-ppd", MFD_CLOEXEC);
    if (fd < 0) throw PrintSpoolerError("The queue's driver could not be staged.");
    std::size_t written = 0;
    // write may take fewer bytes than offered, so the loop continues from the count reached until
    // the whole PPD is staged.
    while (written < driver.cached_files.size()) {
      ssize_t n = ::write(fd, driver.cached_files.data() + written, driver.cached_files.size() - written);
      if (n <= 0) {
        ::close(fd);
        throw PrintSpoolerError("The queue's driver could not be staged.");
      }
      written += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    Http http = connect(seconds);
    // Sends the PPD from fd right after the IPP attributes; -1 means the response has no file part
    // to store. This path bypasses exchange, so it names "/admin/" itself.
    ipp_t* response = cups().cupsDoIORequest(http.get(), request.release(), "/admin/", fd, -1);
    ::close(fd);
    // The temporary Ipp owns the response, so it is freed even when check throws.
    check(Ipp(response));
  }

 private:
  // Opens a connection to the configured server, or to the CUPS default when server_ is empty. The
  // limit applies to connecting and then, through httpSetTimeout, to each wait on the open
  // connection.
  Http connect(double seconds) {
    int msec = milliseconds(seconds);
    const char* host = server_.empty() ? cups().cupsServer() : server_.c_str();
    http_t* http =
        cups().httpConnect2(host, cups().ippPort(), nullptr, AF_UNSPEC, cups().cupsEncryption(), 1, msec, nullptr);
    if (!http) throw PrintSpoolerError("The print spooler is not reachable.");
    cups().httpSetTimeout(http, msec / 1000.0, give_up, nullptr);
    return Http(http);
  }

  // Queue names the scheduler accepts: 1-127 bytes of printable ASCII without / # ? or quotes.
  static void check_name(std::string_view name) {
    bool valid = !name.empty() && name.size() <= 127;
    // Reading bytes as unsigned puts those of 0x80 and above past '~', so UTF-8 names are refused,
    // as are spaces and control characters. "Office_1" passes; "Office 1" does not.
    for (unsigned char c : name)
      if (c <= ' ' || c > '~' || c == '/' || c == '#' || c == '?' || c == '\\' || c == '\'' || c == '"') valid = false;
    if (!valid) throw PrintSpoolerError("The print queue name is not valid.");
  }

  // Starts a request aimed at one queue; callers append their own attributes afterwards. The name
  // is checked before anything is built, so each operation using this helper refuses a bad name
  // without contacting the scheduler.
  static Ipp printer_request(ipp_op_t operation, std::string_view name) {
    check_name(name);
    Ipp request(cups().ippNewRequest(operation));
    char uri[HTTP_MAX_URI];
    cups().httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups().ippPort(),
                            "/printers/%s", std::string(name).c_str());
    cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    cups().ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                        cups().cupsUser());
    return request;
  }

  static void add_requested(ipp_t* request, const char* const* names, std::size_t count) {
    cups().ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                         static_cast<int>(count), nullptr, names);
  }

  // Successful statuses run up to IPP_STATUS_OK_CONFLICTING, so anything above is a refusal.
  // cupsLastError describes the latest request on this thread, so this must run before another
  // request is made.
  static void check(const Ipp& response) {
    if (!response || cups().cupsLastError() > IPP_STATUS_OK_CONFLICTING)
      throw PrintSpoolerError("The print spooler refused the request.");
  }

  // Takes over the request, sends it on a fresh connection and returns a checked response. The
  // operation is read before release, since the request no longer exists after sending.
  Ipp exchange(Ipp request, double seconds) {
    Http http = connect(seconds);
    const char* resource = "/";
    ipp_op_t operation = cups().ippGetOperation(request.get());
    // Operations that change a queue go to "/admin/", the resource for which the scheduler applies
    // its administrative access rules; others use "/".
    if (operation == IPP_OP_CUPS_ADD_MODIFY_PRINTER || operation == IPP_OP_CUPS_DELETE_PRINTER) resource = "/admin/";
    else if (operation == IPP_OP_RESUME_PRINTER) resource = "/admin/";
    Ipp response(cups().cupsDoRequest(http.get(), request.release(), resource));
    check(response);
    return response;
  }

  // Walks the scheduler's model list and reports whether one entry matches the given name. A
  // failed listing throws instead of returning false, so that a missing answer is not taken for a
  // missing driver.
  bool model_installed(const std::string& make_and_model, double seconds) {
    if (make_and_model.empty()) return false;
    Ipp request(cups().ippNewRequest(IPP_OP_CUPS_GET_PPDS));
    // The scheduler reads a make-and-model filter as a pattern, so the whole list is compared here.
    const char* const wanted[] = {"ppd-make", "ppd-make-and-model"};
    add_requested(request.get(), wanted, std::size(wanted));
    Http http = connect(seconds);
    Ipp response(cups().cupsDoRequest(http.get(), request.release(), "/"));
    if (!response) throw PrintSpoolerError("The installed drivers could not be listed.");
    if (cups().cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return false;
    if (cups().cupsLastError() > IPP_STATUS_OK_CONFLICTING)
      throw PrintSpoolerError("The installed drivers could not be listed.");
    // A queue reports its driver's nickname; the model list puts the maker before a nickname
    // that does not already start with it.
    std::string make, listed;
    // With make "Acme" and listed "Acme Laser 5", both "Acme Laser 5" and "Laser 5" match. An
    // empty make rules out the second form, which would otherwise compare against a name with a
    // leading space.
    auto matches = [&] { return listed == make_and_model || (!make.empty() && listed == make + " " + make_and_model); };
    for (ipp_attribute_t* attr = cups().ippFirstAttribute(response.get()); attr;
         attr = cups().ippNextAttribute(response.get())) {
      std::string_view name = cups().ippGetName(attr) ? cups().ippGetName(attr) : "";
      if (name.empty()) {  // the end of one model's group
        if (matches()) return true;
        // Both values are reset so that a model lacking one of them does not inherit it from the
        // model before.
        make.clear();
        listed.clear();
      } else if (name == "ppd-make") {
        make = text_of(attr);
      } else if (name == "ppd-make-and-model") {
        listed = text_of(attr);
      }
    }
    // No separator follows the last model, so its values are still waiting to be compared when the
    // loop ends.
    if (matches()) return true;
    return false;
  }

  // Builds one SpoolerQueue from each run of attributes in the printer group, with the same skip
  // and collect loops as jobs(). Attributes may come in any order, so whatever depends on several
  // of them is worked out after the run ends.
  static std::vector<SpoolerQueue> parse_queues(ipp_t* response, bool keep_classes = false) {
    std::vector<SpoolerQueue> queues;
    ipp_attribute_t* attr = cups().ippFirstAttribute(response);
    while (attr) {
      while (attr && cups().ippGetGroupTag(attr) != IPP_TAG_PRINTER) attr = cups().ippNextAttribute(response);
      if (!attr) break;
      SpoolerQueue queue;
      int type = 0;
      // These starting values apply when the scheduler omits an attribute: the queue then counts
      // as neither paused nor unavailable.
      int state = IPP_PSTATE_IDLE;
      bool accepting = true;
      std::string uri;
      for (; attr && cups().ippGetGroupTag(attr) == IPP_TAG_PRINTER; attr = cups().ippNextAttribute(response)) {
        std::string_view name = cups().ippGetName(attr) ? cups().ippGetName(attr) : "";
        if (name == "printer-name") queue.name = text_of(attr);
        else if (name == "printer-info") queue.comment = text_of(attr);
        else if (name == "printer-location") queue.location = text_of(attr);
        else if (name == "printer-make-and-model") queue.driver = text_of(attr);
        else if (name == "device-uri") queue.port = text_of(attr);
        else if (name == "printer-uri-supported") uri = text_of(attr);
        else if (name == "printer-type") type = cups().ippGetInteger(attr, 0);
        else if (name == "printer-state") state = cups().ippGetInteger(attr, 0);
        else if (name == "printer-is-shared") queue.shared = cups().ippGetBoolean(attr, 0) != 0;
        else if (name == "printer-is-accepting-jobs") accepting = cups().ippGetBoolean(attr, 0) != 0;
        else if (name == "printer-state-reasons") {
          for (int i = 0; i < cups().ippGetCount(attr); ++i) {
            const char* value = cups().ippGetString(attr, i, nullptr);
            std::string_view reason = value ? value : "";
            if (ends_with(reason, "-error")) queue.status.error = true;
            if (reason == "offline-report" || reason == "offline") queue.status.offline = true;
          }
        }
      }
      queue.status.paused = state == IPP_PSTATE_STOPPED;
      queue.status.not_available = !accepting;
      if (type & CUPS_PRINTER_REMOTE) {
        char scheme[32], user[256], host[256], resource[1024];
        int port = 0;
        if (cups().httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user,
                                   host, sizeof host, &port, resource, sizeof resource) >= HTTP_URI_STATUS_OK)
          queue.server = host;
        if (queue.server.empty()) queue.server = "remote";
      }
      if (!queue.name.empty() && (keep_classes || !(type & IPP_PRINTER_TYPE_CLASSES))) queues.push_back(std::move(queue));
    }
    return queues;
  }

  std::string server_;
};

}  // namespace

// Stores the server name without connecting, so an unreachable scheduler shows up at the first
// request rather than here.
std::unique_ptr<PrintSpooler> create_print_spooler(const std::string& server) {
  return std::make_unique<CupsPrintSpooler>(server);
}

}  // namespace quorvan
