// Actions on one message: read state, flag, move, junk, archive, delete, labels.

#include "routes.hpp"

namespace app_lib {

Answer post_message_flag(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_message_star(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_message_move(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_message_junk(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_message_archive(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_message_delete(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_message_label(AppInner& app, Request&) { return not_yet_available(app); }

}  // namespace app_lib
