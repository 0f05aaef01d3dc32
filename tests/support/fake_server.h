// Starts a stand-in server from tests/fakes/ for one test and stops it afterwards.
//
// The stand-in is `python3 tests/fakes/<script> <args...>`; it announces `PORT <n>` on its first
// output line and exits when its standard input closes. A Windows test program under Wine cannot
// hand pipes to a Linux python3, so there the stand-in reports to, and watches, a loopback socket
// the test program listens on instead (VELMORA_FAKE_CONTROL_PORT).
#pragma once

#include <memory>
#include <string>
#include <vector>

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
  struct Process;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

}  // namespace velmora::testing
