// The real screen and input on a private Xvfb with openbox: the capture read back pixel by pixel, and
// the commands through the test host acting on a small real GTK client that prints what reaches it.
// Also the monitor choice under RandR monitors, and the Wayland and no-display answers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/input.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "support/jpeg_reader.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "support/x_session.h"
#include "util/json.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
using testing::XSession;

// The pattern colour of root pixel (x, y), as the recorder paints it.
std::array<int, 3> pattern(int x, int y) { return {x & 0xFF, y & 0xFF, ((x >> 8) & 15) << 4 | ((y >> 8) & 15)}; }

// The recorder, started on the session's display, with its event lines.
class Recorder {
 public:
  explicit Recorder(const XSession& x, std::vector<std::string> size = {}) {
    SpawnOptions o;
    o.argv = {QUILLARK_INPUT_RECORDER};
    o.argv.insert(o.argv.end(), size.begin(), size.end());
    o.env = {{"DISPLAY", x.display()},
             {"GDK_BACKEND", "x11"},
             {"NO_AT_BRIDGE", "1"},
             {"GTK_IM_MODULE", "gtk-im-context-simple"}};
    o.stdin_pipe = true;
    o.stdout_mode = OutputMode::lines;
    o.stderr_mode = OutputMode::discard;
    o.on_stdout_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(Json::parse(line, nullptr, false));
      changed_.notify_all();
    };
    auto child = spawn(o);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    // A popup is placed by nobody and gets no focus.
    bool focus = size.size() > 2, painted = false;
    wait_for([&](const Json& e) {
      focus = focus || e["ev"] == "focus";
      painted = painted || e["ev"] == "painted";
      return focus && painted;
    });
  }
  ~Recorder() { child_->close_stdin(); }

  // The next event that `match` accepts (earlier ones are dropped); null after 20 s.
  template <class Match>
  Json wait_for(Match match) {
    std::unique_lock lock(mutex_);
    Json found;
    changed_.wait_for(lock, 20s, [&] {
      while (!lines_.empty()) {
        Json e = std::move(lines_.front());
        lines_.pop_front();
        if (match(e)) {
          found = std::move(e);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Every event so far, handed over.
  std::vector<Json> take() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out(lines_.begin(), lines_.end());
    lines_.clear();
    return out;
  }
  // The text field's text once it reads `want` (or after 20 s) and then stays unchanged for a moment,
  // so characters that arrive late on a loaded machine are waited for and extra ones still seen.
  std::string settled_text(const std::string& want) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int quiet = 0; quiet < 5;) {
      std::this_thread::sleep_for(100ms);
      bool changed = false;
      for (const Json& e : take()) {
        if (e["ev"] == "text") {
          text = e["text"].get<std::string>();
          changed = true;
        }
      }
      const bool waiting = text != want && std::chrono::steady_clock::now() < deadline;
      quiet = changed || waiting ? 0 : quiet + 1;
    }
    return text;
  }
  // Empties the text field and drops every event up to the client's answer.
  void clear() {
    (void)child_->write_stdin("clear\n");
    EXPECT_EQ(wait_for([](const Json& e) { return e["ev"] == "cleared"; })["ev"], "cleared");
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Json> lines_;
  std::optional<Child> child_;
};

// The test host on the session's display.
testing::TestHostOptions on_display(const std::string& display) {
  testing::TestHostOptions o;
  o.env = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}, {"QUILLARK_TEST_COMPUTER_QUICK", "1"}};
  return o;
}

// The whole keyboard map, to see it unchanged.
std::vector<KeySym> keyboard_map(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(map, map + static_cast<std::ptrdiff_t>(max - min + 1) * per);
  XFree(map);
  XCloseDisplay(d);
  return out;
}

class X11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XSession::available()) {
      if (std::getenv("CI") != nullptr) FAIL() << "Xvfb and openbox are needed";
      GTEST_SKIP() << "no Xvfb or openbox";
    }
  }
};

TEST_F(X11, RawCaptureIsPixelExactAtDepth24And16) {
  for (int depth : {24, 16}) {
    SCOPED_TRACE(depth);
    XSession x({.width = 1600, .height = 900, .depth = depth});
    x.use();
    Recorder recorder(x);
    auto capture = capture_primary_monitor();
    ASSERT_TRUE(capture) << capture.error().detail;
    EXPECT_EQ(capture->rect.x, 0);
    EXPECT_EQ(capture->rect.width, 1600u);
    EXPECT_EQ(capture->rect.height, 900u);
    PictureRows& rows = *capture->pixels;
    ASSERT_EQ(rows.channels(), 3);
    ASSERT_EQ(rows.width(), 1600);
    ASSERT_EQ(rows.height(), 900);
    // 16 bits: 5-6-5, each channel widened back to 8 bits through its mask.
    auto widen = [&](int v, int bits) {
      if (depth == 24) return v;
      const int max = (1 << bits) - 1;
      return ((v >> (8 - bits)) * 255 + max / 2) / max;
    };
    int wrong = 0;
    for (int y = 0; y < 900; ++y) {
      const std::uint8_t* row = rows.next_row();
      for (int x0 = 0; x0 < 1600; ++x0) {
        if (x0 >= 1600 - 420 && y >= 900 - 60) continue;  // the text field
        const auto want = pattern(x0, y);
        const std::uint8_t* px = &row[static_cast<std::size_t>(x0) * 3];
        if (px[0] != widen(want[0], 5) || px[1] != widen(want[1], 6) || px[2] != widen(want[2], 5)) {
          if (++wrong < 5)
            ADD_FAILURE() << "pixel " << x0 << "," << y << ": " << int(px[0]) << " " << int(px[1]) << " " << int(px[2]);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// One test host for the whole session, so `last_shot` carries from call to call as in the program.
class Host {
 public:
  explicit Host(const XSession& x) : client_(on_display(x.display())) {}
  Json call(std::string_view cmd, Json args = Json::object()) {
    Json line = testing::request(cmd, std::move(args));
    line["id"] = next_++;
    return client_.call(line);
  }
  Json act(Json action) { return call("computer_action", Json{{"action", std::move(action)}}); }

 private:
  testing::TestHostClient client_;
  int next_ = 1;
};

bool is_press(const Json& e) { return e["ev"] == "press"; }

TEST_F(X11, ScreenshotsAndActionsReachARealClient) {
  XSession x;  // 2560 × 1440: screenshots at scale 2
  Recorder recorder(x);
  Host host(x);

  // Before any screenshot there is nothing to map a point from.
  EXPECT_EQ(host.act({{"action", "move"}, {"x", 10}, {"y", 10}})["err"], "请先截屏，再按截图里的坐标操作");

  Json shot = host.call("computer_screenshot");
  ASSERT_TRUE(shot.contains("ok")) << shot.dump();
  EXPECT_EQ(shot["ok"]["width"], 1280);
  EXPECT_EQ(shot["ok"]["height"], 720);
  auto picture = testing::read_jpeg_data_url(shot["ok"]["data_url"].get<std::string>());
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1280);
  // Shot pixel (300, 200) shows root pixel (600, 400): red 88, green 144, blue 0x21 (JPEG-close).
  const auto seen = picture->at(300, 200);
  const auto want = pattern(600, 400);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(seen[c], want[c], 24) << c;

  // Clicks land at the shot's point times the scale.
  Json clicked = host.act({{"action", "click"}, {"x", 100}, {"y", 50}});
  EXPECT_EQ(clicked["ok"]["message"], "已点击") << clicked.dump();
  Json press = recorder.wait_for(is_press);
  EXPECT_EQ(press["button"], 1);
  EXPECT_EQ(press["x"], 200);
  EXPECT_EQ(press["y"], 100);
  EXPECT_EQ(press["count"], 1);

  // The click's red square is in the shot of its own action.
  auto after = testing::read_jpeg_data_url(clicked["ok"]["shot"]["data_url"].get<std::string>());
  ASSERT_TRUE(after);
  EXPECT_GT(after->at(100, 50)[0], 200);
  EXPECT_LT(after->at(100, 50)[1], 60);

  EXPECT_EQ(host.act({{"action", "right_click"}, {"x", 500}, {"y", 300}})["ok"]["message"], "已右键点击");
  press = recorder.wait_for(is_press);
  EXPECT_EQ(press["button"], 3);
  EXPECT_EQ(press["x"], 1000);

  // A double click that GTK counts as one.
  host.act({{"action", "double_click"}, {"x", 400}, {"y", 400}});
  EXPECT_EQ(recorder.wait_for([](const Json& e) { return e["ev"] == "press" && e["count"] == 2; })["x"], 800);

  // Scrolling: down at a point, then up where the pointer already is (only x given).
  recorder.take();
  EXPECT_EQ(host.act({{"action", "scroll"}, {"x", 10}, {"y", 20}, {"amount", 2}})["ok"]["message"], "已向下滚动 2 格");
  EXPECT_EQ(host.act({{"action", "scroll"}, {"x", 600}, {"amount", -2}})["ok"]["message"], "已向上滚动 2 格");
  std::vector<std::string> scrolls;
  for (const Json& e : recorder.take()) {
    if (e["ev"] == "scroll")
      scrolls.push_back(fmt::format("{} {} {}", e["dir"].get<std::string>(), e["x"].get<int>(), e["y"].get<int>()));
  }
  EXPECT_EQ(scrolls, (std::vector<std::string>{"down 20 40", "down 20 40", "up 20 40", "up 20 40"}));

  // A key combination arrives with its modifier.
  recorder.clear();
  EXPECT_EQ(host.act({{"action", "key"}, {"keys", "ctrl+a"}})["ok"]["message"], "已按下 ctrl+a");
  EXPECT_EQ(recorder.wait_for([](const Json& e) { return e["ev"] == "key" && e["name"] == "a"; })["state"], "ctrl");

  // Text: a line feed is Enter (the one-line field keeps the rest).
  recorder.clear();
  EXPECT_EQ(host.act({{"action", "type"}, {"text", "ab\ncd"}})["ok"]["message"], "已输入 5 个字");
  EXPECT_EQ(recorder.settled_text("abcd"), "abcd");

  // Caps Lock on: what is typed arrives as written.
  ASSERT_EQ(std::system(fmt::format("DISPLAY={} xdotool key Caps_Lock", x.display()).c_str()), 0);
  recorder.clear();
  host.act({{"action", "type"}, {"text", "aB"}});
  EXPECT_EQ(recorder.settled_text("aB"), "aB");
  ASSERT_EQ(std::system(fmt::format("DISPLAY={} xdotool key Caps_Lock", x.display()).c_str()), 0);

  // Any character, and more distinct ones than there are spare keys; the map is as before after.
  const std::vector<KeySym> map_before = keyboard_map(x.display());
  std::string many = "中文A!é한😀";
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    many += static_cast<char>(0xE0 | (c >> 12));
    many += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    many += static_cast<char>(0x80 | (c & 0x3F));
  }
  recorder.clear();
  EXPECT_EQ(host.act({{"action", "type"}, {"text", many}})["ok"]["message"], "已输入 307 个字");
  EXPECT_EQ(recorder.settled_text(many), many);
  EXPECT_EQ(keyboard_map(x.display()), map_before);
}

// Monitors defined by a client last as long as its connection: this one holds them.
class Monitors {
 public:
  explicit Monitors(const XSession& x) : d_(XOpenDisplay(x.display().c_str())) {}
  ~Monitors() { XCloseDisplay(d_); }
  // A monitor named `name`; `with_output` gives it the screen's output (its own monitor then goes).
  void set(const char* name, ScreenRect r, bool primary, bool with_output) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d_, DefaultRootWindow(d_));
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, with_output ? 1 : 0);
    m->name = XInternAtom(d_, name, False);
    m->primary = primary;
    m->x = r.x;
    m->y = r.y;
    m->width = static_cast<int>(r.width);
    m->height = static_cast<int>(r.height);
    m->mwidth = 300;
    m->mheight = 240;
    if (with_output) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d_, DefaultRootWindow(d_), m);
    XRRFreeMonitors(m);
    XRRFreeScreenResources(res);
    XSync(d_, False);
  }
  void remove(const char* name) {
    XRRDeleteMonitor(d_, DefaultRootWindow(d_), XInternAtom(d_, name, False));
    XSync(d_, False);
  }
  // The names of the active monitors in the server's order.
  std::vector<ScreenRect> listed() {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d_, DefaultRootWindow(d_), True, &n);
    std::vector<ScreenRect> out;
    for (int i = 0; i < n; ++i)
      out.push_back(
          ScreenRect{m[i].x, m[i].y, static_cast<std::uint32_t>(m[i].width), static_cast<std::uint32_t>(m[i].height)});
    XRRFreeMonitors(m);
    return out;
  }

 private:
  Display* d_;
};

TEST_F(X11, ThePrimaryMonitorIsCapturedAndPointsStayOnIt) {
  XSession x;
  x.use();
  Monitors monitors(x);
  monitors.set("LEFT", {0, 0, 1280, 1024}, false, false);
  monitors.set("RIGHT", {1280, 200, 1280, 1024}, true, true);
  Recorder recorder(x, {"2560", "1440", "popup"});
  Host host(x);

  Json shot = host.call("computer_screenshot");
  EXPECT_EQ(shot["ok"]["width"], 1280) << shot.dump();
  EXPECT_EQ(shot["ok"]["height"], 1024);
  auto picture = testing::read_jpeg_data_url(shot["ok"]["data_url"].get<std::string>());
  ASSERT_TRUE(picture);
  const auto want = pattern(1280 + 640, 200 + 300);  // scale 1: shot (640, 300) is root (1920, 500)
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(picture->at(640, 300)[c], want[c], 24) << c;

  host.act({{"action", "click"}, {"x", 100}, {"y", 50}});
  Json press = recorder.wait_for(is_press);
  EXPECT_EQ(press["x"], 1380);
  EXPECT_EQ(press["y"], 250);
  // The far edge of the shot stays on the monitor instead of landing one pixel beyond it.
  host.act({{"action", "click"}, {"x", 1280}, {"y", 10}});
  press = recorder.wait_for(is_press);
  EXPECT_EQ(press["x"], 2559);
  EXPECT_EQ(press["y"], 210);

  // Without a primary monitor the first one listed is taken.
  monitors.remove("RIGHT");
  monitors.set("RIGHT", {1280, 200, 1280, 1024}, false, true);
  const std::vector<ScreenRect> listed = monitors.listed();
  ASSERT_FALSE(listed.empty());
  auto capture = capture_primary_monitor();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->rect.x, listed[0].x);
  EXPECT_EQ(capture->rect.y, listed[0].y);
  EXPECT_EQ(capture->rect.width, listed[0].width);
}

TEST_F(X11, WaylandAndMissingDisplaysAnswerTheirTexts) {
  const std::string wayland = "当前是 Wayland 会话，截屏和模拟键鼠需要 X11（Xorg）会话";
  const struct {
    std::vector<std::pair<std::string, std::string>> env;
    std::string detail;
  } cases[] = {
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, wayland},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, "cannot open display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    testing::TestHostOptions options;
    options.env = c.env;
    const auto replies = testing::call_testhost(
        {testing::request("computer_screenshot"),
         testing::request("computer_action", {{"action", {{"action", "move"}}}}), testing::request("is_portable")},
        options);
    EXPECT_EQ(replies.replies[0]["err"], "无法截屏：" + c.detail);
    EXPECT_EQ(replies.replies[1]["err"], "操作失败：simulating input failed: (" + c.detail + ")");
    EXPECT_TRUE(replies.replies[2].contains("ok"));  // the host lives on
  }
}

// A real Wayland compositor with Xwayland: the X server is there, but its root holds no Wayland window
// and XTest reaches no Wayland client, so both commands say so instead of a black picture.
TEST_F(X11, XwaylandIsRecognised) {
  if (!std::filesystem::exists("/usr/bin/weston")) {
    if (std::getenv("CI") != nullptr) FAIL() << "weston is needed";
    GTEST_SKIP() << "no weston";
  }
  testing::TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  const std::string log = (runtime / "weston.log").string();
  SpawnOptions o;
  o.argv = {"weston",      "--backend=headless-backend.so", "--xwayland", "--socket=quillark-test", "--idle-time=0",
            "--log=" + log};
  o.env = {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  o.stdout_mode = OutputMode::discard;
  o.stderr_mode = OutputMode::discard;
  auto weston = spawn(o);
  ASSERT_TRUE(weston) << weston.error();
  std::string display;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       display.empty() && std::chrono::steady_clock::now() < until;) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find("xserver listening on display ");
    if (at != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      if (end != std::string::npos) display = text.substr(at + 29, end - at - 29);
    }
    if (display.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(display.empty()) << "weston did not start Xwayland";
  testing::TestHostOptions options;
  options.env = {
      {"DISPLAY", display}, {"WAYLAND_DISPLAY", "quillark-test"}, {"XDG_RUNTIME_DIR", runtime.path().string()}};
  const auto replies = testing::call_testhost(
      {testing::request("computer_screenshot"),
       testing::request("computer_action", {{"action", {{"action", "click"}, {"x", 1}, {"y", 1}}}}),
       testing::request("is_portable")},
      options);
  const std::string wayland = "当前是 Wayland 会话，截屏和模拟键鼠需要 X11（Xorg）会话";
  EXPECT_EQ(replies.replies[0]["err"], "无法截屏：" + wayland);
  EXPECT_EQ(replies.replies[1]["err"], "操作失败：simulating input failed: (" + wayland + ")");
  EXPECT_TRUE(replies.replies[2].contains("ok"));
}

}  // namespace
}  // namespace quillark
