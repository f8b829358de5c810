#include "smmvar/base/json.h"

#include <cstdio>
#include <cstdlib>

namespace smmvar {

std::string JsonWriter::Escape(std::string_view s) {
  std::string o = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o += ch;
        }
    }
  }
  return o + "\"";
}

void JsonWriter::Newline() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().empty) out_ += ',';
  stack_.back().empty = false;
  Newline();
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (!stack_.back().empty) out_ += ',';
  stack_.back().empty = false;
  Newline();
  out_ += Escape(key) + ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline();
  out_ += '}';
  if (stack_.empty()) out_ += '\n';
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline();
  out_ += ']';
  if (stack_.empty()) out_ += '\n';
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  out_ += Escape(value);
  return *this;
}

JsonWriter& JsonWriter::Number(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Signed(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Value(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Null: return Null();
    case JsonValue::Type::Bool: return Bool(v.boolean);
    case JsonValue::Type::String: return String(v.text);
    case JsonValue::Type::Number:
      if (v.number >= 0 && v.number <= 9007199254740992.0 && v.number == double(uint64_t(v.number)))
        return Number(uint64_t(v.number));
      BeforeValue();
      out_ += std::to_string(v.number);
      return *this;
    case JsonValue::Type::Array:
      BeginArray();
      for (const JsonValue& i : v.items) Value(i);
      return EndArray();
    case JsonValue::Type::Object:
      BeginObject();
      for (const JsonField& f : v.fields) Key(f.first).Value(f.second);
      return EndObject();
  }
  return *this;
}

std::string JsonWriter::Line() const {
  // Strings never hold a raw newline (Escape writes \n), so every newline and
  // the blanks after it are layout.
  std::string line;
  for (size_t i = 0; i < out_.size(); ++i) {
    if (out_[i] != '\n') {
      line += out_[i];
      continue;
    }
    while (i + 1 < out_.size() && out_[i + 1] == ' ') ++i;
    if (!line.empty() && line.back() == ',') line += ' ';
  }
  return line + "\n";
}

// ---- reader -------------------------------------------------------------------------

JsonValue JsonValue::Text(std::string s) {
  JsonValue v;
  v.type = Type::String;
  v.text = std::move(s);
  return v;
}
JsonValue JsonValue::Count(uint64_t n) {
  JsonValue v;
  v.type = Type::Number;
  v.number = double(n);
  return v;
}
JsonValue JsonValue::Flag(bool b) {
  JsonValue v;
  v.type = Type::Bool;
  v.boolean = b;
  return v;
}
JsonValue JsonValue::Array() {
  JsonValue v;
  v.type = Type::Array;
  return v;
}
JsonValue JsonValue::Object() {
  JsonValue v;
  v.type = Type::Object;
  return v;
}
JsonValue& JsonValue::Add(std::string key, JsonValue v) {
  fields.push_back({std::move(key), std::move(v)});
  return *this;
}
JsonValue& JsonValue::Push(JsonValue v) {
  items.push_back(std::move(v));
  return *this;
}

const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const auto& f : fields)
    if (f.first == key) return &f.second;
  return nullptr;
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  bool Document(JsonValue& v, std::string& reason) {
    if (!Value(v, 0)) {
      reason = Where() + error_;
      return false;
    }
    Skip();
    if (pos_ != t_.size()) {
      reason = Where() + "unexpected text after the document";
      return false;
    }
    return true;
  }

 private:
  std::string Where() const {
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < t_.size(); ++i) line += t_[i] == '\n';
    return "line " + std::to_string(line) + ": ";
  }
  bool Fail(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  void Skip() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }
  bool Literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return Fail("unknown literal");
    pos_ += word.size();
    return true;
  }
  bool Value(JsonValue& v, int depth) {
    if (depth > 64) return Fail("nested too deeply");
    Skip();
    if (pos_ >= t_.size()) return Fail("unexpected end of the document");
    char c = t_[pos_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v.type = JsonValue::Type::String;
      return String(v.text);
    }
    if (c == 't') return v.type = JsonValue::Type::Bool, v.boolean = true, Literal("true");
    if (c == 'f') return v.type = JsonValue::Type::Bool, v.boolean = false, Literal("false");
    if (c == 'n') return v.type = JsonValue::Type::Null, Literal("null");
    return Number(v);
  }
  bool Number(JsonValue& v) {
    size_t start = pos_;
    if (pos_ < t_.size() && t_[pos_] == '-') ++pos_;
    while (pos_ < t_.size() && ((t_[pos_] >= '0' && t_[pos_] <= '9') || t_[pos_] == '.' || t_[pos_] == 'e' ||
                                t_[pos_] == 'E' || t_[pos_] == '+' || t_[pos_] == '-'))
      ++pos_;
    if (pos_ == start) return Fail("expected a value");
    std::string num(t_.substr(start, pos_ - start));
    char* end = nullptr;
    v.type = JsonValue::Type::Number;
    v.number = std::strtod(num.c_str(), &end);
    if (!end || *end) return Fail("malformed number");
    return true;
  }
  bool String(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (pos_ < t_.size()) {
      char c = t_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= t_.size()) break;
      char e = t_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (pos_ + 4 > t_.size()) return Fail("short \\u escape");
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            char h = t_[pos_++];
            int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) return Fail("bad \\u escape");
            cp = cp * 16 + uint32_t(d);
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return Fail("characters outside UCS-2 are not accepted");
          if (cp < 0x80) {
            out += char(cp);
          } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6)), out += char(0x80 | (cp & 0x3F));
          } else {
            out += char(0xE0 | (cp >> 12)), out += char(0x80 | ((cp >> 6) & 0x3F)), out += char(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: return Fail("unknown escape in a string");
      }
    }
    return Fail("unterminated string");
  }
  bool Array(JsonValue& v, int depth) {
    v.type = JsonValue::Type::Array;
    ++pos_;
    Skip();
    if (pos_ < t_.size() && t_[pos_] == ']') return ++pos_, true;
    for (;;) {
      v.items.emplace_back();
      if (!Value(v.items.back(), depth + 1)) return false;
      Skip();
      if (pos_ < t_.size() && t_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < t_.size() && t_[pos_] == ']') return ++pos_, true;
      return Fail("expected ',' or ']'");
    }
  }
  bool Object(JsonValue& v, int depth) {
    v.type = JsonValue::Type::Object;
    ++pos_;
    Skip();
    if (pos_ < t_.size() && t_[pos_] == '}') return ++pos_, true;
    for (;;) {
      Skip();
      if (pos_ >= t_.size() || t_[pos_] != '"') return Fail("expected a key");
      std::string key;
      if (!String(key)) return false;
      Skip();
      if (pos_ >= t_.size() || t_[pos_] != ':') return Fail("expected ':'");
      ++pos_;
      v.fields.push_back({key, JsonValue{}});
      if (!Value(v.fields.back().second, depth + 1)) return false;
      Skip();
      if (pos_ < t_.size() && t_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < t_.size() && t_[pos_] == '}') return ++pos_, true;
      return Fail("expected ',' or '}'");
    }
  }

  std::string_view t_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

bool ParseJson(std::string_view text, JsonValue& out, std::string& reason) {
  out = JsonValue{};
  return Reader(text).Document(out, reason);
}

}  // namespace smmvar
