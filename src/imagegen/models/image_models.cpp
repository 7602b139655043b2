/*
 * Builds the model catalog once during static initialisation and answers lookups by id or by file
 * name. Small helpers turn positional table rows into full records, build_table appends them in
 * catalog order, and the result becomes a constant vector. The lookups hand out pointers into that
 * vector, so callers own nothing. Parts used by several models are defined once and copied into
 * each record; their identical file text is what lets one file on disk serve them all.
 */
#include "imagegen/models/image_models.h"

#include <string>
#include <utility>

#include "imagegen/names/image_names.h"

// The hub accounts that own these repositories are build settings (see the top CMakeLists.txt).
#ifndef QUILLARK_IMAGE_OWNER_QWEN_IMAGE_2_1
#define QUILLARK_IMAGE_OWNER_QWEN_IMAGE_2_1 "unset--owner"
#endif
#ifndef QUILLARK_IMAGE_OWNER_MINIMAX_H3_IMAGE
// Each fallback applies only when the build has not defined that macro, so one owner can be
// configured while others keep the placeholder.
#define QUILLARK_IMAGE_OWNER_MINIMAX_H3_IMAGE "unset--owner"
#endif
#ifndef QUILLARK_IMAGE_OWNER_Z_IMAGE_TURBO
#define QUILLARK_IMAGE_OWNER_Z_IMAGE_TURBO "unset--owner"
#endif
#ifndef QUILLARK_IMAGE_OWNER_FLUX1_SCHNELL
#define QUILLARK_IMAGE_OWNER_FLUX1_SCHNELL "unset--owner"
#endif
#ifndef QUILLARK_IMAGE_OWNER_FLUX2_KLEIN_4B
#define QUILLARK_IMAGE_OWNER_FLUX2_KLEIN_4B "unset--owner"
#endif
#ifndef QUILLARK_IMAGE_OWNER_QWEN25_VL_7B
#define QUILLARK_IMAGE_OWNER_QWEN25_VL_7B "unset--owner"
#endif
#ifndef QUILLARK_IMAGE_OWNER_FLUX_TEXT_ENCODERS
#define QUILLARK_IMAGE_OWNER_FLUX_TEXT_ENCODERS "unset--owner"
#endif
#ifndef QUILLARK_IMAGE_OWNER_UMT5_XXL_ENCODER
#define QUILLARK_IMAGE_OWNER_UMT5_XXL_ENCODER "unset--owner"
#endif

namespace quillark {
namespace {

// Adjacent string literals are joined at compile time, so an owner macro must expand to a quoted
// literal; a bare word would not compile. With the fallback this one reads
// "unset--owner/Qwen-Image-2.1-GGUF".
constexpr const char* kQwenImage21Repo = QUILLARK_IMAGE_OWNER_QWEN_IMAGE_2_1 "/Qwen-Image-2.1-GGUF";
constexpr const char* kMiniMaxH3ImageRepo = QUILLARK_IMAGE_OWNER_MINIMAX_H3_IMAGE "/MiniMax-H3-Image-GGUF";
constexpr const char* kZImageTurboRepo = QUILLARK_IMAGE_OWNER_Z_IMAGE_TURBO "/Z-Image-Turbo-GGUF";
constexpr const char* kFlux1SchnellRepo = QUILLARK_IMAGE_OWNER_FLUX1_SCHNELL "/FLUX.1-schnell-gguf";
constexpr const char* kFlux2Klein4bRepo = QUILLARK_IMAGE_OWNER_FLUX2_KLEIN_4B "/FLUX.2-klein-4B-GGUF";
constexpr const char* kQwen25VlRepo = QUILLARK_IMAGE_OWNER_QWEN25_VL_7B "/Qwen2.5-VL-7B-Instruct-GGUF";
constexpr const char* kFluxTextEncodersRepo = QUILLARK_IMAGE_OWNER_FLUX_TEXT_ENCODERS "/flux_text_encoders";
constexpr const char* kUmt5Repo = QUILLARK_IMAGE_OWNER_UMT5_XXL_ENCODER "/umt5-xxl-encoder-gguf";

// Makes a single-file entry: the empty third member is hn_file and the final 0 is hn_bytes, which
// together say that there is no high-noise file. Entries with two files are written out member by
// member near the end of build_table.
ImageQuantDef q(const char* quant, const char* file, std::uint64_t bytes) { return {quant, file, "", bytes, 0}; }

// Members are filled by position, and the first three are all text, so a swapped pair would still
// compile.
ImagePartDef part(const char* role, const char* repo, const char* file, std::uint64_t size) {
  return {role, repo, file, size};
}

// Generation defaults of one record, in the order of the table rows.
struct Defaults {
  // Rows fill these by position, so the member order is part of the table format. For example,
  // {20, 5.0f, 5.0f, 832, 480, 49, 24, 0} means 20 steps, cfg 5, flow_shift 5, 832 by 480 pixels,
  // 49 frames at 24 fps and 0 refs.
  std::uint32_t steps;
  float cfg;
  float flow_shift;
  std::uint32_t width, height, frames, fps, refs;
};

// Flags a record sets; every other flag is false.
enum Flag : unsigned { kI2v = 1, kEdit = 2, kEditOnly = 4, kHd = 8, kAudio = 16, kEndFrame = 32, kExactSizes = 64 };

// Expands one table row into a record. The seven text columns share one type, so the compiler
// cannot notice two of them in the wrong order. The lists arrive by value and are moved into the
// record, which spares a second copy.
ImageModelDef model(const char* id, const char* name, const char* org, const char* kind, const char* released,
                    const char* repo, const char* desc, Defaults d, unsigned flags, std::vector<std::string> extra_args,
                    std::vector<ImageQuantDef> quants, std::vector<ImagePartDef> parts) {
  ImageModelDef m;
  // The id becomes a folder beside "common" and "loras" under models/image, so neither of those
  // names can be used as an id, and two records must not share one.
  m.id = id;
  m.name = name;
  m.org = org;
  m.desc = desc;
  m.released = released;
  m.repo = repo;
  m.quants = std::move(quants);
  m.parts = std::move(parts);
  // Rows have no column for the sampler, so every record gets this one.
  m.sampler = "euler";
  m.kind = kind;
  m.extra_args = std::move(extra_args);
  m.steps = d.steps;
  m.cfg = d.cfg;
  m.flow_shift = d.flow_shift;
  m.width = d.width;
  m.height = d.height;
  m.frames = d.frames;
  m.fps = d.fps;
  m.refs = d.refs;
  // Storing the masked value in a bool turns any nonzero bit into true. For kEdit | kExactSizes
  // the flags are 2 + 64 = 66: 66 & 2 sets edit, while 66 & 4 is 0 and leaves edit_only false.
  m.i2v = flags & kI2v;
  m.edit = flags & kEdit;
  m.edit_only = flags & kEditOnly;
  m.hd = flags & kHd;
  m.audio = flags & kAudio;
  m.end_frame = flags & kEndFrame;
  m.exact_sizes = flags & kExactSizes;
  return m;
}

// Parts land in one common folder under their base name alone, so two different part files must
// never have the same base name, even when their repositories or sub-folders differ.
std::vector<ImageModelDef> build_table() {
  // Companion parts that several models list.
  const auto qwen25_llm = part("llm", kQwen25VlRepo, "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf", 4683072512);
  const auto qwen_image_vae = part("vae", "QuantStack/Qwen-Image-GGUF", "VAE/Qwen_Image-VAE.safetensors", 253806246);
  const auto ae_vae = part("vae", "Comfy-Org/z_image_turbo", "split_files/vae/ae.safetensors", 335304388);
  // The role does not identify a file: FLUX.1 schnell also has a "t5xxl" part, but a different one
  // from another repository. The three Wan models share this one.
  const auto umt5 = part("t5xxl", kUmt5Repo, "umt5-xxl-encoder-Q8_0.gguf", 6043068256);
  const auto wan21_vae =
      part("vae", "Comfy-Org/Wan_2.1_ComfyUI_repackaged", "split_files/vae/wan_2.1_vae.safetensors", 253815318);
  // Three records list this encoder: the picture model and both H3 video models. Changing its file
  // name here makes all of them look for a new file.
  const auto h3_llm = part("llm", "unsloth/MiniMax-H3-GGUF", "qwen3vl_32b_minimax_h3-Q4_K_M.gguf", 18218065024);
  const auto h3_vae = part("vae", "unsloth/MiniMax-H3-GGUF", "vae/minimax_h3_video_vae_fp16.safetensors", 5207808496);
  const auto h3_audio_vae =
      part("audio-vae", "unsloth/MiniMax-H3-GGUF", "vae/minimax_h3_audio_vae_fp32.safetensors", 605254808);

  std::vector<ImageModelDef> t;
  // The one record without kExactSizes: its byte counts are rounded estimates, so the download
  // asks the repositories for the real ones. The VAE's 0 means unknown, which adds nothing to a
  // size total; it still has to be counted as a missing part when absent.
  t.push_back(
      model("qwen-image-2.1", "Qwen-Image 2.1", "阿里 Qwen", "image", "2026年9月发布", kQwenImage21Repo,
            "最新版：画质和图里的中英文字都比上一代更好，体积小一半，还能一句话改图、生成透明背景 PNG",
            {20, 6.0f, 0.0f, 1024, 1024, 1, 0, 0}, kEdit, {},
            {q("Q3_K", "qwen_image_2.1-Q3_K.gguf", 3240000000), q("Q4_K", "qwen_image_2.1-Q4_K.gguf", 4160000000),
             q("Q6_K", "qwen_image_2.1-Q6_K.gguf", 5950000000), q("Q8_0", "qwen_image_2.1-Q8_0.gguf", 7640000000)},
            {part("llm", "Qwen/Qwen3-VL-8B-Instruct-GGUF", "Qwen3VL-8B-Instruct-Q4_K_M.gguf", 5000000000),
             part("llm_vision", "Qwen/Qwen3-VL-8B-Instruct-GGUF", "mmproj-Qwen3VL-8B-Instruct-F16.gguf", 1150000000),
             part("vae", "Comfy-Org/Qwen-Image-2.1", "vae/qwen_image_2.1_vae_bf16.safetensors", 0)}));
  // An option and its value are separate strings in the extra arguments. The picture VAE is this
  // model's own, while the encoder comes from the H3 video repository. On a 16 GiB card Q4_K_M
  // rates "ok": its main file is about 10.6 GiB, and with 2 GiB of headroom that makes 12.6.
  t.push_back(model(
      "minimax-h3-image", "MiniMax-H3-Image", "MiniMax 海螺", "image", "2026年11月发布", kMiniMaxH3ImageRepo,
      "33B 大模型，6 步出图，画质和细节很强，能读懂长描述、写字，还能参考多张图改图。很吃配置：建议 16 GB "
      "显存 + 32 GB 内存。注意：许可证不允许在美国、欧盟、英国、韩国使用",
      {6, 1.0f, 0.0f, 1024, 1024, 1, 0, 0}, kEdit | kExactSizes, {"--sigmas", "minimax-h3-image"},
      {q("Q3_K_M", "minimax_h3_image_pruned-Q3_K_M.gguf", 8768254560),
       q("Q4_K_M", "minimax_h3_image_pruned-Q4_K_M.gguf", 11429589600),
       q("Q5_K_M", "minimax_h3_image_pruned-Q5_K_M.gguf", 13934375520),
       q("Q8_0", "minimax_h3_image_pruned-Q8_0.gguf", 21447217248)},
      {h3_llm, part("vae", "Comfy-Org/MiniMax-H3-Image", "vae/minimax_h3_image_vae_fp16.safetensors", 1168505312)}));
  // This encoder and the one of FLUX.2 klein are different files, only 192 bytes apart in size.
  // Their base names differ, so both can be stored side by side.
  t.push_back(model(
      "z-image-turbo", "Z-Image Turbo", "阿里通义", "image", "2025年11月发布", kZImageTurboRepo,
      "速度快，8 步出图，中文提示词友好，4 GB 显存也能跑", {8, 1.0f, 0.0f, 1024, 1024, 1, 0, 0}, kExactSizes, {},
      {q("Q3_K", "z_image_turbo-Q3_K.gguf", 3143559104), q("Q4_K", "z_image_turbo-Q4_K.gguf", 3864250304),
       q("Q6_K", "z_image_turbo-Q6_K.gguf", 5263239104), q("Q8_0", "z_image_turbo-Q8_0.gguf", 6577440704)},
      {part("llm", "unsloth/Qwen3-4B-Instruct-2507-GGUF", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2497281120), ae_vae}));
  // The VAE comes from the same repository as the weights but is still listed as a part, so it
  // goes to the common folder, where the edit model finds it too.
  t.push_back(model(
      "qwen-image", "Qwen-Image", "阿里 Qwen", "image", "2025年8月发布", "QuantStack/Qwen-Image-GGUF",
      "画面里的中文、英文文字最准，适合海报、封面、带字的图", {20, 2.5f, 3.0f, 1024, 1024, 1, 0, 0}, kExactSizes, {},
      {q("Q2_K", "Qwen_Image-Q2_K.gguf", 7062518304), q("Q3_K_M", "Qwen_Image-Q3_K_M.gguf", 9679567392),
       q("Q4_K_M", "Qwen_Image-Q4_K_M.gguf", 13065746976), q("Q5_K_M", "Qwen_Image-Q5_K_M.gguf", 14934899232),
       q("Q6_K", "Qwen_Image-Q6_K.gguf", 16824990240), q("Q8_0", "Qwen_Image-Q8_0.gguf", 21761817120)},
      {qwen25_llm, qwen_image_vae}));
  t.push_back(model("flux1-schnell", "FLUX.1 schnell", "Black Forest Labs", "image", "2024年8月发布", kFlux1SchnellRepo,
                    "画质标杆，4 步出图，写实照片和插画都很强（英文提示词效果最好）",
                    {4, 1.0f, 0.0f, 1024, 1024, 1, 0, 0}, kExactSizes, {},
                    {q("Q3_K", "flux1-schnell-q3_k.gguf", 5312873376), q("Q4_K", "flux1-schnell-q4_k.gguf", 6884606880),
                     q("Q8_0", "flux1-schnell-q8_0.gguf", 12801721248)},
                    {part("clip_l", kFluxTextEncodersRepo, "clip_l.safetensors", 246144152),
                     part("t5xxl", kFluxTextEncodersRepo, "t5xxl_fp16.safetensors", 9787841024), ae_vae}));
  t.push_back(
      model("flux2-klein-4b", "FLUX.2 klein 4B", "Black Forest Labs", "image", "2026年1月发布", kFlux2Klein4bRepo,
            "又小又快，4 步出图；还能按一句话改图：换背景、改颜色、加减东西，8 GB 显存可用",
            {4, 1.0f, 0.0f, 1024, 1024, 1, 0, 0}, kEdit | kExactSizes, {},
            {q("Q4_0", "flux-2-klein-4b-Q4_0.gguf", 2460378560), q("Q8_0", "flux-2-klein-4b-Q8_0.gguf", 4300629440)},
            {part("llm", "unsloth/Qwen3-4B-GGUF", "Qwen3-4B-Q4_K_M.gguf", 2497281312),
             part("vae", "Comfy-Org/flux2-klein-4B", "split_files/vae/flux2-vae.safetensors", 336211292)}));
  // Both edit flags are set because model() derives neither from the other; the A14B record, for
  // one, has edit_only without edit.
  t.push_back(
      model("qwen-image-edit", "Qwen-Image-Edit 改图", "阿里 Qwen", "image", "2025年12月发布（2511 版）",
            "unsloth/Qwen-Image-Edit-2511-GGUF",
            "专门改图：一句话换背景、换衣服、改图里的文字，人物长相基本不变，中文指令最准",
            {20, 2.5f, 3.0f, 1024, 1024, 1, 0, 0}, kEdit | kEditOnly | kExactSizes,
            {"--model-args", "qwen_image_zero_cond_t=true"},
            {q("Q2_K", "qwen-image-edit-2511-Q2_K.gguf", 7468022368),
             q("Q3_K_M", "qwen-image-edit-2511-Q3_K_M.gguf", 9920805472),
             q("Q4_K_M", "qwen-image-edit-2511-Q4_K_M.gguf", 13244758624),
             q("Q5_K_M", "qwen-image-edit-2511-Q5_K_M.gguf", 15027501664),
             q("Q6_K", "qwen-image-edit-2511-Q6_K.gguf", 16852417120),
             q("Q8_0", "qwen-image-edit-2511-Q8_0.gguf", 21761817184)},
            {qwen25_llm, part("llm_vision", kQwen25VlRepo, "Qwen2.5-VL-7B-Instruct.mmproj-Q8_0.gguf", 853119712),
             qwen_image_vae}));
  // The main file sits in sub-folders of its repository but is stored directly in the model's own
  // folder as wan2.1_t2v_1.3B_fp16.safetensors. The defaults give 33 frames at 16 fps, about two
  // seconds.
  t.push_back(model(
      "wan2.1-t2v-1.3b", "Wan2.1 文生视频 1.3B", "阿里通义万相", "video", "2025年2月发布",
      "Comfy-Org/Wan_2.1_ComfyUI_repackaged", "最轻量的视频模型，8 GB 显存就能生成 480P 短视频，适合先体验",
      {20, 6.0f, 3.0f, 832, 480, 33, 16, 0}, kExactSizes, {},
      {q("FP16", "split_files/diffusion_models/wan2.1_t2v_1.3B_fp16.safetensors", 2838303560)}, {umt5, wan21_vae}));
  // This model has its own VAE, not the one shared by the other two Wan records; the base names
  // wan2.2_vae and wan_2.1_vae keep them apart on disk.
  t.push_back(model(
      "wan2.2-ti2v-5b", "Wan2.2 视频 5B", "阿里通义万相", "video", "2025年7月发布", "QuantStack/Wan2.2-TI2V-5B-GGUF",
      "画质明显更好，支持文字生成视频，也能上传一张图片让它动起来", {20, 5.0f, 5.0f, 832, 480, 49, 24, 0},
      kI2v | kHd | kExactSizes, {},
      {q("Q4_K_M", "Wan2.2-TI2V-5B-Q4_K_M.gguf", 3433116000), q("Q6_K", "Wan2.2-TI2V-5B-Q6_K.gguf", 4211683680),
       q("Q8_0", "Wan2.2-TI2V-5B-Q8_0.gguf", 5400179040)},
      {umt5,
       part("vae", "Comfy-Org/Wan_2.2_ComfyUI_Repackaged", "split_files/vae/wan2.2_vae.safetensors", 1409400960)}));
  t.push_back(
      model("ltx-2.3", "LTX-2.3 有声视频", "Lightricks", "video", "2026年", "unsloth/LTX-2.3-GGUF",
            "视频和声音一起生成（对白、音效、背景音乐），支持 720P 和图片动起来；蒸馏版 8 步出片，速度快",
            {8, 1.0f, 0.0f, 832, 480, 49, 24, 0}, kI2v | kHd | kAudio | kExactSizes, {},
            {q("Q3_K_M", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q3_K_M.gguf", 10629508128),
             q("Q4_K_M", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q4_K_M.gguf", 14194441248),
             q("Q5_K_M", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q5_K_M.gguf", 15930424352),
             q("Q6_K", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q6_K.gguf", 17774906400),
             q("Q8_0", "distilled-1.1/ltx-2.3-22b-distilled-1.1-Q8_0.gguf", 22755540000)},
            {part("llm", "unsloth/gemma-3-12b-it-qat-GGUF", "gemma-3-12b-it-qat-UD-Q4_K_XL.gguf", 7432229248),
             part("embeddings-connectors", "unsloth/LTX-2.3-GGUF",
                  "text_encoders/ltx-2.3-22b-distilled_embeddings_connectors.safetensors", 2312144712),
             part("vae", "unsloth/LTX-2.3-GGUF", "vae/ltx-2.3-22b-distilled_video_vae.safetensors", 1452256522),
             part("audio-vae", "unsloth/LTX-2.3-GGUF", "vae/ltx-2.3-22b-distilled_audio_vae.safetensors", 364853140)}));
  // Apart from the main file, everything here is shared with the reference model below, so the two
  // must keep using the same part constants for a user to download those files once.
  t.push_back(model(
      "minimax-h3", "MiniMax-H3 有声视频", "MiniMax 海螺", "video", "2026年", "unsloth/MiniMax-H3-GGUF",
      "画面 + 立体声一起生成，人物动作和镜头运动自然，可以上传图片当第一帧；模型很大，建议 24 GB 显存 + 64 GB 内存",
      {20, 1.0f, 12.0f, 832, 480, 56, 24, 0}, kI2v | kAudio | kEndFrame | kExactSizes, {"--rng", "cpu"},
      {q("Q2_K", "minimax_h3_fl2va_pruned-Q2_K.gguf", 6724190304),
       q("Q3_K", "minimax_h3_fl2va_pruned-Q3_K.gguf", 8759328864),
       q("Q4_K", "minimax_h3_fl2va_pruned-Q4_K.gguf", 11420663904),
       q("Q5_0", "minimax_h3_fl2va_pruned-Q5_0.gguf", 13923170400),
       q("Q6_K", "minimax_h3_fl2va_pruned-Q6_K.gguf", 16586784864),
       q("Q8_0", "minimax_h3_fl2va_pruned-Q8_0.gguf", 21437786208)},
      {h3_llm, h3_vae, h3_audio_vae}));
  // The last default, 4, makes this the only record with a nonzero refs, and i2v stays false. With
  // the H3 parts already present, Q4_K needs only its 11,381,663,334-byte main file; from nothing
  // it needs 35,412,791,662 bytes.
  t.push_back(model("minimax-h3-ref", "MiniMax-H3 多图参考视频", "MiniMax 海螺", "video", "2026年",
                    "unsloth/MiniMax-H3-GGUF",
                    "上传 1–4 张参考图（人物、商品、场景），生成的视频里会出现它们，同时生成声音。和「MiniMax-H3 "
                    "有声视频」共用文本编码器和 VAE，已经下过 H3 只需再下主体",
                    {20, 1.0f, 12.0f, 832, 480, 56, 24, 4}, kAudio | kExactSizes, {"--rng", "cpu"},
                    {q("Q2_K", "minimax_h3_ref2va_pruned-Q2_K.gguf", 6678674145),
                     q("Q3_K", "minimax_h3_ref2va_pruned-Q3_K.gguf", 8718783610),
                     q("Q4_K", "minimax_h3_ref2va_pruned-Q4_K.gguf", 11381663334),
                     q("Q5_0", "minimax_h3_ref2va_pruned-Q5_0.gguf", 13894219202),
                     q("Q6_K", "minimax_h3_ref2va_pruned-Q6_K.gguf", 16557098926),
                     q("Q8_0", "minimax_h3_ref2va_pruned-Q8_0.gguf", 21410411970)},
                    {h3_llm, h3_vae, h3_audio_vae}));

  // The two-file model: a low-noise main file and a high-noise expert of the same size per quantisation.
  std::vector<ImageQuantDef> a14b;
  // One number per row is enough because both files of a quantisation have the same size; it is
  // stored once for each.
  for (auto [quant, bytes] : std::initializer_list<std::pair<const char*, std::uint64_t>>{{"Q3_K_M", 7176106496},
                                                                                          {"Q4_K_M", 9651728896},
                                                                                          {"Q5_K_M", 10792055296},
                                                                                          {"Q6_K", 12003652096},
                                                                                          {"Q8_0", 15406608896}}) {
    // Q4_K_M yields "LowNoise/Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf" and its HighNoise twin,
    // 9,651,728,896 bytes each. Both are stored in one folder without the sub-folder, so the
    // LowNoise or HighNoise inside the base name is what keeps them from colliding.
    a14b.push_back({quant, std::string("LowNoise/Wan2.2-I2V-A14B-LowNoise-") + quant + ".gguf",
                    std::string("HighNoise/Wan2.2-I2V-A14B-HighNoise-") + quant + ".gguf", bytes, bytes});
  }
  // The row's defaults do not reach the high-noise settings: those are literal strings in the
  // extra arguments, so changing the cfg of 3.5 means editing both places. The quantisation list
  // is moved away here and must not be used afterwards.
  t.push_back(
      model("wan2.2-i2v-a14b", "Wan2.2 图生视频 A14B", "阿里通义万相", "video", "2025年7月发布",
            "QuantStack/Wan2.2-I2V-A14B-GGUF",
            "开源图生视频画质天花板：上传一张图让它动起来，动作幅度大、细节稳定；两个 14B 专家轮流工作，较慢",
            {10, 3.5f, 3.0f, 832, 480, 33, 16, 0}, kI2v | kEditOnly | kExactSizes,
            {"--high-noise-cfg-scale", "3.5", "--high-noise-sampling-method", "euler", "--high-noise-steps", "8"},
            std::move(a14b), {umt5, wan21_vae}));
  return t;
}

}  // namespace

// Filled during static initialisation, so the initialiser of a global in another source file must
// not read it: the order between files is not fixed and the vector might not be built yet.
const std::vector<ImageModelDef> IMAGE_MODELS = build_table();

const ImageModelDef* image_model_def(std::string_view id) {
  for (const auto& m : IMAGE_MODELS) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Null has two causes: the naming rules recognise no model, or they give an id that has no record
// in the table.
const ImageModelDef* image_model_by_file_name(std::string_view file_name) {
  const std::optional<std::string_view> id = image_model_id_by_file_name(file_name);
  return id ? image_model_def(*id) : nullptr;
}

}  // namespace quillark
