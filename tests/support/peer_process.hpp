// Test peers for GoogleTest programs: starts a Node peer from tests/peers on a free
// 127.0.0.1 port, reads its start-up line (JSON) and stops it in the destructor.
//
//   PeerProcess relay("relay.mjs");                 // the scriptable relay
//   PeerProcess real("real-relay.mjs", {"--count", "2"});
//   std::string url = relay.url("/auth");           // ws://127.0.0.1:PORT/auth
//
// The peer dies with the test process (it watches its stdin pipe and gets SIGKILL when the
// parent goes away), so a failing or crashing test leaves nothing running.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::test {

inline std::string source_dir() {
  if (const char* s = std::getenv("TW_SOURCE_DIR")) return s;
#ifdef TW_SOURCE_DIR
  return TW_SOURCE_DIR;
#else
  return ".";
#endif
}

class PeerProcess {
 public:
  explicit PeerProcess(const std::string& script, std::vector<std::string> args = {},
                       std::chrono::seconds startup = std::chrono::seconds(120)) {
    std::string dir = source_dir() + "/tests/peers";
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe failed");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<std::string> argv_s{"node", script, "--port", "0"};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("node", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line = read_line(startup);
    if (line.empty()) {
      stop();
      throw std::runtime_error("peer " + script + " did not start");
    }
    info_ = nlohmann::json::parse(line);
    port_ = info_.at("port").get<int>();
  }

  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  const nlohmann::json& info() const { return info_; }
  // "ws://127.0.0.1:PORT" + path (wss with tls).
  std::string url(const std::string& path = "", bool tls = false) const {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The next line the peer prints after its start-up line (empty when none came in time).
  std::string next_line(std::chrono::seconds limit = std::chrono::seconds(30)) { return read_line(limit); }
  // A line to the peer's standard input.
  void send_line(const std::string& line) {
    std::string s = line + "\n";
    if (stdin_ >= 0 && write(stdin_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) { /* peer gone */ }
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
  }

 private:
  std::string read_line(std::chrono::seconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char c;
      ssize_t n = read(stdout_, &c, 1);
      if (n <= 0) return {};
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  nlohmann::json info_;
};

// A directory under the system temp folder, removed with its contents in the destructor.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                       "/tw-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) { /* best effort */ }
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, made with the openssl
// tool. Hand `ca_file()` to the client through SSL_CERT_FILE.
class TestCa {
 public:
  TestCa() {
    std::string d = dir_.path();
    std::string cmd =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=tarnwick test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test CA");
  }
  std::string ca_file() const { return dir_.file("ca.pem"); }
  std::string cert_file() const { return dir_.file("server.pem"); }
  std::string key_file() const { return dir_.file("server.key"); }
  // Arguments for a peer that serves wss.
  std::vector<std::string> peer_args() const { return {"--tls-cert", cert_file(), "--tls-key", key_file()}; }

 private:
  TempDir dir_;
};

}  // namespace tw::test
