// One sync pass from the command line, for the scenario scripts: a device is a
// vault folder and a state file.
//
//   synctest pass --vault DIR --state FILE --url U --user u [--force] [--allow-deletes] [--now S]
//   synctest manifest DIR
//
// The password is read from standard input (first line). Prints one JSON object:
// {"ok":true,"report":{...}} or {"ok":false,"error":"..."}; exit status 0 or 1
// (2 for a usage error). --now sets the pass's clock to S Unix seconds.
// `manifest` prints {"path": "xxh3", ...} of every regular file below DIR (links
// not followed), leaving out the top folder "sync" and hidden ".tmp" names (the
// storage's upload temporaries), so a vault and a storage folder compare.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "media/video.hpp"
#include "sync/pass.hpp"
#include "sync/webdav.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: synctest pass --vault DIR --state FILE --url U --user u [--force] [--allow-deletes] "
               "[--now S]\n");
  return 2;
}

std::string file_hash(const std::filesystem::path& p) { return video::hash_file(p).value_or("unreadable"); }

}  // namespace

int manifest(const std::filesystem::path& dir) {
  nlohmann::json out = nlohmann::json::object();
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    const std::string name = it->path().filename().string();
    if (rel == "sync" && it->is_directory()) {
      it.disable_recursion_pending();
      continue;
    }
    if (name.starts_with(".") && name.ends_with(".tmp")) continue;
    if (!it->is_regular_file() || it->is_symlink()) continue;
    out[rel] = file_hash(it->path());
  }
  std::cout << out.dump() << std::endl;
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "manifest") return manifest(argv[2]);
  if (argc < 2 || std::string(argv[1]) != "pass") return usage();
  std::string vault, state, url, user;
  std::optional<uint64_t> now;
  vault_sync::PassOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--vault") vault = value();
    else if (a == "--state") state = value();
    else if (a == "--url") url = value();
    else if (a == "--user") user = value();
    else if (a == "--force") options.force = true;
    else if (a == "--allow-deletes") options.allow_deletes = true;
    else if (a == "--now") now = std::stoull(value());
    else return usage();
  }
  if (vault.empty() || state.empty() || url.empty()) return usage();
  std::string password;
  std::getline(std::cin, password);

  if (now) {
    // The given second, with the real milliseconds passing on from its start, so
    // that journal names of one run still follow each other.
    const auto start = std::chrono::steady_clock::now();
    options.clock_ms = [base = *now * 1000, start] {
      return base + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
    };
  }
  nlohmann::json out;
  auto dav = vault_sync::WebDav::pinned(url, user, password, std::nullopt);
  if (!dav) {
    out = {{"ok", false}, {"error", dav.error()}};
  } else if (auto r = vault_sync::run(vault, *dav, state, options); !r) {
    out = {{"ok", false}, {"error", r.error().display()}};
  } else {
    out = {{"ok", true},
           {"report",
            {{"failed", r->failed},
             {"up", r->up},
             {"down", r->down},
             {"merged", r->merged},
             {"deleted_here", r->deleted_here},
             {"deleted_there", r->deleted_there},
             {"held", r->held},
             {"files", r->files},
             {"full", r->full}}}};
  }
  std::cout << out.dump() << std::endl;
  return out["ok"].get<bool>() ? 0 : 1;
}
