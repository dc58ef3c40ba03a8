#include "bindings/wire/server/runtime.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "bindings/exceptions.h"
#include "bindings/wire/server/connection.h"
#include "bindings/wire/server/connection_threads.h"
#include "bindings/wire/server/turned_away.h"

namespace nimbat::py {
namespace {

constexpr int LISTEN_BACKLOG = 128;

// Descriptors kept for what the process opens besides connections: the data file, spill files,
// Python's imports and logs, whatever the embedding program opens later; and the connections
// turned away at the limit while they wait for their answer.
constexpr uint64_t RESERVED_DESCRIPTORS = 64 + TurnedAway::MAX_PENDING;

constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(10);
constexpr auto LONGEST_BACKOFF = std::chrono::milliseconds(1000);

// Runtimes whose threads run; touched only with the GIL held.
std::vector<ServerRuntime*> g_running;

thread_local const ServerRuntime* t_runtime = nullptr;

// The descriptors the process has open now.
uint64_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own descriptor
}

// The most a process may raise its open-file limit to when the hard limit is unlimited.
rlim_t system_file_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long ceiling = 0;
  if (in >> ceiling && ceiling > 0) return static_cast<rlim_t>(ceiling);
  return 1 << 20;
}

// Raises the soft limit on open files to the hard limit, and gives how many connections the
// descriptors then left over allow.
uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return UINT64_MAX;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? system_file_ceiling() : limit.rlim_max;
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const uint64_t taken = open_descriptors() + RESERVED_DESCRIPTORS;
  const uint64_t available = static_cast<uint64_t>(limit.rlim_cur);
  // With hardly a descriptor to spare one connection is still served; past it accept backs off.
  return available > taken ? available - taken : 1;
}

// Errors of accept() that concern only the connection it was taking (it went away, or the
// network failed under it): the next one may be taken at once.
bool connection_error(int error) {
  switch (error) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::unique_ptr<ServerRuntime>, std::string> ServerRuntime::listen(
    std::shared_ptr<ServerState> shared, const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
    return fail(std::string(error == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(error)));
  }
  std::string last_error = "no address to listen on";
  int listen_fd = -1;
  for (const addrinfo* entry = found; entry != nullptr && listen_fd < 0; entry = entry->ai_next) {
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            entry->ai_protocol);
    const int one = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, entry->ai_addr, entry->ai_addrlen) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) {
      last_error = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      continue;
    }
    listen_fd = fd;
  }
  ::freeaddrinfo(found);
  if (listen_fd < 0) return fail(last_error);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const std::string error = std::strerror(errno);
    ::close(listen_fd);
    return fail(error);
  }
  std::unique_ptr<ConnectionThreads> threads;
  try {
    threads = std::make_unique<ConnectionThreads>();
  } catch (const std::system_error& e) {
    ::close(listen_fd);
    ::close(wake_fd);
    return fail(e.code().message());
  }
  return std::unique_ptr<ServerRuntime>(
      new ServerRuntime(std::move(shared), listen_fd, wake_fd, std::move(threads)));
}

ServerRuntime::ServerRuntime(std::shared_ptr<ServerState> shared, int listen_fd, int wake_fd,
                             std::unique_ptr<ConnectionThreads> threads)
    : shared_(std::move(shared)),
      listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      threads_(std::move(threads)) {}

ServerRuntime::~ServerRuntime() {
  shutdown();
  ::close(wake_fd_);
}

bool ServerRuntime::start(PyInterpreterState* interp) {
  interp_ = interp;
  connection_budget_ = raise_descriptor_limit();
  try {
    acceptor_ = std::thread([this] { accept_loop(); });
  } catch (const std::system_error& e) {
    raise(PyExc_RuntimeError, std::string("failed to start the server runtime: ") + e.what());
    return false;
  }
  g_running.push_back(this);
  return true;
}

void ServerRuntime::signal_stop() {
  stopping_.store(true);
  if (upkeep_) upkeep_->request_stop();
  const uint64_t one = 1;
  // The counter only grows: a failed write finds it readable already.
  (void)!::write(wake_fd_, &one, sizeof one);
}

void ServerRuntime::shutdown() {
  std::erase(g_running, this);
  upkeep_.reset();
  signal_stop();
  if (acceptor_.joinable() || threads_->counts().threads > 0) {
    GilRelease released;
    // No connection thread starts once the acceptor is joined; joining every one of them is what
    // lets the runtime (and the stacks they run on) go.
    if (acceptor_.joinable()) acceptor_.join();
    threads_->join_all();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

bool ServerRuntime::runs_on_current_thread() const { return t_runtime == this; }

uint16_t ServerRuntime::bound_port() const {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
  if (bound.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  }
  if (bound.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  }
  return 0;
}

void ServerRuntime::shutdown_all() {
  // Shutting one down removes it from the list.
  while (!g_running.empty()) g_running.back()->shutdown();
}

void ServerRuntime::log_refusal(int fd, uint64_t live) const {
  if (!shared_->log || !shared_->log->enabled(LogSeverity::WARNING)) return;
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  char host[INET6_ADDRSTRLEN] = "?";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
    const void* address =
        peer.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(peer).sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(peer).sin_addr);
    (void)::inet_ntop(peer.ss_family, address, host, sizeof host);
  }
  shared_->log->write(LogSeverity::WARNING, "NETWORK", "listener",
                      std::string("Connection from ") + host + " refused: " + std::to_string(live) +
                          " connections are open, as many as the server serves at once");
}

void ServerRuntime::accept_loop() {
  using Clock = std::chrono::steady_clock;
  t_runtime = this;
  auto backoff = std::chrono::milliseconds(0);
  Clock::time_point retry_at;  // while backing off: when accept is tried again
  TurnedAway turned_away;
  std::vector<pollfd> fds;
  for (;;) {
    // While backing off the listening socket is not watched: it stays readable.
    const bool backing_off = backoff.count() > 0;
    // Connection threads that ended are joined as they end, so their stacks serve the next ones.
    fds.assign({{wake_fd_, POLLIN, 0}, {threads_->ended_fd(), POLLIN, 0}});
    if (!backing_off) fds.push_back({listen_fd_, POLLIN, 0});
    const size_t turned_away_from = fds.size();
    int timeout = turned_away.watch(fds);
    const auto wait_until = [&](Clock::time_point at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
      const int wait = static_cast<int>(std::max<int64_t>(left.count(), 0));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    };
    if (backing_off) wait_until(retry_at);
    const Clock::time_point trim_at = threads_->trim_due();
    if (trim_at != Clock::time_point::max()) wait_until(trim_at);
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR && !backing_off) {
        backoff = FIRST_BACKOFF;
        retry_at = Clock::now() + backoff;
      }
      continue;
    }
    if (fds[0].revents != 0 || stopping_.load()) return;
    if (fds[1].revents != 0) threads_->reap();
    if (Clock::now() >= trim_at) threads_->trim();
    turned_away.progress(fds.data() + turned_away_from, fds.size() - turned_away_from);
    if (backing_off ? Clock::now() < retry_at : fds[2].revents == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory, or anything else that will not pass by itself: wait
      // before the next try, longer each time. An error of the one connection passes with it.
      if (connection_error(errno)) {
        backoff = std::chrono::milliseconds(0);
      } else {
        backoff = backing_off ? std::min(backoff * 2, LONGEST_BACKOFF) : FIRST_BACKOFF;
        retry_at = Clock::now() + backoff;
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    bool admitted = false;
    uint64_t live = 0;
    {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      admitted = live_connections_ < connection_budget_ && shared_->semaphore.try_acquire();
      if (admitted) ++live_connections_;
      live = live_connections_;
    }
    if (!admitted) {
      log_refusal(fd, live);
      // Refused at the limit: answered first where the protocol allows (turned_away.h).
      if (shared_->tls) {
        ::close(fd);
      } else {
        turned_away.add(fd, std::min(shared_->max_connections, connection_budget_));
      }
      continue;
    }
    if (!spawn_connection(fd)) {
      backoff = FIRST_BACKOFF;
      retry_at = Clock::now() + backoff;
    }
  }
}

bool ServerRuntime::spawn_connection(int fd) {
  const uint64_t id = shared_->next_connection_id.fetch_add(1);
  threads_->reap();
  auto started = threads_->start([this, fd, id] {
    t_runtime = this;
    // A write to a connection its peer reset fails with EPIPE on this thread instead of
    // raising SIGPIPE in the process (TLS writes through OpenSSL's socket calls).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    WorkerGil::enter_worker(interp_);
    serve_connection(ConnectionHost{*shared_, wake_fd_, stopping_}, fd, id);
    WorkerGil::leave_worker();
    connection_ended();
  });
  if (started) return true;
  if (shared_->log) {
    shared_->log->write(LogSeverity::WARNING, "NETWORK", "listener",
                        "Connection closed: no thread to serve it: " + started.error());
  }
  ::close(fd);
  connection_ended();
  return false;
}

void ServerRuntime::connection_ended() {
  shared_->semaphore.release();
  std::lock_guard<std::mutex> lock(threads_mutex_);
  --live_connections_;
}

}  // namespace nimbat::py
