/*
 * Simulates the job half of an image server over HTTP, with a scenario file deciding each reply.
 * Handlers first log the request, then pass its body or job id to the matching job function, which
 * builds a JSON reply and sends it through one shared helper. Picture jobs finish inside their own
 * request. Video jobs outlive theirs: a submission stores a state under a new id, and later polls
 * and cancels look it up under a mutex. A video job advances only when polled, not with time.
 */
#include "fake_sd_jobs.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stb_image_write.h>
#include <nlohmann/json.hpp>

namespace quillark::testing {
namespace {

using nlohmann::json;

constexpr const char* kTinyPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Parsing runs with exceptions off, so broken JSON gives a discarded value, which is not an
// object. A missing, malformed or non-object file therefore acts like a scenario with no keys.
json scenario() {
  std::ifstream in("fake-sd.json");
  json read = in ? json::parse(in, nullptr, false) : json::object();
  return read.is_object() ? read : json::object();
}

// Expects an object. A string body goes out verbatim, which lets a scenario send text that is not
// JSON; any other body is serialised, and an absent one becomes {}.
void answer(httplib::Response& res, const json& reply) {
  res.status = reply.value("status", 200);
  const json& body = reply.contains("body") ? reply["body"] : json::object();
  res.set_content(body.is_string() ? body.get<std::string>() : body.dump(), "application/json");
}

// Bypasses stream buffering, so a bar without a newline reaches the reader at once. The loop is
// needed because write may accept only part of the text; on an error the rest is dropped.
void write_out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Packs three bytes into 24 bits and emits them as four 6-bit indices. "Man" is 0x4D616E, giving
// 19, 22, 5, 46 and so "TWFu".
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The unsigned char casts stop bytes from 0x80 up being sign-extended, which would push the
    // first index past the alphabet.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  // One or two bytes may remain; the missing ones count as zero bits and "=" fills the group to
  // four characters, so "M" becomes "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A w x h RGB picture as PNG bytes: a gradient whose colours follow the seed and the picture's index,
// so pictures of one job differ and a test can tell them apart.
std::string gradient_png(int w, int h, long long seed, unsigned index) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 3);
  // Only the low eight bits survive as the blue channel. Seed 1 gives 37 for index 0, 128 for
  // index 1 and 54 for index 3 (310 - 256).
  const unsigned tint = static_cast<unsigned>(seed * 37 + index * 91);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      // The max keeps a picture one pixel wide or high from dividing by zero.
      p[0] = static_cast<unsigned char>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<unsigned char>(y * 255 / std::max(1, h - 1));
      p[2] = static_cast<unsigned char>(tint);
    }
  }
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, w, h, 3, pixels.data(), w * 3);
  return out;
}

void write_bar(unsigned step, unsigned steps) {
  write_out("|=| " + std::to_string(step) + "/" + std::to_string(steps) + " - 1.00it/s\r");
}

// The plan is copied at submission, so later scenario edits leave an accepted job's plan
// unchanged. The polls field counts only the "running" replies given so far.
struct VideoJobState {
  json plan;
  std::string format;
  unsigned frames = 0;
  unsigned fps = 0;
  unsigned polls = 0;
  bool cancelled = false;
};

// The mutex guards both the map and the counter. Entries are never erased, so a finished job can
// be polled again.
struct Jobs {
  std::mutex mu;
  std::map<std::string, VideoJobState> by_id;
  unsigned submitted = 0;
};

// All progress output is written before the reply is set, even when "image_reply" replaces the
// pictures.
void picture_job(httplib::Response& res, const std::string& body) {
  const json sc = scenario();
  for (const json& line : sc.value("image_progress", json::array())) write_out(line.get<std::string>());
  if (sc.contains("image_progress")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sc.value("image_pause_ms", 300)));
  }
  const unsigned steps = sc.value("image_steps", 0u);
  for (unsigned step = 1; step <= steps; ++step) {
    write_bar(step, steps);
    std::this_thread::sleep_for(std::chrono::milliseconds(sc.value("image_step_ms", 0)));
  }
  if (sc.contains("image_reply")) return answer(res, sc["image_reply"]);
  const json request = json::parse(body, nullptr, false);
  const json asked = request.is_object() ? request : json::object();
  const unsigned count = asked.value("batch_size", 1u);
  const bool sized = sc.value("image_size", std::string()) == "asked";
  // Clamping precedes the pixel buffer's allocation: zero or negative sizes become 1, and the
  // largest picture needs 8192 x 8192 x 3 bytes.
  const int w = std::clamp(asked.value("width", 1), 1, 8192);
  const int h = std::clamp(asked.value("height", 1), 1, 8192);
  json images = json::array();
  for (unsigned i = 0; i < count; ++i) {
    images.push_back(sized ? base64(gradient_png(w, h, asked.value("seed", 0LL), i)) : std::string(kTinyPng));
  }
  answer(res, {{"status", 200}, {"body", {{"images", images}}}});
}

// Submissions answered by "vid_gen_reply" or refused for their format return before the counter
// moves, so they use up no plan. The pause comes before the lock, leaving polls of other jobs free
// to proceed.
void submit_video(Jobs& jobs, httplib::Response& res, const std::string& body) {
  const json sc = scenario();
  std::this_thread::sleep_for(std::chrono::milliseconds(sc.value("vid_gen_pause_ms", 0)));
  if (sc.contains("vid_gen_reply")) return answer(res, sc["vid_gen_reply"]);
  const json request = json::parse(body, nullptr, false);
  const std::string format = request.is_object() ? request.value("output_format", std::string()) : std::string();
  const json formats = sc.value("video_formats", json::array({"webm", "webp"}));
  if (std::find(formats.begin(), formats.end(), json(format)) == formats.end()) {
    return answer(res, {{"status", 400}, {"body", {{"error", "unsupported output_format"}}}});
  }
  const json plans = sc.value("video_jobs", json::array({json::object()}));
  std::lock_guard lock(jobs.mu);
  const unsigned index = jobs.submitted++;
  VideoJobState job;
  // With two plans, the third job has index 2, takes plan 1 and is named "job-3".
  job.plan = plans.empty() ? json::object() : plans[std::min<std::size_t>(index, plans.size() - 1)];
  job.format = format;
  job.frames = request.value("video_frames", 1u);
  job.fps = request.value("fps", 0u);
  const std::string id = "job-" + std::to_string(index + 1);
  jobs.by_id[id] = job;
  answer(res, {{"status", 202}, {"body", {{"id", id}, {"status", "queued"}}}});
}

// Cancellation is checked before the plan, which is how a "hang" job can end.
void poll_video(Jobs& jobs, httplib::Response& res, const std::string& id) {
  std::lock_guard lock(jobs.mu);
  const auto found = jobs.by_id.find(id);
  if (found == jobs.by_id.end()) return answer(res, {{"status", 404}, {"body", {{"error", "no such job"}}}});
  VideoJobState& job = found->second;
  if (job.cancelled) return answer(res, {{"body", {{"id", id}, {"status", "cancelled"}}}});
  const std::string end = job.plan.value("end", std::string("completed"));
  // With "polls" at 2, the first two polls answer running and the third gives the outcome; 0 ends
  // the job on its first poll.
  if (end == "hang" || job.polls < job.plan.value("polls", 1u)) {
    const unsigned steps = job.plan.value("steps", 0u);
    // Bars stop at the last step: 3 steps over 5 running polls write 1/3, 2/3, 3/3, 3/3, 3/3.
    if (steps > 0) write_bar(std::min(job.polls + 1, steps), steps);
    ++job.polls;
    return answer(res, {{"body", {{"id", id}, {"status", "running"}}}});
  }
  if (end == "failed") {
    return answer(res, {{"body", {{"id", id}, {"status", "failed"}, {"error", job.plan.value("error", json())}}}});
  }
  // The plan's own result wins, then the scenario's video file, read at poll time, then the
  // made-up bytes.
  json result = job.plan.value("result", json());
  const std::string file = scenario().value("video_file", std::string());
  if (result.is_null() && !file.empty()) {
    result = {{"b64_json", base64(read_whole(file))},
              {"output_format", job.format},
              {"frame_count", job.frames},
              {"fps", job.fps}};
  }
  if (result.is_null()) {
    // The explicit length 16 keeps the zero bytes, where a plain C string would end. Appending the
    // id makes each job's bytes differ.
    const std::string magic = job.format == "webp" ? std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) : "\x1A\x45\xDF\xA3";
    result = {{"b64_json", base64(magic + " fake video " + id)},
              {"output_format", job.format},
              {"frame_count", job.frames},
              {"fps", job.fps}};
  }
  answer(res, {{"body", {{"id", id}, {"status", "completed"}, {"result", result}}}});
}

// An unknown id gets 404 even when cancels are refused. A job that has already completed can still
// be cancelled, and later polls then report it so.
void cancel_video(Jobs& jobs, httplib::Response& res, const std::string& id) {
  const json sc = scenario();
  std::lock_guard lock(jobs.mu);
  const auto found = jobs.by_id.find(id);
  if (found == jobs.by_id.end()) return answer(res, {{"status", 404}, {"body", {{"error", "no such job"}}}});
  if (sc.value("cancel", std::string()) == "refuse") {
    return answer(res, {{"status", 409}, {"body", {{"error", "job is already running"}}}});
  }
  found->second.cancelled = true;
  answer(res, {{"body", {{"id", id}, {"status", "cancelled"}}}});
}

}  // namespace

// The stream is closed before the lock is released, so lines from concurrent handlers cannot
// interleave.
void record_call(const json& entry) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream log("calls.log", std::ios::app);
  log << entry.dump() << "\n";
}

void record_request(const httplib::Request& req, httplib::Response& res) {
  json entry = {{"method", req.method}, {"path", req.path}, {"body", req.body}};
  if (req.has_header("User-Agent")) entry["user_agent"] = req.get_header_value("User-Agent");
  record_call(entry);
  res.set_header("X-Fake-Sd", "recorded");
}

void add_fake_sd_job_routes(httplib::Server& server) {
  // Each video route's lambda holds a shared pointer, keeping the job table alive after this
  // function returns.
  auto jobs = std::make_shared<Jobs>();
  server.Post(R"(/sdapi/v1/(txt2img|img2img))", [](const httplib::Request& req, httplib::Response& res) {
    record_request(req, res);
    picture_job(res, req.body);
  });
  server.Post("/sdcpp/v1/vid_gen", [jobs](const httplib::Request& req, httplib::Response& res) {
    record_request(req, res);
    submit_video(*jobs, res, req.body);
  });
  server.Get(R"(/sdcpp/v1/jobs/([^/]+))", [jobs](const httplib::Request& req, httplib::Response& res) {
    record_request(req, res);
    poll_video(*jobs, res, req.matches[1]);
  });
  server.Post(R"(/sdcpp/v1/jobs/([^/]+)/cancel)", [jobs](const httplib::Request& req, httplib::Response& res) {
    record_request(req, res);
    cancel_video(*jobs, res, req.matches[1]);
  });
}

}  // namespace quillark::testing
