/*
 * Drives a WireLogInterceptor directly and reads back the file it writes in a TempDir. Requests
 * and responses become lines of text in which credential headers keep their name but lose their
 * value. A file above the size limit is moved through numbered chunks before the next record is
 * written.
 */
#include "ulvax_clients/wire_log.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmora::ulvax_clients {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(WireLog, WritesRequestsAndResponsesWithCredentialsBlanked) {
  TempDir tmp;
  auto wire = WireLogInterceptor::create(tmp.path(), "velmora-agent");
  ASSERT_TRUE(wire);
  EXPECT_EQ((*wire)->path(), tmp / "velmora-agent.ulvax_wire.log");
  // Credential headers are recognised whatever their case, and their names are logged as given.
  ulvax::HttpRequest request{"GET",
                             "http://127.0.0.1:1/b/k?versionId=v",
                             {{"AuThOrIzAtIoN", "ULVAX4-HMAC-SHA256 Credential=AKID/..."},
                              {"X-Qzt-Security-Token", "session-token"},
                              {"x-qzt-date", "20260101T000000Z"}},
                             {}};
  (*wire)->on_request(request);
  (*wire)->on_request(request);  // a retried attempt appears again
  (*wire)->on_response(request, ulvax::HttpResponse{200, {{"ETag", "\"abc\""}}, {}});
  const std::string request_record =
      "opening connection: GET http://127.0.0.1:1/b/k?versionId=v\n"
      "-> AuThOrIzAtIoN: <redacted>\n"
      "-> X-Qzt-Security-Token: <redacted>\n"
      "-> x-qzt-date: 20260101T000000Z\n";
  EXPECT_EQ(read_file((*wire)->path()),
            request_record + request_record + "<- response status: 200\n<- ETag: \"abc\"\n");
}

TEST(WireLog, RotatesAFullFileBeforeTheNextRecord) {
  TempDir tmp;
  const fs::path path = wire_log_path(tmp.path(), "agent");
  {
    std::ofstream big(path);
    // One byte over the limit, since rotation applies only above it.
    big << std::string(kWireLogRotateAbove + 1, 'x');
  }
  for (int n = 1; n <= kWireLogChunks; ++n) {
    // Each chunk holds its own number, so after rotation chunk 2 must contain "1". The content of
    // the last chunk is dropped.
    std::ofstream(chunk_path(path, n)) << n;
  }
  auto wire = WireLogInterceptor::create(tmp.path(), "agent");
  ASSERT_TRUE(wire);
  (*wire)->append("record\n");
  EXPECT_EQ(read_file(path), "record\n");
  EXPECT_EQ(fs::file_size(chunk_path(path, 1)), kWireLogRotateAbove + 1);
  for (int n = 2; n <= kWireLogChunks; ++n) {
    EXPECT_EQ(read_file(chunk_path(path, n)), std::to_string(n - 1)) << n;
  }
  EXPECT_FALSE(fs::exists(chunk_path(path, kWireLogChunks + 1)));
}

TEST(WireLog, OpeningFailureIsReturned) {
  TempDir tmp;
  EXPECT_FALSE(WireLogInterceptor::create(tmp / "missing" / "dir", "agent"));
}

}  // namespace
}  // namespace velmora::ulvax_clients
