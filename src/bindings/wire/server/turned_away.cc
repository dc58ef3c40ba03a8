/*
 * Answers surplus connections with an error and sees them closed, without blocking the thread that
 * runs it. The caller hands over sockets with add(), then repeats watch(), poll and progress();
 * the poll entries must keep the order watch() gave them, since progress() pairs them with
 * `pending_` by index. Each socket in `pending_` is owned here and leaves the list when it is
 * closed.
 */
#include "bindings/wire/server/turned_away.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "bindings/wire/base/error_reply.h"
#include "bindings/wire/codec/message.h"
#include "bindings/wire/codec/wire_format.h"

namespace nimbat::py {
namespace {

// The answer to the request whose header is `header`, with the same requestID as responseTo.
std::optional<std::vector<uint8_t>> answer(const uint8_t* header, uint64_t limit) {
  const wire::MsgHeader request = *wire::decode_header(wire::Bytes(header, wire::HEADER_SIZE));
  const std::vector<uint8_t> doc = error_reply_bson(
      wire::code::OPERATION_FAILED, "too many connections: the server serves at most " +
                                        std::to_string(limit) + " at once; try again later");
  const wire::Bytes docs[] = {doc};
  auto reply = request.op_code == wire::OP_QUERY
                   ? wire::encode_op_reply(1, request.request_id, docs, 0, 0, 0)
                   : wire::encode_op_msg(1, request.request_id, doc, false);
  // Without an encoded reply there is nothing to send, and step() ends the connection.
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

}  // namespace

TurnedAway::~TurnedAway() {
  for (const Pending& pending : pending_) ::close(pending.fd);
}

// Owns `fd` from here on in either case: with 16 already pending, the 17th is closed at once.
void TurnedAway::add(int fd, uint64_t limit) {
  if (pending_.size() >= MAX_PENDING) {
    ::close(fd);
    return;
  }
  Pending pending{};
  pending.fd = fd;
  pending.deadline = Clock::now() + ANSWER_WAIT;
  pending.limit = limit;
  pending_.push_back(pending);
}

int TurnedAway::watch(std::vector<pollfd>& fds) {
  if (pending_.empty()) return -1;
  Clock::time_point nearest = Clock::time_point::max();
  for (const Pending& pending : pending_) {
    fds.push_back({pending.fd, POLLIN, 0});
    nearest = std::min(nearest, pending.deadline);
  }
  // Rounded up so that poll does not wake just before the deadline: 0.4 ms left gives 1, not 0. A
  // deadline already past is clamped to 0, because a negative timeout would make poll wait without
  // limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void TurnedAway::progress(const pollfd* ready, size_t count) {
  const Clock::time_point now = Clock::now();
  size_t kept = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    Pending& pending = pending_[i];
    // A connection added after watch() has no entry in `ready`, so it is only held to its deadline
    // this time.
    const bool readable = i < count && ready[i].fd == pending.fd && ready[i].revents != 0;
    const bool going_on = (!readable || step(pending)) && now < pending.deadline;
    if (going_on) {
      // Survivors move down in place: if the second of three is finished, the third takes slot 1
      // and resize() drops the tail.
      pending_[kept++] = pending;
    } else {
      ::close(pending.fd);
    }
  }
  pending_.resize(kept);
}

bool TurnedAway::step(Pending& pending) {
  // A client that keeps sending gets a few reads per poll, not the accept thread.
  constexpr int MAX_READS = 16;
  uint8_t scratch[4096];
  for (int reads = 0; reads < MAX_READS; ++reads) {
    // Until the header is whole, a read asks only for its missing bytes: after 10 of 16 it asks
    // for 6. Everything later goes to `scratch` and is discarded.
    uint8_t* into = pending.got < sizeof pending.header ? pending.header + pending.got : scratch;
    const size_t room =
        pending.got < sizeof pending.header ? sizeof pending.header - pending.got : sizeof scratch;
    const ssize_t got = ::recv(pending.fd, into, room, 0);
    if (got == 0) return false;  // the client closed: nothing more to do
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (pending.got < sizeof pending.header) pending.got += static_cast<size_t>(got);
    if (pending.answered || pending.got < sizeof pending.header) continue;
    // The header is whole: answer, then wait for the client to close.
    pending.answered = true;
    // Set once, when the answer goes out, so a client that keeps sending cannot extend its time.
    pending.deadline = Clock::now() + DRAIN_WAIT;
    const auto reply = answer(pending.header, pending.limit);
    // A few hundred bytes on a fresh connection: the socket takes them at once, or never will.
    if (!reply || ::send(pending.fd, reply->data(), reply->size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                      static_cast<ssize_t>(reply->size())) {
      return false;
    }
    (void)::shutdown(pending.fd, SHUT_WR);
  }
  return true;
}

}  // namespace nimbat::py
