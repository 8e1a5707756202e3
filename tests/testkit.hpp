// Shared test helpers: a fresh temporary folder per test, small file helpers and
// a vault with its catalog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "app/recording_app.hpp"

namespace testkit {

namespace fs = std::filesystem;

// A new empty folder under the build's temporary area, removed when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string read(const fs::path& p);
void write(const fs::path& p, const std::string& bytes);

// Sets an environment variable for the life of the object, restoring it after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);  // value nullptr = unset
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A vault with its folders and a fresh catalog (writer and reader), wired into
// an AppState, and an App that records events.
struct TestVault {
  TestVault();

  TempDir tmp;
  fs::path root = tmp / "vault";
  DbHandle db;
  RecordingApp app;
  AppState state;

  // One column of one item row as text: "NULL" for NULL, "<no row>" without one.
  std::string column(int64_t id, const std::string& col);
  void exec(const std::string& sql);
};

}  // namespace testkit
