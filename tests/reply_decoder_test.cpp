/*
 * Checks that lineForReplyBody turns a reply body into the right line of text, whether the body
 * reports success, reports failure or cannot be decoded. Bodies go through lineFor, which runs the
 * decoder on an exact-size copy and hands back its line. The kCases table pins the results for
 * fixed bodies, while the later tests cover error wording and length, nesting depth and random
 * messages. isValidUtf8 judges output by the encoding rules alone, so the random test needs no
 * expected text for messages with broken bytes. No state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "dns_update.h"

namespace ddns {
namespace {

using namespace std::string_literals;

constexpr std::string_view kFailurePrefix = "解析JSON失败: ";
// A body that decodes but has success false or absent gives this prefix, so a line that starts
// with it also proves that the JSON was accepted.
constexpr std::string_view kRejectedPrefix = "DNS 更新失败: ";
// Marks a case whose body must not decode.
constexpr const char* kDecodeFailure = nullptr;

// Decodes from a heap block of exactly the body's size, so that
// AddressSanitizer reports any read past its end.
std::string lineFor(std::string_view body) {
  // An empty body gives a zero-length array, whose pointer is not null but from which not even one
  // byte may be read.
  auto copy = std::make_unique<char[]>(body.size());
  std::copy(body.begin(), body.end(), copy.get());
  // The block has no terminating NUL, so code that relies on one reads past the end. It is freed
  // on return, after the result string has been built.
  return lineForReplyBody(std::string_view(copy.get(), body.size()));
}

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    // `cp` collects the code point from the payload bits, and `minimum` is the smallest code point
    // that needs a sequence of this length; anything below it is overlong.
    unsigned cp = 0;
    unsigned minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07u, minimum = 0x10000;
    } else {
      // Continuation bytes (0x80 to 0xBF) cannot start a sequence, and lead bytes from 0xF8 up
      // have no meaning in UTF-8.
      return false;
    }
    // The remaining count includes the lead byte, so a sequence needs at least extra + 1. For E4
    // B8 at the end, 2 bytes remain and extra is 2, so the text is rejected before the loop reads
    // beyond it.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six low bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
      cp = (cp << 6) | (next & 0x3Fu);
    }
    // The bit patterns alone let these through: C0 AF gives 0x2F, below 0x80; ED A0 80 gives the
    // surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The body is a std::string because some cases hold NUL bytes, which a plain C string would cut
// short; those use the `s` suffix to keep their full length.
struct Case {
  const char* name;
  std::string body;
  const char* line;  // kDecodeFailure: only the failure prefix is checked
};

const Case kCases[] = {
    // The API's verdict.
    {"success with message", R"({"success":true,"message":"ok"})",
     "DNS 更新成功: ok"},
    {"failure with message", R"({"success":false,"message":"bad token"})",
     "DNS 更新失败: bad token"},
    {"message without success", R"({"message":"no record"})",
     "DNS 更新失败: no record"},
    {"success without message", R"({"success":true})", "DNS 更新成功: "},
    {"empty object", "{}", "DNS 更新失败: "},
    {"top-level null", "null", "DNS 更新失败: "},
    {"nulls keep the zero values", R"({"success":null,"message":null})",
     "DNS 更新失败: "},
    {"white space around and inside",
     " \t\r\n{ \"success\" : true ,\n\t\"message\" : \"ws\" } \r\n\t ",
     "DNS 更新成功: ws"},
    {"white space around null", "\n null\t", "DNS 更新失败: "},

    // Key matching.
    {"keys in capitals", R"({"SUCCESS":true,"Message":"caps"})",
     "DNS 更新成功: caps"},
    {"mixed case keys", R"({"sUcCeSs":true,"mEsSaGe":"mixed"})",
     "DNS 更新成功: mixed"},
    {"long s folds to s", R"({"ſuccess":true,"meſſage":"long s"})",
     "DNS 更新成功: long s"},
    {"escaped long s", R"({"\u017Fucce\u017f\u017F":true})", "DNS 更新成功: "},
    {"escaped ASCII in keys", R"({"\u0073uccess":true,"m\u0065ssage":"esc"})",
     "DNS 更新成功: esc"},
    {"Kelvin sign is not an s", R"({"\u212Auccess":true})", "DNS 更新失败: "},
    {"dotted s is not an s", R"({"ṡuccess":true})", "DNS 更新失败: "},
    {"fullwidth letters do not fold to ASCII", R"({"ｓｕｃｃｅｓｓ":true})",
     "DNS 更新失败: "},
    {"key with trailing space", R"({"success ":true})", "DNS 更新失败: "},
    {"key prefix", R"({"succes":true,"messag":"x"})", "DNS 更新失败: "},
    {"key with NUL escape", R"({"success\u0000":true})", "DNS 更新失败: "},
    {"key with invalid UTF-8", "{\"\xFFsuccess\":true}", "DNS 更新失败: "},
    {"nested keys are not fields",
     R"({"data":{"success":true,"message":"inner"}})", "DNS 更新失败: "},

    // Repeated keys.
    {"later message wins", R"({"message":"first","message":"second"})",
     "DNS 更新失败: second"},
    {"later null keeps message", R"({"message":"first","message":null})",
     "DNS 更新失败: first"},
    {"later success wins", R"({"success":true,"success":false})",
     "DNS 更新失败: "},
    {"later null keeps success", R"({"success":true,"SUCCESS":null})",
     "DNS 更新成功: "},
    {"folded duplicates in document order",
     R"({"Success":false,"ſuccess":true,"MESSAGE":"a","message":"b"})",
     "DNS 更新成功: b"},
    {"later value of wrong kind", R"({"success":true,"success":"yes"})",
     kDecodeFailure},

    // Values of the wrong kind.
    {"success as string", R"({"success":"true"})", kDecodeFailure},
    {"success as number", R"({"success":1})", kDecodeFailure},
    {"success as array", R"({"success":[true]})", kDecodeFailure},
    {"message as number", R"({"message":5})", kDecodeFailure},
    {"message as object", R"({"message":{}})", kDecodeFailure},
    {"message as array", R"({"message":["a"]})", kDecodeFailure},
    {"message as boolean", R"({"message":false})", kDecodeFailure},

    // Ignored members.
    {"unknown keys with nested values",
     R"({"data":{"a":[1,2,{"b":null}],"c":"\u00e9\n","d":[[],{},[{}]]},)"
     R"("list":[true,false,null,-0.5e-3,0,"x"],"success":true,"message":"ok"})",
     "DNS 更新成功: ok"},
    {"huge numbers",
     R"({"n":1e400,"m":-1E-400,"k":123.456e+789,"message":"m"})",
     "DNS 更新失败: m"},
    {"500-digit number",
     "{\"n\":" + std::string(500, '7') + ",\"message\":\"m\"}",
     "DNS 更新失败: m"},
    {"invalid UTF-8 in ignored string", "{\"x\":\"\xFF\xC0\",\"success\":true}",
     "DNS 更新成功: "},
    {"lone surrogate in ignored string", R"({"x":"\uDC00","success":true})",
     "DNS 更新成功: "},

    // Escapes.
    {"simple escapes", R"({"message":"\"\\\/\b\f\n\r\t"})",
     "DNS 更新失败: \"\\/\b\f\n\r\t"},
    {"BMP escapes", R"({"message":"\u00e9\u4E2D\u0041"})",
     "DNS 更新失败: é中A"},
    {"surrogate pair", R"({"message":"\uD83D\uDE00 \ud83d\ude00"})",
     "DNS 更新失败: 😀 😀"},
    {"highest code point", R"({"message":"\uDBFF\uDFFF"})",
     "DNS 更新失败: \xF4\x8F\xBF\xBF"},
    {"raw UTF-8 kept", "{\"message\":\"中文 😀 \xEF\xBF\xBF\xF4\x8F\xBF\xBF\"}",
     "DNS 更新失败: 中文 😀 \xEF\xBF\xBF\xF4\x8F\xBF\xBF"},

    // Replacement of what is not UTF-8.
    {"lone high surrogate", R"({"message":"a\uD800b"})",
     "DNS 更新失败: a\uFFFDb"},
    {"lone low surrogate", R"({"message":"\uDC00"})", "DNS 更新失败: \uFFFD"},
    {"high surrogate at end", R"({"message":"\uD800"})",
     "DNS 更新失败: \uFFFD"},
    {"two high surrogates", R"({"message":"\uD800\uD800\uDC00"})",
     "DNS 更新失败: \uFFFD\U00010000"},
    {"reversed pair", R"({"message":"\uDC00\uD800"})",
     "DNS 更新失败: \uFFFD\uFFFD"},
    {"high surrogate before private use escape",
     R"({"message":"\uD800\uE000"})", "DNS 更新失败: \uFFFD\uE000"},
    {"high surrogate before BMP escape", R"({"message":"\uD800\u0041"})",
     "DNS 更新失败: \uFFFDA"},
    {"overlong two bytes",
     "{\"message\":\"a\xC0\xAF"
     "b\"}",
     "DNS 更新失败: a\uFFFD\uFFFDb"},
    {"overlong three bytes", "{\"message\":\"\xE0\x80\xAF\"}",
     "DNS 更新失败: \uFFFD\uFFFD\uFFFD"},
    {"UTF-8 encoded surrogate", "{\"message\":\"\xED\xA0\x80\"}",
     "DNS 更新失败: \uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "{\"message\":\"\xF4\x90\x80\x80\"}",
     "DNS 更新失败: \uFFFD\uFFFD\uFFFD\uFFFD"},
    {"invalid lead bytes", "{\"message\":\"\xF5\xFE\xFF\"}",
     "DNS 更新失败: \uFFFD\uFFFD\uFFFD"},
    {"stray continuation", "{\"message\":\"x\x80y\"}",
     "DNS 更新失败: x\uFFFDy"},
    {"truncated before quote", "{\"message\":\"\xE4\xB8\"}",
     "DNS 更新失败: \uFFFD\uFFFD"},
    {"truncated before ASCII",
     "{\"message\":\"\xF0\x9F\x98"
     "a\"}",
     "DNS 更新失败: \uFFFD\uFFFD\uFFFDa"},

    // Not one JSON value.
    {"empty body", "", kDecodeFailure},
    {"only white space", " \r\n\t", kDecodeFailure},
    {"byte-order mark", "\xEF\xBB\xBF{}", kDecodeFailure},
    {"HTML page", "<html><body>502 Bad Gateway</body></html>", kDecodeFailure},
    {"trailing garbage", R"({"success":true} x)", kDecodeFailure},
    {"two values", "{}{}", kDecodeFailure},
    {"trailing NUL", "{}\0"s, kDecodeFailure},
    {"form feed around", "\f{}", kDecodeFailure},
    {"no-break space around", "{}\xC2\xA0", kDecodeFailure},
    {"unterminated object", R"({"success":true)", kDecodeFailure},
    {"unterminated string", R"({"message":"abc)", kDecodeFailure},
    {"unterminated nested", R"({"x":[{"a":1})", kDecodeFailure},
    {"null prefix", "nul", kDecodeFailure},
    {"null with suffix", "nullx", kDecodeFailure},

    // Top-level values other than an object or null.
    {"top-level array", "[]", kDecodeFailure},
    {"top-level array of object", R"([{"success":true}])", kDecodeFailure},
    {"top-level string", R"("ok")", kDecodeFailure},
    {"top-level number", "1", kDecodeFailure},
    {"top-level true", "true", kDecodeFailure},
    {"top-level false", "false", kDecodeFailure},

    // Number grammar.
    {"leading zero", R"({"a":01})", kDecodeFailure},
    {"negative leading zero", R"({"a":-01})", kDecodeFailure},
    {"plus sign", R"({"a":+1})", kDecodeFailure},
    {"no integer part", R"({"a":.5})", kDecodeFailure},
    {"no fraction digits", R"({"a":1.})", kDecodeFailure},
    {"no exponent digits", R"({"a":1e})", kDecodeFailure},
    {"signed exponent without digits", R"({"a":1e+})", kDecodeFailure},
    {"lone minus", R"({"a":-})", kDecodeFailure},
    {"hexadecimal", R"({"a":0x10})", kDecodeFailure},
    {"NaN", R"({"a":NaN})", kDecodeFailure},
    {"Infinity", R"({"a":-Infinity})", kDecodeFailure},

    // String grammar.
    {"raw line feed in string", "{\"message\":\"a\nb\"}", kDecodeFailure},
    {"raw tab in string", "{\"message\":\"a\tb\"}", kDecodeFailure},
    {"raw NUL in string", "{\"message\":\"a\0b\"}"s, kDecodeFailure},
    {"raw control in ignored string", "{\"x\":\"\x1F\"}", kDecodeFailure},
    {"bad escape", R"({"message":"\x41"})", kDecodeFailure},
    {"escaped single quote", R"({"message":"\'"})", kDecodeFailure},
    {"short unicode escape", R"({"message":"\u12"})", kDecodeFailure},
    {"non-hex unicode escape", R"({"message":"\u12G4"})", kDecodeFailure},
    {"short escape after high surrogate", R"({"message":"\uD800\u12"})",
     kDecodeFailure},
    {"bad escape in ignored key", R"({"x":{"\q":1}})", kDecodeFailure},
    {"high surrogate at end of body", R"({"message":"\uD800)", kDecodeFailure},
    {"high surrogate and backslash at end of body", R"({"message":"\uD800\)",
     kDecodeFailure},
    {"truncated UTF-8 at end of body", "{\"message\":\"\xF0\x9F\x98",
     kDecodeFailure},
    {"backslash at end", "{\"message\":\"\\", kDecodeFailure},

    // Object and array grammar.
    {"unquoted key", "{success:true}", kDecodeFailure},
    {"single quotes", "{'success':true}", kDecodeFailure},
    {"trailing comma in object", R"({"success":true,})", kDecodeFailure},
    {"trailing comma in array", R"({"x":[1,]})", kDecodeFailure},
    {"trailing comma in nested object", R"({"x":{"a":1,}})", kDecodeFailure},
    {"leading comma", R"({,"success":true})", kDecodeFailure},
    {"missing colon", R"({"success" true})", kDecodeFailure},
    {"missing comma", R"({"a":1 "b":2})", kDecodeFailure},
    {"missing comma in array", R"({"a":[1 2]})", kDecodeFailure},
    {"key without value", R"({"a":{"b"}})", kDecodeFailure},
    {"number as key", R"({"a":{1:2}})", kDecodeFailure},
    {"mismatched brackets", R"({"a":[}})", kDecodeFailure},
    {"literal in capitals", R"({"success":True})", kDecodeFailure},
    {"truncated literal", R"({"a":tru})", kDecodeFailure},
    {"comment", "{/* c */}", kDecodeFailure},
};

TEST(ReplyDecoderTest, LineForBody) {
  for (const Case& c : kCases) {
    // Adds the case name to a failure report; the EXPECT checks let the loop go on, so one run
    // shows every failing case.
    SCOPED_TRACE(c.name);
    const std::string line = lineFor(c.body);
    // Compares pointers, not text. It has to come first, because comparing a std::string with a
    // null char pointer is undefined.
    if (c.line == kDecodeFailure) {
      EXPECT_TRUE(line.starts_with(kFailurePrefix)) << line;
    } else {
      EXPECT_EQ(line, c.line);
    }
  }
}

// Pins whole error lines. Offsets count bytes from 0: in {"a":01} the 0 at offset 5 is already a
// complete number, so the 1 at offset 6 is the fault. The key is reported by its field name, so a
// body that spells it "MESSAGE" still yields "message".
TEST(ReplyDecoderTest, ErrorTextNamesTheFault) {
  const struct {
    const char* body;
    const char* line;
  } cases[] = {
      {R"({"a":01})", "解析JSON失败: invalid character '1' at offset 6"},
      {R"({"success":"true"})",
       "解析JSON失败: value for key \"success\" is not a boolean"},
      {R"({"MESSAGE":5})",
       "解析JSON失败: value for key \"message\" is not a string"},
      {R"({"success":true)", "解析JSON失败: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(lineFor(c.body), c.line);
  }
}

TEST(ReplyDecoderTest, ErrorTextIsShortValidUtf8) {
  // These put raw high bytes or a control byte at the point of the fault, where quoting the
  // offending byte as it stands could break the line's encoding. In the fourth, the backslash is
  // followed by a two-byte character, so quoting just its first byte would leave half a character.
  // The last two are about a mebibyte long, which would show up in an error that copied the rest
  // of the body.
  const std::string bodies[] = {
      "\xFF\xFE{}",
      "{\"a\":\x80}",
      "{\"message\":\"\x01\"}",
      "{\"message\":\"\\\xC3\xA9\"}",
      "{}" + std::string(1 << 20, '\xFF'),
      std::string(1 << 20, 'x'),
  };
  for (const std::string& body : bodies) {
    // Keeps a megabyte of body out of the failure report; substr accepts bodies shorter than 16
    // bytes.
    SCOPED_TRACE(body.substr(0, 16));
    const std::string line = lineFor(body);
    EXPECT_TRUE(line.starts_with(kFailurePrefix)) << line;
    EXPECT_TRUE(isValidUtf8(line)) << line;
    // The size is in bytes, so each Chinese character of the prefix counts as three.
    EXPECT_LT(line.size(), 200u);
  }
}

TEST(ReplyDecoderTest, DeepNestingFailsCleanly) {
  // The first two bodies already break the grammar near their start: a top-level array is refused,
  // and an object needs a key after its brace. The other two nest under an ignored key, so the
  // decoder has to descend. The last one is well-formed JSON, so only a depth limit makes it fail.
  for (const std::string& body :
       {std::string(100000, '['), std::string(100000, '{'),
        "{\"x\":" + std::string(100000, '['),
        "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
            "}"}) {
    SCOPED_TRACE(body.substr(0, 8));
    EXPECT_TRUE(lineFor(body).starts_with(kFailurePrefix));
  }
}

// The depth counts every open container including the top-level object:
// 10,000 levels in all are accepted, 10,001 are not.
TEST(ReplyDecoderTest, DepthLimitCountsTopLevelObject) {
  // The outer object is one level itself, hence levels - 1 brackets: nestedArrays(3) is
  // {"x":[[]],"message":"m"}. `levels` must be at least 1, or the subtraction wraps round. The
  // message after the arrays shows that decoding carries on correctly once they close.
  const auto nestedArrays = [](std::size_t levels) {
    return "{\"x\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + ",\"message\":\"m\"}";
  };
  EXPECT_EQ(lineFor(nestedArrays(10000)), "DNS 更新失败: m");
  EXPECT_EQ(lineFor(nestedArrays(10001)),
            "解析JSON失败: nesting deeper than 10000 levels");

  // Each level is an object under the key x of the one around it, so nestedObjects(2) is
  // {"x":{"x":null}}. There is no message, so the accepted line ends after its prefix.
  const auto nestedObjects = [](std::size_t levels) {
    std::string body;
    for (std::size_t i = 0; i < levels; ++i) body += "{\"x\":";
    return body + "null" + std::string(levels, '}');
  };
  EXPECT_EQ(lineFor(nestedObjects(10000)), "DNS 更新失败: ");
  EXPECT_EQ(lineFor(nestedObjects(10001)),
            "解析JSON失败: nesting deeper than 10000 levels");
}

// Random bytes and escapes inside a message always decode to valid UTF-8,
// and bytes that already were valid UTF-8 come through unchanged.
TEST(ReplyDecoderTest, MessageIsAlwaysValidUtf8) {
  // A fixed seed gives the same rounds on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 random(20240611);
  // The doubled backslashes leave one in the JSON text. Both halves of surrogate pairs are listed,
  // so neighbouring picks can form a valid pair, a reversed pair or lone halves.
  const std::string escapes[] = {"\\uD800", "\\uDBFF", "\\uDC00", "\\uDFFF",
                                 "\\u00e9", "\\n",     "\\\\",    "\\\""};
  std::uniform_int_distribution<int> length(0, 40);
  // Ten equal chances: 0 to 4 pick a high byte, 5 to 8 an ASCII character, and 9 an escape.
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> highByte(0x80, 0xFF);
  // Starts at the space because JSON forbids raw control characters in strings, and one would turn
  // the round into a decode failure.
  std::uniform_int_distribution<int> asciiByte(0x20, 0x7E);
  // Both bounds are inclusive, so the last valid index is the size minus one.
  std::uniform_int_distribution<std::size_t> escape(0, std::size(escapes) - 1);
  for (int round = 0; round < 5000; ++round) {
    std::string raw;
    bool escaped = false;
    // The length is drawn once per round and counts pieces, not bytes, since an escape adds
    // several. Zero gives an empty message.
    for (int n = length(random); n > 0; --n) {
      const int k = kind(random);
      if (k < 5) {
        raw += static_cast<char>(highByte(random));
      } else if (k < 9) {
        const char c = static_cast<char>(asciiByte(random));
        // A raw quote would end the string early and a raw backslash would start an escape, so
        // both become q to keep the body well-formed.
        raw += (c == '"' || c == '\\') ? 'q' : c;
      } else {
        raw += escapes[escape(random)];
        escaped = true;
      }
    }
    const std::string line = lineFor("{\"message\":\"" + raw + "\"}");
    // The body has no success key, so a decoded message comes with the rejection prefix. ASSERT
    // stops here because the substr below relies on that prefix being present.
    ASSERT_TRUE(line.starts_with(kRejectedPrefix)) << line;
    const std::string message = line.substr(kRejectedPrefix.size());
    ASSERT_TRUE(isValidUtf8(message)) << "raw: " << raw;
    // An escape decodes to something other than its spelling in `raw`, and broken bytes are
    // replaced, so only rounds free of both can be compared byte for byte.
    if (!escaped && isValidUtf8(raw)) {
      ASSERT_EQ(message, raw);
    }
  }
}

}  // namespace
}  // namespace ddns
