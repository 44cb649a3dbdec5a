#pragma once
// The one blocking HTTP(S) client of the program (libcurl underneath), used for calendar feeds,
// the calendar service's event endpoint and the identity service.
//
// Certificates are checked against trust anchors that the caller passes, by default the public
// roots built into the program; the operating system's certificate store, proxy variables and
// other environment settings are never read. Only http:// and https:// URLs are fetched, also
// on redirects. Every status comes back to the caller: a 404 is an answer, not a failure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "result.hpp"
#include "tls.hpp"

namespace dravenor::http {

inline constexpr std::size_t default_max_body = 10'485'760;

enum class Method { Get, Post };
enum class Redirects { Follow, Refuse };

struct Request {
    Method method = Method::Get;
    std::string url;
    std::string content_type;  // sent with a POST body
    std::string body;
};

struct Options {
    // nullptr: the built-in roots.
    const tls::TrustAnchors* anchors = nullptr;
    Redirects redirects = Redirects::Follow;
    std::size_t max_body = default_max_body;
    // Connecting (TCP and TLS handshake) may take this long.
    std::chrono::milliseconds connect_timeout{30000};
    // A server that moves fewer than low_speed_bytes within stall_timeout is given up, the
    // floor the mail connections keep too, so that a dripping server cannot hold a worker; so is
    // any exchange that takes longer than total_timeout.
    std::chrono::milliseconds stall_timeout{30000};
    std::size_t low_speed_bytes = 1024;
    std::chrono::milliseconds total_timeout{300000};
};

struct Response {
    std::uint16_t status = 0;
    std::string content_type;  // as the server sent it, empty when absent
    // The body after undoing a gzip or deflate content encoding. Whole only when body_error is
    // empty.
    std::string body;
    // Why the body could not be read whole: larger than max_body, a broken connection, a time-out.
    std::string body_error;
};

// Sends the request and reads the answer. Fails only when no answer head arrived: a bad or
// non-HTTP URL, name resolution, connection, TLS, protocol errors or a time-out, with a text
// such as "request timed out", "Too large response headers" (a header line over 100 KiB or a
// head over 300 KiB) or curl's description ("SSL certificate problem: ...").
// With Redirects::Follow, up to 10 redirects are followed; with Refuse a 3xx is the answer.
Result<Response> send(const Request& request, const Options& options = {});

// Fails with "http status: " + the code for the statuses 400 to 599.
Status check_status(const Response& response);

// The body as text: it must have been read whole (else body_error is the text); for a content
// type starting with "text/" invalid UTF-8 is replaced by U+FFFD, for any other type invalid
// UTF-8 fails with "response body is not valid UTF-8".
Result<std::string> body_text(const Response& response);

// The text of a body larger than the limit: "the response body is larger than request limit: N".
std::string too_large_text(std::size_t limit);

}  // namespace dravenor::http
