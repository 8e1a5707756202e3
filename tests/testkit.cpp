#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "store/db.hpp"
#include "store/library.hpp"

namespace testkit {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

EnvVar::~EnvVar() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

TestVault::TestVault() {
  EXPECT_TRUE(library::ensure_dirs(root));
  auto conn = db::open(tmp / "catalog.db");
  EXPECT_TRUE(conn) << conn.error();
  db = std::make_shared<db::Db>(std::move(*conn));
  auto reader = db::open_reader(tmp / "catalog.db");
  EXPECT_TRUE(reader) << reader.error();
  state.db = db;
  state.reader = std::make_shared<db::Reader>(std::move(*reader));
  state.root = root;
}

std::string TestVault::column(int64_t id, const std::string& col) {
  auto c = db->lock();
  auto st = c->prepare("SELECT " + col + " FROM assets WHERE id = ?1");
  EXPECT_TRUE(st);
  st->bind_all(id);
  auto row = st->step();
  if (!row || !*row) return "<no row>";
  return st->column_is_null(0) ? "NULL" : st->column_text(0);
}

void TestVault::exec(const std::string& sql) {
  auto c = db->lock();
  auto r = c->exec(sql);
  EXPECT_TRUE(r) << sql;
}

}  // namespace testkit
