#include "pop3_client.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "localstore.hpp"
#include "mime.hpp"
#include "text.hpp"

namespace dravenor::pop3_client {
namespace wire {
namespace {

// Decodes one UTF-8 sequence at pos; returns its length, or 0 when it is not valid.
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        value = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        value = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        value = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > s.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    char32_t c;
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t n = decode_one(bytes, pos, c);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = std::string_view::npos;
    char32_t c;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t n = decode_one(text, pos, c);
        // Invalid bytes cannot reach here through read_line; treat them as part of a piece.
        bool space = n != 0 && text::is_white_space(c);
        if (n == 0) n = 1;
        if (space) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += n;
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

bool is_listing_end(std::string_view line) {
    auto pieces = split_white_space(line);
    // "." followed only by white space; white space before the dot does not end the listing.
    return !line.empty() && line[0] == '.' && pieces.size() == 1 && pieces[0] == ".";
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<ListingEntry> parse_listing_line(std::string_view line) {
    auto pieces = split_white_space(line);
    if (pieces.size() < 2) return std::nullopt;
    auto number = parse_u32(pieces[0]);
    if (!number) return std::nullopt;
    return ListingEntry{*number, std::string(pieces[1])};
}

}  // namespace wire

namespace {

const char* closed_text = "POP3-Verbindung unerwartet geschlossen";

bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::string too_large_text(std::size_t max_bytes) {
    return "Nachricht zu groß (über " + std::to_string(max_bytes) + " Bytes)";
}

}  // namespace

// The message after a positive RETR answer, up to its terminating "." line (RFC 1939 section 3:
// byte-stuffed lines lose their first dot). Message lines are raw bytes (no UTF-8 requirement);
// only the whole message is capped. Each line is read straight into the message and unstuffed
// where it lies, so the message is the only copy; it is given the announced size at once, since
// growing by doubling would briefly hold one and a half times it (and an untouched rest of the
// block costs no memory when a server announces more than it sends).
Result<std::string> read_message(Connection& connection, std::size_t max_bytes, std::size_t announced) {
    std::string raw;
    if (announced > 0) raw.reserve(std::min(announced, max_bytes) + 2);
    for (;;) {
        std::size_t start = raw.size();
        // Room for what may still be stored, plus a stuffed dot and the line end.
        auto complete = connection.reader.read_line_part(raw, max_bytes + 3);
        if (!complete) return complete.take_error();
        if (!*complete) return fail(too_large_text(max_bytes));
        if (raw.size() == start) return fail(closed_text);
        // A last line without its line end: the stream ended inside the message.
        if (raw.back() != '\n') return fail(closed_text);
        std::size_t end = raw.size() - 1;
        if (end > start && raw[end - 1] == '\r') --end;
        std::string_view body(raw.data() + start, end - start);
        if (body == ".") {
            raw.resize(start);
            return raw;
        }
        std::size_t stuffed = !body.empty() && body[0] == '.' ? 1 : 0;
        std::size_t length = body.size() - stuffed;
        if (length + 2 > max_bytes - start) return fail(too_large_text(max_bytes));
        if (stuffed) std::memmove(raw.data() + start, raw.data() + start + 1, length);
        raw.resize(start + length);
        raw.append("\r\n");
    }
}

namespace {

// The octet count of a positive RETR answer, 0 when it gives none: RFC 1939 section 7's examples
// answer "+OK 120 octets", but the count is not required.
std::size_t announced_size(std::string_view answer) {
    auto pieces = wire::split_white_space(answer);
    if (pieces.size() < 2 || pieces[0] != "+OK") return 0;
    return wire::parse_u32(pieces[1]).value_or(0);
}

Status expect_ok_line(Connection& connection) {
    auto line = read_line(connection);
    if (!line) return line.take_error();
    return expect_ok(*line);
}

Status send_and_expect_ok(Connection& connection, std::string_view command,
                          tls::Exchange exchange = tls::Exchange::command) {
    Status sent = write_cmd(connection, command, exchange);
    if (!sent) return sent;
    return expect_ok_line(connection);
}

// QUIT: a write failure fails; the answer is read and ignored, whatever comes. The server acts
// on QUIT when it reads it, so its answer is worth only a short wait.
Status quit(Connection& connection) {
    Status sent = write_cmd(connection, "QUIT", tls::Exchange::goodbye);
    if (!sent) return sent;
    (void)read_line(connection);
    return Status::success();
}

// What a fetch session asks of its caller. take gets every new message right after its
// retrieval; durable tells how many of the messages taken so far are safely stored, and only
// those are marked with DELE; finish waits until all of them are. A failure of take or finish
// drops the connection without QUIT, so no DELE of this session takes effect (a server removes
// messages marked with DELE only in the UPDATE state after QUIT, RFC 1939 section 6).
struct FetchHooks {
    std::function<bool(const std::string&)> is_known;
    std::function<void(const std::string&)> listed;  // every uid of the listing, known or not
    std::function<void()> listing_done;
    std::function<Status(Fetched&&)> take;
    std::function<std::size_t()> durable;
    std::function<Status()> finish;
    // Asked before DELEs are sent and before the QUIT that carries them out; a failure drops
    // the connection, so none of the session's DELEs takes effect. Optional.
    std::function<Status()> may_delete;
};

// What one kept listing entry costs in memory: the entry in the list, the uid in the set that
// finds a uid listed twice, their heap copies and the allocator's overhead.
std::size_t kept_cost(const wire::ListingEntry& entry) {
    return sizeof(wire::ListingEntry) + 2 * (sizeof(std::string) + entry.uid.size()) + 64;
}

std::string listing_too_large_text(std::size_t max_bytes) {
    return "UIDL-Antwort zu groß (über " + std::to_string(max_bytes) + " Bytes)";
}

}  // namespace

Result<std::vector<wire::ListingEntry>> read_listing(Connection& connection,
                                                     const std::function<bool(const std::string&)>& is_known,
                                                     const std::function<void(const std::string&)>& listed,
                                                     std::size_t max_kept) {
    std::vector<wire::ListingEntry> kept;
    std::unordered_set<std::string> kept_uids;
    // The memory of what is kept is capped, and so are the wire bytes, so that a listing of
    // known or repeated uids cannot run for ever either.
    std::size_t kept_bytes = 0;
    std::size_t listed_bytes = 0;
    for (;;) {
        auto line = read_line(connection);
        if (!line) return line.take_error();
        listed_bytes += line->size();
        if (listed_bytes > max_message) return fail(listing_too_large_text(max_message));
        std::string_view body = *line;
        if (wire::is_listing_end(body)) return kept;
        auto entry = wire::parse_listing_line(body);
        if (!entry) continue;
        if (listed) listed(entry->uid);
        // A uid listed twice is one message to us: fetched once, deleted at most once.
        if ((is_known && is_known(entry->uid)) || kept_uids.count(entry->uid) != 0) continue;
        kept_bytes += kept_cost(*entry);
        if (kept_bytes > max_kept) return fail(listing_too_large_text(max_kept));
        kept_uids.insert(entry->uid);
        kept.push_back(std::move(*entry));
    }
}

namespace {

// Marks the taken messages from done up to upto with DELE.
Status send_deletions(Connection& connection, const std::vector<std::uint32_t>& taken, std::size_t& done,
                      std::size_t upto) {
    for (; done < upto; ++done) {
        Status sent = write_cmd(connection, "DELE " + std::to_string(taken[done]));
        if (!sent) return sent;
        // A refusal leaves the message on the server; only a broken connection matters.
        auto answer = read_line(connection);
        if (!answer) return answer.take_error();
    }
    return Status::success();
}

// The whole fetch session.
Status fetch_each(const accounts::Account& account, AfterFetch after_fetch, const tls::Options& options,
                  const FetchHooks& hooks) {
    auto connected = connect_login(account, options);
    if (!connected) return connected.take_error();
    Connection& connection = *connected.value();

    Status listed = send_and_expect_ok(connection, "UIDL");
    if (!listed) return listed;
    auto listing = read_listing(connection, hooks.is_known, hooks.listed);
    if (!listing) return listing.take_error();
    if (hooks.listing_done) hooks.listing_done();

    std::vector<std::uint32_t> taken;
    std::size_t deleted = 0;
    auto delete_durable = [&](std::size_t durable) {
        if (after_fetch == AfterFetch::keep || durable <= deleted) return Status::success();
        if (hooks.may_delete) {
            if (Status allowed = hooks.may_delete(); !allowed) return allowed;
        }
        return send_deletions(connection, taken, deleted, durable);
    };
    for (const auto& entry : *listing) {
        // A message may take long on a slow line; only its speed counts.
        Status asked = write_cmd(connection, "RETR " + std::to_string(entry.number), tls::Exchange::transfer);
        if (!asked) return asked;
        auto answer = read_line(connection);
        if (!answer) return answer.take_error();
        if (Status retrieved = expect_ok(*answer); !retrieved) return retrieved;
        auto raw = read_message(connection, max_message, announced_size(*answer));
        if (!raw) return raw.take_error();
        Status took = hooks.take(Fetched{entry.uid, std::move(raw.value())});
        if (!took) return took;
        taken.push_back(entry.number);
        if (Status sent = delete_durable(hooks.durable()); !sent) return sent;
    }
    if (Status finished = hooks.finish(); !finished) return finished;
    if (Status sent = delete_durable(taken.size()); !sent) return sent;
    if (after_fetch == AfterFetch::remove && deleted > 0 && hooks.may_delete) {
        if (Status allowed = hooks.may_delete(); !allowed) return allowed;
    }
    return quit(connection);
}

}  // namespace

Result<std::unique_ptr<Connection>> connect_login(const accounts::Account& account, const tls::Options& options) {
    std::string host;
    std::uint16_t port = 995;
    if (account.pop3) {
        if (!account.pop3->secure) return fail("POP3 bitte über TLS (Port 995) verwenden.");
        host = account.pop3->host;
        port = account.pop3->port;
    } else {
        host = account.imap.host;
    }
    // A line break would let the value end the command and start another one.
    if (has_line_break_or_nul(account.auth.user) || has_line_break_or_nul(account.auth.pass)) {
        return fail("Benutzername und Passwort dürfen keine Zeilenumbrüche oder NUL-Zeichen enthalten.");
    }

    auto stream = tls::Connection::connect_tls(host, port, options);
    if (!stream) return stream.take_error();
    auto connection = std::make_unique<Connection>(std::move(stream.value()));

    Status greeted = expect_ok_line(*connection);
    if (!greeted) return greeted.take_error();
    Status user = send_and_expect_ok(*connection, "USER " + account.auth.user);
    if (!user) return user.take_error();
    Status pass = send_and_expect_ok(*connection, "PASS " + account.auth.pass);
    if (!pass) return pass.take_error();
    return connection;
}

Result<std::string> read_line(Connection& connection) {
    auto line = connection.reader.read_line(max_status_line);
    if (!line) return line;
    if (line->empty()) return fail(closed_text);
    if (!wire::is_valid_utf8(*line)) return fail("stream did not contain valid UTF-8");
    return line;
}

Status write_cmd(Connection& connection, std::string_view command, tls::Exchange exchange) {
    if (has_line_break_or_nul(command)) return fail("POP3-Befehl enthält einen Zeilenumbruch oder ein NUL-Zeichen");
    std::string line(command);
    line.append("\r\n");
    return connection.tls.write_all(line, exchange);
}

Status expect_ok(std::string_view line) {
    if (line.size() >= 3 && line.substr(0, 3) == "+OK") return Status::success();
    return fail("POP3: " + text::trim(line));
}

Result<std::vector<Fetched>> fetch_new(const accounts::Account& account, const std::set<std::string>& known,
                                       AfterFetch after_fetch, const tls::Options& options) {
    std::vector<Fetched> fetched;
    FetchHooks hooks;
    hooks.is_known = [&](const std::string& uid) { return known.count(uid) != 0; };
    hooks.take = [&](Fetched&& message) {
        fetched.push_back(std::move(message));
        return Status::success();
    };
    // A message held here counts as taken care of: its DELE follows its retrieval at once.
    hooks.durable = [&] { return fetched.size(); };
    hooks.finish = [] { return Status::success(); };
    Status done = fetch_each(account, after_fetch, options, hooks);
    if (!done) return done.take_error();
    return fetched;
}

namespace {

// The most of a message's header that its summary reads.
constexpr std::size_t max_summary_header = 1024 * 1024;

// The header block of a message with the empty line that ends it (all of a message without
// one), cut at a line end after max_summary_header bytes: all its summary needs, so that the
// summariser's copy of its input stays small however large the message.
std::string_view header_block(std::string_view raw) {
    std::size_t end = raw.find("\r\n\r\n");
    std::string_view header = end == std::string_view::npos ? raw : raw.substr(0, end + 4);
    if (header.size() <= max_summary_header) return header;
    std::size_t cut = header.rfind('\n', max_summary_header - 1);
    return header.substr(0, cut == std::string_view::npos ? max_summary_header : cut + 1);
}

// Stores what a fetch session retrieves on a thread of its own, so that the disk's waits (the
// batch's syncs above all) overlap the server's instead of adding to them. Messages wait in a
// queue of bounded size; the batches are committed as the run says they are due, at the latest
// when the stream of messages pauses for a batch's time, and at the end.
class StoringThread {
public:
    explicit StoringThread(localstore::SyncRun& run) : run_(run) {}
    ~StoringThread() { (void)finish(); }

    // Queues a message; waits until it fits beside the messages queued or being stored within
    // the queue's bytes, or until none is left, so that besides the one being retrieved at most
    // the queue's bytes or one message are held (a large message waits for the one before to be
    // stored). Fails with the first storing error. The thread starts with the first message, once
    // the listing has been read, so the run is never touched by two threads at once.
    Status take(Fetched&& message) {
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { work(); });
            } catch (const std::exception&) {
                return fail("Der Speicher-Thread konnte nicht starten");
            }
        }
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] {
            return !error_.ok() || held_bytes_ == 0 || held_bytes_ + message.raw.size() <= max_held_bytes;
        });
        if (!error_.ok()) return error_;
        held_bytes_ += message.raw.size();
        queue_.push_back(std::move(message));
        ++taken_;
        work_.notify_one();
        return Status::success();
    }

    std::size_t durable() {
        std::lock_guard lock(mutex_);
        return durable_;
    }

    std::uint64_t handed() {
        std::lock_guard lock(mutex_);
        return handed_;
    }

    // Waits until every queued message is stored and committed; fails with the first error.
    Status finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            work_.notify_one();
        }
        if (thread_.joinable()) {
            thread_.join();
        } else if (error_.ok()) {
            // Nothing was fetched; removed uids may still be forgotten.
            error_ = run_.commit();
        }
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    static constexpr std::size_t max_held_bytes = 64 * 1024 * 1024;

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait_for(lock, localstore::sync_batch_time, [&] { return closing_ || !queue_.empty(); });
            if (!error_.ok()) return;
            if (queue_.empty()) {
                // The server pauses, or the run ends: what is stored becomes durable now.
                if (!commit(lock) || closing_) return;
                continue;
            }
            Status stored;
            {
                Fetched message = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                mime::Summary summary = mime::summarize(header_block(message.raw));
                stored = run_.store(message.uid, message.raw, summary.from, summary.subject, summary.date);
                std::size_t size = message.raw.size();
                // Freed before the room is given, so the next large message never meets it.
                message = Fetched{};
                lock.lock();
                held_bytes_ -= size;
                room_.notify_one();
            }
            ++handed_;
            if (!stored) return fail_with(stored);
            ++stored_;
            if (run_.commit_due() && !commit(lock)) return;
        }
    }

    // Commits with the lock released; false after a failure.
    bool commit(std::unique_lock<std::mutex>& lock) {
        std::size_t stored = stored_;
        lock.unlock();
        Status committed = run_.commit();
        lock.lock();
        if (!committed) {
            fail_with(committed);
            return false;
        }
        durable_ = stored;
        return true;
    }

    void fail_with(Status status) {
        if (error_.ok()) error_ = std::move(status);
        room_.notify_all();
    }

    localstore::SyncRun& run_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<Fetched> queue_;
    std::size_t held_bytes_ = 0;  // of the messages queued or being stored
    std::size_t taken_ = 0;
    std::size_t stored_ = 0;
    std::size_t durable_ = 0;
    std::uint64_t handed_ = 0;
    bool closing_ = false;
    Status error_ = Status::success();
};

}  // namespace

Result<std::uint64_t> sync_to_store(const accounts::Account& account, const vault::Key& key, const std::string& base,
                                    const tls::Options& options, std::optional<std::uint64_t> generation) {
    auto dir = localstore::account_dir(base, account.id);
    if (!dir) return dir.take_error();
    mime::init();
    // Waits for a sync of the same account that is still running, so nothing is fetched twice.
    auto begun = localstore::SyncRun::begin(key, dir.value(), generation);
    if (!begun) return begun.take_error();
    localstore::SyncRun& run = **begun;

    AfterFetch after_fetch = account.pop3LeaveOnServer ? AfterFetch::keep : AfterFetch::remove;
    StoringThread storing(run);
    FetchHooks hooks;
    hooks.is_known = [&](const std::string& uid) { return run.is_known(uid); };
    hooks.listed = [&](const std::string& uid) { run.listed(uid); };
    hooks.listing_done = [&] { run.listing_done(); };
    hooks.take = [&](Fetched&& message) { return storing.take(std::move(message)); };
    hooks.durable = [&] { return storing.durable(); };
    hooks.finish = [&] { return storing.finish(); };
    // What this run committed went with a moved store; the server must keep its copy then.
    hooks.may_delete = [&] { return run.still_in_place(); };
    Status done = fetch_each(account, after_fetch, options, hooks);
    // What was retrieved before a failure of the server or the connection is kept: none of it
    // was deleted on the server (no QUIT), and it need not be fetched again.
    Status stored = storing.finish();
    if (!done) return done.take_error();
    if (!stored) return stored.take_error();
    return storing.handed();
}

Result<Pop3Test> test_connection(const accounts::Account& account, const tls::Options& options) {
    auto connected = connect_login(account, options);
    if (!connected) return connected.take_error();
    Connection& connection = *connected.value();
    Status sent = write_cmd(connection, "STAT");
    if (!sent) return sent.take_error();
    auto line = read_line(connection);
    if (!line) return line.take_error();
    Status positive = expect_ok(*line);
    if (!positive) return positive.take_error();
    Pop3Test result;
    auto pieces = wire::split_white_space(*line);
    if (pieces.size() >= 2) result.count = wire::parse_u32(pieces[1]).value_or(0);
    Status ended = quit(connection);
    if (!ended) return ended.take_error();
    return result;
}

}  // namespace dravenor::pop3_client
