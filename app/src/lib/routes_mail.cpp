// Mail listing routes: folders, message lists, search, the unified inbox, the new-mail poll and one message.

#include "routes.hpp"

namespace app_lib {

Answer get_mailboxes(AppInner& app, Request&) { return not_yet_available(app); }
Answer get_inbox(AppInner& app, Request&) { return not_yet_available(app); }
Answer get_search(AppInner& app, Request&) { return not_yet_available(app); }
Answer get_unified(AppInner& app, Request&) { return not_yet_available(app); }
Answer get_newmail(AppInner& app, Request&) { return not_yet_available(app); }
Answer get_message(AppInner& app, Request&) { return not_yet_available(app); }

}  // namespace app_lib
