// Message operations: lists, search, bodies, flags, keywords, moves, deletes and counts. Each
// opens its own session, selects the folder and ends the session.

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "imap_client.hpp"

namespace dravenor::imap_client {

namespace {

Result<Session> open_selected(const accounts::Account& account, std::string_view mailbox,
                              const tls::Options& options) {
    auto select = select_command(mailbox);
    if (!select) return select.take_error();
    auto s = session(account, options);
    if (!s) return s.take_error();
    auto reply = execute(*s, *select);
    if (!reply) return reply.take_error();
    return s;
}

// The distinct UIDs of the SEARCH answers, ascending, sorted in place. Not a set: a folder of a
// million messages costs 4 MB here instead of some 40 MB of tree nodes. The reply keeps its
// charge for them, so it must outlive their use.
std::deque<std::uint32_t>& searched_uids(Reply& reply) {
    auto& uids = reply.searched;
    // Servers mostly answer in ascending order already.
    if (!std::is_sorted(uids.begin(), uids.end())) std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

// The newest `limit` of the UIDs a search found (ascending), as list rows highest first.
Result<std::vector<MsgHead>> heads_of_newest(Session& s, const std::deque<std::uint32_t>& found, unsigned limit) {
    std::vector<std::uint32_t> taken;
    for (auto it = found.rbegin(); it != found.rend() && taken.size() < limit; ++it) taken.push_back(*it);
    std::vector<MsgHead> rows;
    if (taken.empty()) return rows;

    // Other clients' flag changes may arrive as unsolicited FETCH answers (RFC 3501 section
    // 7.4.2); only the first answer for each UID asked for, with its envelope, is kept.
    std::unordered_set<std::uint32_t> wanted(taken.begin(), taken.end());
    auto keep = [&wanted](const Response& r) {
        return r.kind == ResponseKind::Fetch && r.fetch.uid && r.fetch.envelope && wanted.erase(*r.fetch.uid) == 1;
    };
    auto reply = execute(s, uid_fetch_command(taken, "(UID FLAGS ENVELOPE)"), keep);
    if (!reply) return reply.take_error();
    for (const auto& r : reply->untagged) rows.push_back(head_from_fetch(r.fetch));
    std::stable_sort(rows.begin(), rows.end(), [](const MsgHead& a, const MsgHead& b) { return a.uid > b.uid; });
    return rows;
}

Result<std::vector<MsgHead>> list_by_search(const accounts::Account& account, std::string_view mailbox,
                                            const Command& search_command, unsigned limit,
                                            const tls::Options& options) {
    auto s = open_selected(account, mailbox, options);
    if (!s) return s.take_error();
    auto found = execute(*s, search_command, keep_kind(ResponseKind::Search));
    if (!found) return found.take_error();
    auto rows = heads_of_newest(*s, searched_uids(*found), limit);
    if (!rows) return rows.take_error();
    logout(*s);
    return rows;
}

// UID FETCH of one UID's body. Only the first answer for exactly this UID that carries the body
// is kept; the others (unsolicited ones, flag updates of this UID, later copies) are only noted,
// so a server repeating them cannot make the client hold them. Fails with "Nachricht nicht
// gefunden" without any answer for the UID and "Kein Nachrichtentext" without its body.
Result<std::string> fetch_body(Session& s, std::uint32_t uid, std::string_view items) {
    bool answered = false;
    bool have_body = false;
    auto keep = [&](const Response& r) {
        if (r.kind != ResponseKind::Fetch || r.fetch.uid != uid) return false;
        answered = true;
        if (have_body || !r.fetch.body) return false;
        have_body = true;
        return true;
    };
    auto reply = execute(s, uid_fetch_command({uid}, items), keep);
    if (!reply) return reply.take_error();
    if (!answered) return fail("Nachricht nicht gefunden");
    if (!have_body) return fail("Kein Nachrichtentext");
    return std::move(*reply->untagged.back().fetch.body);
}

Status store_and_logout(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                        const std::string& change, const tls::Options& options) {
    auto s = open_selected(account, mailbox, options);
    if (!s) return s.take_error();
    auto reply = execute(*s, uid_store_command(uid, change));
    if (!reply) return reply.take_error();
    logout(*s);
    return Status::success();
}

}  // namespace

Result<std::vector<MsgHead>> list_messages(const accounts::Account& account, std::string_view mailbox,
                                           unsigned limit, const tls::Options& options) {
    return list_by_search(account, mailbox, uid_search_command("ALL"), limit, options);
}

Result<std::vector<MsgHead>> search(const accounts::Account& account, std::string_view mailbox,
                                    std::string_view query, unsigned limit, const tls::Options& options) {
    return list_by_search(account, mailbox, search_text_command(query), limit, options);
}

Result<MsgFull> fetch_message(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                              const tls::Options& options) {
    auto s = open_selected(account, mailbox, options);
    if (!s) return s.take_error();
    // BODY[] without PEEK makes the server set \Seen (RFC 3501 section 6.4.5): opening a message
    // marks it read.
    auto body = fetch_body(*s, uid, "(UID FLAGS BODY[])");
    if (!body) return body.take_error();
    auto message = build_msg_full(account, uid, *body);
    if (!message) return message.take_error();
    logout(*s);
    return message;
}

Result<std::string> fetch_raw(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                              const tls::Options& options) {
    auto s = open_selected(account, mailbox, options);
    if (!s) return s.take_error();
    // BODY.PEEK leaves \Seen alone (RFC 3501 section 6.4.5); answers to UID FETCH always carry
    // the UID (section 6.4.8), which tells ours from unsolicited ones.
    auto body = fetch_body(*s, uid, "(BODY.PEEK[])");
    if (!body) return body.take_error();
    logout(*s);
    return body;
}

Status flag_seen(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid, bool seen,
                 const tls::Options& options) {
    return store_and_logout(account, mailbox, uid, seen ? "+FLAGS (\\Seen)" : "-FLAGS (\\Seen)", options);
}

Status flag_flagged(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid, bool flagged,
                    const tls::Options& options) {
    return store_and_logout(account, mailbox, uid, flagged ? "+FLAGS (\\Flagged)" : "-FLAGS (\\Flagged)", options);
}

Status set_keyword(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                   std::string_view keyword, bool on, const tls::Options& options) {
    // Only letters, numbers, "-" and "_" remain, so the keyword is a plain atom on the wire.
    std::string clean = keyword_char_filter(keyword);
    if (clean.empty()) return fail("Ungültiges Schlagwort");
    return store_and_logout(account, mailbox, uid, (on ? "+FLAGS (" : "-FLAGS (") + clean + ")", options);
}

Status move_message(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                    std::string_view target, const tls::Options& options) {
    auto move = uid_move_command(uid, target);
    if (!move) return move.take_error();
    auto s = open_selected(account, mailbox, options);
    if (!s) return s.take_error();
    auto reply = execute(*s, *move);
    if (!reply) return reply.take_error();
    logout(*s);
    return Status::success();
}

Status delete_message(const accounts::Account& account, std::string_view mailbox, std::uint32_t uid,
                      const tls::Options& options) {
    auto s = open_selected(account, mailbox, options);
    if (!s) return s.take_error();
    auto stored = execute(*s, uid_store_command(uid, "+FLAGS (\\Deleted)"));
    if (!stored) return stored.take_error();
    if (s->capabilities.empty()) {
        auto caps = execute(*s, capability_command());
        if (!caps) return caps.take_error();
    }
    bool uidplus = std::any_of(s->capabilities.begin(), s->capabilities.end(), [](const std::string& c) {
        return std::equal(c.begin(), c.end(), std::string_view("UIDPLUS").begin(), std::string_view("UIDPLUS").end(),
                          [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
    });
    // A plain EXPUNGE would also destroy messages other clients had only marked \Deleted.
    auto expunged = execute(*s, uidplus ? uid_expunge_command(uid) : expunge_command());
    if (!expunged) return expunged.take_error();
    logout(*s);
    return Status::success();
}

Result<std::uint32_t> unseen_count(const accounts::Account& account, std::string_view mailbox,
                                   const tls::Options& options) {
    auto s = open_selected(account, mailbox, options);
    if (!s) return s.take_error();
    auto found = execute(*s, uid_search_command("UNSEEN"), keep_kind(ResponseKind::Search));
    if (!found) return found.take_error();
    auto count = static_cast<std::uint32_t>(searched_uids(*found).size());
    logout(*s);
    return count;
}

}  // namespace dravenor::imap_client
