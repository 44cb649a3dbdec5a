// Sessions (greeting, LOGIN, one command at a time, LOGOUT) and the folder-level operations.

#include <algorithm>

#include "imap_client.hpp"

namespace dravenor::imap_client {

namespace {

memory::Budget& budget_of(const Session& s) { return s.budget != nullptr ? *s.budget : memory::process_budget(); }

// total counts the bytes read for the current command: a server must not exhaust memory with an
// endless stream of small untagged answers either. `reading` holds what a large response takes
// while it is read and parsed; the caller lowers it once the parsed answer is dropped or kept.
Result<Response> read_one(Session& s, std::size_t& total, memory::Charge& reading) {
    auto bytes = read_response(*s.reader, s.limits, &reading);
    if (!bytes) return bytes.take_error();
    total += bytes->size();
    if (total > s.limits.response) return too_large(s.limits);
    // The parse copies the literals and writes SEARCH numbers 4 bytes each, so a large answer
    // briefly costs its bytes, and as much again, twice.
    if (bytes->size() > s.limits.line &&
        !reading.hold(text_heap(bytes->capacity()) + 2 * memory::heap_block(bytes->size())))
        return too_large(budget_of(s).limit());
    return parse_response(*bytes);
}

// What a deque of `size` elements takes from the heap (libstdc++: blocks of 512 bytes, or of one
// element when it is larger, and a map of block pointers that grows by doubling).
template <class T>
std::size_t deque_heap(std::size_t size) {
    constexpr std::size_t per_block = sizeof(T) < 512 ? 512 / sizeof(T) : 1;
    std::size_t blocks = size / per_block + 1;
    std::size_t map_slots = std::max<std::size_t>(8, 2 * blocks + 2);
    return blocks * memory::heap_block(per_block * sizeof(T)) + memory::heap_block(map_slots * sizeof(void*));
}

// Keeps one answer, charged before it is stored; SEARCH numbers go to the compact list.
// `contents` sums held_bytes of the kept answers. Fails with the response cap's text past the
// cap, or with the budget's when it has no room.
Status keep_answer(Session& s, Reply& reply, std::size_t& contents, Response&& r) {
    bool search = r.kind == ResponseKind::Search;
    std::size_t next_contents = search ? contents : contents + held_bytes(r);
    std::size_t untagged = reply.untagged.size() + (search ? 0 : 1);
    std::size_t searched = reply.searched.size() + (search ? r.numbers.size() : 0);
    std::size_t cost = deque_heap<Response>(untagged) + next_contents + deque_heap<std::uint32_t>(searched);
    if (cost > s.limits.response) return too_large(s.limits);
    if (!reply.charge.hold(cost)) return too_large(budget_of(s).limit());
    if (search) {
        reply.searched.insert(reply.searched.end(), r.numbers.begin(), r.numbers.end());
    } else {
        reply.untagged.push_back(std::move(r));
    }
    contents = next_contents;
    return Status::success();
}

Error connection_lost(const Response& bye) {
    if (bye.text.empty()) return fail("Connection Lost");
    return fail("Connection Lost: " + bye.text);
}

Error refusal(const Response& done) {
    if (done.status == "NO") return fail("No Response: " + done.text);
    return fail("Bad Response: " + done.text);
}

void note_capabilities(Session& s, const Response& r) {
    if (!r.capabilities.empty()) s.capabilities = r.capabilities;
}

}  // namespace

Keep keep_kind(ResponseKind kind) {
    return [kind](const Response& r) { return r.kind == kind; };
}

Result<Reply> execute(Session& s, const Command& command, const Keep& keep) {
    std::string tag = "a" + std::to_string(s.next_tag++);
    Reply reply;
    reply.charge = memory::Charge(budget_of(s));
    memory::Charge reading(budget_of(s));
    std::size_t kept_contents = 0;
    std::string pending = tag + " ";
    std::size_t total = 0;

    // Reads until the tagged answer, or (when a literal waits) until the continuation request.
    auto read_until = [&](bool want_continuation) -> Result<bool> {
        for (;;) {
            reading.release();
            auto r = read_one(s, total, reading);
            if (!r) return r.take_error();
            if (r->kind == ResponseKind::Continuation) {
                if (want_continuation) return true;
                continue;
            }
            if (r->kind == ResponseKind::Tagged) {
                if (r->tag != tag) return fail("Bad Response: unerwartetes Tag " + r->tag);
                if (r->status != "OK") {
                    if (want_continuation && !command.refused_literal_error.empty())
                        return fail(command.refused_literal_error);
                    return refusal(*r);
                }
                if (want_continuation) {
                    if (!command.refused_literal_error.empty()) return fail(command.refused_literal_error);
                    return fail("Bad Response: " + r->text);
                }
                note_capabilities(s, *r);
                reply.done = std::move(*r);
                return false;
            }
            // RFC 3501 section 7.1.5: the server closes the connection after BYE.
            if (r->kind == ResponseKind::Status && r->status == "BYE") return connection_lost(*r);
            if (r->kind == ResponseKind::Capability) note_capabilities(s, *r);
            if (keep && keep(*r)) {
                if (auto kept_now = keep_answer(s, reply, kept_contents, std::move(*r)); !kept_now) return kept_now.take_error();
            }
        }
    };

    // The words of a command and their wait for "+" are no transfer; the bytes of its literals
    // are one for a command that carries a message, and otherwise belong to the command's
    // exchange, whose deadline stands.
    const bool uploads = command.exchange == tls::Exchange::transfer;
    bool literal_sent = false;
    auto next_write = [&] {
        if (literal_sent) return uploads ? tls::Exchange::transfer : tls::Exchange::continued;
        bool has_literal = std::any_of(command.pieces.begin(), command.pieces.end(),
                                       [](const Command::Piece& p) { return p.literal; });
        return has_literal && uploads ? tls::Exchange::command : command.exchange;
    };
    for (const auto& piece : command.pieces) {
        if (!piece.literal) {
            pending += piece.bytes;
            continue;
        }
        // A synchronising literal (RFC 3501 section 7.5): its bytes go only after "+".
        pending += "{" + std::to_string(piece.bytes.size()) + "}\r\n";
        if (auto w = s.connection->write_all(pending, next_write()); !w) return w.take_error();
        pending.clear();
        auto got = read_until(true);
        if (!got) return got.take_error();
        literal_sent = true;
        pending = piece.bytes;
    }
    pending += "\r\n";
    if (auto w = s.connection->write_all(pending, next_write()); !w) return w.take_error();
    if (uploads && literal_sent) {
        // The server's verdict on an upload is a short answer, awaited once the message has left
        // this machine; a slow uplink must not eat the time of the answer.
        if (auto sent = s.connection->wait_sent(); !sent) return sent.take_error();
        s.connection->begin_exchange(tls::Exchange::command);
    }
    auto done = read_until(false);
    if (!done) return done.take_error();
    return reply;
}

Result<Session> session(const accounts::Account& account, const tls::Options& options) {
    if (!account.imap.secure) return fail("Bitte SSL/TLS (Port 993) verwenden — STARTTLS folgt.");
    auto connection = tls::Connection::connect_tls(account.imap.host, account.imap.port, options);
    if (!connection) return connection.take_error();
    Session s;
    s.connection = std::make_unique<tls::Connection>(std::move(*connection));
    s.reader = std::make_unique<tls::LineReader>(*s.connection, 8192);
    s.budget = options.budget;

    std::size_t total = 0;
    memory::Charge reading(budget_of(s));
    auto greeting = read_one(s, total, reading);
    if (!greeting) return greeting.take_error();
    if (greeting->kind == ResponseKind::Status && greeting->status == "BYE") return connection_lost(*greeting);
    if (greeting->kind != ResponseKind::Status || (greeting->status != "OK" && greeting->status != "PREAUTH"))
        return fail("Bad Response: unerwartete Begrüßung");

    auto login = login_command(account.auth.user, account.auth.pass);
    if (!login) return login.take_error();
    // Capabilities of the greeting describe the server before login; only later ones count.
    auto reply = execute(s, *login);
    if (!reply) return reply.take_error();
    return s;
}

void logout(Session& s) {
    if (!s.connection) return;
    // A goodbye exchange: the caller has its data, and a server that ignores LOGOUT or drips its
    // answer holds it at most a few seconds.
    (void)execute(s, logout_command());
    s.connection->close();
}

Result<std::vector<MailboxInfo>> list_mailboxes(const accounts::Account& account, const tls::Options& options) {
    auto s = session(account, options);
    if (!s) return s.take_error();
    auto reply = execute(*s, list_command(), keep_kind(ResponseKind::List));
    if (!reply) return reply.take_error();
    std::vector<MailboxInfo> out;
    for (const auto& r : reply->untagged) {
        if (r.kind != ResponseKind::List) continue;
        MailboxInfo info;
        info.path = r.list.name;
        info.delimiter = r.list.delimiter.value_or("/");
        info.special = mailbox_role(r.list.attributes, r.list.name);
        out.push_back(std::move(info));
    }
    logout(*s);
    return out;
}

namespace {

// CREATE on its own connection; a refusal (the folder exists) is expected and ignored.
Status create_ignoring_refusal(Session& s, std::string_view target) {
    auto create = create_command(target);
    if (!create) return create.take_error();
    (void)execute(s, *create);
    return Status::success();
}

}  // namespace

Result<std::string> move_to_special(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                                    std::string_view role, const tls::Options& options) {
    auto mailboxes = list_mailboxes(account, options);
    if (!mailboxes) return mailboxes.take_error();
    if (role != "junk" && role != "trash" && role != "archive") return fail("Unbekannte Rolle: " + std::string(role));
    auto target = role_target(*mailboxes, role);
    if (!target) return fail("Unbekannte Rolle: " + std::string(role));

    auto s = session(account, options);
    if (!s) return s.take_error();
    if (auto c = create_ignoring_refusal(*s, *target); !c) return c.take_error();
    logout(*s);

    if (auto moved = move_message(account, mailbox, uid, *target, options); !moved) return moved.take_error();
    return *target;
}

Result<std::string> append_to_role(const accounts::Account& account, std::string_view role, std::string_view raw,
                                   const tls::Options& options) {
    auto mailboxes = list_mailboxes(account, options);
    if (!mailboxes) return mailboxes.take_error();
    std::string target = "Sent";
    for (const auto& info : roles()) {
        if (info.role == role && !info.default_folder.empty()) target = std::string(info.default_folder);
    }
    for (const auto& m : *mailboxes) {
        if (m.special == role) {
            target = m.path;
            break;
        }
    }

    auto s = session(account, options);
    if (!s) return s.take_error();
    if (auto c = create_ignoring_refusal(*s, target); !c) return c.take_error();
    auto append = append_command(target, raw);
    if (!append) return append.take_error();
    auto reply = execute(*s, *append);
    if (!reply) return reply.take_error();
    logout(*s);
    return target;
}

Result<TestResult> test_connection(const accounts::Account& account, const tls::Options& options) {
    auto s = session(account, options);
    if (!s) return s.take_error();
    auto reply = execute(*s, capability_command(), keep_kind(ResponseKind::Capability));
    if (!reply) return reply.take_error();
    TestResult result;
    for (const auto& r : reply->untagged) {
        if (r.kind != ResponseKind::Capability) continue;
        for (const auto& capability : r.capabilities) {
            std::string text = capability_text(capability);
            // The capabilities form a set.
            if (std::find(result.capabilities.begin(), result.capabilities.end(), text) == result.capabilities.end())
                result.capabilities.push_back(std::move(text));
        }
    }
    logout(*s);
    return result;
}

}  // namespace dravenor::imap_client
