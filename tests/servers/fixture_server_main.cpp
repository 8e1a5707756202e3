// The fixture server as a program, for the bridge scripts:
//   fixture_server ROUTES.json [HOST]
// ROUTES.json is a list of {"method"?, "path", "status"?, "headers"?: [[name,
// value], ...], "body"?}, or of {"method"?, "path", "sequence": [answers as
// above]}: one answer per request in turn, the last one repeated. It prints "PORT\n" once it listens, serves until its
// standard input closes, and answers GET /__log with the request log as JSON
// ([{"method", "target", "headers": [[name, value], ...], "body", "body_size"}, ...];
// the body's invalid UTF-8 replaced).
#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixture_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fixture_server ROUTES.json [HOST]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto routes = nlohmann::json::parse(text.str());
  fixture::Server server(argc > 2 ? argv[2] : "127.0.0.1");
  auto answer_of = [](const nlohmann::json& r) {
    fixture::Answer a;
    a.status = r.value("status", 200);
    a.body = r.value("body", "");
    for (const auto& h : r.value("headers", nlohmann::json::array()))
      a.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    return a;
  };
  for (const auto& r : routes) {
    if (!r.contains("sequence")) {
      server.answer(r.at("path").get<std::string>(), answer_of(r), r.value("method", ""));
      continue;
    }
    std::vector<fixture::Answer> answers;
    for (const auto& one : r.at("sequence")) answers.push_back(answer_of(one));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    server.handle(
        r.at("path").get<std::string>(),
        [answers, next](const fixture::Logged&) { return answers[std::min(next->fetch_add(1), answers.size() - 1)]; },
        r.value("method", ""));
  }
  server.handle("/__log", [&server](const fixture::Logged&) {
    nlohmann::json log = nlohmann::json::array();
    for (const auto& l : server.log())
      log.push_back({{"method", l.method},
                     {"target", l.target},
                     {"headers", l.headers},
                     {"body", l.body},
                     {"body_size", l.body.size()}});
    return fixture::Answer{
        200, {{"Content-Type", "application/json"}}, log.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
  });
  std::cout << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
