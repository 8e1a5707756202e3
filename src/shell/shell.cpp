// GTK application entry: main window and the app scheme.
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "assets.hpp"
#include "logger.hpp"

namespace shell {

namespace {

constexpr const char* kAppScheme = "corvane";
constexpr int kMainWidth = 1280;
constexpr int kMainHeight = 860;

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto answer = assets::serve(path ? path : "/");
  if (!answer) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "The front end is not built.");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->body.size()));
  webkit_uri_scheme_response_set_content_type(response, answer->mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer->is_html)
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(assets::content_security_policy()).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

int run(int argc, char** argv) {
  // Window placement, global shortcuts, clipboard watching and screen capture need X11.
  setenv("GDK_BACKEND", "x11", 1);
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Corvane");
  gtk_window_set_default_size(GTK_WINDOW(window), kMainWidth, kMainHeight);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kAppScheme) + "://app/").c_str());
  gtk_widget_show_all(window);

  logger::info("Corvane", "main window shown");
  gtk_main();
  return 0;
}

}  // namespace shell
