// The capture inbox's pass: each waiting capture becomes items (the media of an
// X post through the post service, any other address through the link import),
// is filed under its tags, collections and note, and leaves the inbox.
#include <fmt/format.h>

#include "ai/ai.hpp"
#include "app/addons.hpp"
#include "base/logger.hpp"
#include "base/util.hpp"
#include "import/import.hpp"
#include "import/inbox.hpp"
#include "store/sidecar.hpp"
#include "store/sqlite.hpp"
#include "web/import_media.hpp"
#include "web/import_url.hpp"
#include "web/net.hpp"

namespace inbox {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kTarget = "Corvane::inbox";

// Tests the path before reading it, because `at` throws on a missing level. A missing value and
// one of another type both give nothing, so a changed answer from the post service costs one field
// instead of the whole import.
std::optional<std::string> text_at(const Json& j, const char* pointer) {
  const Json::json_pointer ptr(pointer);
  if (!j.contains(ptr) || !j.at(ptr).is_string()) return std::nullopt;
  return j.at(ptr).get<std::string>();
}

// Elements without a text `url` are passed over, so one odd entry does not lose the others. Order
// is kept, and it decides the numbers in the item names.
std::vector<std::string> media_urls(const Json& j, const char* pointer) {
  std::vector<std::string> out;
  const Json::json_pointer ptr(pointer);
  if (!j.contains(ptr) || !j.at(ptr).is_array()) return out;
  for (const Json& m : j.at(ptr))
    if (m.is_object() && m.contains("url") && m["url"].is_string()) out.push_back(m["url"].get<std::string>());
  return out;
}

std::optional<int64_t> post_time(const Json& j) {
  const Json::json_pointer ptr("/tweet/created_timestamp");
  if (!j.contains(ptr)) return std::nullopt;
  const Json& t = j.at(ptr);
  // Must be tested first, since the integer test below is also true for unsigned values, and there
  // a number above INT64_MAX would turn negative. Fractions and texts give no time.
  if (t.is_number_unsigned()) {
    const uint64_t u = t.get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (t.is_number_integer()) return t.get<int64_t>();
  return std::nullopt;
}

// Full-size photos: the media host serves a reduced size unless asked otherwise.
std::string original_size(std::string url) {
  // An address on another host, or one that already chooses a size, is left alone. Otherwise
  // "a.jpg" gets "?name=orig", and "a?format=jpg" gets "&name=orig" because its query has already
  // begun.
  if (url.find(services().media_host) == std::string::npos || url.find("name=") != std::string::npos) return url;
  url += url.find('?') != std::string::npos ? "&name=orig" : "?name=orig";
  return url;
}

}  // namespace

std::expected<std::vector<int64_t>, std::string> import_x_media(App& app, AppState& state,
                                                                const std::string& post_id,
                                                                const std::string& address) {
  // The post service is the build's own address; the media addresses in its
  // answer are fetched content (see `download`).
  auto res = net::send(net::browser(), {.url = services().post_service + "/status/" + post_id});
  // An empty list, not an error: `process` then falls back to the link import, so an unreachable
  // post service does not fail the capture.
  if (!res) return std::vector<int64_t>{};
  auto body = net::read_bounded(std::move(*res), kPostAnswerCap);
  if (!body) return std::vector<int64_t>{};
  // With exceptions switched off, a bad answer comes back as a discarded value, which the next
  // line tests.
  const Json post = Json::parse(*body, nullptr, false);
  if (post.is_discarded()) return std::vector<int64_t>{};

  const auto handle = text_at(post, "/tweet/author/screen_name");
  // `all` holds an id for each medium, including items the library had before, and its size
  // numbers the names. `fresh` holds the items made by this call, the ones whose rows may be
  // changed. `fresh_videos` are those still to be handed to curation.
  std::vector<int64_t> all, fresh, fresh_videos;

  for (const std::string& url : media_urls(post, "/tweet/media/photos")) {
    auto bytes = download(original_size(url), kPhotoCap);
    if (!bytes) return std::unexpected(bytes.error());
    auto got = import::ingest(state.db, state.root, app, *bytes, address);
    if (!got) return std::unexpected(got.error());
    // An item that existed already keeps its name, since the user may have changed it.
    if (got->created) {
      const std::string name = media_name(handle, post_id, all.size());
      // The lock ends with this block, so it is not held during the next download.
      auto conn = state.db->lock();
      if (auto st = conn->prepare("UPDATE assets SET name = ?1 || '.' || format WHERE id = ?2")) {
        st->bind(1, name);
        st->bind(2, got->id);
        (void)st->run();
      }
      fresh.push_back(got->id);
    }
    all.push_back(got->id);
  }

  for (const std::string& url : media_urls(post, "/tweet/media/videos")) {
    auto bytes = download(url, kVideoCap);
    if (!bytes) return std::unexpected(bytes.error());
    // The private temporary folder (0700) rather than a shared, guessable one.
    const fs::path dir = util::private_temp_dir();
    if (auto made = util::create_dirs(dir); !made) return std::unexpected(made.error());
    // The count goes on from the photos: after two photos the first video has index 2 and its name
    // ends in "(3)".
    const fs::path file = dir / (media_name(handle, post_id, all.size()) + ".mp4");
    if (auto w = util::write_file_atomic(file, *bytes); !w) return std::unexpected(w.error());
    auto got = import::ingest_video(state.db, state.root, file);
    std::error_code ec;
    // Removed before the result is tested, so the temporary file also goes when the import fails.
    fs::remove(file, ec);
    if (!got) return std::unexpected(got.error());
    if (got->created) {
      auto conn = state.db->lock();
      // `ingest` was given the address for photos, but `ingest_video` takes just the file, so the
      // source is written here.
      if (auto st = conn->prepare("UPDATE assets SET source_url = ?1 WHERE id = ?2")) {
        st->bind(1, address);
        st->bind(2, got->id);
        (void)st->run();
      }
      fresh.push_back(got->id);
      fresh_videos.push_back(got->id);
    }
    all.push_back(got->id);
  }

  const auto byline = post_byline(text_at(post, "/tweet/author/name"), handle);
  std::optional<std::string> date;
  if (auto t = post_time(post)) date = sidecar::rfc3339(*t);
  std::optional<std::string> text;
  if (auto raw = text_at(post, "/tweet/text")) {
    // A blank text counts as none, so the description is not filled with white space.
    std::string trimmed(util::trim_space(*raw));
    if (!trimmed.empty()) text = std::move(trimmed);
  }
  if (!fresh.empty()) {
    auto conn = state.db->lock();
    for (int64_t id : fresh) {
      // A missing byline or date is bound as null, and COALESCE then keeps what the row has. The
      // post's text fills an empty description but does not replace an existing one.
      auto st = conn->prepare(
          "UPDATE assets SET site_name = 'X', author = COALESCE(?1, author), "
          "published_at = COALESCE(?2, published_at), "
          "description = CASE WHEN COALESCE(description, '') = '' THEN ?3 ELSE description END WHERE id = ?4");
      if (!st) continue;
      if (byline) st->bind(1, *byline); else st->bind_null(1);
      if (date) st->bind(2, *date); else st->bind_null(2);
      if (text) st->bind(3, *text); else st->bind_null(3);
      st->bind(4, id);
      (void)st->run();
    }
  }
  // Photos went to curation through `ingest` already.
  for (int64_t id : fresh_videos) ai::auto_curate(app, id);
  // Includes items that were there before, so the capture's tags, collections and note reach them
  // too.
  return all;
}

std::expected<std::vector<int64_t>, std::string> process(App& app, AppState& state, const Capture& c) {
  auto address = target_url(c);
  if (!address) return std::unexpected(address.error());
  // Both tests are needed: the path must carry a post id and the host must belong to the service.
  // A post without media falls through to the link import below.
  if (auto post = import::x_status_id(*address); post && is_x(*address)) {
    auto media = import_x_media(app, state, *post, *address);
    if (!media) return std::unexpected(media.error());
    if (!media->empty()) return *media;
  }
  auto got = import::import_url(app, state, *address, addons::LINKS.load());
  if (!got) return std::unexpected(got.error());
  return std::vector<int64_t>{got->id};
}

void run(App& app) {
  auto state = app.state();
  if (!state) return;
  bool imported = false;
  // The list is made once, so a capture that arrives during the pass waits for the next one.
  for (const fs::path& file : pending(state->root)) {
    auto text = read_capture_file(file);
    // Starts as an error, so a file that could not be read and one that could not be parsed take
    // the same way out below.
    std::expected<Capture, std::string> capture = std::unexpected(std::string());
    if (text) capture = parse_capture(*text);
    if (!text || !capture) {
      fail_raw(state->root, file, kUnreadable);
      continue;
    }
    auto ids = process(app, *state, *capture);
    if (!ids) {
      logger::warn(kTarget, "inbox: {} failed: {}", file.string(), ids.error());
      // Replaces an error the capture may carry from an earlier failure, so the failed copy tells
      // the latest reason.
      capture->error = ids.error();
      fail(state->root, file, *capture);
      continue;
    }
    // Filed before the capture is deleted: a crash in between leads to a repeat, in which existing
    // tag and collection links are ignored and a note already at the front is not added again. The
    // other order could lose the tags and the note.
    apply(state->db, state->root, *ids, *capture);
    std::error_code ec;
    fs::remove(file, ec);
    imported = true;
    logger::warn(kTarget, "inbox: {} imported ({} items)", file.string(), ids->size());
  }
  // Sent once after the loop, so listeners reload a single time however many captures were
  // imported.
  if (imported) (void)app.emit("library-changed", nullptr);
}

bool spawn(App& app) { return start_pass(app, run); }

}  // namespace inbox
