// A small blocking HTTP/HTTPS GET client over libcurl: one transfer per call, the body
// pulled by the caller in pieces, optionally from an offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::packs {

struct HttpTimeouts {
  std::chrono::milliseconds resolve{15000};  // name resolution
  std::chrono::milliseconds connect{15000};  // connection (through a proxy: its resolution too)
  std::chrono::milliseconds send{30000};     // request upload
  std::chrono::milliseconds receive{60000};  // longest silence while waiting for data
};

struct ParsedUrl {
  bool secure = false;
  std::string scheme;  // lower-cased
  std::string host;
  uint16_t port = 0;
  std::string path;
  bool operator==(const ParsedUrl&) const = default;
};

std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

// Loopback hosts are reached without a proxy: exactly "localhost", or "127." first.
bool host_bypasses_proxy(std::string_view host);

// An open transfer whose response headers have arrived; the body is still unread.
class HttpResponse {
 public:
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> t);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  uint32_t status() const;
  // The Content-Length; 0 when missing or 0.
  uint64_t content_length() const;
  // The Content-Range of a partial response: "bytes first-last/total" (total "*" unknown).
  struct ContentRange {
    uint64_t first = 0;
    uint64_t last = 0;
    std::optional<uint64_t> total;
  };
  std::optional<ContentRange> content_range() const;
  // Up to n body bytes; 0 at the end of the body; an error text ("WinHTTP: ...") on failure.
  // A body that ends without its chunked terminator is a failure; one that ends short of
  // its Content-Length ends here and the caller compares the count with the length.
  std::expected<size_t, std::string> read(char* buf, size_t n);

 private:
  std::unique_ptr<Transfer> t_;
};

// One GET; with an offset above 0 asks for the bytes from there on. Every status is a success.
std::expected<HttpResponse, std::string> http_get(std::string_view url, uint64_t offset,
                                                  const HttpTimeouts& timeouts = {});

// GET of a short UTF-8 text (status 200, at most 65,536 bytes).
std::expected<std::string, std::string> fetch_small_text(std::string_view url, const HttpTimeouts& timeouts = {});

// The position of the first invalid UTF-8 sequence, as the error text of a strict decode.
std::optional<std::string> utf8_error(std::string_view s);
// Reads "bytes first-last/total" (total may be "*"); nothing when malformed.
std::optional<HttpResponse::ContentRange> parse_content_range(std::string_view value);

}  // namespace dravik::packs
