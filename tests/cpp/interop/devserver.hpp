// The reference room server as a subprocess on free loopback ports, for the
// integration tests. Every wait is bounded; the server is stopped by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn::testing {

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout
};

inline Child spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server goes when the test process goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    close(fds[0]);
    close(fds[1]);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  return Child{pid, fds[0]};
}

// Reads one line from `fd`, waiting at most `timeout`.
inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
}

inline void stop_child(Child& child) {
  if (child.pid <= 0) return;
  kill(child.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (child.out >= 0) close(child.out);
  child = Child{};
}

inline std::string devserver_pythonpath() {
  std::string path = std::string("PYTHONPATH=") + VORN_SOURCE_DIR + "/devserver";
  if (const char* old = std::getenv("PYTHONPATH"); old != nullptr && *old != '\0') path += std::string(":") + old;
  return path;
}

// Runs a short Python snippet (with the server package importable) and
// returns its first output line.
inline std::string python_line(const std::string& code, const std::vector<std::string>& env = {}) {
  std::vector<std::string> full_env = env;
  full_env.push_back(devserver_pythonpath());
  Child child = spawn_child({"python3", "-c", code}, full_env);
  auto line = read_line(child.out, std::chrono::seconds(20));
  stop_child(child);
  if (!line) throw std::runtime_error("python helper gave no output");
  return *line;
}

class DevServer {
 public:
  static std::unique_ptr<DevServer> start(const std::vector<std::string>& extra_args = {}) {
    auto server = std::unique_ptr<DevServer>(new DevServer());
    server->access_key_ = python_line(
        "from vorn_devserver.tokens import AccessKey; print(AccessKey.generate().text)");
    std::vector<std::string> argv = {"python3", "-m", "vorn_devserver", "--port", "0", "--log-level", "WARNING"};
    for (const auto& a : extra_args) argv.push_back(a);
    server->child_ = spawn_child(argv, {devserver_pythonpath(), "VORN_DEVSERVER_ACCESS_KEY=" + server->access_key_});
    auto line = read_line(server->child_.out, std::chrono::seconds(30));
    if (!line) throw std::runtime_error("the room server did not become ready");
    server->ready_ = nlohmann::json::parse(*line);
    std::string media = server->ready_.at("media").get<std::string>();
    auto colon = media.rfind(':');
    server->media_host_ = media.substr(0, colon);
    if (!server->media_host_.empty() && server->media_host_.front() == '[') {
      server->media_host_ = server->media_host_.substr(1, server->media_host_.size() - 2);
    }
    server->media_port_ = static_cast<uint16_t>(std::stoi(media.substr(colon + 1)));
    server->gateway_url_ = server->ready_.at("gateway").get<std::string>();
    std::string admin = server->ready_.at("admin").get<std::string>();  // http://host:port/
    auto host_start = admin.find("//") + 2;
    auto port_colon = admin.rfind(':');
    server->admin_authority_ = admin.substr(host_start, admin.find('/', host_start) - host_start);
    server->admin_host_ = admin.substr(host_start, port_colon - host_start);
    if (!server->admin_host_.empty() && server->admin_host_.front() == '[') {
      server->admin_host_ = server->admin_host_.substr(1, server->admin_host_.size() - 2);
    }
    server->admin_port_ = static_cast<uint16_t>(std::stoi(admin.substr(port_colon + 1)));
    if (server->ready_.contains("ca_file") && server->ready_["ca_file"].is_string()) {
      server->ca_file_ = server->ready_["ca_file"].get<std::string>();
    }
    server->admin_token_ = server->ready_.at("admin_token").get<std::string>();
    return server;
  }

  ~DevServer() { stop_child(child_); }

  const std::string& media_host() const { return media_host_; }
  uint16_t media_port() const { return media_port_; }
  const std::string& ca_file() const { return ca_file_; }

  const std::string& gateway_url() const { return gateway_url_; }

  // A token for `room` signed with the server's access key; `audience` is a
  // Python literal (a media-server token by default).
  std::string token(const std::string& room, const std::string& user = "user1",
                    const std::string& audience = "['sfu']") const {
    return python_line(
        "import os, time\n"
        "from vorn_devserver.tokens import AccessKey\n"
        "k = AccessKey.parse(os.environ['VORN_TEST_KEY'])\n"
        "now = int(time.time())\n"
        "print(k.sign_claims({'uid': '" + user + "', 'rid': '" + room + "', 'aud': " + audience +
            ", 'nbf': now - 5, 'exp': now + 3600}))\n",
        {"VORN_TEST_KEY=" + access_key_});
  }

  // A token signed with the server's access key over `claims`; "nbf" and
  // "exp" are added when absent (valid from 5 s ago for an hour).
  std::string signed_token(const nlohmann::json& claims) const {
    return python_line(
        "import json, os, time\n"
        "from vorn_devserver.tokens import AccessKey\n"
        "k = AccessKey.parse(os.environ['VORN_TEST_KEY'])\n"
        "now = int(time.time())\n"
        "claims = {'nbf': now - 5, 'exp': now + 3600}\n"
        "claims.update(json.loads(os.environ['VORN_TEST_CLAIMS']))\n"
        "print(k.sign_claims(claims))\n",
        {"VORN_TEST_KEY=" + access_key_, "VORN_TEST_CLAIMS=" + claims.dump()});
  }

  // The media server's address as a token's "adr" claim names it.
  std::string media_address() const {
    const bool v6 = media_host_.find(':') != std::string::npos;
    return (v6 ? "[" + media_host_ + "]" : media_host_) + ":" + std::to_string(media_port_);
  }

  // A media-server token for `room`, addressed to this server (or `address`).
  std::string sfu_token(const std::string& room, const std::string& user = "user1",
                        const std::optional<std::string>& address = std::nullopt) const {
    return signed_token({{"uid", user},
                         {"rid", room},
                         {"aud", {"sfu"}},
                         {"cid", "default"},
                         {"adr", address.value_or(media_address())}});
  }

  // One admin request (JSON over HTTP/1.1, with the admin token from the ready
  // line); returns the JSON answer, or throws when the server refuses it.
  nlohmann::json admin(const std::string& method, const std::string& path,
                       const nlohmann::json& body = nlohmann::json::object()) const {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect(asio::ip::tcp::endpoint(asio::ip::make_address(admin_host_), admin_port_));
    std::string payload = body.dump();
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + admin_authority_ +
                          "\r\nAuthorization: Bearer " + admin_token_ +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(payload.size()) + "\r\n\r\n" + payload;
    asio::write(sock, asio::buffer(request));
    std::string response;
    std::error_code ec;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
      size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) break;
      response.append(buf, n);
    }
    auto body_start = response.find("\r\n\r\n");
    if (body_start == std::string::npos) throw std::runtime_error("bad admin response");
    std::string body_text = response.substr(body_start + 4);
    // "HTTP/1.1 200 OK": a refused request must not pass for an answer
    if (response.compare(8, 5, " 200 ") != 0) {
      throw std::runtime_error("admin " + path + " refused: " + response.substr(0, response.find("\r\n")) + " " +
                               body_text);
    }
    return nlohmann::json::parse(body_text);
  }

 private:
  DevServer() = default;
  Child child_;
  nlohmann::json ready_;
  std::string access_key_;
  std::string media_host_;
  uint16_t media_port_ = 0;
  std::string gateway_url_;
  std::string admin_host_;
  std::string admin_authority_;  // host:port, as the Host header names it
  std::string admin_token_;
  uint16_t admin_port_ = 0;
  std::string ca_file_;
};

// One server for the whole process, started at first use, its CA trusted
// through SSL_CERT_FILE (for benchmarks, which have no suite set-up).
inline DevServer& process_devserver() {
  static std::unique_ptr<DevServer> server = [] {
    auto started = DevServer::start();
    setenv("SSL_CERT_FILE", started->ca_file().c_str(), 1);
    return started;
  }();
  return *server;
}

}  // namespace vorn::testing
