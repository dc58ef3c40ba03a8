#include "bindings/wire/server/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bindings/client/client_objects.h"
#include "bindings/values/convert.h"
#include "bindings/wire/admission/transaction_gate.h"
#include "bindings/wire/base/operation_context.h"
#include "bindings/wire/codec/compression.h"
#include "bindings/wire/codec/wire_format.h"
#include "bindings/wire/protocol/limits.h"
#include "bindings/wire/server/requests.h"
#include "bindings/wire/server/stream.h"
#include "bindings/wire/sessions/transactions.h"

namespace nimbat::py {
namespace {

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

// A whole-number server parameter in seconds, read without the GIL; `fallback` when the store
// does not hold it as a positive number.
std::chrono::seconds seconds_parameter(const ServerState& shared, std::string_view name,
                                       int64_t fallback) {
  int64_t seconds = fallback;
  if (shared.parameters) seconds = shared.parameters->get(name).value_or(fallback);
  return std::chrono::seconds(seconds > 0 ? seconds : fallback);
}

// ---- buffers -----------------------------------------------------------------------------------

// The bytes read and not yet handled, at [begin, end) of a block of `capacity` bytes. Complete
// messages are taken from the front; the rest moves to the start before the next read.
//
// The block is allocated uninitialised, so only bytes that really arrive are ever written (and
// made resident); it doubles when full, but never beyond the length of the message being
// collected, so a length that lies costs nothing until its bytes come. What it grows beyond its
// first size is counted against the server's memory budget (memory_budget.h): a connection whose
// buffer would not fit the budget is closed, so many clients each sending part of a long message
// cannot exhaust the server's memory.
class ReadBuffer {
 public:
  explicit ReadBuffer(WireMemoryBudget::Account& account)
      : account_(account), data_(new uint8_t[INITIAL_BUFFER]), capacity_(INITIAL_BUFFER) {}
  ~ReadBuffer() { account_.release(capacity_ - INITIAL_BUFFER); }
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
        account_.release(capacity_ - INITIAL_BUFFER);
        reallocate(INITIAL_BUFFER);
      }
    }
  }
  // Free space at the end for a read, made when there is none; an empty span when the buffer
  // may not grow (the server's memory budget). `wanted` is the length of the message being
  // collected (0 when unknown).
  std::pair<uint8_t*, size_t> space(size_t wanted) {
    if (end_ == capacity_ && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_) {
      size_t grown = capacity_ * 2;
      if (wanted > capacity_ && grown > wanted) grown = wanted;
      if (!account_.reserve(grown - capacity_)) return {nullptr, 0};
      reallocate(grown);
    }
    return {data_.get() + end_, capacity_ - end_};
  }
  void commit(size_t n) { end_ += n; }

 private:
  // Moves the buffered bytes (at the start of the block) into a new block of `capacity` bytes;
  // the caller has counted the change with the account.
  void reallocate(size_t capacity) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    std::memcpy(block.get(), data_.get(), end_);
    data_ = std::move(block);
    capacity_ = capacity;
  }

  WireMemoryBudget::Account& account_;
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The replies the socket has not taken yet, in order, the first maybe partly sent.
class ReplyQueue {
 public:
  bool empty() const { return replies_.empty(); }
  size_t bytes() const { return bytes_; }
  void push(std::vector<uint8_t> reply) {
    // A reply that has to wait gives back the room its encoding reserved: queued replies are held
    // at their size, not at the capacity they grew to.
    if (!replies_.empty()) reply.shrink_to_fit();
    bytes_ += reply.size();
    replies_.push_back(std::move(reply));
  }
  const uint8_t* front() const { return replies_.front().data() + sent_; }
  size_t front_size() const { return replies_.front().size() - sent_; }
  void advance(size_t n) {
    sent_ += n;
    bytes_ -= n;
    if (sent_ == replies_.front().size()) {
      replies_.pop_front();
      sent_ = 0;
    }
  }

 private:
  std::deque<std::vector<uint8_t>> replies_;
  size_t sent_ = 0;
  size_t bytes_ = 0;
};

// The address of the client at the other end of `fd`; an empty host when it cannot be read.
struct Peer {
  std::string host;
  int port = 0;
  std::string text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

Peer peer_of(int fd) {
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  Peer found;
  char text[INET6_ADDRSTRLEN] = {};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) {
    if (peer.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
      if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) found.host = text;
      found.port = ntohs(v4.sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
      if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) found.host = text;
      found.port = ntohs(v6.sin6_port);
    }
  }
  return found;
}

// ---- the connection ----------------------------------------------------------------------------

// How a connection ends: closed (by its client, an error, an idle limit, a cap, or the stop flag
// found before a read), which the connection counter hears of; or cut by the runtime's shutdown,
// which it does not.
enum class End { CLOSED, CUT };

class Connection {
 public:
  Connection(const ConnectionHost& host, int fd, uint64_t id)
      : host_(host),
        shared_(host.shared),
        stream_(fd, host.shared.tls ? host.shared.tls->native_handle() : nullptr),
        account_(host.shared.memory_budget, fd),
        buffer_(account_),
        id_(id),
        peer_(peer_of(fd)) {}
  // A context still held (the connection was cut) goes with the GIL held.
  ~Connection() { release_context(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run() {
    if (!stream_.ok()) handshake_fault_ = "its TLS session could not be set up";
    if (!stream_.ok() || !handshake()) {
      if (!handshake_fault_.empty()) {
        log(LogSeverity::WARNING,
            [&] { return "Connection from " + peer_.text() + " ended: " + handshake_fault_; });
      }
      return;
    }
    log(LogSeverity::DEBUG, [&] { return "Connection accepted from " + peer_.text(); });
    open_python_side();
    const End end = serve();
    if (end_fault_) {
      log(LogSeverity::WARNING,
          [&] { return "Connection from " + peer_.text() + " closed: " + end_reason_; });
    } else {
      log(LogSeverity::DEBUG, [&] {
        return "Connection from " + peer_.text() + " ended" +
               (end_reason_.empty() ? "" : ": " + end_reason_);
      });
    }
    if (end == End::CLOSED) close_python_side();
  }

  // Python work at a normal end: the counter's disconnect() and the context's release.
  void close_python_side() {
    WorkerGil gil;
    if (!gil.ok()) {
      // The interpreter is going away: the context is left to it, untouched.
      (void)ctx_.release();
      return;
    }
    // Its result goes before the thread state ends and the GIL with it.
    Py_XDECREF(PyObject_CallMethod(shared_.conn_counter.get(), "disconnect", nullptr));
    PyErr_Clear();
    // A transaction left open by a connection that is gone would hold the client's transaction
    // slot until its lifetime ran out: it is aborted now, and whoever waits for the slot is woken.
    if (ctx_ && context_abort_all_transactions(ctx_.get()) > 0) gate_wake_all();
    ctx_ = PyRef();
    gil.end_thread_state();
  }

 private:
  // A line of the server's log about this connection: `message()` makes its text, and is called
  // only when the log writes lines of `severity`.
  template <class Message>
  void log(LogSeverity severity, const Message& message) const {
    if (shared_.log && shared_.log->enabled(severity)) {
      shared_.log->write(severity, "NETWORK", "conn" + std::to_string(id_), message());
    }
  }

  // Ends the connection for `reason`, which the log tells: as a warning when the connection
  // broke a rule or a bound (a `fault`), as a detail line when it simply ended.
  End closed(std::string reason, bool fault) {
    end_reason_ = std::move(reason);
    end_fault_ = fault;
    return End::CLOSED;
  }

  // A failed or timed-out handshake ends the connection before the counter hears of it.
  bool handshake() {
    const auto deadline = Clock::now() + HANDSHAKE_TIMEOUT;
    for (;;) {
      const IoStatus status = stream_.handshake();
      if (status == IoStatus::DONE) return true;
      if (status == IoStatus::CLOSED) {
        handshake_fault_ = "TLS handshake failed: " + stream_.handshake_error();
        return false;
      }
      const short events = status == IoStatus::WANT_READ ? POLLIN : POLLOUT;
      const WaitEnd waited = wait_ready(stream_.fd(), events, host_.wake_fd, deadline).end;
      if (waited == WaitEnd::TIMEOUT) {
        handshake_fault_ =
            "no TLS handshake within " + std::to_string(HANDSHAKE_TIMEOUT.count()) + " seconds";
      }
      if (waited != WaitEnd::READY) return false;
    }
  }

  // Python work at the start: the counter's connect() and the context. Errors are dropped;
  // without a context the connection is still read, and its messages get error replies.
  void open_python_side() {
    WorkerGil gil;
    if (!gil.ok()) return;
    PyRef connected =
        PyRef::steal(PyObject_CallMethod(shared_.conn_counter.get(), "connect", nullptr));
    PyErr_Clear();
    PyRef address = PyRef::steal(Py_BuildValue("(si)", peer_.host.c_str(), peer_.port));
    if (address) {
      auto ctx = new_connection_context(shared_.services, static_cast<int64_t>(id_), address.get(),
                                        shared_.cached_imports);
      if (ctx) ctx_ = std::move(*ctx);
    }
    PyErr_Clear();
  }

  void release_context() {
    if (!ctx_) return;
    WorkerGil gil;
    if (!gil.ok()) {
      (void)ctx_.release();
      return;
    }
    ctx_ = PyRef();
    gil.end_thread_state();
  }

  // Reads, handles and answers messages until the connection ends.
  End serve() {
    for (;;) {
      // Every complete message buffered is handled first, in order.
      size_t wanted = 0;
      while (buffer_.size() >= 4) {
        const uint32_t length = wire::load_u32(buffer_.front());
        if (length < wire::HEADER_SIZE || length > message_size_limit(shared_, ctx_.get())) {
          return closed("a message declared a length of " + std::to_string(length) +
                            " bytes, outside 16 to " +
                            std::to_string(message_size_limit(shared_, ctx_.get())),
                        true);
        }
        if (buffer_.size() < length) {
          wanted = length;
          break;
        }
        if (!handle(length)) {
          return closed("the wire memory budget cannot take its message", true);
        }
        if (!flush()) return closed("the client went away", false);
        if (!hold_unread()) return closed(unread_fault(), true);
        last_activity_ = Clock::now();
        // What is left is the start of the next message, which has arrived by now.
        message_started_ = last_activity_;
      }
      if (host_.stopping.load()) return End::CUT;
      if (shared_.stop.load()) return closed("the server is stopping", false);
      if (input_over_) {
        // The client will send no more: what it asked for is answered, then the connection ends.
        if (replies_.empty()) return closed("", false);
      }

      // Wait for the socket: for a request (unless the client is done sending) and, while
      // replies wait, for room to write them.
      short events = input_over_ ? 0 : read_wait_;
      if (!replies_.empty()) events |= write_wait_;
      short ready = events;
      const Clock::time_point deadline = wait_deadline();
      if (Clock::now() >= deadline) return closed_at_deadline();
      if (!stream_.input_pending() || input_over_) {
        const WaitResult waited = wait_ready(stream_.fd(), events, host_.wake_fd, deadline);
        if (waited.end == WaitEnd::STOPPING) return End::CUT;
        if (waited.end == WaitEnd::TIMEOUT) return closed_at_deadline();
        ready = waited.revents;
      }
      constexpr short TROUBLE = POLLERR | POLLHUP | POLLNVAL;
      if (!replies_.empty() && (ready & (write_wait_ | TROUBLE))) {
        if (!flush()) return closed("the client went away", false);
        if (!hold_unread()) return closed(unread_fault(), true);
      }
      if (input_over_ || (!(ready & (read_wait_ | TROUBLE)) && !stream_.input_pending())) continue;
      const bool had_nothing = buffer_.size() == 0;
      switch (read_more(wanted)) {
        case ReadEnd::DATA:
          last_activity_ = Clock::now();
          if (had_nothing) message_started_ = last_activity_;
          break;
        case ReadEnd::WAIT:
          break;
        case ReadEnd::OVER:
          input_over_ = true;
          break;
        case ReadEnd::FAILED:
          return closed("the wire memory budget cannot take the message being read", true);
      }
    }
  }

  // When the connection gives up waiting for its client and closes: at the idle limit (counted
  // from its last activity, or, while replies wait, from the last byte the client took); when a
  // message under way is not whole messageReceiveTimeoutSecs after its first byte came; and when a
  // connection that has to log in has not within authenticationTimeoutSecs of its start.
  // The deadline that comes first is kept for the log (closed_at_deadline).
  Clock::time_point wait_deadline() {
    Clock::time_point deadline = (replies_.empty() ? last_activity_ : last_write_) + idle_limit();
    deadline_ = {Deadline::IDLE, idle_limit()};
    if (buffer_.size() > 0 && !input_over_) {
      const auto message_time = seconds_parameter(shared_, wire::MESSAGE_RECEIVE_TIMEOUT_PARAMETER,
                                                  wire::DEFAULT_MESSAGE_RECEIVE_TIMEOUT_SECS);
      if (message_started_ + message_time < deadline) {
        deadline = message_started_ + message_time;
        deadline_ = {Deadline::MESSAGE, message_time};
      }
    }
    if (!must_log_in()) {
      awaiting_login_ = false;
      return deadline;
    }
    if (!awaiting_login_) {
      // A connection that logged out has the same time again to log in.
      awaiting_login_ = true;
      login_wait_started_ = Clock::now();
    }
    const auto login_time = seconds_parameter(shared_, wire::AUTHENTICATION_TIMEOUT_PARAMETER,
                                              wire::DEFAULT_AUTHENTICATION_TIMEOUT_SECS);
    if (login_wait_started_ + login_time < deadline) {
      deadline = login_wait_started_ + login_time;
      deadline_ = {Deadline::LOGIN, login_time};
    }
    return deadline;
  }

  // Closes the connection at the deadline wait_deadline() gave last. An idle client is no fault.
  End closed_at_deadline() {
    const int64_t count = deadline_.after.count();
    const std::string seconds = std::to_string(count) + (count == 1 ? " second" : " seconds");
    switch (deadline_.kind) {
      case Deadline::MESSAGE:
        return closed("a message did not arrive whole within " + seconds, true);
      case Deadline::LOGIN:
        return closed("it did not log in within " + seconds, true);
      case Deadline::IDLE:
        break;
    }
    return closed("idle for " + seconds, false);
  }

  // Why hold_unread() refused: the connection's own cap, or the budget of all connections.
  std::string unread_fault() const {
    const size_t cap =
        must_log_in() ? wire::UNAUTHENTICATED_UNREAD_REPLY_BYTES : wire::MAX_UNREAD_REPLY_BYTES;
    if (replies_.bytes() > cap) {
      return "the client left more than " + std::to_string(cap >> 20) + " MiB of replies unread";
    }
    return "the wire memory budget closed it: its client had stopped reading replies";
  }

  // Whether the server requires authentication and the connection has not logged in.
  bool must_log_in() const { return shared_.auth_required && !logged_in(ctx_.get()); }

  // Counts the replies still waiting against the connection's cap and the server's budget; false
  // when the connection must close.
  bool hold_unread() {
    const size_t cap =
        must_log_in() ? wire::UNAUTHENTICATED_UNREAD_REPLY_BYTES : wire::MAX_UNREAD_REPLY_BYTES;
    return replies_.bytes() <= cap && account_.hold_unread(replies_.bytes());
  }

  // Handles the whole message of `length` bytes at the front of the buffer and queues its reply;
  // false when the connection must close (the server's memory budget cannot take the message).
  bool handle(size_t length) {
    // While it is handled a message holds its bytes and what is made of them (the command's Python
    // objects or documents, as large or larger): it counts twice its size, less the bytes its read
    // buffer counts already. A compressed message counts at its declared size before it is
    // inflated; one that declares more than the connection may send is refused by the decoder
    // without being inflated.
    const wire::Bytes message(buffer_.front(), length);
    size_t held = length > INITIAL_BUFFER ? length : 0;
    if (const auto declared = wire::declared_uncompressed_size(message);
        declared && *declared <= message_size_limit(shared_, ctx_.get())) {
      held = 2 * (wire::HEADER_SIZE + size_t{*declared});
    }
    if (held > 0 && !account_.reserve(held)) return false;
    std::optional<std::vector<uint8_t>> reply;
    {
      const RunningCommand running{&shared_.stop, &host_.stopping, stream_.fd(), id_};
      OperationContext request(&running);
      OperationScope scope(request);
      // Calls into the local client made by the command act for its session's transaction.
      WireCommandMark acting_for_wire(shared_.param_store.get());
      // Drivers get back every value with the kind they sent.
      WireValues faithful;
      reply = handle_message(shared_, ctx_.get(), reply_counter_, message);
    }
    account_.release(held);
    buffer_.consume(length);
    if (!reply) return true;
    // The client has the idle limit to take the reply, counted from now.
    if (replies_.empty()) last_write_ = Clock::now();
    replies_.push(std::move(*reply));
    return true;
  }

  // Writes what the socket takes of the waiting replies; false when the stream is over.
  bool flush() {
    while (!replies_.empty()) {
      const IoResult written = stream_.write(replies_.front(), replies_.front_size());
      switch (written.status) {
        case IoStatus::DONE:
          replies_.advance(written.bytes);
          last_write_ = last_activity_ = Clock::now();
          break;
        case IoStatus::WANT_READ:
          // A TLS write that waits for the client's bytes waits in vain once the client has
          // closed its side.
          write_wait_ = POLLIN;
          return !input_over_;
        case IoStatus::WANT_WRITE:
          write_wait_ = POLLOUT;
          return true;
        case IoStatus::CLOSED:
          return false;
      }
    }
    return true;
  }

  enum class ReadEnd { DATA, WAIT, OVER, FAILED };

  // Reads what the socket holds, until a message is complete or nothing more is there.
  ReadEnd read_more(size_t wanted) {
    ReadEnd outcome = ReadEnd::WAIT;
    for (;;) {
      auto [space, room] = buffer_.space(wanted);
      if (room == 0) return ReadEnd::FAILED;
      const IoResult got = stream_.read(space, room);
      switch (got.status) {
        case IoStatus::DONE:
          buffer_.commit(got.bytes);
          outcome = ReadEnd::DATA;
          // The common case: a whole request came at once; it is handled without another call.
          if (has_message()) return outcome;
          wanted = buffer_.size() >= 4 ? wire::load_u32(buffer_.front()) : 0;
          continue;
        case IoStatus::WANT_READ:
          read_wait_ = POLLIN;
          return outcome;
        case IoStatus::WANT_WRITE:
          read_wait_ = POLLOUT;
          return outcome;
        case IoStatus::CLOSED:
          return outcome == ReadEnd::DATA ? outcome : ReadEnd::OVER;
      }
    }
  }

  // Whether the buffer holds a whole message, or a declared length the framing refuses.
  bool has_message() const {
    if (buffer_.size() < 4) return false;
    const uint32_t length = wire::load_u32(buffer_.front());
    return length < wire::HEADER_SIZE || length > message_size_limit(shared_, ctx_.get()) ||
           buffer_.size() >= length;
  }

  const ConnectionHost& host_;
  ServerState& shared_;
  ConnectionStream stream_;
  // Declared after the stream: the account leaves the budget before the socket closes, and the
  // buffer gives its bytes back before the account goes.
  WireMemoryBudget::Account account_;
  ReadBuffer buffer_;
  uint64_t id_;
  ReplyQueue replies_;
  int64_t reply_counter_ = 1;
  short read_wait_ = POLLIN;    // what the socket must be ready for before the next read
  short write_wait_ = POLLOUT;  // and before the next write
  bool input_over_ = false;     // the client closed its side: no more requests come
  // Since when the connection waits for its client: for anything (the idle limit of a connection
  // with no reply waiting), and for room to write the waiting replies.
  Clock::time_point last_activity_ = Clock::now();
  Clock::time_point last_write_;
  // Since when the bytes of the message being collected arrive.
  Clock::time_point message_started_;
  // Whether the connection has to log in, and since when (its start, or its logout).
  bool awaiting_login_ = true;
  Clock::time_point login_wait_started_ = Clock::now();
  // The deadline the connection waits for now: what it is for, and how long it gives.
  enum class Deadline { IDLE, MESSAGE, LOGIN };
  struct {
    Deadline kind = Deadline::IDLE;
    std::chrono::seconds after{0};
  } deadline_;
  // The ConnectionContext: made and released with the GIL held.
  PyRef ctx_;
  // Who the client is, and why the connection ended, for the server's log.
  Peer peer_;
  std::string handshake_fault_;
  std::string end_reason_;
  bool end_fault_ = false;
};

}  // namespace

void serve_connection(const ConnectionHost& host, int fd, uint64_t connection_id) {
  // Without no-delay replies only wait longer; the connection is served all the same.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection connection(host, fd, connection_id);
  try {
    connection.run();
  } catch (const std::bad_alloc&) {
    // Only a failed allocation ends the connection by an exception; its Python side goes as
    // usual.
    if (host.shared.log) {
      host.shared.log->write(LogSeverity::WARNING, "NETWORK",
                             "conn" + std::to_string(connection_id),
                             "Connection closed: out of memory");
    }
    connection.close_python_side();
  }
}

}  // namespace nimbat::py
