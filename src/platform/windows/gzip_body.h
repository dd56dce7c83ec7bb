// Unpacking a gzip body, bounded in what it may grow to. The WinHTTP client
// asks for gzip and unpacks it itself, which not every WinHTTP can do.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace ddns::platform {

// Inflates the gzip body `packed` into `out`, stopping past `limit` bytes of
// output. Returns nothing on success, else the cause: a broken or short
// body, or one larger than `limit`.
std::optional<std::string> gunzip(const std::string& packed, std::size_t limit,
                                  std::string& out);

}  // namespace ddns::platform
