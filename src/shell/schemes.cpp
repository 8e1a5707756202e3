// The two schemes of our own page's context: "corvane" serves the embedded front
// end from memory, "asset" serves files of the asset scope, with byte ranges so
// that videos can seek. Both answer only views that show our own page.
#include <gio/gio.h>

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "app/assets.hpp"
#include "base/logger.hpp"
#include "shell/asset_scope.hpp"
#include "shell/gtk_app.hpp"
#include "shell/replies.hpp"

namespace shell {

namespace {

// --- a stream that ends after `remaining` bytes of its base stream -------------

struct RangeStream {
  // GObject treats a pointer to an instance as a pointer to its parent type, so this field has to
  // stay first; the casts in the functions below rely on it.
  GInputStream parent;
  // Holds a reference of its own, taken in `range_stream_new` and dropped in
  // `range_stream_finalize`.
  GInputStream* base;
  // Counted from where `base` stands when the stream is made, not from the start of the file.
  guint64 remaining;
};
struct RangeStreamClass {
  GInputStreamClass parent_class;
};

// The macro declares `range_stream_init` and `range_stream_class_init` and defines
// `range_stream_get_type` and `range_stream_parent_class`, so the functions below must keep these
// names.
G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancel, GError** error) {
  auto* self = reinterpret_cast<RangeStream*>(stream);
  // Zero means end of stream to a reader, so the range ends here even when the base has more to
  // give.
  if (self->remaining == 0) return 0;
  // With 100 bytes left and a 4,096-byte buffer, 100 are asked for, so the base is not read past
  // the range.
  gsize n = count < self->remaining ? count : static_cast<gsize>(self->remaining);
  gssize got = g_input_stream_read(self->base, buffer, n, cancel, error);
  // A short read counts what really arrived; an error (-1) or an early end of the base (0) leaves
  // the count alone and goes to the reader as it is.
  if (got > 0) self->remaining -= static_cast<guint64>(got);
  return got;
}

gboolean range_stream_close(GInputStream* stream, GCancellable* cancel, GError** error) {
  auto* self = reinterpret_cast<RangeStream*>(stream);
  return g_input_stream_close(self->base, cancel, error);
}

void range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<RangeStream*>(object);
  // GInputStream closes a still open stream while it is disposed, which comes before finalize and
  // calls `range_stream_close`; the base must therefore last until here.
  g_clear_object(&self->base);
  G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

// GIO's default asynchronous read calls `read_fn` on a worker thread, so `range_stream_read` may
// run outside the GTK thread and keeps to the stream's own fields and its base.
void range_stream_class_init(RangeStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
  G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
}

void range_stream_init(RangeStream* self) {
  self->base = nullptr;
  self->remaining = 0;
}

// `base` must already stand at the first byte wanted. It gets an extra reference here, so the
// caller still drops its own, and the returned stream belongs to the caller.
GInputStream* range_stream_new(GInputStream* base, guint64 length) {
  auto* self = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
  self->base = G_INPUT_STREAM(g_object_ref(base));
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

// --- helpers --------------------------------------------------------------------

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  // WebKit does not take the error over, so it is freed here. The request is finished after this
  // call, which is why callers return at once.
  GError* err = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Only views showing our own page may use the schemes (the context has no other
// views, but the check keeps it so if one ever is added).
bool from_our_page(WebKitURISchemeRequest* request) {
  // A request may come without a view, and a view that has loaded nothing has no address; both
  // count as not ours.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && std::string_view(uri).starts_with(kAppOrigin);
}

// Takes over `headers` but not `stream`: the response holds its own reference, and callers drop
// theirs afterwards. `length` must match what the stream delivers.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, const std::string& mime,
            int status, SoupMessageHeaders* headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  if (status != 200) webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// --- corvane://app/ -----------------------------------------------------------------

// Leading decimal digits of `text` as a number, the rest left in `text`.
std::optional<uint64_t> take_number(std::string_view& text) {
  uint64_t n = 0;
  // "12/head" gives 12 and leaves "/head". No digit at the start, or a number beyond 64 bits,
  // gives nothing and leaves `text` as it was.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return n;
}

// A command's answer, read once by the window that sent the command: "N" is the
// whole reply text, "N/head" its first part (see `take_reply_head`) and
// "N/rest/K" the text from byte K on.
void serve_reply(WebKitURISchemeRequest* request, std::string_view path) {
  WindowEntry* w = from_our_page(request) ? gtk_app().find_by_view(webkit_uri_scheme_request_get_web_view(request))
                                          : nullptr;
  ReplyStream reply;
  // Shortens `path` to what follows the number, which the branches below then compare.
  const std::optional<uint64_t> id = take_number(path);
  if (w && id) {
    if (path.empty()) {
      // The window's label goes along with the number, so knowing a number is not enough to read
      // another window's answer.
      reply = take_reply(*id, w->label);
    } else if (path == "/head") {
      reply = take_reply_head(*id, w->label);
    } else if (path.starts_with("/rest/")) {
      // Six is the length of "/rest/". "7/rest/262144" arrives here as "/rest/262144" and asks for
      // answer 7 from byte 262,144 on; anything after the digits refuses the request.
      path.remove_prefix(6);
      if (auto from = take_number(path); from && path.empty()) reply = take_reply(*id, w->label, *from);
    }
  }
  // An unknown number, a malformed path and a foreign view all end here with the same message.
  if (!reply.stream) {
    fail(request, G_IO_ERROR_NOT_FOUND, "No such answer");
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The length of this part, while X-Reply-Length is that of the whole text: the head of a
  // 1,000,000-byte answer says 262144 and 1000000, so the page can tell that a rest is waiting.
  soup_message_headers_append(headers, "Content-Length", std::to_string(reply.length).c_str());
  soup_message_headers_append(headers, "X-Reply-Length", std::to_string(reply.total).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  finish(request, reply.stream, reply.length, "application/json; charset=utf-8", 200, headers);
  g_object_unref(reply.stream);
}

void serve_app(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Holds the full address of the request, not just its host, so the origin is compared as a
  // prefix.
  const char* host = webkit_uri_scheme_request_get_uri(request);
  if (!host || !std::string_view(host).starts_with(kAppOrigin)) {
    fail(request, G_IO_ERROR_NOT_FOUND, "Not found");
    return;
  }
  // Answers are looked for before the embedded files, so no front end file can be served from
  // under this prefix.
  if (path && std::string_view(path).starts_with(kReplyPath)) {
    serve_reply(request, std::string_view(path).substr(kReplyPath.size()));
    return;
  }
  auto answer = assets::serve(path && *path ? path : "/");
  if (!answer) {
    fail(request, G_IO_ERROR_NOT_FOUND, "The front end is not built.");
    return;
  }
  // Copies the body, because WebKit goes on reading the stream after this function has returned
  // and `answer` is gone.
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer->is_html)
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(assets::content_security_policy()).c_str());
  finish(request, stream, static_cast<gint64>(answer->body.size()), answer->mime, 200, headers);
  g_object_unref(stream);
}

// --- asset://localhost/<encoded path> -------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  if (!from_our_page(request)) {
    fail(request, G_IO_ERROR_PERMISSION_DENIED, "Asset is not allowed");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = asset_scope().resolve(path ? path : "");
  if (!file) {
    logger::warn("Corvane::shell", "asset refused: {}", file.error());
    fail(request, G_IO_ERROR_PERMISSION_DENIED, file.error());
    return;
  }
  std::error_code ec;
  // This overload reports failure through `ec` instead of throwing; `size` means nothing until
  // `ec` has been checked below.
  uint64_t size = std::filesystem::file_size(*file, ec);
  GFile* gfile = g_file_new_for_path(file->c_str());
  GError* err = nullptr;
  GFileInputStream* in = g_file_read(gfile, nullptr, &err);
  g_object_unref(gfile);
  // Either step can fail while the other succeeded, so whatever exists of the error and the stream
  // is released before answering.
  if (!in || ec) {
    if (err) g_error_free(err);
    if (in) g_object_unref(in);
    fail(request, G_IO_ERROR_NOT_FOUND, "Asset not found");
    return;
  }
  const char* range_header = nullptr;
  if (SoupMessageHeaders* req = webkit_uri_scheme_request_get_http_headers(request))
    range_header = soup_message_headers_get_one(req, "Range");
  RangeRequest range = parse_range(range_header ? range_header : "", size);

  gboolean uncertain = FALSE;
  // Guesses from the file name alone, as no content is passed; a type without a MIME name falls
  // back to plain bytes.
  gchar* type = g_content_type_guess(file->c_str(), nullptr, 0, &uncertain);
  gchar* mime_c = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string mime = mime_c ? mime_c : "application/octet-stream";
  g_free(mime_c);
  g_free(type);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  // Only our own page reaches this scheme; let its scripts read what they fetch.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "corvane://app");
  // A script on another origin can read a header like Content-Range only when it is listed here,
  // and the page's origin differs from the asset scheme's.
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
  if (range.kind == RangeRequest::Kind::Unsatisfiable) {
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
    GInputStream* empty = g_memory_input_stream_new();
    finish(request, empty, 0, mime, 416, headers);
    g_object_unref(empty);
    g_object_unref(in);
    return;
  }
  if (range.kind == RangeRequest::Kind::Partial) {
    // Both ends are inclusive: bytes 500 to 999 make 500 bytes.
    uint64_t length = range.range.last - range.range.first + 1;
    // Must come before the wrapping below, since the range stream counts from the current
    // position.
    if (!g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(range.range.first), G_SEEK_SET, nullptr, &err)) {
      if (err) g_error_free(err);
      // `finish` has not taken the headers over yet on this path, so they are released here.
      soup_message_headers_unref(headers);
      g_object_unref(in);
      fail(request, G_IO_ERROR_FAILED, "Asset could not be read");
      return;
    }
    soup_message_headers_append(
        headers, "Content-Range", fmt::format("bytes {}-{}/{}", range.range.first, range.range.last, size).c_str());
    GInputStream* limited = range_stream_new(G_INPUT_STREAM(in), length);
    finish(request, limited, static_cast<gint64>(length), mime, 206, headers);
    // The response keeps `limited` alive and `limited` keeps `in`, so both local references can go
    // while the body is still being read.
    g_object_unref(limited);
    g_object_unref(in);
    return;
  }
  finish(request, G_INPUT_STREAM(in), static_cast<gint64>(size), mime, 200, headers);
  g_object_unref(in);
}

}  // namespace

void register_schemes(WebKitWebContext* context) {
  // Schemes belong to one context: a context that never passes through here, like the one for
  // outside pages in `init`, knows neither of them.
  webkit_web_context_register_uri_scheme(context, "corvane", serve_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "corvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "corvane");
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
}

}  // namespace shell
