// Attachment loading on real files: pictures, documents, text, and files that are no files at all.
#include "attach/attachment.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "attach/attach_commands.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "util/file_read.h"
#include "util/text.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_zip;

// Loads real files through load_attachment and compares the parts of the resulting Attachment:
// name, kind, data, error, sizes and the truncated flag. The inputs are files written to a
// temporary folder, committed fixtures, and things such as a folder, a pipe and a device. A
// failure is expected as text in the error field, so the tables can list good and bad files side
// by side. Pictures are built by small writers here and checked by decoding the JPEG that comes
// back, and PDF files go through a separate helper program.
const std::string kFixtures = std::string(QUILLARK_SOURCE_DIR) + "/tests/attach/fixtures/";
constexpr const char* kNoText = "没有读到文字（可能是扫描件或图片型 PDF，可以截图后按图片上传）";
constexpr const char* kUnsupported = "不支持这种文件，可以上传图片、PDF、Word、PPT、Excel 或文本 / 代码文件";

// A 24-bit BMP of a colour gradient.
std::string bmp(int w, int h) {
  // A BMP row is padded to a multiple of four bytes: a width of 10 gives 30 bytes of pixels and a
  // row of (30 + 3) & ~3 = 32.
  const int row = (w * 3 + 3) & ~3;
  // The 54 bytes are the 14-byte file header and the 40-byte info header. Filling with zeros also
  // sets the header fields not written below, among them compression, where 0 means none.
  std::string out(54 + static_cast<std::size_t>(row) * h, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(out.size()));
  // Offset 10 holds where the pixels start, and offset 14 the size of the info header.
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<std::uint32_t>(w));
  put32(22, static_cast<std::uint32_t>(h));
  // One colour plane and 24 bits per pixel. Both are two-byte little-endian fields whose high byte
  // is already zero.
  out[26] = 1;
  out[28] = 24;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // BMP stores a pixel as blue, green, red, so blue grows with x and green with y.
      char* px = &out[54 + static_cast<std::size_t>(y) * row + x * 3];
      px[0] = static_cast<char>(x & 0xFF);
      px[1] = static_cast<char>(y & 0xFF);
      px[2] = static_cast<char>((x + y) & 0xFF);
    }
  }
  return out;
}

// A PNG header that claims `w` × `h` pixels (nothing is decodable behind it).
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length 4 is given because the text starts with zero bytes, at which a plain C string would
  // end. 0x0D is 13, the size of the IHDR data: two 4-byte sizes and the five bytes added last.
  out += std::string("\0\0\0\x0D", 4) + "IHDR";
  for (std::uint32_t v : {w, h}) {
    // PNG numbers have the high byte first, the reverse of put32 in the BMP writer.
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // Eight bits per channel, colour type 2 (RGB), and four zero bytes in the place of the checksum.
  out += std::string("\x08\x02\0\0\0", 5) + std::string(4, '\0');
  return out;
}

// The size and channel count are those the JPEG header states; `first` is the top left pixel as
// red, green, blue, and stays 0, 0, 0 when the picture cannot be decoded.
struct Decoded {
  int w = 0, h = 0, channels = 0;
  std::uint8_t first[3] = {};
};

// The JPEG inside a data URL, decoded.
Decoded decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  Result<std::string> jpeg = decode_base64(url.substr(prefix.size()));
  EXPECT_TRUE(jpeg);
  Decoded d;
  const auto* data = reinterpret_cast<const stbi_uc*>(jpeg->data());
  // The channel count is taken here because the load below asks for 3 channels whatever the file
  // holds, which would hide a grey JPEG.
  stbi_info_from_memory(data, static_cast<int>(jpeg->size()), &d.w, &d.h, &d.channels);
  int w = 0, h = 0, c = 0;
  if (stbi_uc* px = stbi_load_from_memory(data, static_cast<int>(jpeg->size()), &w, &h, &c, 3)) {
    std::copy(px, px + 3, d.first);
    // stb allocated the pixels, so they go back through its own free function.
    stbi_image_free(px);
  }
  return d;
}

class Attachments : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default would end the whole
  // test program; the PDF cases start a helper that may die early.
  void SetUp() override { ignore_sigpipe(); }
  AttachmentOptions options() const {
    AttachmentOptions o;
    o.pdf.helper = QUILLARK_PDFTEXT;
    return o;
  }
  Attachment load(const std::string& name, std::string_view bytes) {
    // The file is written under the name the case gives, since the name takes part in how a file
    // is treated.
    return load_attachment(temp_.write(name, bytes).string(), options());
  }
  TempDir temp_;
};

// The name keeps its case while the extension is lower-cased. Only the part after the last dot
// counts, so archive.tar.gz gives gz; a leading dot starts no extension, and a trailing slash is
// dropped before the name is taken.
TEST_F(Attachments, NamesAndExtensions) {
  const struct {
    const char* path;
    const char* name;
    const char* ext;
  } cases[] = {
      // clang-format off
      {"/a/PHOTO.JPG", "PHOTO.JPG", "jpg"}, {"/a/.gitignore", ".gitignore", ""}, {"Makefile", "Makefile", ""},
      {"/a/archive.tar.gz", "archive.tar.gz", "gz"}, {"/a/x.", "x.", ""},  {"/a/dir/", "dir", ""},
      {"/a/..", "", ""},                     {"/", "", ""},                 {"/a/b/.", "b", ""},
      // clang-format on
      {"/a/Ünï.MD", "Ünï.MD", "md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_name(c.path), c.name) << c.path;
    EXPECT_EQ(attachment_extension(attachment_name(c.path)), c.ext) << c.path;
  }
  // The picker test expects 63 patterns as well, so adding an extension changes both numbers. The
  // positions checked next hold the order of the list.
  EXPECT_EQ(attachment_extensions().size(), 63u);
  EXPECT_EQ(attachment_extensions().front(), "png");
  EXPECT_EQ(attachment_extensions()[6], "pdf");
  EXPECT_EQ(attachment_extensions().back(), "scala");
}

TEST_F(Attachments, TextRules) {
  // The zero byte sits at index 4096 and the file is still taken as text, while the Makefile case
  // has one at index 4 and is refused. The expected count is 4096 + 1 + 1 = 4098.
  const std::string nul_late = std::string(4096, 'a') + std::string(1, '\0') + "b";
  // One character over the cap of 120,000: the 119,999 letters and the first Chinese character are
  // kept, the second is cut, and the count still says 120,001. The cap is in characters, as each
  // Chinese one takes three bytes.
  const std::string long_text = std::string(119'999, 'x') + "中文";
  const struct {
    const char* name;
    std::string bytes;
    std::string kind, data, error;
    // Counts the characters of the trimmed text before the cap is applied, not its bytes: the GBK
    // case has 5 bytes in the file and 3 characters.
    std::uint64_t chars;
    bool truncated;
  } cases[] = {
      {"Notes.TXT", " \n\xE3\x80\x80 hello \t", "text", "hello", "", 5, false},
      {".gitignore", "build/\n", "text", "build/", "", 6, false},
      {"Makefile", std::string("all:\0", 5), "text", "", kUnsupported, 0, false},
      {"archive.tar.gz", std::string("\x1f\x8b\0\0", 4), "text", "", kUnsupported, 0, false},
      {"late-nul.bin", nul_late, "text", nul_late, "", 4098, false},
      {"empty.xyz", "", "text", "", kUnsupported, 0, false},
      {"noext", "", "text", "", kUnsupported, 0, false},
      {"empty.txt", "", "text", "", kNoText, 0, false},
      {"blank.md", " \r\n\xE3\x80\x80\xC2\xA0", "text", "", kNoText, 0, false},
      {"report.doc", write_zip({{"word/document.xml", "<w:p>x</w:p>"}}), "text", "",
       "不支持老版 Office 格式（.doc/.ppt/.xls），请另存为 .docx/.pptx/.xlsx 后再上传", 0, false},
      {"gbk.csv", "\xD6\xD0,\xCE\xC4", "text", "中,文", "", 3, false},
      {"exact.txt", std::string(120'000, 'y'), "text", std::string(120'000, 'y'), "", 120'000, false},
      {"long.txt", long_text, "text", std::string(119'999, 'x') + "中", "", 120'001, true},
      {"fake.docx", "not a zip", "text", "", "文件损坏或不是 Office 文档", 0, false},
      {"doc.docx", write_zip({{"word/document.xml", "<w:p> 正文 </w:p>"}}), "text", "正文", "", 2, false},
      {"not-a-picture.png", "plain text", "image", "", "图片格式不支持：unknown image format", 0, false},
      {"ppm.png", "P6\n2 2\n255\n" + std::string(12, '\x7f'), "image", "", "图片格式不支持：unknown image format", 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attachment a = load(c.name, c.bytes);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.data, c.data);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.chars, c.chars);
    EXPECT_EQ(a.truncated, c.truncated);
    // The size is that of the file as stored, for refused files too, and so differs from the
    // length of the trimmed or converted text.
    EXPECT_EQ(a.bytes, c.bytes.size());
  }
}

// An Office document's text is trimmed, counted and capped as its parts inflate, never held whole,
// and gives what the whole text gives: white space at both ends (across pieces, and the blank lines
// slides end with) is not counted, and a sheet whose checksum fails after its text was given leaves
// nothing of it behind.
TEST_F(Attachments, OfficeTextKeptInPieces) {
  // The blank start spans two paragraphs and includes the ideographic space (three bytes in
  // UTF-8), so trimming must go on across paragraph ends and must know more than ASCII white
  // space.
  std::string paragraphs = "<w:p>\xE3\x80\x80 </w:p><w:p> \t</w:p>";
  for (int i = 0; i < 30; ++i) paragraphs += "<w:p>第 " + std::to_string(i) + " 段 &amp; text</w:p>";
  paragraphs += "<w:p>\xC2\xA0 \xE3\x80\x80</w:p>";
  // The first cell of a row switches between shared strings 0 and 1, the second of which is a
  // single space; the other cell holds the row number.
  std::string rows;
  for (int i = 0; i < 40; ++i)
    rows += R"(<row><c t="s"><v>)" + std::to_string(i % 2) + R"(</v></c><c><v>)" + std::to_string(i) + "</v></c></row>";
  const struct {
    const char* name;
    std::string bytes;
    OfficeKind kind;
  } documents[] = {
      {"document.docx", write_zip({{"word/document.xml", paragraphs}}), OfficeKind::docx},
      {"slides.pptx",
       write_zip({{"ppt/slides/slide1.xml", "<a:p>  </a:p>"},
                  {"ppt/slides/slide2.xml", "<a:p>开场</a:p><a:p>\xE3\x80\x80</a:p>"}}),
       OfficeKind::pptx},
      {"book.xlsx",
       write_zip({{"xl/sharedStrings.xml", "<sst><si><t>苹果</t></si><si><t> </t></si></sst>"},
                  {"xl/worksheets/sheet1.xml", rows},
                  {.name = "xl/worksheets/sheet2.xml", .data = rows, .wrong_crc = true}}),
       OfficeKind::xlsx},
  };
  // Counts UTF-8 characters by leaving out continuation bytes, which have the form 10xxxxxx. A
  // three-byte Chinese character thus counts once.
  auto chars_in = [](std::string_view text) {
    return static_cast<std::uint64_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  for (const auto& d : documents) {
    // The expected result comes from extracting the whole text with default limits and trimming it
    // afterwards; each load below must agree with it.
    Result<OfficeText> whole = extract_office_text(d.bytes, d.kind);
    ASSERT_TRUE(whole) << d.name;
    const std::string_view text = trim(whole->text);
    const std::uint64_t chars = chars_in(text);
    // More than 10 characters means the caps 1, 7 and chars - 1 really cut something.
    ASSERT_GT(chars, 10u) << d.name;
    // chars - 1 loses exactly one character and must set truncated; chars fits exactly and must
    // not.
    for (std::uint64_t max_chars : {std::uint64_t{1}, std::uint64_t{7}, chars - 1, chars, std::uint64_t{120'000}}) {
      // Pieces of 1 and 3 bytes split tags and characters, while 64 KiB holds each of these parts
      // in one piece.
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64} << 10}) {
        SCOPED_TRACE(fmt::format("{} max_chars {} piece {}", d.name, max_chars, piece));
        AttachmentOptions o = options();
        o.max_chars = max_chars;
        o.office.piece_bytes = piece;
        const Attachment a = load_attachment(temp_.write(d.name, d.bytes).string(), o);
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.chars, chars);
        EXPECT_EQ(a.truncated, chars > max_chars);
        std::string_view kept = text;
        for (std::uint64_t n = 0, i = 0; i < kept.size(); ++i) {
          // The count n moves only at the first byte of a character. With max_chars 1 and a text
          // of two three-byte characters, n is 0 at byte 0 and 1 at byte 3, where the cut leaves
          // the first character whole. Cutting also shortens `kept`, which ends the loop.
          if ((kept[i] & 0xC0) != 0x80 && n++ == max_chars) kept = kept.substr(0, i);
        }
        EXPECT_EQ(a.data, kept);
      }
    }
  }
}

TEST_F(Attachments, FilesThatCannotBeRead) {
  AttachmentOptions small = options();
  // The limit is inclusive: 100 bytes load and 101 are refused.
  small.max_file_bytes = 100;
  const fs::path exact = temp_.write("exact.txt", std::string(100, 'a'));
  EXPECT_EQ(load_attachment(exact.string(), small).error, "");
  const fs::path over = temp_.write("over.txt", std::string(101, 'a'));
  Attachment too_big = load_attachment(over.string(), small);
  // A file refused for its size still reports its real size, but has no kind, data or character
  // count.
  EXPECT_EQ(too_big, (Attachment{"over.txt", over.string(), "", "", 101, 0, false, "文件太大（超过 60 MB）"}));

  Attachment missing = load_attachment((temp_ / "missing.txt").string(), options());
  EXPECT_EQ(missing.error, "打不开：No such file or directory (os error 2)");
  EXPECT_EQ(missing.kind, "");
  EXPECT_EQ(missing.bytes, 0u);

  // A folder counts as a failed read, not as a failed open as for the missing file, so the two
  // message prefixes differ.
  fs::create_directories(temp_ / "folder.txt");
  EXPECT_EQ(load_attachment((temp_ / "folder.txt").string(), options()).error,
            "读取失败：Is a directory (os error 21)");

  const fs::path fifo = temp_ / "pipe.txt";
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
  // the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Attachment from_fifo = load_attachment(fifo.string(), options());  // no writer: must not wait
  EXPECT_TRUE(from_fifo.error.starts_with("读取失败：")) << from_fifo.error;
  EXPECT_EQ(from_fifo.kind, "");

  // This device never reaches an end, so a loader that read until the end of the file would not
  // finish by itself.
  Attachment zero = load_attachment("/dev/zero", options());
  EXPECT_TRUE(zero.error.starts_with("读取失败：")) << zero.error;
}

TEST_F(Attachments, PicturesBecomeJpegDataUrls) {
  const struct {
    const char* name;
    std::string bytes;
    // The expected size has a longest side of at most 1568 with the proportions kept: 4000 x 3000
    // becomes 1568 x 3000 * 1568 / 4000 = 1176, and 300 x 2000 becomes 235 (from 235.2) x 1568.
    // Smaller pictures are not enlarged.
    int w, h;
  } cases[] = {
      {"big.bmp", bmp(4000, 3000), 1568, 1176},
      {"tall.BMP", bmp(300, 2000), 235, 1568},
      {"small.bmp", bmp(1000, 800), 1000, 800},
      {"bmp-named.jpg", bmp(10, 10), 10, 10},  // the contents decide the format
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attachment a = load(c.name, c.bytes);
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.kind, "image");
    EXPECT_EQ(a.chars, 0u);
    Decoded d = decode_data_url(a.data);
    EXPECT_EQ(d.w, c.w);
    EXPECT_EQ(d.h, c.h);
    EXPECT_EQ(d.channels, 3);
  }
  // The first frame of an animation (red, then blue).
  for (const char* name : {"animated.gif", "animated.webp"}) {
    SCOPED_TRACE(name);
    Attachment a = load_attachment(kFixtures + name, options());
    ASSERT_EQ(a.error, "");
    Decoded d = decode_data_url(a.data);
    EXPECT_EQ(d.w, 64);
    EXPECT_EQ(d.h, 48);
    // JPEG is lossy, so red is tested by wide bounds on the red and blue values instead of exact
    // ones. The blue second frame would fail both.
    EXPECT_GT(d.first[0], 200);
    EXPECT_LT(d.first[2], 60);
  }
  // A picture bomb is refused from its header.
  Attachment bomb = load("bomb.png", png_claiming(12000, 9000));
  // 12000 x 9000 is 108 million pixels, about 324 MB at three bytes each. The refusal still
  // reports the kind as image.
  EXPECT_EQ(bomb.error, "图片格式不支持：picture too large (12000x9000 pixels)");
  EXPECT_EQ(bomb.kind, "image");
}

TEST_F(Attachments, PdfThroughTheHelper) {
  Attachment report = load_attachment(kFixtures + "report.pdf", options());
  EXPECT_EQ(report.error, "");
  EXPECT_NE(report.data.find("季度报告"), std::string::npos) << report.data;
  // A PDF without any text gets the same message as a blank text file, while the helper's own
  // reasons below follow a PDF prefix.
  EXPECT_EQ(load_attachment(kFixtures + "scanned.pdf", options()).error, kNoText);
  EXPECT_EQ(load_attachment(kFixtures + "encrypted.pdf", options()).error,
            "PDF 读取失败：the document is encrypted with a password");
  EXPECT_EQ(load_attachment(kFixtures + "damaged.pdf", options()).error,
            "PDF 读取失败：the file is damaged or is not a PDF document");

  // A helper that dies by a signal gives the crash text.
  const fs::path crashing = temp_.write("crash.sh", "#!/bin/sh\nkill -SEGV $$\n");
  // The script is started as a program, so it needs the execute permission. It sends SIGSEGV to
  // its own shell and so ends by a signal instead of an exit code.
  fs::permissions(crashing, fs::perms::owner_all);
  AttachmentOptions crash = options();
  crash.pdf.helper = crashing;
  EXPECT_EQ(load_attachment(kFixtures + "report.pdf", crash).error,
            "PDF 读取失败（文件格式特殊），可以截图后按图片上传");
}

TEST(AttachmentPicker, OffersEveryExtensionInAnyCase) {
  // Each letter becomes a bracket pair so the pattern matches either case; digits have no case and
  // stay as they are.
  EXPECT_EQ(any_case_pattern("jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(any_case_pattern("ps1"), "*.[pP][sS]1");
  OpenFilesRequest request = attachment_picker_request();
  EXPECT_EQ(request.title, "选择图片或文档");
  EXPECT_TRUE(request.multiple);
  // All extensions share one filter, with one pattern for each.
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "图片和文档");
  EXPECT_EQ(request.filters[0].patterns.size(), 63u);
}

}  // namespace
}  // namespace quillark
