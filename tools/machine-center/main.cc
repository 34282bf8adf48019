// Reference machine center: an HTTPS server that speaks the machine-center API the way the
// client expects it, for tests, the demo and people trying the product. Run with --help.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core/strict_json.h"
#include "reference_server.h"
#include "reference_state.h"
#include "test_certificates.h"

namespace {

// The fault names listed here are matched as plain strings in reference_server.cc, and the option
// loop passes them on unchecked, so a misspelt name is accepted and has no effect. Keep this list
// and the defaults in step with the code by hand.
constexpr const char* HELP = R"(Usage: machine-center [options]

A reference machine center for tests and demonstrations. It answers setup codes with a bootstrap
(machine profile, counter token, address book to download), stores address-book uploads as
numbered versions, lists, serves and activates them, and records counter readings, setup results
and printer-address updates (their bearer token checked). Everything it knows lives in
--state-dir (state.json and books/); nothing leaves this machine.

Options:
  --listen ADDRESS:PORT  address to listen on (default 127.0.0.1:8443; port 0 picks a free one)
  --state-dir DIR        where the state is kept (default ./machine-center-state)
  --seed FILE            add the machines of a JSON seed file (repeatable):
                           {"machines": [{"code": "123456", "machine_code": "M-01",
                             "customer_name": "...", "machine_model": "...", "vendor": "Ricoh",
                             "printer_id": 7, "counter_token": "...", "expires_at": "2030-01-01T00:00:00Z",
                             "faults": [], "address_book": {"filename": "book.csv",
                             "content": "..." | "generated_size": 1048576}}]}
                         ("address_book" may also be a list: several versions, the last active)
  --seed-code CODE       add a demo machine answering the setup code CODE
  --tls-dir DIR          where a fresh test CA and server certificate are generated
                         (default <state-dir>/tls); clients trust <tls-dir>/ca.pem
  --cert FILE --key FILE use this server certificate and key instead of generating them
  --server-name NAME     extra name for the generated certificate (repeatable; the listen
                         address and "localhost" are always included)
  --fault NAME           apply a fault switch to every request (repeatable): status:NNN,
                         redirect, server_error, malformed, repeated_keys, wrong_type,
                         empty_body, whitespace_body, oversized, oversized_chunked,
                         slow_body:MS, lying_size, wrong_digest, corrupt_body, foreign_url,
                         absolute_url, and the hostile deep_json, endless_chunked, gzip_bomb,
                         huge_header and hang. A machine's "faults" list applies them to its requests only;
                         NAME@ENDPOINT limits one to bootstrap, upload, versions, download, restore,
                         counters, setup-results or ip-address.
  --help                 show this text

Once listening it prints one line: "ready https://ADDRESS:PORT ca=FILE". SIGINT or SIGTERM stops it.
)";

// Status 2 marks an unusable command line; failures after parsing end with 1, so a calling script
// can tell the two apart.
int usage_error(const std::string& message) {
  std::cerr << "machine-center: " << message << "\n(see machine-center --help)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvan;
  using namespace quorvan::machine_center;
  std::string listen = "127.0.0.1:8443";
  std::filesystem::path state_dir = "machine-center-state";
  // Stays empty unless --tls-dir is given. The fallback below state_dir is worked out after
  // parsing, so the order of the two options does not matter.
  std::filesystem::path tls_dir;
  std::string cert, key;
  std::vector<std::string> seeds, codes, names, faults;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Tested before the value check, because help is the one option without a value. It returns
    // before any state or certificate is made.
    if (option == "--help" || option == "-h") {
      std::cout << HELP;
      return 0;
    }
    if (i + 1 >= argc) return usage_error("missing value for " + option);
    // Moves i past the value, so the next round starts at an option. Whatever follows is taken as
    // the value: in "--listen --help" the address becomes "--help".
    std::string value = argv[++i];
    if (option == "--listen") listen = value;
    else if (option == "--state-dir") state_dir = value;
    else if (option == "--seed") seeds.push_back(value);
    else if (option == "--seed-code") codes.push_back(value);
    else if (option == "--tls-dir") tls_dir = value;
    else if (option == "--cert") cert = value;
    else if (option == "--key") key = value;
    else if (option == "--server-name") names.push_back(value);
    else if (option == "--fault") faults.push_back(value);
    else return usage_error("unknown option " + option);
  }
  if (cert.empty() != key.empty()) return usage_error("--cert and --key go together");
  // The last colon splits address and port, since an IPv6 address has colons of its own:
  // "[::1]:8443" gives "[::1]" and "8443", and the brackets are then stripped to leave "::1" for
  // binding and for the certificate.
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage_error("--listen needs ADDRESS:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    return usage_error("bad port in --listen");
  }

  // Signals are taken by one thread with sigwait, so the server threads never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must come before any thread is started, since new threads inherit the mask. A thread with
  // these signals unblocked could take one and end the process by the default action.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    // Declared before the server and so destroyed after it; the route handlers keep a reference to
    // it.
    ReferenceState state(state_dir);
    for (const std::string& seed : seeds) state.seed(read_strict_json(read_file_capped(seed, 64 * 1024 * 1024)));
    for (const std::string& code : codes) state.seed_demo_machine(code);

    std::string ca_file;
    if (cert.empty()) {
      // The name clients connect to has to be in the certificate, or their host name check fails.
      names.insert(names.begin(), {host, "localhost"});
      TestCertificateFiles files = generate_test_certificates(tls_dir.empty() ? state_dir / "tls" : tls_dir, names);
      cert = files.server_certificate;
      key = files.server_key;
      ca_file = files.ca_certificate;
    }
    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) {
      std::cerr << "machine-center: the certificate or key cannot be used\n";
      return 1;
    }
    install_routes(server, state, faults);
    // Binding is kept apart from listening so that a port picked by the system is known in time
    // for the ready line.
    if (port == 0) {
      port = server.bind_to_any_port(host);
      if (port < 0) throw std::runtime_error("cannot listen on " + host);
    } else if (!server.bind_to_port(host, port)) {
      throw std::runtime_error("cannot listen on " + listen);
    }
    std::thread stopper([&server, stop_signals] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      // Makes listen_after_bind return in the main thread, which then ends main with 0.
      server.stop();
    });
    // Detached because it may still be waiting in sigwait when main ends; a join would then block
    // the exit.
    stopper.detach();
    std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // Tells a waiting caller the real port and the CA file, or "-" when the certificate was
    // supplied. endl flushes, so the line also passes through a pipe at once.
    std::cout << "ready https://" << shown_host << ":" << port << " ca=" << (ca_file.empty() ? "-" : ca_file)
              << std::endl;
    server.listen_after_bind();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "machine-center: " << error.what() << "\n";
    return 1;
  }
}
