#include "util/http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>
#include <new>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/bounded_body.h"

namespace quillark {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, once, on first use. It is never torn down: threads may still be in a
// transfer while static destructors run at exit.
bool curl_ready() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code == CURLE_OK;
}

tl::unexpected<HttpError> fail(HttpErrorKind kind, std::string text) {
  return tl::unexpected<HttpError>(HttpError{kind, std::move(text)});
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// A header name is an RFC 9110 token.
bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
  });
}

// A value that could end the header line early would let its text add headers of its own.
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool append(SList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;  // the list is unchanged
  list.release();
  list.reset(next);
  return true;
}

// "host:port:address:port" for CURLOPT_CONNECT_TO, with host and port as libcurl reads them from `url`.
HttpResult<std::string> connect_to_entry(const std::string& url, const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  std::string target;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    target = address;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    target = "[" + address + "]";
  } else {
    return fail(HttpErrorKind::InvalidRequest, fmt::format("the pinned address \"{}\" is not an IP address", address));
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return fail(HttpErrorKind::Internal, "out of memory");
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host);
    return fail(HttpErrorKind::InvalidRequest, "the URL is malformed or has no host");
  }
  std::string entry = fmt::format("{}:{}:{}:{}", host, port, target, port);
  curl_free(host);
  curl_free(port);
  return entry;
}

// One call in progress: the request, what has arrived so far, and why we stopped it, if we did.
struct Transfer {
  const HttpRequest& request;
  const HttpBodySink* sink;  // null: keep the body in `response.body`
  bool follow = true;
  bool same_origin_only = false;
  CURL* easy = nullptr;
  Clock::time_point start = Clock::now();

  HttpResponse response;
  std::optional<HttpError> stop;
  bool connected = false;  // the current hop's connection is ready (TCP and TLS) and its request went out
  bool in_head = false;    // between a status line and the blank line after its headers
  bool head_done = false;  // the final reply's head is complete
  std::uint64_t body_bytes = 0;
  Clock::time_point speed_mark{};  // low-speed window: its start and the body bytes then
  Clock::time_point last_piece{};  // end of the head, then the arrival of the latest body piece
  std::uint64_t speed_mark_bytes = 0;
  std::optional<std::string> refused_address;  // the last address `allow_address` turned down

  bool cancelled() const { return request.cancel && request.cancel->cancelled(); }
  bool check(Clock::time_point now);
  bool finish_head();
};

// Whether the call must end now: cancelled, head time-out passed, or the body too slow. Records why.
bool Transfer::check(Clock::time_point now) {
  if (stop) return true;
  if (cancelled()) {
    stop = HttpError{HttpErrorKind::Cancelled, "the request was cancelled"};
    return true;
  }
  if (!head_done && request.head_timeout && now - start >= *request.head_timeout) {
    stop = HttpError{HttpErrorKind::HeadTimeout, fmt::format("no reply within {} ms", request.head_timeout->count())};
    return true;
  }
  if (head_done && request.piece_timeout && now - last_piece >= *request.piece_timeout) {
    stop = HttpError{HttpErrorKind::Stalled, fmt::format("no data for {} ms", request.piece_timeout->count())};
    return true;
  }
  const HttpLowSpeed& low = request.low_speed;
  if (head_done && low.bytes_per_second > 0 && low.window.count() > 0) {
    const auto window_ms = static_cast<std::uint64_t>(low.window.count());
    const std::uint64_t needed = std::max<std::uint64_t>(
        1, low.bytes_per_second / 1000 * window_ms + low.bytes_per_second % 1000 * window_ms / 1000);
    if (body_bytes - speed_mark_bytes >= needed) {
      speed_mark = now;
      speed_mark_bytes = body_bytes;
    } else if (now - speed_mark >= low.window) {
      stop = HttpError{HttpErrorKind::Stalled,
                       fmt::format("the transfer stalled: fewer than {} bytes in {} ms", needed, window_ms)};
      return true;
    }
  }
  return false;
}

// A head block ended. A 1xx reply is dropped; a redirect that libcurl will follow stays as a hop; any
// other reply is the final one, whose head goes to the sink. False stops the transfer.
bool Transfer::finish_head() {
  HttpHop& hop = response.hops.back();
  if (hop.status >= 100 && hop.status < 200) {
    response.hops.pop_back();
    return true;
  }
  if (follow && hop.status >= 300 && hop.status < 400) {
    std::optional<std::string> location = hop.header("Location");
    if (location && !location->empty()) {
      if (same_origin_only) {
        char* here = nullptr;
        std::string current = request.url;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &here) == CURLE_OK && here != nullptr) current = here;
        Result<std::string> target = resolve_url(current, *location);
        if (!target || !same_origin(current, *target)) {
          stop =
              HttpError{HttpErrorKind::ForeignRedirect, fmt::format("a redirect to another site was refused: {}",
                                                                    redact_url_password(target ? *target : *location))};
          return false;
        }
      }
      connected = false;  // the next hop may need a connection of its own
      return true;
    }
  }
  head_done = true;
  response.status = hop.status;
  speed_mark = Clock::now();
  last_piece = speed_mark;
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) response.url = url;
  if (sink != nullptr && sink->on_head && !sink->on_head(response)) {
    stop = HttpError{HttpErrorKind::WriteAborted, "the reply was refused by its reader"};
    return false;
  }
  return true;
}

// Callbacks run inside libcurl's C frames: no exception may leave them.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  try {
    std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
      HttpHop hop;
      const size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), hop.status);
      }
      t.response.hops.push_back(std::move(hop));
      t.in_head = true;
      return total;
    }
    if (!t.in_head) return total;  // trailers after the body
    if (trim_ows(line).empty()) {
      t.in_head = false;
      return t.finish_head() ? total : 0;
    }
    auto& headers = t.response.hops.back().headers;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {  // folded continuation
      headers.back().value += ' ';
      headers.back().value += trim_ows(line);
      return total;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    return total;
  } catch (...) {
    t.stop = HttpError{HttpErrorKind::Internal, exception_text(std::current_exception())};
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (!t.head_done) return total;  // the body of a redirect
  if (t.cancelled()) {
    t.stop = HttpError{HttpErrorKind::Cancelled, "the request was cancelled"};
    return 0;
  }
  try {
    t.body_bytes += total;
    t.last_piece = Clock::now();
    std::string_view piece(data, total);
    if (t.sink != nullptr) {
      if (t.sink->on_body && !t.sink->on_body(piece)) {
        t.stop = HttpError{HttpErrorKind::WriteAborted, "the reply body was refused by its reader"};
        return 0;
      }
      return total;
    }
    if (!append_within(t.response.body, piece, t.request.max_body)) {
      t.stop = HttpError{HttpErrorKind::BodyTooLarge,
                         fmt::format("the reply body is larger than {} bytes", t.request.max_body)};
      return 0;
    }
    return total;
  } catch (...) {
    t.stop = HttpError{HttpErrorKind::WriteAborted, exception_text(std::current_exception())};
    return 0;
  }
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t room = size * count;
  try {
    Result<std::size_t> n = t.request.body_reader(std::span<char>(buffer, room));
    if (!n) {
      t.stop = HttpError{HttpErrorKind::ReadAborted, n.error()};
      return CURL_READFUNC_ABORT;
    }
    if (*n > room) {
      t.stop = HttpError{HttpErrorKind::ReadAborted, "the request body reader overran its buffer"};
      return CURL_READFUNC_ABORT;
    }
    return *n;
  } catch (...) {
    t.stop = HttpError{HttpErrorKind::ReadAborted, exception_text(std::current_exception())};
    return CURL_READFUNC_ABORT;
  }
}

int on_request_ready(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  if (t.request.refuse_url) {
    try {
      char* url = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
      if (auto refused = t.request.refuse_url(url != nullptr ? url : "")) {
        t.stop = HttpError{HttpErrorKind::AddressRefused, std::move(*refused)};
        return CURL_PREREQFUNC_ABORT;
      }
    } catch (...) {
      t.stop = HttpError{HttpErrorKind::Internal, exception_text(std::current_exception())};
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

// The numeric form of a socket address, for the refusal text.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (t.request.allow_address && !t.request.allow_address(&address->addr)) {
      t.refused_address = address_text(&address->addr);
      return CURL_SOCKET_BAD;
    }
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.check(Clock::now()) ? 1 : 0;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::ConnectFailed;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::TooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return HttpErrorKind::Internal;
    default:
      return HttpErrorKind::Transfer;
  }
}

struct MultiDone {
  bool done = false;
  CURLcode code = CURLE_OK;
};

// Runs the easy handle on a multi handle (a private one, or one taken from a pool, whose connection
// cache then keeps the connection for the next call), waking at least every `poll` to check the call's
// own limits, so a cancel is seen even while libcurl waits on a silent socket.
HttpResult<MultiDone> drive(CURLM* multi_handle, CURL* easy, Transfer& t, std::chrono::milliseconds poll) {
  CURLM* const multi = multi_handle;
  if (multi == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return fail(HttpErrorKind::Internal, "libcurl could not start the transfer");
  }
  const int poll_ms = static_cast<int>(std::clamp<std::int64_t>(poll.count(), 1, 60000));
  MultiDone result;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK || running == 0 || t.check(Clock::now())) break;
    mc = curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
    if (mc != CURLM_OK) break;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      result.done = true;
      result.code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, easy);
  if (!result.done && !t.stop && mc != CURLM_OK) {
    return fail(HttpErrorKind::Internal, curl_multi_strerror(mc));
  }
  return result;
}

// The request's header lines for CURLOPT_HTTPHEADER, checked so that no value can start a line.
HttpResult<SList> header_lines(const HttpRequest& request) {
  SList lines(nullptr, curl_slist_free_all);
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      return fail(HttpErrorKind::InvalidRequest, fmt::format("the header \"{}\" cannot be sent", name));
    }
    has_expect = has_expect || iequals(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    if (!append(lines, value.empty() ? name + ";" : name + ": " + value)) {
      return fail(HttpErrorKind::Internal, "out of memory");
    }
  }
  // libcurl asks for "100 Continue" before large or chunked bodies and waits a second when the server
  // does not answer it; our bodies go at once.
  if (request.method == HttpMethod::Post && !has_expect && !append(lines, "Expect:")) {
    return fail(HttpErrorKind::Internal, "out of memory");
  }
  if (!valid_header_value(request.bearer_token)) {
    return fail(HttpErrorKind::InvalidRequest, "the bearer token cannot be sent in a header");
  }
  return lines;
}

// The CURLOPT_CONNECT_TO list: empty, or the one entry of the pinned address.
HttpResult<SList> pin_lines(const HttpRequest& request) {
  SList lines(nullptr, curl_slist_free_all);
  if (request.pinned_address.empty()) return lines;
  HttpResult<std::string> entry = connect_to_entry(request.url, request.pinned_address);
  if (!entry) return tl::unexpected(entry.error());
  if (!append(lines, *entry)) return fail(HttpErrorKind::Internal, "out of memory");
  return lines;
}

// Sets every option of the exchange on `easy`; false when libcurl refuses one. The lists, the error
// buffer and `t` must outlive the transfer.
bool configure(CURL* easy, const HttpClientOptions& options, const HttpRequest& request, Transfer& t,
               curl_slist* headers, curl_slist* pins, char* error_text) {
  const std::chrono::milliseconds total = request.timeout.value_or(options.total_timeout);
  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (!options.use_proxy) set(CURLOPT_PROXY, "");
  set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, options.max_redirects);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.version == HttpVersion::Http11) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options.accept_compressed) set(CURLOPT_ACCEPT_ENCODING, "");
  if (options.receive_buffer != 0) set(CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer));
  if (headers != nullptr) set(CURLOPT_HTTPHEADER, headers);
  if (pins != nullptr) set(CURLOPT_CONNECT_TO, pins);
  if (!request.bearer_token.empty()) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    set(CURLOPT_XOAUTH2_BEARER, request.bearer_token.c_str());
  }
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PREREQFUNCTION, on_request_ready);
  set(CURLOPT_PREREQDATA, &t);
  if (request.allow_address) {
    set(CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, &t);
  }
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  switch (request.method) {
    case HttpMethod::Get:
      break;
    case HttpMethod::Head:
      set(CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Post:
      set(CURLOPT_POST, 1L);
      if (request.body_reader) {
        set(CURLOPT_READFUNCTION, on_read);
        set(CURLOPT_READDATA, &t);
        set(CURLOPT_POSTFIELDSIZE_LARGE,
            request.body_size ? static_cast<curl_off_t>(*request.body_size) : static_cast<curl_off_t>(-1));
      } else {
        set(CURLOPT_POSTFIELDS, request.body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
      break;
  }
  return ok;
}

// The error of a transfer that libcurl ended with `code` and we did not stop ourselves.
HttpError failure(CURLcode code, const char* error_text, const Transfer& t) {
  std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // Both limits end in the same code; what tells them apart is whether the connection was ready.
    return {t.connected ? HttpErrorKind::Timeout : HttpErrorKind::ConnectTimeout, std::move(text)};
  }
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    // Before any reply it is the caller's URL; after one, a redirect named a URL we do not follow.
    return {t.response.hops.empty() ? HttpErrorKind::InvalidRequest : HttpErrorKind::Transfer, std::move(text)};
  }
  return {kind_of(code), std::move(text)};
}

// A multi handle owns the connection cache: a kept one keeps its connections open for the next call.
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// Idle handles a kept-alive client holds at most: about one per download worker.
constexpr std::size_t kMaxIdleConnections = 16;

}  // namespace

// Idle multi handles, each with the connections its last call left open. A call takes one (or a new
// one) and gives it back when it ends, so calls at the same time never share a connection.
struct HttpClient::Pool {
  // `max_idle` handles are kept at most; `max_connects` caps each handle's open connections (0:
  // libcurl's default).
  Pool(std::size_t max_idle, long max_connects) : max_idle(max_idle), max_connects(max_connects) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }

  Multi take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return Multi(m, curl_multi_cleanup);
      }
    }
    Multi m(curl_multi_init(), curl_multi_cleanup);
    if (m && max_connects > 0) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, max_connects);
    return m;
  }
  void give_back(Multi m) {
    if (!m) return;
    std::lock_guard lock(mu);
    if (idle.size() < max_idle) idle.push_back(m.release());
  }

  const std::size_t max_idle;
  const long max_connects;
  std::mutex mu;
  std::vector<CURLM*> idle;
};

namespace {

HttpResult<HttpResponse> perform(const HttpClientOptions& options, const HttpRequest& request, const HttpBodySink* sink,
                                 HttpClient::Pool* pool) {
  if (!curl_ready()) return fail(HttpErrorKind::Internal, "libcurl could not be initialised");
  HttpResult<SList> headers = header_lines(request);
  if (!headers) return tl::unexpected(headers.error());
  HttpResult<SList> pins = pin_lines(request);
  if (!pins) return tl::unexpected(pins.error());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return fail(HttpErrorKind::Internal, "libcurl could not create a handle");
  CURL* easy = handle.get();
  Transfer t{request, sink};
  t.follow = options.follow_redirects;
  t.same_origin_only = options.same_origin_redirects;
  t.easy = easy;
  char error_text[CURL_ERROR_SIZE] = {};
  if (!configure(easy, options, request, t, headers->get(), pins->get(), error_text)) {
    return fail(HttpErrorKind::Internal, "libcurl refused an option");
  }

  if (t.check(Clock::now())) return tl::unexpected(*t.stop);
  Multi multi = pool != nullptr ? pool->take() : Multi(curl_multi_init(), curl_multi_cleanup);
  HttpResult<MultiDone> done = drive(multi.get(), easy, t, options.poll_interval);
  if (pool != nullptr) pool->give_back(std::move(multi));
  if (!done) return tl::unexpected(done.error());
  if (done->done && done->code == CURLE_OK) {
    if (!t.head_done) {  // a redirect head libcurl did not follow after all: it is the final reply
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = status;
    }
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) t.response.url = url;
    return std::move(t.response);
  }
  if (t.stop) return tl::unexpected(*t.stop);
  if (t.refused_address && done->code == CURLE_COULDNT_CONNECT) {
    return fail(HttpErrorKind::AddressRefused, *t.refused_address);
  }
  return tl::unexpected(failure(done->code, error_text, t));
}

}  // namespace

std::optional<std::string> HttpHop::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  if (hops.empty()) return std::nullopt;
  return hops.back().header(name);
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)),
      pool_(options_.keep_alive ? std::make_shared<Pool>(kMaxIdleConnections, 0) : nullptr) {}

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<Pool> pool)
    : options_(std::move(options)), pool_(std::move(pool)) {}

HttpResult<HttpResponse> HttpClient::fetch(const HttpRequest& request) const {
  try {
    return perform(options_, request, nullptr, pool_.get());
  } catch (...) {
    return fail(HttpErrorKind::Internal, exception_text(std::current_exception()));
  }
}

HttpResult<HttpResponse> HttpClient::stream(const HttpRequest& request, const HttpBodySink& sink) const {
  try {
    return perform(options_, request, &sink, pool_.get());
  } catch (...) {
    return fail(HttpErrorKind::Internal, exception_text(std::current_exception()));
  }
}

namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Result<Url> parse_url(const std::string& text) {
  Url url(curl_url(), curl_url_cleanup);
  if (!url) return Err("out of memory");
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (code != CURLUE_OK) return Err(curl_url_strerror(code));
  return url;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Result<std::string> resolve_url(const std::string& base, const std::string& reference) {
  if (!curl_ready()) return Err("libcurl could not be initialised");
  Result<Url> url = parse_url(base);
  if (!url) return Err(url.error());
  const CURLUcode code = curl_url_set(url->get(), CURLUPART_URL, reference.c_str(), 0);
  if (code != CURLUE_OK) return Err(curl_url_strerror(code));
  std::optional<std::string> out = url_part(url->get(), CURLUPART_URL);
  if (!out) return Err("the URL cannot be written out");
  return *out;
}

bool same_origin(const std::string& a, const std::string& b) {
  if (!curl_ready()) return false;
  Result<Url> x = parse_url(a);
  Result<Url> y = parse_url(b);
  if (!x || !y) return false;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    std::optional<std::string> p = url_part(x->get(), part, flags);
    std::optional<std::string> q = url_part(y->get(), part, flags);
    if (!p || !q) return false;
    if (part == CURLUPART_PORT ? *p != *q : !iequals(*p, *q)) return false;
  }
  return true;
}

std::string redact_url_password(const std::string& url) {
  if (!curl_ready()) return url;
  Result<Url> parsed = parse_url(url);
  if (!parsed || !url_part(parsed->get(), CURLUPART_PASSWORD)) return url;
  if (curl_url_set(parsed->get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return url;
  return url_part(parsed->get(), CURLUPART_URL).value_or(url);
}

std::string http_status_text(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      // clang-format off
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
      // clang-format on
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

// One idle handle holding one connection: a session's calls come one after another, and a second
// connection would be another worker's.
HttpSession::HttpSession(const HttpClient& client)
    : client_(client.options(), std::make_shared<HttpClient::Pool>(1, 1)) {}

HttpResult<HttpResponse> HttpSession::fetch(const HttpRequest& request) { return client_.fetch(request); }

HttpResult<HttpResponse> HttpSession::stream(const HttpRequest& request, const HttpBodySink& sink) {
  return client_.stream(request, sink);
}

std::string byte_range(std::uint64_t first, std::optional<std::uint64_t> last) {
  return last ? fmt::format("bytes={}-{}", first, *last) : fmt::format("bytes={}-", first);
}

std::string url_escape(std::string_view text) {
  std::string out;
  // libcurl takes an int length; a longer text goes in pieces (escaping works byte by byte).
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = text.substr(at, kPiece);
    char* escaped = curl_easy_escape(nullptr, piece.data(), static_cast<int>(piece.size()));
    if (escaped == nullptr) throw std::bad_alloc();
    out += escaped;
    curl_free(escaped);
  }
  return out;
}

}  // namespace quillark
