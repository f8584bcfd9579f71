#pragma once
// A real nginx for the end-to-end tests: started in the foreground on a free loopback port
// with its own configuration, stopped when the object goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace hv::test {

namespace nginx_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

inline bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// nginx in the foreground on a free loopback port, serving dir/www. `serverLines` go into
// its server block as they are (limit_rate, say). Every answer is logged to dir/access.log
// as "<status> <body bytes sent> <uri>".
class Nginx {
 public:
  explicit Nginx(const fs::path& dir, const std::string& serverLines = "") : dir_(dir) {
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "tmp");
    port_ = FreeLoopbackPort();
    std::string conf;
    // As root, workers would switch to an account that cannot read the test's folder.
    if (geteuid() == 0) conf += "user root;\n";
    conf += "worker_processes 1;\nerror_log " + (dir_ / "error.log").string() + ";\npid " +
            (dir_ / "nginx.pid").string() + ";\nevents {}\nhttp {\n  log_format sizes '$status $body_bytes_sent $uri';\n" +
            "  access_log " + (dir_ / "access.log").string() + " sizes;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string("  ") + t + "_temp_path " + (dir_ / "tmp").string() + ";\n";
    }
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + (dir_ / "www").string() +
            ";\n" + serverLines + "  }\n}\n";
    WriteFile(dir_ / "nginx.conf", conf);
    pid_ = fork();
    if (pid_ == 0) {
      const std::string prefix = dir_.string() + "/";
      const std::string confPath = (dir_ / "nginx.conf").string();
      execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), "-g", "daemon off;", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(25ms);
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return Accepts(port_); }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Put(const std::string& path, const std::string& content) const { WriteFile(dir_ / "www" / path, content); }
  fs::path Root() const { return dir_ / "www"; }
  // Body bytes nginx has sent so far for URIs that start with `prefix` (answers still in
  // progress are logged when they end).
  std::int64_t BodyBytesSent(const std::string& prefix = "") const {
    std::int64_t total = 0;
    std::ifstream in(dir_ / "access.log");
    int status = 0;
    std::int64_t bytes = 0;
    std::string uri;
    while (in >> status >> bytes >> uri) total += uri.starts_with(prefix) ? bytes : 0;
    return total;
  }
  // The paths of every answer logged so far, in order.
  std::vector<std::string> RequestedUris() const {
    std::vector<std::string> uris;
    std::ifstream in(dir_ / "access.log");
    int status = 0;
    std::int64_t bytes = 0;
    std::string uri;
    while (in >> status >> bytes >> uri) uris.push_back(uri);
    return uris;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace nginx_detail

using nginx_detail::FreeLoopbackPort;
using nginx_detail::Nginx;

}  // namespace hv::test
