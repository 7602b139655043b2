// Engine file architecture check: which program files of an engine folder are built for another
// processor than this program's (x86-64).
//
// On Linux the program files are the ELF files of the folder: names ending in ".so", shared-library
// version names (".so.1", ".so.0.1") and regular files with the owner's exec bit; the processor is the
// ELF header's machine field. On Windows they are the ".exe" and ".dll" files and the PE header's
// machine field. Subfolders and links are not read; a file that is not a readable program file of the
// format is left out. The result is "{name}（{architecture}）" per mismatching file, sorted by bytes.
// At most 70 bytes are read per file. Blocking; never fails; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillark {

enum class BinaryFormat { elf, pe };

// This build's format.
BinaryFormat native_binary_format();

// "x86", "ARM64" or "其他架构" for a PE machine value (0x8664 is x64).
std::string pe_machine_name(std::uint16_t machine);
// "x86", "ARM64" or "其他架构" for an ELF machine value (62 is x86-64).
std::string elf_machine_name(std::uint16_t machine);

std::vector<std::string> check_engine_architecture(const std::filesystem::path& folder,
                                                   BinaryFormat format = native_binary_format());

}  // namespace quillark
