// Test WebDAV servers and the fault proxy, started on loopback by the tests
// themselves (tests/servers/): each object starts its process and ends it when it
// dies; a crashed test leaves nothing behind (the server watches our pid, the
// proxy our pipe).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace davtest {

inline constexpr const char* kUser = "corvane";
inline constexpr const char* kPassword = "test-secret";

inline std::string server_script(const std::string& name) {
  return std::string(CORVANE_SOURCE_DIR) + "/tests/servers/" + name;
}

// A child process whose standard output we read line by line and whose standard
// input we hold open.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("could not start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // "key=value" lines until end of output (or until `want` keys were read).
  std::map<std::string, std::string> read_keys(size_t want = SIZE_MAX) {
    std::map<std::string, std::string> keys;
    std::string line;
    char c;
    while (keys.size() < want && ::read(out_, &c, 1) == 1) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
      line.clear();
    }
    return keys;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool reaped_ = false;
};

// One server of tests/servers/dav_server.sh: "rclone", "apache" or "nginx";
// rclone serves https with `cert` and `key`.
class Server {
 public:
  explicit Server(const std::string& kind, const std::string& cert = {}, const std::string& key = {}) {
    ::setenv("DAV_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
    std::vector<std::string> argv = {"/bin/bash", server_script("dav_server.sh"), "start", kind};
    if (!cert.empty()) argv.insert(argv.end(), {cert, key});
    Child child(argv);
    auto keys = child.read_keys();
    if (child.wait() != 0 || keys["url"].empty()) throw std::runtime_error("the " + kind + " server did not start");
    url = keys["url"];
    root = keys["root"];
    dir_ = keys["dir"];
    port = std::stoi(url.substr(url.rfind(':') + 1));
  }
  ~Server() {
    Child stop({"/bin/bash", server_script("dav_server.sh"), "stop", dir_});
    stop.wait();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string url;   // "http://127.0.0.1:PORT/"
  std::string root;  // the served folder
  int port = 0;

 private:
  std::string dir_;
};

// Test certificates (dav_server.sh certs) in `folder`.
inline void make_certs(const std::string& folder) {
  Child child({"/bin/bash", server_script("dav_server.sh"), "certs", folder});
  if (child.wait() != 0) throw std::runtime_error("could not make the test certificates");
}

// tests/servers/fault_proxy.py in front of a server.
class Proxy {
 public:
  explicit Proxy(int upstream_port)
      : child_({"/usr/bin/python3", server_script("fault_proxy.py"), std::to_string(upstream_port)}) {
    auto keys = child_.read_keys(2);
    port = std::stoi(keys.at("port"));
    control_ = std::stoi(keys.at("control"));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

  // Queues a fault: {"method": ..., "action": ..., "count": ..., ...}.
  void fault(const nlohmann::json& f) {
    httplib::Client c("127.0.0.1", control_);
    auto r = c.Post("/fault", f.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("fault proxy control failed");
  }
  // Requests seen per method.
  std::map<std::string, int> counts() {
    httplib::Client c("127.0.0.1", control_);
    auto r = c.Get("/counts");
    if (!r || r->status != 200) throw std::runtime_error("fault proxy control failed");
    return nlohmann::json::parse(r->body).get<std::map<std::string, int>>();
  }
  void reset() {
    httplib::Client c("127.0.0.1", control_);
    (void)c.Post("/reset", "", "application/json");
  }

  int port = 0;

 private:
  Child child_;
  int control_ = 0;
};

}  // namespace davtest
