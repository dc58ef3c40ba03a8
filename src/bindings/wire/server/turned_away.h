// Connections past the limit (max_connections, or what the descriptors allow) are answered
// before they are closed, so that a client learns why instead of seeing a bare end of stream.
//
// The wire protocol has no message a server sends unasked: a driver matches every reply to its
// request by responseTo and treats anything else as a broken connection. So the connection's first
// request is waited for (a driver sends its handshake at once) and answered with an error reply in
// that request's own format: OP_REPLY for an OP_QUERY, OP_MSG for anything else, responseTo its
// requestID. Drivers show the reply's errmsg to the application (PyMongo raises OperationFailure
// from the handshake, or names it in its server selection error). Then the server closes its side
// and reads what the client still sends until it closes too, so that the client's unread request
// bytes never turn the close into a reset that could discard the answer.
//
// All of it runs on the accept thread, between accepts, and never blocks: the sockets are
// non-blocking and the thread's poll watches them. Only the 16-byte header of the request is kept.
// A connection gets ANSWER_WAIT to send its request and DRAIN_WAIT to close after the answer; at
// most MAX_PENDING are served at once, and a connection beyond them, or any connection of a TLS
// server (answering would take a TLS handshake), is closed at once without a word.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbat::py {

class TurnedAway {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto ANSWER_WAIT = std::chrono::seconds(5);
  static constexpr auto DRAIN_WAIT = std::chrono::seconds(1);
  static constexpr size_t MAX_PENDING = 16;

  TurnedAway() = default;
  ~TurnedAway();  // closes whatever is pending
  TurnedAway(const TurnedAway&) = delete;
  TurnedAway& operator=(const TurnedAway&) = delete;

  // Takes over the accepted socket `fd`, to answer it with an error reply whose errmsg says the
  // server serves at most `limit` connections at once.
  void add(int fd, uint64_t limit);
  // Appends what to poll for each pending connection to `fds`; gives the milliseconds until the
  // nearest deadline (-1: nothing pending).
  int watch(std::vector<pollfd>& fds);
  // Goes on with each pending connection after a poll: `ready` are the entries watch() appended,
  // in its order. Closes those finished or past their deadline.
  void progress(const pollfd* ready, size_t count);

 private:
  struct Pending {
    int fd;
    Clock::time_point deadline;
    uint64_t limit;
    uint8_t header[16];
    size_t got = 0;         // header bytes read
    bool answered = false;  // the reply is sent and the server's side shut
  };
  // Reads what the client sent; false when the connection is finished with.
  bool step(Pending& pending);

  std::vector<Pending> pending_;
};

}  // namespace nimbat::py
