/*
 * Runs HTTP POST requests through libcurl without tying up a thread. Each `post` builds a Transfer
 * that owns one easy handle on its own multi handle, and curl's socket and timer callbacks become
 * asio waits on the awaiting coroutine's executor. Every readiness event or timeout is handed back
 * to curl through `act`. When curl reports the transfer done, `done_` is cancelled, which wakes
 * `post`; it then stops the transfer and turns curl's result into an HttpResponse or an HttpError.
 * Clients from `HttpClient::build` are shared through one process-wide slot guarded by a shared
 * mutex.
 */
#include "client_lib/http_client.hpp"

#include <curl/curl.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/log.hpp"

namespace vorn::client {

namespace {

// Log target of the warning `build` writes for an ignored proxy.
constexpr std::string_view kLog = "vorn::gateway";

// The process-wide client slot.
struct HttpClientSlot {
  // Readers (`http_client`) take it shared and the writer (`initialize_http_client`) takes it
  // exclusive, so lookups never wait on one another.
  std::shared_mutex lock;
  std::shared_ptr<const HttpClient> client;
};
// Callers get a copy of the shared_ptr, so a client stays alive for requests already holding it
// even after the slot is replaced.
HttpClientSlot HTTP_CLIENT;

bool curl_ready() {
  // A function-local static, so curl_global_init runs once, on the first call, even with
  // concurrent callers. A failed init is remembered and reported on every later `build`; it is
  // never retried.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc == CURLE_OK;
}

}  // namespace

// Parses with curl's URL API. It returns `url` unchanged when no handle can be allocated, when the
// text does not parse, or when it has no password. CURLU_GUESS_SCHEME accepts text without a
// scheme, and CURLU_NON_SUPPORT_SCHEME accepts schemes curl itself cannot fetch.
std::string url_for_display(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return url;
  std::string shown = url;
  char* password = nullptr;
  // Getting the password fails when the URL has none; `shown` then stays the original text.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
    char* text = nullptr;
    // The replacement is set with URL encoding, so the serialised URL carries it in
    // percent-encoded form in place of the password.
    if (curl_url_set(handle, CURLUPART_PASSWORD, "<redacted>", CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      shown = text;
    }
    // curl_free of a null pointer does nothing, so both frees run whether or not the gets
    // succeeded.
    curl_free(text);
  }
  curl_free(password);
  curl_url_cleanup(handle);
  return shown;
}

namespace {

// One request on its own multi handle, driven by waits on an executor that
// runs one handler at a time. Completion is signalled by cancelling `done`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  // `done_` expires at the largest time point, so its wait never ends by expiry. Only a cancel,
  // from `act` or `stop`, ends it.
  explicit Transfer(const asio::any_io_executor& executor)
      : executor_(executor), timer_(executor), done_(executor, asio::steady_timer::time_point::max()) {}

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // `stop` runs first so the easy handle is off the multi handle before either is cleaned up. The
  // header list is freed last because the easy handle refers to it.
  ~Transfer() {
    stop();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
  }

  Result<void, HttpError> setup(const HttpClient& client, const std::string& url,
                                const std::vector<std::string>& headers, const std::string& body) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    // Either handle may have been allocated; the destructor cleans up whichever is non-null.
    if (easy_ == nullptr || multi_ == nullptr) return fail(HttpError{HttpError::Kind::Build, "out of memory"});
    for (const auto& line : headers) headers_ = curl_slist_append(headers_, line.c_str());
    // curl would otherwise add its own for larger bodies.
    headers_ = curl_slist_append(headers_, "Expect:");
    // A null list here means the last append failed.
    if (headers_ == nullptr) return fail(HttpError{HttpError::Kind::Build, "out of memory"});

    // curl writes into this buffer only for some failures. `outcome` uses it only when it is
    // non-empty, so it must start empty.
    error_[0] = '\0';
    bool ok = true;
    // Each option's result is folded into `ok`: every option is still attempted, and any failure
    // gives the one combined error below. POSTFIELDSIZE is set before COPYPOSTFIELDS so curl
    // copies exactly `body.size()` bytes. The copy means `body` need not outlive the call.
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(easy_, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy_, CURLOPT_POST, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())));
    set(curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str()));
    set(curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_));
    set(curl_easy_setopt(easy_, CURLOPT_USERAGENT, client.user_agent().c_str()));
    set(curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    // NoVerifier checks neither the certificate nor the host name, and Platform checks both. Any
    // other value checks the certificate but not the host name.
    const tls::Verification verification = client.verification();
    set(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, verification == tls::Verification::NoVerifier ? 0L : 1L));
    set(curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, verification == tls::Verification::Platform ? 2L : 0L));
    // An empty SSL_CERT_FILE counts as unset. When it is set, CAPATH is cleared so no directory of
    // certificates is consulted besides the file.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      // That file alone, as for the media connection.
      set(curl_easy_setopt(easy_, CURLOPT_CAINFO, file));
      set(curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr));
    }
    // An empty proxy also keeps curl from reading proxies from the environment.
    set(curl_easy_setopt(easy_, CURLOPT_PROXY, client.proxy() ? client.proxy()->c_str() : ""));
    set(curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::chrono::milliseconds(HttpClient::kRequestTimeout).count())));
    set(curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_));
    set(curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
    set(curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
    set(curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this));
    set(curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket) == CURLM_OK ? CURLE_OK
                                                                                         : CURLE_FAILED_INIT);
    set(curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this) == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT);
    set(curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer) == CURLM_OK ? CURLE_OK
                                                                                       : CURLE_FAILED_INIT);
    set(curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this) == CURLM_OK ? CURLE_OK : CURLE_FAILED_INIT);
    // The proxy (empty turns proxies off), NOSIGNAL, FORBID_REUSE and the 30-second overall
    // timeout set above also fall under this check. The message does not say which option failed.
    if (!ok) return fail(HttpError{HttpError::Kind::Build, "unable to set up the request"});
    return {};
  }

  // Adds the request; curl then asks for its first timeout at once.
  Result<void, HttpError> start() {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return fail(HttpError{HttpError::Kind::Build, "unable to start the request"});
    }
    // Lets `stop` remove the handle only when it was added, so a transfer that failed in `setup`
    // or `start` is torn down without calling remove.
    added_ = true;
    return {};
  }

  // Ends the transfer, finished or not: no wait refers to it afterwards.
  void stop() {
    // Set first so the socket and timer callbacks curl makes during curl_multi_remove_handle
    // return at once instead of creating new sockets or waits.
    stopping_ = true;
    for (auto& [fd, socket] : sockets_) {
      // A handler already queued for this socket sees `removed` and does nothing. The handler's
      // own shared_ptr keeps the Socket valid until then.
      socket->removed = true;
      socket->descriptor.release();  // cancels its waits; curl closes the socket
    }
    sockets_.clear();
    if (added_) {
      curl_multi_remove_handle(multi_, easy_);
      added_ = false;
    }
    // Cancelling `done_` also wakes a `post` still waiting, for a stop reached by another path. A
    // second call, from the destructor after `post`, finds nothing left and only cancels again.
    timer_.cancel();
    done_.cancel();
  }

  asio::steady_timer& done() { return done_; }
  bool finished() const { return finished_; }

  // What to do about a failure the library's own text leaves unexplained;
  // "; " and the hint, or nothing.
  static std::string failure_hint(CURLcode result, const std::string& url) {
    switch (result) {
      case CURLE_GOT_NOTHING:
        // A TLS server closes a plain-text request without a word.
        if (url.starts_with("http://")) return "; use https";
        return {};
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        return "; if the server's certificate is issued by a private CA, set SSL_CERT_FILE to that CA's file";
      default: return {};
    }
  }

  // Message precedence: the size limit first, then curl's buffered text, then curl's generic text
  // for the code. A failure after a complete final head (`head_received_`) counts as a body error
  // and names the displayed URL. Earlier failures count as send errors and get the hint.
  Result<HttpResponse, HttpError> outcome(const std::string& url) {
    if (result_ != CURLE_OK) {
      // 1048576 is `kMaxBodySize` (1 << 20). A write callback that refuses data only gives curl a
      // generic write error, so this flag comes first.
      std::string text = too_large_                           ? "response body exceeds 1048576 bytes"
                         : error_[0] != '\0'                  ? std::string(error_)
                                                              : std::string(curl_easy_strerror(result_));
      if (head_received_) {
        return fail(HttpError{HttpError::Kind::Body,
                              "error reading response body from " + url_for_display(url) + ": " + text});
      }
      return fail(HttpError{HttpError::Kind::Send, text + failure_hint(result_, url)});
    }
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // The body is moved out, so a second call would return an empty body.
    return HttpResponse{status, std::move(body_)};
  }

 private:
  // One per descriptor curl asks to watch. The map and each pending wait handler share it, so a
  // handler completing after the entry is erased still refers to live memory.
  struct Socket {
    Socket(const asio::any_io_executor& executor, curl_socket_t native) : descriptor(executor, native), fd(native) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    // `reading` and `writing` mark a wait already started, so `arm` runs at most one read wait and
    // one write wait per socket.
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Example: with 1048000 bytes held, a 1000-byte chunk would make 1049000 > 1048576. The flag
    // is set, and none of the chunk is kept.
    if (self->body_.size() + n > HttpClient::kMaxBodySize) {
      self->too_large_ = true;
      return 0;  // curl fails the transfer
    }
    self->body_.append(data, n);
    return n;
  }

  // curl calls this once per head line: the status line, each header, and the blank line that ends
  // a head.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // Index 9 is the first status digit of "HTTP/1.1 NNN". In "HTTP/1.1 100 Continue" it is '1',
      // so that head is informational, and its closing blank line does not count as the response
      // head.
      self->informational_ = line.size() > 9 && line[9] == '1';
    } else if (line == "\r\n" || line == "\n") {
      // Set at the blank line ending the first non-1xx head. From then on, `outcome` reports
      // failures as body errors.
      if (!self->informational_) self->head_received_ = true;
    }
    return size * count;
  }

  // curl reports the full set of wanted events on each call, so `wanted` is replaced, not merged.
  // A wait already running for a direction no longer wanted is left to complete; `arm` then does
  // not restart it.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Transfer*>(user);
    if (self->stopping_) return 0;
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) {
        it->second->removed = true;
        // `release` hands the descriptor back without closing it and cancels its waits.
        it->second->descriptor.release();  // curl closes it
        self->sockets_.erase(it);
      }
      return 0;
    }
    if (it == self->sockets_.end()) {
      std::shared_ptr<Socket> socket;
      try {
        socket = std::make_shared<Socket>(self->executor_, fd);
      } catch (const std::system_error&) {
        return -1;  // curl fails the transfer
      }
      it = self->sockets_.emplace(fd, std::move(socket)).first;
    }
    it->second->wanted = what;
    self->arm(it->second);
    return 0;
  }

  // -1 means curl wants no timer. Otherwise `expires_after` cancels any earlier wait, whose
  // handler then gets an error and does nothing. Even a 0 ms timeout calls `act` from the
  // executor, not from inside curl's callback. The handler holds a shared_ptr, which requires that
  // the Transfer be owned by one, as `post` makes it.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Transfer*>(user);
    if (self->stopping_) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self = self->shared_from_this()](std::error_code ec) {
      if (!ec && !self->stopping_) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Starts the waits the socket wants and has not started yet.
  void arm(const std::shared_ptr<Socket>& socket) {
    if ((socket->wanted & CURL_POLL_IN) != 0 && !socket->reading) {
      wait(socket, asio::posix::stream_descriptor::wait_read, &Socket::reading, CURL_CSELECT_IN);
    }
    if ((socket->wanted & CURL_POLL_OUT) != 0 && !socket->writing) {
      wait(socket, asio::posix::stream_descriptor::wait_write, &Socket::writing, CURL_CSELECT_OUT);
    }
  }

  // One wait for readiness; tells curl and arms again when it comes.
  void wait(const std::shared_ptr<Socket>& socket, asio::posix::stream_descriptor::wait_type type,
            bool Socket::*waiting, int select) {
    (*socket).*waiting = true;
    socket->descriptor.async_wait(type, [self = shared_from_this(), socket, waiting, select](std::error_code ec) {
      (*socket).*waiting = false;
      // Errors include the cancellation caused by `release` in `stop` or CURL_POLL_REMOVE.
      if (ec || socket->removed || self->stopping_) return;
      self->act(socket->fd, select);
      // `act` may have removed this socket through `on_socket`, or stopped the transfer, hence the
      // second check before arming again.
      if (!socket->removed && !self->stopping_) self->arm(socket);
    });
  }

  // The count of running transfers is not used. Every queued message is read, and only a DONE
  // message for this easy handle records the result. Cancelling `done_` wakes `post`.
  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        result_ = message->data.result;
        finished_ = true;
      }
    }
    if (finished_) done_.cancel();
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;  // curl's timeout
  asio::steady_timer done_;   // cancelled when the transfer has finished
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  // curl needs a buffer of CURL_ERROR_SIZE bytes here; `setup` clears it before the request.
  char error_[CURL_ERROR_SIZE];
  // Keyed by descriptor, as curl names sockets in `on_socket`.
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::string body_;
  bool added_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  bool informational_ = false;
  bool head_received_ = false;
  bool too_large_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

// The proxy is checked only by whether curl's URL parser accepts it, with scheme guessing. A
// rejected proxy is logged with its password hidden and dropped, so requests then go without a
// proxy. Of the TLS configuration, requests read only its verification mode.
Result<std::shared_ptr<const HttpClient>, HttpError> HttpClient::build(const HttpClientSettings& settings,
                                                                        std::string user_agent) {
  if (!curl_ready()) return fail(HttpError{HttpError::Kind::Build, "unable to initialise libcurl"});
  std::optional<std::string> proxy;
  if (settings.proxy) {
    CURLU* handle = curl_url();
    if (handle == nullptr) return fail(HttpError{HttpError::Kind::Build, "out of memory"});
    const CURLUcode rc = curl_url_set(handle, CURLUPART_URL, settings.proxy->c_str(), CURLU_GUESS_SCHEME);
    curl_url_cleanup(handle);
    if (rc == CURLUE_OK) {
      proxy = settings.proxy;
    } else {
      log::warn(kLog, "ignoring invalid value for http_client.proxy ({}); {}", url_for_display(*settings.proxy),
                curl_url_strerror(rc));
    }
  }
  auto tls = tls::tls_client_config({"http/1.1"}, settings.allow_invalid_certificates,
                                    settings.allow_invalid_hostnames);
  // The constructor is private, so every client comes from here and is held by a shared_ptr to
  // const.
  return std::shared_ptr<const HttpClient>(new HttpClient(std::move(user_agent), std::move(proxy), std::move(tls)));
}

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::post(std::string url, std::vector<std::string> headers,
                                                                  std::string body) const {
  // Held by shared_ptr because pending wait and timer handlers keep the Transfer alive after
  // `post` returns.
  auto transfer = std::make_shared<Transfer>(co_await asio::this_coro::executor);
  // On either failure the Transfer is destroyed here; its `stop` skips removal, since the handle
  // was never added.
  if (auto ready = transfer->setup(*this, url, headers, body); !ready) co_return fail(ready.error());
  if (auto started = transfer->start(); !started) co_return fail(started.error());
  std::error_code ec;
  // `redirect_error` turns the cancellation of `done_` into `ec` instead of an exception. A
  // cancelled awaiting coroutine also ends the wait, with `finished_` still false.
  co_await transfer->done().async_wait(asio::redirect_error(asio::use_awaitable, ec));
  const bool finished = transfer->finished();
  // Removes the easy handle and every wait before the result is read, so no callback runs during
  // or after `outcome`.
  transfer->stop();
  if (!finished) co_return fail(HttpError{HttpError::Kind::Send, "request cancelled"});
  co_return transfer->outcome(url);
}

// Null when `initialize_http_client` has never succeeded.
std::shared_ptr<const HttpClient> http_client() {
  std::shared_lock lock(HTTP_CLIENT.lock);
  return HTTP_CLIENT.client;
}

Result<void, HttpError> initialize_http_client(const HttpClientSettings& settings, std::string_view user_agent) {
  // Built before the lock is taken, so a failed build leaves the stored client as it was.
  auto client = HttpClient::build(settings, std::string(user_agent));
  if (!client) return fail(client.error());
  std::shared_ptr<const HttpClient> previous;
  {
    std::unique_lock lock(HTTP_CLIENT.lock);
    previous = std::exchange(HTTP_CLIENT.client, std::move(*client));
  }
  return {};  // `previous` is released outside the lock
}

}  // namespace vorn::client
