// Quantisation names and file groups: which quantisation a GGUF file name carries, which files are
// vision projectors, which projector to use, and one group per quantisation with its parts in order.
//
// Names and sizes only (the `RepoFile` list of repo_files.h); pure, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hf/repo_files.h"

namespace quillark {

// The quantisation names searched for in file names, in match order: longest first, and among names of
// one length in this order, so a longer name wins over a shorter one inside it.
inline constexpr std::array<std::string_view, 38> kQuantNameTable = {
    "IQ2_XXS", "IQ3_XXS", "Q2_K_XL", "Q3_K_XL", "Q4_K_XL", "Q5_K_XL", "Q6_K_XL", "Q8_K_XL",            //
    "IQ2_XS",  "IQ3_XS",  "IQ4_XS",  "IQ4_NL",  "Q2_K_L",  "Q2_K_S",  "Q3_K_S",  "Q3_K_M",  "Q3_K_L",  //
    "Q4_K_S",  "Q4_K_M",  "Q5_K_S",  "Q5_K_M",                                                         //
    "IQ1_S",   "IQ1_M",   "IQ2_S",   "IQ2_M",   "IQ3_S",   "IQ3_M",   "MXFP4",                         //
    "Q2_K",    "Q4_0",    "Q4_1",    "Q5_0",    "Q5_1",    "Q6_K",    "Q8_0",    "BF16",               //
    "F16",     "F32",
};

// The quantisation of a file name (only the part after its last "/" counts): the first table name in
// it, as "UD-{}" when the name holds "UD-" right before it; "其他" when none.
std::string quant_of_file(std::string_view name);

// A vision projector file: the ASCII-lower-cased name contains "mmproj".
bool is_mmproj_file(std::string_view name);

// The projector to use: the first projector whose upper-cased name holds "F16" ("BF16" counts), else
// the first projector; none when there is none.
std::optional<RepoFile> pick_projector_file(const std::vector<RepoFile>& files);

// One quantisation of a repository: what to download for it, split parts in part order.
struct QuantGroup {
  std::string quant;
  std::vector<RepoFile> files;
  std::uint64_t bytes = 0;

  bool operator==(const QuantGroup&) const = default;
};

// The model files (projectors left out) grouped by quantisation. A group whose names all hold "-of-"
// is a split model, its files sorted by name; any other group of several files keeps only its shortest
// name. Groups come smallest total first; equal totals keep their first appearance's order.
std::vector<QuantGroup> group_split_files(const std::vector<RepoFile>& files);

}  // namespace quillark
