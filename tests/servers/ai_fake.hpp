// A scripted stand-in of an OpenAI-compatible API on 127.0.0.1: every request
// is recorded (method, path, Authorization, body) and answered by the script,
// by default a curation answer for vision requests and one suggestion for
// plain chat requests. It counts how many requests it held at once.
//
//   aifake::Server api;
//   api.script([](const aifake::Request& r) { return aifake::Reply{429, R"({"error":{"message":"slow"}})"}; });
//   config.base_url = api.base();           // "http://127.0.0.1:<port>/v1"
//   api.requests();                         // what arrived, in order
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace aifake {

struct Request {
  std::string method;
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;  // held this long before answering
};

// A reply in the chat format whose answer text is `content`, with usage counts.
std::string chat_reply(const std::string& content, long prompt_tokens = 100, long completion_tokens = 20,
                       const std::string& model = "m-1");
// A vector for a text in which every word (letters and digits, lower-cased)
// adds 1 to one of kEmbeddingSize components, so texts sharing words point alike.
inline constexpr size_t kEmbeddingSize = 64;
std::vector<float> word_vector(const std::string& text);
// An embeddings reply with one `word_vector` per text of the request's `input`.
std::string embeddings_reply(const std::string& request_body);
// The default script: vision requests get a fixed title and tags, text
// requests get one suggestion named "Moody" over the tags "moody" and "dark",
// embeddings requests (path ending "/embeddings") get `embeddings_reply`.
Reply default_reply(const Request& r);

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `port` (0: a free one). Used by the program form.
  explicit Server(int port);

  std::string base() const;  // "http://127.0.0.1:<port>/v1"
  int port() const;
  void script(std::function<Reply(const Request&)> answer);
  std::vector<Request> requests() const;
  int max_in_flight() const { return max_in_flight_.load(); }
  void wait();  // serves until the process ends (program form)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  friend struct Impl;
};

}  // namespace aifake
