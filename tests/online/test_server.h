// A small HTTP server of the tests on 127.0.0.1: one request per connection, a fixed answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace online_test {

// Accepts connections on 127.0.0.1, reads one request per connection and answers with a
// fixed body (or, when silent, keeps the connection open without answering; when endless,
// sends the body again and again until the client goes).
class TestServer {
 public:
  explicit TestServer(std::string answer, bool silent = false, bool endless = false)
      : answer_(std::move(answer)), silent_(silent), endless_(endless) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/submitimage.php"; }
  int connections() const { return connections_; }
  std::string request;  // headers and body of the last request (read once the client has its answer)

 private:
  void serve() {
    while (!stop_) {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      ++connections_;
      request = readRequest(connection);
      if (silent_) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (endless_) {
        const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        bool open = write(connection, head.data(), head.size()) > 0;
        while (open && !stop_) open = send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL) > 0;
      } else {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer_.size()) +
                                  "\r\nConnection: close\r\n\r\n" + answer_;
        (void)!write(connection, reply.data(), reply.size());
      }
      close(connection);
    }
  }
  static std::string readRequest(int connection) {
    std::string data;
    char buffer[65536];
    size_t expected = std::string::npos;
    while (expected == std::string::npos || data.size() < expected) {
      const ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      data.append(buffer, static_cast<size_t>(got));
      const size_t end = data.find("\r\n\r\n");
      const size_t field = data.find("Content-Length: ");
      if (end != std::string::npos && field != std::string::npos && field < end)
        expected = end + 4 + std::stoul(data.substr(field + 16));
    }
    return data;
  }

  std::string answer_;
  bool silent_, endless_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace online_test
