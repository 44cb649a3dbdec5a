// Account, contact and calendar-subscription routes, the agenda and event creation.

#include "routes.hpp"

namespace app_lib {

Answer get_accounts(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_accounts(AppInner& app, Request&) { return not_yet_available(app); }
Answer delete_accounts(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_accounts_test(AppInner& app, Request&) { return not_yet_available(app); }
Answer get_contacts(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_contacts(AppInner& app, Request&) { return not_yet_available(app); }
Answer delete_contacts(AppInner& app, Request&) { return not_yet_available(app); }
Answer get_calendars(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_calendars(AppInner& app, Request&) { return not_yet_available(app); }
Answer delete_calendars(AppInner& app, Request&) { return not_yet_available(app); }
Answer get_agenda(AppInner& app, Request&) { return not_yet_available(app); }
Answer post_calendar_event(AppInner& app, Request&) { return not_yet_available(app); }

}  // namespace app_lib
