#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quorvan {

// Builds IPP messages value by value.
class IppMessageBuilder {
 public:
  IppMessageBuilder(std::uint16_t version, std::uint16_t status, std::uint32_t request_id);
  IppMessageBuilder& group(std::uint8_t tag);
  IppMessageBuilder& value(std::uint8_t tag, const std::string& name, const std::string& bytes);
  IppMessageBuilder& enum_value(const std::string& name, std::uint32_t number);
  std::string end() const;  // the message with the end tag

 private:
  std::string bytes_;
};

// What a simulated printer answers; by default a complete IPP Everywhere printer at `uri`.
struct IppPrinterBehaviour {
  explicit IppPrinterBehaviour(std::string printer_uri) : uri(std::move(printer_uri)) {}
  std::string uri;
  int http_status = 200;
  std::string content_type = "application/ipp";
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::uint16_t ipp_status = 0x0000;
  std::vector<std::uint32_t> operations = {0x0002, 0x0004, 0x0005, 0x0006, 0x0008, 0x0009, 0x000A, 0x000B};
  std::vector<std::string> formats = {"application/pdf", "image/jpeg", "image/pwg-raster"};
  std::string trailing;        // bytes after the end tag
  std::size_t padding = 0;     // extra bytes of a padding attribute
  bool chunked = false;        // send the body with chunked transfer encoding
};

// The Get-Printer-Attributes response for a behaviour.
std::string ipp_printer_response(const IppPrinterBehaviour& behaviour);

// An HTTP server on address:631 that answers every POST to /ipp/print with the behaviour, or,
// with `silent`, accepts connections and never answers.
class SimulatedIppPrinter {
 public:
  SimulatedIppPrinter(std::string address, IppPrinterBehaviour behaviour, bool silent = false);
  ~SimulatedIppPrinter();
  // "" when listening, else why not.
  std::string start();

 private:
  std::string address_;
  IppPrinterBehaviour behaviour_;
  bool silent_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int silent_fd_ = -1;
};

}  // namespace quorvan
