// The command channel of a window showing our own page: the page API script, the
// "invoke" script message handler with reply, and the check that the calling
// view shows our page. Every call, built-ins included, then goes to the
// dispatcher with the calling window's label (see app/command_builtins.hpp).
#include <fmt/format.h>

#include "app/commands.hpp"
#include "base/memory.hpp"
#include "base/logger.hpp"
#include "shell/gtk_app.hpp"
#include "shell/media_relay.hpp"
#include "shell/page_api.hpp"
#include "shell/replies.hpp"

namespace shell {

namespace {

using Json = nlohmann::json;

// Holds a pending reply and the context of the message it answers; answered at
// most once, both released on the GTK thread. The reply is the number of the
// answer, which the page then reads from the app scheme (see replies.hpp).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string label;
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message, std::string window)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
        label(std::move(window)) {}
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    GtkApp::post([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

void answer(const std::shared_ptr<PendingReply>& pending, commands::Answer a) {
  GtkApp::post([pending, a = std::move(a)]() mutable {
    uint64_t id = keep_reply(pending->label, std::move(a));
    JSCValue* v = jsc_value_new_number(pending->context, static_cast<double>(id));
    webkit_script_message_reply_return_value(pending->reply, v);
    g_object_unref(v);
  });
}

// The command a message names, read without parsing it: the page API writes
// every message as {"cmd":"<name>","args":...}. Empty when it does not start so.
std::string leading_command(std::string_view message) {
  constexpr std::string_view kLead = R"({"cmd":")";
  if (!message.starts_with(kLead)) return {};
  message.remove_prefix(kLead.size());
  const size_t end = message.find_first_of("\"\\");
  if (end == std::string_view::npos || message[end] != '"') return {};
  return std::string(message.substr(0, end));
}

// --- the handler ------------------------------------------------------------------------

gboolean on_invoke(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  GtkApp& app = gtk_app();
  WindowEntry* w = app.find_by_content(content);
  auto pending = std::make_shared<PendingReply>(reply, value, w ? w->label : std::string());
  const char* uri = w && w->view ? webkit_web_view_get_uri(w->view) : nullptr;
  // Every call is checked against the sending view's current address.
  if (!w || !w->app_page || !uri || !std::string_view(uri).starts_with(kAppOrigin)) {
    logger::warn("Corvane::shell", "command refused: the calling page is not the app");
    answer(pending, std::unexpected("The command channel is not available to this page."));
    return TRUE;
  }
  Json message;
  size_t message_bytes = 0;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    const std::string_view view = text ? text : "";
    message_bytes = view.size();
    // Too large a call is refused before it is parsed.
    if (auto limit = commands::argument_limit(leading_command(view)); limit && view.size() > *limit) {
      std::string name = leading_command(view);
      g_free(text);
      answer(pending, std::unexpected(commands::too_large(name.empty() ? "this command" : name, message_bytes)));
      return TRUE;
    }
    message = Json::parse(view, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(pending, std::unexpected("The command message is not valid."));
    return TRUE;
  }
  std::string name = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();
  std::string label = w->label;

  commands::Call call{name, commands::Payload(std::move(args)), label};
  bool found = commands::dispatch(app, std::move(call), [pending](commands::Answer a) { answer(pending, std::move(a)); });
  if (!found) answer(pending, std::unexpected(commands::not_found(name)));
  memory::trim_after(message_bytes);
  return TRUE;
}

}  // namespace

void attach_channel(GtkApp&, WindowEntry& w) {
  // The message's reply is the number of the answer, whose text the page then
  // reads from the app scheme, a long one in two parts (see replies.hpp).
  std::string reply_url = std::string(kAppOrigin.substr(0, kAppOrigin.size() - 1)) + std::string(kReplyPath);
  std::string script = page_api_script(
      fmt::format("(text, onHead) => window.webkit.messageHandlers.invoke.postMessage(text)"
                  ".then((n) => readInTwo({} + n, onHead))",
                  nlohmann::json(reply_url).dump()),
      w.label, media_relay::base());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(w.content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, "invoke", nullptr);
}

}  // namespace shell
