/*
 * Builds outgoing JSON-RPC messages and sorts incoming ones into answers and messages of the
 * server's own. `handle_incoming` takes a `method` member as the mark of the latter; otherwise
 * `answer_id` turns the id into the key under which `PendingMap` completes a waiting request. A
 * message too large to take whole goes to `drop_oversized_message` instead, which scans its
 * beginning with an event-based reader to learn which request to fail.
 */
#include "mcp/jsonrpc.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quillark {

Json request_message(std::uint64_t id, std::string_view method, const Json& params) {
  Json m = Json::object();
  m["id"] = id;
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  m["params"] = sorted_json(params);
  return m;
}

Json notification_message(std::string_view method, const Json& params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = std::string(method);
  m["params"] = sorted_json(params);
  return m;
}

Json cancelled_message(std::uint64_t id) {
  Json params = Json::object();
  params["reason"] = "timeout";
  params["requestId"] = id;
  return notification_message("notifications/cancelled", params);
}

std::optional<std::uint64_t> answer_id(const Json& id) {
  // Tested first because `is_number_integer` is true for unsigned values too, and those above 2^63
  // - 1 do not fit the signed read below.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) {
    const auto v = id.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (!id.is_string()) return std::nullopt;
  // Accepts servers that send the number back as text: "7" completes request 7.
  return parse_unsigned<std::uint64_t>(id.get_ref<const std::string&>());
}

bool same_json(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();  // unsigned counts as integer too
  const bool b_int = b.is_number_integer();
  if (a.is_number() || b.is_number()) {
    // Also settles a number against a non-number, as one of the two flags then differs. Past this
    // line both are integers or both are floats.
    if (a_int != b_int || a.is_number_float() != b.is_number_float()) return false;
    if (a_int) {
      // Compare without nlohmann's mixed signed/unsigned conversions.
      if (a.is_number_unsigned() != b.is_number_unsigned()) {
        const Json& s = a.is_number_unsigned() ? b : a;
        const Json& u = a.is_number_unsigned() ? a : b;
        // The sign is checked before the cast, which would turn -1 into 2^64 - 1 and make it equal
        // to that unsigned value.
        return s.get<std::int64_t>() >= 0 &&
               static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
      }
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus each key of `a` found in `b` prove the same key set, so member order does
    // not matter.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string answer_error_text(const Json& error) {
  if (error.is_object()) {
    auto message = error.find("message");
    if (message != error.end() && message->is_string()) return message->get<std::string>();
  }
  return compact_sorted(error);
}

std::optional<Json> handle_incoming(const Json& message, PendingMap& pending) {
  if (message.is_array()) {
    Json replies = Json::array();
    for (const Json& element : message) {
      if (std::optional<Json> reply = handle_incoming(element, pending)) replies.push_back(std::move(*reply));
    }
    // A batch of answers and notifications alone needs no reply, so an empty array is not sent.
    if (replies.empty()) return std::nullopt;
    return replies;
  }
  if (!message.is_object()) return std::nullopt;
  auto method = message.find("method");
  auto id = message.find("id");
  if (method != message.end()) {
    if (id == message.end()) return std::nullopt;  // a notification
    Json reply = Json::object();
    if (method->is_string() && (*method == "roots/list" || *method == "ping")) {
      Json result = Json::object();
      if (*method == "roots/list") result["roots"] = Json::array();
      // Echoed exactly as received, text or number, without `answer_id`, so that the server can
      // match it to its request.
      reply["id"] = *id;
      reply["jsonrpc"] = "2.0";
      reply["result"] = std::move(result);
    } else {
      Json error = Json::object();
      // JSON-RPC's code for an unknown method. A `method` that is not text ends here as well.
      error["code"] = -32601;
      error["message"] = "Quillark 不支持这个请求";
      reply["error"] = std::move(error);
      reply["id"] = *id;
      reply["jsonrpc"] = "2.0";
    }
    return reply;
  }
  if (id == message.end()) return std::nullopt;
  std::optional<std::uint64_t> key = answer_id(*id);
  if (!key) return std::nullopt;
  if (auto error = message.find("error"); error != message.end()) {
    pending.deliver(*key, Err(answer_error_text(*error)));
  } else {
    auto result = message.find("result");
    // An answer with neither `error` nor `result` still completes its request, with null, so the
    // caller is not left waiting.
    pending.deliver(*key, result != message.end() ? *result : Json(nullptr));
  }
  return std::nullopt;
}

namespace {

// Reads the top-level keys of an object as far as its text goes; values below the top are passed over.
class HeadReader : public nlohmann::json_sax<Json> {
 public:
  MessageHead head;

  bool null() override { return value(Json(nullptr)); }
  bool boolean(bool v) override { return value(Json(v)); }
  bool number_integer(number_integer_t v) override { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
  bool string(string_t& v) override { return value(Json(v)); }
  bool binary(binary_t&) override { return value(Json(nullptr)); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Depth 1 is the inside of the outermost value, so a "method" nested in the parameters is not
    // counted. The key alone sets the flag, even if the text is cut before its value.
    if (depth_ == 1) {
      key_ = k;
      head.method = head.method || k == "method";
    }
    return true;
  }
  // Stops at the first error, which is the normal end of a cut message; `head` keeps what was read
  // until then. A text cut inside a long `result` after "id": 7 still names request 7.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(const Json& v) {
    // In a batch the outermost value is an array, so the members' ids lie at depth 2 and none is
    // taken.
    if (depth_ == 1 && key_ == "id") head.id = answer_id(v);
    return true;
  }
  bool open() {
    // An object or array is no usable id; clearing also drops one read from an earlier duplicate
    // key, so the last one counts.
    if (depth_ == 1 && key_ == "id") head.id.reset();
    ++depth_;
    key_.clear();
    return true;
  }
  bool close() {
    --depth_;
    key_.clear();
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

}  // namespace

MessageHead read_message_head(std::string_view head) {
  HeadReader reader;
  (void)Json::sax_parse(head.begin(), head.end(), &reader, nlohmann::detail::input_format_t::json, false);
  return reader.head;
}

void drop_oversized_message(std::string_view head, std::size_t limit, McpLog& log, PendingMap& pending) {
  // Shifting by 20 turns bytes into whole MiB, rounded down: 16777216 gives 16.
  append_log_line(log, fmt::format("[Quillark] 收到一条超过 {} MiB 的消息，已丢弃", limit >> 20));
  constexpr std::size_t kHeadBytes = 1 << 20;
  // `substr` stops at the end of the text, so a shorter head is read as it is.
  const MessageHead read = read_message_head(head.substr(0, kHeadBytes));
  const std::string text = fmt::format("MCP 服务的回复太大（超过 {} MiB），已丢弃", limit >> 20);
  // An id of 7 without a method fails request 7 alone. When a method was seen, no request is
  // failed, because the lost message was not an answer.
  if (read.id && !read.method) {
    pending.deliver(*read.id, Err(text));
  } else if (!read.id && !read.method) {
    pending.fail_all(text);
  }
}

}  // namespace quillark
