#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "meshlark/reticulum/reticulum.h"

namespace meshlark {

// Keeps a server's destination findable while the network around it restarts: announces it on
// an interface as soon as that interface (re)connects (a node that lost its tables learns the
// path again from it), and on every interface each `interval` (0: never), so nodes that
// restarted further away hear of it too. An interface that keeps reconnecting gets at most one
// announce per RECONNECT_GAP.
class AnnounceSchedule {
 public:
  static constexpr std::chrono::seconds RECONNECT_GAP{10};

  AnnounceSchedule(reticulum::Stack& stack, reticulum::Destination destination,
                   std::chrono::duration<double> interval);
  ~AnnounceSchedule();
  AnnounceSchedule(const AnnounceSchedule&) = delete;
  AnnounceSchedule& operator=(const AnnounceSchedule&) = delete;

 private:
  struct Shared;
  void run_periodic(std::chrono::duration<double> interval);

  std::shared_ptr<Shared> _shared;
  std::shared_ptr<void> _watch;
  std::thread _periodic;
};

}  // namespace meshlark
