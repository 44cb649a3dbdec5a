// Attachments, POP3 sync, drafts and sending.

#include "routes.hpp"

namespace app_lib {

Answer post_attachment_data(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_attachment_save(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_pop3_sync(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_draft_save(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_send(AppInner& app, Request&) { return not_yet_available(app); }

}  // namespace app_lib
