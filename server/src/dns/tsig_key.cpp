/*
 * Turns the text of a key file into a TsigKey, or into an error that names the line at fault. A
 * Parser drives a Lexer: advance() pulls one token at a time into token_, and parse() checks it
 * against the one clause the format allows, normalising the name and algorithm on the way. The
 * first fault ends the parse, and the callers then drop the key filled so far. Both entry points
 * share that path and differ in where the text comes from and how they word the error's position.
 */
#include "dns/tsig_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace ddns::server {
namespace {

// The algorithms ldns 1.8 can sign with. Its table misspells hmac-sha384 and
// has no hmac-sha224, so keys of those two are refused here, at start-up,
// rather than at the first update.
constexpr std::array<const char*, 4> kAlgorithms = {
    "hmac-md5", "hmac-sha1", "hmac-sha256", "hmac-sha512"};

// The size of a key file is that of a few lines; anything much larger is not
// one.
constexpr std::size_t kMaxFileSize = 64 * 1024;

struct ParseError {
  int line;
  std::string message;
};

// Words and strings stay distinct because the secret must be quoted, while the key's name and the
// algorithm may be either. `line` is where the token starts, so a string that spans lines reports
// its first.
struct Token {
  enum Kind { kWord, kString, kOpen, kClose, kSemicolon, kEnd } kind;
  std::string text;
  int line;
};

// Holds a view, not a copy, so the text must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token, or an error for an unterminated comment or string.
  // A string's text is never part of an error: it may be the secret.
  std::optional<Token> next(std::optional<ParseError>& error) {
    if (!skipSpaceAndComments(error)) return std::nullopt;
    // The end is a token rather than an error, so that the parser can say what was still expected
    // there.
    if (pos_ >= text_.size()) return Token{Token::kEnd, "", line_};
    char c = text_[pos_];
    int line = line_;
    switch (c) {
      case '{':
        ++pos_;
        return Token{Token::kOpen, "{", line};
      case '}':
        ++pos_;
        return Token{Token::kClose, "}", line};
      case ';':
        ++pos_;
        return Token{Token::kSemicolon, ";", line};
      case '"':
        return quoted(error);
      default:
        break;
    }
    // The cases above and skipSpaceAndComments have dealt with every delimiter, so the word has at
    // least one character and the lexer moves on.
    std::size_t start = pos_;
    while (pos_ < text_.size() && !isDelimiter(text_[pos_])) ++pos_;
    return Token{Token::kWord, std::string(text_.substr(start, pos_ - start)),
                 line};
  }

 private:
  static bool isDelimiter(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '{' ||
           c == '}' || c == ';' || c == '"' || c == '#' || c == '/';
  }

  bool skipSpaceAndComments(std::optional<ParseError>& error) {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '#' || text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        int opened = line_;
        std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          error = ParseError{opened, "a comment opened here is not closed"};
          return false;
        }
        // The jump to the end bypasses the newline branch above, so the lines inside are counted
        // here; otherwise later errors would name too low a line.
        for (std::size_t i = pos_; i < end; ++i) line_ += text_[i] == '\n';
        pos_ = end + 2;
      } else if (c == '/') {
        error = ParseError{line_, "a lone \"/\" (comments are //, # or /*)"};
        return false;
      } else {
        return true;
      }
    }
    return true;
  }

  std::optional<Token> quoted(std::optional<ParseError>& error) {
    int opened = line_;
    std::string value;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return Token{Token::kString, std::move(value), opened};
      }
      // A backslash makes the next character literal: `\"` gives a quote that does not end the
      // string, `\n` a plain n. The newline count comes after it, so an escaped line break counts
      // too.
      if (c == '\\' && pos_ + 1 < text_.size()) c = text_[++pos_];
      if (c == '\n') ++line_;
      value += c;
    }
    error = ParseError{opened, "a string opened here is not closed"};
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

// Checks the form only: whole groups of four with at most two `=` at the end. "QQ==" passes; "QQ="
// fails on its length, and "Q===" because its first `=` counts as data.
bool isBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// A key name as DNS carries it (RFC 1035 2.3.4): labels of 1 to 63 bytes,
// 255 bytes in all on the wire.
bool isDomainName(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.back() == '.') name.remove_suffix(1);
  // On the wire each label has a length byte and a zero byte ends the name, two bytes more than
  // the text without its final dot: 253 + 2 = 255.
  if (name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    // "a..b" fails here: its second label starts at 2, where the next dot already is.
    if (end == start || end - start > 63) return false;
    for (std::size_t i = start; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string supportedList() {
  std::string list;
  for (const char* name : kAlgorithms) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// Serves one parse. A method that returns false has left the cause in error_, set by the lexer or
// by fail().
class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  // Accepts algorithm and secret in either order, each exactly once. `key` is written as the parts
  // are read, so it is complete only when nothing is returned.
  std::optional<ParseError> parse(TsigKey& key) {
    if (!advance()) return error_;
    if (token_.kind == Token::kEnd) return ParseError{1, "no key in the file"};
    if (!expectWord("key")) return error_;
    if (!advance()) return error_;
    if (token_.kind != Token::kString && token_.kind != Token::kWord) {
      return fail("the key's name must follow \"key\"");
    }
    if (!isDomainName(token_.text)) {
      return fail("the key's name \"" + token_.text + "\" is not a DNS name");
    }
    // "DDNS-Keeper" becomes "ddns-keeper.", so spellings that DNS holds equal give one name.
    key.name = lower(token_.text);
    if (key.name.back() != '.') key.name += '.';
    if (!advance()) return error_;
    if (token_.kind != Token::kOpen) {
      return fail("\"{\" must follow the key's name");
    }
    // A value here marks its statement as seen, which catches both a repeat and an omission.
    std::optional<int> algorithmLine, secretLine;
    for (;;) {
      if (!advance()) return error_;
      if (token_.kind == Token::kClose) break;
      if (token_.kind == Token::kEnd) {
        return fail("the key's \"{\" is not closed by \"};\"");
      }
      if (token_.kind != Token::kWord) {
        return fail("a statement (algorithm or secret) must come here");
      }
      // Kept apart from token_, which is overwritten before the semicolon's message needs the
      // statement's name.
      std::string statement = lower(token_.text);
      if (statement == "algorithm") {
        if (algorithmLine) return fail("a second algorithm");
        algorithmLine = token_.line;
        if (!advance()) return error_;
        if (token_.kind != Token::kWord && token_.kind != Token::kString) {
          return fail("the algorithm's name must follow \"algorithm\"");
        }
        if (auto problem = setAlgorithm(key)) return problem;
      } else if (statement == "secret") {
        if (secretLine) return fail("a second secret");
        secretLine = token_.line;
        if (!advance()) return error_;
        if (token_.kind != Token::kString) {
          return fail("the secret must be a quoted string after \"secret\"");
        }
        if (!isBase64(token_.text)) return fail("the secret is not base64");
        key.secret = token_.text;
      } else {
        return fail("unknown statement \"" + token_.text +
                    "\" (a key holds algorithm and secret)");
      }
      if (!advance()) return error_;
      if (token_.kind != Token::kSemicolon) {
        return fail("\";\" must end the " + statement + " statement");
      }
    }
    // Saved before the next token replaces the brace, where a missing statement is reported.
    int closed = token_.line;
    if (!advance()) return error_;
    if (token_.kind != Token::kSemicolon) {
      return fail("\";\" must follow the key's \"}\"");
    }
    if (!algorithmLine) return ParseError{closed, "the key has no algorithm"};
    if (!secretLine) return ParseError{closed, "the key has no secret"};
    if (!advance()) return error_;
    if (token_.kind != Token::kEnd) {
      return fail("more after the key: the file holds one key only");
    }
    return std::nullopt;
  }

 private:
  // On a lexer fault token_ keeps its old value, so callers must return error_ at once.
  bool advance() {
    auto next = lexer_.next(error_);
    if (!next) return false;
    token_ = std::move(*next);
    return true;
  }

  ParseError fail(std::string message) {
    error_ = ParseError{token_.line, std::move(message)};
    return *error_;
  }

  bool expectWord(const char* word) {
    if (token_.kind == Token::kWord && lower(token_.text) == word) return true;
    fail(std::string("the file must begin with \"") + word + " \"NAME\" {\"");
    return false;
  }

  // Stores the spelling from kAlgorithms, without a final dot; ldnsAlgorithm in zone_primary.cpp
  // builds the wire name from it.
  std::optional<ParseError> setAlgorithm(TsigKey& key) {
    std::string name = lower(token_.text);
    // RFC 8945 names HMAC-MD5 by its old registry name.
    if (name == "hmac-md5.sig-alg.reg.int" ||
        name == "hmac-md5.sig-alg.reg.int.") {
      name = "hmac-md5";
    }
    for (const char* known : kAlgorithms) {
      if (name == known) {
        key.algorithm = name;
        return std::nullopt;
      }
    }
    return fail("algorithm \"" + token_.text + "\" is not supported (" +
                supportedList() + ")");
  }

  Lexer lexer_;
  Token token_{Token::kEnd, "", 1};
  std::optional<ParseError> error_;
};

std::optional<ParseError> parse(std::string_view text, TsigKey& key) {
  return Parser(text).parse(key);
}

}  // namespace

Result<TsigKey> parseTsigKey(std::string_view text) {
  TsigKey key;
  if (auto problem = parse(text, key)) {
    return Result<TsigKey>::failure("line " + std::to_string(problem->line) +
                                    ": " + problem->message);
  }
  return {std::move(key), std::nullopt};
}

Result<TsigKey> readTsigKeyFile(const std::string& path) {
  auto failure = [&](const std::string& why) {
    return Result<TsigKey>::failure(path + ": " + why);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return failure(std::string("cannot open: ") + std::strerror(errno));
  struct stat info {};
  // Tested on the open descriptor, not the path, so the file checked is the file read. A directory
  // would open read-only without an error.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return failure("not a regular file");
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Reading stops once the text passes the limit, whatever size the file has, so at most 65536 +
  // 4096 = 69632 bytes are kept.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 &&
         text.size() <= kMaxFileSize) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Saved before close(), which may overwrite errno. An n of 0 is the end of the file, not a
  // fault.
  int readError = n < 0 ? errno : 0;
  ::close(fd);
  if (readError != 0) {
    return failure(std::string("cannot read: ") + std::strerror(readError));
  }
  if (text.size() > kMaxFileSize) return failure("too large for a key file");
  TsigKey key;
  if (auto problem = parse(text, key)) {
    return Result<TsigKey>::failure(path + ":" + std::to_string(problem->line) +
                                    ": " + problem->message);
  }
  return {std::move(key), std::nullopt};
}

}  // namespace ddns::server
