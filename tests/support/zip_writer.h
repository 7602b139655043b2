// A ZIP writer for tests: packages with exactly the faults a test needs (a wrong CRC, a damaged local
// header, an entry marked encrypted, a huge entry of zeros deflated as it is written).
//
// Entries are stored or deflated (zlib, raw deflate) with a local header, data, and a central
// directory at the end. Test code only: errors throw std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillark::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::uint64_t zeros = 0;            // when non-zero: the content is this many zero bytes (data unused)
  bool wrong_crc = false;             // the stored CRC does not match the content
  bool damaged_local_header = false;  // the local header's signature is broken
  bool encrypted = false;             // the "encrypted" flag is set (the data is not really encrypted)
};

// The bytes of a ZIP archive holding `entries` in this order.
std::string write_zip(const std::vector<ZipEntry>& entries);

}  // namespace quillark::testing
