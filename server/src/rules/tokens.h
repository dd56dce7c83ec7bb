// Tokens and their hashes: only SHA-256 hashes are stored, a presented token
// is hashed and compared in constant time, and new tokens come from the
// kernel's random source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace ddns::server {

using TokenHash = std::array<std::uint8_t, 32>;

// SHA-256 of the token's bytes (OpenSSL EVP).
TokenHash hashToken(std::string_view token);

// 64 lowercase hexadecimal characters.
std::string hashHex(const TokenHash& hash);

// 64 hexadecimal characters of either case; nothing otherwise.
std::optional<TokenHash> parseHashHex(std::string_view hex);

// True when `token` hashes to `*stored`. With `stored` null (an unknown
// host) the token is hashed and compared all the same, against a fixed hash
// no token has, and the answer is false: an unknown host costs what a wrong
// token does. The comparison is CRYPTO_memcmp.
bool tokenMatches(const TokenHash* stored, std::string_view token);

// A new token: 16 bytes from getrandom as 32 lowercase hexadecimal
// characters. Fails only when the kernel's random source does.
Result<std::string> newToken();

// The settings line for a token: token_sha256 = "<64 hex>".
std::string tokenHashLine(std::string_view token);

}  // namespace ddns::server
