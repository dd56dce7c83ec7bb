/*
 * Turns outcomes into complete replies without touching any shared state. The JSON path joins the
 * code word and the detail, escapes the two as one string and maps the outcome to an HTTP status.
 * The dyndns2 path leaves the status at its default of 200 and puts each host's outcome in the
 * body, so a failed update shows only there. The fixed replies are plain text with a closing line
 * feed.
 */
#include "rules/replies.h"

#include <cstdint>

namespace ddns::server {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// The length of the well-formed UTF-8 sequence at the start of `text`
// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8Length(std::string_view text) {
  // `text` must not be empty: the lead byte is read before any length check. The cast keeps bytes
  // from 0x80 up from turning negative where char is signed.
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(text[i]);
  };
  const std::uint8_t lead = byte(0);
  std::size_t length;
  // The range allowed for the second byte. Narrowing it for four lead bytes is enough to keep out
  // every forbidden form: E0 80 80 would be overlong, ED A0 80 the surrogate U+D800, F0 80 80 80
  // overlong and F4 90 80 80 U+110000.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead < 0x80) return 1;
  // C0 and C1 could only encode characters below U+0080 in two bytes, so they fall through to 0,
  // as do stray continuation bytes.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, which also keeps the reads
  // below in bounds.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// The switch has no default, so a compiler can warn when a new outcome lacks a case; a value
// outside the enum ends as 500.
unsigned clientStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::kGood:
    case Outcome::kNochg:
      return 200;
    case Outcome::kBadauth:
      return 403;
    case Outcome::kNotip:
    case Outcome::kBadrequest:
    case Outcome::kNotfqdn:
      return 400;
    case Outcome::kAbuse:
      return 429;
    case Outcome::kDnserr:
      return 502;
    case Outcome::k911:
      return 500;
  }
  return 500;
}

// An empty result makes statusReply write the number instead: 502, which has no entry here, gives
// "502\n".
std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 200:
      return "ok";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace

std::string_view outcomeCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::kGood:
      return "good";
    case Outcome::kNochg:
      return "nochg";
    case Outcome::kBadauth:
      return "badauth";
    case Outcome::kNotip:
      return "notip";
    case Outcome::kBadrequest:
      return "badrequest";
    case Outcome::kAbuse:
      return "abuse";
    case Outcome::kDnserr:
      return "dnserr";
    case Outcome::kNotfqdn:
      return "notfqdn";
    case Outcome::k911:
      return "911";
  }
  return "911";
}

// Works on bytes below 0x80 one at a time and on longer UTF-8 sequences as a whole, so valid text
// passes through unescaped.
std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8Length(text.substr(i));
      if (length == 0) {
        // Only one byte is skipped, so that a valid character right after a broken sequence
        // survives: E2 82 41 becomes two replacement characters and then "A".
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// Code and detail are joined before escaping, so a quote in the detail cannot end the message
// string early. An empty detail leaves no trailing space.
Reply clientReply(Outcome outcome, std::string_view detail) {
  const bool success = outcome == Outcome::kGood || outcome == Outcome::kNochg;
  std::string message(outcomeCode(outcome));
  if (!detail.empty()) {
    message += ' ';
    message.append(detail);
  }
  Reply reply;
  reply.status = clientStatus(outcome);
  reply.contentType = kJson;
  reply.body = std::string("{\"success\":") + (success ? "true" : "false") +
               ",\"message\":" + jsonString(message) + "}";
  return reply;
}

Reply dyndns2Reply(const std::vector<HostLine>& lines) {
  Reply reply;
  reply.contentType = kText;
  for (const auto& line : lines) {
    reply.body += outcomeCode(line.outcome);
    // Addresses set on a line with any other outcome are dropped.
    const bool withAddress =
        line.outcome == Outcome::kGood || line.outcome == Outcome::kNochg;
    if (withAddress && !line.addresses.empty()) {
      reply.body += ' ';
      reply.body += line.addresses;
    }
    reply.body += '\n';
  }
  return reply;
}

Reply dyndns2Challenge() {
  Reply reply;
  reply.status = 401;
  reply.contentType = kText;
  reply.body = "badauth\n";
  reply.headers.emplace_back("WWW-Authenticate",
                             "Basic realm=\"ddns-keeper-server\"");
  return reply;
}

Reply checkipReply(const IpAddress& source) {
  Reply reply;
  reply.contentType = kText;
  reply.body = formatAddress(source) + "\n";
  return reply;
}

Reply statusReply(unsigned status) {
  Reply reply;
  reply.status = status;
  reply.contentType = kText;
  const std::string_view phrase = reasonPhrase(status);
  reply.body =
      (phrase.empty() ? std::to_string(status) : std::string(phrase)) + "\n";
  return reply;
}

}  // namespace ddns::server
