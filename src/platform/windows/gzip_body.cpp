#include "platform/windows/gzip_body.h"

#include <zlib.h>

namespace ddns::platform {

std::optional<std::string> gunzip(const std::string& packed, std::size_t limit,
                                  std::string& out) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    return "cannot unpack gzip";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  char chunk[16384];
  int rc = Z_OK;
  std::optional<std::string> error;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      error = "broken gzip body";
      break;
    }
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (out.size() > limit) {
      error = "body larger than " + std::to_string(limit) + " bytes";
      break;
    }
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      error = "gzip body cut short";
      break;
    }
  }
  inflateEnd(&stream);
  return error;
}

}  // namespace ddns::platform
