// A small JSON writer: objects, arrays, strings, numbers, booleans.
//
// Output is indented with two spaces, keys appear in the order they are
// written, and strings are escaped per RFC 8259 (control characters as \uXXXX),
// so that the shapes documented in docs/smmvar.md are stable byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace smmvar {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Inside an object: the key of the next value.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Number(uint64_t value);
  JsonWriter& Signed(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  JsonWriter& Value(const struct JsonValue& v);

  // Key + value shorthands.
  JsonWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Field(std::string_view key, uint64_t value) { return Key(key).Number(value); }
  JsonWriter& Field(std::string_view key, uint32_t value) { return Key(key).Number(value); }
  JsonWriter& Field(std::string_view key, int value) { return Key(key).Signed(value); }
  JsonWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }

  // The document, ended by a newline once the outermost value is closed.
  const std::string& str() const { return out_; }
  // The same document on one line ("key": value, ...), ended by a newline: a
  // line of JSON Lines.
  std::string Line() const;

  static std::string Escape(std::string_view s);

 private:
  void BeforeValue();
  void Newline();
  struct Level {
    bool isObject;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
  std::string out_;
};

struct JsonField;

// A parsed JSON document, for the image layouts create reads.
struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;                                       // String
  std::vector<JsonValue> items;                           // Array
  std::vector<JsonField> fields;                          // Object, in document order

  const JsonValue* Find(std::string_view key) const;

  // Building values: a number is kept as a double, exact up to 2^53.
  static JsonValue Text(std::string s);
  static JsonValue Count(uint64_t n);
  static JsonValue Flag(bool b);
  static JsonValue Array();
  static JsonValue Object();
  JsonValue& Add(std::string key, JsonValue v);  // an object's next field
  JsonValue& Push(JsonValue v);                  // an array's next item
  bool IsString() const { return type == Type::String; }
  bool IsNumber() const { return type == Type::Number; }
  bool IsArray() const { return type == Type::Array; }
  bool IsObject() const { return type == Type::Object; }
};

// One member of an object: its key and its value.
struct JsonField {
  std::string first;
  JsonValue second;
};

// Parses RFC 8259 JSON (\u escapes outside the BMP refused); false with the
// line and a reason on a syntax error.
bool ParseJson(std::string_view text, JsonValue& out, std::string& reason);

}  // namespace smmvar
