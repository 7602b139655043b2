// The pure rules of the MCP client: event-stream parsing, JSON-RPC ids, answers and batches, the
// flattening of tool results and the log ring.
#include <future>

#include <gtest/gtest.h>

#include "mcp/call_result.h"
#include "mcp/jsonrpc.h"
#include "mcp/records.h"
#include "mcp/sse.h"
#include "util/json_reader.h"

namespace quillark {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
Json J(std::string_view text) { return *parse_json(text); }

// Parses after every piece instead of once at the end, so an event split over pieces comes out
// right only if the buffer keeps its unfinished part between calls.
std::vector<std::pair<std::string, std::string>> feed(const std::vector<std::string>& pieces,
                                                      std::string* rest = nullptr) {
  SseEventBuffer buffer;
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& p : pieces) {
    buffer.append(p);
    for (SseEvent& e : buffer.parse_sse_events()) out.emplace_back(e.event, e.data);
  }
  // Copied into a string because the buffer ends with this function.
  if (rest != nullptr) *rest = std::string(buffer.rest());
  return out;
}

TEST(SseEvents, Table) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Events events;
  };
  // Data loses one space after the colon, so "data:  c" gives " c", while an event name is trimmed
  // on both sides. Several data lines join with a newline, and without a data line there is no
  // event. A missing event line means "message", but a bare "event:" gives an empty name. A line
  // "data" without a colon is skipped: it would otherwise put a newline before the "1". A CR at
  // the end of a piece has to wait for the LF in the next one.
  const Case cases[] = {
      {"named message", {"event: message\ndata: {}\n\n"}, {{"message", "{}"}}},
      {"data spacing", {"data:a\ndata: b\ndata:  c\n\n"}, {{"message", "a\nb\n c"}}},
      {"lone data line", {"data:\n\n"}, {{"message", ""}}},
      {"comments only", {": hi\n: there\n\n"}, {}},
      {"event without data", {"event: x\n\n"}, {}},
      {"short event line names nothing", {"event:\ndata: 1\n\n"}, {{"", "1"}}},
      {"later event name wins", {"event: a\nevent:  b \ndata: 1\n\n"}, {{"b", "1"}}},
      {"short and unknown lines", {"data\nid: 4\nretry: 1\nfoo: bar\ndata: 1\n\n"}, {{"message", "1"}}},
      {"CR LF separated", {"data: 1\r\n\r\ndata: 2\r\n\r\n"}, {{"message", "1"}, {"message", "2"}}},
      {"CR and LF in different pieces", {"data: 1\r", "\n\r", "\ndata: 2\n\n"}, {{"message", "1"}, {"message", "2"}}},
      {"lone CR ends no line", {"data: a\rb\n\n"}, {{"message", "a\rb"}}},
      {"event over many pieces", {"da", "ta: x", "y\n", "\n"}, {{"message", "xy"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(c.pieces), c.events);
  }
}

TEST(SseEvents, UnfinishedRestStaysAndOversizedEventIsDropped) {
  std::string rest;
  // The second event has its data line but no blank line yet, so it is not delivered and stays in
  // the rest.
  EXPECT_EQ(feed({"data: 1\n\ndata: 2\n"}, &rest).size(), 1u);
  EXPECT_EQ(rest, "data: 2\n");

  // With a limit of 16 bytes, the 46 bytes of "data: " and forty x are already too many, although
  // the event has not ended.
  SseEventBuffer small(16);
  small.append("data: " + std::string(40, 'x'));
  EXPECT_TRUE(small.parse_sse_events().empty());
  // The forty y still belong to the oversized event and must vanish with it. Parsing picks up
  // again after the blank line, so "ok" is the only event.
  small.append(std::string(40, 'y') + "\n\ndata: ok\n\n");
  auto events = small.parse_sse_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "ok");
  EXPECT_EQ(small.take_dropped(), std::vector<std::string>{std::string(40, 'x')});  // its beginning's data
  // Taking the dropped beginnings also clears them, so each is reported once.
  EXPECT_TRUE(small.take_dropped().empty());
}

// An id counts as a whole number or as a string of digits with an optional plus sign. Spaces,
// minus signs and fractions are refused, even 7.0, which equals 7 in value. The upper bound is
// that of 64 bits: 18446744073709551615 passes and one more gives no id instead of wrapping round.
TEST(JsonRpc, AnswerIds) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      // clang-format off
      {"7", 7},         {R"("7")", 7},      {R"("+7")", 7},     {R"(" 7")", std::nullopt},
      {R"("-7")", std::nullopt}, {R"("7.0")", std::nullopt}, {"7.0", std::nullopt}, {"7.5", std::nullopt},
      {"-7", std::nullopt}, {R"("")", std::nullopt}, {"null", std::nullopt}, {"1e1", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull}, {R"("18446744073709551616")", std::nullopt},
      // clang-format on
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(answer_id(J(text)), id) << text;
}

// The head is read from text that breaks off anywhere, so it cannot be parsed as whole JSON. Only
// members of the outermost object count: in the second case the ids 9 and 8 lie inside the result
// and are passed over, and "+7" after it gives 7. A batch yields neither id nor method.
TEST(JsonRpc, HeadOfACutMessage) {
  const struct {
    const char* head;
    std::optional<std::uint64_t> id;
    // True when a method was seen at the top level, which tells a request or notification from an
    // answer, with or without an id.
    bool method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"aaa)", 5, false},
      {R"({"result":{"id":9,"x":[1,{"id":8}]},"id":"+7","jsonr)", 7, false},
      {R"({"id":{"id":3},"result":"x)", std::nullopt, false},
      {R"({"method":"sampling/createMessage","id":3,"params":{"x":")", 3, true},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{")", std::nullopt, true},
      {R"({"x":"aaaa)", std::nullopt, false},
      {R"([{"id":1,"result":{)", std::nullopt, false},
      {"not json", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const MessageHead head = read_message_head(c.head);
    EXPECT_EQ(head.id, c.id) << c.head;
    EXPECT_EQ(head.method, c.method) << c.head;
  }
}

// The integer 1, the float 1.0 and the string "1" are three different values here.
TEST(JsonRpc, SameJsonKeepsKinds) {
  EXPECT_TRUE(same_json(J("1"), J("1")));
  EXPECT_FALSE(same_json(J("1"), J("1.0")));
  EXPECT_FALSE(same_json(J("1"), J(R"("1")")));
  EXPECT_TRUE(same_json(J(R"({"a":[1,"x"]})"), J(R"({"a":[1,"x"]})")));
}

// A waiting request: its entry in `pending` and the future of its answer.
std::future<Result<Json>> wait_for(PendingMap& pending, std::uint64_t id) {
  McpReply reply;
  // The future has to be taken before the reply moves into the map; afterwards this function no
  // longer holds the promise side.
  auto f = reply.get_future();
  pending.add(id, std::move(reply));
  return f;
}

TEST(JsonRpc, AnswersCompleteTheirRequests) {
  struct Case {
    const char* message;
    bool ok;
    const char* value;  // result JSON or error text
  };
  // An error member decides the outcome even next to a result, and even when it is null. Its
  // message is used if there is one, otherwise the error itself as compact JSON. An answer with
  // neither member succeeds with null.
  const Case cases[] = {
      {R"({"id": 3, "result": {"x": 1}})", true, R"({"x":1})"},
      {R"({"id": "+3", "result": 1})", true, "1"},
      {R"({"id": 3})", true, "null"},
      {R"({"id": 3, "result": 1, "error": {"message": "boom"}})", false, "boom"},
      {R"({"id": 3, "error": null})", false, "null"},
      {R"({"id": 3, "error": {"code": 5}})", false, R"({"code":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PendingMap pending;
    auto answer = wait_for(pending, 3);
    // Nothing is sent back for an answer, so the return value is empty.
    EXPECT_FALSE(handle_incoming(J(c.message), pending));
    // A wait of zero seconds only looks: the request must be complete by the time handle_incoming
    // returns.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    Result<Json> got = answer.get();
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok)
      EXPECT_EQ(write_json_compact(*got), c.value);
    else
      EXPECT_EQ(got.error(), c.value);
  }
}

// Ids go back exactly as they came, "p" as a string and null as null. A null id still makes a
// request that gets an answer; only a message without the id member is a notification.
TEST(JsonRpc, ServerRequestsAndBatches) {
  PendingMap pending;
  auto answer = wait_for(pending, 9);
  // A batch of a ping, an unknown request, a notification and an answer: one array of two answers.
  auto reply = handle_incoming(J(R"([{"jsonrpc":"2.0","id":"p","method":"ping"},
                                     {"jsonrpc":"2.0","id":null,"method":"tools/list"},
                                     {"jsonrpc":"2.0","method":"notifications/progress"},
                                     {"jsonrpc":"2.0","id":9,"result":"done"}])"),
                               pending);
  ASSERT_TRUE(reply);
  EXPECT_EQ(write_json_compact(*reply),
            R"([{"id":"p","jsonrpc":"2.0","result":{}},)"
            R"({"error":{"code":-32601,"message":"Quillark 不支持这个请求"},"id":null,"jsonrpc":"2.0"}])");
  // The answer inside the batch reached its waiting request and added nothing to the reply array.
  EXPECT_EQ(*answer.get(), "done");

  // A single request gets a single object, not an array of one.
  auto roots = handle_incoming(J(R"({"jsonrpc":"2.0","id":5,"method":"roots/list"})"), pending);
  ASSERT_TRUE(roots);
  EXPECT_EQ(write_json_compact(*roots), R"({"id":5,"jsonrpc":"2.0","result":{"roots":[]}})");
  // A batch with nothing to answer gives no reply at all rather than an empty array, and an answer
  // to the unknown id 77 is ignored.
  EXPECT_FALSE(handle_incoming(J(R"([{"jsonrpc":"2.0","method":"x"},{"id":77,"result":1}])"), pending));
  EXPECT_FALSE(handle_incoming(J("42"), pending));
}

// The arguments go in as z before a and y before b and come out sorted, so equal messages have
// equal text whatever order the caller used.
TEST(JsonRpc, MessagesHaveSortedKeysAtEveryLevel) {
  EXPECT_EQ(
      write_json_compact(request_message(1, "tools/call", J(R"({"name":"t","arguments":{"z":1,"a":{"y":2,"b":3}}})"))),
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":{"b":3,"y":2},"z":1},"name":"t"}})");
  EXPECT_EQ(write_json_compact(cancelled_message(4)),
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"timeout","requestId":4}})");
}

TEST(JsonRpc, ClosedPendingMapFailsLaterRequestsAtOnce) {
  PendingMap pending;
  auto early = wait_for(pending, 1);
  pending.close("gone");
  EXPECT_EQ(early.get().error(), "gone");
  // The map stays closed and keeps its text. Without that, a request added after the close would
  // wait for an answer that nobody can deliver.
  EXPECT_EQ(wait_for(pending, 2).get().error(), "gone");
}

// The stock sentences appear only when there is neither text nor image, and only a boolean true in
// isError marks a failure. Structured content steps in when the content gave no text, even as
// "null". Part types are case-sensitive, and unknown or malformed parts are skipped.
TEST(CallResult, Table) {
  struct Case {
    const char* result;
    const char* text;
    std::size_t images;
    bool is_error;
  };
  const std::string img = R"({"type":"image","data":"AAAA"})";
  // Six images against a limit of four: the last two are left out without an error.
  const std::string six = "[" + img + "," + img + "," + img + "," + img + "," + img + "," + img + "]";
  // Kept in a named string because the table stores only a pointer into it.
  const std::string six_images = R"({"content":)" + six + "}";
  const Case cases[] = {
      {"{}", "完成（工具没有返回内容）", 0, false},
      {R"({"isError": true})", "工具执行失败（没有返回说明）", 0, true},
      {R"({"isError": "true"})", "完成（工具没有返回内容）", 0, false},
      {R"("text")", "完成（工具没有返回内容）", 0, false},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a\nb", 0, false},
      {R"({"content":[{"type":"text","text":""},{"type":"text","text":""}]})", "\n", 0, false},
      {R"({"content":[{"type":"text"}]})", "完成（工具没有返回内容）", 0, false},
      {six_images.c_str(), "", 4, false},
      {R"({"content":[{"type":"image"}],"structuredContent":{"b":1,"a":2}})", R"({"a":2,"b":1})", 0, false},
      {R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"a":1}})", "t", 0, false},
      {R"({"structuredContent":null})", "null", 0, false},
      {R"({"content":[{"type":"resource","resource":{"text":"","uri":"u"}}]})", "完成（工具没有返回内容）", 0, false},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///x"}}]})", "[资源] file:///x", 0, false},
      {R"({"content":[{"type":"resource","resource":{}}]})", "[资源] ", 0, false},
      {R"({"content":[{"type":"resource_link","uri":"u"}]})", "[链接]  u", 0, false},
      {R"({"content":[{"type":"audio","data":"x"}]})", "[音频内容，Quillark 暂不能播放]", 0, false},
      {R"({"content":[{"type":"Text","text":"x"},5,{"text":"y"}]})", "完成（工具没有返回内容）", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    McpCallResult r = build_call_result(J(c.result));
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.images.size(), c.images);
    EXPECT_EQ(r.is_error, c.is_error);
  }
  // Images become data URLs; one without a mimeType is taken as image/png.
  McpCallResult r = build_call_result(
      J(R"({"content":[{"type":"image","data":"QQ==","mimeType":"image/jpeg"},{"type":"image","data":"Qg=="}]})"));
  EXPECT_EQ(r.images, (std::vector<std::string>{"data:image/jpeg;base64,QQ==", "data:image/png;base64,Qg=="}));
}

TEST(McpLogRing, KeepsTheLastLinesCutAtCharacterBoundaries) {
  McpLog log;
  for (int i = 1; i <= 250; ++i) append_log_line(log, std::to_string(i));
  std::vector<std::string> last = log.tail(80);
  ASSERT_EQ(last.size(), 80u);
  // The last 80 of 250 lines run from 171 to 250. Asking for 1000 gives 200, all that the ring
  // keeps.
  EXPECT_EQ(last.front(), "171");
  EXPECT_EQ(last.back(), "250");
  EXPECT_EQ(log.tail(1000).size(), 200u);

  McpLog cut;
  append_log_line(cut, std::string(3000, 'a'));
  // Each of these characters takes three bytes in UTF-8. The limit is 2000 bytes, and 666
  // characters fill 1998; a 667th would end at 2001, so it is left out whole instead of being cut
  // in the middle.
  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "中";
  append_log_line(cut, chinese);
  // Exactly at the limit, so nothing is cut.
  append_log_line(cut, std::string(2000, 'b'));
  auto lines = cut.tail(3);
  EXPECT_EQ(lines[0].size(), 2000u);
  EXPECT_EQ(lines[1].size(), 1998u);
  EXPECT_EQ(lines[2].size(), 2000u);
}

}  // namespace
}  // namespace quillark
