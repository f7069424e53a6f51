#pragma once

#include <asio/steady_timer.hpp>

namespace RNS::core {

class Stack;

// What a stack keeps across restarts, in its storage directory and the reference's formats:
// known destinations (every stack reads them; the one that holds no shared instance's place
// writes them) and, on a transport node, the tunnel table with the announces it names. Saved at
// shutdown, every PERSIST_INTERVAL, and when a local program leaves the shared instance (at most
// every GRACIOUS_PERSIST_INTERVAL), as the reference saves them. Core thread only.
class StackStorage {
 public:
  // as RNS/Reticulum.py and RNS/Transport.py
  static constexpr double PERSIST_INTERVAL = 60.0 * 60 * 12;
  static constexpr double GRACIOUS_PERSIST_INTERVAL = 60.0 * 5;
  static constexpr double CLEAN_INTERVAL = 60.0 * 5;

  explicit StackStorage(Stack& stack);

  // Reads what the stack's role keeps, and starts the periodic work.
  void start();
  // Reads the tunnels, for a stack that has just become a transport node holding the instance.
  void load_transport_tables();
  // Saves what the stack's role keeps, and stops the periodic work.
  void stop();
  // Writes what the stack's role keeps; nothing for a program attached to a shared instance,
  // whose instance keeps it.
  void save();
  // A local program disconnected from this shared instance.
  void local_program_left();

 private:
  void schedule();
  void clean_known_destinations();
  bool keeps_files() const;

  Stack& stack_;
  asio::steady_timer timer_;
  double last_saved_ = 0;
  bool stopped_ = false;
};

}  // namespace RNS::core
