/*
 * Checks the JSON helpers that keep work and output within bounds: the parser turns away deep
 * nesting, the prefix writer stops at a byte limit, and truncation keeps UTF-8 characters whole.
 * The prefix writer is compared with the library's full dump cut at the same limit.
 */
#include "ulvax/json_limits.h"

#include <gtest/gtest.h>

namespace ulvax::json {
namespace {

using nlohmann::json;

// nested(3) gives "[[[]]]".
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonParse, RefusesNestingPastTheLimitWithoutRecursing) {
  EXPECT_TRUE(parse(nested(kMaxJsonDepth)));
  // The last text shows that objects count as well: one brace around kMaxJsonDepth arrays is one
  // level too many.
  for (const std::string& text :
       {nested(kMaxJsonDepth + 1), nested(100000), "{\"a\":" + nested(kMaxJsonDepth) + "}"}) {
    const auto parsed = parse(text);
    ASSERT_FALSE(parsed) << text.size();
    EXPECT_EQ(parsed.error(), "nesting deeper than 64 levels");
  }
  EXPECT_EQ(parse("{\"a\":").error(),
            "parse error at line 1, column 6: syntax error while parsing value - unexpected end "
            "of input; expected '[', '{', or a literal");
}

TEST(CompactPrefix, WritesWhatDumpWritesUpToTheLimit) {
  for (const char* text : {R"({"b":[1,2.5,-3e+30,true,null,{}],"a":"caf\u00e9 \"q\" \n","c":[]})",
                           R"("s")", "[[[]]]", R"({"k":{"k":{"k":[{"x":1},{"y":[2,3]}]}}})"}) {
    const json value = json::parse(text);
    const std::string whole = value.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(compact_prefix(value, 1 << 20), whole) << text;
    // The text "s" dumps to 3 bytes, so for it a cut of 7 also covers a limit beyond the end.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, whole.size() - 1}) {
      EXPECT_EQ(compact_prefix(value, cut), truncate_on_char_boundary(whole, cut)) << text << cut;
    }
  }
}

TEST(CompactPrefix, LongStringsAndRedactedKeys) {
  const json value = {{"Token", "secret"},
                      {"nested", {{"token", "x"}}},
                      {"text", "\u00e9" + std::string(5000, 'z')}};
  // Matches by exact case, so the nested "token" keeps its value.
  const auto redact = [](std::string_view key) { return key == "Token"; };
  const std::string whole = R"({"Token":"REDACTED","nested":{"token":"x"},"text":")";
  const std::string out = compact_prefix(value, 512, redact);
  // The limit falls among the single-byte z characters, so no byte has to be given up to keep a
  // character whole.
  EXPECT_EQ(out.size(), 512u);
  EXPECT_TRUE(out.starts_with(whole + "\u00e9zzz")) << out;
}

TEST(TruncateOnCharBoundary, NeverEndsInsideACharacter) {
  // The two-byte character sits at offsets 511 and 512: a limit of 512 would split it, so it is
  // dropped, while 513 keeps it.
  const std::string text = std::string(511, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(truncate_on_char_boundary(text, 512), std::string(511, 'a'));
  EXPECT_EQ(truncate_on_char_boundary(text, 513), std::string(511, 'a') + "\xC3\xA9");
  EXPECT_EQ(truncate_on_char_boundary("short", 512), "short");
}

}  // namespace
}  // namespace ulvax::json
