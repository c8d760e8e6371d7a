// echo_load [--smoke]: the load test of bench/run.py. 100 clients make 1,000 round trips of 64
// bytes each against scripts/echo_server.dare run by `dare` (the module's side) and against
// raw_echo_server (the raw side), five repetitions of each in a shuffled order. Each server gets
// a listener of its own as descriptor 3 and runs pinned to the first two CPUs this process may
// use; the clients are four threads, each driving a quarter of the connections with epoll,
// pinned to the other CPUs. Each repetition connects every client and makes one round trip on
// each before the clock starts, so that the server has taken them all. Every answer is checked
// against its message byte for byte. Prints one JSON entry per repetition: the round trips per
// second, the 99th percentile of a round trip's time, and the CPUs the clients and the server
// used (CPU time over wall time), so that a server held back by its clients shows. --smoke: 8
// clients, 20 round trips, two threads, one repetition.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int clients;
  int roundTrips;
  int threads;
  int repetitions;
};
constexpr Settings kMeasured{100, 1000, 4, 5};
constexpr Settings kSmoke{8, 20, 2, 1};
constexpr std::size_t kMessage = 64;
constexpr int kServerCpus = 2;
constexpr int kPatienceMs = 10'000;

[[noreturn]] void Quit(const std::string& why) {
  std::fprintf(stderr, "echo_load: %s\n", why.c_str());
  std::exit(1);
}

[[noreturn]] void Die(const char* what) { Quit(std::string(what) + ": " + std::strerror(errno)); }

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6; }

// The CPUs this process may use: the server's and the clients'. With fewer than three, both
// share them all.
struct CpuSets {
  cpu_set_t server;
  cpu_set_t clients;
};

CpuSets SplitCpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    Die("sched_getaffinity");
  }
  if (CPU_COUNT(&allowed) <= kServerCpus) {
    return {allowed, allowed};
  }
  CpuSets sets;
  CPU_ZERO(&sets.server);
  CPU_ZERO(&sets.clients);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, taken++ < kServerCpus ? &sets.server : &sets.clients);
    }
  }
  return sets;
}

// A client's connection and the round trip it is in.
struct Connection {
  int fd = -1;
  int tripsLeft = 0;
  std::size_t received = 0;
  Clock::time_point sentAt;
  unsigned char message[kMessage];
};

// Each message differs from the one before, so that a stale or misplaced answer shows.
void Send(Connection& connection) {
  for (std::size_t i = 0; i < kMessage; ++i) {
    connection.message[i] = static_cast<unsigned char>(connection.tripsLeft * 7 + connection.fd + i);
  }
  connection.received = 0;
  connection.sentAt = Clock::now();
  if (send(connection.fd, connection.message, kMessage, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage)) {
    Die("send");
  }
}

// What one client thread measured.
struct ThreadFigures {
  std::vector<std::int64_t> latencies;  // nanoseconds
  double cpuSeconds = 0;
};

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Makes `trips` round trips on each of `connections`, all of them under way at once.
void RoundTrips(const std::vector<Connection*>& connections, int trips, const cpu_set_t& cpus, ThreadFigures& figures) {
  pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
  const double cpuStart = ThreadCpuSeconds();
  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) {
    Die("epoll_create1");
  }
  for (Connection* connection : connections) {
    epoll_event reading{EPOLLIN, {.ptr = connection}};
    if (epoll_ctl(poller, EPOLL_CTL_ADD, connection->fd, &reading) != 0) {
      Die("epoll_ctl");
    }
    connection->tripsLeft = trips;
    Send(*connection);
  }
  figures.latencies.reserve(connections.size() * static_cast<std::size_t>(trips));
  std::size_t active = connections.size();
  epoll_event events[64];
  while (active > 0) {
    const int ready = epoll_wait(poller, events, 64, kPatienceMs);
    if (ready == 0) {
      Quit("no answer within 10 seconds");
    }
    if (ready < 0 && errno != EINTR) {
      Die("epoll_wait");
    }
    for (int i = 0; i < ready; ++i) {
      Connection& connection = *static_cast<Connection*>(events[i].data.ptr);
      unsigned char answer[kMessage];
      const ssize_t got = recv(connection.fd, answer, kMessage - connection.received, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (got == 0) {
        Quit("the server closed a connection");
      }
      if (got < 0) {
        Die("recv");
      }
      if (std::memcmp(answer, connection.message + connection.received, static_cast<std::size_t>(got)) != 0) {
        Quit("an answer differs from its message");
      }
      connection.received += static_cast<std::size_t>(got);
      if (connection.received < kMessage) {
        continue;
      }
      figures.latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - connection.sentAt).count());
      if (--connection.tripsLeft > 0) {
        Send(connection);
      } else {
        --active;
      }
    }
  }
  close(poller);
  figures.cpuSeconds = ThreadCpuSeconds() - cpuStart;
}

// The connections shared out among the client threads, `trips` round trips each.
std::vector<ThreadFigures> Drive(std::vector<Connection>& connections, int trips, const Settings& settings, const CpuSets& cpus) {
  std::vector<std::vector<Connection*>> shares(static_cast<std::size_t>(settings.threads));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    shares[i % shares.size()].push_back(&connections[i]);
  }
  std::vector<ThreadFigures> figures(shares.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    threads.emplace_back(RoundTrips, std::cref(shares[i]), trips, std::cref(cpus.clients), std::ref(figures[i]));
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return figures;
}

// A server: its side in the table and its command, before the number of connections.
struct Server {
  const char* side;
  std::vector<std::string> command;
};

// Starts `server` on its CPUs with `listener` as descriptor 3 and its output on standard error,
// which keeps standard output for the figures.
pid_t Start(const Server& server, int listener, int connections, const CpuSets& cpus) {
  std::vector<std::string> words = server.command;
  words.push_back(std::to_string(connections));
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    Die("fork");
  }
  if (child == 0) {
    // dup2 onto the number itself would leave it closing on exec.
    const bool inherited = listener == 3 ? fcntl(3, F_SETFD, 0) == 0 : dup2(listener, 3) == 3;
    if (sched_setaffinity(0, sizeof cpus.server, &cpus.server) != 0 || !inherited || dup2(2, 1) != 1) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    std::fprintf(stderr, "echo_load: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  return child;
}

// Waits for the server to end by itself, as it does once its clients have closed; answers its
// CPU time. Kills it and ends the test when it takes too long or fails.
double Reap(pid_t child, const char* side) {
  int status = 0;
  rusage usage{};
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (wait4(child, &status, WNOHANG, &usage) == 0) {
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      Quit(std::string(side) + " server did not end within 10 seconds of its clients");
    }
    usleep(1000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Quit(std::string(side) + " server ended with status " + std::to_string(status));
  }
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// A TCP socket listening on 127.0.0.1 at a port that the system chooses, with room in its
// backlog for every client; answers it and its address.
int Listen(sockaddr_in& address) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Die("listen");
  }
  return listener;
}

// One repetition against `server`, printed as one JSON entry (`first`: none printed before).
void Measure(const Server& server, const Settings& settings, const CpuSets& cpus, bool first) {
  sockaddr_in address;
  const int listener = Listen(address);
  const Clock::time_point started = Clock::now();
  const pid_t child = Start(server, listener, settings.clients, cpus);
  close(listener);
  std::vector<Connection> connections(static_cast<std::size_t>(settings.clients));
  for (Connection& connection : connections) {
    connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection.fd < 0 || connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        fcntl(connection.fd, F_SETFL, O_NONBLOCK) != 0) {
      Die("connect");
    }
  }
  Drive(connections, 1, settings, cpus);
  const Clock::time_point begin = Clock::now();
  const std::vector<ThreadFigures> figures = Drive(connections, settings.roundTrips, settings, cpus);
  const double wall = Seconds(Clock::now() - begin);
  for (const Connection& connection : connections) {
    close(connection.fd);
  }
  const double serverCpu = Reap(child, server.side) / Seconds(Clock::now() - started);

  std::vector<std::int64_t> latencies;
  double clientCpu = 0;
  for (const ThreadFigures& thread : figures) {
    latencies.insert(latencies.end(), thread.latencies.begin(), thread.latencies.end());
    clientCpu += thread.cpuSeconds;
  }
  const auto p99 = latencies.begin() + static_cast<std::ptrdiff_t>(latencies.size() * 99 / 100);
  std::nth_element(latencies.begin(), p99, latencies.end());
  std::printf("%s\n    {\"run_name\": \"echo_load/%s\", \"round_trips_per_second\": %.1f, \"p99_latency_us\": %.2f, "
              "\"client_cpu\": %.3f, \"server_cpu\": %.3f}",
              first ? "" : ",", server.side, static_cast<double>(latencies.size()) / wall, static_cast<double>(*p99) * 1e-3,
              clientCpu / wall, serverCpu);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc == 2 && std::strcmp(argv[1], "--smoke") == 0;
  if (argc > 1 && !smoke) {
    std::fprintf(stderr, "usage: echo_load [--smoke]\n");
    return 2;
  }
  const Settings& settings = smoke ? kSmoke : kMeasured;
  const CpuSets cpus = SplitCpus();
  const std::vector<Server> servers = {
      {"module", {DARE_FILE, "run", ECHO_SERVER_SCRIPT}},
      {"raw", {RAW_ECHO_SERVER_FILE}},
  };
  // The repetitions of both servers in a shuffled order, so that a burst of load elsewhere on
  // the machine falls on both.
  std::vector<const Server*> order;
  for (int i = 0; i < settings.repetitions; ++i) {
    for (const Server& server : servers) {
      order.push_back(&server);
    }
  }
  std::shuffle(order.begin(), order.end(), std::mt19937(std::random_device()()));
  std::printf("{\"benchmarks\": [");
  for (std::size_t i = 0; i < order.size(); ++i) {
    Measure(*order[i], settings, cpus, i == 0);
  }
  std::printf("\n]}\n");
  return 0;
}
