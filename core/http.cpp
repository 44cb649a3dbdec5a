/*
 * Sends one HTTP(S) request per call through a fresh curl handle, and reads the status and body
 * back through the header and write callbacks into a Transfer that lives on send's stack. After a
 * failed transfer, error_text turns curl's code, its error buffer and the Transfer flags into a
 * text that does not change from run to run. send fails outright when no final answer head
 * arrived. When a head did arrive, it returns a Response with body_error set and the body cleared.
 * check_status and body_text only read the Response, and init_once runs before any handle is made.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "files.hpp"
#include "text.hpp"

namespace dravenor::http {
namespace {

// Deleters for unique_ptr, so the handle and the header list are freed on every return path of
// send.
struct EasyFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's global set-up is not safe to race with the first transfers on other threads.
void init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by on_body, on_header and send for one transfer, handed to curl through WRITEDATA
// and HEADERDATA.
struct Transfer {
    std::size_t max_body = 0;
    std::string body;
    bool too_large = false;
    // The status of the last complete answer head; 0 until one has arrived. Interim 1xx heads
    // do not count.
    std::uint16_t status = 0;
    // The code of the latest status line. It becomes status at the blank line that ends that head,
    // and only if it is 200 or more. For example, "HTTP/1.1 100 Continue" then a blank line leaves
    // status 0, and a following "HTTP/1.1 200 OK" and blank line set 200.
    std::uint16_t pending_status = 0;
    // Lets error_text tell an "Out of memory" about the head apart from one that came during the
    // body.
    bool body_started = false;
};

// Refuses the whole chunk once it would pass max_body, so body never holds more than max_body
// bytes. With max_body 10, 8 bytes held and a 5-byte chunk, 13 > 10 sets too_large.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (transfer->body.size() + n > transfer->max_body) {
        transfer->too_large = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    transfer->body_started = true;
    transfer->body.append(data, n);
    return n;
}

// curl calls this once per header line, status lines included, for every head it reads, redirect
// heads among them.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // RFC 9112 section 4: HTTP-version SP status-code SP [reason-phrase]
        auto space = line.find(' ');
        // Reads up to three digits after the first space and stops at a non-digit: "HTTP/1.1 404
        // Not Found" gives 404, and a line without a space gives 0.
        unsigned code = 0;
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                code = code * 10 + static_cast<unsigned>(line[i] - '0');
            }
        }
        transfer->pending_status = static_cast<std::uint16_t>(code);
    } else if (line == "\r\n" || line == "\n") {
        // A blank line ends a head.
        if (transfer->pending_status >= 200) transfer->status = transfer->pending_status;
    }
    return n;
}

constexpr const char* too_large_headers_text = "Too large response headers";

// curl puts elapsed times into some texts ("... after 3 ms: ..."); they would make the same
// failure read differently every time.
std::string without_elapsed(std::string text) {
    // Only the first " after " is looked at. "Failed after 3 ms: x" loses " after 3 ms" and
    // becomes "Failed: x"; without digits before " ms" the text stays as it is.
    auto at = text.find(" after ");
    if (at == std::string::npos) return text;
    auto ms = text.find(" ms", at + 7);
    if (ms == std::string::npos) return text;
    bool digits = ms > at + 7 && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at + 7),
                                             text.begin() + static_cast<std::ptrdiff_t>(ms),
                                             [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return text;
    text.erase(at, ms + 3 - at);
    return text;
}

// The order matters: a time-out and the size limit are named before curl's own text, and the error
// buffer is preferred over the generic text for the code.
std::string error_text(CURL* curl, CURLcode code, const char* buffer, const Transfer& transfer, std::size_t limit) {
    if (code == CURLE_OPERATION_TIMEDOUT) return "request timed out";
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && transfer.too_large))
        return too_large_text(limit);
    // curl caps a header line at 100 KiB and the whole head at 300 KiB. Past the first it only
    // says "Out of memory", past the second it names a byte count that depends on how the data
    // arrived; both become one steady text.
    std::string text = buffer[0] ? std::string(buffer) : std::string(curl_easy_strerror(code));
    // Out of memory before any body byte is taken as an over-long head, as is curl's own head-size
    // text.
    if ((code == CURLE_OUT_OF_MEMORY && !transfer.body_started) || text.rfind(too_large_headers_text, 0) == 0)
        return too_large_headers_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text = without_elapsed(std::move(text));
    // Replaces what follows the last ": " with the program's text for the OS error number, when
    // curl reports one.
    if (code == CURLE_COULDNT_CONNECT) {
        long os_error = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
        auto colon = text.rfind(": ");
        if (os_error != 0 && colon != std::string::npos)
            text = text.substr(0, colon + 2) + files::os_error_text(static_cast<int>(os_error));
    }
    return text;
}

// The statuses curl follows under FOLLOWLOCATION. A failure whose last status is one of these
// means the chain broke, so send does not count it as an answer.
bool is_followed_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The prefix must be given in lower case; only ASCII letters of the text are folded.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

// Used both for curl's Content-Length refusal and for on_body's refusal, so both read alike.
std::string too_large_text(std::size_t limit) {
    return "the response body is larger than request limit: " + std::to_string(limit);
}

Result<Response> send(const Request& request, const Options& options) {
    init_once();
    const tls::TrustAnchors& anchors = options.anchors ? *options.anchors : tls::builtin_roots();

    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) return fail("HTTP client could not be created");
    CURL* c = curl.get();

    Transfer transfer;
    transfer.max_body = options.max_body;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // CURL_BLOB_COPY makes curl keep its own copy of the PEM bytes.
    curl_blob roots{};
    roots.data = const_cast<char*>(anchors.pem.data());
    roots.len = anchors.pem.size();
    roots.flags = CURL_BLOB_COPY;

    // Whole seconds, at least 1: 500 ms gives 1 and 30000 ms gives 30.
    auto seconds = [](std::chrono::milliseconds ms) { return std::max<long>(1, static_cast<long>(ms.count() / 1000)); };

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Only the roots we pass: no CA file or directory of the system, no proxy from the
    // environment.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // An empty string lets curl offer every encoding it supports and decode the body before
    // on_body sees it.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.redirects == Redirects::Follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Lets curl refuse a declared Content-Length over the limit before any body byte arrives.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    // curl's rule is an average rate held for the whole window: bytes per window, rounded up.
    long window = seconds(options.stall_timeout);
    // The cap keeps the sum below it within a long. With 1024 bytes and a 30 s window the limit is
    // (1024 + 29) / 30 = 35 bytes per second.
    long floor = static_cast<long>(std::min<std::size_t>(options.low_speed_bytes, 1u << 30));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, (floor + window - 1) / window));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, window);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

    std::unique_ptr<curl_slist, ListFree> headers;
    if (request.method == Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl reads request.body in place during perform, so the request must outlive the call,
        // which the reference guarantees.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        std::string type = "Content-Type: " + request.content_type;
        curl_slist* list = curl_slist_append(nullptr, type.c_str());
        // No "Expect: 100-continue": HTTP/1.0 servers would make every larger POST wait a second.
        if (list) list = curl_slist_append(list, "Expect:");
        if (!list) return fail("HTTP client could not be created");
        headers.reset(list);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    }

    CURLcode code = curl_easy_perform(c);
    // curl refuses a too large Content-Length while it still reads the head; the status is known.
    if (code == CURLE_FILESIZE_EXCEEDED && transfer.status == 0) transfer.status = transfer.pending_status;
    if (code != CURLE_OK) {
        // An answer counts only if a final head arrived and it is not a redirect that curl was
        // meant to follow.
        bool head_arrived = transfer.status != 0 &&
                            !(options.redirects == Redirects::Follow && is_followed_redirect(transfer.status));
        if (!head_arrived) return fail(error_text(c, code, error_buffer, transfer, options.max_body));
    }

    Response response;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // curl can report 0 when it stopped inside the head; the code seen by on_header then stands
    // in.
    response.status = static_cast<std::uint16_t>(status > 0 ? status : transfer.status);
    char* type = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
    response.body = std::move(transfer.body);
    // A partial body is never handed out; only the reason is.
    if (code != CURLE_OK) {
        response.body_error = error_text(c, code, error_buffer, transfer, options.max_body);
        response.body.clear();
    }
    return response;
}

// 1xx to 3xx statuses and codes outside 400 to 599 pass.
Status check_status(const Response& response) {
    if (response.status >= 400 && response.status <= 599) return fail("http status: " + std::to_string(response.status));
    return Status::success();
}

Result<std::string> body_text(const Response& response) {
    if (!response.body_error.empty()) return fail(response.body_error);
    std::string_view type = response.content_type;
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    std::string lossy = text::utf8_lossy(response.body);
    if (starts_with_ignoring_case(type, "text/")) return lossy;
    // For a non-text type, a lossy copy that differs from the raw bytes means the body was not
    // valid UTF-8.
    if (lossy != response.body) return fail("response body is not valid UTF-8");
    return lossy;
}

}  // namespace dravenor::http
