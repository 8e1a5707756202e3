// Library browsing through the command table against a small fixture catalog:
// item records, fetches, the grid query, counts, statistics and the timeline.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <random>
#include <thread>
#include <variant>

#include "app/app.hpp"
#include "library/browse.hpp"
#include "library/colors.hpp"
#include "media/vector.hpp"
#include "app/commands.hpp"
#include "store/db.hpp"
#include "app/recording_app.hpp"
#include "testkit.hpp"

using namespace browse;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Row = std::vector<std::pair<std::string, Value>>;

struct Library {
  testkit::TempDir dir;
  RecordingApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  int next_hash = 1;

  // `watched`: the writer's changes are followed item by item by the text
  // copies, as the application's start-up sets it up.
  explicit Library(bool watched = true) {
    state->root = dir / "vault";
    state->config = dir / "config";
    fs::create_directories(state->root / "thumbs");
    fs::create_directories(state->root / "favicons");
    auto conn = db::open(dir / "catalog.db");
    EXPECT_TRUE(conn.has_value()) << conn.error();
    state->db = std::make_shared<db::Db>(std::move(*conn));
    if (watched) {
      auto w = browse::watch_text_changes(*state->db->lock());
      EXPECT_TRUE(w.has_value()) << w.error();
    }
    auto reader = db::open_reader(dir / "catalog.db");
    EXPECT_TRUE(reader.has_value()) << reader.error();
    state->reader = std::make_shared<db::Reader>(std::move(*reader));
    app.manage(state);
  }

  void exec(const std::string& sql) {
    auto c = state->db->lock();
    auto r = c->exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << sql;
  }

  // Inserts an item: defaults for the NOT NULL columns, finished thumbnail.
  std::string add(int64_t id, Row row) {
    std::string hash = fmt::format("{:016x}", 0xa000 + next_hash++);
    Row full = {{"id", id},         {"hash", hash}, {"path", "originals/" + hash.substr(0, 2) + "/" + hash + ".png"},
                {"name", "item"},   {"width", int64_t{100}}, {"height", int64_t{50}},
                {"ratio", 2.0},     {"thumb_status", "done"}};
    for (auto& [k, v] : row) {
      auto it = std::find_if(full.begin(), full.end(), [&](auto& p) { return p.first == k; });
      if (it != full.end())
        it->second = v;
      else
        full.emplace_back(k, v);
    }
    std::string cols, marks;
    for (size_t i = 0; i < full.size(); ++i) {
      cols += (i ? "," : "") + full[i].first;
      marks += (i ? ",?" : "?") + std::to_string(i + 1);
    }
    auto c = state->db->lock();
    auto st = c->prepare("INSERT INTO assets (" + cols + ") VALUES (" + marks + ")");
    EXPECT_TRUE(st.has_value()) << st.error();
    for (size_t i = 0; i < full.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      std::visit([&](auto&& v) { st->bind(idx, v); }, full[i].second);
    }
    auto r = st->run();
    EXPECT_TRUE(r.has_value()) << r.error();
    for (auto& [k, v] : full)
      if (k == "hash") return std::get<std::string>(v);
    return hash;
  }

  commands::Answer call(const std::string& name, const Json& args) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto future = promise->get_future();
    bool found = commands::dispatch(app, commands::Call{name, commands::Payload(args)},
                                    [promise](commands::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(found) << name;
    if (!found) return std::unexpected("not found");
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

  nlohmann::ordered_json ok(const std::string& name, const Json& args) {
    auto a = call(name, args);
    EXPECT_TRUE(a.has_value()) << name << " " << args.dump() << ": " << (a ? "" : a.error());
    return a ? commands::value_of(*a) : nlohmann::ordered_json();
  }

  std::vector<int64_t> ids(const std::string& name, const Json& args) {
    std::vector<int64_t> out;
    for (auto& r : ok(name, args)) out.push_back(r["id"].get<int64_t>());
    return out;
  }
};

// The ids the plain grid statement answers, in its order.
Answer<std::vector<int64_t>> plain_ids(sql::Connection& c, const SearchArgs& args) {
  auto st = grid_statement(args).ordered().prepare(c);
  if (!st) return std::unexpected(st.error());
  std::vector<int64_t> ids;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    ids.push_back(st->column_int64(0));
  }
  return ids;
}

// A writer thread that edits the catalog until it is dropped, as an import or a
// sync does while the grid is searched: one transaction at a time through the
// read-write connection, each made of one to three `edit` calls. Some
// transactions are rolled back, and some stay open a moment, so that readers
// also meet changes that are not settled yet. Statements of an edit may fail
// (a taken id, a taken digest); the rest of the transaction goes on.
class EditStream {
 public:
  using Edit = std::function<void(sql::Connection&, std::mt19937&)>;
  EditStream(Library& lib, Edit edit, unsigned seed)
      : thread_([&lib, edit = std::move(edit), seed, this](std::stop_token stop) {
          std::mt19937 rng(seed);
          while (!stop.stop_requested()) {
            {
              auto c = lib.state->db->lock();
              auto tx = sql::Transaction::begin(*c);
              ASSERT_TRUE(tx.has_value()) << tx.error();
              for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) edit(*c, rng);
              if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 1000));
              if (rng() % 6 == 0) {
                tx->rollback();
              } else {
                auto r = tx->commit();
                ASSERT_TRUE(r.has_value()) << r.error();
              }
            }
            ++transactions_;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
          }
        }) {}
  int transactions() const { return transactions_.load(); }
  void stop() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::atomic<int> transactions_{0};
  std::jthread thread_;
};

// Runs a statement with its values; a failure is part of the edit stream's
// chances and only leaves this statement undone.
template <typename... A>
void try_run(sql::Connection& c, const char* statement, const A&... values) {
  auto st = c.prepare(statement);
  ASSERT_TRUE(st.has_value()) << st.error();
  (void)st->bind_all(values...).run();
}

int64_t data_version(sql::Connection& c) {
  auto st = c.prepare("PRAGMA data_version");
  EXPECT_TRUE(st.has_value() && *st->step());
  return st->column_int64(0);
}

// Compares what the grid's fast path answers (`ours`) with the plain reading
// (`plain`) on one catalog while a writer may be committing, in both ways a
// read can begin: inside a read transaction of the caller, which both share;
// and with `ours` beginning its own read, as the command does, and `plain` a
// read of its own right after, a pair that only counts when no commit came
// between them (the data version read before `ours` is the one `plain` reads).
// `agree(ours, plain)` checks each pair that counts; answers how many did.
template <typename Ours, typename Plain, typename Agree>
int agree_in_one_read(sql::Connection& reader, Ours&& ours, Plain&& plain, Agree&& agree) {
  int compared = 0;
  {
    auto read = sql::Transaction::begin(reader, sql::Transaction::Kind::Deferred);
    EXPECT_TRUE(read.has_value());
    auto o = ours();
    agree(o, plain());
    ++compared;
  }
  const int64_t before = data_version(reader);
  auto o = ours();
  auto read = sql::Transaction::begin(reader, sql::Transaction::Kind::Deferred);
  EXPECT_TRUE(read.has_value());
  if (data_version(reader) == before) {
    agree(o, plain());
    ++compared;
  }
  return compared;
}

// ---- records -------------------------------------------------------------------

TEST(BrowseRecords, ExactJsonPerRowKind) {
  Library lib;
  // A plain picture: NULL rating, no optional columns, not animated.
  const std::string pic = lib.add(1, {{"name", "a.png"}, {"format", "png"}, {"rating", nullptr}});
  // A video known only by its format (kind NULL), upper-case extension, all flags on.
  const std::string vid = lib.add(2, {{"name", "c.MOV"}, {"format", "MOV"}, {"duration", 12.5}, {"animated", int64_t{1}},
                                      {"offloaded", int64_t{1}}, {"created_at", int64_t{1700000000}},
                                      {"file_created_at", int64_t{1600000000}}, {"rating", int64_t{4}}});
  // A bookmark with its thumbnail and site icon on disk.
  const std::string bm = lib.add(3, {{"name", "example.com"}, {"kind", "bookmark"}, {"title", "Example"},
                                     {"description", "**Bold** text"}, {"source_url", "https://example.com/"},
                                     {"link_status", int64_t{200}}, {"checked_at", int64_t{5}}, {"fetched_at", int64_t{6}},
                                     {"site_name", "Example"}, {"path", ""}});
  testkit::write(lib.state->root / "thumbs" / (bm + "_grid.jpg"), "x");
  testkit::write(lib.state->root / "favicons" / (bm + ".png"), "x");
  // An article without thumbnail or icon; reading time from its word count.
  const std::string art = lib.add(4, {{"name", "news.example"}, {"kind", "article"}, {"title", "Big News"},
                                      {"content", "# Big News\n\nFirst [line](http://x) here."},
                                      {"page_meta", "{\"words\":330}"}, {"author", "Ann"},
                                      {"published_at", "2024-05-01"}, {"path", ""}});
  // A bookmark whose digest is malformed: no thumbnail can be found for it.
  lib.add(5, {{"name", "odd"}, {"kind", "bookmark"}, {"hash", "../../etc/passwd"}});

  const std::string favicon = (lib.state->root / "favicons" / (bm + ".png")).string();
  struct Case {
    int64_t id;
    std::string json;
  } cases[] = {
      {1, R"({"id":1,"hash":")" + pic + R"(","name":"a.png","rel":"originals/00/)" + pic +
              R"(.png","width":100,"height":50,"ratio":2.0,"rating":0,"kind":"image"})"},
      {2, R"({"id":2,"hash":")" + vid + R"(","name":"c.MOV","rel":"originals/00/)" + vid +
              R"(.png","width":100,"height":50,"ratio":2.0,"rating":4,"is_video":true,"duration":12.5,"kind":"video",)"
              R"("created_at":1700000000,"file_created_at":1600000000,"animated":true,"offloaded":true})"},
      {3, R"({"id":3,"hash":")" + bm + R"(","name":"example.com","title":"Example","rel":"","width":100,"height":50,)"
              R"("ratio":2.0,"rating":0,"kind":"bookmark","favicon_path":")" + favicon +
              R"(","excerpt":"Bold text","site_name":"Example","source_url":"https://example.com/",)"
              R"("link_status":200,"checked_at":5,"fetched_at":6})"},
      {4, R"({"id":4,"hash":")" + art + R"(","name":"news.example","title":"Big News","rel":"","width":100,)"
              R"("height":50,"ratio":2.0,"rating":0,"thumb_path":"","kind":"article","excerpt":"First line here.",)"
              R"("read_minutes":2,"published_at":"2024-05-01","author":"Ann"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.ok("get_asset", {{"assetId", c.id}}).dump(), c.json) << c.id;
  auto odd = lib.ok("get_asset", {{"assetId", 5}});
  EXPECT_EQ(odd["thumb_path"], "");
  EXPECT_FALSE(odd.contains("favicon_path"));
}

// The grid's records go out as JSON text written without a JSON value; it must
// read exactly as the value's dump, escapes and number forms included.
TEST(BrowseRecords, JsonTextEqualsTheDump) {
  std::vector<browse::AssetDto> records;
  const std::string tricky[] = {"", "plain", "quote \" and \\ slash /", "tab\t nl\n cr\r bs\b ff\f",
                                std::string("nul \0 and \x1f", 11), "del \x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                "bad \xff\xfe tail"};
  const double numbers[] = {0.0, 2.0, 0.5, 1.0 / 3.0, 1e20, 1e-7, 123456789.125, -0.0, 1e300};
  for (size_t i = 0; i < std::size(tricky); ++i) {
    browse::AssetDto a;
    a.id = static_cast<int64_t>(i) - 3;
    a.hash = tricky[i];
    a.name = tricky[(i + 1) % std::size(tricky)];
    a.rel = "originals/ab/x.png";
    a.ratio = numbers[i % std::size(numbers)];
    a.duration = numbers[(i + 4) % std::size(numbers)];
    a.kind = "image";
    a.pinned = i % 2;
    a.is_video = i % 3 == 0;
    if (i % 2) a.title = tricky[(i + 2) % std::size(tricky)];
    if (i % 3) a.link_status = INT64_MIN + static_cast<int64_t>(i);
    records.push_back(a);
  }
  browse::AssetDto none;
  none.ratio = std::nan("");
  records.push_back(none);
  const std::string text = browse::records_json(records);
  auto value = nlohmann::ordered_json(std::vector<browse::AssetDto>(records));
  EXPECT_EQ(text, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  EXPECT_EQ(browse::records_json({}), "[]");

  // Through the dispatcher's reply: spliced unchanged, and readable in process.
  std::string moved = text;
  const char* held = moved.data();
  const commands::Answer answer = commands::json_text(std::move(moved));
  EXPECT_EQ(commands::reply_text(answer), R"({"ok":true,"value":)" + text + "}");
  const commands::ReplyPieces pieces = commands::reply_pieces(answer);
  EXPECT_EQ(pieces.body, text);
  EXPECT_EQ(pieces.body.data(), held);  // the command's own text, never copied
  EXPECT_EQ(pieces.head + std::string(pieces.body) + pieces.tail, commands::reply_text(answer));
  // An answer that merely looks like one is a plain value.
  const commands::Answer lookalike(nlohmann::ordered_json{{"json-text", "[]"}});
  EXPECT_EQ(commands::reply_text(lookalike), R"({"ok":true,"value":{"json-text":"[]"}})");
  EXPECT_EQ(commands::value_of(*answer), nlohmann::ordered_json::parse(text));
  EXPECT_EQ(commands::reply_text(commands::Answer(nlohmann::ordered_json{{"b", 1}, {"a", 2}})),
            R"({"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(commands::reply_text(commands::Answer(std::unexpected("No \"x\""))), R"({"ok":false,"error":"No \"x\""})");
}

TEST(BrowseRecords, ReadingMinutes) {
  struct Case {
    std::optional<double> words;
    std::optional<int64_t> length;
    std::optional<int64_t> want;
  } cases[] = {
      {330, std::nullopt, 2},  {109, std::nullopt, 1}, {0, 2508, 2},    {std::nullopt, 0, 1},
      {std::nullopt, std::nullopt, std::nullopt},       {-5, 2508, 2},   {440, 99999, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(browse::read_minutes(c.words, c.length), c.want);

  Library lib;
  lib.add(1, {{"kind", "article"}, {"content", ""}});
  lib.add(2, {{"kind", "article"}, {"content", std::string(2508, 'x')}, {"page_meta", "{\"words\":0}"}});
  lib.add(3, {{"kind", "bookmark"}, {"page_meta", "{\"words\":330}"}, {"description", "d"}});
  EXPECT_EQ(lib.ok("get_asset", {{"assetId", 1}})["read_minutes"], 1);
  EXPECT_FALSE(lib.ok("get_asset", {{"assetId", 1}}).contains("excerpt"));
  EXPECT_EQ(lib.ok("get_asset", {{"assetId", 2}})["read_minutes"], 2);
  // A bookmark's word count still gives a reading time (W is read for every kind).
  EXPECT_EQ(lib.ok("get_asset", {{"assetId", 3}})["read_minutes"], 2);
}

TEST(BrowseRecords, KindDerivation) {
  EXPECT_EQ(browse::asset_kind(std::nullopt, "MOV"), "video");
  EXPECT_EQ(browse::asset_kind("", "mov"), "video");
  EXPECT_EQ(browse::asset_kind("", "png"), "image");
  EXPECT_EQ(browse::asset_kind(std::nullopt, std::nullopt), "image");
  EXPECT_EQ(browse::asset_kind("font", "mov"), "font");
  const int64_t ids[] = {3, 10};
  EXPECT_EQ(browse::ids_sql(ids), "3,10");
  EXPECT_EQ(browse::ids_sql({}), "");
}

TEST(BrowseFetches, GetListLastAndForIds) {
  Library lib;
  EXPECT_EQ(lib.ok("last_added", Json::object()), nullptr);
  lib.add(5, {{"name", "five"}});
  lib.add(7, {{"name", "trashed"}, {"deleted_at", int64_t{9}}, {"created_at", int64_t{99999}}});
  lib.add(8, {{"name", "pending"}, {"thumb_status", "pending"}});
  EXPECT_EQ(lib.ok("last_added", Json::object())["id"], 5);

  EXPECT_EQ(lib.call("get_asset", {{"assetId", 999}}).error(), "Query returned no rows");
  EXPECT_EQ(lib.ok("get_asset", {{"assetId", 7}})["name"], "trashed");
  EXPECT_EQ(lib.ok("get_asset", {{"assetId", 8}})["name"], "pending");

  // Finished items by id, trashed included; no creation times or flags.
  lib.add(3, {{"name", "three"}, {"created_at", int64_t{5}}, {"animated", int64_t{1}}});
  auto page = lib.ok("list_assets", {{"offset", 0}, {"limit", 2}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], 3);
  EXPECT_EQ(page[1]["id"], 5);
  EXPECT_FALSE(page[0].contains("created_at"));
  EXPECT_FALSE(page[0].contains("animated"));
  EXPECT_EQ(lib.ids("list_assets", {{"offset", 1}, {"limit", -1}}), (std::vector<int64_t>{5, 7}));

  // The id stands in for a missing creation time: id 20 (NULL) beats id 10 created at second 5.
  lib.add(10, {{"created_at", int64_t{5}}});
  lib.add(20, {});
  auto newest = lib.ok("last_added", Json::object());
  EXPECT_EQ(newest["id"], 20);
  EXPECT_FALSE(newest.contains("created_at"));

  const int64_t wanted[] = {5, 999, 5};
  auto records = browse::assets_for_ids(*lib.state, wanted);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 5);
  EXPECT_EQ(records[1].id, 5);
}

TEST(BrowseFetches, AssetMeta) {
  Library lib;
  std::atomic<int> started{0};
  std::promise<void> both;
  browse::set_article_media_localiser([&](std::shared_ptr<db::Db>, fs::path, int64_t id) {
    EXPECT_EQ(id, 2);
    if (++started == 2) both.set_value();
  });
  lib.add(1, {{"name", "pic"}, {"exif", "{\"make\":\"Cam\"}"}, {"video_path", "videos/a.mp4"}});
  lib.add(2, {{"kind", "article"}, {"content", "text"}, {"page_meta", "{\"words\":3,\"other\":1}"}});
  lib.add(3, {{"kind", "article"}, {"content_media", "{}"}, {"page_meta", "{\"words\":\"many\"}"}});
  lib.add(4, {{"kind", "article"}, {"content_media", "not json"}});
  lib.add(5, {{"kind", "article"},
              {"content_media", "{\"http://a/x.png\":\"originals/aa/x.png\",\"http://b\":\"../../etc/passwd\"}"},
              {"video_path", "/etc/passwd"}});
  lib.exec("INSERT INTO tags (id, name) VALUES (1, 'beta'), (2, 'Alpha');"
           "INSERT INTO asset_tags VALUES (1, 1), (1, 2);"
           "INSERT INTO folders (id, name) VALUES (4, 'zed'), (5, 'Ace');"
           "INSERT INTO asset_folders (asset_id, folder_id) VALUES (1, 4), (1, 5);");

  auto pic = lib.ok("asset_meta", {{"assetId", 1}});
  EXPECT_EQ(pic.dump(), R"({"tags":[{"id":2,"name":"Alpha"},{"id":1,"name":"beta"}],"folders":[{"id":5,"name":"Ace"},)"
                        R"({"id":4,"name":"zed"}],"title":null,"description":null,"source_url":null,"site_name":null,)"
                        R"("author":null,"published_at":null,"fetched_at":null,"link_status":null,"content":null,)"
                        R"("video_path":")" + (lib.state->root / "videos/a.mp4").string() +
                        R"(","content_media":null,"exif":"{\"make\":\"Cam\"}","page":null})");

  auto art = lib.ok("asset_meta", {{"assetId", 2}});
  EXPECT_EQ(art["content_media"], nullptr);
  EXPECT_EQ(art["page"].dump(), R"({"words":3})");
  lib.ok("asset_meta", {{"assetId", 2}});  // no guard: a second opening starts a second localisation
  EXPECT_EQ(both.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  EXPECT_EQ(lib.ok("asset_meta", {{"assetId", 3}})["content_media"].dump(), "{}");
  EXPECT_EQ(lib.ok("asset_meta", {{"assetId", 3}})["page"], nullptr);
  EXPECT_EQ(lib.ok("asset_meta", {{"assetId", 4}})["content_media"], nullptr);
  auto stored = lib.ok("asset_meta", {{"assetId", 5}});
  EXPECT_EQ(stored["content_media"].dump(),
            "{\"http://a/x.png\":\"" + (lib.state->root / "originals/aa/x.png").string() + "\"}");
  EXPECT_EQ(stored["video_path"], nullptr);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(lib.call("asset_meta", {{"assetId", 77}}).error(), "Query returned no rows");
  browse::set_article_media_localiser(nullptr);
}

// ---- grid query ------------------------------------------------------------------

struct GridFixture : Library {
  GridFixture() {
    add(1, {{"name", "ab-cd.png"}, {"format", "png"}, {"created_at", int64_t{100}}, {"size", int64_t{30}}});
    add(2, {{"name", "abc.png"}, {"format", "png"}, {"created_at", int64_t{200}}, {"size", int64_t{10}}});
    add(3, {{"name", "photo.jpg"}, {"format", "jpg"}, {"created_at", int64_t{300}},
            {"exif", "{\"make\":\"XabcdxCam\",\"model\":\"M1\",\"lens\":null}"}});
    add(4, {{"name", "x.jpeg"}, {"format", "jpeg"}, {"title", "Title xabcdx"}, {"created_at", int64_t{400}},
            {"rating", int64_t{3}}});
    add(5, {{"name", "clip.mov"}, {"format", "MOV"}, {"created_at", int64_t{500}}});
    add(6, {{"name", "example.com"}, {"kind", "bookmark"}, {"source_url", "https://example.com/a"},
            {"description", "A page"}, {"link_status", int64_t{404}}, {"created_at", int64_t{600}}});
    add(7, {{"name", "news.site"}, {"kind", "article"}, {"content", "# Head\nsome xabcdx words"},
            {"source_url", "https://news.site/n"}, {"link_status", int64_t{0}}, {"created_at", int64_t{700}}});
    add(8, {{"name", "trash.png"}, {"deleted_at", int64_t{1000}}, {"created_at", int64_t{800}}});
    add(9, {{"name", "pending.png"}, {"thumb_status", "pending"}, {"created_at", int64_t{850}}});
    add(10, {{"name", "r.cr2"}, {"format", "cr2"}, {"created_at", int64_t{900}}});
    add(11, {{"name", "empty.png"}, {"kind", ""}, {"title", "a_b thing"}, {"created_at", int64_t{1000}}});
    add(12, {{"name", "shot.png"}, {"source_url", "screenshot"}, {"created_at", int64_t{1100}}});
    add(13, {{"name", "t.png"}, {"created_at", int64_t{1200}}});
    add(15, {{"name", "v.mp4"}, {"kind", "video"}, {"format", "mp4"}, {"created_at", int64_t{1300}}});
    exec("INSERT INTO tags (id, name) VALUES (1, 'Xabcdx tag'), (2, 'cats');"
         "INSERT INTO asset_tags VALUES (13, 1), (1, 2), (2, 2);"
         "INSERT INTO folders (id, name, parent_id) VALUES (1, 'Top', NULL), (2, 'Child', 1), (3, 'Other', NULL),"
         " (4, 'Grandchild', 2);"
         "INSERT INTO asset_folders (asset_id, folder_id, pinned) VALUES (1, 1, 0), (2, 2, 1), (3, 1, 1), (4, 1, 1),"
         " (5, 3, 0), (10, 4, 0);");
  }
};

TEST(BrowseGrid, FiltersViewsAndOrders) {
  GridFixture lib;
  using V = std::vector<int64_t>;
  const V all = {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 15};
  struct Case {
    Json args;
    V want;
  } cases[] = {
      {{{"query", ""}}, all},
      // Short queries are whole words: ab finds ab-cd.png but not abc.png.
      {{{"query", "ab"}}, {1}},
      {{{"query", "AB"}}, {1}},
      // Longer ones are substrings over names, titles, text, camera fields and tag names.
      {{{"query", "abcd"}}, {3, 4, 7, 13}},
      {{{"query", "ABCD"}}, {3, 4, 7, 13}},
      // Whole-word mode ignores the camera fields and finds the address by substring.
      {{{"query", "m1"}}, {}},
      {{{"query", "exa"}}, {6}},
      {{{"query", "a b"}}, {11}},
      {{{"query", "cats"}}, {1, 2}},
      {{{"query", "%"}}, all},  // LIKE wildcards keep their meaning
      {{{"query", ""}, {"view", "trash"}}, {8}},
      {{{"query", ""}, {"view", "Trash"}}, all},
      {{{"query", ""}, {"view", "media"}}, {1, 2, 3, 4, 5, 10, 12, 13, 15}},
      {{{"query", ""}, {"view", "bookmarks"}}, {6}},
      {{{"query", ""}, {"view", "articles"}}, {7}},
      {{{"query", ""}, {"view", "captures"}}, {12}},
      {{{"query", ""}, {"view", "uncategorized"}}, {6, 7, 11, 12, 13, 15}},
      {{{"query", ""}, {"view", "untagged"}}, {3, 4, 5, 6, 7, 10, 11, 12, 15}},
      {{{"query", ""}, {"kinds", {"video", "font"}}}, {15}},
      {{{"query", ""}, {"kinds", {"font"}}}, all},
      {{{"query", ""}, {"kinds", {"image", "image"}}}, {1, 2, 3, 4, 5, 10, 12, 13}},
      {{{"query", ""}, {"format", "JPEG"}}, {4}},
      {{{"query", ""}, {"format", "jpg"}}, {3, 4}},
      {{{"query", ""}, {"format", "raw"}}, {10}},
      {{{"query", ""}, {"format", "mov"}}, {5}},
      {{{"query", ""}, {"format", ""}}, all},
      {{{"query", ""}, {"format", "photo"}}, {3}},
      {{{"query", ""}, {"format", "clipped"}}, {6, 7}},
      {{{"query", ""}, {"format", "bookmark"}}, {6}},
      {{{"query", ""}, {"site", "example.com"}}, {6}},
      {{{"query", ""}, {"site", ""}}, all},
      {{{"query", ""}, {"createdFrom", 300}, {"createdTo", 500}}, {3, 4, 5}},
      {{{"query", ""}, {"minRating", 3}}, {4}},
      {{{"query", ""}, {"broken", true}}, {6}},
      {{{"query", ""}, {"broken", false}}, all},
      {{{"query", ""}, {"tag", 2}}, {1, 2}},
      // The whole subtree, with the pins of exactly that collection first.
      {{{"query", ""}, {"folder", 1}}, {3, 4, 1, 2, 10}},
      {{{"query", ""}, {"folder", 2}}, {2, 10}},
      {{{"query", ""}, {"folder", 1}, {"dir", "desc"}}, {4, 3, 10, 2, 1}},
      // Semantic ranks win over any sort; unknown ids are simply missing.
      {{{"query", ""}, {"semanticIds", {7, 999, 3}}, {"sort", "name"}, {"dir", "desc"}}, {7, 3}},
      {{{"query", ""}, {"semanticIds", Json::array()}}, all},
      {{{"query", ""}, {"sort", "size"}, {"dir", "desc"}, {"kinds", {"image"}}, {"format", "png"}}, {1, 2}},
      {{{"query", ""}, {"sort", "size"}, {"dir", "DESC"}, {"kinds", {"image"}}, {"format", "png"}}, {2, 1}},
      {{{"query", ""}, {"sort", "name"}, {"view", "media"}}, {1, 2, 5, 3, 10, 12, 13, 15, 4}},
      {{{"query", ""}, {"sort", "title"}, {"view", "media"}, {"dir", "desc"}}, {15, 4, 13, 12, 10, 3, 5, 2, 1}},
      {{{"query", ""}, {"sort", "random"}}, all},
      {{{"query", ""}, {"sort", "unknown"}, {"dir", "desc"}}, V(all.rbegin(), all.rend())},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.ids("search_assets", c.args), c.want) << c.args.dump();

  auto in_folder = lib.ok("search_assets", {{"query", ""}, {"folder", 1}});
  for (auto& r : in_folder) EXPECT_EQ(r.contains("pinned"), r["id"] == 3 || r["id"] == 4) << r.dump();
  for (auto& r : lib.ok("search_assets", {{"query", ""}})) EXPECT_FALSE(r.contains("pinned"));
  // A NULL kind counts as "image" for the filters but the record still says video.
  auto clip = lib.ok("search_assets", {{"query", "clip"}});
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_EQ(clip[0]["kind"], "video");
}

// How the grid statement reaches the item table: straight through for the broad
// views (a walk through the `thumb_status`/`deleted_at` indexes fetched nearly
// every row by id), through an index where a term narrows the rows.
TEST(BrowseGrid, StatementReadsTheTableThroughTheRightPath) {
  GridFixture lib;
  struct Case {
    SearchArgs args;
    std::string access;  // the start of the plan line of `assets`
  };
  const std::vector<Case> cases = {
      {browse::SearchArgs{}, "SCAN assets"},
      {browse::SearchArgs{.sort = "name"}, "SCAN assets"},
      {browse::SearchArgs{.view = "media"}, "SCAN assets"},
      {browse::SearchArgs{.view = "articles"}, "SEARCH assets USING INDEX idx_assets_"},
      {browse::SearchArgs{.view = "trash"}, "SEARCH assets USING INDEX idx_assets_"},
  };
  auto conn = lib.state->reader->lock();
  for (const auto& c : cases) {
    browse::GridStatement g = browse::grid_statement(c.args);
    auto st = conn->prepare("EXPLAIN QUERY PLAN " + g.ordered().text());
    ASSERT_TRUE(st.has_value()) << st.error();
    std::string access;
    while (*st->step())
      if (const std::string d = st->column_text(3); d.find(" assets") != std::string::npos && access.empty()) access = d;
    const bool scan = c.access == "SCAN assets";
    EXPECT_TRUE(scan ? access == c.access : access.starts_with(c.access)) << access << " for " << c.args.view.value_or("-") << " "
                                               << c.args.sort.value_or("-");
  }
}

TEST(BrowseGrid, ShuffleSeeds) {
  EXPECT_EQ(browse::shuffle_multiplier(std::nullopt), 1);
  EXPECT_EQ(browse::shuffle_multiplier(4), 5);
  EXPECT_EQ(browse::shuffle_multiplier(5), 5);
  EXPECT_EQ(browse::shuffle_multiplier(2147483646), 0);
  EXPECT_EQ(browse::shuffle_multiplier(2147483647), 0);
  EXPECT_EQ(browse::shuffle_multiplier(-4), 2147483644);  // -3 reduced to a positive multiplier

  GridFixture lib;
  auto with = [&](Json seed) {
    Json args = {{"query", ""}, {"sort", "random"}};
    if (!seed.is_null()) args["shuffleSeed"] = seed;
    return lib.ids("search_assets", args);
  };
  auto four = with(4);
  EXPECT_EQ(four, with(5));
  EXPECT_EQ(four, with(4));
  // (id * 5) % (2^31 - 1) for these small ids is id order.
  EXPECT_EQ(four, with(nullptr));
  auto big = with(1000000001);
  EXPECT_NE(big, four);
  auto sorted = big;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, four);
  EXPECT_EQ(with(2147483646).size(), four.size());
}

TEST(BrowseGrid, ArgumentErrorsComeFromTheTable) {
  GridFixture lib;
  EXPECT_EQ(lib.call("search_assets", Json::object()).error(),
            "invalid args `query` for command `search_assets`: command search_assets missing required key query");
  EXPECT_TRUE(lib.call("search_assets", {{"query", ""}, {"folder", nullptr}, {"colors", nullptr}}).has_value());
  EXPECT_FALSE(lib.call("search_assets", {{"query", ""}, {"kinds", "image"}}).has_value());

  // Each field of the arguments record is read from its own key with the texts
  // of a parameter of its own; the first failing field in record order wins,
  // whatever the order of the keys in the call.
  const std::pair<Json, std::string> cases[] = {
      {{{"query", 1}}, "invalid args `query` for command `search_assets`: invalid type: integer `1`, expected a string"},
      {{{"query", nullptr}}, "invalid args `query` for command `search_assets`: invalid type: null, expected a string"},
      {{{"tag", "x"}, {"folder", "y"}, {"query", ""}},
       "invalid args `folder` for command `search_assets`: invalid type: string \"y\", expected i64"},
      {{{"query", ""}, {"minRating", 1.5}},
       "invalid args `minRating` for command `search_assets`: invalid type: floating point `1.5`, expected i64"},
      {{{"query", ""}, {"semanticIds", {1, "a"}}},
       "invalid args `semanticIds` for command `search_assets`: invalid type: string \"a\", expected i64"},
      {{{"query", ""}, {"broken", 1}},
       "invalid args `broken` for command `search_assets`: invalid type: integer `1`, expected a boolean"},
      {{{"query", ""}, {"colorTolerance", "0.1"}},
       "invalid args `colorTolerance` for command `search_assets`: invalid type: string \"0.1\", expected f64"},
  };
  for (const auto& [args, error] : cases) {
    auto answer = lib.call("search_assets", args);
    ASSERT_FALSE(answer.has_value()) << args.dump();
    EXPECT_EQ(answer.error(), error) << args.dump();
  }
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  ASSERT_TRUE(commands::dispatch(lib.app, commands::Call{"search_assets", commands::Payload::bytes("{}")},
                                 [promise](commands::Answer a) { promise->set_value(std::move(a)); }));
  EXPECT_EQ(promise->get_future().get().error(),
            "invalid args `query` for command `search_assets`: command search_assets expected a value for key query "
            "but the IPC call used a bytes payload");
}

// The grid's text test answered from the text copy must equal the plain
// statement's, whatever the texts, separators, letter case and later changes:
// with the catalog quiet between queries, and while a writer thread edits
// texts, tags, the trash and whole items. Both ways the copy follows the
// catalog are tried: item by item from the watched writer's change list, and
// whole again after any change when nothing watches the writer.
TEST(BrowseGrid, TextCopyAgreesWithThePlainStatement) {
  const std::vector<std::string> bits = {"a", "b", "ab", "x", "-", "_", ".", ",", " ", "A", "B", "\u00e9", "\u00c9", "q"};
  auto text = [&bits](std::mt19937& rng, size_t max) {
    std::string t;
    for (size_t n = rng() % (max + 1); n > 0; --n) t += bits[rng() % bits.size()];
    return t;
  };
  auto ours = [](Library& lib, sql::Connection& c, const SearchArgs& args) -> Answer<std::vector<int64_t>> {
    auto r = search_assets_in(c, lib.state->root, args);
    if (!r) return std::unexpected(r.error());
    std::vector<int64_t> ids;
    for (auto& a : *r) ids.push_back(a.id);
    return ids;
  };
  auto agree = [](const std::string& query) {
    return [query](const Answer<std::vector<int64_t>>& got, const Answer<std::vector<int64_t>>& want) {
      ASSERT_EQ(want.has_value(), got.has_value()) << query << " " << (want ? got.error() : want.error());
      if (want) {
        EXPECT_EQ(*want, *got) << "query [" << query << "]";
      } else {
        EXPECT_EQ(want.error(), got.error());
      }
    };
  };

  // The copy drops its dead text and makes room again after a few changes.
  struct SmallSlack {
    SmallSlack() { browse::testing::set_text_copy_slack(256); }
    ~SmallSlack() { browse::testing::set_text_copy_slack(0); }
  } small_slack;

  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched writer" : "writer not watched");
    Library lib(watched);
    std::mt19937 rng(7);
    auto maybe = [&](size_t max) -> Value { return rng() % 4 == 0 ? Value(nullptr) : Value(text(rng, max)); };
    for (int i = 1; i <= 250; ++i) {
      Row row = {{"name", text(rng, 8)}, {"title", maybe(8)}, {"description", maybe(10)}, {"ocr_text", maybe(6)},
                 {"content", maybe(40)}, {"source_url", maybe(8)}, {"created_at", int64_t{i}}};
      if (rng() % 3 == 0) row.push_back({"exif", Json{{"make", text(rng, 4)}, {"model", 1.5}, {"lens", nullptr}}.dump()});
      if (rng() % 3 == 0) row.push_back({"kind", rng() % 2 ? "article" : "bookmark"});
      lib.add(i, row);
    }
    for (int t = 1; t <= 30; ++t) {
      lib.exec(fmt::format("INSERT INTO tags (id, name) VALUES ({}, '{}')", t, "tag" + std::to_string(t)));
      for (int k = 0; k < 8; ++k)
        lib.exec(fmt::format("INSERT OR IGNORE INTO asset_tags VALUES ({}, {})", 1 + rng() % 250, t));
    }
    lib.exec("UPDATE tags SET name = 'a-b' WHERE id = 1; UPDATE tags SET name = 'x ab' WHERE id = 2");

    int matched = 0;
    for (int q = 0; q < 600; ++q) {
      if (q % 100 == 99) {
        // A change the copy must notice.
        lib.exec(fmt::format("UPDATE assets SET name = '{}' WHERE id = {}", text(rng, 6), 1 + rng() % 250));
        lib.exec(fmt::format("UPDATE tags SET name = '{}' WHERE id = {}", "t" + text(rng, 4), 3 + rng() % 20));
      }
      browse::SearchArgs args;
      args.query = text(rng, 6);
      if (args.query.empty()) continue;
      if (q % 5 == 0) args.view = "bookmarks";
      auto conn = lib.state->reader->lock();
      auto want = plain_ids(*conn, args);
      auto got = ours(lib, *conn, args);
      agree(args.query)(got, want);
      matched += want && !want->empty();
    }
    EXPECT_GT(matched, 100);  // the queries do find things

    {
      // Texts, tags, tag names, the trash and whole items change as the queries run.
      EditStream stream(lib, [&](sql::Connection& c, std::mt19937& r) {
        const int64_t id = 1 + r() % 260;
        static constexpr const char* kTextColumns[] = {"title", "description", "ocr_text", "content", "source_url"};
        switch (r() % 10) {
          case 0: try_run(c, "UPDATE assets SET name = ?1 WHERE id = ?2", text(r, 8), id); break;
          case 1:
          case 2: {
            const std::string statement = fmt::format("UPDATE assets SET {} = ?1 WHERE id = ?2", kTextColumns[r() % 5]);
            try_run(c, statement.c_str(), r() % 4 ? std::optional(text(r, 12)) : std::nullopt, id);
            break;
          }
          case 3: try_run(c, "UPDATE assets SET rating = ?1 WHERE id = ?2", int64_t(r() % 6), id); break;
          case 4: try_run(c, "UPDATE assets SET deleted_at = CASE WHEN deleted_at IS NULL THEN 1 END WHERE id = ?1", id); break;
          case 5: try_run(c, "INSERT OR IGNORE INTO asset_tags VALUES (?1, ?2)", id, int64_t(1 + r() % 30)); break;
          case 6: try_run(c, "DELETE FROM asset_tags WHERE asset_id = ?1", id); break;
          case 7: try_run(c, "UPDATE tags SET name = ?1 WHERE id = ?2", "t" + text(r, 4), int64_t(1 + r() % 30)); break;
          case 8: try_run(c, "DELETE FROM assets WHERE id = ?1", id); break;
          default:
            try_run(c,
                    "INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status, kind, content) "
                    "VALUES (?1, ?2, '', ?3, 1, 1, 1.0, 'done', ?4, ?5)",
                    id, fmt::format("s{:016x}", r()), text(r, 8), r() % 2 ? "article" : "bookmark", text(r, 30));
        }
      }, 99);
      int compared = 0, queries = 0;
      while (queries < 300 || stream.transactions() < 200) {
        browse::SearchArgs args;
        args.query = text(rng, 6);
        if (args.query.empty()) continue;
        if (++queries % 5 == 0) args.view = "bookmarks";
        auto conn = lib.state->reader->lock();
        compared += agree_in_one_read(
            *conn, [&] { return ours(lib, *conn, args); }, [&] { return plain_ids(*conn, args); }, agree(args.query));
        if (::testing::Test::HasFailure()) return;
      }
      // Besides each shared read, reads of their own met an unchanged catalog.
      EXPECT_GT(compared, queries + 20);
    }

    // Camera facts that are not JSON make the statement fail when it reaches them;
    // text that is not UTF-8 is left to LIKE. Both answer as the plain statement does.
    auto same_answer = [&](const std::string& query) {
      browse::SearchArgs args;
      args.query = query;
      auto conn = lib.state->reader->lock();
      agree(query)(ours(lib, *conn, args), plain_ids(*conn, args));
    };
    lib.add(300, {{"name", "zz"}, {"exif", "{bad"}});
    for (std::string query : {"abab", "zz", "ab", "bad"}) same_answer(query);
    lib.add(301, {{"name", std::string("ab\xff\xfe", 4)}});
    for (std::string query : {"abab", "zz", "ab", "q"}) same_answer(query);
  }
}

// The copy takes an item's change when its transaction is committed, not
// before, and never one that was rolled back; a change made through a
// connection that nobody watches is still noticed. The watching keeps the
// writer's automatic checkpoints.
TEST(BrowseGrid, TextCopyFollowsSettledChangesOnly) {
  Library lib;
  lib.add(1, {{"name", "alpha.png"}});
  lib.add(2, {{"name", "beta.png"}});
  lib.add(3, {{"name", "gamma.png"}});
  lib.exec("INSERT INTO tags (id, name) VALUES (1, 'yak'); INSERT INTO asset_tags VALUES (3, 1)");
  auto found = [&](const std::string& query, const char* view = nullptr) {
    auto conn = lib.state->reader->lock();
    SearchArgs args{.query = query};
    if (view) args.view = view;
    auto r = search_assets_in(*conn, lib.state->root, args);
    EXPECT_TRUE(r.has_value()) << r.error();
    std::vector<int64_t> ids;
    for (auto& a : *r) ids.push_back(a.id);
    auto want = plain_ids(*conn, args);
    EXPECT_EQ(want.value_or(std::vector<int64_t>{-1}), ids) << query;
    return ids;
  };
  using V = std::vector<int64_t>;
  EXPECT_EQ(found("zebra"), V{});
  {
    // Uncommitted: the reader's catalog does not hold it yet, however often it looks.
    auto w = lib.state->db->lock();
    auto tx = sql::Transaction::begin(*w);
    ASSERT_TRUE(w->exec("UPDATE assets SET name = 'zebra.png' WHERE id = 1").has_value());
    EXPECT_EQ(found("zebra"), V{});
    EXPECT_EQ(found("zebra"), V{});
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(found("zebra"), V{1});
  {
    auto w = lib.state->db->lock();
    auto tx = sql::Transaction::begin(*w);
    ASSERT_TRUE(w->exec("UPDATE assets SET name = 'zebra.png' WHERE id = 2").has_value());
    EXPECT_EQ(found("zebra"), V{1});
    tx->rollback();
  }
  EXPECT_EQ(found("zebra"), V{1});
  lib.exec("UPDATE tags SET name = 'zebra crossing' WHERE id = 1");
  EXPECT_EQ(found("zebra"), (V{1, 3}));
  // Deleted, then its id taken by an item with other text; trashed.
  lib.exec("DELETE FROM assets WHERE id = 1");
  lib.add(1, {{"name", "delta.png"}});
  lib.exec("UPDATE assets SET deleted_at = 5 WHERE id = 3");
  EXPECT_EQ(found("zebra"), V{});
  EXPECT_EQ(found("zebra", "trash"), V{3});
  EXPECT_EQ(found("delta"), V{1});
  {
    // Another connection writes; the watched writer commits nothing meanwhile.
    auto other = db::open(lib.dir / "catalog.db");
    ASSERT_TRUE(other.has_value()) << other.error();
    ASSERT_TRUE(other->exec("UPDATE assets SET title = 'zebra' WHERE id = 2").has_value());
  }
  EXPECT_EQ(found("zebra"), V{2});

  // A commit of more pages than the automatic checkpoint's size is folded into
  // the catalog, so the next commit starts the write-ahead log from its start.
  lib.exec("WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
           "INSERT INTO assets (id, hash, path, name, width, height, ratio, content) "
           "SELECT i, 'h' || i, '', 'n' || i, 1, 1, 1.0, hex(randomblob(1000)) FROM n");
  lib.exec("UPDATE assets SET rating = 1 WHERE id = 2");
  auto w = lib.state->db->lock();
  auto st = w->prepare("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(st.has_value() && *st->step());
  EXPECT_LT(st->column_int64(1), 100) << "frames in the write-ahead log";
}

// The import order is sorted in memory over a scan in table order, and records
// are converted a chunk at a time; both must leave the answer as the statement's.
TEST(BrowseGrid, ImportOrderAgreesWithThePlainStatement) {
  Library lib;
  std::mt19937 rng(11);
  for (int i = 1; i <= 2500; ++i) {  // several chunks
    Row row = {{"name", fmt::format("n{} {}", i, i % 3 ? "cat" : "dog")}};
    switch (rng() % 4) {
      case 0: break;  // no creation time: the id stands in
      case 1: row.push_back({"created_at", int64_t(rng() % 40)}); break;  // many ties
      case 2: row.push_back({"created_at", int64_t(5000 - i)}); break;
      default: row.push_back({"created_at", int64_t(i) * 2}); break;
    }
    if (i % 7 == 0) row.insert(row.end(), {{"kind", "article"}, {"content", fmt::format("# T{}\nbody {}", i, i)}});
    if (i % 5 == 0) row.push_back({"palette", i % 2 ? "[\"#ff0000\"]" : "[\"#00ff00\"]"});
    lib.add(i, row);
  }
  // 1 > 2 > 3, and 4 and 5 each other's parent (a loop only a damaged catalog holds).
  lib.exec("INSERT INTO folders (id, name, parent_id) VALUES (1, 'f', NULL), (2, 'g', 1), (3, 'h', 2), (4, 'i', 5),"
           " (5, 'j', 4)");
  lib.exec("INSERT INTO asset_folders (asset_id, folder_id, pinned) SELECT id, 1, id % 30 = 0 FROM assets WHERE id % 3 = 0");
  lib.exec("INSERT INTO asset_folders (asset_id, folder_id, pinned) SELECT id, 2 + id % 4, 0 FROM assets WHERE id % 5 = 0");

  const std::vector<browse::SearchArgs> cases = {
      browse::SearchArgs{.query = ""},
      browse::SearchArgs{.query = "", .dir = "desc"},
      browse::SearchArgs{.query = "", .dir = "DESC"},
      browse::SearchArgs{.query = "", .sort = "import", .dir = "desc"},
      browse::SearchArgs{.query = "dog"},
      browse::SearchArgs{.query = "n12", .dir = "desc"},
      browse::SearchArgs{.query = "", .sort = "name"},
      browse::SearchArgs{.query = "", .folder = 1, .dir = "desc"},
      browse::SearchArgs{.query = "dog", .folder = 2},
      browse::SearchArgs{.query = "", .folder = 4},
      browse::SearchArgs{.query = "", .colors = std::vector<std::string>{"#ff0000"}},
      browse::SearchArgs{.query = "", .sort = "color", .dir = "desc"},
  };
  // Each case also with the scan split across the reader's helpers, from the
  // first row on: the same records, the same text.
  struct SplitFromFirstRow {
    SplitFromFirstRow() { browse::testing::set_split_rows(1); }
    ~SplitFromFirstRow() { browse::testing::set_split_rows(16384); }
  } split_from_first_row;
  auto check = [&] {
    auto conn = lib.state->reader->lock();
    const db::ScanHelpers helpers = lib.state->reader->scan_helpers(conn);
    ASSERT_FALSE(helpers.scans.empty());
    for (const SearchArgs& args : cases) {
      auto records = search_assets_in(*conn, lib.state->root, args);
      ASSERT_TRUE(records.has_value()) << records.error();
      std::vector<int64_t> got;
      for (const AssetDto& a : *records) got.push_back(a.id);
      // The command's text is the records' text, piece for piece.
      auto text = search_assets_json(*conn, lib.state->root, args);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, records_json(*records)) << args.query;
      auto split_text = search_assets_json(*conn, lib.state->root, args, helpers);
      ASSERT_TRUE(split_text.has_value()) << split_text.error();
      EXPECT_EQ(*split_text, *text) << args.query;
      auto split_records = search_assets_in(*conn, lib.state->root, args, helpers);
      ASSERT_TRUE(split_records.has_value()) << split_records.error();
      EXPECT_EQ(records_json(*split_records), *text) << args.query;
      if (args.colors || args.sort == "color") continue;  // their order is checked elsewhere
      auto want = plain_ids(*conn, args);
      ASSERT_TRUE(want.has_value()) << want.error();
      if (args.folder == 1) {  // pins of the open collection first
        std::stable_partition(want->begin(), want->end(), [](int64_t id) { return id % 30 == 0; });
      }
      if (args.folder) {
        EXPECT_FALSE(got.empty());
      }
      EXPECT_EQ(*want, got) << args.query << " " << args.sort.value_or("-") << " " << args.dir.value_or("-");
    }
  };
  check();
  EXPECT_TRUE(lib.call("library_stats", {{"query", ""}, {"folder", 4}}).has_value());  // the loop ends too
  // Creation times that are not integers compare by SQLite's own rules.
  lib.exec("UPDATE assets SET created_at = 17.5 WHERE id = 10; UPDATE assets SET created_at = 'soon' WHERE id = 11");
  check();

  // The same cases while a writer changes what orders and narrows them: times,
  // names, the trash, collection links (pins keep their rule), new and removed
  // items. Every answer (records, their text, scans split or not) must still be
  // the statement's on the catalog it read.
  EditStream stream(lib, [](sql::Connection& c, std::mt19937& r) {
    const int64_t id = 1 + r() % 2600;
    switch (r() % 8) {
      case 0: try_run(c, "UPDATE assets SET created_at = ?1 WHERE id = ?2", int64_t(r() % 40), id); break;
      case 1: try_run(c, "UPDATE assets SET created_at = NULL WHERE id = ?1", id); break;
      case 2: try_run(c, "UPDATE assets SET name = ?1 WHERE id = ?2", fmt::format("n{} {}", r() % 3000, r() % 2 ? "cat" : "dog"), id); break;
      case 3: try_run(c, "UPDATE assets SET deleted_at = CASE WHEN deleted_at IS NULL THEN 1 END WHERE id = ?1", id); break;
      case 4: try_run(c, "INSERT OR IGNORE INTO asset_folders (asset_id, folder_id, pinned) VALUES (?1, ?2, ?2 = 1 AND ?1 % 30 = 0)", id, int64_t(1 + r() % 5)); break;
      case 5: try_run(c, "DELETE FROM asset_folders WHERE asset_id = ?1", id); break;
      case 6: try_run(c, "DELETE FROM assets WHERE id = ?1", id); break;
      default:
        try_run(c,
                "INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status, kind, content, created_at) "
                "VALUES (?1, ?2, '', ?3, 1, 1, 1.0, 'done', ?4, '# T\nbody', ?5)",
                id, fmt::format("e{:016x}", r()), fmt::format("n{} dog", id),
                r() % 3 ? std::nullopt : std::optional<std::string>("article"), int64_t(r() % 40));
    }
  }, 5);
  auto ids_of = [](const Answer<std::vector<AssetDto>>& records) -> Answer<std::vector<int64_t>> {
    if (!records) return std::unexpected(records.error());
    std::vector<int64_t> ids;
    for (const AssetDto& a : *records) ids.push_back(a.id);
    return ids;
  };
  auto ids_of_text = [](const Answer<std::string>& text) -> Answer<std::vector<int64_t>> {
    if (!text) return std::unexpected(text.error());
    std::vector<int64_t> ids;
    for (const auto& r : Json::parse(*text)) ids.push_back(r["id"].get<int64_t>());
    return ids;
  };
  int compared = 0, rounds = 0;
  // The last round runs with the writer stopped, so reads of their own are
  // compared at least once however busy the machine is.
  for (bool last = false; !last;) {
    if (rounds >= 3 && stream.transactions() >= 150) {
      stream.stop();
      last = true;
    }
    ++rounds;
    auto conn = lib.state->reader->lock();
    const db::ScanHelpers helpers = lib.state->reader->scan_helpers(conn);
    for (const SearchArgs& args : cases) {
      if (args.colors || args.sort == "color") continue;
      auto plain = [&]() {
        auto want = plain_ids(*conn, args);
        if (want && args.folder == 1)
          std::stable_partition(want->begin(), want->end(), [](int64_t id) { return id % 30 == 0; });
        return want;
      };
      auto agree = [&](const Answer<std::vector<int64_t>>& got, const Answer<std::vector<int64_t>>& want) {
        ASSERT_TRUE(want.has_value()) << want.error();
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*want, *got) << args.query << " " << args.sort.value_or("-") << " " << args.dir.value_or("-")
                               << " folder " << args.folder.value_or(0);
      };
      compared += agree_in_one_read(
          *conn, [&] { return ids_of(search_assets_in(*conn, lib.state->root, args, helpers)); }, plain, agree);
      compared += agree_in_one_read(
          *conn, [&] { return ids_of_text(search_assets_json(*conn, lib.state->root, args, helpers)); }, plain, agree);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Each case gives two shared reads a round; reads of their own also met
  // unchanged catalogs.
  EXPECT_GT(compared, rounds * 2 * 10);
}

// The excerpt source and length of articles come from the heads the catalog
// keeps; they must read as the text itself would, through every change.
TEST(BrowseGrid, KeptArticleHeadsReadAsTheText) {
  Library lib;
  std::string long_text = "# Heading\n";
  for (int i = 0; i < 300; ++i) long_text += i % 7 ? "word " : "\u00e9t\u00e9 \U0001F600 ";
  lib.add(1, {{"kind", "article"}, {"content", long_text}, {"title", "Heading"}});
  lib.add(2, {{"kind", "article"}, {"content", "short text"}, {"page_meta", "{\"words\": 880}"}});
  lib.add(3, {{"kind", "article"}});  // no text
  lib.add(4, {{"kind", "bookmark"}, {"description", "a link"}, {"content", "text of a bookmark"}});
  lib.add(5, {{"content", "text of a picture"}});

  auto same_as_text = [&](const char* when) {
    auto conn = lib.state->reader->lock();
    auto grid = browse::search_assets_in(*conn, lib.state->root, browse::SearchArgs{.query = ""});
    ASSERT_TRUE(grid.has_value()) << grid.error();
    for (const AssetDto& a : *grid) {
      auto direct = get_asset_in(*conn, lib.state->root, a.id);  // reads `content` itself
      ASSERT_TRUE(direct.has_value());
      EXPECT_EQ(to_json(a).dump(), to_json(*direct).dump()) << when << ", item " << a.id;
    }
  };
  same_as_text("inserted");
  EXPECT_EQ(lib.ok("get_asset", {{"assetId", 1}})["read_minutes"], 1);

  lib.exec("UPDATE assets SET content = 'changed ' || content WHERE id = 1; UPDATE assets SET content = NULL WHERE id = 2;"
           "UPDATE assets SET content = 'now some text' WHERE id = 3");
  same_as_text("updated");
  // A deleted item's id used again by an item without text.
  lib.exec("DELETE FROM assets WHERE id = 3");
  lib.add(3, {{"kind", "article"}});
  lib.exec("UPDATE assets SET id = 9 WHERE id = 1");
  same_as_text("id reused and moved");
  {
    auto c = lib.state->db->lock();
    auto st = c->prepare("SELECT group_concat(asset_id) FROM (SELECT asset_id FROM article_heads ORDER BY asset_id)");
    ASSERT_TRUE(st.has_value() && *st->step());
    EXPECT_EQ(st->column_text(0), "4,5,9");  // only items with text
  }

  // Heads missing (a catalog from before they were kept): read from the text;
  // the next opening keeps them again for the texts already there.
  lib.exec("DROP TRIGGER article_heads_insert; DROP TRIGGER article_heads_update; DROP TRIGGER article_heads_delete;"
           "DROP TABLE article_heads; CREATE TABLE article_heads (asset_id INTEGER PRIMARY KEY, head, chars)");
  same_as_text("no heads kept");
  lib.exec("DROP TABLE article_heads");
  auto reopened = db::open(lib.dir / "catalog.db");
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  auto st = reopened->prepare("SELECT COUNT(*) FROM article_heads");
  ASSERT_TRUE(st.has_value() && *st->step());
  EXPECT_EQ(st->column_int64(0), 3);
  same_as_text("heads kept again");
}

struct ColourFixture : Library {
  ColourFixture() {
    add(1, {{"palette", "[\"#955c00\"]"}, {"created_at", int64_t{1}}});            // 0.2101 from red: kept
    add(2, {{"palette", "[\"#0000ff\",\"#8e3f00\"]"}, {"created_at", int64_t{2}}});  // 0.2200: dropped
    add(3, {{"created_at", int64_t{3}}});                                             // no palette: dropped
    add(4, {{"palette", "[\"#cc2000\",\"junk\"]"}, {"created_at", int64_t{4}}});     // 0.1000: kept, first
    add(5, {{"palette", "not json"}, {"created_at", int64_t{5}}});                   // unreadable: dropped
    add(6, {{"palette", "[\"#00ff00\"]"}, {"created_at", int64_t{6}}});              // green, hue 120
    add(7, {{"palette", "[\"#ff0000\"]"}, {"created_at", int64_t{7}}});              // red itself, hue 0
  }
};

TEST(BrowseGrid, ColourFilterAndOrder) {
  ColourFixture lib;
  using V = std::vector<int64_t>;
  struct Case {
    Json args;
    V want;
  } cases[] = {
      {{{"query", ""}, {"colors", {"#ff0000"}}}, {7, 4, 1}},
      {{{"query", ""}, {"colors", {"FF0000"}}, {"colorTolerance", 0}}, {7, 4, 1}},
      {{{"query", ""}, {"colors", {"#ff0000"}}, {"colorTolerance", 0.1}}, {7}},
      {{{"query", ""}, {"colors", {"#ff0000"}}, {"colorTolerance", 0.23}}, {7, 4, 1, 2}},
            // Equal distances keep the statement's order.
      {{{"query", ""}, {"colors", {"#ff0000", "#00ff00"}}}, {6, 7, 4, 1}},
      {{{"query", ""}, {"colors", {"#ff0000"}}, {"sort", "color"}, {"dir", "desc"}}, {7, 4, 1}},
      // Not a colour: as if none were chosen; sort "color" orders by hue, no palette last.
      {{{"query", ""}, {"colors", {"red"}}}, {1, 2, 3, 4, 5, 6, 7}},
      {{{"query", ""}, {"colors", {"red"}}, {"sort", "color"}}, {7, 4, 1, 6, 2, 3, 5}},
      {{{"query", ""}, {"sort", "color"}, {"dir", "desc"}}, {5, 3, 2, 6, 1, 4, 7}},  // ties in descending creation order
  };
  for (const auto& c : cases) EXPECT_EQ(lib.ids("search_assets", c.args), c.want) << c.args.dump();
}

// ---- counts, statistics, timeline, selections -------------------------------------

TEST(BrowseStats, EmptyLibrary) {
  Library lib;
  EXPECT_EQ(lib.ok("library_counts", Json::object()).dump(),
            R"({"all":0,"uncategorized":0,"untagged":0,"bookmarks":0,"articles":0,"media":0,"captures":0,"trash":0})");
  EXPECT_EQ(lib.ok("library_stats", {{"query", ""}}).dump(),
            R"({"title":"Library","total":0,"total_size":0,"folders":0,"tags":0,"sites":0,"broken":0,)"
            R"("domains":[],"formats":[],"colors":[],"activity":[]})");
  EXPECT_EQ(lib.ok("timeline_buckets", Json::object()).dump(), "[]");
  EXPECT_EQ(lib.ok("tags_for_assets", {{"assetIds", Json::array()}}).dump(), "[]");
  EXPECT_EQ(lib.ok("untagged_in", {{"assetIds", Json::array()}}).dump(), "[]");
  EXPECT_EQ(lib.ok("colors_for_assets", {{"assetIds", {1, 2}}}).dump(), "[]");
}

TEST(BrowseStats, CountsAndStatistics) {
  GridFixture lib;
  lib.exec("UPDATE assets SET palette = '[\"#ff0000\"]' WHERE id IN (1, 8)");
  EXPECT_EQ(lib.ok("library_counts", Json::object()).dump(),
            R"({"all":12,"uncategorized":6,"untagged":9,"bookmarks":1,"articles":1,"media":9,"captures":1,"trash":1})");

  // Without the trash index the counts and statistics are the same, computed one by one.
  auto stats = lib.ok("library_stats", {{"query", ""}});
  {
    GridFixture plain;
    plain.exec("UPDATE assets SET palette = '[\"#ff0000\"]' WHERE id IN (1, 8); DROP INDEX idx_assets_deleted;");
    EXPECT_EQ(plain.ok("library_counts", Json::object()), lib.ok("library_counts", Json::object()));
    EXPECT_EQ(plain.ok("library_stats", {{"query", ""}}), stats);
    EXPECT_EQ(plain.ok("library_stats", {{"query", "ab"}, {"view", "trash"}}),
              lib.ok("library_stats", {{"query", "ab"}, {"view", "trash"}}));
  }
  EXPECT_EQ(stats["title"], "Library");
  EXPECT_EQ(stats["total"], 12);
  EXPECT_EQ(stats["total_size"], 40);
  EXPECT_EQ(stats["folders"], 4);
  EXPECT_EQ(stats["tags"], 2);
  EXPECT_EQ(stats["sites"], 12);
  EXPECT_EQ(stats["broken"], 1);
  EXPECT_EQ(stats["domains"].dump(), R"([{"domain":"example.com","count":1}])");
  EXPECT_EQ(stats["colors"].dump(), R"(["#ff0000"])");
  // jpeg and jpg merge, camera raw is "raw", web items by kind, empty formats left out.
  std::map<std::string, int64_t> formats;
  for (auto& f : stats["formats"]) formats[f["format"].get<std::string>()] = f["count"].get<int64_t>();
  EXPECT_EQ(formats, (std::map<std::string, int64_t>{{"jpg", 2}, {"raw", 1}, {"mov", 1}, {"mp4", 1}, {"bookmark", 1},
                                                     {"article", 1}, {"png", 2}}));

  // Trashed items only in the trash view; the text test is the grid's.
  auto trash = lib.ok("library_stats", {{"query", ""}, {"view", "trash"}});
  EXPECT_EQ(trash["total"], 1);
  EXPECT_EQ(trash["title"], "Library");
  EXPECT_EQ(lib.ok("library_stats", {{"query", "ab"}})["total"], 1);  // a whole word: ab-cd.png
  EXPECT_EQ(lib.ok("library_stats", {{"query", "cat"}})["total"], 0);  // a whole word: not the tag "cats"
  EXPECT_EQ(lib.ok("library_stats", {{"query", "abcd"}})["total"], 4);  // camera make, title, tag, article text
  EXPECT_EQ(lib.ok("library_stats", {{"query", ""}, {"view", "bookmarks"}})["title"], "Bookmarks");
  EXPECT_EQ(lib.ok("library_stats", {{"query", ""}, {"view", "media"}})["title"], "Library");
  EXPECT_EQ(lib.ok("library_stats", {{"query", ""}, {"view", "untagged"}})["title"], "Untagged");
  EXPECT_EQ(lib.ok("library_stats", {{"query", ""}, {"tag", 2}})["title"], "cats");

  auto top = lib.ok("library_stats", {{"query", ""}, {"folder", 1}, {"tag", 2}});
  EXPECT_EQ(top["title"], "Top");
  EXPECT_EQ(top["total"], 2);    // items 1 and 2 of the subtree carry "cats"
  EXPECT_EQ(top["folders"], 1);  // its direct children
  auto gone = lib.ok("library_stats", {{"query", ""}, {"folder", 77}});
  EXPECT_EQ(gone["title"], "Folder");
  EXPECT_EQ(gone["total"], 0);
  EXPECT_EQ(lib.ok("library_stats", {{"query", ""}, {"tag", 77}})["title"], "Tag");
}

// The statistics of a view describe exactly the items the grid lists for the
// same arguments: their number, their size and their formats (as the plain
// formats statement groups those very items), whatever the text mode, colours,
// rating, collection, kinds, format or trash.
TEST(BrowseStats, DescribeTheGridsItems) {
  GridFixture lib;
  lib.exec("UPDATE assets SET size = id * 10 + 1;"
           "UPDATE assets SET palette = '[\"#ff0000\"]' WHERE id IN (1, 4, 8, 13);"
           "UPDATE assets SET palette = '[\"#00ff00\"]' WHERE id IN (3, 7)");
  const Json cases[] = {
      {{"query", "abcd"}},                        // substring: name, title, camera make, tag, article text
      {{"query", "ab"}},                          // a whole word: ab-cd.png, not abc.png
      {{"query", "a b"}},                         // whole words, separators as blanks: "a_b thing"
      {{"query", "some"}},                        // article text only
      {{"query", "xabcdx"}, {"view", "articles"}},
      {{"query", ""}, {"colors", {"#ff0000"}}},   // the trashed red item stays out
      {{"query", ""}, {"minRating", 3}},
      {{"query", ""}, {"folder", 1}},             // the whole subtree
      {{"query", ""}, {"kinds", {"video"}}},      // the stored kind: clip.mov counts as a picture
      {{"query", ""}, {"view", "trash"}},
      {{"query", "png"}, {"folder", 1}, {"colors", {"#ff0000"}}},
      {{"query", "x"}, {"format", "jpg"}, {"kinds", {"image"}}},
  };
  for (const Json& args : cases) {
    const std::vector<int64_t> ids = lib.ids("search_assets", args);
    EXPECT_FALSE(ids.empty()) << args.dump();
    const auto stats = lib.ok("library_stats", args);
    EXPECT_EQ(stats["total"], ids.size()) << args.dump();

    const std::string in = "id IN (" + ids_sql(ids) + ")";
    auto conn = lib.state->reader->lock();
    auto size = conn->prepare("SELECT COALESCE(SUM(size), 0) FROM assets WHERE " + in);
    ASSERT_TRUE(size.has_value() && *size->step());
    EXPECT_EQ(stats["total_size"], size->column_int64(0)) << args.dump();
    auto formats = conn->prepare(
        "SELECT CASE WHEN kind = 'bookmark' THEN 'bookmark' WHEN kind = 'article' THEN 'article' WHEN LOWER(format) "
        "IN ('jpg','jpeg') THEN 'jpg' WHEN LOWER(format) IN (" + vector::raw_exts_sql() + ") THEN 'raw' ELSE "
        "LOWER(format) END f, COUNT(*) c FROM assets WHERE " + in + " AND (kind IN ('bookmark','article') OR "
        "COALESCE(format,'') != '') GROUP BY f ORDER BY c DESC LIMIT 12");
    ASSERT_TRUE(formats.has_value()) << formats.error();
    nlohmann::ordered_json want = nlohmann::ordered_json::array();
    while (*formats->step())
      want.push_back({{"format", formats->column_text(0)}, {"count", formats->column_int64(1)}});
    EXPECT_EQ(stats["formats"].dump(), want.dump()) << args.dump();
  }
}

// The statistics as their plain statements answer them, one statement each,
// over the grid's conditions on items (no colours: those are tested on rows).
LibraryStats plain_stats(sql::Connection& c, const SearchArgs& args) {
  const BoundSql w = grid_filter(args);
  auto run = [&](std::string tmpl, auto&& row) {
    for (size_t at; (at = tmpl.find("{}")) != std::string::npos;) tmpl.replace(at, 2, "(" + w.text() + ")");
    auto st = c.prepare(tmpl);
    EXPECT_TRUE(st.has_value()) << st.error();
    for (size_t i = 0; i < w.values().size(); ++i) {
      const int idx = static_cast<int>(i + 1);
      std::visit([&](auto&& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
          st->bind_null(idx);
        else
          st->bind(idx, v);
      }, w.values()[i]);
    }
    while (*st->step()) row(*st);
  };
  LibraryStats s;
  auto one = [&](int64_t& field, const char* tmpl) { run(tmpl, [&](auto& st) { field = st.column_int64(0); }); };
  one(s.total, "SELECT COUNT(*) FROM assets WHERE {}");
  one(s.broken, "SELECT COUNT(*) FROM assets WHERE {} AND kind='bookmark' AND COALESCE(link_status,0) >= 400");
  one(s.total_size, "SELECT COALESCE(SUM(size),0) FROM assets WHERE {}");
  one(s.tags, "SELECT COUNT(DISTINCT tg.tag_id) FROM asset_tags tg JOIN assets ON assets.id = tg.asset_id WHERE {}");
  one(s.sites, "SELECT COUNT(DISTINCT name) FROM assets WHERE {}");
  run("SELECT CASE WHEN kind = 'bookmark' THEN 'bookmark' WHEN kind = 'article' THEN 'article' WHEN "
      "LOWER(format) IN ('jpg','jpeg') THEN 'jpg' WHEN LOWER(format) IN (" + vector::raw_exts_sql() +
      ") THEN 'raw' ELSE LOWER(format) END f, COUNT(*) c FROM assets WHERE {} AND (kind IN "
      "('bookmark','article') OR COALESCE(format,'') != '') GROUP BY f ORDER BY c DESC LIMIT 12",
      [&](auto& st) { s.formats.push_back(FormatCount{st.column_text(0), st.column_int64(1)}); });
  run("SELECT name, COUNT(*) c FROM assets WHERE {} AND kind='bookmark' GROUP BY name ORDER BY c DESC LIMIT 12",
      [&](auto& st) { s.domains.push_back(DomainCount{st.column_text(0), st.column_int64(1)}); });
  std::vector<std::string> palettes;
  run("SELECT palette FROM assets WHERE {} AND palette IS NOT NULL",
      [&](auto& st) { palettes.push_back(st.column_text(0)); });
  s.colors = colors::pick_colors(palettes);
  run("SELECT date(created_at, 'unixepoch', 'localtime') d, COUNT(*) c FROM assets WHERE {} AND created_at IS "
      "NOT NULL GROUP BY d ORDER BY d",
      [&](auto& st) { s.activity.push_back(DayBucket{st.column_text(0), st.column_int64(1)}); });
  return s;
}

TEST(BrowseStats, OnePassAgreesWithThePlainStatements) {
  GridFixture lib;
  // Ties between formats and between sites (their order is the statements'),
  // more than twelve of each, sizes of every kind, days and palettes.
  const char* exts[] = {"gif", "webp", "bmp", "tif", "heic", "avif", "svg", "pdf", "nef", "JPG", "Png", "psd", "ai", "eps"};
  int64_t id = 100;
  for (int i = 0; i < 14; ++i) {
    lib.add(id++, {{"name", fmt::format("f{}.{}", i, exts[i])}, {"format", exts[i]}, {"size", int64_t{i}},
                   {"created_at", int64_t{1700000000 + 86400 * (i % 5)}}, {"palette", "[\"#10203" + std::to_string(i % 10) + "\"]"}});
    lib.add(id++, {{"name", fmt::format("s{}.example", i % 13)}, {"kind", "bookmark"}, {"format", ""},
                   {"link_status", int64_t{i % 3 ? 200 : 500}}, {"rating", int64_t{i % 4}}});
  }
  lib.exec("INSERT INTO asset_tags VALUES (100, 1), (101, 2), (102, 1), (8, 2);"
           "UPDATE assets SET size = NULL WHERE id = 104;");
  std::vector<browse::SearchArgs> cases = {
      {},
      {.view = "bookmarks"},
      {.view = "trash"},
      {.view = "media"},
      {.view = "untagged"},
      {.query = "s1"},
      {.query = "ab"},
      {.folder = 1},
      {.tag = 2},
      {.min_rating = 2},
      {.query = "xabcdx"},
      {.query = "example", .kinds = std::vector<std::string>{"bookmark"}},
  };
  auto conn = lib.state->reader->lock();
  for (const auto& args : cases) {
    auto got = browse::library_stats_in(*conn, args);
    ASSERT_TRUE(got.has_value()) << got.error();
    browse::LibraryStats want = plain_stats(*conn, args);
    want.title = got->title;
    want.folders = got->folders;
    EXPECT_EQ(to_json(*got).dump(), to_json(want).dump()) << args.query << " " << args.view.value_or("-");
  }

  // The same cases while a writer changes formats, sizes, sites, link states,
  // ratings, days, palettes, tags, the trash and whole items: each answer is
  // still the statements' on the catalog it read.
  {
    EditStream stream(lib, [](sql::Connection& c, std::mt19937& r) {
      static constexpr const char* kFormats[] = {"gif", "png", "JPG", "nef", "", "svg"};
      // Items 100 and 102 stay as they are for the checks of sizes below.
      const int64_t id = r() % 3 ? 103 + r() % 37 : 1 + r() % 16;
      switch (r() % 10) {
        case 0: try_run(c, "UPDATE assets SET format = ?1 WHERE id = ?2", std::string(kFormats[r() % 6]), id); break;
        case 1: try_run(c, "UPDATE assets SET size = ?1 WHERE id = ?2", int64_t(r() % 1000), id); break;
        case 2: try_run(c, "UPDATE assets SET name = ?1, kind = 'bookmark' WHERE id = ?2", fmt::format("s{}.example", r() % 15), id); break;
        case 3: try_run(c, "UPDATE assets SET link_status = ?1, rating = ?2 WHERE id = ?3", int64_t(r() % 2 ? 200 : 404), int64_t(r() % 5), id); break;
        case 4: try_run(c, "UPDATE assets SET created_at = ?1 WHERE id = ?2", int64_t(1700000000 + 86400 * (r() % 7)), id); break;
        case 5: try_run(c, "UPDATE assets SET palette = ?1 WHERE id = ?2", fmt::format("[\"#1020{:02x}\"]", r() % 256), id); break;
        case 6: try_run(c, "INSERT OR IGNORE INTO asset_tags VALUES (?1, ?2)", id, int64_t(1 + r() % 2)); break;
        case 7: try_run(c, "DELETE FROM asset_tags WHERE asset_id = ?1", id); break;
        case 8: try_run(c, "UPDATE assets SET deleted_at = CASE WHEN deleted_at IS NULL THEN 1 END WHERE id = ?1", id); break;
        default:
          try_run(c, "DELETE FROM assets WHERE id = ?1", id);
          try_run(c,
                  "INSERT INTO assets (id, hash, path, name, width, height, ratio, thumb_status, format, size) "
                  "VALUES (?1, ?2, '', ?3, 1, 1, 1.0, 'done', 'webp', ?4)",
                  id, fmt::format("e{:016x}", r()), fmt::format("xabcdx{}.webp", id), int64_t(r() % 50));
      }
    }, 3);
    auto agree = [](const browse::SearchArgs& args) {
      return [&args](const Answer<LibraryStats>& got, LibraryStats want) {
        ASSERT_TRUE(got.has_value()) << got.error();
        want.title = got->title;
        want.folders = got->folders;
        EXPECT_EQ(to_json(*got).dump(), to_json(want).dump()) << args.query << " " << args.view.value_or("-");
      };
    };
    int compared = 0, rounds = 0;
    while (rounds < 5 || stream.transactions() < 150) {
      ++rounds;
      for (const auto& args : cases) {
        compared += agree_in_one_read(
            *conn, [&] { return browse::library_stats_in(*conn, args); }, [&] { return plain_stats(*conn, args); },
            agree(args));
        if (::testing::Test::HasFailure()) return;
      }
    }
    EXPECT_GT(compared, rounds * static_cast<int>(cases.size()));  // reads of their own met unchanged catalogs too
  }
  // A size SUM cannot hold in 64-bit integers: the error of the statement.
  lib.exec("UPDATE assets SET size = 9223372036854775807 WHERE id IN (100, 102)");
  auto overflow = browse::library_stats_in(*conn, {});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), "integer overflow");
  lib.exec("UPDATE assets SET size = 2.5 WHERE id = 102; UPDATE assets SET size = 7 WHERE id = 100");
  auto real = browse::library_stats_in(*conn, {});
  ASSERT_TRUE(real.has_value()) << real.error();
  EXPECT_EQ(real->total_size, plain_stats(*conn, {}).total_size);
}

TEST(BrowseStats, ThirteenSitesListTwelve) {
  Library lib;
  for (int i = 1; i <= 13; ++i)
    lib.add(i, {{"name", "site" + std::to_string(i) + ".com"}, {"kind", "bookmark"}, {"format", ""}});
  lib.add(14, {{"name", "site1.com"}, {"kind", "bookmark"}});
  lib.add(15, {{"name", "pic"}, {"format", ""}});
  auto stats = lib.ok("library_stats", {{"query", ""}, {"view", "bookmarks"}});
  EXPECT_EQ(stats["domains"].size(), 12u);
  EXPECT_EQ(stats["domains"][0].dump(), R"({"domain":"site1.com","count":2})");
  EXPECT_EQ(stats["sites"], 13);
  auto all = lib.ok("library_stats", {{"query", ""}});
  EXPECT_EQ(all["formats"].dump(), R"([{"format":"bookmark","count":14}])");
}

TEST(BrowseStats, SelectionSummaries) {
  GridFixture lib;
  lib.exec("INSERT INTO tags (id, name) VALUES (3, 'b'), (4, 'A'), (5, 'a2');"
           "INSERT INTO asset_tags VALUES (3, 3), (3, 4), (3, 5), (4, 5);"
           "UPDATE assets SET palette = '[\"#00ff00\",\"#ff0000\"]' WHERE id = 3;"
           "UPDATE assets SET palette = '[\"#ff0000\"]' WHERE id = 8;");
  EXPECT_EQ(lib.ok("tags_for_assets", {{"assetIds", {3, 4}}}).dump(),
            R"([{"id":5,"name":"a2","count":2},{"id":4,"name":"A","count":1},{"id":3,"name":"b","count":1}])");
  EXPECT_EQ(lib.ok("folders_for_assets", {{"assetIds", {1, 2, 3}}}).dump(),
            R"([{"id":1,"name":"Top","count":2},{"id":2,"name":"Child","count":1}])");
  // Bookmarks and tagged pictures are never listed; trashed pictures are.
  EXPECT_EQ(lib.ok("untagged_in", {{"assetIds", {6, 3}}}).dump(), "[]");
  EXPECT_EQ(lib.ok("untagged_in", {{"assetIds", {8, 5, 7, 9}}}).dump(), "[5,8,9]");
  // Exactly the given ids, trashed ones included.
  EXPECT_EQ(lib.ok("colors_for_assets", {{"assetIds", {3, 8}}}).dump(), R"(["#ff0000","#00ff00"])");
}

TEST(BrowseStats, TimelineUsesLocalDays) {
  // 2024-03-10 23:30 in New York (UTC-4 after the change that day) is 03:30 UTC the next day.
  const int64_t t = 1710127800;
  auto buckets_in = [&](const char* tz) {
    testkit::EnvVar zone("TZ", tz);
    tzset();
    Library lib;
    lib.add(1, {{"created_at", t}});
    lib.add(2, {{"created_at", t + 600}});
    lib.add(3, {{"created_at", t}, {"deleted_at", int64_t{1}}});
    lib.add(4, {{"created_at", t}, {"thumb_status", "pending"}});
    lib.add(5, {});
    auto days = lib.ok("timeline_buckets", Json::object()).dump();
    auto stats = lib.ok("library_stats", {{"query", ""}})["activity"].dump();
    EXPECT_EQ(days, stats);
    return days;
  };
  EXPECT_EQ(buckets_in("America/New_York"), R"([{"day":"2024-03-10","count":2}])");
  EXPECT_EQ(buckets_in("UTC"), R"([{"day":"2024-03-11","count":2}])");
  EXPECT_EQ(buckets_in("XYZ-10"), R"([{"day":"2024-03-11","count":2}])");
  tzset();
}

}  // namespace
