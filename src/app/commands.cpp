// The command table and the dispatcher; see commands.hpp and command_bind.hpp.
//
// To add a command: write its body in its module (a plain function, parameters
// App& / AppState& / arguments in the order the command declares them) and add
// one line to kTable below. The table is the only list of commands.
#include "app/commands.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "ai/ai.hpp"
#include "app/addons.hpp"
#include "capture/capture.hpp"
#include "capture/capture_bar.hpp"
#include "export/feedback.hpp"
#include "capture/capture_studio.hpp"
#include "library/browse.hpp"
#include "library/collections.hpp"
#include "app/command_bind.hpp"
#include "app/command_builtins.hpp"
#include "store/db.hpp"
#include "import/demo.hpp"
#include "import/eagle.hpp"
#include "export/export.hpp"
#include "export/export_sheet.hpp"
#include "export/export_share.hpp"
#include "import/onboarding.hpp"
#include "import/import.hpp"
#include "library/item_edits.hpp"
#include "store/library.hpp"
#include "base/logger.hpp"
#include "base/paths.hpp"
#include "app/runtime.hpp"
#include "app/semantic.hpp"
#include "store/settings.hpp"
#include "app/shellcmd.hpp"
#include "app/startup.hpp"
#include "library/tags.hpp"
#include "base/text_limits.hpp"
#include "base/util.hpp"
#include "media/font.hpp"
#include "media/vector.hpp"
#include "app/vault_commands.hpp"
#include "app/windows.hpp"
#include "web/import_link_health.hpp"
#include "web/import_probe.hpp"
#include "visual/clip_index.hpp"
#include "visual/constellation_run.hpp"
#include "visual/models.hpp"
#include "web/import_url.hpp"
#include "sync/app_commands.hpp"
#include "endpoint/browsers.hpp"
#include "endpoint/mcp.hpp"
#include "endpoint/mcp_write.hpp"

// A chosen source travels as [id, path]; any other shape is refused before
// any import starts.
template <>
struct commands::Arg<onboarding::SourcePick> {
  // This specialisation has to stand above kTable: the table line for onboarding_import takes a
  // vector of SourcePick, and a template must be specialised before the first use that would
  // instantiate it. The checks run from the outside in, and the first failure is the one reported.
  static std::expected<onboarding::SourcePick, std::string> decode(const ArgValue& v) {
    const Json& j = v.json();
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a tuple of size 2"));
    // The length must match exactly, so extra members are refused as well as missing ones. An
    // array holding one string gives "invalid length 1, expected a tuple of size 2". This check
    // also keeps j[0] and j[1] below inside the array.
    if (j.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", j.size()));
    auto id = Arg<std::string>::decode(v.child(j[0]));
    // A member of the wrong type keeps the string decoder's own error text, and the path is not
    // looked at once the id has failed.
    if (!id) return std::unexpected(id.error());
    auto path = Arg<std::string>::decode(v.child(j[1]));
    if (!path) return std::unexpected(path.error());
    return onboarding::SourcePick{std::move(*id), std::move(*path)};
  }
};

namespace commands {

namespace {

// The functions in this block adapt calls whose signature does not fit the table: here the
// settings module wants the configuration, while a command is given the whole AppState.
std::string get_clip_token(AppState& state) { return settings::clip_token(state.config); }
bool autostart_enabled() { return settings::autostart_enabled(); }

std::expected<void, std::string> set_autostart(bool enabled) { return settings::set_autostart(enabled); }

// Up to two 8 s requests and then the article test: never on a task thread.
std::string probe_url(std::string url) {
  // The closure captures by reference, here and in the wrappers below. That holds because
  // runtime::blocking hands back the closure's result, so this frame and its parameters stay alive
  // until the closure has finished. Work that outlives the call must not be passed this way.
  return runtime::blocking([&url] { return import::probe_url(url); });
}

// The AI service's records keep their members' order on the wire.
Out get_ai_config(AppState& state) { return ai::to_json(ai::get_ai_config(state)); }
// The module returns a typed record and its to_json overload makes the Out, so the member names
// and their order are decided in the module and not here.
Out agent_config(AppState& state) { return mcp::to_json(mcp::agent_config(state)); }
Out ai_usage(AppState& state) { return ai::to_json(ai::ai_usage(state)); }
Out curator_report(AppState& state) { return ai::to_json(ai::curator_report(state)); }
// One request of up to 90 s: on the blocking pool, like every network wait.
std::expected<std::string, std::string> ai_test_connection(std::string key, std::string base, std::string model) {
  return runtime::blocking([&] { return ai::ai_test_connection(key, base, model); });
}
std::expected<Out, std::string> curator_suggest(AppState& state) {
  // Only the request runs inside the blocking call; the JSON is built afterwards, back on the
  // thread that runs the command.
  auto list = runtime::blocking([&] { return ai::curator_suggest(state); });
  if (!list) return std::unexpected(list.error());
  // Starting from Out::array() makes an empty list of suggestions travel as [] and not as null,
  // which is what a default-constructed value would give.
  Out out = Out::array();
  for (const ai::Suggestion& s : *list) out.push_back(ai::to_json(s));
  return out;
}

// An embeddings request (or the visual encoder) and a ranking: on the blocking pool.
std::expected<std::vector<int64_t>, std::string> semantic_ids(App& app, AppState& state, std::string query,
                                                              std::optional<uint64_t> limit) {
  // Moving the query out of the captured parameter is possible because the closure runs once;
  // nothing after the call reads it. An absent limit is passed on as an empty optional, so the
  // default is left to the semantic module.
  return runtime::blocking([&] { return semantic::semantic_ids(app, state, std::move(query), limit); });
}
std::expected<std::vector<browse::AssetDto>, std::string> semantic_search(AppState& state, std::string query,
                                                                          std::optional<uint64_t> limit) {
  return runtime::blocking([&] { return semantic::semantic_search(state, std::move(query), limit); });
}

// Up to two 8 s requests: on the blocking pool, like the probe.
std::expected<int64_t, std::string> check_link(AppState& state, int64_t asset_id) {
  return runtime::blocking([&] { return import::check_link(state, asset_id); });
}

// Every picture of a sheet is decoded and resized: seconds of work that must
// not hold the serial command thread (the grid's queries wait behind it).
std::expected<std::string, std::string> export_contact_sheet(AppState& state, std::vector<int64_t> asset_ids,
                                                             std::string path, bool dark) {
  // This wait leaves the serial thread only because the table line also says Runs::Blocking. With
  // Runs::Now the command would sit on the serial thread until the sheet was written, even though
  // the work itself runs elsewhere.
  return runtime::blocking(
      [&] { return export_::export_contact_sheet(state, std::move(asset_ids), std::move(path), dark); });
}

// Sync: every command works on the process's runner (null before one started).
namespace vsync = vault_sync::app;
// The runner is asked for on every call and not kept, so a command sent after the runner has
// started sees it even if an earlier one found null. The sync functions receive that null and have
// to deal with it themselves.
vsync::SyncStatus sync_status() { return vsync::sync_status(vsync::runner()); }
std::expected<vsync::SyncStatus, std::string> sync_pause(bool paused) { return vsync::sync_pause(vsync::runner(), paused); }
std::expected<void, std::string> sync_now() { return vsync::sync_now(vsync::runner()); }
std::expected<void, std::string> sync_allow_deletes() { return vsync::sync_allow_deletes(vsync::runner()); }
std::expected<vsync::SyncStatus, std::string> sync_disconnect() { return vsync::sync_disconnect(vsync::runner()); }
std::expected<vsync::SyncProbe, std::string> sync_test(std::string url, std::string user, std::string password,
                                                       std::optional<std::string> pin) {
  // The test, connect and adopt commands wait for a server and therefore go through the blocking
  // pool, while status, pause, sync now, allow deletes and disconnect are called directly on the
  // serial thread. An absent pin stays an empty optional.
  return runtime::blocking([&] { return vsync::sync_test(vsync::runner(), url, user, password, std::move(pin)); });
}
std::expected<vsync::SyncStatus, std::string> sync_connect(std::string url, std::string user, std::string password,
                                                           std::string name, std::optional<std::string> pin) {
  return runtime::blocking(
      [&] { return vsync::sync_connect(vsync::runner(), url, user, password, name, std::move(pin)); });
}
// On success the application starts again and this never answers.
std::expected<void, std::string> sync_adopt(std::string url, std::string user, std::string password, std::string name,
                                            std::optional<std::string> pin) {
  return runtime::blocking([&] {
    // The restart is handed over as a callback, so it can happen only from inside sync_adopt. When
    // sync_adopt returns an error instead, that error is the command's answer.
    return vsync::sync_adopt(vsync::runner(), url, user, password, name, std::move(pin), [] { paths::relaunch(); });
  });
}
std::expected<std::string, std::string> sync_set_remote(std::string url, std::optional<bool> save) {
  return runtime::blocking([&] { return vsync::sync_set_remote(vsync::runner(), url, save); });
}
std::vector<vsync::FoundServer> sync_discover() {
  return runtime::blocking([] { return vsync::discover(vsync::companion_path()); });
}
// Waits for the companion to draw the code: on the blocking pool.
std::expected<std::string, std::string> sync_pairing_code() {
  return runtime::blocking([] { return vsync::sync_pairing_code(vsync::runner(), vsync::companion_path()); });
}

// Starts the companion for the default browser and for icons not yet cached.
Out browsers_status(AppState& state) {
  // The conversion to Out is inside the closure, so the closure's result is already the finished
  // answer.
  return runtime::blocking([&state] { return Out(browsers::browsers_status(state.config, vsync::companion_path())); });
}
// Feedback: every request waits on the network, on the blocking pool; the
// window picture is taken before the message goes out.
std::expected<feedback::FeedbackSent, std::string> send_feedback(App& app, AppState& state, std::string kind,
                                                                 std::string title, std::string message,
                                                                 bool include_screenshot,
                                                                 std::optional<nlohmann::json> diagnostics) {
  return runtime::blocking([&] {
    // The picture is passed as a function, so whether and when to take it is settled in
    // send_feedback, which also gets include_screenshot. The callback needs App, which is why this
    // command takes both App and AppState.
    return feedback::send_feedback(state, kind, title, message, include_screenshot, diagnostics,
                                   [&app] { return capture::capture_own_window(app); });
  });
}
std::expected<void, std::string> feedback_upload_path(AppState& state, std::string ticket, std::string path) {
  return runtime::blocking([&] { return feedback::feedback_upload_path(state, ticket, path); });
}
std::expected<void, std::string> feedback_upload_file(AppState& state, std::string ticket, std::string token,
                                                      std::string name) {
  return runtime::blocking([&] { return feedback::feedback_upload_file(state, ticket, token, name); });
}
std::expected<void, std::string> feedback_upload_item(AppState& state, std::string ticket, int64_t asset_id) {
  return runtime::blocking([&] { return feedback::feedback_upload_item(state, ticket, asset_id); });
}
std::expected<nlohmann::ordered_json, std::string> feedback_path_info(AppState& state, std::string path) {
  // Unlike the upload commands around it, this one is called directly and is listed as Runs::Now,
  // so it holds the serial thread for as long as it takes. Slow work added to it would delay the
  // commands queued behind it.
  return feedback::feedback_path_info(state, path);
}
nlohmann::ordered_json collect_diagnostics(AppState& state) { return feedback::collect_diagnostics(state); }
// First start: the scan and the inspection read many folders, on the blocking pool.
std::expected<Out, std::string> onboarding_scan(AppState& state) {
  // The skip list is worked out inside the closure too, so reading it also happens on the blocking
  // pool. If no source is found, the loop below adds nothing and the page receives [].
  auto cards = runtime::blocking([&] { return onboarding::scan(onboarding::skip_list(state, true)); });
  Out out = Out::array();
  for (const onboarding::FoundSource& c : cards) out.push_back(onboarding::to_json(c));
  return out;
}
std::expected<Out, std::string> onboarding_inspect(AppState& state, std::string path) {
  auto card = runtime::blocking([&] { return onboarding::inspect(path, onboarding::skip_list(state, false)); });
  if (!card) return std::unexpected(card.error());
  return onboarding::to_json(*card);
}
std::expected<Out, std::string> inspect_source(std::string path) {
  // No runtime::blocking here: the table runs this command as Runs::Task, so it is off the serial
  // thread but occupies a task thread while it reads.
  auto info = onboarding::inspect_source(path);
  if (!info) return std::unexpected(info.error());
  return onboarding::to_json(*info);
}
std::expected<int64_t, std::string> onboarding_import(App& app, AppState& state,
                                                      std::vector<onboarding::SourcePick> sources) {
  // The picks were decoded one by one by the Arg specialisation at the top, so a list with a
  // malformed pick never gets this far.
  return onboarding::import_sources(app, state, sources);
}
// On success the application starts again and this never answers.
std::expected<void, std::string> demo_add_vault(AppState& state) {
  return demo::demo_add_vault(state, [] { paths::relaunch(); });
}

// Keys are tied to the function's parameters by position, after App& and AppState&, and not by
// name: ai_test_connection declares key, base, model and is listed with "apiKey", "baseUrl",
// "model". Swapping two keys of the same type would still compile and would swap their values.
// Runs::Now puts a command on the serial thread, where it delays those behind it; the other two
// values send it to the task pool. The array is constexpr because the length window and the check
// of kTransfers below read its names at compile time.
constexpr Entry kTable[] = {
    // Vault and catalog store
    command<&vaultcmd::create_vault>("create_vault", Runs::Now, "parent", "name"),
    command<&vaultcmd::download_original>("download_original", Runs::Blocking, "assetId"),
    command<&vaultcmd::forget_vault>("forget_vault", Runs::Now, "path"),
    command<&shellcmd::library_location>("library_location", Runs::Now),
    command<&shellcmd::library_root>("library_root", Runs::Now),
    command<&vaultcmd::list_vaults>("list_vaults", Runs::Now),
    command<&vaultcmd::move_library>("move_library", Runs::Now, "dest"),
    command<&vaultcmd::open_library>("open_library", Runs::Now, "path"),
    command<&shellcmd::set_pending_import>("set_pending_import", Runs::Now, "path"),
    command<&vaultcmd::switch_vault>("switch_vault", Runs::Now, "path"),
    command<&vaultcmd::update_vault_meta>("update_vault_meta", Runs::Now, "path", "name", "description"),
    command<&vaultcmd::vault_rebuild>("vault_rebuild", Runs::Now),

    // File import and media processing
    command<&importcmd::drop_append>("drop_append", Runs::Now, "token", "data"),
    command<&importcmd::drop_begin>("drop_begin", Runs::Now, "token", "name"),
    command<&importcmd::drop_commit>("drop_commit", Runs::Task, "token", "name", "folderId"),
    command<&font::font_info>("font_info", Runs::Now, "assetId"),
    command<&font::font_install>("font_install", Runs::Now, "assetId"),
    command<&font::font_uninstall>("font_uninstall", Runs::Now, "assetId"),
    command<&font::fonts_installed>("fonts_installed", Runs::Now),
    command<&demo_add_vault>("demo_add_vault", Runs::Task),
    command<&demo::demo_fill_current_vault>("demo_fill_current_vault", Runs::Task),
    command<&demo::demo_remove>("demo_remove", Runs::Now),
    command<&importcmd::import_any>("import_any", Runs::Task, "folder"),
    command<&eagle::import_eagle_library>("import_eagle_library", Runs::Task, "libPath"),
    command<&importcmd::import_clipboard_image>("import_clipboard_image", Runs::Task, "data", "source"),
    command<&importcmd::import_dropped_file>("import_dropped_file", Runs::Task, "name", "data"),
    command<&importcmd::import_folder>("import_folder", Runs::Task, "folder"),
    command<&importcmd::import_paths>("import_paths", Runs::Task, "paths", "folderId"),
    command<&inspect_source>("inspect_source", Runs::Task, "path"),
    command<&vector::list_formats>("list_formats", Runs::Now),
    command<&onboarding_import>("onboarding_import", Runs::Task, "sources"),
    command<&onboarding_inspect>("onboarding_inspect", Runs::Task, "path"),
    command<&onboarding_scan>("onboarding_scan", Runs::Task),
    command<&set_asset_thumb>("set_asset_thumb", Runs::Now, "assetId", "data"),
    command<&vector::svg_source>("svg_source", Runs::Now, "assetId"),
    command<&importcmd::take_pending_import>("take_pending_import", Runs::Now),
    command<&font::user_fonts_dir_command>("user_fonts_dir", Runs::Now),

    // Application shell
    command<&autostart_enabled>("autostart_enabled", Runs::Now),
    command<&startup::boot_state>("boot_state", Runs::Now),
    command<&shellcmd::capture_permission_request>("capture_permission_request", Runs::Now),
    command<&shellcmd::capture_permission_status>("capture_permission_status", Runs::Now),
    command<&shellcmd::dev_log>("dev_log", Runs::Now, "line"),
    command<&shellcmd::get_capture_keep_visible>("get_capture_keep_visible", Runs::Now),
    command<&shellcmd::get_capture_shortcut>("get_capture_shortcut", Runs::Now),
    command<&get_clip_token>("get_clip_token", Runs::Now),
    command<&agent_config>("agent_config", Runs::Now),
    command<&mcp::set_agent_write>("set_agent_write", Runs::Now, "allowed"),
    command<&mcp::set_collection_taste>("set_collection_taste", Runs::Now, "folderId", "text"),
    command<&shellcmd::get_clip_watch>("get_clip_watch", Runs::Now),
    command<&shellcmd::open_external>("open_external", Runs::Now, "url"),
    command<&shellcmd::qa_result>("qa_result", Runs::Now, "id", "ok", "value"),
    command<&shellcmd::relaunch_app>("relaunch_app", Runs::Now),
    command<&shellcmd::reveal_in_finder>("reveal_in_finder", Runs::Now, "path"),
    command<&addons::set_addons>("set_addons", Runs::Now, "addons"),
    command<&set_autostart>("set_autostart", Runs::Now, "enabled"),
    command<&shellcmd::set_capture_keep_visible>("set_capture_keep_visible", Runs::Now, "keep"),
    command<&shellcmd::set_clip_watch>("set_clip_watch", Runs::Now, "on"),
    command<&shellcmd::take_notice>("take_notice", Runs::Now),
    command<&windows::open_viewer>("open_viewer", Runs::Now, "assetId"),
    command<&windows::peek_close>("peek_close", Runs::Now),
    command<&windows::set_capture_shortcut>("set_capture_shortcut", Runs::Now, "accel"),
    command<&windows::set_undo_labels>("set_undo_labels", Runs::Now, "undo", "redo"),
    command<&windows::tray_action>("tray_action", Runs::Now, "id"),

    // Library browsing
    command<&browse::asset_meta>("asset_meta", Runs::Now, "assetId"),
    command<&browse::colors_for_assets>("colors_for_assets", Runs::Now, "assetIds"),
    command<&browse::folders_for_assets>("folders_for_assets", Runs::Now, "assetIds"),
    command<&browse::get_asset>("get_asset", Runs::Now, "assetId"),
    command<&browse::last_added>("last_added", Runs::Now),
    command<&browse::library_counts>("library_counts", Runs::Now),
    command<&browse::library_stats>("library_stats", Runs::Now),  // keys: commands::Arguments<SearchArgs>
    command<&browse::list_assets>("list_assets", Runs::Now, "offset", "limit"),
    command<&browse::search_assets_command>("search_assets", Runs::Now),  // keys: commands::Arguments<SearchArgs>
    command<&browse::tags_for_assets>("tags_for_assets", Runs::Now, "assetIds"),
    command<&browse::timeline_buckets>("timeline_buckets", Runs::Now),
    command<&browse::untagged_in>("untagged_in", Runs::Now, "assetIds"),

    // Library editing: collections
    command<&collections::create_folder>("create_folder", Runs::Now, "name", "parentId"),
    command<&collections::delete_folder>("delete_folder", Runs::Now, "id"),
    command<&collections::list_folders>("list_folders", Runs::Now),
    command<&collections::move_folder>("move_folder", Runs::Now, "id", "newParentId"),
    command<&collections::rename_folder>("rename_folder", Runs::Now, "id", "name"),
    command<&collections::restore_folder>("restore_folder", Runs::Now, "snap"),
    command<&collections::set_folder_membership>("set_folder_membership", Runs::Now, "assetId", "folderId", "member"),
    command<&collections::set_folder_membership_many>("set_folder_membership_many", Runs::Now, "assetIds", "folderId", "member"),
    command<&collections::set_folder_style>("set_folder_style", Runs::Now, "id", "icon", "color"),
    command<&collections::set_pinned>("set_pinned", Runs::Now, "assetId", "folderId", "pinned"),

    // Library editing: tags
    command<&tags::add_tag>("add_tag", Runs::Now, "assetId", "name"),
    command<&tags::add_tag_many>("add_tag_many", Runs::Now, "assetIds", "name"),
    command<&tags::delete_tag>("delete_tag", Runs::Now, "id"),
    command<&tags::list_tags>("list_tags", Runs::Now),
    command<&tags::remove_tag>("remove_tag", Runs::Now, "assetId", "tagId"),
    command<&tags::remove_tag_many>("remove_tag_many", Runs::Now, "assetIds", "name"),
    command<&tags::rename_tag>("rename_tag", Runs::Now, "id", "name"),
    command<&tags::restore_tag>("restore_tag", Runs::Now, "snap"),

    // Library editing: items, trash and markers
    command<&item_edits::add_marker>("add_marker", Runs::Now, "assetId", "t", "label"),
    command<&item_edits::delete_asset>("delete_asset", Runs::Now, "id"),
    command<&item_edits::delete_asset_permanent>("delete_asset_permanent", Runs::Now, "id"),
    command<&item_edits::delete_marker>("delete_marker", Runs::Now, "id"),
    command<&item_edits::empty_trash>("empty_trash", Runs::Now),
    command<&item_edits::list_markers>("list_markers", Runs::Now, "assetId"),
    command<&item_edits::restore_asset>("restore_asset", Runs::Now, "id"),
    command<&item_edits::set_kind>("set_kind", Runs::Now, "assetId", "kind"),
    command<&item_edits::set_rating>("set_rating", Runs::Now, "assetId", "rating"),
    command<&item_edits::set_rating_many>("set_rating_many", Runs::Now, "assetIds", "rating"),
    command<&item_edits::set_source_url>("set_source_url", Runs::Now, "assetId", "url"),
    command<&item_edits::update_asset_text>("update_asset_text", Runs::Now, "assetId", "title", "description"),
    command<&item_edits::update_marker>("update_marker", Runs::Now, "id", "label"),

    // AI curation
    command<&ai::ai_config_present>("ai_config_present", Runs::Task),
    command<&ai_test_connection>("ai_test_connection", Runs::Blocking, "apiKey", "baseUrl", "model"),
    command<&ai_usage>("ai_usage", Runs::Now),
    command<&ai::apply_suggestion>("apply_suggestion", Runs::Now, "name", "tags"),
    command<&ai::build_embeddings>("build_embeddings", Runs::Task),
    command<&ai::curate>("curate", Runs::Task, "scope"),
    command<&curator_report>("curator_report", Runs::Now),
    command<&curator_suggest>("curator_suggest", Runs::Blocking),
    command<&get_ai_config>("get_ai_config", Runs::Now),
    command<&ai::save_ai_config>("save_ai_config", Runs::Now, "apiKey", "baseUrl", "model", "auto"),
    command<&semantic_ids>("semantic_ids", Runs::Task, "query", "limit"),
    command<&semantic_search>("semantic_search", Runs::Task, "query", "limit"),
    command<&semantic::similar_assets>("similar_assets", Runs::Now, "assetId", "limit"),

    // Web capture
    command<&importcmd::import_bookmark>("import_bookmark", Runs::Task, "url"),
    command<&importcmd::import_image_url>("import_image_url", Runs::Task, "url"),
    command<&importcmd::import_url>("import_url", Runs::Task, "url", "allowBookmark"),
    command<&importcmd::import_url_as>("import_url_as", Runs::Task, "url", "kind"),
    command<&check_link>("check_link", Runs::Blocking, "assetId"),
    command<&windows::peek_url>("peek_url", Runs::Now, "url", "title"),
    command<&probe_url>("probe_url", Runs::Blocking, "url"),
    command<&importcmd::refetch_bookmark>("refetch_bookmark", Runs::Task, "assetId"),

    // Visual model and index
    command<&clip::clip_index_build>("clip_index_build", Runs::Task),
    command<&clip::clip_warm>("clip_warm", Runs::Task),
    command<&constellation::constellation_run>("constellation_run", Runs::Blocking, "seeds", "keep", "exclude",
                                               "dropWords", "limit"),
    command<&constellation::render_svg_png>("render_svg_png", Runs::Blocking, "svg", "path", "width"),
    command<&models::visual_model_install>("visual_model_install", Runs::Task),
    command<&models::visual_model_remove>("visual_model_remove", Runs::Now),
    command<&models::visual_model_status>("visual_model_status", Runs::Now),

    // Screen capture and the capture bar
    command<&capture_bar::bar_current>("bar_current", Runs::Now),
    command<&capture_bar::bar_drag>("bar_drag", Runs::Now, "path", "name", "icon"),
    command<&capture_bar::bar_hide>("bar_hide", Runs::Now),
    command<&capture_bar::bar_save_clip>("bar_save_clip", Runs::Now, "path", "folderId"),
    command<&capture_bar::bar_set_height>("bar_set_height", Runs::Now, "height"),
    command<&capture_bar::bar_show_asset>("bar_show_asset", Runs::Now, "id"),
    command<&capture::capture_screenshot>("capture_screenshot", Runs::Now, "mode"),
    command<&capture::display_count>("display_count", Runs::Now),
    command<&capture::frame_commit>("frame_commit", Runs::Task, "path", "bg", "pad", "annotations"),
    command<&capture::frame_copy>("frame_copy", Runs::Now, "path", "bg", "pad", "annotations"),
    command<&capture::frame_discard>("frame_discard", Runs::Now, "path"),
    command<&capture::frame_preview>("frame_preview", Runs::Task, "path", "bg", "pad"),
    command<&capture::screen_previews_json>("screen_previews", Runs::Task),

    // Local endpoint: the known browsers
    command<&browsers_status>("browsers_status", Runs::Blocking),
    command<&browsers::open_app>("open_app", Runs::Now, "path"),
    // Agent server: the call journal
    command<&mcp::agent_log_command>("agent_log", Runs::Now),
    // Feedback and diagnostics
    command<&collect_diagnostics>("collect_diagnostics", Runs::Now),
    command<&feedback::feedback_file_append>("feedback_file_append", Runs::Now, "token", "data"),
    command<&feedback::feedback_file_begin>("feedback_file_begin", Runs::Now, "token"),
    command<&feedback::feedback_identity>("feedback_identity", Runs::Now),
    command<&feedback_path_info>("feedback_path_info", Runs::Now, "path"),
    command<&feedback::feedback_read_pasteboard>("feedback_read_pasteboard", Runs::Now),
    command<&feedback_upload_file>("feedback_upload_file", Runs::Blocking, "ticket", "token", "name"),
    command<&feedback_upload_item>("feedback_upload_item", Runs::Blocking, "ticket", "assetId"),
    command<&feedback_upload_path>("feedback_upload_path", Runs::Blocking, "ticket", "path"),
    command<&send_feedback>("send_feedback", Runs::Blocking, "kind", "title", "message", "includeScreenshot",
                            "diagnostics"),
    // Export and sharing
    command<&export_::copy_image_to_clipboard>("copy_image_to_clipboard", Runs::Now, "path"),
    command<&export_::export_assets>("export_assets", Runs::Task),  // keys: commands::Arguments<ExportArgs>
    command<&export_contact_sheet>("export_contact_sheet", Runs::Blocking, "assetIds", "path", "dark"),
    command<&export_::set_wallpaper>("set_wallpaper", Runs::Now, "path"),
    command<&export_::share_airdrop>("share_airdrop", Runs::Now, "path"),

    // Vault sync
    command<&sync_adopt>("sync_adopt", Runs::Blocking, "url", "user", "password", "name", "pin"),
    command<&sync_allow_deletes>("sync_allow_deletes", Runs::Now),
    command<&sync_connect>("sync_connect", Runs::Blocking, "url", "user", "password", "name", "pin"),
    command<&sync_disconnect>("sync_disconnect", Runs::Now),
    command<&sync_discover>("sync_discover", Runs::Blocking),
    command<&sync_now>("sync_now", Runs::Now),
    command<&sync_pairing_code>("sync_pairing_code", Runs::Blocking),
    command<&sync_pause>("sync_pause", Runs::Now, "paused"),
    command<&sync_set_remote>("sync_set_remote", Runs::Blocking, "url", "save"),
    command<&sync_status>("sync_status", Runs::Now),
    command<&sync_test>("sync_test", Runs::Blocking, "url", "user", "password", "pin"),
};

// The shortest and longest names of the table: a name outside that window
// cannot match, whatever a later table line adds.
constexpr std::pair<size_t, size_t> kNameLengths = [] {
  // The search starts from the first entry, so the table must not be empty. With the present lines
  // the window runs from 6 ("curate") to 26 ("capture_permission_request"), and it adjusts itself
  // when a shorter or longer name is added.
  size_t shortest = kTable[0].name.size(), longest = shortest;
  for (const Entry& e : kTable) {
    shortest = std::min(shortest, e.name.size());
    longest = std::max(longest, e.name.size());
  }
  return std::pair{shortest, longest};
}();

const std::unordered_map<std::string_view, const Entry*>& index() {
  // The map is built on the first lookup, and the language guarantees that threads arriving
  // together build it once. It is never deleted, so a thread that still looks up a command while
  // the process shuts down does not meet a destroyed map.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const Entry*>();
    // The keys refer to names in kTable, which lives as long as the process. emplace does not
    // overwrite, so if two lines carried the same name the first would win and the second could
    // not be reached by name.
    for (const Entry& e : kTable) m->emplace(e.name, &e);
    return m;
  }();
  return *map;
}

const Entry* find(std::string_view name) {
  // Both bounds are inclusive. An empty name or one of 40 characters is turned away here without
  // being hashed; a name inside the window still has to be found in the map. The pointer returned
  // refers to kTable itself and stays valid, which the jobs and the held commands rely on.
  if (name.size() < kNameLengths.first || name.size() > kNameLengths.second) return nullptr;
  auto it = index().find(name);
  return it == index().end() ? nullptr : it->second;
}

// The commands that carry a file's bytes in their arguments. Each must be in the
// table: a misspelt name here would put a bound on a transfer.
constexpr std::string_view kTransfers[] = {"drop_append", "import_clipboard_image", "import_dropped_file"};
// The check runs at compile time and compares each transfer with the whole table. Renaming one of
// these commands in kTable without changing kTransfers therefore stops the build instead of
// quietly giving that command a size limit.
static_assert([] {
  for (std::string_view t : kTransfers) {
    bool found = false;
    for (const Entry& e : kTable) found = found || e.name == t;
    if (!found) return false;
  }
  return true;
}());

// An error text longer than this is cut: every text that quotes an outside value
// quotes at most 200 characters of it, and this catches one that was missed.
constexpr size_t kMaxErrorBytes = 2000;

// Cuts the text in place and leaves successful answers and texts of up to 2000 bytes as they are.
// It is called once, in run_entry's job, so it covers both returned errors and caught exceptions.
void bound_error(Answer& answer) {
  if (answer || answer.error().size() <= kMaxErrorBytes) return;
  std::string& text = answer.error();
  // text[cut] is the first byte to be dropped, and it exists because the size is above 2000. The
  // loop steps back while that byte is a UTF-8 continuation byte (10xxxxxx), so that no character
  // is split. For a three-byte character at 1999 to 2001, cut goes from 2000 to 1999 and the whole
  // character is dropped.
  size_t cut = kMaxErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  // The ellipsis is added after the cut and takes three bytes in UTF-8, so a shortened text can be
  // up to 2003 bytes long, slightly more than kMaxErrorBytes.
  text += "\u2026";
}

}  // namespace

namespace bind {

std::string state_missing(std::string_view command) {
  return fmt::format("state not managed for field `state` on command `{}`: the application is still starting",
                     command);
}
// The command appears twice in this sentence and the key at both ends, so the arguments go in as
// key, command, command, key. All of them are strings, so the compiler would not notice a wrong
// order.
std::string bytes_payload(std::string_view key, std::string_view command) {
  return fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes "
      "payload",
      key, command, command, key);
}
// For key "assetId" and command "get_asset" this gives "invalid args `assetId` for command
// `get_asset`: command get_asset missing required key assetId".
std::string missing_key(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}
// Puts the key and the command in front of a reason found elsewhere, such as the length error
// built by the SourcePick decoder, which by itself names neither.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view error) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error);
}

}  // namespace bind

namespace {
// The length is given explicitly because the key begins with a NUL byte: built from the bare
// literal, the string would end at that byte and be empty. The count is 1 for the NUL plus 9 for
// "json-text". The NUL keeps the key apart from ordinary member names.
const std::string kJsonTextKey{"\0json-text", 10};

// The text of a `json_text` answer, or null.
const std::string* json_text_of(const Out& out) {
  // Requires exactly one member, so an object that has the marker key beside others is treated as
  // plain data. The pointer returned points into `out` and is good only while `out` lives
  // unchanged.
  if (!out.is_object() || out.size() != 1) return nullptr;
  const auto it = out.find(kJsonTextKey);
  return it != out.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}
}  // namespace

// Wraps text that is already JSON so that it can travel as an Out without being parsed and written
// again. The text is not checked here, and reply_pieces copies it into the reply as it is, so it
// must be one complete JSON value. The wrapper is recognised only as the whole answer; nested in
// another value it would be written out as an ordinary object.
Out json_text(std::string text) {
  Out out = Out::object();
  out[kJsonTextKey] = std::move(text);
  return out;
}

// For callers that need the value and not its text: a json_text wrapper is parsed into what it
// stands for, and anything else comes back unchanged. Out::parse throws on malformed text, so the
// rule that the wrapped text is valid JSON matters here too.
Out value_of(Out out) {
  const std::string* text = json_text_of(out);
  return text ? Out::parse(*text) : out;
}

ReplyPieces reply_pieces(const Answer& answer) {
  // With the replace handler, bytes that are not valid UTF-8 are written as the replacement
  // character. The default handler would throw from dump, and the page would get no reply for a
  // value that merely contains a badly encoded file name.
  constexpr auto kReplace = Out::error_handler_t::replace;
  // The error text is turned into an Out first so that dump adds the quotes and escapes what is
  // inside them; joining it in directly would break the JSON as soon as a message quoted
  // something.
  if (!answer) return {R"({"ok":false,"error":)" + Out(answer.error()).dump(-1, ' ', false, kReplace) + "}", {}, {}};
  // Wrapped text is kept as a separate body between a fixed head and tail, so a large result is
  // not serialised again. In the other two cases the whole reply is in the head, and body and tail
  // are empty.
  if (const std::string* text = json_text_of(*answer)) return {R"({"ok":true,"value":)", *text, "}"};
  return {R"({"ok":true,"value":)" + answer->dump(-1, ' ', false, kReplace) + "}", {}, {}};
}

std::string reply_text(const Answer& answer) {
  ReplyPieces pieces = reply_pieces(answer);
  // Empty body and tail mean that the head is already the complete reply, so it is moved out and
  // not copied.
  if (pieces.body.empty() && pieces.tail.empty()) return std::move(pieces.head);
  std::string text;
  // Reserving the exact total means the appends below do not reallocate: the head is 19 bytes and
  // the tail 1, so a body of 1000 bytes needs 1020. The paging hint must come after the reserve,
  // when the buffer has its final address, and before the appends first write to it.
  text.reserve(pieces.head.size() + pieces.body.size() + pieces.tail.size());
  util::advise_huge_pages(text.data(), text.capacity());
  text.append(pieces.head).append(pieces.body).append(pieces.tail);
  return text;
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// Names come in table order. The views refer to kTable, so they stay valid after the vector is
// gone.
std::vector<std::string_view> names() {
  std::vector<std::string_view> out;
  for (const Entry& e : kTable) out.push_back(e.name);
  return out;
}

namespace {
// A command that arrived before the state it needs. The entry is a plain pointer into kTable; the
// call and the reply are owned here until release_held passes them on.
struct Held {
  const Entry* entry;
  Call call;
  Reply reply;
};
// Guards both g_holding and g_held. They have to be read and changed together, or a command could
// be added to the queue after it had been emptied for the last time.
std::mutex g_held_mutex;
bool g_holding = false;
std::vector<Held> g_held;
}  // namespace

// Has to be called before commands are dispatched: while the flag is down, run_entry does not
// queue a command that lacks its state but runs it straight away.
void hold_until_started() {
  std::lock_guard lock(g_held_mutex);
  g_holding = true;
}

// To be called once the state is in place. The flag is already down when the held commands go
// through run_entry again, so one that still found no state would not be queued a second time.
void release_held(App& app) {
  std::vector<Held> held;
  {
    std::lock_guard lock(g_held_mutex);
    g_holding = false;
    // The queue is taken over under the lock but run after it is released, because run_entry may
    // lock the same mutex and std::mutex must not be locked twice by one thread. The commands are
    // handed on in the order they arrived.
    held.swap(g_held);
  }
  for (auto& h : held) run_entry(app, *h.entry, std::move(h.call), std::move(h.reply));
}

void run_entry(App& app, const Entry& entry, Call call, Reply reply) {
  // Only entries that need the state can be held; the others run even during startup. The state is
  // tested without the lock, but the flag is read under the mutex that release_held uses. A
  // command therefore either joins the queue before it is emptied, or sees the flag down and goes
  // on to run.
  if (entry.needs_state && !app.state()) {
    std::lock_guard lock(g_held_mutex);
    if (g_holding) {
      g_held.push_back({&entry, std::move(call), std::move(reply)});
      return;
    }
  }
  // The call sits behind a shared_ptr, so copying the job does not copy the arguments, and
  // entry.run can still get a modifiable Call although the lambda is not mutable. App and the
  // entry are captured by reference and must outlive the job, which holds for entries because they
  // live in kTable.
  auto job = [&app, &entry, call = std::make_shared<Call>(std::move(call)), reply = std::move(reply)] {
    Answer answer;
    try {
      // An exception derived from std::exception, such as one from the JSON library, becomes an
      // error answer, so the page still hears back and the worker thread carries on.
      answer = entry.run(app, *call, entry);
    } catch (const std::exception& e) {
      logger::error("Corvane", "command {} failed: {}", entry.name, e.what());
      answer = std::unexpected(std::string(e.what()));
    }
    bound_error(answer);
    // The reply is sent outside the try block. If it threw inside, the handler would take that for
    // a failure of the command and an answer would be sent a second time.
    reply(std::move(answer));
  };
  // Only Runs::Now keeps commands in sequence. Runs::Task and Runs::Blocking are treated alike
  // here: both are spawned, and such commands may finish in any order.
  if (entry.runs == Runs::Now) runtime::run_serial(std::move(job));
  else runtime::spawn(std::move(job));
}

bool dispatch(App& app, Call call, Reply reply) {
  // Built-ins are tested first and always count as dispatched, because run_builtin answers unknown
  // built-in names itself.
  if (is_builtin(call.name)) {
    run_builtin(app, std::move(call), std::move(reply));
    return true;
  }
  const Entry* entry = find(call.name);
  // False means that nothing was run or answered. The call and the reply were taken by value and
  // end here, so the caller has to keep its own means of answering, for instance with not_found.
  if (!entry) return false;
  run_entry(app, *entry, std::move(call), std::move(reply));
  return true;
}

// Covers the table only: a "shell:..." name gives false here although dispatch would accept it.
bool known(std::string_view name) { return find(name) != nullptr; }

// An empty optional means no limit. Every name outside kTransfers gets the bound, including names
// that are in no table, so the size can be checked before the command is looked up.
std::optional<size_t> argument_limit(std::string_view name) {
  for (std::string_view t : kTransfers)
    if (name == t) return std::nullopt;
  return kMaxArgumentBytes;
}

// The name comes from the caller and may be anything, so it goes through text_limits::quote before
// it is put in the message. The 16 MiB is fixed text and does not follow kMaxArgumentBytes, so the
// two have to be changed together.
std::string too_large(std::string_view name, size_t bytes) {
  return fmt::format("The arguments of {} are too large ({} bytes); at most 16 MiB are accepted.",
                     text_limits::quote(name), bytes);
}

}  // namespace commands
