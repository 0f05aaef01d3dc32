/*
 * Serves connections one after another on a single background thread: it reads a request, records
 * it, waits out the delay, sends the fixed reply and closes. The constructor has the port ready
 * before the thread starts, so url() can be used at once. The destructor stops the loop and joins
 * the thread.
 */
#include "support/canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmora::testing {

CannedServer::CannedServer(std::string reply, std::chrono::milliseconds delay, bool read_request)
    : reply_(std::move(reply)), delay_(delay), read_request_(read_request) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the system pick a free one; getsockname then reads back which
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
  ::listen(fd_, 8);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

CannedServer::~CannedServer() {
  // Set first so that a reply being delayed is cut short. The join keeps the thread from outliving
  // the members it uses.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::string CannedServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> CannedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void CannedServer::serve() {
  while (!stop_) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
      return;
    std::string request;
    char buffer[4096];
    // npos means the end of the headers has not been seen yet. When reading is switched off, the
    // loop is skipped and an empty request is recorded.
    size_t wanted = std::string::npos;
    while (read_request_ && (wanted == std::string::npos || request.size() < wanted)) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      request.append(buffer, static_cast<size_t>(n));
      const auto head_end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        size_t length = 0;
        const auto at = request.find("Content-Length: ");
        // A match beyond the headers is body text and must not set the length.
        if (at != std::string::npos && at < head_end)
          length = std::stoul(request.substr(at + 16));
        // With the blank line found at 50 and a length of 10, reading stops at 64 bytes.
        wanted = head_end + 4 + length;
      }
    }
    {
      // Recorded before the delay, so a test can see the request while its client still waits.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const auto until = std::chrono::steady_clock::now() + delay_;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

}  // namespace velmora::testing
