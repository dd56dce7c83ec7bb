#include "rules/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace ddns::server {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0xf]);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SHA-256 fetched once: EVP_sha256() would have OpenSSL 3 fetch it again
// from its providers on every digest (crypto(7), "Performance"), and a digest
// runs for every request. It is kept for the life of the process; null when
// no provider offers it.
const EVP_MD* sha256Digest() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return digest;
}

// False only when OpenSSL offers no SHA-256 or cannot allocate its context.
bool sha256(std::string_view token, TokenHash* hash) {
  const EVP_MD* digest = sha256Digest();
  if (digest == nullptr) return false;
  unsigned length = 0;
  return EVP_Digest(token.data(), token.size(), hash->data(), &length, digest,
                    nullptr) == 1 &&
         length == hash->size();
}

}  // namespace

TokenHash hashToken(std::string_view token) {
  TokenHash hash{};
  if (!sha256(token, &hash)) hash.fill(0);
  return hash;
}

std::string hashHex(const TokenHash& hash) {
  return toHex(hash.data(), hash.size());
}

std::optional<TokenHash> parseHashHex(std::string_view hex) {
  TokenHash hash{};
  if (hex.size() != hash.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    hash[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return hash;
}

bool tokenMatches(const TokenHash* stored, std::string_view token) {
  // An unknown host's stand-in, compared all the same; its answer is thrown
  // away, so its value does not matter.
  static constexpr TokenHash kDummy{};
  TokenHash presented{};
  const bool hashed = sha256(token, &presented);
  const TokenHash& against = stored != nullptr ? *stored : kDummy;
  const bool equal =
      CRYPTO_memcmp(presented.data(), against.data(), presented.size()) == 0;
  return hashed && stored != nullptr && equal;
}

Result<std::string> newToken() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Result<std::string>::failure(
          std::string("cannot read random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {toHex(bytes, sizeof bytes), std::nullopt};
}

std::string tokenHashLine(std::string_view token) {
  return "token_sha256 = \"" + hashHex(hashToken(token)) + "\"";
}

}  // namespace ddns::server
