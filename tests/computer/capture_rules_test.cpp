// Screenshots: the size and scale rule, what a capture records, its errors, and the window stepping
// aside around it.
#include <gtest/gtest.h>

#include "computer/screen_capture.h"
#include "platform/screen.h"
#include "support/jpeg_reader.h"

namespace quillark {
namespace {

// The longer side is brought down to 1280 and the scale is that side divided by 1280; a smaller
// screen keeps its size and scale 1. The other side is divided by the same scale and rounded: 1366
// / 1280 = 1.0671875, and 768 / 1.0671875 is about 719.6, so 720. For 1080 × 1920 the height is
// the side that counts.
TEST(ShotSize, Table) {
  const struct {
    std::uint32_t w, h;
    double scale;
    std::uint32_t sw, sh;
  } cases[] = {
      {1920, 1080, 1.5, 1280, 720}, {1366, 768, 1.0671875, 1280, 720},     {3840, 2160, 3.0, 1280, 720},
      {1080, 1920, 1.5, 720, 1280}, {5120, 1440, 4.0, 1280, 360},          {1280, 1024, 1.0, 1280, 1024},
      {2560, 1440, 2.0, 1280, 720}, {1281, 100, 1281 / 1280.0, 1280, 100}, {800, 600, 1.0, 800, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const ShotSize size = shot_size(c.w, c.h);
    EXPECT_DOUBLE_EQ(size.scale, c.scale);
    EXPECT_EQ(size.width, c.sw);
    EXPECT_EQ(size.height, c.sh);
  }
}

// The picture is flat, with the value 90 in each byte of its three channels: these tests look at
// sizes and positions, not at colours.
MonitorCapture gradient(ScreenRect rect) {
  Picture picture{static_cast<int>(rect.width), static_cast<int>(rect.height), 3, {}};
  // The cast comes first so that the whole product is computed as size_t.
  picture.pixels.assign(static_cast<std::size_t>(rect.width) * rect.height * 3, 90);
  return MonitorCapture{rect, rows_of(std::move(picture))};
}

// The picture is halved from 2560 × 1440 to 1280 × 720, while the recorded origin stays in
// unscaled screen pixels. Later clicks are mapped back through this record, so it must match the
// picture sent.
TEST(CaptureScreen, EncodesAndRecordsTheRectangleCaptured) {
  LastShot shots;
  auto shot = capture_screen(shots, [] { return gradient(ScreenRect{1280, 200, 2560, 1440}); });
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->height, 720u);
  // The size is read back from the encoded JPEG, so the picture itself is checked against the
  // reported width and height.
  auto facts = testing::read_jpeg_data_url(shot->data_url);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width, 1280);
  EXPECT_EQ(facts->height, 720);
  const auto geometry = shots.get();
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->origin_x, 1280);
  EXPECT_EQ(geometry->origin_y, 200);
  EXPECT_DOUBLE_EQ(geometry->scale, 2.0);
  EXPECT_EQ(geometry->width, 1280u);
  EXPECT_EQ(geometry->screen_width, 2560u);
  // The first 12 characters are exactly the opening brace, the quoted key and the colon, which
  // pins data_url as the first field.
  EXPECT_EQ(screenshot_json(*shot).dump().substr(0, 12), R"({"data_url":)");
}

// The stage of the failure chooses the wording. The geometry set beforehand must survive, since it
// still belongs to the last picture that was delivered.
TEST(CaptureScreen, FailuresLeaveTheLastShotAlone) {
  LastShot shots;
  shots.set(ShotGeometry{1, 2, 1.0, 3, 4, 3, 4});
  const struct {
    CaptureFailure failure;
    const char* error;
  } cases[] = {
      {{CaptureFailure::Stage::monitors, "cannot open display"}, "无法截屏：cannot open display"},
      {{CaptureFailure::Stage::no_monitor, ""}, "没有找到显示器"},
      {{CaptureFailure::Stage::copy, "BadMatch"}, "截屏失败：BadMatch"},
  };
  for (const auto& c : cases) {
    auto shot = capture_screen(
        shots, [&]() -> tl::expected<MonitorCapture, CaptureFailure> { return tl::unexpected(c.failure); });
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), c.error);
    EXPECT_EQ(shots.get()->origin_x, 1);
  }
}

// With two primaries, at 1 and 2, the earlier one wins; with none, index 0 is taken.
TEST(CaptureScreen, ChoosesTheFirstPrimaryElseTheFirst) {
  EXPECT_EQ(choose_monitor({{{0, 0, 10, 10}, false}, {{10, 0, 10, 10}, true}, {{20, 0, 10, 10}, true}}), 1u);
  EXPECT_EQ(choose_monitor({{{0, 0, 10, 10}, false}, {{10, 0, 10, 10}, false}}), 0u);
}

// A window that tells its state and counts what was done to it.
struct Window final : MainWindow {
  // An empty value stands for a question the window system could not answer. hide() and show() do
  // not change these fields.
  std::optional<bool> shown, iconic;
  std::vector<std::string> done;
  std::optional<bool> visible() override { return shown; }
  std::optional<bool> minimised() override { return iconic; }
  void hide() override { done.push_back("hide"); }
  void show() override { done.push_back("show"); }
};

// Only a definite yes to being shown makes the window step aside; an unknown answer leaves it
// alone.
TEST(TakeScreenshot, TheWindowStepsAsideOnlyWhenShownAndNotMinimised) {
  const struct {
    std::optional<bool> shown, iconic;
    bool steps_aside;
  } cases[] = {
      {true, false, true},   {true, std::nullopt, true},  // a failed question counts as not minimised
      {false, false, false}, {std::nullopt, false, false}, {true, true, false},
  };
  for (const auto& c : cases) {
    Window window;
    window.shown = c.shown;
    window.iconic = c.iconic;
    std::vector<std::string> order;
    LastShot shots;
    ScreenshotOptions options;
    options.sleep = [&](std::chrono::milliseconds d) { order.push_back("sleep " + std::to_string(d.count())); };
    options.capture = [&]() -> tl::expected<MonitorCapture, CaptureFailure> {
      // The count of window calls so far shows the moment of the capture: 1 means hidden and not
      // yet shown again.
      order.push_back("capture with " + std::to_string(window.done.size()));
      // Failing on purpose avoids encoding a picture and proves that the window returns after a
      // failed capture too.
      return tl::unexpected(CaptureFailure{CaptureFailure::Stage::copy, "x"});
    };
    EXPECT_FALSE(take_screenshot(&window, shots, options));
    if (c.steps_aside) {
      EXPECT_EQ(window.done, (std::vector<std::string>{"hide", "show"}));
      EXPECT_EQ(order, (std::vector<std::string>{"sleep 350", "capture with 1"}));
    } else {
      EXPECT_TRUE(window.done.empty());
      EXPECT_EQ(order, (std::vector<std::string>{"capture with 0"}));
    }
  }
  // With no window there is nothing to hide, and the answer is false.
  EXPECT_FALSE(hide_main_window(nullptr));
}

}  // namespace
}  // namespace quillark
