#include "bindings/wire/connection.h"

#include <poll.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/values/convert.h"
#include "bindings/wire/codec/wire_format.h"
#include "bindings/wire/message.h"
#include "bindings/wire/transaction_gate.h"
#include "bindings/wire/transactions.h"

namespace nimbat::py {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t INITIAL_BUFFER = 64 * 1024;
constexpr auto DEFAULT_IDLE_LIMIT = std::chrono::seconds(300);

// How long a connection may wait for its client: for the next bytes of a request, or for room
// to send the next bytes of a reply. NIMBAT_WIRE_IDLE_SECONDS (a positive integer) replaces the
// default, read once per process; tests use it so as not to wait five minutes.
std::chrono::seconds idle_limit() {
  static const std::chrono::seconds limit = [] {
    const char* text = std::getenv("NIMBAT_WIRE_IDLE_SECONDS");
    if (text == nullptr) return DEFAULT_IDLE_LIMIT;
    char* end = nullptr;
    const long long seconds = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || seconds <= 0) return DEFAULT_IDLE_LIMIT;
    return std::chrono::seconds(std::min<long long>(seconds, DEFAULT_IDLE_LIMIT.count() * 12));
  }();
  return limit;
}

// A client has this long to complete the TLS handshake: one that stalls half-way would otherwise
// hold its connection permit for ever.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);

using TlsStream = asio::ssl::stream<tcp::socket>;

// ---- waits inside a command -------------------------------------------------------------------

thread_local WorkerPool* t_pool = nullptr;

// The command a worker thread is running: what tells whether anybody still waits for its answer.
struct RunningCommand {
  const std::atomic<bool>* server_stopping;
  int fd;  // the connection's socket; no read or write of the task touches it meanwhile
  uint64_t connection_id;
};
thread_local const RunningCommand* t_command = nullptr;

class CommandScope {
 public:
  explicit CommandScope(const RunningCommand& command) : previous_(t_command) {
    t_command = &command;
  }
  ~CommandScope() { t_command = previous_; }
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

 private:
  const RunningCommand* previous_;
};

// Bytes that all connections' read buffers hold beyond their initial size (the partial long
// messages being collected). A connection whose buffer would take the total past the cap is
// closed: many clients each sending part of a long message must not exhaust the server's memory.
constexpr size_t MAX_GROWN_BUFFERS = size_t{1} << 30;
std::atomic<size_t> g_grown_buffers{0};

// The bytes read and not yet handled, at [begin, end) of a block of `capacity` bytes. Complete
// messages are taken from the front; the rest moves to the start before the next read.
//
// The block is allocated uninitialised, so only bytes that really arrive are ever written (and
// made resident); it doubles when full, but never beyond the length of the message being
// collected, so a length that lies costs nothing until its bytes come.
class ReadBuffer {
 public:
  ReadBuffer() : data_(new uint8_t[INITIAL_BUFFER]), capacity_(INITIAL_BUFFER) {}
  ~ReadBuffer() { g_grown_buffers.fetch_sub(capacity_ - INITIAL_BUFFER); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  size_t size() const { return end_ - begin_; }
  const uint8_t* front() const { return data_.get() + begin_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // A connection that once sent a large message does not keep its buffer while idle.
      if (capacity_ > INITIAL_BUFFER) {
        g_grown_buffers.fetch_sub(capacity_ - INITIAL_BUFFER);
        reallocate(INITIAL_BUFFER);
      }
    }
  }
  // Free space at the end for a read, made when there is none; an empty span when the buffer
  // may not grow (the server-wide cap). `wanted` is the length of the message being collected
  // (0 when unknown).
  std::pair<uint8_t*, size_t> space(size_t wanted) {
    if (end_ == capacity_ && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_) {
      size_t grown = capacity_ * 2;
      if (wanted > capacity_ && grown > wanted) grown = wanted;
      const size_t more = grown - capacity_;
      if (g_grown_buffers.fetch_add(more) + more > MAX_GROWN_BUFFERS) {
        g_grown_buffers.fetch_sub(more);
        return {nullptr, 0};
      }
      reallocate(grown);
    }
    return {data_.get() + end_, capacity_ - end_};
  }
  void commit(size_t n) { end_ += n; }

 private:
  // Moves the buffered bytes (at the start of the block) into a new block of `capacity` bytes;
  // the caller has counted the change in g_grown_buffers.
  void reallocate(size_t capacity) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    std::memcpy(block.get(), data_.get(), end_);
    data_ = std::move(block);
    capacity_ = capacity;
  }

  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// One connection over `Stream`: a TCP socket, or a TLS session over one.
template <class Stream>
struct Connection {
  template <class... StreamArgs>
  Connection(std::shared_ptr<WireServerShared> shared, uint64_t id, ConnectionPermit permit,
             StreamArgs&&... stream_args)
      : shared(std::move(shared)),
        stream(std::forward<StreamArgs>(stream_args)...),
        watchdog(stream.get_executor()),
        id(id),
        permit(std::move(permit)) {}

  tcp::socket::lowest_layer_type& socket() { return stream.lowest_layer(); }

  std::shared_ptr<WireServerShared> shared;
  Stream stream;
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  bool finished = false;
  uint64_t id;
  ConnectionPermit permit;
  ReadBuffer buffer;
  int64_t reply_counter = 1;
  // The ConnectionContext: made and released with the GIL held. When the runtime is shut down
  // with the task still waiting, the task's frame is destroyed by the thread that holds the GIL.
  PyRef ctx;
};

// Closes the socket once a read or a write has waited past its deadline. While neither waits (a
// message is being handled) the deadline is the far future and the watcher looks again an idle
// limit later; a deadline set meanwhile is at least that far away, so it is never overslept.
template <class Stream>
asio::awaitable<void> watch_deadline(std::shared_ptr<Connection<Stream>> conn) {
  std::error_code ec;
  while (!conn->finished) {
    const auto now = Clock::now();
    if (conn->deadline <= now) {
      conn->socket().close(ec);
      break;
    }
    conn->watchdog.expires_at(std::min(conn->deadline, now + idle_limit()));
    co_await conn->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Python work at the start: the counter's connect() and the context. Errors are dropped; without
// a context the connection is still read, and its messages get error replies.
template <class Stream>
void open_python_side(Connection<Stream>& conn, const tcp::endpoint& peer) {
  WorkerGil gil;
  if (!gil.ok()) return;
  WireServerShared& shared = *conn.shared;
  PyRef connected =
      PyRef::steal(PyObject_CallMethod(shared.conn_counter.get(), "connect", nullptr));
  PyErr_Clear();
  std::error_code ec;
  const std::string ip = peer.address().to_string(ec);
  PyRef address = PyRef::steal(Py_BuildValue("(si)", ip.c_str(), static_cast<int>(peer.port())));
  if (address) {
    auto ctx = new_connection_context(shared.services, static_cast<int64_t>(conn.id), address.get(),
                                      shared.cached_imports);
    if (ctx) conn.ctx = std::move(*ctx);
  }
  PyErr_Clear();
}

// Python work at a normal end: the counter's disconnect() and the context's release.
template <class Stream>
void close_python_side(Connection<Stream>& conn) {
  WorkerGil gil;
  if (!gil.ok()) {
    // The interpreter is going away: the context is left to it, untouched.
    (void)conn.ctx.release();
    return;
  }
  PyRef disconnected =
      PyRef::steal(PyObject_CallMethod(conn.shared->conn_counter.get(), "disconnect", nullptr));
  PyErr_Clear();
  // A transaction left open by a connection that is gone would hold the client's transaction
  // slot until its lifetime ran out: it is aborted now, and whoever waits for the slot is woken.
  if (conn.ctx && context_abort_all_transactions(conn.ctx.get()) > 0) gate_wake_all();
  conn.ctx = PyRef();
}

// Writes one reply. A client that stops reading fills the socket's buffers and the write stops
// progressing: each piece gets the idle limit to go out, then the watcher closes the socket, so a
// client that never reads cannot keep its connection (and its permit) for ever, while one that
// reads slowly is never cut off. False when the write failed or was cut off.
template <class Stream>
asio::awaitable<bool> write_reply(Connection<Stream>& conn, const std::vector<uint8_t>& reply) {
  std::error_code ec;
  size_t sent = 0;
  while (sent < reply.size()) {
    conn.deadline = Clock::now() + idle_limit();
    sent += co_await conn.stream.async_write_some(
        asio::buffer(reply.data() + sent, reply.size() - sent),
        asio::redirect_error(asio::use_awaitable, ec));
    conn.deadline = Clock::time_point::max();
    if (ec) co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<void> serve_connection(std::shared_ptr<Connection<Stream>> conn) {
  std::error_code ec;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // A failed or timed-out handshake ends the connection before the counter hears of it.
    co_await conn->stream.async_handshake(TlsStream::server,
                                          asio::redirect_error(asio::use_awaitable, ec));
    conn->deadline = Clock::time_point::max();
    if (ec) co_return;
  }
  const tcp::endpoint peer = conn->socket().remote_endpoint(ec);
  open_python_side(*conn, peer);
  for (;;) {
    // Every complete message already buffered is handled, and its reply written, before the
    // next read.
    size_t wanted = 0;
    while (conn->buffer.size() >= 4) {
      const uint32_t length = wire::load_u32(conn->buffer.front());
      if (length < wire::HEADER_SIZE ||
          length > message_size_limit(*conn->shared, conn->ctx.get())) {
        close_python_side(*conn);
        co_return;
      }
      if (conn->buffer.size() < length) {
        wanted = length;
        break;
      }
      std::optional<std::vector<uint8_t>> reply;
      {
        const RunningCommand running{&conn->shared->stop, conn->socket().native_handle(), conn->id};
        CommandScope scope(running);
        // Calls into the local client made by the command act for its session's transaction.
        WireCommandMark acting_for_wire(conn->shared->param_store.get());
        // Drivers get back every value with the kind they sent.
        WireValues faithful;
        reply = handle_message(*conn->shared, conn->ctx.get(), conn->reply_counter,
                               wire::Bytes(conn->buffer.front(), length));
      }
      conn->buffer.consume(length);
      if (reply && !co_await write_reply(*conn, *reply)) {
        close_python_side(*conn);
        co_return;
      }
    }
    if (conn->shared->stop.load()) {
      close_python_side(*conn);
      co_return;
    }
    auto [space, room] = conn->buffer.space(wanted);
    if (room == 0) {
      close_python_side(*conn);
      co_return;
    }
    conn->deadline = Clock::now() + idle_limit();
    const size_t n = co_await conn->stream.async_read_some(
        asio::buffer(space, room), asio::redirect_error(asio::use_awaitable, ec));
    conn->deadline = Clock::time_point::max();
    if (ec || n == 0) {
      close_python_side(*conn);
      co_return;
    }
    conn->buffer.commit(n);
  }
}

// Ends the deadline watcher and closes the socket once the task is over.
template <class Stream>
void finish(Connection<Stream>& conn) {
  conn.finished = true;
  std::error_code ec;
  conn.watchdog.cancel();
  conn.socket().shutdown(tcp::socket::shutdown_both, ec);
  conn.socket().close(ec);
}

template <class Stream, class... StreamArgs>
void spawn_over(std::shared_ptr<WireServerShared> shared, uint64_t connection_id,
                ConnectionPermit permit, StreamArgs&&... stream_args) {
  auto conn =
      std::make_shared<Connection<Stream>>(std::move(shared), connection_id, std::move(permit),
                                           std::forward<StreamArgs>(stream_args)...);
  // The handshake's deadline is set before the watcher first sleeps: it sleeps until the deadline
  // it finds, so one set later could be noticed only a read timeout late.
  if constexpr (std::is_same_v<Stream, TlsStream>)
    conn->deadline = Clock::now() + HANDSHAKE_TIMEOUT;
  auto executor = conn->stream.get_executor();
  asio::co_spawn(executor, watch_deadline(conn), [](std::exception_ptr) {});
  asio::co_spawn(executor, serve_connection(conn), [conn](std::exception_ptr failure) {
    // Only a failed allocation ends the task by an exception; its Python side goes as usual.
    if (failure && conn->ctx) close_python_side(*conn);
    finish(*conn);
  });
}

}  // namespace

void join_worker_pool(WorkerPool* pool) { t_pool = pool; }

ParkedWait::ParkedWait() : pool_(t_pool) {
  if (pool_ == nullptr) {
    granted_ = true;
    return;
  }
  unsigned parked = pool_->parked.load();
  while (parked < pool_->park_limit) {
    if (pool_->parked.compare_exchange_weak(parked, parked + 1)) {
      granted_ = true;
      return;
    }
  }
}

ParkedWait::~ParkedWait() {
  if (pool_ != nullptr && granted_) pool_->parked.fetch_sub(1);
}

bool command_abandoned() {
  if (t_pool != nullptr && t_pool->stopping.load()) return true;
  const RunningCommand* command = t_command;
  if (command == nullptr) return false;
  if (command->server_stopping->load()) return true;
  // A peer that closed (or reset) its side shows as a hang-up, even with bytes still unread.
  pollfd probe{command->fd, POLLRDHUP, 0};
  if (::poll(&probe, 1, 0) <= 0) return false;
  return (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::optional<uint64_t> command_connection() {
  if (t_command == nullptr) return std::nullopt;
  return t_command->connection_id;
}

void spawn_connection(std::shared_ptr<WireServerShared> shared, tcp::socket socket,
                      uint64_t connection_id, ConnectionPermit permit) {
  std::error_code ec;
  // Without no-delay replies only wait longer; the connection is served all the same.
  (void)socket.set_option(tcp::no_delay(true), ec);
  if (shared->tls) {
    asio::ssl::context& tls = *shared->tls;
    spawn_over<TlsStream>(std::move(shared), connection_id, std::move(permit), std::move(socket),
                          tls);
  } else {
    spawn_over<tcp::socket>(std::move(shared), connection_id, std::move(permit), std::move(socket));
  }
}

}  // namespace nimbat::py
