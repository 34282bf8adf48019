#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace quorvan {

// An HTTPS update origin for one test: a self-signed certificate for `address`, generated
// afresh, and a table of fixed answers by path. Listens on `address`:443 until destroyed.
class UpdateOriginServer {
 public:
  struct Answer {
    Answer() = default;
    Answer(int status, std::string body, std::string location = "", std::size_t extra_bytes = 0)
        : status(status), body(std::move(body)), location(std::move(location)), extra_bytes(extra_bytes) {}
    int status = 200;
    std::string body;
    std::string location;         // Location header when set
    std::size_t extra_bytes = 0;  // appended after the body (grows a download past its size)
  };

  UpdateOriginServer(const std::string& address, const std::filesystem::path& directory);
  ~UpdateOriginServer();
  UpdateOriginServer(const UpdateOriginServer&) = delete;
  UpdateOriginServer& operator=(const UpdateOriginServer&) = delete;

  void set(const std::string& path, Answer answer);
  // "https://<address>".
  const std::string& origin() const { return origin_; }
  // The certificate clients must trust.
  const std::filesystem::path& ca_bundle() const { return ca_bundle_; }
  // Paths requested so far, in order.
  std::vector<std::string> requested() const;

 private:
  std::string origin_;
  std::filesystem::path ca_bundle_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requested_;
};

}  // namespace quorvan
