// Sync at the size of a 100,000-item vault (four files per item), and the one
// time limit that is too long for `make test`:
//   - the state file: saved and loaded against nlohmann's document parse of the
//     same text (the least a reader must do) and its size;
//   - the plan over the whole vault with every file changed on one side;
//   - a 64 MiB round trip through rclone against the curl command line tool;
//   - the upload watchdog at its real 30 s: one stalled attempt through the fault
//     proxy, then the retry (goal: the attempt given up after 30 to 31 s);
//   - whole passes over a generated vault of FILES files in 100 folders (half of
//     them 1.5 KB metadata files) against rclone serve webdav: the first upload
//     in files/s beside `rclone copy --transfers 6` of a 5,000-file sample to the
//     same server (goal: at least 3 times its rate), a forced full pass and a
//     journal pass with nothing to do (goals: below 15 s and 5 s) beside a `find`
//     walk of the vault plus `rclone lsf -R` of the storage, the plan's time, the
//     state file's size and the process's peak resident memory (goal: < 600 MB).
//
//   sync_bench [BUILD_DIR] [ITEMS] [FILES]
// Needs rclone, python3 and curl (scripts/install-deps); BUILD_DIR is not used.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include "base/logger.hpp"
#include "base/process.hpp"
#include "sync/dav_fixture.hpp"
#include "sync/model.hpp"
#include "sync/pass.hpp"
#include "sync/plan.hpp"
#include "sync/webdav.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace vault_sync;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <typename F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, ms_since(t0));
  }
  return best;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "sync_bench: %s\n", why.c_str());
  std::exit(1);
}

// A state as a pass leaves it: originals, two thumbnails and the metadata file
// (with its text) of every item, under digest-named paths.
State make_state(int items) {
  State s;
  s.device = "0badcafe";
  s.vault_id = std::string(32, 'a');
  s.last_run = 1'700'000'000;
  for (int i = 0; i < items; ++i) {
    const std::string d = fmt::format("{:016x}", static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull);
    const std::string hh = d.substr(0, 2);
    auto entry = [&](uint64_t size, std::optional<std::string> text = std::nullopt) {
      return plan::Base{size, d, fmt::format("{}|{}", 1'700'000'000'000'000'000ull + i, size),
                        fmt::format("\"{}-{}\"", d, size), std::move(text)};
    };
    s.files[fmt::format("originals/{}/{}.jpg", hh, d)] = entry(2'000'000 + i);
    s.files[fmt::format("thumbs/{}/{}_grid.webp", hh, d)] = entry(60'000);
    s.files[fmt::format("thumbs/{}/{}_preview.webp", hh, d)] = entry(150'000);
    s.files[fmt::format("originals/{}/{}.jpg.corvane", hh, d)] =
        entry(420, fmt::format("spec = 1\nname = \"item {}\"\nadded = \"2024-01-01T00:00:00Z\"\n"
                               "tags = [\"blue\", \"poster\"]\nrating = 3\n",
                               i));
    s.dirs.insert("originals/" + hh);
    s.dirs.insert("thumbs/" + hh);
  }
  return s;
}

void state_and_plan(int items) {
  testkit::TempDir tmp;
  const State state = make_state(items);
  const fs::path file = tmp / "sync" / "state.json";
  const double save_ms = best_ms(3, [&] {
    if (auto r = state.save(file); !r) fail(r.error());
  });
  const auto size = fs::file_size(file);
  State loaded;
  const double load_ms = best_ms(3, [&] { loaded = State::load(file); });
  if (loaded.files != state.files) fail("the state did not read back");
  const std::string text = testkit::read(file);
  const double dom_ms = best_ms(3, [&] {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) fail("the state is not an object");
  });
  fmt::print("state of {} items: {} paths, {:.1f} MB\n", items, state.files.size(), size / 1e6);
  fmt::print("  save {:.0f} ms, load {:.0f} ms; load / document parse of the same text = {:.2f}\n", save_ms, load_ms,
             load_ms / dom_ms);

  Snapshot local;
  Snapshot remote;
  local.reserve(state.files.size());
  remote.reserve(state.files.size());
  size_t n = 0;
  for (const auto& [path, b] : state.files) {
    // Every other file changed here, every third one changed there.
    local[path] = Snap{n % 2 == 0 ? b.local + "x" : b.local, b.size};
    remote[path] = Snap{n % 3 == 0 ? b.remote + "x" : b.remote, b.size};
    ++n;
  }
  std::vector<std::pair<std::string, plan::Act>> pairs;
  const double plan_ms = best_ms(3, [&] { pairs = plan::plan(local, remote, state.files); });
  fmt::print("plan of {} paths: {:.0f} ms, {} actions\n", state.files.size(), plan_ms, pairs.size());
}

void round_trip() {
  constexpr size_t kSize = 64u << 20;
  testkit::TempDir tmp;
  std::string bytes(kSize, '\0');
  std::mt19937_64 gen(7);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  testkit::write(tmp / "up.bin", bytes);
  davtest::Server server("rclone");
  auto dav = WebDav::pinned(server.url, davtest::kUser, davtest::kPassword, std::nullopt);
  if (!dav) fail(dav.error());

  const double ours = best_ms(3, [&] {
    if (auto r = dav->put_file("ours.bin", tmp / "up.bin"); !r) fail(r.error().display());
    if (auto r = dav->get_file("ours.bin", tmp / "down.bin"); !r) fail(r.error().display());
  });
  const std::string login = fmt::format("{}:{}", davtest::kUser, davtest::kPassword);
  const double theirs = best_ms(3, [&] {
    process::Command put{{"/usr/bin/curl", "-sf", "-u", login, "-T", (tmp / "up.bin").string(), server.url + "curl.bin"}};
    process::Command get{{"/usr/bin/curl", "-sf", "-u", login, "-o", (tmp / "curl.bin").string(), server.url + "curl.bin"}};
    if (!process::run_with_timeout(put, 120) || !process::run_with_timeout(get, 120)) fail("curl failed");
  });
  if (testkit::read(tmp / "down.bin") != bytes) fail("the round trip changed the bytes");
  fmt::print("64 MiB up and down through rclone: {:.0f} ms; / curl = {:.2f}\n", ours, ours / theirs);
}

void watchdog() {
  testkit::TempDir logs;
  logger::init(logs.path());
  davtest::Server server("rclone");
  davtest::Proxy proxy(server.port);
  auto dav = WebDav::pinned(proxy.url(), davtest::kUser, davtest::kPassword, std::nullopt);
  if (!dav) fail(dav.error());
  proxy.fault({{"method", "PUT"}, {"action", "stall"}, {"count", 1}});
  const auto t0 = Clock::now();
  auto put = dav->put_bytes("stalled.bin", std::string(1'000'000, 's'));
  const double total_s = ms_since(t0) / 1000;
  if (!put) fail("the retried upload failed: " + put.error().display());
  // The attempt that stalled: all but the 1 s wait and the quick second attempt.
  const auto t1 = Clock::now();
  if (auto again = dav->put_bytes("again.bin", std::string(1'000'000, 's')); !again) fail(again.error().display());
  const double one_upload_s = ms_since(t1) / 1000;
  const double stalled_s = total_s - 1.0 - one_upload_s;
  fmt::print("stalled upload given up after {:.1f} s (goal 30 to 31 s) = {:.3f} of 30 s; retried and stored\n",
             stalled_s, stalled_s / 30.0);
}

// Seconds a command takes; fails the bench when it fails.
double run_seconds(const std::vector<std::string>& argv, double limit_s) {
  process::Command c{argv};
  const auto t0 = Clock::now();
  if (!process::run_with_timeout(c, limit_s)) fail("command failed: " + argv.at(0) + " " + argv.at(1));
  return ms_since(t0) / 1000;
}

void passes(int files) {
  testkit::TempDir tmp;
  const fs::path vault = tmp / "vault";
  const fs::path state = tmp / "config" / "sync" / "state.json";
  std::mt19937_64 gen(11);
  testkit::write(vault / "vault.json", R"({"vault_id":"0123456789abcdef0123456789abcdef"})");
  const int items = files / 2;
  for (int i = 0; i < items; ++i) {
    const std::string d = fmt::format("{:016x}", gen());
    const fs::path original = vault / "originals" / fmt::format("{:02}", i % 100) / (d + ".jpg");
    std::string bytes(4096, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    testkit::write(original, bytes);
    std::string meta = fmt::format("spec = 1\nname = \"item {}\"\nadded = \"2024-01-01T00:00:00Z\"\n", i);
    meta += "description = \"" + std::string(1500 - meta.size() - 4, 'd') + "\"\n";
    testkit::write(original.string() + ".corvane", meta);
  }

  davtest::Server server("rclone");
  auto dav = WebDav::pinned(server.url + "vault/", davtest::kUser, davtest::kPassword, std::nullopt);
  if (!dav) fail(dav.error());

  auto t0 = Clock::now();
  auto first = run(vault, *dav, state);
  const double first_s = ms_since(t0) / 1000;
  if (!first || first->up != static_cast<uint64_t>(files + 1))
    fail("the first upload failed: " + (first ? fmt::format("{} up", first->up) : first.error().display()));

  // rclone's own copy of a sample, same server, same number of transfers.
  const fs::path sample = tmp / "sample";
  int copied = 0;
  for (const auto& e : fs::recursive_directory_iterator(vault / "originals")) {
    if (!e.is_regular_file()) continue;
    const fs::path to = sample / fs::relative(e.path(), vault);
    fs::create_directories(to.parent_path());
    fs::copy_file(e.path(), to);
    if (++copied == 5'000) break;
  }
  std::string obscured;
  process::Command obscure{{"/usr/bin/rclone", "obscure", davtest::kPassword}};
  obscure.output = &obscured;
  if (!process::run_with_timeout(obscure, 30)) fail("rclone obscure failed");
  while (!obscured.empty() && (obscured.back() == '\n' || obscured.back() == '\r')) obscured.pop_back();
  const std::vector<std::string> remote_flags = {"--webdav-url", server.url, "--webdav-user", davtest::kUser,
                                                 "--webdav-pass", obscured, "--config", "/dev/null"};
  std::vector<std::string> copy = {"/usr/bin/rclone", "copy", sample.string(), ":webdav:rclone-sample",
                                   "--transfers", "6"};
  copy.insert(copy.end(), remote_flags.begin(), remote_flags.end());
  const double copy_s = run_seconds(copy, 900);
  const double ours_rate = (files + 1) / first_s;
  const double theirs_rate = copied / copy_s;
  fmt::print("first upload of {} files: {:.1f} s = {:.0f} files/s; rclone copy --transfers 6 of {}: {:.0f} files/s; "
             "ratio {:.2f} (goal >= 3)\n",
             files + 1, first_s, ours_rate, copied, theirs_rate, ours_rate / theirs_rate);

  t0 = Clock::now();
  auto full = run(vault, *dav, state, PassOptions{.force = true});
  const double full_s = ms_since(t0) / 1000;
  if (!full || full->up + full->down + full->merged != 0 || !full->failed.empty())
    fail("the forced full pass was not quiet");
  t0 = Clock::now();
  auto journal = run(vault, *dav, state);
  const double journal_s = ms_since(t0) / 1000;
  if (!journal || journal->full || journal->down != 0) fail("the journal pass was not quiet");
  const double find_s = run_seconds({"/usr/bin/find", vault.string(), "-type", "f"}, 300);
  std::vector<std::string> lsf = {"/usr/bin/rclone", "lsf", "-R", ":webdav:vault"};
  lsf.insert(lsf.end(), remote_flags.begin(), remote_flags.end());
  const double lsf_s = run_seconds(lsf, 300);
  fmt::print("forced full pass, nothing to do: {:.1f} s (goal < 15); journal pass, nothing new: {:.1f} s (goal < 5); "
             "find + rclone lsf -R: {:.1f} s\n",
             full_s, journal_s, find_s + lsf_s);

  const State loaded = State::load(state);
  Snapshot local = local_snapshot(vault);
  Snapshot remote;
  for (const auto& [path, b] : loaded.files) remote[path] = Snap{b.remote, b.size};
  std::vector<std::pair<std::string, plan::Act>> pairs;
  const double plan_ms = best_ms(3, [&] { pairs = plan::plan(local, remote, loaded.files); });
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  fmt::print("plan of {} paths: {:.0f} ms; state file {:.1f} MB; peak RSS {:.0f} MB (goal < 600)\n",
             loaded.files.size(), plan_ms, fs::file_size(state) / 1e6, usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 2 ? std::atoi(argv[2]) : 100'000;
  const int files = argc > 3 ? std::atoi(argv[3]) : 100'000;
  // The passes first: the peak memory they print is theirs, not the synthetic state's.
  passes(files);
  state_and_plan(items);
  round_trip();
  watchdog();
  return 0;
}
