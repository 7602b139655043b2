// Pictures between disk and page: the name and header tables, `read_image` on real pictures and
// refused files, `write_upload_image`'s strict Base64 and failures (no folder made), byte-identical
// round trips of PNG, JPEG and WebP pictures made with the project's image libraries, and two uploads
// in one millisecond.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <webp/encode.h>

#include <string>
#include <vector>

#include "imagegen/works/picture_transfer.h"
#include "support/temp_dir.h"
#include "util/file_read.h"
#include "util/jpeg_data_url.h"
#include "util/text.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A small RGB gradient.
Picture gradient(int width, int height) {
  // Three channels, rows packed without padding. The encoders below rely on this when they compute
  // the row length.
  Picture p{width, height, 3, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Integer division keeps the value below 255: at width 8 the last column gives 7 * 255 / 8 =
      // 223.
      p.pixels.push_back(static_cast<std::uint8_t>(x * 255 / width));
      p.pixels.push_back(static_cast<std::uint8_t>(y * 255 / height));
      // For the largest picture used here, 17 by 9, the peak is (16 + 8) * 7 = 168, so it fits a
      // byte. Bigger pictures would wrap around.
      p.pixels.push_back(static_cast<std::uint8_t>((x + y) * 7));
    }
  }
  return p;
}

std::string png_bytes(const Picture& p) {
  std::string out;
  // The library hands the encoded bytes to a plain function pointer, so the lambda captures
  // nothing and reaches the output string through the context argument.
  stbi_write_png_to_func([](void* context, void* data,
                            int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
                         &out, p.width, p.height, p.channels, p.pixels.data(), p.width * p.channels);
  return out;
}

std::string jpeg_bytes(const Picture& p) {
  const std::string url = encode_jpeg_data_url(p, 1024);
  // The encoder returns a data URL, and the picture itself is the Base64 after the comma.
  return decode_base64(url.substr(url.find(',') + 1)).value();
}

std::string webp_bytes(const Picture& p) {
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeRGB(p.pixels.data(), p.width, p.height, p.width * 3, 80, &data);
  // The encoder allocates the buffer, so the bytes are copied out before WebPFree releases it. The
  // row length of width * 3 requires an RGB picture.
  std::string out(reinterpret_cast<char*>(data), size);
  WebPFree(data);
  return out;
}

// The first bytes of a WebM file: an EBML header naming the document type "webm".
const std::string kWebm =
    std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08\x42\x82\x84webm",
                28) +
    std::string(100, '\0');

TEST(PictureTransfer, MediaTypeByNameAndExtensionByHeader) {
  // The extension counts in any case, but it needs its dot: a bare "jpg" is a name without an
  // extension. Unknown and missing extensions fall back to PNG.
  const std::pair<const char*, const char*> types[] = {
      {"/w/a.jpg", "image/jpeg"},  {"/w/A.JPG", "image/jpeg"},  {"/w/a.Jpeg", "image/jpeg"},
      {"/w/v.webm", "video/webm"}, {"/w/a.WEBP", "image/webp"}, {"/w/a.gif", "image/png"},
      {"/w/noext", "image/png"},   {"jpg", "image/png"},        {"", "image/png"},
  };
  for (auto [path, type] : types) EXPECT_EQ(media_type_for_path(path), type) << path;
  // Unlike the path lookup, the header is compared with case, so "IMAGE/JPEG" falls back to png.
  const std::pair<const char*, const char*> extensions[] = {
      {"data:image/jpeg;base64", "jpg"}, {"data:image/jpg;base64", "jpg"},  {"data:image/webp;base64", "webp"},
      {"data:image/gif;base64", "png"},  {"data:IMAGE/JPEG;base64", "png"}, {"", "png"},
  };
  for (auto [header, extension] : extensions) EXPECT_EQ(upload_extension(header), extension) << header;
}

TEST(PictureTransfer, ReadImageAnswersPicturesAndVideosOnly) {
  TempDir temp;
  const Picture picture = gradient(8, 6);
  // The GIF and BMP samples are only a signature and filler. They are accepted all the same, so
  // read_image judges by the leading bytes and does not decode the picture.
  const std::string png = png_bytes(picture), gif = "GIF89a" + std::string(20, '\1'),
                    bmp = "BM" + std::string(60, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"a.png", png, "image/png"},
      {"b.JPG", jpeg_bytes(picture), "image/jpeg"},
      {"c.webp", webp_bytes(picture), "image/webp"},
      {"d.gif", gif, "image/png"},  // the type follows the name
      {"e", bmp, "image/png"},
      {"f.webm", kWebm, "video/webm"},
  };
  for (const Case& c : cases) {
    auto url = read_image(temp.write(c.name, c.bytes));
    ASSERT_TRUE(url) << c.name << ": " << url.error();
    // The whole URL is compared: the type comes from the name, and the payload is the file's bytes
    // without re-encoding.
    EXPECT_EQ(*url, std::string("data:") + c.type + ";base64," + encode_base64(c.bytes)) << c.name;
  }

  const std::string not_picture = "读取图片失败：不是图片或视频文件";
  // Content decides whether a file is accepted at all: an empty file and plain text are refused
  // despite their .png names. A WebM name is not enough either when the header lacks the "webm"
  // document type.
  EXPECT_EQ(read_image(temp.write("empty.png", "")).error(), not_picture);
  EXPECT_EQ(read_image(temp.write("secrets.png", "password=hunter2\n")).error(), not_picture);
  EXPECT_EQ(read_image(temp.write("movie.webm", "\x1A\x45\xDF\xA3 matroska")).error(), not_picture);
  // Failures of the system keep its own message and number, apart from the fixed text for files
  // that are not pictures.
  EXPECT_EQ(read_image(temp / "missing.png").error(), "读取图片失败：No such file or directory (os error 2)");
  EXPECT_EQ(read_image(temp.path()).error(), "读取图片失败：Is a directory (os error 21)");
  ASSERT_EQ(::mkfifo((temp / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(read_image(temp / "pipe.png").error(), not_picture);  // answered without waiting for a writer

  // The file is read in pieces: sizes at and around their boundaries give its exact Base64.
  for (std::size_t size : {kReadImageChunkBytes - 1, kReadImageChunkBytes, kReadImageChunkBytes + 1,
                           2 * kReadImageChunkBytes, 2 * kReadImageChunkBytes + 2}) {
    std::string bytes = kWebm;
    // The filler repeats every 251 bytes, so a lost or swapped piece should show in the
    // comparison. Base64 encodes groups of three bytes, so a group split between two pieces must
    // be carried over, or padding would appear mid-text.
    for (std::size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>(i * 131 % 251);
    auto url = read_image(temp.write("pieces.webm", bytes));
    ASSERT_TRUE(url) << size;
    EXPECT_EQ(*url, "data:video/webm;base64," + encode_base64(bytes)) << size;
  }

  // A real PNG start followed by 2 MiB of filler: it passes the content check, so only the limit
  // decides. It is over 1 MiB and under 3 MiB.
  const fs::path big = temp.write("big.png", png + std::string(2u << 20, 'x'));
  EXPECT_EQ(read_image(big, {.max_bytes = 1u << 20}).error(), "读取图片失败：文件太大（超过 1 MiB）");
  EXPECT_TRUE(read_image(big, {.max_bytes = 3u << 20}));
}

// Uploads take the works folder and the clock as functions. The fixture passes a folder that does
// not exist yet and a fixed time, which makes file names predictable and lets two uploads share a
// millisecond.
class Uploads : public ::testing::Test {
 protected:
  Result<std::string> upload(std::string_view data, std::int64_t now = 1700000000123) {
    ++resolved_;
    return write_upload_image(data, {[this] { return works_; }, [now] { return now; }});
  }
  TempDir temp_;
  // Must stay declared after temp_, because members are initialised in declaration order and this
  // path is built from it.
  fs::path works_ = temp_ / "works";
  int resolved_ = 0;
};

TEST_F(Uploads, RefusesBadBase64BeforeTouchingAnyFolder) {
  // Errors give the byte value and its offset in the payload: a line feed is 10, at offset 4 after
  // "aGVs". In "bG9=" the "9" stands for 61, binary 111101, whose last two bits are left over and
  // must be zero; "8", or 60, would pass.
  const std::pair<std::string, std::string> cases[] = {
      {"data:image/png;base64,aGVs\nbG8=", "Invalid symbol 10, offset 4."},
      {"data:image/png;base64,aGVsbG8", "Invalid padding"},
      {"data:image/png;base64,aGVs*G8=", "Invalid symbol 42, offset 4."},
      {"data:image/png;base64,aGVsbG9=", "Invalid last symbol 57, offset 6."},
      {"data:image/png;base64,a", "Invalid input length: 1"},
  };
  for (const auto& [data, cause] : cases) {
    // The folder function fails the test if it is called, which proves that the payload is decoded
    // before the folder is even asked for.
    auto out = write_upload_image(data, {[]() -> fs::path {
                                           ADD_FAILURE() << "the works folder was resolved";
                                           return "/nonexistent";
                                         },
                                         [] { return std::int64_t{1}; }});
    ASSERT_FALSE(out) << data;
    EXPECT_EQ(out.error(), "图片数据损坏：" + cause);
  }
  EXPECT_FALSE(fs::exists(works_));
}

TEST_F(Uploads, NamesByHeaderAndTrimsThePayload) {
  // Whitespace after the payload is trimmed, while a line break inside it is refused by the test
  // above. An empty payload is valid and writes an empty file, and a negative time is raised to 0
  // for the name.
  struct Case {
    std::string data;
    std::int64_t now;
    std::string name;
    std::string bytes;
  } cases[] = {
      {"data:image/jpeg;base64,aGk=", 5, "upload_5.jpg", "hi"},
      {"data:image/webp;base64,aGk=", 5, "upload_5.webp", "hi"},
      {"data:image/gif;base64,aGk=", 5, "upload_5.png", "hi"},
      {"data:IMAGE/JPEG;base64,aGk=", 6, "upload_6.png", "hi"},
      {"aGk=", 7, "upload_7.png", "hi"},  // no comma: all of it is the payload
      {"data:image/png;base64,aGk= \r\n", 8, "upload_8.png", "hi"},
      {"data:image/png;base64,", 9, "upload_9.png", ""},
      {"data:image/png;base64,aGk=", -3, "upload_0.png", "hi"},  // a clock before 1970
  };
  for (const Case& c : cases) {
    auto path = upload(c.data, c.now);
    ASSERT_TRUE(path) << c.data << ": " << path.error();
    EXPECT_EQ(*path, (works_ / "uploads" / c.name).string());
    EXPECT_EQ(read_whole_file(*path), c.bytes);
  }
}

TEST_F(Uploads, RoundTripsPicturesByteForByteAndKeepsTwoInOneMillisecond) {
  const Picture picture = gradient(17, 9);
  const std::pair<const char*, std::string> pictures[] = {
      {"data:image/png;base64,", png_bytes(picture)},
      {"data:image/jpeg;base64,", jpeg_bytes(picture)},
      {"data:image/webp;base64,", webp_bytes(picture)},
  };
  for (const auto& [header, bytes] : pictures) {
    const std::string url = header + encode_base64(bytes);
    auto first = upload(url);
    auto second = upload(url);  // the same millisecond
    ASSERT_TRUE(first && second);
    // Both uploads hold the same bytes, so the content checks would pass even if the second had
    // overwritten the first. Only the differing paths prove that two files exist.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(read_whole_file(*first), bytes);
    EXPECT_EQ(read_whole_file(*second), bytes);
    // The URL comes back whole because the header picked the file's extension, and read_image
    // derives the media type from that extension again.
    EXPECT_EQ(read_image(*first).value(), url);  // and back to the page unchanged
  }
}

TEST_F(Uploads, ReportsAFolderThatCannotBeMade) {
  // A regular file occupies the path of the works folder, so the uploads folder cannot be created
  // beneath it and the system's error is passed on.
  temp_.write("works", "a file where the folder should be");
  auto out = upload("data:image/png;base64,aGk=");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "创建文件夹失败：Not a directory (os error 20)");
}

}  // namespace
}  // namespace quillark
