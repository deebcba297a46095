/*
 * Turns a metadata value into JSON text or a log description, and rewrites JSON text in compact
 * form. Both MetadataValue methods call function pointers that the constructor chose for the
 * value's type, so no code here needs to know that type. Compactor reads its input once from left
 * to right: value picks a parser by the next character, container calls value again for nested
 * values, and each parser advances pos_ while appending to out_. The first parser to return false
 * ends the run, and the caller gets an error with the offset instead of the partial text.
 */
#include "transfer/transfer_metadata.h"

namespace vexo::transfer {

Result<std::string> MetadataValue::MarshalJSON() const {
  // A default-constructed value has no marshal_, and calling the null pointer would be undefined.
  if (!marshal_) return std::string("null");
  return marshal_(value_);
}

std::string MetadataValue::Describe() const {
  if (!describe_) return "<nil>";
  return describe_(value_);
}

namespace {

constexpr int kMaxDepth = 1000;

// A validating single-pass rewrite of one JSON text.
class Compactor {
 public:
  // The input size is only a starting capacity: dropped whitespace shrinks the text, but one '<'
  // grows from 1 byte to 6.
  explicit Compactor(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  Result<std::string> Run() {
    skipSpace();
    if (!value(0)) return fail();
    skipSpace();
    // Text left after the first value makes the input invalid: "1 2" stops at offset 2 of 3.
    if (pos_ != in_.size()) return fail();
    return std::move(out_);
  }

 private:
  Error fail() const {
    return Errorf("invalid JSON metadata at offset {}", std::min(pos_, in_.size()));
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool value(int depth) {
    // The depth test runs before each nested value is parsed, so deep nesting ends in an error
    // instead of exhausting the stack.
    if (atEnd() || depth > kMaxDepth) return false;
    switch (peek()) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // An object (members "key": value) or an array, both comma separated.
  bool container(int depth, char close, bool members) {
    out_ += in_[pos_++];
    skipSpace();
    // Only an empty container may close here. After a comma the loop requires another member or
    // value, so "[1,]" is refused.
    if (!atEnd() && peek() == close) {
      out_ += in_[pos_++];
      return true;
    }
    for (;;) {
      skipSpace();
      if (members) {
        if (atEnd() || peek() != '"' || !string()) return false;
        skipSpace();
        if (atEnd() || peek() != ':') return false;
        out_ += in_[pos_++];
        skipSpace();
      }
      if (!value(depth + 1)) return false;
      skipSpace();
      if (atEnd()) return false;
      char c = in_[pos_++];
      out_ += c;
      if (c == close) return true;
      if (c != ',') return false;
    }
  }

  bool literal(std::string_view word) {
    // substr clips at the end of the input, so a cut-off "tru" compares unequal and nothing past
    // the end is read.
    if (in_.substr(pos_, word.size()) != word) return false;
    out_ += word;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    size_t start = pos_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') out_ += in_[pos_++];
    // False when no digit was read, which is how number refuses "1." and "1e+".
    return pos_ > start;
  }

  bool number() {
    if (!atEnd() && peek() == '-') out_ += in_[pos_++];
    if (atEnd()) return false;
    // A leading zero stands alone: in "012" the number ends after the 0, and the caller then
    // refuses the 1.
    if (peek() == '0') {
      out_ += in_[pos_++];
    } else if (!digits()) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      out_ += in_[pos_++];
      if (!digits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      out_ += in_[pos_++];
      if (!atEnd() && (peek() == '+' || peek() == '-')) out_ += in_[pos_++];
      if (!digits()) return false;
    }
    return true;
  }

  static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool string() {
    out_ += in_[pos_++];  // opening quote
    while (!atEnd()) {
      char c = in_[pos_];
      if (c == '"') {
        out_ += in_[pos_++];
        return true;
      }
      // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
      // characters without the cast.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        out_ += fmt::format("\\u00{:02x}", static_cast<unsigned>(c));
        ++pos_;
        continue;
      }
      // U+2028 and U+2029 end lines in some embedding contexts.
      if (in_.substr(pos_, 2) == "\xE2\x80" && pos_ + 2 < in_.size() &&
          (in_[pos_ + 2] == '\xA8' || in_[pos_ + 2] == '\xA9')) {
        out_ += in_[pos_ + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        pos_ += 3;
        continue;
      }
      out_ += c;
      ++pos_;
    }
    return false;
  }

  bool escape() {
    if (pos_ + 1 >= in_.size()) return false;
    char e = in_[pos_ + 1];
    if (e == 'u') {
      if (pos_ + 6 > in_.size()) return false;
      for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
        if (!isHex(in_[i])) return false;
      }
      // The escape is copied as written, not decoded, so an escaped quote cannot end the string.
      out_ += in_.substr(pos_, 6);
      pos_ += 6;
      return true;
    }
    if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
    out_ += in_.substr(pos_, 2);
    pos_ += 2;
    return true;
  }

  // A view of the caller's text, which must outlive the Compactor.
  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string> compactJSON(std::string_view json) { return Compactor(json).Run(); }

}  // namespace vexo::transfer
