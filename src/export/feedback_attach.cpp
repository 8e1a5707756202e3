// Attachments of a feedback message: files by path, bytes the page stages in
// slices, library items, all ending in `upload`; plus the name and size of a
// path and the clipboard read through the companion. See feedback.hpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/staged_file.hpp"
#include "base/util.hpp"
#include "export/feedback.hpp"
#include "store/db.hpp"
#include "web/net.hpp"

namespace feedback {

namespace {

std::mutex& companion_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& companion_override() {
  static std::optional<fs::path> path;
  return path;
}

fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// Whether `real` lies in a folder whose files hold secrets of this user or of
// this application. The scratch vault lives in the configuration folder; its
// originals are the user's pictures and may go.
bool in_secret_folder(const AppState& state, const fs::path& real) {
  if (const char* home = std::getenv("HOME"); home && *home) {
    for (const char* dir : {".ssh", ".gnupg"})
      if (util::lexically_within(canonical_or_normal(fs::path(home) / dir), real)) return true;
  }
  if (state.config.empty() || !util::lexically_within(canonical_or_normal(state.config), real)) return false;
  return state.root.empty() || !util::lexically_within(canonical_or_normal(state.root), real);
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = util::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes;
}

}  // namespace

std::string mime_for(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string ext = util::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "heic") return "image/heic";
  if (ext == "pdf") return "application/pdf";
  if (ext == "mp4") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  return "application/octet-stream";
}

std::expected<void, std::string> upload(AppState& state, std::string_view ticket, std::string_view name,
                                        std::string bytes) {
  if (!valid_ticket(ticket)) return std::unexpected(std::string(kInvalidTicket));
  const std::string id = device_id(state.config);
  const std::string url =
      fmt::format("{}/v1/feedback/{}/files?device_id={}&name={}", base_url(), ticket, form_encode(id), form_encode(name));
  auto sent = net::send(net::corvane(), {.url = url,
                                         .method = "POST",
                                         .headers = {{"Content-Type", mime_for(name)}},
                                         .body = std::move(bytes),
                                         .total = kUploadTimeout});
  if (!sent) return std::unexpected(std::string(kUnreachable));
  const uint16_t status = sent->status();
  if (status >= 200 && status <= 299) return {};
  std::string error;
  if (auto body = net::read_bounded(std::move(*sent), net::kJsonAnswerCap)) {
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) error = j["error"].get<std::string>();
  }
  if (error == "rate limited") return std::unexpected("Too many uploads in a row. Give it a minute.");
  if (error == "too many files") return std::unexpected("Five files per message at most.");
  return std::unexpected(fmt::format("{} could not be sent.", name));
}

std::expected<std::pair<fs::path, uint64_t>, std::string> regular_file(const AppState& state, const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(std::string(kNotAFile));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(kGone));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotAFile));
  // The real file decides, so that a link elsewhere cannot carry a key out.
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(std::string(kGone));
  if (in_secret_folder(state, real)) return std::unexpected(std::string(kRefusedFile));
  return std::pair{path, static_cast<uint64_t>(st.st_size)};
}

std::expected<fs::path, std::string> fb_tmp(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenChars) return std::unexpected(std::string(kInvalidTransfer));
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b < 0x80 && std::isalnum(b))) return std::unexpected(std::string(kInvalidTransfer));
  }
  return util::private_temp_dir() / fmt::format("corvane_fb_{}", token);
}

std::string attachment_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !util::valid_utf8(name)) return "file";
  return name;
}

std::string item_upload_name(std::string_view name, std::string_view stored_path) {
  const std::string file = fs::path(std::string(stored_path)).filename().string();
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot + 1 == file.size()) return std::string(name);
  const std::string ext = file.substr(dot + 1);
  if (!util::valid_utf8(ext)) return std::string(name);
  const std::string lower = util::ascii_lower(name), suffix = "." + util::ascii_lower(ext);
  if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
    return std::string(name);
  return fmt::format("{}.{}", name, ext);
}

std::expected<void, std::string> feedback_upload_path(AppState& state, const std::string& ticket,
                                                      const std::string& path) {
  auto file = regular_file(state, path);
  if (!file) return std::unexpected(file.error());
  const std::string name = attachment_name(file->first);
  if (file->second > kMaxFileBytes) return std::unexpected(fmt::format("{} is over 20 MB.", name));
  auto bytes = read_whole(file->first);
  if (!bytes) return std::unexpected(bytes.error());
  return upload(state, ticket, name, std::move(*bytes));
}

std::expected<void, std::string> feedback_file_begin(const std::string& token) {
  auto path = fb_tmp(token);
  if (!path) return std::unexpected(path.error());
  return staged_file::start(*path);
}

std::expected<void, std::string> feedback_file_append(const std::string& token, const std::string& data) {
  auto path = fb_tmp(token);
  if (!path) return std::unexpected(path.error());
  auto bytes = base64::decode(util::trim_space(data));
  if (!bytes) return std::unexpected(bytes.error());
  struct stat st{};
  const uint64_t have = ::lstat(path->c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (have + bytes->size() > kMaxFileBytes) {
    ::unlink(path->c_str());
    return std::unexpected(std::string(kStagedTooLarge));
  }
  return staged_file::append(*path, *bytes);
}

std::expected<void, std::string> feedback_upload_file(AppState& state, const std::string& ticket,
                                                      const std::string& token, const std::string& name) {
  auto path = fb_tmp(token);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_whole(*path);
  ::unlink(path->c_str());
  if (!bytes) return std::unexpected(bytes.error());
  return upload(state, ticket, name, std::move(*bytes));
}

std::expected<void, std::string> feedback_upload_item(AppState& state, const std::string& ticket, int64_t asset_id) {
  std::optional<std::pair<std::string, std::string>> row;
  if (state.db) {
    auto conn = state.db->lock();
    if (auto st = conn->prepare("SELECT path, name FROM assets WHERE id = ?1")) {
      st->bind(1, asset_id);
      if (auto step = st->step(); step && *step) {
        auto path = st->column_opt_text(0);
        auto name = st->column_opt_text(1);
        if (path && name) row.emplace(std::move(*path), std::move(*name));
      }
    }
  }
  if (!row) return std::unexpected(std::string(kNoItem));
  const auto& [rel, name] = *row;
  // A catalog path is joined only when it stays inside the vault.
  const auto file = util::vault_file(state.root, rel);
  struct stat st{};
  if (!file || ::stat(file->c_str(), &st) != 0) return std::unexpected(fmt::format("{}: original not found on disk.", name));
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
    return std::unexpected(fmt::format("{} is over 20 MB, attach a smaller example.", name));
  auto bytes = read_whole(*file);
  if (!bytes) return std::unexpected(bytes.error());
  return upload(state, ticket, item_upload_name(name, rel), std::move(*bytes));
}

std::expected<nlohmann::ordered_json, std::string> feedback_path_info(AppState& state, const std::string& path) {
  auto file = regular_file(state, path);
  if (!file) return std::unexpected(file.error());
  return nlohmann::ordered_json{{"name", attachment_name(file->first)}, {"size", file->second}};
}

void set_companion_path(std::optional<fs::path> path) {
  std::lock_guard lock(companion_mutex());
  companion_override() = std::move(path);
}

std::optional<fs::path> companion_path() {
  {
    std::lock_guard lock(companion_mutex());
    if (companion_override()) return companion_override();
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / "corvane-share";
}

std::expected<nlohmann::ordered_json, std::string> feedback_read_pasteboard() {
  const auto companion = companion_path();
  if (!companion) return std::unexpected(std::string(kNoPaste));
  const fs::path folder =
      util::private_temp_dir() / fmt::format("corvane_fb_paste_{}", std::max<int64_t>(0, util::unix_millis()));
  if (auto made = util::create_dirs(folder, 0700); !made) return std::unexpected(made.error());
  if (::access(companion->c_str(), X_OK) != 0 || !fs::is_regular_file(*companion))
    return std::unexpected(std::string(kNoPaste));
  auto out = command_output({companion->string(), "pasteboard", folder.string()}, kCompanionLimit);
  if (!out) return std::unexpected(std::string(kBadPaste));
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("files") || !j["files"].is_array())
    return std::unexpected(std::string(kBadPaste));
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : j["files"]) {
    if (!f.is_string()) return std::unexpected(std::string(kBadPaste));
    files.push_back(f.get<std::string>());
  }
  nlohmann::ordered_json image = nullptr;
  if (auto it = j.find("image"); it != j.end() && it->is_string()) image = it->get<std::string>();
  return nlohmann::ordered_json{{"files", std::move(files)}, {"image", std::move(image)}};
}

}  // namespace feedback
