#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace testing_support {

// Writes a config file into dir for a standalone stack (no shared instance) with one TCP
// interface: a server listening on 127.0.0.1:port, or a client connecting to it. A `bitrate`
// makes the interface a radio's, for a link made slow on the way: that bitrate, and the base MTU
// fixed as a radio's hardware MTU is (the reference's TCP interfaces fail without one at rates
// of 62.5 kbit/s and below).
void write_tcp_server_config(const TempDir& dir, int port, int loglevel = 2,
                             std::optional<std::uint64_t> bitrate = std::nullopt);
void write_tcp_client_config(const TempDir& dir, int port, int loglevel = 2,
                             std::optional<std::uint64_t> bitrate = std::nullopt);

// A config for a shared instance of that name (unique per test, so tests never meet each other's
// instance), with transport and probe answering as asked and a TCP server when given a port.
struct SharedInstanceSettings {
  std::string instance_name;
  bool transport = false;
  bool respond_to_probes = false;
  std::optional<int> tcp_server_port;
  int loglevel = 2;
};
void write_shared_instance_config(const TempDir& dir, const SharedInstanceSettings& settings);
// A shared-instance name no other test or program uses.
std::string unique_instance_name(const std::string& purpose);

// Whether a shared instance of that name listens on its abstract socket ("\0rns/<name>").
bool shared_instance_listening(const std::string& instance_name);
// Waits up to `limit` for it to listen.
bool wait_for_shared_instance(const std::string& instance_name, std::chrono::milliseconds limit);

}  // namespace testing_support
