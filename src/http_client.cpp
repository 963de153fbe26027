// The libcurl HTTP client: one request per thread of its own, proxy and TLS
// settings, error texts.
#include "http_client.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <strings.h>
#include <string_view>

#include <curl/curl.h>

#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mossgrove {

namespace asio = boost::asio;

struct HttpClient::Impl {
  HttpClientOptions options;
  std::mutex mutex;  // one transfer at a time on the client's one handle
  CURL* easy = nullptr;
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

bool global_init_ok() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct Transfer {
  bool stop_after_head = false;
  long status = 0;
  std::string reason;
  bool head_done = false;
  std::string body;
};

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line = trim_line_end(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an informational answer or a redirect came first.
    t.head_done = false;
    t.status = 0;
    t.reason.clear();
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      auto rest = line.substr(first + 1);
      auto second = rest.find(' ');
      std::string_view code = rest.substr(0, second);
      t.status = std::strtol(std::string(code).c_str(), nullptr, 10);
      if (second != std::string_view::npos) t.reason = std::string(rest.substr(second + 1));
    }
  } else if (line.empty() && t.status >= 200) {
    t.head_done = true;
    // Returning short ends the transfer; the head is all the caller wanted.
    if (t.stop_after_head) return 0;
  }
  return n;
}

// Called by libcurl at least once a second: a non-zero answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t.stop_after_head) return 0;
  t.body.append(data, n);
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

bool has_header(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

// libcurl sends header lines as given, so a line break in a value (an API key
// pasted with one) would smuggle extra headers into the request.
bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// `cancelled` ends the transfer once set.
Result<HttpResponse> perform(HttpClient::Impl& impl, const HttpRequest& request, const std::atomic<bool>* cancelled) {
  for (const auto& [name, value] : request.headers) {
    if (!valid_header(name, value)) return fail("invalid HTTP header value for " + name);
  }
  std::lock_guard hold(impl.mutex);
  if (*cancelled) return fail("the request was cancelled");
  CURL* h = impl.easy;
  curl_easy_reset(h);  // keeps the connection cache

  char error_text[CURL_ERROR_SIZE] = {0};
  Transfer transfer;
  const auto& options = impl.options;
  transfer.stop_after_head = options.limit == HttpClientOptions::Limit::UntilHead;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Through a proxy, an https:// request first gets the proxy's answer to
  // CONNECT ("200 Connection established"); only the server's own head counts.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (options.limit != HttpClientOptions::Limit::None) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, cancelled);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // A cancelled name lookup is left to its own thread instead of waited for.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  if (options.no_proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  // The OpenSSL variables point at another trust store (tests, custom CAs);
  // libcurl's built-in bundle path would otherwise win over them.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }

  HeaderList headers;
  bool headers_ok = true;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    headers_ok = headers_ok && headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.body) {
    // No form content type or Expect handshake that the caller did not ask for.
    if (!has_header(request, "Content-Type")) headers_ok = headers_ok && headers.add("Content-Type:");
    if (!has_header(request, "Expect")) headers_ok = headers_ok && headers.add("Expect:");
  }
  if (!headers_ok) return fail("out of memory while building the request headers");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  bool stopped_at_head = transfer.stop_after_head && transfer.head_done && rc == CURLE_WRITE_ERROR;
  if (rc != CURLE_OK && !stopped_at_head) {
    // libcurl's own texts may end with a blank ("… in connection to host:443 ").
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return fail(std::move(text));
  }
  // A connection closed inside the head leaves libcurl content with what came.
  if (!transfer.head_done) return fail("the connection closed before the response headers were complete");

  HttpResponse response;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  response.status = code ? code : transfer.status;
  std::string_view standard = canonical_reason(response.status);
  response.reason = standard.empty() ? transfer.reason : std::string(standard);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace

std::string HttpResponse::status_text() const {
  std::string text = std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text;
}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  if (!global_init_ok()) return fail("failed to initialise libcurl");
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  impl->easy = curl_easy_init();
  if (!impl->easy) return fail("failed to create a libcurl handle");
  return HttpClient(std::move(impl));
}

namespace {

using Done = std::optional<Result<HttpResponse>>;
using DoneHandler = asio::any_completion_handler<void(Done)>;
using Work = asio::executor_work_guard<asio::any_io_executor>;

// One request in flight: its caller, until the answer is handed over or the
// runtime ends.
struct Flight {
  std::atomic<bool> cancelled{false};
  std::optional<DoneHandler> handler;
  std::unique_ptr<Work> work;
};

// What the request threads share with the runtime, and keep when it has gone.
struct Flights {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::shared_ptr<Flight>> running;
};

// The requests of one runtime (an execution context). Its shutdown, which
// comes before the runtime's own queues go, cancels them and waits for their
// threads, so that none ever posts to a runtime that is gone. A thread still
// busy after the wait loses its caller there and ends alone.
class RequestThreads : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  static constexpr std::chrono::seconds kShutdownWait{3};

  explicit RequestThreads(asio::execution_context& context)
      : service(context), flights_(std::make_shared<Flights>()) {}

  void start(const asio::any_io_executor& executor, DoneHandler handler, std::shared_ptr<HttpClient::Impl> impl,
             HttpRequest request) {
    auto flight = std::make_shared<Flight>();
    flight->work = std::make_unique<Work>(executor);
    flight->handler.emplace(std::move(handler));
    {
      std::lock_guard hold(flights_->mutex);
      flights_->running.insert(flight);
    }
    std::thread([flights = flights_, flight, impl = std::move(impl), request = std::move(request)]() mutable {
      Done done(perform(*impl, request, &flight->cancelled));
      std::lock_guard hold(flights->mutex);
      flights->running.erase(flight);
      if (flight->handler) {
        // Under the lock: the runtime cannot go before this post is queued.
        auto executor = flight->work->get_executor();
        asio::post(executor, [handler = std::move(*flight->handler), done = std::move(done)]() mutable {
          std::move(handler)(std::move(done));
        });
        flight->handler.reset();
        flight->work.reset();
      }
      flights->changed.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Flight>> abandoned;
    {
      std::unique_lock hold(flights_->mutex);
      for (const auto& flight : flights_->running) flight->cancelled = true;
      flights_->changed.wait_for(hold, kShutdownWait, [&] { return flights_->running.empty(); });
      abandoned.assign(flights_->running.begin(), flights_->running.end());
    }
    // Their callers go with the runtime; the threads find nobody to answer.
    for (const auto& flight : abandoned) {
      std::optional<DoneHandler> handler;
      std::unique_ptr<Work> work;
      {
        std::lock_guard hold(flights_->mutex);
        handler.swap(flight->handler);
        work.swap(flight->work);
      }
    }
  }

 private:
  std::shared_ptr<Flights> flights_;
};

}  // namespace

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // Each request blocks a thread of its own, started for it: no request ever
  // waits behind another client's, and its time limit runs from the start of
  // its transfer.
  auto initiate = [](auto handler, std::shared_ptr<Impl> impl, HttpRequest request) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    auto& threads = asio::use_service<RequestThreads>(asio::query(executor, asio::execution::context));
    threads.start(executor, DoneHandler(std::move(handler)), std::move(impl), std::move(request));
  };
  // optional: the awaited value must be default-constructible.
  auto done = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Done)>(
      initiate, asio::use_awaitable, impl_, std::move(request));
  co_return std::move(*done);
}

std::string_view canonical_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace mossgrove
