// A tiny random-weight SD 1.x model for the image engine tests, written as one GGUF file that the real
// sd-server loads and samples from in about a second.
//
// The engine recognises SD 1.x by `model.diffusion_model.input_blocks.*`, a 768-wide CLIP token
// embedding and `middle_block.1`; it reads the UNet's channel count and the VAE decoder's width from
// the tensors, while CLIP-L (12 layers, 768 wide, 49408 tokens) and the VAE encoder (128 channels) have
// fixed sizes. CLIP's matrices are q4_0, so the file stays near 165 MB. Weights follow a fixed
// pseudo-random pattern (small, finite), norms are 1 and biases 0, so every run writes the same bytes.
//
// Test code only: errors throw std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quillark::testing {

struct TinySd1 {
  std::uint32_t unet_channels = 32;  // the UNet's model channels
  std::uint32_t vae_decoder_channels = 32;
};

// Writes the model to `path` (replacing a file there) and answers its size in bytes. The engine loads it
// with "-m".
std::uint64_t write_tiny_sd1(const std::filesystem::path& path, const TinySd1& shape = {});

// The UNet alone, for "--diffusion-model" (the engine prefixes every tensor of that file with the
// UNet's own prefix, so the whole model goes in beside it through "--model").
std::uint64_t write_tiny_sd1_unet(const std::filesystem::path& path, const TinySd1& shape = {});

}  // namespace quillark::testing
