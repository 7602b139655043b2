// The ModelScope route probe: asks ModelScope for the first byte of a file and accepts the answer only
// when it really is a piece of the expected file (not a web page, a JSON error or another size).
//
// The caller builds one probe per file on one shared client (its time limits bound the probe), runs
// them at once and offers the ModelScope route only when all are true. `probe_route` blocks its thread;
// it never fails: every problem is false. The judging itself is the pure `judge_probe_reply`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hf/hub_urls.h"
#include "util/http.h"

namespace quillark {

// A file to probe.
struct ProbeTarget {
  std::string repo;
  std::string path;
  std::uint64_t size = 0;  // 0: no size known
};

struct RouteProbe {
  std::string url;  // the file's ModelScope address
  std::shared_ptr<const HttpClient> client;
  std::uint64_t expected = 0;
};

RouteProbe make_route_probe(std::shared_ptr<const HttpClient> client, const HubOrigins& origins,
                            const ProbeTarget& target);

// The head of a probe's reply, as far as the judging needs it: headers as received (none when absent).
struct ProbeHead {
  long status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_range;
  std::optional<std::string> content_length;  // only when the body length is declared
};

// True when the reply shows the file with the expected size (any size when `expected` is 0): a 206 whose
// Content-Range total (after the last "/") reads as an unsigned number, or a 200 with a declared length;
// never an HTML page or anything whose content type mentions "json".
bool judge_probe_reply(const ProbeHead& head, std::uint64_t expected);

// GET the probe's address with "Range: bytes=0-0" and judge the head; the body is never read.
bool probe_route(const RouteProbe& probe);

}  // namespace quillark
