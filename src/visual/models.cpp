// The visual model's download, status and removal. The digest is computed while
// the bytes arrive, so a finished download needs no second pass; a resumed one
// reads its partial file once to carry the digest forward.
#include "visual/models.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/logger.hpp"
#include "base/paths.hpp"
#include "base/util.hpp"
#include "visual/clip.hpp"
#include "visual/clip_index.hpp"
#include "web/net.hpp"

// Build settings (CMakeLists.txt): the update feed's address, whose origin also
// serves the model files, and the published digests of the two files.
#ifndef CORVANE_UPDATE_ENDPOINT
#define CORVANE_UPDATE_ENDPOINT ""
#endif
#ifndef CORVANE_MODEL_WEIGHTS_SHA256
#define CORVANE_MODEL_WEIGHTS_SHA256 ""
#endif
#ifndef CORVANE_MODEL_TOKENIZER_SHA256
#define CORVANE_MODEL_TOKENIZER_SHA256 ""
#endif

namespace models {

namespace {

constexpr std::string_view kTarget = "Corvane::models";
constexpr std::string_view kPath = "/updates/models/";
constexpr uint64_t kWeightsBytes = 302'602'978;
constexpr uint64_t kTokenizerBytes = 2'224'041;
// Partial files are read back in pieces of this size when a download resumes.
constexpr size_t kReadPiece = 1 << 20;

std::mutex source_mutex;
std::optional<Source> test_source;

// "https://host:port" of an address: everything before the path.
std::string origin_of(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

std::string corrupted(const std::string& name) {
  return fmt::format("{} is corrupted (checksum mismatch), nothing was installed", name);
}

std::string hex(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// A running SHA-256.
class Sha256 {
 public:
  Sha256() { restart(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void restart() {
    if (!ctx_) ctx_ = EVP_MD_CTX_new();
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
  }
  void feed(std::string_view data) { ok_ = ok_ && EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1; }
  // Nothing when OpenSSL failed on the way (then no digest can match).
  std::optional<std::string> finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &n) != 1) return std::nullopt;
    return hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

// Feeds the whole file to `sha`; false when it cannot be read.
bool feed_file(const fs::path& path, Sha256& sha) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string buf(kReadPiece, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) sha.feed(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return in.eof() && !in.bad();
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string errno_text(const fs::path& path) { return fmt::format("{}: {}", path.string(), std::strerror(errno)); }

class Installer {
 public:
  Installer(App& app, fs::path dir, Source src) : app_(app), dir_(std::move(dir)), src_(std::move(src)) {
    total_ = download_bytes(src_);
  }

  std::expected<void, std::string> run() {
    for (const ModelFile& f : src_.files)
      if (auto r = one(f); !r) return r;
    (void)app_.emit("model-ready", nullptr);
    return {};
  }

 private:
  void progress() { (void)app_.emit("model-progress", Progress{received_, total_}); }

  std::expected<void, std::string> one(const ModelFile& f) {
    const fs::path final_path = dir_ / f.name;
    const fs::path part = dir_ / (f.name + ".part");
    if (regular_file(final_path) && file_sha256(final_path) == f.sha256) {
      received_ += f.size;
      progress();
      return {};
    }
    uint64_t start = 0;
    std::error_code ec;
    if (auto len = fs::file_size(part, ec); !ec && len > 0 && len < f.size) start = len;
    Sha256 sha;
    if (start > 0 && !feed_file(part, sha)) {
      start = 0;
      sha.restart();
    }

    net::Request req{.url = src_.origin + std::string(kPath) + f.name};
    if (start > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", start));
    auto res = net::send(net::corvane(), std::move(req));
    if (!res) return std::unexpected(net_err(res.error()));
    const unsigned status = res->status();
    if (status < 200 || status > 299) {
      fs::remove(part, ec);
      return std::unexpected(fmt::format("HTTP {} {} on {}", status, util::http_reason_phrase(long(status)), f.name));
    }
    if (start > 0 && status != 206) {
      start = 0;
      sha.restart();
    }

    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (start > 0 ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return std::unexpected(errno_text(part));
    received_ += start;
    progress();

    uint64_t in_file = start;
    std::optional<std::string> write_error;
    bool too_long = false;
    auto body = net::read_pieces(std::move(*res), [&](std::string_view piece) {
      // A server that sends more than the table's size is not sending this file.
      if (in_file + piece.size() > f.size) {
        too_long = true;
        return false;
      }
      for (size_t off = 0; off < piece.size();) {
        ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_error = errno_text(part);
          return false;
        }
        off += static_cast<size_t>(n);
      }
      sha.feed(piece);
      in_file += piece.size();
      received_ += piece.size();
      progress();
      return true;
    });
    const bool closed = ::close(fd) == 0;
    if (write_error) return std::unexpected(*write_error);
    if (too_long) {
      fs::remove(part, ec);
      return std::unexpected(corrupted(f.name));
    }
    if (!body) return std::unexpected(net_err(body.error()));
    if (!closed) return std::unexpected(errno_text(part));
    if (sha.finish() != f.sha256) {
      fs::remove(part, ec);
      return std::unexpected(corrupted(f.name));
    }
    fs::rename(part, final_path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", final_path.string(), ec.message()));
    return {};
  }

  App& app_;
  fs::path dir_;
  Source src_;
  uint64_t total_ = 0;
  uint64_t received_ = 0;
};

}  // namespace

Source build_source() {
  return {origin_of(CORVANE_UPDATE_ENDPOINT),
          {{std::string(clip::kWeightsFile), kWeightsBytes, CORVANE_MODEL_WEIGHTS_SHA256},
           {std::string(clip::kTokenizerFile), kTokenizerBytes, CORVANE_MODEL_TOKENIZER_SHA256}}};
}

Source source() {
  std::lock_guard lock(source_mutex);
  return test_source ? *test_source : build_source();
}

void set_source_for_tests(std::optional<Source> src) {
  std::lock_guard lock(source_mutex);
  test_source = std::move(src);
}

uint64_t download_bytes(const Source& src) {
  uint64_t sum = 0;
  for (const ModelFile& f : src.files) sum += f.size;
  return sum;
}

void to_json(nlohmann::json& j, const Progress& p) { j = {{"received", p.received}, {"total", p.total}}; }

void to_json(nlohmann::ordered_json& j, const ModelStatus& s) {
  j = {{"installed", s.installed}, {"download_bytes", s.download_bytes}, {"indexed", s.indexed}, {"total", s.total}};
}

void to_json(nlohmann::json& j, const ModelStatus& s) {
  j = {{"installed", s.installed}, {"download_bytes", s.download_bytes}, {"indexed", s.indexed}, {"total", s.total}};
}

std::expected<fs::path, std::string> app_data() { return paths::data_dir(); }

std::optional<std::string> file_sha256(const fs::path& path) {
  Sha256 sha;
  if (!feed_file(path, sha)) return std::nullopt;
  return sha.finish();
}

std::string net_err(std::string_view error) {
  logger::warn(kTarget, "model download: {}", error);
  return std::string(kInterrupted);
}

std::expected<void, std::string> visual_model_install(App& app) {
  using Result = std::expected<void, std::string>;
  if (paths::offline()) return std::unexpected(std::string(kOffline));
  auto data = app_data();
  if (!data) return std::unexpected(data.error());
  const fs::path dir = *data / "models";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec.message()));

  // Two installs writing one partial file would interleave their bytes: a
  // second call waits for the running one and shares its answer.
  static std::mutex running_mutex;
  static std::map<std::string, std::shared_future<Result>> running;
  std::shared_future<Result> joined;
  std::promise<Result> mine;
  {
    std::lock_guard lock(running_mutex);
    if (auto it = running.find(dir.string()); it != running.end()) {
      joined = it->second;
    } else {
      running.emplace(dir.string(), mine.get_future().share());
    }
  }
  if (joined.valid()) return joined.get();
  Result result;
  try {
    result = Installer(app, dir, source()).run();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  {
    std::lock_guard lock(running_mutex);
    running.erase(dir.string());
  }
  mine.set_value(result);
  return result;
}

std::expected<ModelStatus, std::string> visual_model_status(AppState& state) {
  auto data = app_data();
  if (!data) return std::unexpected(data.error());
  ModelStatus status;
  status.download_bytes = download_bytes(source());
  // Read through the reader: on the serial command thread, a wait for the writer
  // (busy for minutes with a large vault's start-up passes) held back every
  // command behind this one, the grid's query included.
  auto conn = state.reader->lock();
  status.installed = clip::is_installed(*data);
  auto count = [&](const std::string& sql) -> int64_t {
    auto st = conn->prepare(sql);
    if (!st) return 0;
    auto row = st->step();
    return row && *row ? st->column_int64(0) : 0;
  };
  const std::string where(clip::kIndexableWhere);
  status.indexed = count("SELECT COUNT(*) FROM clip_vectors c JOIN assets a ON a.id = c.asset_id WHERE " + where);
  status.total = count("SELECT COUNT(*) FROM assets a WHERE " + where);
  return status;
}

std::expected<void, std::string> visual_model_remove(AppState& state) {
  auto data = app_data();
  if (!data) return std::unexpected(data.error());
  std::error_code ec;
  for (std::string_view name : {clip::kWeightsFile, clip::kTokenizerFile}) fs::remove(*data / "models" / name, ec);
  if (state.clip) state.clip->unload();
  // Before the table is emptied: a running build checks it under the catalog
  // lock before each write, so none of its rows can come back after this.
  ++state.clip_epoch;
  state.vectors.lock()->reset();
  auto conn = state.db->lock();
  if (auto r = conn->exec("DELETE FROM clip_vectors"); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace models
