// Signal notification: turns SIGINT, SIGTERM (or other signals) into values
// on a queue with room for exactly one signal number, instead of their
// default action.
//
// The handlers only write to a self-pipe; a signal that arrives while the
// queue's one place is taken is dropped. The registration lasts for the rest
// of the process: once a signal has been registered it never again ends the
// process by its default action, even when nobody receives any more.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.hpp"

namespace vup::os {

class SignalStream {
 public:
  // Registers `signals` with the process-wide self-pipe and returns a fresh
  // stream: signals that arrived before this call are not on it.
  static Result<std::shared_ptr<SignalStream>> Notify(std::initializer_list<int> signals);

  // Waits for the next signal; nullopt when `stop` is requested first.
  std::optional<int> Receive(std::stop_token stop);

 private:
  SignalStream() = default;
};

}  // namespace vup::os
