/*
 * Builds the whole archive in memory as one string. Each entry's content is first turned into a
 * body with its CRC and length, since the local header written ahead of the body already carries
 * all three facts. The same pass collects the matching directory records in a second string, which
 * goes after the last body, followed by the end record that locates it.
 */
#include "support/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace quillark::testing {
namespace {

// Emits the low byte first whatever the host's byte order, and drops bits above the 16th; put32
// builds on it, so 0x02014b50 comes out as 50 4B 01 02.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Raw deflate of `data`, or of `zeros` zero bytes fed in pieces; also the CRC and the length.
std::string deflate_content(const ZipEntry& e, std::uint32_t& crc, std::uint64_t& length) {
  z_stream z{};
  // Negative window bits make zlib leave out its own header and checksum trailer, as ZIP method 8
  // requires, so the CRC is computed separately here.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out;
  crc = crc32(0L, Z_NULL, 0);
  length = 0;
  // One block of at most 1 MiB is fed repeatedly, so a huge entry never has its content in memory.
  std::string zeros(e.zeros > 0 ? 1u << 20 : 0, '\0');
  std::uint64_t left = e.zeros;
  auto feed = [&](const char* data, std::size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    char buffer[65536];
    // A completely filled buffer may mean more output is pending, so deflate runs again until it
    // leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  };
  if (e.zeros > 0) {
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
      length += n;
      left -= n;
      // Only the last piece may end the stream: 2.5 MiB of zeros goes in as 1, 1 and 0.5 MiB, and
      // just the third carries Z_FINISH.
      feed(zeros.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
  } else {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    length = e.data.size();
    feed(e.data.data(), e.data.size(), Z_FINISH);
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string write_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
    std::string body;
    const bool deflate = e.deflate || e.zeros > 0;
    if (deflate) {
      body = deflate_content(e, crc, length);
    } else {
      body = e.data;
      length = e.data.size();
      crc =
          crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    }
    if (length > 0xFFFFFFFFu) throw std::runtime_error("entry too large for a ZIP without ZIP64");
    // XOR with a non-zero constant always changes the value, and both headers then carry the same
    // wrong CRC.
    if (e.wrong_crc) crc ^= 0x5A5A5A5A;
    const std::uint32_t flags = e.encrypted ? 1 : 0;
    const std::uint32_t method = deflate ? 8 : 0;
    // Taken before the local header is appended, because the directory record must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    auto header = [&](std::string& to, bool local) {
      put32(to, local ? (e.damaged_local_header ? 0x04034b51u : 0x04034b50u) : 0x02014b50u);
      if (!local) put16(to, 20);  // made by
      put16(to, 20);              // needed
      put16(to, flags);
      put16(to, method);
      put16(to, 0);     // time
      put16(to, 0x21);  // date
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(body.size()));
      put32(to, static_cast<std::uint32_t>(length));
      put16(to, static_cast<std::uint32_t>(e.name.size()));
      put16(to, local && e.damaged_local_header ? 0xFFFF : 0);  // extra: a broken header points past the data
      if (!local) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        put32(to, 0);  // external attributes
        put32(to, offset);
      }
      to += e.name;
    };
    header(out, true);
    out += body;
    header(central, false);
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50u);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace quillark::testing
