// The AI stand-in as a program for the front-end tests: `ai_fake_server PORT`
// serves the default script on 127.0.0.1:PORT until it is killed.
#include <cstdio>
#include <cstdlib>

#include "ai_fake.hpp"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  aifake::Server server(port);
  std::printf("%s\n", server.base().c_str());
  std::fflush(stdout);
  server.wait();
  return 0;
}
