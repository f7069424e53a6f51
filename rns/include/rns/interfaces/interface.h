#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rns/bytes.h"

namespace RNS {

class Interface;
class Ifac;

// What an interface reports to: the stack's transport. Every call happens on the core thread.
class InterfaceOwner {
 public:
  virtual ~InterfaceOwner() = default;
  // One whole packet as it arrived (framing removed).
  virtual void inbound(ByteView raw, Interface& from) = 0;
  // A listening interface accepted a connection and made a new interface for it.
  virtual void add_interface(std::shared_ptr<Interface> spawned) = 0;
  // A spawned interface went away for good.
  virtual void remove_interface(Interface& gone) = 0;
  // The interface's connection came up: first made, made again, or accepted.
  virtual void interface_connected(Interface&) {}
};

// Base of every interface (TCP, local shared-instance socket, UDP, in-memory test links).
// An interface only moves frames: it never parses packets. It lives on the stack's core thread.
class Interface : public std::enable_shared_from_this<Interface> {
 public:
  enum Mode : std::uint8_t {
    MODE_FULL = 0x01,
    MODE_POINT_TO_POINT = 0x02,
    MODE_ACCESS_POINT = 0x03,
    MODE_ROAMING = 0x04,
    MODE_BOUNDARY = 0x05,
    MODE_GATEWAY = 0x06,
    MODE_INTERNAL = 0x07,
  };

  // How the transport must treat the interface where local programs share one stack.
  enum class Role : std::uint8_t {
    NETWORK,            // an ordinary interface
    LOCAL_SERVER,       // the shared instance's listener
    LOCAL_CLIENT,       // the shared instance's end of one local program's connection
    SHARED_INSTANCE,    // a local program's connection to the shared instance
  };

  static constexpr std::uint64_t DEFAULT_BITRATE = 62500;
  // Access code length of the TCP, UDP and Auto interfaces (serial and radio types use 8).
  static constexpr std::size_t DEFAULT_IFAC_SIZE = 16;

  explicit Interface(std::string name) : name(std::move(name)) {}
  virtual ~Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // The display form the reference prints, e.g. "TCPInterface[Name/127.0.0.1:4242]".
  virtual std::string to_string() const = 0;
  // The reference's class name for this kind of interface, e.g. "TCPServerInterface", as status
  // tools show it.
  virtual std::string type_name() const { return "Interface"; }

  // Called on the core thread once the owner has taken the interface in.
  void attach(InterfaceOwner& owner);
  // Closes sockets and stops every delivery; idempotent.
  void detach();

  // Frames and sends one packet; on the core thread. Drops (and counts) when offline.
  virtual void process_outgoing(ByteView raw) = 0;

  // Seconds a starting stack gives the interface, once attached, before its constructor returns,
  // so that the first packets a program sends find the peers it discovers.
  virtual double startup_wait() const { return 0; }

  // Whether the interface announces a tunnel each time it connects, so the node at its other end
  // can restore the paths it learned through it before either restarted (the reference gives
  // tunnels to its TCP client interfaces that frame with HDLC).
  virtual bool wants_tunnel() const { return false; }

  // The reference's bitrate-based hardware MTU table.
  void optimise_mtu();

  // The longest frame the interface accepts: its hardware MTU (the base MTU when it has none)
  // plus the length of its access code.
  std::size_t max_frame_length() const;

  std::string name;
  bool IN = true;
  bool OUT = true;
  Mode mode = MODE_FULL;
  std::uint64_t bitrate = DEFAULT_BITRATE;
  std::optional<std::size_t> HW_MTU;
  bool AUTOCONFIGURE_MTU = false;
  bool FIXED_MTU = false;
  bool online = false;
  bool detached = false;
  Role role = Role::NETWORK;
  std::weak_ptr<Interface> parent_interface;
  double announce_cap = 0.02;  // share of the bitrate that rebroadcast announces may use
  // Interface access code: makes the interface part of a closed virtual network. Set before the
  // interface is added; absent on an open interface. The transport applies and checks it.
  std::shared_ptr<const Ifac> ifac;
  std::uint64_t dropped = 0;

  // Bytes received and sent, counted as the reference counts them (frames as they arrive, and as
  // they leave with any framing). A listener's counts include those of the connections it
  // spawned. Readable from any thread.
  std::uint64_t rxb() const { return traffic_->rxb.load(std::memory_order_relaxed); }
  std::uint64_t txb() const { return traffic_->txb.load(std::memory_order_relaxed); }

 protected:
  virtual void on_attached() {}
  virtual void on_detached() {}

  // Hands one received packet to the owner.
  void process_incoming(ByteView raw);
  // Whether a received datagram of this length can hold a packet: more than HEADER_MINSIZE (19)
  // bytes and at most max_frame_length(). One that cannot is counted as dropped.
  bool datagram_fits(std::size_t length);
  void spawned(std::shared_ptr<Interface> child);
  void gone();
  // Tells the owner the connection came up.
  void connected();
  // Adds to the byte counters (and the parent's).
  void count_sent(std::size_t bytes);

 private:
  struct Traffic {
    std::atomic<std::uint64_t> rxb{0};
    std::atomic<std::uint64_t> txb{0};
  };
  void count_received(std::size_t bytes);

  InterfaceOwner* owner_ = nullptr;
  std::shared_ptr<Traffic> traffic_ = std::make_shared<Traffic>();
  // The listener's counters, shared so a connection never outlives what it adds to.
  std::shared_ptr<Traffic> parent_traffic_;
};

}  // namespace RNS
