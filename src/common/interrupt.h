// Stopping the work of one request from outside it.
//
// The long loops of the layers below the server (reading rows, applying the fields of an update,
// preparing the entries of a filter, feeding documents through a pipeline) ask `interrupted()`
// between documents and between fields. While the code that serves a request has an Interrupt
// installed on the thread, that asks it whether the work must stop (its client went, it was
// killed, its time ran out); the loop then ends its work with an error of its own layer whose text
// is INTERRUPTED_TEXT, and the error travels up as any other. Which of the reasons it was is the
// installer's to know and tell its client. Without an Interrupt (every thread by default) the
// question costs one thread-local read and the answer is always no.
#pragma once

#include <string_view>

namespace nimbat {

inline constexpr std::string_view INTERRUPTED_TEXT = "operation was interrupted";

class Interrupt {
 public:
  virtual ~Interrupt() = default;
  // Whether the work must stop. Called very often: cheap, and once true it stays true.
  virtual bool stop_requested() = 0;
};

// Installs `interrupt` for the calling thread while the scope lives (scopes nest; the outer one
// comes back at the end).
class InterruptScope {
 public:
  explicit InterruptScope(Interrupt* interrupt);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  Interrupt* outer_;
};

// Whether the work running on this thread must stop.
bool interrupted();

}  // namespace nimbat
