// The job side of quillark-fake-sd: picture jobs, the asynchronous video jobs, their polls and cancels.
//
// Unlike the start-up keys, the job keys of "fake-sd.json" are read afresh for every request, so one
// running engine can serve a whole table of cases. Keys (all optional):
//   "image_progress": texts written to standard output before a picture job answers (bars end in
//                     "\r" only), followed by a pause of "image_pause_ms" (default 300)
//   "image_steps":    a number n: before answering, a picture job writes the bars 1/n .. n/n, one every
//                     "image_step_ms" (default 0)
//   "image_size":     "asked": every picture is a PNG of the request's width x height (a gradient drawn
//                     from the seed and the picture's index); otherwise a 1x1 PNG
//   "image_reply":    {"status": n, "body": text or JSON} answering every picture job; default 200
//                     with {"images": [...]} holding "batch_size" pictures in Base64
//   "video_formats":  the output formats a submission may ask for (default ["webm", "webp"]); any
//                     other gets 400 {"error": "unsupported output_format"}
//   "vid_gen_reply":  {"status", "body"} answering every submission instead
//   "video_jobs":     what each accepted job does, by submission order (the last entry repeats):
//                     {"polls": n running polls before it ends (default 1),
//                      "end": "completed" (default), "failed" or "hang" (runs until cancelled),
//                      "error": the "error" of a failed job, "result": a "result" replacing the video,
//                      "steps": n, each running poll writes the next bar k/n on standard output}
//   "video_file":     the path of a real video whose bytes a completed job returns (a WebM the page can
//                     play, such as fixtures/clip.webm) instead of the magic bytes below
//   "cancel":         "refuse": a cancel answers 409 and the job goes on; otherwise it is cancelled
// A completed job's result holds the video bytes in Base64 (starting with the WebM or WebP magic of the
// format it was submitted with), "output_format", "frame_count" (= "video_frames") and "fps".
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quillark::testing {

void add_fake_sd_job_routes(httplib::Server& server);

// Appends one JSON line to "calls.log" in the working folder (one writer at a time).
void record_call(const nlohmann::json& entry);

// Records a request as {"method", "path", "body"} (with "user_agent" when it carried one). Every route
// calls it before it answers, so a test that has the answer finds the request in the log; the reply
// carries the header "X-Fake-Sd: recorded", and the server's logger records only requests without it
// (those no route answered).
void record_request(const httplib::Request& req, httplib::Response& res);

}  // namespace quillark::testing
