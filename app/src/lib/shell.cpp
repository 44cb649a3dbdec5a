#include "shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "bridge.hpp"
#include "files.hpp"
#include "json_record.hpp"
#include "mime.hpp"
#include "pool.hpp"
#include "router.hpp"
#include "settings.hpp"
#include "state.hpp"
#include "vault.hpp"

namespace app_lib {
namespace {

using dravenor::Result;

constexpr const char* application_id = "ch.brevant.dravenor.app";
constexpr const char* resource_prefix = "/ch/brevant/dravenor/web";
constexpr const char* message_channel = "dravenor";

enum class Automation { Off, On };

struct Shell {
    std::shared_ptr<AppInner> inner;
    BlockingPool pool;
    GtkApplication* application = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    Automation automation = Automation::Off;
    // Known only to the bridge script in the app's top-level page: a frame of another origin
    // inside it can reach the message channel but cannot read this.
    std::string token;
};

// Defines the page's one global, "dravenor": invoke(command, args) and the three notification
// calls. A rejection always carries a plain text, the router's error exactly as it was given.
//
// Every message is answered while WebKit hands it over, in the script context WebKit made for
// it. A router call takes longer: its message is answered with null at once, and the answer
// comes later as a call of the page's answer function with the call's id, the router's JSON as
// text and whether it succeeded. So the shell never keeps a script context past a message, nor
// makes one of its own: a second JavaScript VM beside WebKit's on the window's thread corrupts
// memory once either is torn down. The id holds a key of this page's own, so an answer meant for
// the page as it was before a reload finds nothing to settle.
constexpr const char* bridge_script = R"JS(((token) => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.dravenor;
  if (!channel) return;
  const asText = (e) => typeof e === 'string' ? e
      : (e && typeof e.message === 'string' ? e.message : String(e));
  const post = channel.postMessage.bind(channel);
  // Answers are JSON text, parsed here in the page's own process.
  const send = (message) => post(Object.assign({}, message, { token }))
      .then((text) => JSON.parse(text), (e) => { throw asText(e); });
  const pageKey = Array.from(crypto.getRandomValues(new Uint8Array(12)),
      (byte) => byte.toString(16).padStart(2, '0')).join('');
  let serial = 0;
  const waiting = new Map();
  // Every call settles: an answer that cannot be read rejects its call.
  Object.defineProperty(window, '__dravenorAnswer', {
    value: (id, ok, text) => {
      const call = waiting.get(id);
      if (!call) return;
      waiting.delete(id);
      if (ok !== 1) return call.reject(typeof text === 'string' ? text : 'Antwort nicht lesbar');
      let value;
      try {
        value = JSON.parse(text);
      } catch (e) {
        return call.reject('Antwort nicht lesbar');
      }
      call.resolve(value);
    },
    writable: false,
    configurable: false,
  });
  const route = (args) => new Promise((resolve, reject) => {
    const id = pageKey + '-' + (++serial);
    waiting.set(id, { resolve, reject });
    post({ command: 'api_call', args, id, token }).catch((e) => {
      waiting.delete(id);
      reject(asText(e));
    });
  });
  const notification = Object.freeze({
    isPermissionGranted: () => send({ notification: 'permission' }).then((state) => state === 'granted'),
    requestPermission: () => send({ notification: 'request' }),
    sendNotification: (options) => send({ notification: 'send', args: options || {} }),
  });
  Object.defineProperty(window, 'dravenor', {
    value: Object.freeze({
      invoke: (command, args) => String(command) === 'api_call' ? route(args === undefined ? {} : args)
          : send({ command: String(command), args: args === undefined ? {} : args }),
      notification,
    }),
    writable: false,
    configurable: false,
  });
})(TOKEN);)JS";

Result<std::string> new_bridge_token() {
    std::array<std::uint8_t, 24> bytes{};
    if (auto random = dravenor::vault::random_bytes(bytes.data(), bytes.size()); !random) return random.take_error();
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (auto byte : bytes) {
        token += hex[byte >> 4];
        token += hex[byte & 15];
    }
    return token;
}

std::string bridge_source(const std::string& token) {
    std::string source = bridge_script;
    auto at = source.rfind("TOKEN");
    source.replace(at, 5, "'" + token + "'");
    return source;
}

// WebKit labels the controls it draws itself (the file chooser's button and note, date and time
// fields, validation messages) in the language of the process's messages. The page is German
// whatever the user's locale, so these are too. gettext ignores LANGUAGE under the C locale, and
// the C locale is what every category gets when setlocale(LC_ALL, "") fails as a whole, as it
// does when any category names a locale that is not installed. So every category that names no
// usable locale gets C.UTF-8, which every system has; messages and characters also get it in
// place of C. Set before GTK reads the locale and the web process starts.
void use_german_messages() {
    g_setenv("LANGUAGE", "de_CH:de", TRUE);
    struct Category {
        int id;
        const char* name;
    };
    static constexpr Category categories[] = {
        {LC_CTYPE, "LC_CTYPE"},       {LC_NUMERIC, "LC_NUMERIC"},       {LC_TIME, "LC_TIME"},
        {LC_COLLATE, "LC_COLLATE"},   {LC_MONETARY, "LC_MONETARY"},     {LC_MESSAGES, "LC_MESSAGES"},
        {LC_PAPER, "LC_PAPER"},       {LC_NAME, "LC_NAME"},             {LC_ADDRESS, "LC_ADDRESS"},
        {LC_TELEPHONE, "LC_TELEPHONE"}, {LC_MEASUREMENT, "LC_MEASUREMENT"}, {LC_IDENTIFICATION, "LC_IDENTIFICATION"},
    };
    auto usable = [](const Category& category) {
        const char* name = std::setlocale(category.id, "");
        if (!name) return false;
        // Translations are converted to the character set of LC_CTYPE; ASCII would lose the
        // umlauts.
        bool plain = std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
        return !plain || (category.id != LC_MESSAGES && category.id != LC_CTYPE);
    };
    bool all_usable = true;
    for (const auto& category : categories) all_usable = all_usable && usable(category);
    if (all_usable) return;
    // LC_ALL would override the categories set below: hand its value to the others instead.
    const char* all = g_getenv("LC_ALL");
    if (all && *all) {
        std::string value = all;
        for (const auto& category : categories) g_setenv(category.name, value.c_str(), TRUE);
        g_unsetenv("LC_ALL");
    }
    for (const auto& category : categories) {
        if (!usable(category)) g_setenv(category.name, "C.UTF-8", TRUE);
    }
}

[[noreturn]] void fatal_start(const std::string& reason) {
    std::fprintf(stderr, "Fehler beim Start der Dravenor-App: %s\n", reason.c_str());
    std::exit(101);
}

#ifdef DRAVENOR_TEST_TRUST
// Only the test-only build has this: the window tests run their own mail servers under a
// throw-away CA, whose certificate they name in DRAVENOR_TEST_CA_FILE. That CA is trusted
// beside the built-in roots for the life of the process.
void trust_test_ca(AppInner& inner) {
    const char* path = std::getenv("DRAVENOR_TEST_CA_FILE");
    if (!path || !*path) return;
    int os_error = 0;
    auto pem = dravenor::files::read_file(path, os_error);
    if (!pem) fatal_start("Test-CA nicht lesbar: " + pem.error());
    static dravenor::tls::TrustAnchors anchors;
    anchors.pem = dravenor::tls::builtin_roots().pem + "\n" + *pem;
    inner.anchors = &anchors;
}
#endif

// The start-up hook: the per-user data directory of the application and the empty session.
std::shared_ptr<AppInner> setup_app_state() {
    std::string directory = ".";
    const char* base = g_get_user_data_dir();
    if (base && *base) {
        gchar* path = g_build_filename(base, application_id, nullptr);
        directory = path;
        g_free(path);
    }
    // A directory that cannot be made shows up as the store's own write error later.
    g_mkdir_with_parents(directory.c_str(), 0700);
    auto inner = std::make_shared<AppInner>();
    gchar* accounts = g_build_filename(directory.c_str(), "accounts.json", nullptr);
    inner->accounts_path = accounts;
    g_free(accounts);
    inner->quelt_url = quelt_base_url();
    return inner;
}

// ---- the embedded page ------------------------------------------------------------------

const char* content_type_for(const std::string& path) {
    if (g_str_has_suffix(path.c_str(), ".html")) return "text/html; charset=utf-8";
    if (g_str_has_suffix(path.c_str(), ".js")) return "text/javascript; charset=utf-8";
    return nullptr;
}

void refuse_asset(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Nicht gefunden");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    if (!uri || !is_app_uri(uri)) return refuse_asset(request);
    std::string path = (raw_path && *raw_path && std::strcmp(raw_path, "/") != 0) ? raw_path : "/index.html";
    const char* type = content_type_for(path);
    if (!type) return refuse_asset(request);
    GBytes* data = g_resources_lookup_data((resource_prefix + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!data) return refuse_asset(request);

    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type);
    // The header list replaces the content type set above, so it carries it again.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Content-Security-Policy", page_policy);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

// ---- the bridge -------------------------------------------------------------------------

// Answers a message while WebKit hands it over: the value is made in the message's own context.
void answer_now(WebKitScriptMessageReply* reply, JSCValue* message, bool ok, const std::string& text) {
    if (!ok) return webkit_script_message_reply_return_error_message(reply, text.c_str());
    // A plain string: the bridge script parses it in the page.
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// The answer of a router call on its way back to the page; delivered on the main thread only.
struct PendingAnswer {
    Shell* shell = nullptr;
    std::string id;
    bool ok = false;
    std::string text;  // JSON text of the answer, or the error text
};

gboolean deliver(gpointer data) {
    std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
    WebKitWebView* view = pending->shell->view;
    const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
    // The window is gone or shows something else: nobody waits for this answer.
    if (!shown || !is_app_uri(shown)) return G_SOURCE_REMOVE;
    // A string variant refuses what is not UTF-8, and an answer it refused would leave the page
    // waiting for good. The router hands out only UTF-8; this keeps the promise all the same.
    bool readable = g_utf8_validate(pending->text.data(), static_cast<gssize>(pending->text.size()), nullptr);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "id", g_variant_new_string(pending->id.c_str()));
    // Truth values are not among the argument types WebKit takes.
    g_variant_dict_insert_value(&arguments, "ok", g_variant_new_int32(pending->ok && readable ? 1 : 0));
    g_variant_dict_insert_value(&arguments, "text",
                                g_variant_new_string(readable ? pending->text.c_str() : "Antwort nicht lesbar"));
    // The call does not take the floating reference over: without the sink and the unref every
    // answer, megabytes for a large mail, would stay in the app's memory.
    GVariant* parameters = g_variant_ref_sink(g_variant_dict_end(&arguments));
    static constexpr char call[] = "window.__dravenorAnswer(id, ok, text);";
    webkit_web_view_call_async_javascript_function(view, call, -1, parameters, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
    g_variant_unref(parameters);
    return G_SOURCE_REMOVE;
}

#ifdef DRAVENOR_TEST_TRUST
// Only the test-only build has this: one line per router call as its work starts ("+") and ends
// ("-"), or as it joins a run under way ("="), with a monotonic time in milliseconds, in the file
// named by DRAVENOR_TEST_ROUTE_LOG. The window tests count calls in flight and time the router
// from it. The query is left out.
void log_routes(AppInner& inner) {
    const char* path = std::getenv("DRAVENOR_TEST_ROUTE_LOG");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    inner.route_watch = [fd](char sign, std::string_view call) {
        auto line = std::to_string(g_get_monotonic_time() / 1000) + " " + sign + " " + std::string(call) + "\n";
        // One write per line: appends of this size are not interleaved.
        [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
    };
}
#endif

void run_api_call(Shell& shell, const nlohmann::json& args, const std::string& id, WebKitScriptMessageReply* reply,
                  JSCValue* message) {
    auto call = read_api_call(args);
    if (!call) return answer_now(reply, message, false, call.error());
    answer_now(reply, message, true, "null");
    auto* pending = new PendingAnswer();
    pending->shell = &shell;
    pending->id = id;
    shell.pool.submit([inner = shell.inner, call = std::move(*call), pending]() mutable {
        try {
            auto answer = route(*inner, call.method, call.path, std::move(call.body));
            pending->ok = answer.ok();
            pending->text = answer.ok() ? answer_text(*answer) : answer.error();
        } catch (...) {
            pending->ok = false;
            pending->text = "Anfrage abgebrochen";
        }
        // At default priority: an idle callback waits behind every frame the page draws, and
        // while anything animates that can be seconds.
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver, pending, nullptr);
    });
}

void run_account_logo(Shell& shell, const nlohmann::json& args, WebKitScriptMessageReply* reply, JSCValue* message) {
    auto id = read_logo_id(args);
    if (!id) return answer_now(reply, message, false, id.error());
    auto logo = account_logo(*shell.inner, *id);
    if (!logo) return answer_now(reply, message, false, logo.error());
    answer_now(reply, message, true, *logo ? answer_text(nlohmann::json(**logo)) : "null");
}

bool notifications_available(Shell& shell) {
    return g_application_get_dbus_connection(G_APPLICATION(shell.application)) != nullptr;
}

void run_notification(Shell& shell, const std::string& call, const nlohmann::json& args,
                      WebKitScriptMessageReply* reply, JSCValue* message) {
    if (call == "permission" || call == "request") {
        std::string state = notifications_available(shell) ? "\"granted\"" : "\"denied\"";
        return answer_now(reply, message, true, state);
    }
    if (call != "send") return answer_now(reply, message, false, unknown_command_text(call));
    // Without a session bus there is nobody to show it; the page is not told.
    if (notifications_available(shell) && args.is_object()) {
        auto text_of = [&](const char* key) {
            auto found = args.find(key);
            return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        GNotification* notification = g_notification_new(text_of("title").c_str());
        g_notification_set_body(notification, text_of("body").c_str());
        g_application_send_notification(G_APPLICATION(shell.application), nullptr, notification);
        g_object_unref(notification);
    }
    answer_now(reply, message, true, "null");
}

std::string parsed_token(JSCValue* message) {
    if (!jsc_value_is_object(message)) return "";
    JSCValue* token = jsc_value_object_get_property(message, "token");
    std::string text;
    if (jsc_value_is_string(token)) {
        gchar* raw = jsc_value_to_string(token);
        text = raw ? raw : "";
        g_free(raw);
    }
    g_object_unref(token);
    return text;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    // The message does not say which document sent it; only the app's own page may be shown
    // while the bridge answers.
    const char* shown = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
    auto token = parsed_token(message);
    if (!shown || !is_app_uri(shown) || token != shell.token) {
        webkit_script_message_reply_return_error_message(reply, "Zugriff verweigert");
        return TRUE;
    }
    gchar* text = jsc_value_to_json(message, 0);
    nlohmann::json parsed = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (!parsed.is_object()) {
        answer_now(reply, message, false, "Ungültige Nachricht");
        return TRUE;
    }
    nlohmann::json args = parsed.contains("args") ? parsed["args"] : nlohmann::json::object();
    if (auto command = parsed.find("command"); command != parsed.end() && command->is_string()) {
        const auto& name = command->get_ref<const std::string&>();
        if (name == "api_call") {
            auto id = parsed.find("id");
            if (id == parsed.end() || !id->is_string()) {
                answer_now(reply, message, false, "Ungültige Nachricht");
                return TRUE;
            }
            run_api_call(shell, args, id->get<std::string>(), reply, message);
        } else if (name == "account_logo") {
            run_account_logo(shell, args, reply, message);
        } else {
            answer_now(reply, message, false, unknown_command_text(name));
        }
        return TRUE;
    }
    if (auto call = parsed.find("notification"); call != parsed.end() && call->is_string()) {
        run_notification(shell, call->get<std::string>(), args, reply, message);
        return TRUE;
    }
    answer_now(reply, message, false, "Ungültige Nachricht");
    return TRUE;
}

// ---- navigation, windows, menus ---------------------------------------------------------

void open_on_desktop(const char* uri) { g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto verdict = classify_navigation(uri ? uri : "");
    if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Links to the web and to mail go to the user's own programs, and only on a click.
    if (verdict == Navigation::Desktop && webkit_navigation_action_is_user_gesture(action)) open_on_desktop(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The navigation policy cannot tell the window from a frame, and lets "about:srcdoc" through
// for the reader's frames. Loads of the window itself are reported here: one that is not the
// app's page is stopped, and had it already replaced the page, the page is loaded again.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_app_uri(uri)) return;
    webkit_web_view_stop_loading(view);
    if (event == WEBKIT_LOAD_COMMITTED) webkit_web_view_load_uri(view, app_start_uri);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* entry = items; entry; entry = entry->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
            case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
                webkit_context_menu_remove(menu, item);
                break;
            default:
                break;
        }
    }
    g_list_free(items);
    return FALSE;
}

void on_view_close(WebKitWebView*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.window) gtk_widget_destroy(shell.window);
}

// ---- automation (tests only) ------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Dravenor");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// ---- the window -------------------------------------------------------------------------

WebKitWebView* make_view(Shell& shell) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // The page's language for what WebKit itself shows in it (date and time fields, the
    // language the page reports), whatever the user's locale says.
    const gchar* languages[] = {"de-CH", "de", nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
    // One page that never navigates, whose mails come as frames of it: WebKit's memory cache of
    // decoded resources and its cache of pages gone back from only hold the web process's memory
    // up, large mail after large mail.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, app_scheme, serve_asset, &shell, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          app_scheme);
    if (shell.automation == Automation::On) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_channel, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::dravenor", G_CALLBACK(on_script_message), &shell);
    const gchar* allow[] = {"dravenor://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge_source(shell.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              shell.automation == Automation::On, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &shell);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &shell);
    return view;
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.window = nullptr;
    shell.view = nullptr;
}

void on_activate(GtkApplication* application, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.window) {
        gtk_window_present(GTK_WINDOW(shell.window));
        return;
    }
    shell.window = gtk_application_window_new(application);
    gtk_widget_set_name(shell.window, "main");
    gtk_window_set_title(GTK_WINDOW(shell.window), "Dravenor");
    gtk_window_set_default_size(GTK_WINDOW(shell.window), 1100, 720);
    GdkGeometry limits{};
    limits.min_width = 720;
    limits.min_height = 500;
    gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(on_window_destroy), &shell);

    shell.view = make_view(shell);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    webkit_web_view_load_uri(shell.view, app_start_uri);
    gtk_widget_show_all(shell.window);
}

}  // namespace

int run(int argc, char** argv) {
    auto automation = Automation::Off;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) automation = Automation::On;
    }
    // GMime keeps process-wide tables; they are set up before any pool thread exists.
    dravenor::mime::init();
    g_set_prgname("dravenor-app");
    g_set_application_name("Dravenor");
    use_german_messages();
    if (!gtk_init_check(nullptr, nullptr)) fatal_start("keine Anzeige verfügbar");

    auto shell = std::make_unique<Shell>();
    shell->inner = setup_app_state();
#ifdef DRAVENOR_TEST_TRUST
    trust_test_ca(*shell->inner);
    log_routes(*shell->inner);
#endif
    shell->automation = automation;
    auto token = new_bridge_token();
    if (!token) fatal_start(token.error());
    shell->token = *token;
    auto flags = automation == Automation::On ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    shell->application = gtk_application_new(application_id, flags);
    g_signal_connect(shell->application, "activate", G_CALLBACK(on_activate), shell.get());
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(shell->application), nullptr, &error)) {
        std::string reason = error ? error->message : "unbekannter Fehler";
        if (error) g_error_free(error);
        fatal_start(reason);
    }
    // Once the shell stands, the program prints nothing: libraries below the core (the OpenPGP
    // library among them) write diagnostics straight to the error output, which must not carry
    // anything about the user's mail. Test runs keep it for their logs.
    if (automation == Automation::Off) {
        int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDERR_FILENO);
            ::close(null_fd);
        }
    }
    // The shell takes no command line: the automation flag is ours and GApplication never sees it.
    char* no_arguments[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(shell->application), 1, no_arguments);

    // A save that is under way holds the session lock: wait for it, then keep the lock so that
    // no other save starts while the process ends. Jobs still waiting on the network are cut off.
    std::unique_lock lock(shell->inner->session_mutex);
    shell->inner->session.reset();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace app_lib
