// The commands service stand-in (tests/fakes/commands_service.py) for C++ tests: starts it and
// drives its control routes. Header-only, so that only tests that link the HTTP client use it.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "ulvax/http.h"

namespace velmora::testing {

class CommandsServiceFake {
 public:
  CommandsServiceFake() : server_("commands_service.py") {}

  std::string url() const { return server_.url(); }

  nlohmann::json control(const std::string& route, const nlohmann::json& body) const {
    return send("POST", route, body.dump());
  }
  nlohmann::json calls() const { return send("GET", "calls", ""); }

  void add_key(const std::string& akid, const std::string& secret,
               const std::optional<std::string>& token = std::nullopt) const {
    nlohmann::json body{{"access_key_id", akid}, {"secret", secret}};
    if (token)
      body["token"] = *token;
    control("keys", body);
  }
  // One canned reply (or connection fault) for the next `count` calls of `operation`.
  void fault(const std::string& operation, nlohmann::json fault, int count = 1) const {
    fault["operation"] = operation;
    fault["count"] = count;
    control("faults", fault);
  }

 private:
  nlohmann::json send(const std::string& method, const std::string& route, std::string body) const {
    ulvax::HttpClientOptions options;
    options.timeout = std::chrono::seconds(10);
    const ulvax::HttpClient http(std::move(options));
    auto reply = http.send({method, url() + "/__control/" + route, {}, std::move(body)});
    if (!reply || reply->status != 200) {
      throw std::runtime_error("control request failed: " + route);
    }
    return nlohmann::json::parse(reply->body);
  }

  FakeServer server_;
};

}  // namespace velmora::testing
