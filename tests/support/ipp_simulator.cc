/*
 * Encodes IPP responses byte by byte and serves them from a fake printer on TCP port 631. An
 * IppPrinterBehaviour decides the content: ipp_printer_response turns it into a message, and the
 * POST handler wraps that in an HTTP reply without looking at the request. In silent mode a bare
 * listening socket takes the server's place, so clients connect and then wait in vain.
 */
#include "support/ipp_simulator.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace quorvan {
namespace {

// Big-endian, as IPP requires: 0x0200 becomes the bytes 02 00. Higher bits are dropped, so lengths
// must stay below 65536.
void put16(std::string& out, std::size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

}  // namespace

IppMessageBuilder::IppMessageBuilder(std::uint16_t version, std::uint16_t status, std::uint32_t request_id) {
  put16(bytes_, version);
  put16(bytes_, status);
  put16(bytes_, request_id >> 16);
  put16(bytes_, request_id & 0xFFFF);
}

IppMessageBuilder& IppMessageBuilder::group(std::uint8_t tag) {
  bytes_.push_back(static_cast<char>(tag));
  return *this;
}

// An empty name marks a further value of the attribute before it, which is how IPP writes lists.
IppMessageBuilder& IppMessageBuilder::value(std::uint8_t tag, const std::string& name, const std::string& bytes) {
  bytes_.push_back(static_cast<char>(tag));
  put16(bytes_, name.size());
  bytes_ += name;
  put16(bytes_, bytes.size());
  bytes_ += bytes;
  return *this;
}

IppMessageBuilder& IppMessageBuilder::enum_value(const std::string& name, std::uint32_t number) {
  std::string bytes;
  put16(bytes, number >> 16);
  put16(bytes, number & 0xFFFF);
  return value(0x23, name, bytes);
}

std::string IppMessageBuilder::end() const { return bytes_ + '\x03'; }

std::string ipp_printer_response(const IppPrinterBehaviour& b) {
  IppMessageBuilder message(0x0200, b.ipp_status, 1);
  message.group(0x01)
      .value(0x47, "attributes-charset", "utf-8")
      .value(0x48, "attributes-natural-language", "en-us")
      .group(0x04)
      .value(0x44, "ipp-versions-supported", "1.1")
      .value(0x44, "", "2.0")
      .value(0x45, "printer-uri-supported", b.uri)
      .value(0x44, "ipp-features-supported", "ipp-everywhere");
  bool first = true;
  for (auto operation : b.operations) {
    // The name goes with the first operation alone. An empty list leaves the attribute out
    // altogether.
    message.enum_value(first ? "operations-supported" : "", operation);
    first = false;
  }
  first = true;
  for (const auto& format : b.formats) {
    message.value(0x49, first ? "document-format-supported" : "", format);
    first = false;
  }
  for (std::size_t left = b.padding; left > 0;) {
    // A value's length field has 16 bits, so padding is split: 130000 bytes become values of
    // 60000, 60000 and 10000. Tags, lengths and names come on top.
    std::size_t piece = std::min<std::size_t>(left, 60000);
    message.value(0x41, "printer-info", std::string(piece, 'x'));
    left -= piece;
  }
  return message.end() + b.trailing;
}

SimulatedIppPrinter::SimulatedIppPrinter(std::string address, IppPrinterBehaviour behaviour, bool silent)
    : address_(std::move(address)), behaviour_(std::move(behaviour)), silent_(silent) {}

SimulatedIppPrinter::~SimulatedIppPrinter() {
  // Stopping the server makes listen_after_bind return; joining first would block.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (silent_fd_ >= 0) ::close(silent_fd_);
}

std::string SimulatedIppPrinter::start() {
  if (silent_) {
    // A listening socket that is never accepted from: the kernel completes connections, nobody answers.
    silent_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(silent_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(631);
    ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
    if (::bind(silent_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(silent_fd_, 8) != 0)
      return "cannot listen on " + address_ + ":631";
    return "";
  }
  server_ = std::make_unique<httplib::Server>();
  IppPrinterBehaviour b = behaviour_;
  server_->Post("/ipp/print", [b](const httplib::Request&, httplib::Response& response) {
    response.status = b.http_status;
    for (const auto& [name, value] : b.extra_headers) response.set_header(name, value);
    std::string body = ipp_printer_response(b);
    if (b.chunked) {
      // The provider runs after the handler has returned, so it owns a copy of the body. A body of
      // 2500 bytes goes out as 1000, 1000 and 500.
      response.set_chunked_content_provider(b.content_type, [body](std::size_t, httplib::DataSink& sink) {
        for (std::size_t at = 0; at < body.size(); at += 1000) sink.write(body.data() + at, std::min<std::size_t>(1000, body.size() - at));
        sink.done();
        return true;
      });
    } else {
      response.set_content(body, b.content_type);
    }
  });
  // Binding on the calling thread lets start report a port that is taken.
  if (!server_->bind_to_port(address_, 631)) return "cannot listen on " + address_ + ":631";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 100 times 10 ms, about one second.
  for (int i = 0; i < 100 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server_->is_running() ? "" : "simulator did not start";
}

}  // namespace quorvan
