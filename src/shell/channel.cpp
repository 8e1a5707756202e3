// The command channel of a window showing our own page: the page API script, the
// "invoke" script message handler with reply, the checks on every call, and the
// built-ins that belong to the calling window (window controls, updater).
#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "shell/gtk_app.hpp"
#include "shell/page_api.hpp"
#include "shell/replies.hpp"
#include "shell/updater.hpp"

namespace shell {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kBuiltinPrefix = "shell:";

// Windows that may call the shell's built-ins; the program's own commands are
// open to every window of our page.
bool builtins_granted(std::string_view label) {
  return label == "main" || label == "tray" || label == "capture-bar" || label.starts_with("viewer-");
}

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

// --- updater built-ins --------------------------------------------------------------

std::mutex g_update_mutex;
std::optional<updater::Release> g_release;   // from the last check
std::optional<std::string> g_download;       // verified bytes waiting for install

commands::Answer updater_call(App& app, std::string_view op) {
  updater::Options options = updater::build_options();
  auto check = [&]() -> commands::Answer {
    auto r = updater::check(options);
    if (!r) return std::unexpected(r.error());
    std::lock_guard lock(g_update_mutex);
    g_release = *r;
    g_download.reset();
    if (!*r) return Json(nullptr);
    return Json{{"version", (*r)->version}, {"currentVersion", (*r)->current_version},
                {"notes", (*r)->notes}, {"date", (*r)->date}};
  };
  auto download = [&]() -> commands::Answer {
    std::optional<updater::Release> release;
    {
      std::lock_guard lock(g_update_mutex);
      release = g_release;
    }
    if (!release) {
      if (auto c = check(); !c) return c;
      std::lock_guard lock(g_update_mutex);
      release = g_release;
    }
    if (!release) return std::unexpected("No update is available.");
    auto bytes = updater::download(options, *release);
    if (!bytes) return std::unexpected(bytes.error());
    (void)app.emit("updater-progress", Json{{"downloaded", bytes->size()}, {"total", bytes->size()}});
    std::lock_guard lock(g_update_mutex);
    g_download = std::move(*bytes);
    return Json(nullptr);
  };
  auto install = [&]() -> commands::Answer {
    std::string bytes;
    {
      std::lock_guard lock(g_update_mutex);
      if (!g_download) return std::unexpected("No verified update has been downloaded.");
      bytes = std::move(*g_download);
      g_download.reset();
    }
    auto exe = updater::current_executable();
    if (!exe) return std::unexpected(exe.error());
    if (auto ok = updater::install(bytes, *exe); !ok) return std::unexpected(ok.error());
    logger::info("Corvane", "update installed; relaunching");
    paths::relaunch();
  };
  if (op == "check") return check();
  if (op == "download") return download();
  if (op == "install") return install();
  if (op == "download_and_install") {
    if (auto d = download(); !d) return d;
    return install();
  }
  return std::unexpected(commands::not_found(fmt::format("shell:updater_{}", op)));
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
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    answer(pending, std::unexpected("The command message is not valid."));
    return TRUE;
  }
  std::string name = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();
  std::string label = w->label;

  if (name.starts_with(kBuiltinPrefix)) {
    std::string_view op = std::string_view(name).substr(kBuiltinPrefix.size());
    if (!builtins_granted(label)) {
      answer(pending, std::unexpected(fmt::format("{} not allowed on window {}", op, label)));
      return TRUE;
    }
    if (op.starts_with("window_")) {
      std::string_view wop = op.substr(7);
      if (auto q = app.window_query(label, wop)) {
        answer(pending, *q);
        return TRUE;
      }
      if (wop == "close") {
        answer(pending, Json(nullptr));
        (void)app.close_window(label);
        return TRUE;
      }
      if (wop == "set_focus") {
        auto s = app.focus_window(label);
        answer(pending, s ? commands::Answer(Json(nullptr)) : commands::Answer(std::unexpected(s.error())));
        return TRUE;
      }
      auto s = app.window_op(label, wop, args);
      answer(pending, s ? commands::Answer(Json(nullptr)) : commands::Answer(std::unexpected(s.error())));
      return TRUE;
    }
    if (op.starts_with("updater_")) {
      std::string uop(op.substr(8));
      // Network and file work: never on the GTK thread.
      std::thread([&app, pending, uop] { answer(pending, updater_call(app, uop)); }).detach();
      return TRUE;
    }
    if (op == "process_exit") {
      answer(pending, std::unexpected("process_exit not allowed on window " + label));
      return TRUE;
    }
  }

  commands::Call call{name, commands::Payload(std::move(args)), label};
  bool found = commands::dispatch(app, std::move(call), [pending](commands::Answer a) { answer(pending, std::move(a)); });
  if (!found) answer(pending, std::unexpected(commands::not_found(name)));
  return TRUE;
}

}  // namespace

void attach_channel(GtkApp&, WindowEntry& w) {
  // The message's reply is the number of the answer, whose text the page then
  // reads from the app scheme (see replies.hpp).
  std::string reply_url = std::string(kAppOrigin.substr(0, kAppOrigin.size() - 1)) + std::string(kReplyPath);
  std::string script = page_api_script(
      fmt::format("(text, onHead) => window.webkit.messageHandlers.invoke.postMessage(text)"
                  ".then((n) => fetch({} + n)).then((r) => readReply(r, onHead))",
                  nlohmann::json(reply_url).dump()),
      w.label);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(w.content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, "invoke", nullptr);
}

}  // namespace shell
