// HTTP client: every request the program makes, over libcurl.
//
// An `HttpClient` holds settings only (time-outs, user agent, redirects, HTTP version). Each call makes
// its own libcurl handle and its own connection and closes both before it returns, so one client may be
// used from any number of threads at once and two calls never share a connection (each download worker
// is its own TCP connection). A client made with `keep_alive` instead keeps the connection of a finished
// call open for its next call (copies of the client share these idle connections); calls that run at
// the same time still each have a connection of their own. An `HttpSession` is the same mechanism cut to
// one kept connection. A call blocks its thread until the exchange ends, and it always ends: at
// the end of the reply, at one of its time-outs or its low-speed limit, or at its cancel flag. The flag,
// the head time-out and the low-speed limit are checked from libcurl's progress callback and between
// waits at least every `poll_interval`, also while connecting and while waiting for the reply's head or
// the next piece of its body.
//
// Certificates are always verified. Only http and https are spoken, also after a redirect. Proxies come
// from the environment as libcurl reads them: `http_proxy` (lower case only), `https_proxy` or
// `HTTPS_PROXY`, `all_proxy` or `ALL_PROXY`; `no_proxy` or `NO_PROXY` lists the hosts that go direct,
// separated by commas: a name also matches its subdomains, an IP address or CIDR range matches
// addresses, and "*" turns proxies off.
//
// Nothing is logged. A bearer token travels only in the Authorization header, and libcurl leaves it out
// once a redirect leads to another host or port. Errors are values: a kind for the caller to decide on
// and an English text for it to quote. Nothing here throws.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "util/cancel.h"
#include "util/result.h"

namespace quillark {

enum class HttpVersion {
  Auto,    // libcurl's choice: HTTP/2 over TLS when the server offers it, else HTTP/1.1
  Http11,  // always HTTP/1.1, so a transfer never shares its connection with another
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{15000};  // connection set-up only; 0 = libcurl's 300 s
  std::chrono::milliseconds total_timeout{0};        // the whole exchange, body included; 0 = none
  std::string user_agent = "Quillark/0.1";
  bool follow_redirects = true;
  long max_redirects = 10;
  // Follow a redirect only to the same scheme, host and port; a redirect elsewhere ends the call with
  // `ForeignRedirect`. Custom headers (tokens) then never travel to another site.
  bool same_origin_redirects = false;
  // Keep finished calls' connections open for later calls of this client (see above).
  bool keep_alive = false;
  HttpVersion version = HttpVersion::Auto;
  // How often a waiting call looks at its cancel flag, head time-out and low-speed limit.
  std::chrono::milliseconds poll_interval{100};
  // Bytes libcurl reads from the socket at a time, so the size of a body piece (CURLOPT_BUFFERSIZE,
  // 1024..10 MiB); 0 = libcurl's default of 16 KiB. Bulk downloads use more to write in larger pieces.
  std::size_t receive_buffer = 0;
  // Asks for compressed bodies (every encoding libcurl can decode) and hands on the decoded bytes;
  // `max_body` then counts decoded bytes.
  bool accept_compressed = false;
  // The certificates to trust (a PEM file) in place of the system's store; empty: the system's. The
  // check itself always stays on.
  std::string ca_file;
  // False: no proxy at all, neither configured nor from the environment (requests to the program's
  // own local servers).
  bool use_proxy = true;
};

enum class HttpMethod { Get, Head, Post };

// A streamed request body: fills the buffer and answers how many bytes it wrote, 0 at the end, or an
// error text to abort the request.
using HttpBodyReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// The body of the final reply must keep at least `bytes_per_second` on average over every `window`,
// counted from the end of the head. With 1 byte per second it means: no piece for `window` ends the
// transfer. Off while `bytes_per_second` is 0.
struct HttpLowSpeed {
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order. Names must be header tokens and values free of CR, LF and NUL. A header that
  // libcurl writes itself ("User-Agent", "Range", "Content-Type") is replaced by one given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bearer_token;  // non-empty: "Authorization: Bearer <token>"
  // Replaces the client's total time-out for this request (0 = none).
  std::optional<std::chrono::milliseconds> timeout;
  // Longest wait from the start until the head of the final reply (after redirects) is complete.
  std::optional<std::chrono::milliseconds> head_timeout;
  HttpLowSpeed low_speed;
  // Longest wait for each piece of the final reply's body, the first included: counted from the end of
  // the head and afresh after every piece; when it passes the call ends with `Stalled`. None: no limit.
  // Unlike `low_speed` a slow but steady trickle of small pieces never trips it.
  std::optional<std::chrono::milliseconds> piece_timeout;
  // POST only: the body, or when `body_reader` is set the body read from it, `body_size` bytes long
  // (unknown size: sent in chunks).
  std::string body;
  HttpBodyReader body_reader;
  std::optional<std::uint64_t> body_size;
  // Connect to this IPv4 or IPv6 address instead of resolving the URL's host; the request still names
  // the host (Host header, TLS name). Applies to the URL's host and port only.
  std::string pinned_address;
  // Set from any thread to end the call with `Cancelled`; a body piece that arrives after it is set is
  // not delivered.
  std::shared_ptr<const Cancellation> cancel;
  std::uint64_t max_body = 0;  // `fetch` only: longest body kept in memory; 0 = no limit
  // Where the request may go. `allow_address` sees every address libcurl is about to open a socket
  // to (the server's, or the proxy's), after name resolution, so a host name that resolves to a
  // refused address is refused too; `allow_url` sees the URL of every hop before its request goes out.
  // A refusal ends the call with `AddressRefused` and the refused address or host as its text (an
  // address that is refused while another of the same host is accepted only counts when no
  // connection comes about). Unset: everything is allowed.
  std::function<bool(const struct sockaddr* address)> allow_address;
  std::function<std::optional<std::string>(const std::string& url)> refuse_url;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// One reply of a redirect chain.
struct HttpHop {
  long status = 0;
  std::vector<HttpHeader> headers;  // in the order received

  // The first value of the header `name`, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  long status = 0;
  std::string url;            // the final URL, after redirects
  std::vector<HttpHop> hops;  // every reply of the chain in order; the last is the final reply
  std::string body;           // `fetch` only

  // A header of the final reply, as `HttpHop::header`.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidRequest,    // the request cannot be made: URL, header, token or pinned address
  ConnectFailed,     // the host name did not resolve or the connection was refused
  ConnectTimeout,    // a time-out struck before the connection was ready (TCP, TLS)
  Timeout,           // the total (or per-request) time-out struck after the request went out
  HeadTimeout,       // the final reply's head did not arrive within the head time-out
  Stalled,           // the body fell below the low-speed limit
  Tls,               // TLS handshake or certificate check failed
  TooManyRedirects,  // more than `max_redirects`
  ForeignRedirect,   // a redirect to another origin under `same_origin_redirects`
  BodyTooLarge,      // the body passed `max_body`
  AddressRefused,    // `allow_address` or `refuse_url` turned the destination down
  WriteAborted,      // the body sink refused the head or a piece
  ReadAborted,       // the request body reader failed
  Cancelled,         // the cancel flag was set
  Transfer,          // the exchange broke after it started (connection dropped, malformed reply)
  Internal,          // libcurl could not be set up
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Internal;
  std::string text;
};

template <class T>
using HttpResult = tl::expected<T, HttpError>;

// Receives the final reply as it arrives. Both run on the calling thread, inside the call.
struct HttpBodySink {
  // Once, with status, final URL and every hop's headers, before any body byte; false stops the call.
  std::function<bool(const HttpResponse& head)> on_head;
  // Each piece of the final reply's body, in order; false stops the call.
  std::function<bool(std::string_view piece)> on_body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Makes the request and keeps the whole final body in `body`. Any status is a reply, not an error.
  HttpResult<HttpResponse> fetch(const HttpRequest& request) const;

  // Makes the request and hands the final body to `sink` piece by piece; `body` stays empty.
  HttpResult<HttpResponse> stream(const HttpRequest& request, const HttpBodySink& sink) const;

  struct Pool;  // idle connections; an implementation detail of http.cpp

 private:
  friend class HttpSession;
  HttpClient(HttpClientOptions options, std::shared_ptr<Pool> pool);

  HttpClientOptions options_;
  std::shared_ptr<Pool> pool_;  // idle connections: with `keep_alive`, or a session's one
};

// ---- URLs and statuses ----

// `reference` resolved against the absolute URL `base` (a path beginning with "/" keeps scheme, host
// and port; a bare path replaces the last segment; an absolute URL stands for itself). The error is the
// URL parser's text.
Result<std::string> resolve_url(const std::string& base, const std::string& reference);

// True when both absolute URLs have the same scheme, host and port (default ports filled in).
bool same_origin(const std::string& a, const std::string& b);

// `url` with the password of its user-info replaced by "***", for messages; unchanged when it has none
// or cannot be parsed.
std::string redact_url_password(const std::string& url);

// "404 Not Found": the status, a blank and its standard reason phrase, or "<unknown status code>" for
// a code that has none.
std::string http_status_text(long status);

// A client that keeps its connection between calls (HTTP keep-alive): a request to the host and port
// of the previous one reuses that connection while the server keeps it open, instead of opening a new
// one (and, over TLS, shaking hands again). A call whose reply is refused or cut short by its reader
// closes it. Otherwise it answers exactly as `HttpClient`. One thread at a time: a download worker owns
// one for the chunks it fetches one after another.
class HttpSession {
 public:
  // `client`'s settings with a pool of its own that keeps one connection.
  explicit HttpSession(const HttpClient& client);
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  HttpResult<HttpResponse> fetch(const HttpRequest& request);
  HttpResult<HttpResponse> stream(const HttpRequest& request, const HttpBodySink& sink);

 private:
  HttpClient client_;
};

// The value of a "Range" header: "bytes=<first>-" or "bytes=<first>-<last>" (last inclusive).
std::string byte_range(std::uint64_t first, std::optional<std::uint64_t> last = std::nullopt);

// `text` for a URL, byte by byte (libcurl's escaping): ASCII letters, digits, "-", ".", "_" and "~"
// stay; every other byte, "/" included, becomes "%" and two upper-case hexadecimal digits.
std::string url_escape(std::string_view text);

}  // namespace quillark
