#pragma once
// The branches of the router, one file per route group (routes_<group>.cpp). Each branch checks
// its inputs in a fixed order; the first failing check decides the error text.

#include "router.hpp"

namespace app_lib {

// routes_session.cpp: status, unlock, lock, reset.
Answer get_status(AppInner& app, Request& request);
Answer post_unlock(AppInner& app, Request& request);
Answer post_lock(AppInner& app, Request& request);
Answer post_reset(AppInner& app, Request& request);

// routes_store.cpp: accounts, contacts, calendar subscriptions, the agenda and events.
Answer get_accounts(AppInner& app, Request& request);
Answer post_accounts(AppInner& app, Request& request);
Answer delete_accounts(AppInner& app, Request& request);
Answer post_accounts_test(AppInner& app, Request& request);
Answer get_contacts(AppInner& app, Request& request);
Answer post_contacts(AppInner& app, Request& request);
Answer delete_contacts(AppInner& app, Request& request);
Answer get_calendars(AppInner& app, Request& request);
Answer post_calendars(AppInner& app, Request& request);
Answer delete_calendars(AppInner& app, Request& request);
Answer get_agenda(AppInner& app, Request& request);
Answer post_calendar_event(AppInner& app, Request& request);

// routes_quelt.cpp: the identity service.
Answer post_quelt_login(AppInner& app, Request& request);
Answer post_quelt_connect(AppInner& app, Request& request);

// routes_mail.cpp: folder and message listings, the new-mail poll, opening a message.
Answer get_mailboxes(AppInner& app, Request& request);
Answer get_inbox(AppInner& app, Request& request);
Answer get_search(AppInner& app, Request& request);
Answer get_unified(AppInner& app, Request& request);
Answer get_newmail(AppInner& app, Request& request);
Answer get_message(AppInner& app, Request& request);

// routes_message.cpp: actions on one message.
Answer post_message_flag(AppInner& app, Request& request);
Answer post_message_star(AppInner& app, Request& request);
Answer post_message_move(AppInner& app, Request& request);
Answer post_message_junk(AppInner& app, Request& request);
Answer post_message_archive(AppInner& app, Request& request);
Answer post_message_delete(AppInner& app, Request& request);
Answer post_message_label(AppInner& app, Request& request);

// routes_transfer.cpp: attachments, POP3 sync, drafts and sending.
Answer post_attachment_data(AppInner& app, Request& request);
Answer post_attachment_save(AppInner& app, Request& request);
Answer post_pop3_sync(AppInner& app, Request& request);
Answer post_draft_save(AppInner& app, Request& request);
Answer post_send(AppInner& app, Request& request);

}  // namespace app_lib
