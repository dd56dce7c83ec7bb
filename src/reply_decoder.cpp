// Decodes the API's JSON reply (RFC 8259) in one forward pass over the body.
// Nested values that no field wants are validated with an explicit stack, so
// the input's nesting never reaches the call stack.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns_update.h"

namespace ddns {
namespace {

// Levels are counted with the top-level object as the first, so skipValue's stack holds at most
// 9999 entries of one byte each.
constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// kNone marks a key whose value is checked for syntax and then dropped.
enum class Field { kNone, kSuccess, kMessage };

// RFC 8259 section 2: the four insignificant white space characters.
bool isWhitespace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The -1 for a byte that is no hex digit lets callers test a single sign, and parseUnicodeEscape
// folds the end of input into the same test.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One byte quoted for an error text, kept printable ASCII.
std::string quoteByte(unsigned char c) {
  // Space, quote and backslash also take the hex form, so the quoted text stays unambiguous: a
  // newline shows as '\x0A', a space as '\x20'.
  if (c > ' ' && c < 0x7F && c != '\'' && c != '\\') {
    return std::string{'\'', static_cast<char>(c), '\''};
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  return std::string{'\'', '\\', 'x', kHex[c >> 4], kHex[c & 0xF], '\''};
}

// Expects a code point that is no surrogate and at most U+10FFFF; parseUnicodeEscape replaces
// unpaired surrogates before calling. U+1F600, for example, comes out as F0 9F 98 80.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the
// byte there does not start one (Unicode table 3-7: no overlongs, no
// surrogates, nothing above U+10FFFF).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  // These limits apply to the second byte alone, since that is where overlongs, surrogates and
  // values past the end of Unicode show; later bytes need only be continuation bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    // E0 followed by less than A0 would spell a code point below U+0800, which fits in two bytes.
    low = 0xA0;
  } else if (lead == 0xED) {
    length = 3;
    // ED A0 would begin U+D800, the first surrogate.
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4;
    // F0 followed by less than 90 would spell a code point below U+10000, which fits in three
    // bytes.
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4;
    // F4 90 would begin U+110000, one past the last code point.
    high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed; this test also keeps the reads
  // below inside the view.
  if (text.size() - at < length) return 0;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Whether `key` (valid UTF-8) equals the lowercase ASCII `name` under simple
// case folding. Besides A-Z, only U+017F (folds to 's') and U+212A (folds to
// 'k') fold onto ASCII letters.
bool foldedEquals(std::string_view key, std::string_view name) {
  // Continuation bytes are read without a bounds check, which holds because keys come from
  // parseString, whose output is well-formed whatever the input was. A key starting with C5 BF
  // decodes to (5 << 6) | 3F = U+017F, matches 's' and moves on by two bytes.
  std::size_t at = 0;
  for (const char wanted : name) {
    if (at == key.size()) return false;
    const auto lead = static_cast<unsigned char>(key[at]);
    std::size_t length = 1;
    char32_t cp = lead;
    if (lead >= 0xF0) {
      length = 4;
      cp = 0x10000;  // Nothing above U+FFFF folds onto ASCII.
    } else if (lead >= 0xE0) {
      length = 3;
      cp = lead & 0x0Fu;
    } else if (lead >= 0xC0) {
      length = 2;
      cp = lead & 0x1Fu;
    }
    // The cp bound skips this loop for four-byte sequences, whose placeholder value already rules
    // out a match.
    for (std::size_t i = 1; i < length && cp < 0x10000; ++i) {
      cp = (cp << 6) | (static_cast<unsigned char>(key[at + i]) & 0x3Fu);
    }
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x017F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    if (cp != static_cast<char32_t>(wanted)) return false;
    at += length;
  }
  // A key that merely begins with the name fails here: "successful" stops at 7 of its 10 bytes.
  return at == key.size();
}

// Several spellings lead to one field, and parseTopObject applies them in input order, so the last
// one wins: {"success":true,"Success":false} leaves false.
Field fieldForKey(std::string_view key) {
  if (key == "success" || foldedEquals(key, "success")) return Field::kSuccess;
  if (key == "message" || foldedEquals(key, "message")) return Field::kMessage;
  return Field::kNone;
}

// One cursor, pos_, is shared by all the parsing methods and only moves forward. Each returns
// false after fail has stored the error, and its callers return at once, so the first error is the
// one reported. An instance serves one decode, since nothing resets the cursor.
class Decoder {
 public:
  explicit Decoder(std::string_view body) : body_(body) {}

  std::optional<Error> decode(ApiResponse& response) {
    if (body_.starts_with("\xEF\xBB\xBF")) {
      return Error{"byte-order mark before the JSON value"};
    }
    // A body that fails to decode leaves `response` untouched.
    ApiResponse decoded = response;
    // Every false return has gone through fail, so error_ holds a value here. Fields the reply
    // does not mention keep what the caller's `response` had, since decoding began from a copy.
    if (!parseDocument(decoded)) return std::move(error_);
    response = std::move(decoded);
    return std::nullopt;
  }

 private:
  bool atEnd() const { return pos_ == body_.size(); }
  // Needs atEnd() to be false. The cast keeps bytes from 0x80 up positive, which the range
  // comparisons rely on.
  unsigned char peek() const { return static_cast<unsigned char>(body_[pos_]); }

  void skipWhitespace() {
    while (!atEnd() && isWhitespace(peek())) ++pos_;
  }

  bool fail(std::string text) {
    error_ = Error{std::move(text)};
    return false;
  }

  // Reports the byte at the current position as unexpected.
  bool failHere() {
    if (atEnd()) return fail("unexpected end of input");
    return fail("invalid character " + quoteByte(peek()) + " at offset " +
                std::to_string(pos_));
  }

  // On a mismatch the cursor stays put, so the offset in the error is that of the offending byte.
  bool expect(char c) {
    if (atEnd() || peek() != static_cast<unsigned char>(c)) return failHere();
    ++pos_;
    return true;
  }

  bool parseDocument(ApiResponse& response) {
    skipWhitespace();
    // An empty or all-whitespace body ends here as "unexpected end of input".
    if (atEnd()) return failHere();
    bool parsed = false;
    switch (peek()) {
      case '{':
        parsed = parseTopObject(response);
        break;
      case 'n':
        // A bare null is accepted and changes no field.
        parsed = parseLiteral("null");
        break;
      case '[':
        // The wrong type is reported from its first byte; the rest of that value is not checked.
        return fail("top-level value is an array, not an object");
      case '"':
        return fail("top-level value is a string, not an object");
      case 't':
      case 'f':
        return fail("top-level value is a boolean, not an object");
      default:
        if (peek() == '-' || isDigit(peek())) {
          return fail("top-level value is a number, not an object");
        }
        return failHere();
    }
    if (!parsed) return false;
    skipWhitespace();
    if (!atEnd()) {
      return fail("invalid character " + quoteByte(peek()) +
                  " after the JSON value at offset " + std::to_string(pos_));
    }
    return true;
  }

  bool parseTopObject(ApiResponse& response) {
    ++pos_;  // '{'
    skipWhitespace();
    // The empty object is handled before the loop so that a closing brace after a comma is
    // refused: {"a":1,} fails at offset 7, where the loop wants a quote.
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    while (true) {
      skipWhitespace();
      if (atEnd() || peek() != '"') return failHere();
      // parseString appends, so without this the previous key would run into the next.
      key.clear();
      if (!parseString(&key)) return false;
      skipWhitespace();
      if (!expect(':')) return false;
      skipWhitespace();
      if (!parseMemberValue(fieldForKey(key), response)) return false;
      skipWhitespace();
      if (atEnd()) return failHere();
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (!expect(',')) return false;
    }
  }

  bool parseMemberValue(Field field, ApiResponse& response) {
    if (field == Field::kNone) return skipValue();
    if (atEnd()) return failHere();
    const unsigned char c = peek();
    // null for either field counts as valid and leaves the field as it was.
    if (c == 'n') return parseLiteral("null");
    if (field == Field::kSuccess) {
      if (c == 't' || c == 'f') {
        if (!parseLiteral(c == 't' ? "true" : "false")) return false;
        response.Success = c == 't';
        return true;
      }
      // A byte that can start no value is a syntax error with its offset; a value of another type
      // gets the type error below.
      if (!startsValue(c)) return failHere();
      return fail("value for key \"success\" is not a boolean");
    }
    if (c == '"') {
      // A fresh string is needed because parseString appends: a repeated key would otherwise be
      // joined to the earlier text.
      std::string message;
      if (!parseString(&message)) return false;
      response.Message = std::move(message);
      return true;
    }
    if (!startsValue(c)) return failHere();
    return fail("value for key \"message\" is not a string");
  }

  static bool startsValue(unsigned char c) {
    return c == '{' || c == '[' || c == '"' || c == '-' || isDigit(c) ||
           c == 't' || c == 'f' || c == 'n';
  }

  // Validates one value without keeping it. The top-level object is open
  // around it, so containers here start at depth 2.
  bool skipValue() {
    // The outer loop reads the start of one value, the inner one closes what that value completes.
    // In [1,{"a":[]}] the 1 ends at a comma, the object's key is read as it opens, the empty array
    // closes at once, and the inner loop then pops '}' and ']' and returns.
    std::vector<unsigned char> open;  // '[' or '{' for each open container
    while (true) {
      skipWhitespace();
      if (atEnd()) return failHere();
      const unsigned char c = peek();
      if (c == '[' || c == '{') {
        // The 2 stands for the top-level object and the container about to open: with 9998 open
        // the next is allowed, with 9999 it is refused.
        if (open.size() + 2 > kMaxDepth) {
          return fail("nesting deeper than " + std::to_string(kMaxDepth) +
                      " levels");
        }
        open.push_back(c);
        ++pos_;
        skipWhitespace();
        // An empty container is already a complete value, so it goes on to the closing loop rather
        // than looking for a member.
        if (!atEnd() && peek() == (c == '[' ? ']' : '}')) {
          ++pos_;
          open.pop_back();
        } else {
          // An object's first key is read here and later ones after each comma, so the outer loop
          // always stands before a value.
          if (c == '{' && !skipKey()) return false;
          continue;
        }
      } else if (!skipScalar()) {
        return false;
      }
      // A value ended: close containers until one expects another member.
      while (true) {
        // The comma or brace that follows the value is left for parseTopObject.
        if (open.empty()) return true;
        skipWhitespace();
        if (atEnd()) return failHere();
        const bool inObject = open.back() == '{';
        if (peek() == (inObject ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (!expect(',')) return false;
        if (inObject && !skipKey()) return false;
        // After a comma a value must follow, so [1,] is refused when skipScalar meets the bracket.
        break;
      }
    }
  }

  bool skipKey() {
    skipWhitespace();
    if (atEnd() || peek() != '"') return failHere();
    if (!parseString(nullptr)) return false;
    skipWhitespace();
    return expect(':');
  }

  bool skipScalar() {
    switch (peek()) {
      case '"':
        return parseString(nullptr);
      case 't':
        return parseLiteral("true");
      case 'f':
        return parseLiteral("false");
      case 'n':
        return parseLiteral("null");
      default:
        // Any other byte lands here too, and parseNumber reports it as invalid.
        return parseNumber();
    }
  }

  // What follows the word is not looked at; in nullx the caller refuses the x.
  bool parseLiteral(std::string_view word) {
    for (const char c : word) {
      if (!expect(c)) return false;
    }
    return true;
  }

  // RFC 8259 section 6; the number's magnitude does not matter here.
  bool parseNumber() {
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd()) return failHere();
    // Nothing but a fraction or exponent may follow a leading zero: 01 ends after the 0, and the
    // caller refuses the 1.
    if (peek() == '0') {
      ++pos_;
    } else if (!skipDigits()) {
      return false;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!skipDigits()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!skipDigits()) return false;
    }
    return true;
  }

  // One or more digits.
  bool skipDigits() {
    if (atEnd() || !isDigit(peek())) return failHere();
    while (!atEnd() && isDigit(peek())) ++pos_;
    return true;
  }

  // RFC 8259 section 7. Appends the decoded text to `out` unless it is null;
  // bytes that are not well-formed UTF-8 become U+FFFD, one per byte.
  bool parseString(std::string* out) {
    ++pos_;  // '"'
    while (true) {
      // Plain ASCII is copied a run at a time; the run stops at whatever needs a decision of its
      // own.
      const std::size_t runStart = pos_;
      while (!atEnd() && peek() >= 0x20 && peek() < 0x80 && peek() != '"' &&
             peek() != '\\') {
        ++pos_;
      }
      if (out != nullptr) out->append(body_.substr(runStart, pos_ - runStart));
      if (atEnd()) return failHere();
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!parseEscape(out)) return false;
      } else if (c < 0x20) {
        return fail("control character " + quoteByte(c) +
                    " in string at offset " + std::to_string(pos_));
      } else if (const std::size_t length = utf8SequenceLength(body_, pos_);
                 length != 0) {
        if (out != nullptr) out->append(body_.substr(pos_, length));
        pos_ += length;
      } else {
        if (out != nullptr) out->append(kReplacement);
        // Only one byte is passed, so a closing quote after a broken sequence is still seen: E2 82
        // before a quote gives two U+FFFD and the string ends normally.
        ++pos_;
      }
    }
  }

  bool parseEscape(std::string* out) {
    // Kept because the cursor has moved past the escape by the time an error is built; the offset
    // names the backslash.
    const std::size_t start = pos_;
    ++pos_;  // '\\'
    if (atEnd()) return failHere();
    const unsigned char c = peek();
    ++pos_;
    char decoded = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        decoded = static_cast<char>(c);
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        return parseUnicodeEscape(out);
      default:
        // Dropping quoteByte's opening quote lets the backslash go inside the quotes: a bad q
        // reads '\q'.
        return fail("invalid escape '\\" + quoteByte(c).substr(1) +
                    " at offset " + std::to_string(start));
    }
    if (out != nullptr) out->push_back(decoded);
    return true;
  }

  // After "\u": four hex digits, and for a high surrogate the low surrogate
  // escape that may follow. Unpaired surrogates become U+FFFD.
  bool parseUnicodeEscape(std::string* out) {
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = atEnd() ? -1 : hexValue(peek());
      if (digit < 0) return failHere();
      unit = (unit << 4) | static_cast<char32_t>(digit);
      ++pos_;
    }
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const char32_t low = lowSurrogateAhead();
      if (low != 0) {
        // Skips the whole second escape, a backslash, the u and four digits. D83D with DE00 gives
        // 0x10000 + 0xF400 + 0x200 = U+1F600.
        pos_ += 6;
        cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      } else {
        cp = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate gets here only when no high one before it has consumed it.
      cp = 0xFFFD;
    }
    if (out != nullptr) appendUtf8(*out, cp);
    return true;
  }

  // The low surrogate of a "\uDC00".."\uDFFF" escape at the current position,
  // or 0 when none is there.
  char32_t lowSurrogateAhead() const {
    // Only looks ahead: a malformed escape here is no error yet, and parseString reports it when
    // it reaches it.
    if (body_.size() - pos_ < 6 || body_[pos_] != '\\' ||
        body_[pos_ + 1] != 'u') {
      return 0;
    }
    char32_t unit = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      const int digit = hexValue(static_cast<unsigned char>(body_[pos_ + i]));
      if (digit < 0) return 0;
      unit = (unit << 4) | static_cast<char32_t>(digit);
    }
    // 0 can stand for "none" because a real low surrogate is at least 0xDC00.
    return unit >= 0xDC00 && unit <= 0xDFFF ? unit : 0;
  }

  // A view, not a copy: the caller's text must outlive the decoder.
  std::string_view body_;
  std::size_t pos_ = 0;
  std::optional<Error> error_;
};

}  // namespace

std::optional<Error> decodeApiResponse(std::string_view body,
                                       ApiResponse& response) {
  return Decoder(body).decode(response);
}

}  // namespace ddns
