/*
 * Runs each blocking request on a fresh libcurl easy handle and turns the outcome into a Response
 * or an HttpError. get and post only fill in a Request; send sets the options, performs the
 * transfer and then decides what to return. Meanwhile libcurl's callbacks record headers, body and
 * progress flags in a Transfer on send's stack. The handles are short-lived, so what outlasts a
 * request, such as open connections, sits in a share object held jointly by the copies of a
 * Client. A process-wide flag stops running and later requests.
 */
#include "orvalin/platform/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace orvalin::platform::http {

std::string HttpError::text() const {
  std::string out = error_text(code);
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

namespace {

// Works on ASCII letters alone and ignores the locale: 'A' (65) becomes 'a' (97), and bytes above
// 127 pass through unchanged.
char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The sizes must be compared first, because std::equal is given no end for b and would read past a
// shorter one.
bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Line ends are stripped only at the back, where libcurl delivers them. The result is a view into
// the caller's bytes, so it must not outlive them.
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Sorts libcurl's codes by the stage that failed. Codes not listed become Transfer, among them the
// write error and the abort that the callbacks below cause by their return values.
HttpErrorCode classify(CURLcode code) noexcept {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
      return HttpErrorCode::Setup;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorCode::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorCode::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorCode::Tls;
    default:
      return HttpErrorCode::Transfer;
  }
}

// Initialises libcurl once per process, whichever thread comes first. call_once makes the result
// visible to the other callers, and a failure is remembered, not retried.
bool global_init() noexcept {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// Goes from false to true once and is not reset. It guards no other data, so the relaxed load in
// on_progress is enough.
std::atomic<bool> ending{false};

// Called by libcurl about once a second even while nothing arrives (a long poll).
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer.
  return ending.load(std::memory_order_relaxed) ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// What the callbacks learn during one request. It is written only while curl_easy_perform runs, on
// the calling thread, so it needs no lock.
struct Transfer {
  Response response;
  std::size_t max_body = 0;
  bool body_over_cap = false;
  // The blank line that ends a final (non-1xx) header block has been seen.
  bool headers_done = false;
  // The block being read belongs to a 1xx answer, so its closing blank line does not set
  // headers_done.
  bool in_interim = false;
  // A request went out on a connection. libcurl tries once more on a new connection when a
  // kept one dies before any answer, so a connect failure after this does not mean the
  // server never saw the request.
  bool request_sent = false;
};

// libcurl calls this once a connection is ready and just before the request goes out on it, so the
// flag stays false when connecting itself fails.
int on_request(void* user, char*, char*, int, int) noexcept {
  static_cast<Transfer*>(user)->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A body of exactly max_body bytes is accepted. With a limit of 10 and 8 bytes held, a piece of
  // 2 fits; a piece of 3 ends the transfer and none of it is kept. The flag tells this case apart
  // from a failed append, which also returns 0.
  if (t->response.body.size() + n > t->max_body) {
    t->body_over_cap = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  try {
    t->response.body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// libcurl passes one complete header line per call, line end included. Returning a count other
// than n ends the transfer, and exceptions are caught here because they must not pass through
// libcurl's C code.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: an earlier block was an interim (1xx) answer.
      t->response.headers.clear();
      t->headers_done = false;
      const auto space = line.find(' ');
      // Looks at the first digit after the first space: "HTTP/1.1 103 Early Hints" is interim,
      // "HTTP/2 200" is not.
      t->in_interim =
          space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
      return n;
    }
    const std::string_view content = trim(line);
    if (content.empty()) {
      if (!t->in_interim) t->headers_done = true;
      return n;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return n;
    t->response.headers.push_back(Header{std::string(trim(content.substr(0, colon))),
                                         std::string(trim(content.substr(colon + 1)))});
  } catch (...) {
    return 0;
  }
  return n;
}

}  // namespace

// libcurl's share object with its connection cache, TLS sessions and name look-ups; each
// kind of data has its own lock, since requests of several threads use it at once.
struct detail::ConnectionCache {
  // Null when libcurl could not create or configure the share; the Client constructor then drops
  // the whole cache.
  CURLSH* share = nullptr;
  // Indexed by libcurl's curl_lock_data value, hence one slot for each value below
  // CURL_LOCK_DATA_LAST.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ConnectionCache() {
    share = curl_share_init();
    if (share == nullptr) return;
    const bool ok =
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionCache::lock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::unlock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    // A share with only some options set, for instance without its lock callbacks, must not be
    // used by several threads, so it is all or nothing.
    if (!ok) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  ~ConnectionCache() {
    // Every request's handle is gone by now, so the share is not in use.
    if (share != nullptr) curl_share_cleanup(share);
  }
  // The share holds this object's address as callback data, so the object must stay where it was
  // built.
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // The access kind is ignored: shared reads take the same exclusive lock as writes, which costs
  // some waiting but needs only a plain mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<ConnectionCache*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<ConnectionCache*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// Does not report failure. If libcurl cannot be initialised, the client is still built and each
// send returns a Setup error.
Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!global_init()) return;
  try {
    auto connections = std::make_shared<detail::ConnectionCache>();
    if (connections->share != nullptr) connections_ = std::move(connections);
  } catch (...) {
    // Without a cache every request connects on its own, as a fresh client would.
  }
}

// With duplicate names the first one wins. The view points into this response's headers, so it is
// valid only while they exist unchanged.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Nothing thrown leaves this function: an exception becomes a Setup error. Each call has its own
// handle and Transfer, and threads meet only in the shared cache, which has locks.
Result<Response, HttpError> Client::send(const Request& request) const noexcept {
  try {
    if (ending.load()) return Err(HttpError{HttpErrorCode::Transfer, "the program is ending"});
    if (!global_init()) return Err(HttpError{HttpErrorCode::Setup, "libcurl did not initialise"});
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Err(HttpError{HttpErrorCode::Setup, "no libcurl handle"});
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, SlistDeleter> list;
    // curl_slist_append returns the head of the list, usually the pointer already owned, so
    // ownership is released before the reset; resetting directly would free the list just
    // extended. On failure it returns null and leaves the old list intact, still owned here.
    auto add_header = [&list](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next == nullptr) return false;
      list.release();
      list.reset(next);
      return true;
    };
    for (const Header& header : request.headers) {
      // A header line is one line: a CR or LF in it would smuggle a second header.
      if (header.name.empty() || header.name.find_first_of("\r\n:") != std::string::npos ||
          header.value.find_first_of("\r\n") != std::string::npos)
        return Err(HttpError{HttpErrorCode::Setup, "invalid header " + header.name});
      if (!add_header(header.name + ": " + header.value))
        return Err(HttpError{HttpErrorCode::Setup, "out of memory"});
    }

    // Handed to the callbacks by address, so it has to stay in place until the transfer is over.
    Transfer transfer;
    transfer.max_body = options_.max_body_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};

    long low_speed_time = static_cast<long>(options_.low_speed_time.count());
    long total_ms = 0;
    // The total is at least 1 ms, because libcurl reads 0 as no limit. The low-speed time is
    // rounded up to whole seconds and only ever raised: 45500 ms gives 46 s in place of the
    // default 30, while 5000 ms gives 5 and leaves 30.
    if (request.timeout) {
      total_ms = std::max<long>(1, static_cast<long>(request.timeout->count()));
      low_speed_time = std::max<long>(low_speed_time, (total_ms + 999) / 1000);
    }

    // Gathers the results of all the option calls, so that one check before the transfer covers
    // them. A single refusal is enough to stop the request, since running without, say, the TLS
    // checks or a time limit would break the client's promises.
    bool set_ok = true;
    auto set = [&set_ok](CURLcode c) { set_ok = set_ok && c == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf));
    set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (!options_.test_ca_file.empty())
      set(curl_easy_setopt(h, CURLOPT_CAINFO, options_.test_ca_file.c_str()));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout.count())));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_limit));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, low_speed_time));
    if (total_ms > 0) set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms));
    set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_request));
    set(curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(options_.max_idle_reuse.count())));
    // Without a cache the handle keeps its connection to itself and closes it when it is
    // destroyed.
    if (connections_) set(curl_easy_setopt(h, CURLOPT_SHARE, connections_->share));
    // A header name with a colon and no value tells libcurl to leave that header out. The body is
    // not copied by libcurl, so request must stay alive until the transfer ends; its length is
    // given explicitly, so it may contain zero bytes.
    if (request.method == Method::Post) {
      // libcurl would otherwise wait for a "100 Continue" before sending a large body.
      if (!add_header("Expect:")) return Err(HttpError{HttpErrorCode::Setup, "out of memory"});
      set(curl_easy_setopt(h, CURLOPT_POST, 1L));
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()));
      set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size())));
    } else {
      set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    }
    // Comes after the method branch because that may add the first entry to the list.
    if (list) set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()));
    if (!set_ok) return Err(HttpError{HttpErrorCode::Setup, "libcurl refused an option"});

    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    // The status stays 0 when no answer arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;

    if (code == CURLE_OK) return std::move(transfer.response);

    HttpError error;
    // Checked before the libcurl code, which for an oversized body is only a write error and would
    // be classified as Transfer.
    if (transfer.body_over_cap) {
      error = HttpError{HttpErrorCode::BodyTooLarge,
                        "more than " + std::to_string(options_.max_body_bytes) + " bytes"};
    } else {
      error.code = classify(code);
      // Keeps Connect for requests that did not go out, so a caller may read it as "the server has
      // not seen this". After a kept connection died and the second attempt could not connect,
      // that is no longer certain.
      if (transfer.request_sent && error.code == HttpErrorCode::Connect)
        error.code = HttpErrorCode::Transfer;
      // errbuf usually has the more specific message, but libcurl does not fill it for every
      // failure; the general text for the code then stands in.
      error.detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    }
    // Once a final header block is complete, the caller gets the status and headers together with
    // the error. A connection lost halfway through a 200 body is thus a Response with body_error
    // set, while one lost during the headers is an Err.
    if (transfer.headers_done && status >= 200) {
      transfer.response.body_error = std::move(error);
      return std::move(transfer.response);
    }
    return Err(std::move(error));
  } catch (...) {
    return Err(HttpError{HttpErrorCode::Setup, "out of memory"});
  }
}

// Without a timeout only the connect and low-speed limits apply, so a slow but steady answer may
// take as long as it needs.
Result<Response, HttpError> Client::get(
    std::string url, std::vector<Header> headers,
    std::optional<std::chrono::milliseconds> timeout) const noexcept {
  Request request;
  request.method = Method::Get;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = timeout;
  return send(request);
}

// Takes no overall timeout; a caller that needs one for a POST fills in a Request and calls send.
Result<Response, HttpError> Client::post(std::string url, std::vector<Header> headers,
                                         std::string body) const noexcept {
  Request request;
  request.method = Method::Post;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return send(request);
}

// Only sets the flag and returns at once, without waiting. Running transfers notice it at their
// next progress call, new ones at the top of send.
void end_all_requests() noexcept {
  ending.store(true);
}

}  // namespace orvalin::platform::http
