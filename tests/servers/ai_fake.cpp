#include "ai_fake.hpp"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

namespace aifake {

using json = nlohmann::json;

std::string chat_reply(const std::string& content, long prompt_tokens, long completion_tokens,
                       const std::string& model) {
  json j = {{"id", "chatcmpl-1"},
            {"model", model},
            {"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})},
            {"usage", {{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
  return j.dump();
}

std::vector<float> word_vector(const std::string& text) {
  std::vector<float> v(kEmbeddingSize, 0.0f);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // Different words may hash to the same component, and repeats add up: "boat boat" puts 2 in
    // one component.
    v[std::hash<std::string>{}(word) % kEmbeddingSize] += 1.0f;
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else flush();
  }
  // The last word has no separator after it, so without this call "quiet harbour" would count only
  // "quiet".
  flush();
  return v;
}

std::string embeddings_reply(const std::string& request_body) {
  // With exceptions off, malformed JSON gives a discarded value that fails is_object, so the reply
  // carries an empty data list.
  json body = json::parse(request_body, nullptr, false);
  json data = json::array();
  if (body.is_object() && body.contains("input") && body["input"].is_array()) {
    int index = 0;
    for (const json& t : body["input"])
      data.push_back({{"object", "embedding"}, {"index", index++}, {"embedding", word_vector(t.is_string() ? t.get<std::string>() : "")}});
  }
  return json{{"object", "list"}, {"data", data}, {"model", "text-embedding-3-small"}}.dump();
}

Reply default_reply(const Request& r) {
  if (r.path.ends_with("/embeddings")) return {200, embeddings_reply(r.body)};
  json body = json::parse(r.body, nullptr, false);
  bool vision = false;
  if (body.is_object() && body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
    // A content that is an array of parts marks a vision request, while a plain string marks text.
    // Only the first message is looked at.
    const json& content = body["messages"][0]["content"];
    vision = content.is_array();
  }
  if (vision)
    return {200, chat_reply(R"({"title":"Quiet harbour at dusk","description":"Boats rest in a calm harbour.",)"
                            R"("tags":["moody","dark","harbour"],"category":"","text":""})")};
  return {200, chat_reply(R"([{"name":"Moody","description":"Dark and quiet pictures.","tags":["moody","dark"]}])")};
}

struct Server::Impl {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<Request> log;
  std::function<Reply(const Request&)> answer = default_reply;
};

Server::Server() : Server(0) {}

Server::Server(int port) : impl_(std::make_unique<Impl>()) {
  impl_->http.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
              req.body};
    // Called from a copy, so a slow script does not hold the mutex, and a script may itself call
    // requests() or script().
    std::function<Reply(const Request&)> answer;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->log.push_back(r);
      answer = impl_->answer;
    }
    int now = ++in_flight_;
    int seen = max_in_flight_.load();
    // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends once
    // another thread has stored a value at least as large as `now`.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    Reply reply = answer(r);
    // Held long enough for concurrent requests to overlap when they can.
    std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms > 0 ? reply.delay_ms : 30));
    --in_flight_;
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  });
  // Sixteen worker threads cap what max_in_flight can reach at 16. httplib takes ownership of the
  // pool.
  impl_->http.new_task_queue = [] { return new httplib::ThreadPool(16); };
  if (port == 0) impl_->port = impl_->http.bind_to_any_port("127.0.0.1");
  else if (impl_->http.bind_to_port("127.0.0.1", port)) impl_->port = port;
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Server::~Server() {
  // stop() makes listen_after_bind return, so the join can end. The thread is no longer joinable
  // if wait() has already joined it.
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Server::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }
int Server::port() const { return impl_->port; }

void Server::script(std::function<Reply(const Request&)> answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer = std::move(answer);
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void Server::wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace aifake
