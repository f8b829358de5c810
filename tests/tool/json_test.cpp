// The JSON writer's exact shape and escaping, and the reader create uses.
#include <gtest/gtest.h>

#include "smmvar/base/json.h"

using namespace smmvar;

// Pins the writer's output byte for byte, then feeds such output back through ParseJson and checks
// the values, and last checks the reason ParseJson gives for broken text. The writer calls chain
// on one JsonWriter, and str() is read once every object and array is closed.
TEST(JsonWriter, WritesIndentedDocumentsInKeyOrder) {
  JsonWriter j;
  j.BeginObject().Field("name", "Boot0001").Field("size", uint64_t(7)).Key("list").BeginArray();
  j.Number(1).Bool(false).Null();
  j.EndArray().Key("empty").BeginObject().EndObject().Key("none").BeginArray().EndArray().EndObject();
  // Empty containers stay on one line as {} and [], and the document ends in a newline.
  EXPECT_EQ(
      "{\n  \"name\": \"Boot0001\",\n  \"size\": 7,\n  \"list\": [\n    1,\n    false,\n    null\n  ],\n"
      "  \"empty\": {},\n  \"none\": []\n}\n",
      j.str());
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ("\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"", JsonWriter::Escape("a\"b\\c\n\x01\xC3\xA9"));
}

TEST(JsonReader, ParsesWhatTheWriterWrites) {
  JsonWriter j;
  j.BeginObject().Field("s", "x\"y\n").Field("n", uint64_t(42)).Key("a").BeginArray().Bool(true).EndArray().EndObject();
  JsonValue v;
  std::string reason;
  ASSERT_TRUE(ParseJson(j.str(), v, reason)) << reason;
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ("x\"y\n", v.Find("s")->text);
  EXPECT_EQ(42, v.Find("n")->number);
  EXPECT_TRUE(v.Find("a")->items[0].boolean);
  // Find gives null for an absent key, so the dereferences above rely on the key being there.
  EXPECT_EQ(nullptr, v.Find("missing"));
}

TEST(JsonReader, ReportsTheLineOfASyntaxError) {
  struct Case {
    const char* text;
    // A fragment of the reason, not all of it; in the first case the stray brace follows two
    // newlines, so lines count from 1.
    const char* want;
  } cases[] = {
      {"{\n\"a\": 1,\n}", "line 3"},    {"[1, 2", "expected ',' or ']'"}, {"[", "end of the document"}, {"{\"a\" 1}", "expected ':'"},
      {"\"\\ud83d\"", "outside UCS-2"}, {"[1] x", "unexpected text"},     {"tru", "unknown literal"},
  };
  for (const Case& c : cases) {
    JsonValue v;
    std::string reason;
    EXPECT_FALSE(ParseJson(c.text, v, reason)) << c.text;
    EXPECT_NE(std::string::npos, reason.find(c.want)) << c.text << " -> " << reason;
  }
  JsonValue v;
  std::string reason;
  // An escape in range decodes to UTF-8: U+00E9 becomes the two bytes C3 A9.
  ASSERT_TRUE(ParseJson("\"\\u00e9\"", v, reason));
  EXPECT_EQ("\xC3\xA9", v.text);
}
