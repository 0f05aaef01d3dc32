// A loopback HTTP server for one test that answers every connection with the same raw bytes
// (optionally after holding the connection for a while), recording each raw request. Whatever the
// reply is, even no valid HTTP at all, it is sent as given and the connection closed.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::testing {

class CannedServer {
 public:
  explicit CannedServer(std::string reply, std::chrono::milliseconds delay = {},
                        bool read_request = true);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::vector<std::string> requests() const;

 private:
  void serve();

  std::string reply_;
  std::chrono::milliseconds delay_;
  bool read_request_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velmora::testing
