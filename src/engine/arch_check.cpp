/*
 * Lists the program files of one folder whose header names a processor other than x86-64.
 * `check_engine_architecture` walks the folder, picks candidates by name or exec bit, and lets
 * `pe_machine` or `elf_machine` read the machine field. Those readers give none for a file that is
 * too short or lacks the expected signature, and such a file is not reported.
 */
#include "engine/arch_check.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <system_error>

#include "util/text.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPeX64 = 0x8664;
constexpr std::uint16_t kElfX86_64 = 62;

// Built byte by byte, so the result does not depend on the host's byte order: 0x64 0x86 gives
// 0x8664.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The extension after the last "." ("" for none, also for a name whose only "." leads it).
std::string extension_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool is_pe_candidate(const std::string& name) {
  const std::string ext = ascii_lower(extension_of(name));
  return ext == "exe" || ext == "dll";
}

// "x.so", "x.so.1", "x.so.0.1".
bool is_shared_library_name(const std::string& name) {
  const std::size_t so = name.find(".so");
  // A name that begins with ".so" has no stem and does not count.
  if (so == std::string::npos || so == 0) return false;
  const std::string rest = name.substr(so + 3);
  if (rest.empty()) return true;
  // Here ".so" was only the start of a longer word, so the search goes on behind it:
  // "my.sound.so.1" leaves "und.so.1", which then matches through its ".1".
  if (rest[0] != '.') return is_shared_library_name(rest);
  return rest.find_first_not_of(".0123456789") == std::string::npos;
}

std::optional<std::uint16_t> pe_machine(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<unsigned char, 64> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  if (head[0] != 'M' || head[1] != 'Z') return std::nullopt;
  // The DOS header holds the PE header's offset at byte 60, little-endian. The top byte is widened
  // to unsigned first, since shifting a value of 0x80 or more by 24 would overflow a signed int.
  const std::uint32_t offset = head[60] | (head[61] << 8) | (head[62] << 16) | (std::uint32_t(head[63]) << 24);
  if (!in.seekg(offset)) return std::nullopt;
  std::array<unsigned char, 6> pe{};
  if (!in.read(reinterpret_cast<char*>(pe.data()), pe.size())) return std::nullopt;
  if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return std::nullopt;
  // The machine field follows the four signature bytes "PE\0\0" directly.
  return le16(&pe[4]);
}

std::optional<std::uint16_t> elf_machine(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<unsigned char, 20> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  if (head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return std::nullopt;
  // Byte 5 of the ELF identification gives the file's byte order, 1 for little-endian and 2 for
  // big-endian; the machine field at offset 18 is stored in that order.
  if (head[5] == 1) return le16(&head[18]);
  if (head[5] == 2) return be16(&head[18]);
  return std::nullopt;
}

}  // namespace

BinaryFormat native_binary_format() {
#ifdef _WIN32
  return BinaryFormat::pe;
#else
  return BinaryFormat::elf;
#endif
}

std::string pe_machine_name(std::uint16_t machine) {
  if (machine == 0x014C) return "x86";
  if (machine == 0xAA64) return "ARM64";
  return "其他架构";
}

std::string elf_machine_name(std::uint16_t machine) {
  if (machine == 3) return "x86";
  if (machine == 183) return "ARM64";
  return "其他架构";
}

std::vector<std::string> check_engine_architecture(const fs::path& folder, BinaryFormat format) {
  std::vector<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives an empty list, the same result as a folder without
  // mismatches.
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error in the middle of the walk ends it, but the files found so far are still returned.
    if (ec) break;
    const std::string name = lossy_utf8(it->path().filename().string());
    std::error_code kind_ec;
    // `symlink_status` does not follow links, so a link shows up as a link and is skipped even
    // when its target is a regular file.
    const fs::file_status own = it->symlink_status(kind_ec);
    if (kind_ec || !fs::is_regular_file(own)) continue;
    if (format == BinaryFormat::pe) {
      if (!is_pe_candidate(name)) continue;
      const std::optional<std::uint16_t> machine = pe_machine(it->path());
      if (machine && *machine != kPeX64) found.push_back(name + "（" + pe_machine_name(*machine) + "）");
      continue;
    }
    const bool executable = (own.permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (!executable && !is_shared_library_name(name)) continue;
    const std::optional<std::uint16_t> machine = elf_machine(it->path());
    if (machine && *machine != kElfX86_64) found.push_back(name + "（" + elf_machine_name(*machine) + "）");
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace quillark
