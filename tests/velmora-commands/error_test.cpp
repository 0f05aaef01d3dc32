/*
 * Passes statuses and bodies straight to Error::from_response, with no client or server, to pin
 * how much of a very long or very deep body reaches the error text.
 */
#include "velmora-commands/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::commands {
namespace {

TEST(ErrorFromResponse, QuotesAtMost512BytesOfAnyText) {
  // The cut falls inside "é", which is dropped whole.
  const std::string long_message = std::string(511, 'm') + "\xC3\xA9" + std::string(100'000, 'z');
  // Plain quotes are enough to make this a JSON string, as nothing inside needs escaping.
  const std::string json_message = "\"" + long_message + "\"";
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
  };
  // Covers four error kinds, since the limit has to hold for an extracted message just as it does
  // for a quoted body.
  const std::vector<Case> cases = {
      {400, R"({"__type":"ClientException","message":)" + json_message + "}",
       ErrorKind::ClientException},
      {500, R"({"__type":"x#ServerException","Message":)" + json_message + "}",
       ErrorKind::ServerException},
      {429, R"({"message":)" + json_message + "}", ErrorKind::Throttled},
      {400, R"({"__type":"Other","message":)" + json_message + "}", ErrorKind::Http},
  };
  for (const Case& c : cases) {
    const Error error = Error::from_response(c.status, c.body);
    EXPECT_EQ(error.kind(), c.kind) << c.status;
    EXPECT_EQ(error.message(), std::string(511, 'm')) << c.status;
  }
}

TEST(ErrorFromResponse, DeeplyNestedBodiesAreQuotedAsText) {
  std::string objects;
  for (int i = 0; i < 20'000; ++i) {
    objects += R"({"a":)";
  }
  // The innermost 1 and the matching braces keep the body valid JSON, so depth alone causes the
  // fallback to text.
  objects += "1" + std::string(20'000, '}');
  const std::string arrays = std::string(50'000, '[') + std::string(50'000, ']');
  for (const std::string& body : {objects, arrays}) {
    for (const int status : {400, 500, 503}) {
      const Error error = Error::from_response(status, body);
      EXPECT_EQ(error.kind(), ErrorKind::Http);
      EXPECT_EQ(error.message(), "HTTP " + std::to_string(status) + ": " + body.substr(0, 512));
    }
  }
}

}  // namespace
}  // namespace velmora::commands
