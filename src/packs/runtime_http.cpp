/*
 * Performs HTTP GET transfers through a libcurl loaded at run time and lets the caller pull the
 * body in pieces. http_get parses the URL, resolves the host under its own time limit, configures
 * one easy handle inside a multi handle and drives it until the final headers are in. After that,
 * network progress happens only inside HttpResponse::read, which drives the same Transfer whenever
 * its buffer is empty. The callbacks on_header and on_body fill the state shared by both: buffer,
 * header facts, activity count and pause flag. fetch_small_text builds on these two for short
 * UTF-8 files.
 */
#include "packs/runtime_http.hpp"

// Types and constants only: the functions come from libcurl.so.4, loaded per transfer.
#include <curl/curl.h>
#include <netdb.h>
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/shared_library.hpp"

namespace dravik::packs {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes kept in memory before the transfer is paused until the caller reads.
constexpr size_t kHoldBytes = 256 * 1024;

// Works on A to Z only and ignores the locale; other bytes pass unchanged, so the length stays the
// same and prefix tests on the result line up with the input.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(fmt::format("URL 缺少 scheme: {}", url));
  ParsedUrl u;
  u.scheme = lower_ascii(url.substr(0, sep));
  if (u.scheme == "http") {
    u.port = 80;
  } else if (u.scheme == "https") {
    u.port = 443;
    u.secure = true;
  } else {
    return std::unexpected(fmt::format("不支持的 URL scheme: {}", u.scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest;
  u.path = "/";
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = std::string(rest.substr(slash));
  }
  std::string_view host = authority;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    // A tail that is not all digits is not taken as a port: "h:8x" stays whole as the host. all_of
    // also holds for an empty tail, which is why "h:" reaches the check below and is refused.
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (digits.empty()) return std::unexpected(std::string("URL 端口不合法: cannot parse integer from empty string"));
      uint16_t port = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // from_chars reports overflow of the 16-bit type, so 65535 is accepted and 65536 is an
      // error. Non-digits were ruled out above, which leaves size as the reason for failure.
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        return std::unexpected(std::string("URL 端口不合法: number too large to fit in target type"));
      u.port = port;
      host = authority.substr(0, colon);
    }
  }
  if (host.empty()) return std::unexpected(fmt::format("URL 缺少主机名: {}", url));
  u.host = std::string(host);
  return u;
}

// Asked both by proxy_configured and when http_get sets the proxy option, so the choice of who
// resolves the name and the choice of route agree.
bool host_bypasses_proxy(std::string_view host) { return host == "localhost" || host.starts_with("127."); }

// Returns nothing for valid UTF-8, otherwise a text naming the index where the bad sequence
// starts. Bytes E2 82 41 at the start give "invalid utf-8 sequence of 2 bytes from index 0",
// because two bytes fit before 41 breaks it; a lone C2 at the end is "incomplete".
std::optional<std::string> utf8_error(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    // Bounds for the second byte only; later bytes use 80 to BF. The narrowed cases reject
    // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4). So E0 80 fails
    // at its second byte, since 80 is below A0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += len;
  }
  return std::nullopt;
}

namespace {

// A numeric address needs no lookup, so http_get skips resolve_host for it.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Whether libcurl would send this request through a proxy taken from the environment.
bool proxy_configured(const ParsedUrl& u) {
  if (host_bypasses_proxy(u.host)) return false;
  for (const char* v :
       {u.secure ? "https_proxy" : "http_proxy", u.secure ? "HTTPS_PROXY" : "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* x = std::getenv(v); x && *x) return true;
  return false;
}

// Resolves the host within `limit`: the addresses as libcurl's CURLOPT_RESOLVE wants them.
std::expected<std::string, std::string> resolve_host(const std::string& host, std::chrono::milliseconds limit) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct gaicb req {};
  req.ar_name = host.c_str();
  req.ar_request = &hints;
  struct gaicb* list[1] = {&req};
  // The lookup runs in the background because plain getaddrinfo takes no time limit. It keeps
  // using `req`, `hints` and the host text until it ends, so this function must not return while
  // it is in progress.
  if (int e = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); e != 0)
    return std::unexpected(fmt::format("WinHTTP: 无法解析主机名 {}: {} ({})", host, ::gai_strerror(e),
                                       static_cast<int>(CURLE_COULDNT_RESOLVE_HOST)));
  auto deadline = Clock::now() + limit;
  int e = EAI_INPROGRESS;
  for (;;) {
    e = ::gai_error(&req);
    if (e != EAI_INPROGRESS) break;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // The remaining time is split into seconds and nanoseconds: 1500 ms becomes 1 and 500000000.
    // gai_suspend may also wake early, for instance on a signal, so the loop asks for the state
    // and the clock again.
    struct timespec ts {
      static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)
    };
    const struct gaicb* waiting[1] = {&req};
    ::gai_suspend(waiting, 1, &ts);
  }
  if (e == EAI_INPROGRESS) {
    // Still running: cancel it, and wait for the lookup to let go of `req` and `hints`.
    if (::gai_cancel(&req) != EAI_CANCELED)
      while (::gai_error(&req) == EAI_INPROGRESS) {
        const struct gaicb* waiting[1] = {&req};
        ::gai_suspend(waiting, 1, nullptr);
      }
    // The lookup may have finished just after the deadline, before the cancel took hold. Its list
    // is then freed, and the call still reports a timeout.
    if (req.ar_result) ::freeaddrinfo(req.ar_result);
    return std::unexpected(fmt::format("WinHTTP: 解析主机名超时（{} ms）: {} ({})", limit.count(), host,
                                       static_cast<int>(CURLE_OPERATION_TIMEDOUT)));
  }
  if (e != 0)
    return std::unexpected(fmt::format("WinHTTP: 无法解析主机名 {}: {} ({})", host, ::gai_strerror(e),
                                       static_cast<int>(CURLE_COULDNT_RESOLVE_HOST)));
  std::string out;
  for (auto* ai = req.ar_result; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* addr = ai->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (!::inet_ntop(ai->ai_family, addr, text, sizeof text)) continue;
    // IPv6 addresses go in brackets, because CURLOPT_RESOLVE uses colons to separate its own
    // fields.
    std::string a = ai->ai_family == AF_INET6 ? fmt::format("[{}]", text) : std::string(text);
    if (out.find(a) != std::string::npos) continue;
    if (!out.empty()) out += ",";
    out += a;
  }
  ::freeaddrinfo(req.ar_result);
  if (out.empty())
    return std::unexpected(
        fmt::format("WinHTTP: 无法解析主机名 {} ({})", host, static_cast<int>(CURLE_COULDNT_RESOLVE_HOST)));
  return out;
}

// The libcurl functions a transfer calls, resolved when a transfer first needs them: the
// executable does not link libcurl (nor the TLS, SSH and directory libraries it pulls in),
// so a start that downloads nothing never maps them. Each loaded table holds one count of
// libcurl's global initialisation (counted by libcurl itself, thread-safe since 7.84).
struct CurlLibrary {
  static std::expected<std::shared_ptr<const CurlLibrary>, std::string> load() {
    auto lib = rt::SharedLibrary::open("libcurl.so.4");
    if (!lib) return std::unexpected(fmt::format("WinHttpOpen 失败: {}", lib.error().text));
    // The constructor is private, so make_shared cannot be used. From here on the object owns the
    // library, and each early return unloads it through the destructor.
    std::shared_ptr<CurlLibrary> c(new CurlLibrary(std::move(*lib)));
    const rt::SharedLibrary& l = c->lib_;
    // The list is built in full before the loop starts, so all binds are attempted and the first
    // failure in list order supplies the error text.
    for (auto r : {l.bind(c->global_init, "curl_global_init"), l.bind(c->global_cleanup, "curl_global_cleanup"),
                   l.bind(c->easy_init, "curl_easy_init"), l.bind(c->easy_cleanup, "curl_easy_cleanup"),
                   l.bind(c->easy_setopt, "curl_easy_setopt"), l.bind(c->easy_getinfo, "curl_easy_getinfo"),
                   l.bind(c->easy_strerror, "curl_easy_strerror"), l.bind(c->easy_pause, "curl_easy_pause"),
                   l.bind(c->multi_init, "curl_multi_init"), l.bind(c->multi_cleanup, "curl_multi_cleanup"),
                   l.bind(c->multi_add_handle, "curl_multi_add_handle"),
                   l.bind(c->multi_remove_handle, "curl_multi_remove_handle"),
                   l.bind(c->multi_perform, "curl_multi_perform"), l.bind(c->multi_info_read, "curl_multi_info_read"),
                   l.bind(c->multi_poll, "curl_multi_poll"), l.bind(c->multi_strerror, "curl_multi_strerror"),
                   l.bind(c->slist_append, "curl_slist_append"), l.bind(c->slist_free_all, "curl_slist_free_all")})
      if (!r) return std::unexpected(fmt::format("WinHttpOpen 失败: {}", r.error().text));
    if (CURLcode e = c->global_init(CURL_GLOBAL_DEFAULT); e != CURLE_OK)
      return std::unexpected(fmt::format("WinHttpOpen 失败: curl 初始化失败 ({})", static_cast<int>(e)));
    // Set only after global_init succeeded, so the destructor gives back a count only if one was
    // taken.
    c->initialised_ = true;
    return c;
  }
  // The destructor body runs before lib_ is destroyed, so global_cleanup still points into a
  // mapped library.
  ~CurlLibrary() {
    if (initialised_) global_cleanup();
  }

  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

 private:
  explicit CurlLibrary(rt::SharedLibrary lib) : lib_(std::move(lib)) {}
  rt::SharedLibrary lib_;
  bool initialised_ = false;
};

}  // namespace

struct HttpResponse::Transfer {
  std::shared_ptr<const CurlLibrary> curl;  // loaded for this transfer
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* resolve = nullptr;  // the names resolved ahead of the transfer
  bool attached = false;
  HttpTimeouts timeouts;
  std::string pending;  // body bytes received, not yet read
  // Start of the unread part of `pending`; never beyond its size. read() moves it forward instead
  // of erasing from the front, which would shift the remaining bytes each time.
  size_t pending_off = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool headers_done = false;
  long header_status = 0;
  bool header_location = false;
  std::string content_range;  // of the last response's headers
  uint64_t activity = 0;      // bytes of headers and body seen so far
  bool any_byte = false;
  // libcurl writes its message here through the pointer set in http_get, so the buffer must stay
  // at a fixed address for as long as the easy handle lives.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The easy handle leaves the multi handle before either is cleaned up, and the resolve list goes
  // last because the easy handle refers to it. Each step is guarded, since http_get can fail with
  // only some of them set. `curl` is a member, so the library stays loaded until this body has
  // finished.
  ~Transfer() {
    if (attached) curl->multi_remove_handle(multi, easy);
    if (easy) curl->easy_cleanup(easy);
    if (multi) curl->multi_cleanup(multi);
    if (resolve) curl->slist_free_all(resolve);
  }

  size_t available() const { return pending.size() - pending_off; }

  static size_t on_body(char* p, size_t sz, size_t nm, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t n = sz * nm;
    // The test comes before the append, so the buffer may pass the mark by one piece: with 262143
    // unread bytes the next piece is still taken whole, with 262144 the transfer pauses. libcurl
    // keeps a refused piece and delivers it again after the pause is lifted, so nothing may be
    // stored here.
    if (t->available() >= kHoldBytes) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Everything was read, so the buffer restarts at zero; this keeps `pending` from growing with
    // the whole download.
    if (t->pending_off == t->pending.size()) {
      t->pending.clear();
      t->pending_off = 0;
    }
    t->pending.append(p, n);
    t->activity += n;
    t->any_byte = true;
    // Body bytes also end the wait in http_get, which otherwise relies on the blank line seen by
    // on_header.
    t->headers_done = true;
    return n;
  }

  // libcurl passes one complete header line per call, for every response in a redirect chain.
  static size_t on_header(char* p, size_t sz, size_t nm, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t n = sz * nm;
    std::string_view line(p, n);
    t->activity += n;
    t->any_byte = true;
    if (line.starts_with("HTTP/")) {
      // A status line starts a new response, so facts from the previous one are dropped. Otherwise
      // the Location of a 302 would still be set when the following 200 is judged.
      t->header_location = false;
      t->header_status = 0;
      t->content_range.clear();
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // Takes the three characters after the first space, so "HTTP/1.1 206 Partial Content" and
        // "HTTP/2 206" both give 206.
        std::string_view code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t->header_status);
      }
    } else if (line.size() >= 14 && lower_ascii(line.substr(0, 14)) == "content-range:") {
      std::string_view v = line.substr(14);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
      t->content_range = std::string(v);
    } else if (line.size() >= 9 && lower_ascii(line.substr(0, 9)) == "location:") {
      t->header_location = true;
    } else if (line == "\r\n" || line == "\n") {
      // The blank line ends one header block. A 1xx block, or a 3xx with a Location, is followed
      // by another response, so waiting goes on; a 304 without Location counts as final.
      bool interim = t->header_status >= 100 && t->header_status < 200;
      bool redirect = t->header_status >= 300 && t->header_status < 400 && t->header_location;
      if (!interim && !redirect) t->headers_done = true;
    }
    return n;
  }

  std::string error_text(CURLcode c) const {
    const char* msg = errbuf[0] ? errbuf : curl->easy_strerror(c);
    return fmt::format("WinHTTP: {} ({})", msg, static_cast<int>(c));
  }

  // Runs the transfer until `ready()` holds or it ends; an error text on failure or silence.
  template <class Pred>
  std::expected<void, std::string> drive(Pred ready) {
    // The silence clock starts anew with each call, so time the caller spends between two reads is
    // not counted against the server.
    auto last = Clock::now();
    uint64_t seen = activity;
    for (;;) {
      // Tested before any network work, so a condition that already holds returns at once. An
      // ended transfer returns normally too; the caller must look at `done` and `result` to tell
      // success from failure.
      if (ready() || done) return {};
      int running = 0;
      CURLMcode mc = curl->multi_perform(multi, &running);
      if (mc != CURLM_OK) return std::unexpected(fmt::format("WinHTTP: {} ({})", curl->multi_strerror(mc), int(mc)));
      int left = 0;
      while (CURLMsg* m = curl->multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          done = true;
          result = m->data.result;
        }
      }
      if (ready() || done) return {};
      auto now = Clock::now();
      if (activity != seen) {
        seen = activity;
        last = now;
      }
      // The limit covers silence, not total duration: each new byte restarts it. Before the first
      // byte it also has to cover connecting and sending, so 5 s connect, 5 s send and 10 s
      // receive allow 20 s at first and 10 s afterwards.
      auto limit = any_byte ? timeouts.receive : timeouts.connect + timeouts.send + timeouts.receive;
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (idle >= limit)
        return std::unexpected(fmt::format("WinHTTP: 操作超时（{} ms 内没有收到数据） ({})", limit.count(),
                                           static_cast<int>(CURLE_OPERATION_TIMEDOUT)));
      // Sleeps at most 100 ms and no longer than the time left, so with 30 ms remaining the
      // timeout is noticed after about 30 ms. Socket activity ends the poll sooner.
      auto wait = std::min<long long>(100, (limit - idle).count());
      int fds = 0;
      curl->multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(wait, 1)), &fds);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
// Defaulted here, where Transfer is a complete type, because unique_ptr needs that to delete it. A
// moved-from response holds no Transfer, so its other methods must not be called.
HttpResponse::~HttpResponse() = default;

uint32_t HttpResponse::status() const {
  long code = 0;
  t_->curl->easy_getinfo(t_->easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<uint32_t>(code);
}

// An unknown length, which libcurl reports as -1, and an announced length of zero both come back
// as 0. Callers can therefore treat 0 only as "nothing to compare with".
uint64_t HttpResponse::content_length() const {
  curl_off_t len = -1;
  if (t_->curl->easy_getinfo(t_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len <= 0) return 0;
  return static_cast<uint64_t>(len);
}

std::optional<HttpResponse::ContentRange> HttpResponse::content_range() const {
  if (t_->content_range.empty()) return std::nullopt;
  return parse_content_range(t_->content_range);
}

std::optional<HttpResponse::ContentRange> parse_content_range(std::string_view v) {
  auto number = [](std::string_view d) -> std::optional<uint64_t> {
    uint64_t x = 0;
    if (d.empty()) return std::nullopt;
    auto r = std::from_chars(d.data(), d.data() + d.size(), x);
    // The whole text must be consumed, so signs, spaces, trailing characters and values beyond 64
    // bits are refused.
    if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
    return x;
  };
  if (v.size() < 6 || lower_ascii(v.substr(0, 6)) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = number(v.substr(0, dash));
  auto last = number(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  HttpResponse::ContentRange cr{*first, *last, std::nullopt};
  std::string_view total = v.substr(slash + 1);
  if (total != "*") {
    auto t = number(total);
    if (!t || *t <= *last) return std::nullopt;
    cr.total = *t;
  }
  return cr;
}

// Returns up to n bytes, and 0 at the end of the body. Asking for 0 bytes also returns 0, so
// callers looping until the end need a non-empty buffer.
std::expected<size_t, std::string> HttpResponse::read(char* buf, size_t n) {
  Transfer& t = *t_;
  if (n == 0) return 0;
  if (t.available() == 0 && !t.done) {
    if (t.paused) {
      // Cleared before the call, because easy_pause can run on_body at once and that may set the
      // flag again; clearing it afterwards would lose the new pause.
      t.paused = false;
      t.curl->easy_pause(t.easy, CURLPAUSE_CONT);  // may hand back the held piece right here
    }
    auto r = t.drive([&] { return t.available() > 0 || t.paused; });
    if (!r) return std::unexpected(r.error());
  }
  // Buffered bytes are handed out before the result is looked at, so data received ahead of a
  // failure still reaches the caller and the error follows on a later read.
  if (t.available() > 0) {
    size_t k = std::min(n, t.available());
    std::memcpy(buf, t.pending.data() + t.pending_off, k);
    t.pending_off += k;
    return k;
  }
  if (t.paused) return read(buf, n);
  // The transfer ended. A body cut short of its announced length ends the body here; the
  // caller compares the byte count with the length it expected. Without a length (a
  // chunked body) a cut is only visible here, so it is a read error.
  if (t.result == CURLE_OK) return 0;
  if (t.result == CURLE_PARTIAL_FILE && content_length() > 0) return 0;
  return std::unexpected(t.error_text(t.result));
}

// Succeeds as soon as a final response has arrived, whatever its status: a 404 is a response, not
// an error. With an offset the caller must check status and content range, since a server may
// ignore the range and send the whole file.
std::expected<HttpResponse, std::string> http_get(std::string_view url, uint64_t offset, const HttpTimeouts& timeouts) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto loaded = CurlLibrary::load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The Transfer lives on the heap because libcurl keeps raw pointers to it and to errbuf; moving
  // the HttpResponse later moves only the owner, not the object.
  auto t = std::make_unique<HttpResponse::Transfer>();
  t->curl = std::move(*loaded);
  const CurlLibrary* curl = t->curl.get();
  t->timeouts = timeouts;
  t->easy = curl->easy_init();
  t->multi = curl->multi_init();
  if (!t->easy || !t->multi) return std::unexpected(std::string("WinHttpOpen 失败: curl 初始化失败"));
  const ParsedUrl& u = *parsed;
  std::string target = fmt::format("{}://{}:{}{}", u.scheme, u.host, u.port, u.path);
  CURL* e = t->easy;
  curl->easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // several threads run.
  curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(e, CURLOPT_USERAGENT, "Dravik");
  curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed, but never from https down to http.
  curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl->easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // The choice depends on the first URL: a chain begun on https may only continue on https, while
  // one begun on http may go to either.
  curl->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, u.secure ? "https" : "http,https");
  curl->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Name resolution and connecting each get their own limit. Through a proxy the proxy
  // resolves the name, and the connect limit covers reaching it.
  if (is_ip_literal(u.host) || proxy_configured(u)) {
    // libcurl counts name lookup as part of its connect limit. With a proxy that lookup happens
    // inside libcurl, so both allowances are added; for a plain numeric address the connect limit
    // alone is enough.
    long limit =
        static_cast<long>((proxy_configured(u) ? timeouts.resolve + timeouts.connect : timeouts.connect).count());
    curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limit);
  } else {
    auto addrs = resolve_host(u.host, timeouts.resolve);
    if (!addrs) return std::unexpected(addrs.error());
    // The entry has the form host:port:address,address and makes libcurl skip its own lookup for
    // that pair. A redirect to another host is not covered and is resolved by libcurl itself.
    t->resolve = curl->slist_append(nullptr, fmt::format("{}:{}:{}", u.host, u.port, *addrs).c_str());
    curl->easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
    curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  }
  curl->easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (host_bypasses_proxy(u.host)) curl->easy_setopt(e, CURLOPT_PROXY, "");
  curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  curl->easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl->easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  curl->easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  // Stops libcurl from collapsing "/./" and "/../" parts, so the path is requested as written.
  if (curl->easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) != CURLE_OK ||
      curl->easy_setopt(e, CURLOPT_URL, target.c_str()) != CURLE_OK)
    return std::unexpected(fmt::format("创建请求失败: {}", t->errbuf[0] ? t->errbuf : "invalid URL"));
  if (offset > 0) {
    // An open-ended range: offset 1000 asks for "1000-", byte 1000 to the end. Offset 0 sends no
    // range, so the plain reply is a 200.
    std::string range = fmt::format("{}-", offset);
    if (CURLcode c = curl->easy_setopt(e, CURLOPT_RANGE, range.c_str()); c != CURLE_OK)
      return std::unexpected(fmt::format("附加 Range 头失败: {} ({})", curl->easy_strerror(c), int(c)));
  }
  if (curl->multi_add_handle(t->multi, e) != CURLM_OK)
    return std::unexpected(std::string("WinHttpOpen 失败: curl 传输无法开始"));
  // Set only once the handle was added, because the destructor uses it to decide whether to remove
  // it.
  t->attached = true;
  auto* tp = t.get();
  auto r = tp->drive([tp] { return tp->headers_done; });
  if (!r) return std::unexpected(r.error());
  if (!tp->headers_done) {
    // Ended before a final response arrived.
    return std::unexpected(tp->error_text(tp->result == CURLE_OK ? CURLE_GOT_NOTHING : tp->result));
  }
  return HttpResponse(std::move(t));
}

std::expected<std::string, std::string> fetch_small_text(std::string_view url, const HttpTimeouts& timeouts) {
  auto resp = http_get(url, 0, timeouts);
  if (!resp) return std::unexpected(resp.error());
  // Only a plain 200 is accepted, as no range was requested and an error page must not pass for
  // the file's text.
  if (resp->status() != 200) return std::unexpected(fmt::format("HTTP {}", resp->status()));
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = resp->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
    // Checked after each piece, so at most 65536 + 4096 = 69632 bytes are held before an oversized
    // body is refused, even if no length was announced.
    if (body.size() > 65536) return std::unexpected(std::string("校验文件过大"));
  }
  // read() reports a body cut short of its announced length as a normal end, so the comparison
  // here is what detects it.
  if (uint64_t len = resp->content_length(); len > 0 && body.size() != len)
    return std::unexpected(fmt::format("下载不完整({}/{} 字节)", body.size(), len));
  if (auto bad = utf8_error(body)) return std::unexpected(fmt::format("校验文件编码不合法: {}", *bad));
  return body;
}

}  // namespace dravik::packs
