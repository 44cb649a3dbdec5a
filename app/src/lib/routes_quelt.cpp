// The identity-service routes: login from the keychain and upload of the store.

#include "routes.hpp"

namespace app_lib {

// Works without a session once built; until then it refuses in every state.
Answer post_quelt_login(AppInner&, Request&) { return dravenor::fail(not_yet_available_text); }
Answer post_quelt_connect(AppInner& app, Request&) { return not_yet_available(app); }

}  // namespace app_lib
