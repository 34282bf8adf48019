// A Pantum CM230 simulator: the INFO status page and English language file that the health
// reader reads, and the web address book of scan-to-SMB destinations (see
// pantum_address_book_simulator.h). Run `pantum-simulator --help` for the options.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pantum_address_book_simulator.h"

namespace {

// The --hostile help comes from HOSTILE_SWITCH_HELP, spliced between two raw literals, so its
// wording is kept in one shared place and not copied here.
const std::string USAGE = R"(usage: pantum-simulator [options]

Serves a Pantum CM230 like a device: the status page and language file, and the SMB
address book (page /shtml/omWifiScanDB.shtml?SMBINFO, writes to /SetProperties.cgi).

  --listen ADDRESS         address to listen on (default 127.0.0.1)
  --port N                 port (default 8080)
  --model NAME             product name on the status page (default CM230ADN)
  --toner C,M,Y,K          toner percentages (default 80,70,60,50)
  --status CODES           comma-separated status codes (default 0x00000000)
  --language FILE          language file to serve instead of the built-in table
  --admin-user NAME        administrator user name (default admin)
  --admin-password TEXT    administrator password (default admin)
  --entry NAME:ADDR:PATH:USER:PASSWORD
                           an existing address-book entry (repeatable)
  --fill N                 add N numbered entries to the address book
  --capacity N             address-book limit (default 60)
Faults:
  --refusal-status N       status for a wrong administrator (default 401)
  --single-quoted-answers  save answers {'Result': 0}
  --refuse-saves           every save answers Result 1
  --save-status N          status of save answers (default 200)
  --readback-changes-case  stores the share path in upper case
  --ignore-saves           acknowledges saves without storing them
  --oversized-page         address-book page larger than 1 MiB
  --no-address-book        page without the address book
  --broken-base64          address book that is not valid Base64
  --page-status N          status of the address-book page (default 200)
  --page-redirect URL      the address-book page answers 302 to URL
  --delay SECONDS          wait before every address-book answer
)" + std::string(quorvan::sim::HOSTILE_SWITCH_HELP) + R"(  --help                   this text
)";

// Cuts text at each separator. An empty field in the middle is kept, so "a::c" gives "a", "" and
// "c", but getline yields nothing after a final separator, so "a:b:" gives two parts and an empty
// text gives none. Callers check the number of parts before they index them.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Served unless --language names a file. Each row pairs a display text with a status code; the
// default --status of 0x00000000 is the Ready row, so the two defaults fit together.
const char* DEFAULT_LANGUAGE =
    "var langData = [\n"
    "  ['Ready', 0x00000000],\n"
    "  ['Sleeping', 0x00000001],\n"
    "  ['Printing', 0x10000001],\n"
    "  ['Toner low', 0x1000A001],\n"
    "  ['Paper jam', 0x20000003],\n"
    "  ['Out of paper', 0x2000B002],\n"
    "  ['Cover open', 0x30000004],\n"
    "];\n";

// A signal handler receives nothing but the signal number, so stop() reaches the simulator through
// this pointer. It stays null in hostile mode, where main waits for the signals itself.
quorvan::sim::PantumAddressBookSimulator* running = nullptr;

void stop(int) {
  if (running) running->stop();
}

}  // namespace

// Exit status 2 means a bad option or an unreadable language file, 1 means the address could not
// be served, and 0 follows --help or an orderly stop.
int main(int argc, char** argv) {
  using quorvan::sim::PantumAddressBookSimulator;
  std::string listen = "127.0.0.1", model = "CM230ADN", status = "0x00000000", language_path;
  int port = 8080;
  std::vector<std::string> toner = {"80", "70", "60", "50"};
  quorvan::sim::PantumSimulatorOptions options;
  std::vector<quorvan::sim::HostileSwitch> hostile;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& flag = args[i];
      // Takes the argument after the flag and moves i onto it, so the loop's own ++i then steps to
      // the next flag. With "--port 9000 --model X", i goes from --port to 9000 here and to
      // --model in the loop. flag stays bound to the option's name, which the message for a
      // missing value needs.
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::invalid_argument(flag + " needs a value");
        return args[++i];
      };
      if (flag == "--help") {
        std::cout << USAGE;
        return 0;
      } else if (flag == "--listen") listen = value();
      else if (flag == "--port") port = std::stoi(value());
      else if (flag == "--model") model = value();
      else if (flag == "--toner") toner = split(value(), ',');
      else if (flag == "--status") status = value();
      else if (flag == "--language") language_path = value();
      else if (flag == "--admin-user") options.admin_user = value();
      else if (flag == "--admin-password") options.admin_password = value();
      else if (flag == "--entry") {
        auto parts = split(value(), ':');
        // Exactly five parts are required because they are indexed 0 to 4 below; a colon inside a
        // field would make a sixth part and is refused here.
        if (parts.size() != 5) throw std::invalid_argument("--entry needs NAME:ADDR:PATH:USER:PASSWORD");
        quorvan::sim::PantumEntry entry;
        entry.name = parts[0];
        entry.addr = parts[1];
        entry.path = parts[2];
        entry.user = parts[3];
        entry.pswd = parts[4];
        options.entries.push_back(entry);
      } else if (flag == "--fill") {
        int count = std::stoi(value());
        // The number in the name is the current size of the list, so it goes on from entries added
        // earlier: after two --entry options, --fill 3 adds Entry2, Entry3 and Entry4. A count of
        // zero or less adds nothing.
        for (int n = 0; n < count; ++n) {
          quorvan::sim::PantumEntry entry;
          entry.name = "Entry" + std::to_string(options.entries.size());
          entry.addr = "192.168.77.200";
          entry.path = "/Share";
          entry.user = "scan";
          entry.pswd = "secret";
          options.entries.push_back(entry);
        }
      } else if (flag == "--capacity") options.capacity = static_cast<std::size_t>(std::stoul(value()));
      else if (flag == "--refusal-status") options.faults.refusal_status = std::stoi(value());
      else if (flag == "--single-quoted-answers") options.faults.single_quoted_answers = true;
      else if (flag == "--refuse-saves") options.faults.refuse_saves = true;
      else if (flag == "--save-status") options.faults.save_status = std::stoi(value());
      else if (flag == "--readback-changes-case") options.faults.readback_changes_case = true;
      else if (flag == "--ignore-saves") options.faults.ignore_saves = true;
      else if (flag == "--oversized-page") options.faults.oversized_page = true;
      else if (flag == "--no-address-book") options.faults.no_address_book = true;
      else if (flag == "--broken-base64") options.faults.broken_base64 = true;
      else if (flag == "--page-status") options.faults.page_status = std::stoi(value());
      else if (flag == "--page-redirect") options.faults.page_redirect = value();
      else if (flag == "--delay") options.faults.answer_delay_seconds = std::stod(value());
      else if (flag == "--hostile") hostile.push_back(quorvan::sim::parse_hostile_switch(value()));
      else throw std::invalid_argument("unknown option " + flag);
    }
  } catch (const std::exception& error) {
    // Also reached when std::stoi, std::stoul or std::stod throws, so "--port abc" ends here with
    // status 2 instead of terminating the program.
    std::cerr << error.what() << "\n";
    return 2;
  }
  // The status page reads toner[0] to toner[3], so a list such as "80,70,60" must stop here.
  if (toner.size() != 4) {
    std::cerr << "--toner needs four values: cyan,magenta,yellow,black\n";
    return 2;
  }
  std::string language = DEFAULT_LANGUAGE;
  if (!language_path.empty()) {
    // Binary mode keeps the bytes of the file as they are, line ends included, so what is served
    // equals what is on disk.
    std::ifstream file(language_path, std::ios::binary);
    if (!file) {
      std::cerr << "cannot read " << language_path << "\n";
      return 2;
    }
    language.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  PantumAddressBookSimulator simulator(options);
  // The status page and the language file are added to the simulator's own server, so one port
  // answers them along with the address book. Both routes are registered before listening starts
  // in either mode.
  httplib::Server& server = simulator.server();
  // The handlers capture main's locals by reference. Those locals are declared before the
  // simulator and so are destroyed after it.
  server.Get("/shtml/omDB.shtml", [&](const httplib::Request& request, httplib::Response& response) {
    // The route matches the path alone, so the query is checked here: omDB.shtml?INFO gets the
    // page and a plain omDB.shtml gets 404.
    if (request.target.find("?INFO") == std::string::npos) {
      response.status = 404;
      return;
    }
    std::string page = "<script>\nvar SN = {DATA:{}};\n";
    // Appends one script assignment per value, in the form SN.DATA.name = new OM('...'), with the
    // value passed through base64(). The page is therefore plain text around encoded values.
    auto field = [&](const char* name, const std::string& value) {
      page += "SN.DATA." + std::string(name) + " = new OM('" + PantumAddressBookSimulator::base64(value) + "');\n";
    };
    field("omProductName", model);
    // The order follows --toner C,M,Y,K: cyan goes to the Blue field, magenta to Red, and black to
    // the field without a colour. With the defaults, Blue is 80, Red 70, Yellow 60 and
    // omTonerRemain 50.
    field("omTonerRemainBlue", toner[0]);
    field("omTonerRemainRed", toner[1]);
    field("omTonerRemainYellow", toner[2]);
    field("omTonerRemain", toner[3]);
    field("omPrinterStatus", status);
    page += "</script>\n";
    response.set_content(page, "text/html; charset=utf-8");
  });
  server.Get("/Data/en-US_lang.dat", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(language, "text/plain; charset=utf-8");
  });
  if (!hostile.empty()) {
    // The front takes the address; the simulator listens behind it on a free loopback port.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before a thread is started, because new threads inherit the mask. Otherwise a signal
    // could be delivered to a server thread with its default action and end the process before
    // sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
      // The simulator starts first because the front needs its port number.
      int backend = simulator.start_on_free_port("127.0.0.1");
      quorvan::sim::HostileDeviceFront front(hostile, quorvan::sim::pantum_hostile_page, "127.0.0.1", backend);
      front.start(listen, port);
      std::cout << "pantum-simulator listening on " << listen << ":" << port << " (hostile)" << std::endl;
      int signal = 0;
      sigwait(&signals, &signal);
      // Stopped in the reverse order of starting, so the front is not left forwarding to a
      // simulator that has gone.
      front.stop();
      simulator.stop();
      return 0;
    } catch (const std::exception& error) {
      std::cerr << error.what() << "\n";
      return 1;
    }
  }
  // Set before the handlers are installed, so a signal that arrives at once already finds the
  // simulator.
  running = &simulator;
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  // Binding is separate from accepting, so the line below is printed only when the port is really
  // held. std::endl flushes it, which matters to a script that waits for that line on a pipe.
  if (!server.bind_to_port(listen, port)) {
    std::cerr << "cannot listen on " << listen << ":" << port << "\n";
    return 1;
  }
  std::cout << "pantum-simulator listening on " << listen << ":" << port << std::endl;
  server.listen_after_bind();
  return 0;
}
