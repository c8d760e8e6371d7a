// raw_echo_server CONNECTIONS: the raw side of the load test, the obvious fast echo server. One
// thread, one level-triggered epoll, non-blocking connections: it serves the listening socket it
// is given as descriptor 3, writes back what each read brought on the connection it came from,
// and ends with status 0 once CONNECTIONS connections have been closed by their clients.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kListener = 3;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "raw_echo_server: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: raw_echo_server CONNECTIONS (the listener on descriptor 3)\n");
    return 2;
  }
  const long connections = std::strtol(argv[1], nullptr, 10);
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  epoll_event listening{EPOLLIN, {.fd = kListener}};
  if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, kListener, &listening) != 0) {
    Die("epoll");
  }
  long closed = 0;
  epoll_event events[64];
  static char buffer[64 * 1024];
  while (closed < connections) {
    const int ready = epoll_wait(poller, events, 64, -1);
    if (ready < 0 && errno != EINTR) {
      Die("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == kListener) {
        // One accept per report: the listener blocks, and level triggering reports the rest.
        const int connection = accept4(kListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        epoll_event reading{EPOLLIN, {.fd = connection}};
        if (connection < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, connection, &reading) != 0) {
          Die("accept");
        }
        continue;
      }
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        // A client has one message outstanding, far less than a socket's buffer, so a short
        // write would be a fault of the test.
        if (write(fd, buffer, static_cast<size_t>(got)) != got) {
          Die("write");
        }
      } else if (got == 0) {
        close(fd);
        ++closed;
      } else if (errno != EAGAIN && errno != EINTR) {
        Die("read");
      }
    }
  }
  return 0;
}
