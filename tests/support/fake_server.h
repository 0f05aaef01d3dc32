// Starts a stand-in server from tests/fakes/ for one test and stops it afterwards.
//
// The stand-in is `python3 tests/fakes/<script> <args...>`; it announces `PORT <n>` on its first
// output line and exits when its standard input closes.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace velmora::testing {

class FakeServer {
 public:
  FakeServer(const std::string& script, const std::vector<std::string>& args = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace velmora::testing
