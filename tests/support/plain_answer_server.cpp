/*
 * Answers each connection with a fixed HTTP 400, whatever the client sent. One thread accepts and
 * serves, and a pipe that is never written to serves as its stop signal: each wait polls the
 * pipe's read end beside its socket, so the destructor can end the thread even when a client stays
 * silent.
 */
#include "plain_answer_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "page_server.hpp"

namespace korvane::test_support {

PlainAnswerServer::PlainAnswerServer() {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) std::abort();
  listen_fd_ = listen_on_loopback(port_);
  // The thread uses both the pipe and the listening socket, so it starts last.
  acceptor_ = std::thread([this] { accept_loop(); });
}

PlainAnswerServer::~PlainAnswerServer() {
  ::close(stop_pipe_[1]);
  // Closing the write end makes the read end report a hang-up, which wakes `poll`. The descriptors
  // the thread still polls are closed only after the join.
  acceptor_.join();
  ::close(stop_pipe_[0]);
  ::close(listen_fd_);
}

void PlainAnswerServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Whatever the client sends first; a client that sends nothing is answered when the server
    // stops waiting for it.
    pollfd in[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(in, 2, -1) < 0 && errno == EINTR) {
    }
    char buf[4096];
    if (in[0].revents != 0) (void)::recv(fd, buf, sizeof buf, 0);
    constexpr std::string_view kAnswer =
        "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
        "Bad request";
    // Counted before sending, so a client that has read the answer is already included in
    // `answered`.
    answered_.fetch_add(1);
    (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::close(fd);
    if (in[1].revents != 0) return;
  }
}

}  // namespace korvane::test_support
