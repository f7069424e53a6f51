#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "reticulum/stack_operations.h"

namespace meshlark {

// Keeps a server's destination findable while the network around it restarts: announces it on
// an interface CONNECT_SETTLE after that interface (re)connects (a node that lost its tables
// learns the path again from it), and on every interface each `interval` (0: never), so nodes
// that restarted further away hear of it too. An interface that keeps reconnecting gets at most
// one announce per RECONNECT_GAP.
class AnnounceSchedule {
 public:
  // A peer that has just connected may still be setting its end up: the reference's TCP client
  // reads before it has configured its interface, and drops the connection over a frame that
  // comes that early.
  static constexpr std::chrono::seconds CONNECT_SETTLE{2};
  static constexpr std::chrono::seconds RECONNECT_GAP{10};

  AnnounceSchedule(reticulum::Stack& stack, reticulum::Destination destination,
                   std::chrono::duration<double> interval);
  ~AnnounceSchedule();
  AnnounceSchedule(const AnnounceSchedule&) = delete;
  AnnounceSchedule& operator=(const AnnounceSchedule&) = delete;

 private:
  struct Shared;
  void run();

  std::shared_ptr<Shared> _shared;
  std::shared_ptr<void> _watch;
  std::thread _thread;
};

}  // namespace meshlark
