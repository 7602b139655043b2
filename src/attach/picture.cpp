/*
 * Turns picture files into pixels or into a JPEG data URL, along two separate paths. The first
 * takes the whole file in memory, picks a decoder by signature and returns the pixels as a
 * Picture. The second reads an open PNG or JPEG in pieces and lets the encoder pull one decoded
 * row at a time, so neither the file nor its full pixels are held here. Decoder errors in the
 * second path arrive by longjmp, and a row object that has met one feeds blank rows until the
 * encoder ends; finish() then decides whether the URL counts.
 */
#include "attach/picture.h"

#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <cstdio>  // jpeglib.h needs FILE

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "util/text.h"

namespace quillark {
namespace {

enum class Format { unknown, png, jpeg, gif, bmp, webp };

// Goes by the leading bytes alone, so a damaged file with a good signature still gets a format.
// WebP needs 12 bytes because its second mark sits at offset 8; a shorter prefix of a WebP file
// gives unknown.
Format sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::png;
  if (b.starts_with("\xFF\xD8\xFF")) return Format::jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::gif;
  if (b.starts_with("BM")) return Format::bmp;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
  return Format::unknown;
}

// Still and animated files take the same way: the animation decoder is asked for one frame, so an
// animation is represented by its first. The size from the header is checked before the decoder is
// created, since that is where canvas memory gets allocated.
Result<Picture> decode_webp(std::string_view bytes, std::uint64_t max_pixels) {
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  int width = 0, height = 0;
  if (!WebPGetInfo(data.bytes, data.size, &width, &height)) return Err(std::string("invalid WebP header"));
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels) {
    return Err(fmt::format("picture too large ({}x{} pixels)", width, height));
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return Err(std::string("WebP decoder unavailable"));
  // RGBA fixes four bytes per pixel, which the channel count and the copy length below rely on.
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                             &WebPAnimDecoderDelete);
  if (!decoder) return Err(std::string("damaged WebP data"));
  WebPAnimInfo info;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
    return Err(std::string("damaged WebP data"));
  }
  Picture picture{static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height), 4, {}};
  // The frame buffer belongs to the decoder and goes away with it on return, so the pixels have to
  // be copied out here.
  picture.pixels.assign(frame, frame + static_cast<std::size_t>(picture.width) * picture.height * 4);
  return picture;
}

}  // namespace

bool looks_like_picture(std::string_view leading_bytes) { return sniff(leading_bytes) != Format::unknown; }

Result<Picture> decode_picture(std::string_view bytes, std::uint64_t max_pixels) {
  const Format format = sniff(bytes);
  if (format == Format::unknown) return Err(std::string("unknown image format"));
  if (format == Format::webp) return decode_webp(bytes, max_pixels);
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // stb_image takes its length as an int; a longer input is cut to INT32_MAX instead of wrapping
  // to a negative length.
  const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels)) {
    return Err(std::string(stbi_failure_reason() ? stbi_failure_reason() : "damaged picture"));
  }
  // Checked on the header's numbers, before the load below allocates the pixels. The product is
  // formed in 64 bits: 65536 x 65536 is 4294967296, which would not fit in 32.
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels) {
    return Err(fmt::format("picture too large ({}x{} pixels)", width, height));
  }
  // A requested channel count of 0 keeps the file's own, so `channels` is what sizes the copy
  // below.
  stbi_uc* pixels = stbi_load_from_memory(data, length, &width, &height, &channels, 0);
  if (pixels == nullptr) return Err(std::string(stbi_failure_reason() ? stbi_failure_reason() : "damaged picture"));
  Picture picture{width, height, channels, {}};
  picture.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * height * channels);
  stbi_image_free(pixels);
  return picture;
}

}  // namespace quillark

// ---- Decoding while the file is read ----

namespace quillark {
namespace {

using Outcome = StreamedPicture::Outcome;

// The file read front to back in pieces, through one buffer, never beyond `limit` bytes.
class FileSource {
 public:
  FileSource(int fd, std::uint64_t limit) : fd_(fd), limit_(limit), buffer_(256 * 1024) {}

  // Reads the next piece into the buffer: its size, 0 at the end or on a failure (`failed`).
  std::size_t fill() {
    // pread with an offset kept here leaves the descriptor's own position alone. An interrupted
    // call is repeated; other errors are stored as text, because the return value 0 also stands
    // for a normal end.
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = os_error_text(errno);
        return 0;
      }
      offset_ += static_cast<std::uint64_t>(n);
      // Tested after the read, so a file of exactly `limit_` bytes passes. With a limit of 300000,
      // a file of 300001 bytes gives a first piece of 262144, and the second brings the offset to
      // 300001 and is refused.
      if (offset_ > limit_) {
        error_ = "the file grew beyond the size limit while it was read";
        return 0;
      }
      return static_cast<std::size_t>(n);
    }
  }
  // Valid until the next fill(), which overwrites the buffer. A reader must use either fill() with
  // data() or take() throughout: fill() called directly does not update the `at_` and `filled_`
  // that take() goes by.
  const char* data() const { return buffer_.data(); }

  // Exactly `size` next bytes into `out` (across pieces); false at the end or on a failure.
  bool take(char* out, std::size_t size) {
    // On false, part of `out` may already be written, because bytes are copied piece by piece
    // before the end is noticed.
    while (size > 0) {
      if (at_ == filled_) {
        filled_ = fill();
        at_ = 0;
        if (filled_ == 0) return false;
      }
      const std::size_t n = std::min(size, filled_ - at_);
      std::memcpy(out, buffer_.data() + at_, n);
      at_ += n;
      out += n;
      size -= n;
    }
    return true;
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::uint64_t limit_;
  std::vector<char> buffer_;
  std::uint64_t offset_ = 0;
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
  std::string error_;
};

// A row decoder's end: whether every row came out without an error or a warning.
class StreamedRows : public PictureRows {
 public:
  using PictureRows::PictureRows;
  bool clean() const { return clean_; }

 protected:
  // A row for the encoder after a decoder failure: the picture is given up, the encoding goes on.
  const std::uint8_t* spoiled(std::vector<std::uint8_t>& row) {
    clean_ = false;
    std::fill(row.begin(), row.end(), 0);
    return row.data();
  }
  // Goes from true to false and never back; once it is false, next_row() no longer calls the
  // decoder.
  bool clean_ = true;
};

// ---- PNG (libpng) ----

// The transforms that give stb_image's pixels: 16-bit samples cut to their high byte, palettes and
// grey of 1, 2 or 4 bits widened to 8 (bits repeated), a transparent colour key to an alpha channel.
// No gamma, background or sBIT handling: stb_image does none either.
class PngRows final : public StreamedRows {
 public:
  // Must be built after png_read_update_info, so that the row length already includes the
  // transforms.
  PngRows(png_structp png, png_infop info, int width, int height, int channels)
      : StreamedRows(width, height, channels), png_(png), info_(info) {
    row_.resize(png_get_rowbytes(png, info));
  }

  const std::uint8_t* next_row() override {
    if (!clean_) return spoiled(row_);
    // Set again on each call because a jump buffer is dead once the function that filled it has
    // returned. The buffer armed in stream_png is replaced here for the same reason.
    if (setjmp(png_jmpbuf(png_)) != 0) return spoiled(row_);
    png_read_row(png_, row_.data(), nullptr);
    return row_.data();
  }

  // The chunks after the pixels up to the end, checked as stb_image would read them.
  bool finish() {
    if (!clean_) return false;
    if (setjmp(png_jmpbuf(png_)) != 0) return false;
    png_read_end(png_, nullptr);
    return true;
  }

 private:
  png_structp png_;
  png_infop info_;
  std::vector<std::uint8_t> row_;
};

// Frees libpng's structs on each return path. It has to be declared before the PngRows that uses
// them, so that it is destroyed after it.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// An empty result stands for a picture this path does not finish, such as an interlaced or damaged
// one; a read error noticed once the rows are done is reported as read_failed instead.
StreamedPicture stream_png(FileSource& source, int box, std::uint64_t max_pixels) {
  PngReader reader;
  reader.png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr, [](png_structp png, png_const_charp) { png_longjmp(png, 1); },
      [](png_structp, png_const_charp) {});
  if (reader.png == nullptr) return {};
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) return {};
  png_set_read_fn(reader.png, &source, [](png_structp png, png_bytep out, std::size_t size) {
    // png_error does not return: it reaches the error callback above, which jumps to whichever
    // setjmp was armed last.
    if (!static_cast<FileSource*>(png_get_io_ptr(png))->take(reinterpret_cast<char*>(out), size)) {
      png_error(png, "end of file");
    }
  });
  // stb_image checks neither the chunks' CRCs nor the image data's Adler-32.
  png_set_crc_action(reader.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(reader.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_uint_32 width = 0, height = 0;
  int channels = 0;
  // Has to be armed before the first read, since a short or malformed header already raises an
  // error.
  if (setjmp(png_jmpbuf(reader.png)) != 0) return {};
  png_read_info(reader.png, reader.info);
  width = png_get_image_width(reader.png, reader.info);
  height = png_get_image_height(reader.png, reader.info);
  if (static_cast<std::uint64_t>(width) * height > max_pixels || width > INT32_MAX || height > INT32_MAX) return {};
  // Interlaced rows are completed over several passes, which does not fit an encoder fed once from
  // top to bottom.
  if (png_get_interlace_type(reader.png, reader.info) != PNG_INTERLACE_NONE) return {};
  png_set_strip_16(reader.png);
  png_set_expand(reader.png);
  // Applies the transforms to the reported layout, so channels and row length must be asked for
  // afterwards. A palette picture 100 pixels wide with transparency then reports 4 channels and
  // rows of 400 bytes.
  png_read_update_info(reader.png, reader.info);
  channels = png_get_channels(reader.png, reader.info);
  if (channels < 1 || channels > 4) return {};

  PngRows rows(reader.png, reader.info, static_cast<int>(width), static_cast<int>(height), channels);
  std::string url = encode_jpeg_data_url(rows, box);
  if (!rows.finish())
    return source.failed() ? StreamedPicture{Outcome::read_failed, source.error()} : StreamedPicture{};
  return StreamedPicture{Outcome::done, std::move(url)};
}

// ---- JPEG (libjpeg-turbo) ----

struct JpegSource {
  // Must stay the first member: the callbacks get a pointer to the base and cast it to the whole
  // struct.
  jpeg_source_mgr base;
  FileSource* file;
  bool ended = false;
};

// `base` must come first here too, for the casts in the callbacks. `jump` points at a buffer in
// the stack frame now calling libjpeg, so each function that calls it sets its own before doing
// so. `warned` is never reset, so one warning gives up the picture.
struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf* jump = nullptr;
  bool warned = false;
};

class JpegRows final : public StreamedRows {
 public:
  // The output sizes are set by jpeg_start_decompress, so the rows can be built only after it.
  JpegRows(jpeg_decompress_struct& cinfo, JpegErrors& errors)
      : StreamedRows(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                     cinfo.output_components),
        cinfo_(cinfo),
        errors_(errors),
        row_(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components) {}

  const std::uint8_t* next_row() override {
    if (!clean_) return spoiled(row_);
    std::jmp_buf jump;
    errors_.jump = &jump;
    if (setjmp(jump) != 0) return spoiled(row_);
    JSAMPROW out = row_.data();
    jpeg_read_scanlines(&cinfo_, &out, 1);
    // libjpeg goes on after a warning with made-up data. This row is still returned, but later
    // ones are blank and finish() refuses the picture.
    if (errors_.warned) clean_ = false;
    return row_.data();
  }

  bool finish() {
    if (!clean_) return false;
    std::jmp_buf jump;
    errors_.jump = &jump;
    if (setjmp(jump) != 0) return false;
    jpeg_finish_decompress(&cinfo_);
    // Looked at again because reading up to the end of the image can raise a warning after the
    // last row.
    return !errors_.warned;
  }

 private:
  jpeg_decompress_struct& cinfo_;
  JpegErrors& errors_;
  std::vector<std::uint8_t> row_;
};

// The DCT scale 1/8, 1/4 or 1/2 that still gives at least `want` (1 when none does): the decoder
// then does most of the reduction at a fraction of the work, and the triangle filter the rest.
int dct_scale_denominator(int width, int height, FittedSize want) {
  // Tries the strongest reduction first, rounding up as libjpeg does. For 4000x3000 and a wanted
  // 1000x750, 8 gives 500x375, which is too small, and 4 gives exactly 1000x750, so 4 is returned.
  for (int denominator : {8, 4, 2}) {
    const int w = (width + denominator - 1) / denominator, h = (height + denominator - 1) / denominator;
    if (w >= want.width && h >= want.height) return denominator;
  }
  return 1;
}

StreamedPicture stream_jpeg(FileSource& source, int box, std::uint64_t max_pixels) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  JpegSource input{};
  // Frees libjpeg's memory however this ends (a no-op on the zeroed struct).
  struct Destroy {
    jpeg_decompress_struct* cinfo;
    ~Destroy() { jpeg_destroy_decompress(cinfo); }
  } destroy{&cinfo};
  // The error handler must be in place before jpeg_create_decompress, which can itself report an
  // error.
  cinfo.err = jpeg_std_error(&errors.base);
  // libjpeg requires that error_exit never returns, hence the jump.
  errors.base.error_exit = [](j_common_ptr c) { std::longjmp(*reinterpret_cast<JpegErrors*>(c->err)->jump, 1); };
  errors.base.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) reinterpret_cast<JpegErrors*>(c->err)->warned = true;  // a warning: corrupt or cut data
  };
  std::jmp_buf jump;
  errors.jump = &jump;
  if (setjmp(jump) != 0) return {};
  jpeg_create_decompress(&cinfo);
  input.file = &source;
  input.base.init_source = [](j_decompress_ptr) {};
  input.base.fill_input_buffer = [](j_decompress_ptr c) -> boolean {
    auto* self = reinterpret_cast<JpegSource*>(c->src);
    const std::size_t n = self->file->fill();
    if (n == 0) {
      // The end (or a failure): an end-of-image marker as libjpeg's own sources insert, and noted as
      // their warning would be, so the picture goes the whole-file way.
      static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
      reinterpret_cast<JpegErrors*>(c->err)->warned = true;
      self->base.next_input_byte = kEnd;
      self->base.bytes_in_buffer = 2;
      return TRUE;
    }
    self->base.next_input_byte = reinterpret_cast<const JOCTET*>(self->file->data());
    self->base.bytes_in_buffer = n;
    return TRUE;
  };
  input.base.skip_input_data = [](j_decompress_ptr c, long count) {
    auto* self = reinterpret_cast<JpegSource*>(c->src);
    // A skip may be longer than what is buffered. With 100000 to skip and 40000 left, the first
    // round drops 40000, a refill follows, and the next drops 60000. At the file's end each refill
    // supplies two marker bytes, so the loop still ends.
    while (count > 0) {
      if (self->base.bytes_in_buffer == 0) self->base.fill_input_buffer(c);
      const std::size_t n = std::min(static_cast<std::size_t>(count), self->base.bytes_in_buffer);
      self->base.next_input_byte += n;
      self->base.bytes_in_buffer -= n;
      count -= static_cast<long>(n);
    }
  };
  input.base.resync_to_restart = jpeg_resync_to_restart;
  input.base.term_source = [](j_decompress_ptr) {};
  cinfo.src = &input.base;
  jpeg_read_header(&cinfo, TRUE);
  if (errors.warned) return {};
  // Grey and three-component pictures go on; four components, as in CMYK files, are left to the
  // caller.
  if (cinfo.num_components != 1 && cinfo.num_components != 3) return {};
  if (static_cast<std::uint64_t>(cinfo.image_width) * cinfo.image_height > max_pixels) return {};
  const FittedSize want = fitted_size(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), box);
  // The scale and colour space must be set between reading the header and starting decompression,
  // which works out the output size from them.
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned int>(
      dct_scale_denominator(static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), want));
  cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);

  JpegRows rows(cinfo, errors);
  // Passes `want`, worked out from the full dimensions, rather than `box`, so the DCT scaling
  // cannot shift the final size by rounding.
  std::string url = encode_jpeg_data_url(rows, want);
  // A failed read also sets `warned` through the inserted end marker, so finish() fails for it as
  // for damaged data; source.failed() tells the two apart.
  if (!rows.finish())
    return source.failed() ? StreamedPicture{Outcome::read_failed, source.error()} : StreamedPicture{};
  return StreamedPicture{Outcome::done, std::move(url)};
}

}  // namespace

StreamedPicture stream_picture_data_url(int fd, std::uint64_t limit, int box, std::uint64_t max_pixels) {
  char head[8] = {};
  ssize_t got = 0;
  do {
    // Peeks at offset 0 without moving anything, so the FileSource below still starts with the
    // signature. Eight bytes cover the PNG and JPEG signatures; the remaining formats end in the
    // empty result.
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return StreamedPicture{Outcome::read_failed, os_error_text(errno)};
  const Format format = sniff(std::string_view(head, static_cast<std::size_t>(got)));
  FileSource source(fd, limit);
  if (format == Format::png) return stream_png(source, box, max_pixels);
  if (format == Format::jpeg) return stream_jpeg(source, box, max_pixels);
  return {};
}

}  // namespace quillark
