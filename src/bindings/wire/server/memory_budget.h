// WireMemoryBudget: one bound, for the server as a whole, on the memory its clients make it hold.
//
// Per connection the server already caps what a client can make it keep (a message of at most
// MAX_MESSAGE_SIZE, unread replies of at most 64 MiB, 1 MiB before login); a thousand connections
// each at their cap would still take tens of gigabytes. So every byte a connection holds for its
// client beyond its fixed read buffer is also counted here, against one budget for all:
//   - in flight: the part of a long message collected so far (its read buffer's growth), and a
//     message being handled at twice its size (its bytes, and the command made of them),
//     decompressed: a compressed one counts before the buffer it is inflated into is made;
//   - unread: the replies waiting in its queue because its client does not take them.
// The budget is the server parameter `wireMemoryBudgetMB` (1024 by default, limits.h), read at
// each reservation, so setParameter changes it for the next one.
//
// A reservation that does not fit first closes the connections holding unread replies, the one
// whose client stopped taking them longest ago first (a client that does not read is the one
// holding memory nobody uses); when that is not enough the connection asking is refused, and the
// caller closes it. Closing another thread's connection is done by shutting its socket down: its
// thread wakes, finds the stream over and ends; the bytes of its replies stop counting at once.
//
// Accounts register for their connection's life and leave before its socket is closed, so the
// socket the budget shuts down is always the connection's own. Everything is guarded by one mutex,
// taken only when a connection's holding changes (long messages, replies left unsent): a client
// that reads its replies and sends ordinary requests never touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace nimbat::py {

class ParameterNumbers;

class WireMemoryBudget {
 public:
  // `parameters` gives wireMemoryBudgetMB (null: the default always).
  explicit WireMemoryBudget(std::shared_ptr<const ParameterNumbers> parameters)
      : parameters_(std::move(parameters)) {}
  WireMemoryBudget(const WireMemoryBudget&) = delete;
  WireMemoryBudget& operator=(const WireMemoryBudget&) = delete;

  // One connection's share of the budget, for the connection's life.
  class Account {
   public:
    // `fd` is the connection's socket, which the budget shuts down to close the connection.
    Account(WireMemoryBudget& budget, int fd) : budget_(budget), fd_(fd) {}
    ~Account();  // gives back all it holds; before the socket is closed
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Counts `bytes` more in flight; false (nothing counted) when they do not fit even after
    // closing every connection with unread replies that came before.
    bool reserve(size_t bytes);
    void release(size_t bytes);
    // The bytes of replies the client has not taken now; false when the connection must close (the
    // budget closed it, or the growth does not fit).
    bool hold_unread(size_t bytes);

   private:
    friend class WireMemoryBudget;
    WireMemoryBudget& budget_;
    int fd_;
    // Guarded by budget_.mutex_; the first two are changed only by the connection's own thread.
    size_t in_flight_ = 0;
    size_t unread_ = 0;
    bool closed_ = false;  // closed by the budget: nothing more is counted
    bool listed_ = false;  // in the list of connections with unread replies
    Account* older_ = nullptr;
    Account* newer_ = nullptr;
  };

  // The bytes counted now, and the budget now (for serverStatus and tests).
  size_t used() const;
  size_t limit() const;

 private:
  size_t limit_locked() const;
  // Makes room for `bytes` more, closing connections with unread replies oldest first; false when
  // it cannot, or when `asking` itself is the oldest in the way.
  bool make_room(size_t bytes, const Account& asking);
  void close_account(Account& account);
  void unlist(Account& account);

  std::shared_ptr<const ParameterNumbers> parameters_;
  mutable std::mutex mutex_;
  size_t used_ = 0;            // guarded by mutex_
  Account* oldest_ = nullptr;  // guarded by mutex_: the connections with unread replies, oldest
  Account* newest_ = nullptr;  // first (since their queue last was empty)
};

}  // namespace nimbat::py
