#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v6.hpp>

#include "hash.h"
#include "rns/bytes.h"

namespace RNS {

// Identical datagrams taken within a short time count once: with several of this machine's
// devices on one link, a peer's packet arrives on each. As AutoInterface.py's mif_deque: the
// last LENGTH datagrams are remembered by hash with the time they came.
class DuplicateWindow {
 public:
  static constexpr std::size_t LENGTH = 48;
  static constexpr double TTL = 0.75;  // seconds

  // True when an identical datagram was taken less than TTL seconds before `now`; otherwise
  // remembers this one and returns false.
  bool seen(ByteView datagram, double now);

 private:
  struct Entry {
    Hash32 hash{};
    double time = 0;
  };
  std::array<Entry, LENGTH> entries_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

// The AutoInterface's discovery and peer bookkeeping, without sockets: devices taking part,
// peers by link-local address, multicast echoes, the timers' decisions. Every call takes the
// current time in seconds, so tests drive it with a manual clock. As RNS/Interfaces/AutoInterface.py.
class AutoPeering {
 public:
  // as RNS/Interfaces/AutoInterface.py
  static constexpr double PEERING_TIMEOUT = 22.0;
  static constexpr double ANNOUNCE_INTERVAL = 1.6;
  static constexpr double PEER_JOB_INTERVAL = 4.0;
  static constexpr double MCAST_ECHO_TIMEOUT = 6.5;
  static constexpr double REVERSE_PEERING_INTERVAL = ANNOUNCE_INTERVAL * 3.25;
  static constexpr std::size_t TOKEN_LENGTH = 32;

  static constexpr char SCOPE_LINK = '2';
  static constexpr char SCOPE_ADMIN = '4';
  static constexpr char SCOPE_SITE = '5';
  static constexpr char SCOPE_ORGANISATION = '8';
  static constexpr char SCOPE_GLOBAL = 'e';
  static constexpr char MULTICAST_PERMANENT_ADDRESS_TYPE = '0';
  static constexpr char MULTICAST_TEMPORARY_ADDRESS_TYPE = '1';

  using Address = asio::ip::address_v6::bytes_type;

  // The discovery group's multicast address: "ff" + type + scope + ":0:" and six groups made of
  // bytes 2..13 of SHA-256(group_id), each in lowercase hex of at least two digits (the
  // reference's formatting; the address parses the same either way).
  static std::string multicast_address(std::string_view group_id, char address_type, char scope);

  // What a device multicasts to be found: SHA-256(group_id || its link-local address as text).
  static Bytes discovery_token(std::string_view group_id, const asio::ip::address_v6& link_local);

  struct Peer {
    std::string device;    // the device of ours it was heard on, for the scope id
    double last_heard;     // token or data
    double last_outbound;  // last reverse peering token sent to it
  };

  // Reports of what a round of peer jobs found; the interface logs and sends accordingly.
  struct JobResults {
    std::vector<std::pair<Address, Peer>> timed_out;  // dropped from the peers
    // Peers due a unicast token, with the device to send it from; counted as sent.
    std::vector<std::pair<Address, std::string>> reverse_peering;
    std::vector<std::string> carrier_lost;       // devices whose echoes stopped
    std::vector<std::string> carrier_recovered;  // devices whose echoes came back
    std::vector<std::string> never_echoed;       // devices without any echo yet (reported once)
  };

  enum class Heard { INVALID_TOKEN, ECHO, NEW_PEER, KNOWN_PEER };

  explicit AutoPeering(std::string group_id);

  const std::string& group_id() const { return group_id_; }

  // A device of this machine takes part with this link-local address (again, if it changed).
  void adopt(const std::string& device, const asio::ip::address_v6& link_local, double now);
  // A device went away, and the peers heard on it with it.
  void forget(const std::string& device);
  // The token a device multicasts, or nothing for a device not adopted.
  std::optional<ByteView> token(const std::string& device) const;
  std::optional<asio::ip::address_v6> link_local(const std::string& device) const;

  // A discovery datagram from `source`, received on `device`. A valid token from one of our own
  // addresses is an echo of our multicast; from another address it makes or refreshes a peer.
  Heard discovery_received(ByteView datagram, const asio::ip::address_v6& source, const std::string& device,
                           double now);

  // Whether a data datagram is passed on: only from a known peer, and not again within the
  // duplicate window. A passed one refreshes its peer.
  bool data_received(ByteView datagram, const asio::ip::address_v6& source, double now);

  // The periodic work: time peers out, pick those due a reverse peering token, and follow each
  // device's multicast echoes.
  JobResults run_jobs(double now);

  const std::map<Address, Peer>& peers() const { return peers_; }

 private:
  struct Device {
    asio::ip::address_v6 link_local;
    Bytes token;
    double last_echo;
    bool echoed = false;
    std::optional<bool> timed_out;
    bool reported_silence = false;
  };

  std::string group_id_;
  std::map<std::string, Device, std::less<>> devices_;
  std::map<Address, Peer> peers_;
  DuplicateWindow duplicates_;
};

}  // namespace RNS
