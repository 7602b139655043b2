/*
 * Builds Stable Diffusion 1.x checkpoints from generated weights. `Sd1Layout` walks the text
 * encoder, UNet and VAE and declares each tensor's name, shape, type and byte size to a
 * `GgufWriter`. `write_filled` then gets the data from `fill`, which works from the name, type and
 * size alone. Names, shapes and order of channels must therefore agree with the real architecture,
 * while the values only have to be finite and repeatable.
 */
#include "support/sd_model_writer.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace quillark::testing {
namespace {

// These numbers are ggml's own type ids and go into the file, so they cannot be renumbered.
enum GgmlType : std::uint32_t { kF32 = 0, kF16 = 1, kQ4_0 = 2 };

// The SD 1.x tensor layout, named as the engine's loader expects.
class Sd1Layout {
 public:
  explicit Sd1Layout(GgufWriter& writer) : writer_(writer) {}

  // `shape` in the framework's order (outermost first); GGUF lists the innermost first.
  void tensor(const std::string& name, std::vector<std::uint64_t> shape, std::uint32_t type) {
    std::uint64_t count = 1;
    for (std::uint64_t d : shape) count *= d;
    // q4_0 packs 32 weights into 18 bytes: a 2-byte scale and 16 bytes of 4-bit values. A 768 x
    // 768 matrix has 589824 weights, so 18432 blocks and 331776 bytes. The innermost dimension
    // must be a multiple of 32.
    const std::uint64_t size = type == kF32 ? 4 * count : type == kF16 ? 2 * count : count / 32 * 18;
    writer_.tensor_sized(name, {shape.rbegin(), shape.rend()}, type, size);
  }
  // The bias stays F32 whatever the weight's type, which is also what makes `fill` write it as
  // zeros.
  void linear(const std::string& p, std::uint64_t out, std::uint64_t in, bool bias = true, std::uint32_t type = kF16) {
    tensor(p + ".weight", {out, in}, type);
    if (bias) tensor(p + ".bias", {out}, kF32);
  }
  void conv(const std::string& p, std::uint64_t out, std::uint64_t in, std::uint64_t k = 3) {
    tensor(p + ".weight", {out, in, k, k}, kF16);
    tensor(p + ".bias", {out}, kF32);
  }
  void norm(const std::string& p, std::uint64_t c) {
    tensor(p + ".weight", {c}, kF32);
    tensor(p + ".bias", {c}, kF32);
  }

  void clip_l(const std::string& p) {
    tensor(p + "embeddings.token_embedding.weight", {49408, 768}, kQ4_0);
    tensor(p + "embeddings.position_embedding.weight", {77, 768}, kF32);
    for (int i = 0; i < 12; ++i) {
      const std::string l = p + "encoder.layers." + std::to_string(i) + ".";
      for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"})
        linear(l + "self_attn." + n, 768, 768, true, kQ4_0);
      norm(l + "layer_norm1", 768);
      norm(l + "layer_norm2", 768);
      linear(l + "mlp.fc1", 3072, 768, true, kQ4_0);
      linear(l + "mlp.fc2", 768, 3072, true, kQ4_0);
    }
    norm(p + "final_layer_norm", 768);
  }

  void resblock(const std::string& p, std::uint64_t in, std::uint64_t out, std::uint64_t emb) {
    norm(p + ".in_layers.0", in);
    conv(p + ".in_layers.2", out, in);
    linear(p + ".emb_layers.1", out, emb);
    norm(p + ".out_layers.0", out);
    conv(p + ".out_layers.3", out, out);
    // The 1x1 convolution exists only where the channel count changes: 32 to 64 has one, 64 to 64
    // has none.
    if (in != out) conv(p + ".skip_connection", out, in, 1);
  }

  void spatial(const std::string& p, std::uint64_t ch, std::uint64_t context = 768) {
    norm(p + ".norm", ch);
    conv(p + ".proj_in", ch, ch, 1);
    const std::string b = p + ".transformer_blocks.0.";
    for (const char* a : {"attn1", "attn2"}) {
      // attn1 is self-attention, so its keys and values come from the image channels. attn2 takes
      // them from the text embedding, `context` wide.
      const std::uint64_t kv = std::string(a) == "attn1" ? ch : context;
      linear(b + a + ".to_q", ch, ch, false);
      linear(b + a + ".to_k", ch, kv, false);
      linear(b + a + ".to_v", ch, kv, false);
      linear(b + a + ".to_out.0", ch, ch);
    }
    // The first layer is gated: it puts out 8 * ch, half of which gates the other half, so the
    // next layer takes 4 * ch. For 32 channels that is 256 and 128.
    linear(b + "ff.net.0.proj", ch * 8, ch);
    linear(b + "ff.net.2", ch, ch * 4);
    for (const char* n : {"norm1", "norm2", "norm3"}) norm(b + n, ch);
    conv(p + ".proj_out", ch, ch, 1);
  }

  void unet(const std::string& p, std::uint64_t mc) {
    const std::uint64_t emb = mc * 4;
    const std::uint64_t mult[4] = {1, 2, 4, 4};
    // `ds` is the downsampling factor. It reaches 8 at the deepest level, whose residual blocks
    // have no transformer beside them.
    auto attends = [](std::uint64_t ds) { return ds == 1 || ds == 2 || ds == 4; };
    linear(p + "time_embed.0", emb, mc);
    linear(p + "time_embed.2", emb, emb);
    conv(p + "input_blocks.0.0", mc, 4);
    // A stack of the channel counts that the output blocks take back in reverse. For mc = 32 it
    // receives 32 four times, 64 three times and 128 five times: 12 entries, matching the 4 * 3
    // pops below. A push left out or added would shift every later width.
    std::vector<std::uint64_t> skips{mc};
    std::uint64_t ch = mc;
    std::uint64_t ds = 1;
    // Input block 0 is the convolution above. Each level then takes two numbers and, except the
    // last, a third for its downsampler, ending at 11.
    int k = 1;
    for (int i = 0; i < 4; ++i) {
      for (int r = 0; r < 2; ++r) {
        const std::string b = p + "input_blocks." + std::to_string(k);
        resblock(b + ".0", ch, mult[i] * mc, emb);
        ch = mult[i] * mc;
        if (attends(ds)) spatial(b + ".1", ch);
        skips.push_back(ch);
        ++k;
      }
      if (i != 3) {
        conv(p + "input_blocks." + std::to_string(k) + ".0.op", ch, ch);
        skips.push_back(ch);
        ds *= 2;
        ++k;
      }
    }
    resblock(p + "middle_block.0", ch, ch, emb);
    // The middle block has a transformer even though `ds` is 8 here.
    spatial(p + "middle_block.1", ch);
    resblock(p + "middle_block.2", ch, ch, emb);
    k = 0;
    for (int i = 3; i >= 0; --i) {
      for (int j = 0; j < 3; ++j) {
        const std::string b = p + "output_blocks." + std::to_string(k);
        const std::uint64_t skip = skips.back();
        skips.pop_back();
        // The input is the current width plus the saved one. For mc = 32 the first block takes 128
        // + 128 = 256, and the first block of level 1 takes 128 + 64 = 192.
        resblock(b + ".0", ch + skip, mult[i] * mc, emb);
        ch = mult[i] * mc;
        // The upsampler's index follows what precedes it in the block: "output_blocks.2.1.conv"
        // where there is no transformer, "output_blocks.5.2.conv" where there is one.
        int at = 1;
        if (attends(ds)) {
          spatial(b + ".1", ch);
          at = 2;
        }
        if (i != 0 && j == 2) {
          conv(b + "." + std::to_string(at) + ".conv", ch, ch);
          // Halved only after this block's own transformer was decided, so the new factor applies
          // from the next level on.
          ds /= 2;
        }
        ++k;
      }
    }
    norm(p + "out.0", mc);
    conv(p + "out.2", 4, mc);
  }

  void vae_res(const std::string& p, std::uint64_t in, std::uint64_t out) {
    norm(p + ".norm1", in);
    conv(p + ".conv1", out, in);
    norm(p + ".norm2", out);
    conv(p + ".conv2", out, out);
    if (in != out) conv(p + ".nin_shortcut", out, in, 1);
  }
  void vae_attn(const std::string& p, std::uint64_t c) {
    norm(p + ".norm", c);
    for (const char* n : {"q", "k", "v", "proj_out"}) conv(p + "." + n, c, c, 1);
  }

  // `dec` scales only the decoder; the encoder keeps its width of 128. With dec = 32 the decoder
  // starts at 128 channels and its levels 3 to 0 have 128, 128, 64 and 32.
  void vae(const std::string& p, std::uint64_t dec) {
    const std::uint64_t mult[4] = {1, 2, 4, 4};
    const std::uint64_t enc = 128;
    const std::string e = p + "encoder.";
    conv(e + "conv_in", enc, 3);
    std::uint64_t in = enc;
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 2; ++j) {
        vae_res(e + "down." + std::to_string(i) + ".block." + std::to_string(j), in, enc * mult[i]);
        in = enc * mult[i];
      }
      if (i != 3) conv(e + "down." + std::to_string(i) + ".downsample.conv", in, in);
    }
    vae_res(e + "mid.block_1", in, in);
    vae_attn(e + "mid.attn_1", in);
    vae_res(e + "mid.block_2", in, in);
    norm(e + "norm_out", in);
    // Eight channels are a mean and a log variance for each of the 4 latent channels, which is why
    // the decoder side takes 4.
    conv(e + "conv_out", 8, in);
    conv(p + "quant_conv", 8, 8, 1);
    conv(p + "post_quant_conv", 4, 4, 1);
    const std::string d = p + "decoder.";
    in = dec * mult[3];
    conv(d + "conv_in", in, 4);
    vae_res(d + "mid.block_1", in, in);
    vae_attn(d + "mid.attn_1", in);
    vae_res(d + "mid.block_2", in, in);
    // Levels are numbered from the full resolution, so the decoder runs from 3 down to 0 and level
    // 0 has no upsampler.
    for (int i = 3; i >= 0; --i) {
      for (int j = 0; j < 3; ++j) {
        vae_res(d + "up." + std::to_string(i) + ".block." + std::to_string(j), in, dec * mult[i]);
        in = dec * mult[i];
      }
      if (i != 0) conv(d + "up." + std::to_string(i) + ".upsample.conv", in, in);
    }
    norm(d + "norm_out", in);
    conv(d + "conv_out", 3, in);
  }

 private:
  GgufWriter& writer_;
};

// IEEE half precision of a small finite float (no rounding subtleties needed for test weights).
std::uint16_t to_half(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  // Moves the exponent from a bias of 127 to one of 15: for 1.0 it goes from 127 to 15, giving
  // 0x3C00.
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // too small: signed zero
  // The mantissa is cut to its top ten bits, not rounded. The exponent must fit five bits, as it
  // does for the weights made here, at most 0.05 in size.
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) | ((bits >> 13) & 0x3FF));
}

// A repeating pattern of `unit` bytes, `size` long.
std::string tiled(const std::string& unit, std::uint64_t size) {
  // `unit` must not be empty, or the loop would not advance. The last copy is cut to fit: 8198
  // bytes into 20000 gives two copies and 3604 bytes.
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  out.append(unit, 0, size - out.size());
  return out;
}

// The data of one tensor: norm weights 1, biases 0, matrices a small pseudo-random pattern.
std::string fill(const std::string& name, std::uint32_t type, std::uint64_t size) {
  // CLIP's position embedding is F32 too, so it is filled with ones like the norm weights.
  if (type == kF32) {
    if (name.ends_with(".bias")) return std::string(size, '\0');
    const float one = 1.0f;
    return tiled(std::string(reinterpret_cast<const char*>(&one), 4), size);
  }
  std::string unit;
  // The generator restarts for each tensor, so the data does not depend on the order of tensors.
  // The state must not be zero, from which these shifts never leave.
  std::uint32_t state = 2463534242u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  if (type == kF16) {
    for (int i = 0; i < 4099; ++i) {
      // The remainder is 0 to 200, so values run from -0.05 to 0.05. The smallest nonzero step,
      // 0.0005, is still a normal half.
      const float v = (static_cast<float>(next() % 201) - 100.0f) / 2000.0f;
      const std::uint16_t h = to_half(v);
      unit.append(reinterpret_cast<const char*>(&h), 2);
    }
  } else {
    // Seven whole blocks of 18 bytes, so repeating the unit keeps every scale at the start of a
    // block.
    for (int block = 0; block < 7; ++block) {
      const std::uint16_t scale = to_half(0.004f);
      unit.append(reinterpret_cast<const char*>(&scale), 2);
      for (int i = 0; i < 16; ++i) unit.push_back(static_cast<char>(next() & 0xFF));
    }
  }
  return tiled(unit, size);
}

}  // namespace

std::uint64_t write_tiny_sd1(const std::filesystem::path& path, const TinySd1& shape) {
  GgufWriter writer;
  writer.str("general.architecture", "tiny-sd1-test");
  Sd1Layout layout(writer);
  layout.clip_l("cond_stage_model.transformer.text_model.");
  layout.unet("model.diffusion_model.", shape.unet_channels);
  layout.vae("first_stage_model.", shape.vae_decoder_channels);
  writer.write_filled(path, fill);
  return std::filesystem::file_size(path);
}

std::uint64_t write_tiny_sd1_unet(const std::filesystem::path& path, const TinySd1& shape) {
  GgufWriter writer;
  writer.str("general.architecture", "tiny-sd1-test");
  // The layout only refers to `writer`, which outlives this temporary.
  Sd1Layout(writer).unet("model.diffusion_model.", shape.unet_channels);
  writer.write_filled(path, fill);
  return std::filesystem::file_size(path);
}

}  // namespace quillark::testing
