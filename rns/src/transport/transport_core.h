#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "rns/identity.h"
#include "rns/interfaces/interface.h"
#include "rns/packet.h"
#include "transport/tables.h"
#include "transport/tunnel_table.h"

namespace RNS {
class LinkState;
struct DestinationState;
namespace core {
class Stack;
}
}  // namespace RNS

namespace RNS::transport {

struct TransportSettings {
  bool transport_enabled = false;
  bool use_implicit_proof = true;
};

// Called for every validated announce whose destination matches the handler's aspect filter.
struct AnnounceHandler {
  std::optional<std::string> aspect_filter;  // full name without identity, e.g. "HTTP.80"
  bool receive_path_responses = false;
  std::function<void(const Bytes& destination_hash, const Identity& identity,
                     const std::optional<Bytes>& app_data)>
      callback;
};

// The routing core of one stack: interfaces, the duplicate filter, announces, the path table,
// path requests, and the tables that carry other nodes' traffic. It mirrors RNS/Transport.py but
// is an object per stack and runs only on the stack's core thread.
class TransportCore final : public InterfaceOwner {
 public:
  // as RNS/Transport.py
  static constexpr std::uint8_t PATHFINDER_M = 128;
  static constexpr int PATHFINDER_R = 1;
  static constexpr double PATHFINDER_G = 5.0;
  static constexpr double PATHFINDER_RW = 0.5;
  static constexpr double PATHFINDER_E = 60.0 * 60 * 24 * 7;
  static constexpr double AP_PATH_TIME = 60.0 * 60 * 24;
  static constexpr double ROAMING_PATH_TIME = 60.0 * 60 * 6;
  static constexpr int LOCAL_REBROADCASTS_MAX = 2;
  static constexpr double PATH_REQUEST_TIMEOUT = 15.0;
  static constexpr double PATH_REQUEST_GRACE = 0.4;
  static constexpr double PATH_REQUEST_RG = 1.5;
  static constexpr double PATH_REQUEST_MI = 20.0;
  static constexpr double PATH_REQUEST_GATE_TIMEOUT = 120.0;
  // A shared instance forwards local programs' requests for one destination at most this often.
  static constexpr double LOCAL_PATH_REQUEST_GAP = 1.0;
  static constexpr double REVERSE_TIMEOUT = 8.0 * 60;
  static constexpr double DESTINATION_TIMEOUT = 60.0 * 60 * 24 * 7;
  static constexpr double LINK_TIMEOUT = 720.0 * 1.25;
  static constexpr std::size_t MAX_RANDOM_BLOBS = 64;
  static constexpr std::size_t MAX_PR_TAGS = 32'000;
  static constexpr double JOB_INTERVAL = 0.25;
  static constexpr double ANNOUNCES_CHECK_INTERVAL = 1.0;
  static constexpr double TABLES_CULL_INTERVAL = 5.0;
  // How often announces no path names any more are let go.
  static constexpr double CACHE_CLEAN_INTERVAL = 5.0 * 60;
  static constexpr double LOCAL_CLIENT_ANNOUNCE_DELAY = 0.25;
  static constexpr double DEFAULT_PER_HOP_TIMEOUT = 6.0;

  TransportCore(core::Stack& stack, Identity identity, TransportSettings settings);
  ~TransportCore() override;

  void start();
  // A program attached to a shared instance takes the instance's place: it runs under the
  // instance's transport identity and settings from now on. Its tables were cleared when the
  // instance went away.
  void assume_instance_role(Identity identity, TransportSettings settings);
  // Tears links down, detaches every interface and stops the job timer.
  void stop();

  const Identity& identity() const { return identity_; }
  const Hash16& identity_hash() const { return identity_hash_; }
  bool transport_enabled() const { return settings_.transport_enabled; }
  bool is_connected_to_shared_instance() const { return shared_instance_interface_ != nullptr; }
  double now() const;

  // Interfaces. add_interface takes ownership and attaches the interface.
  void add_interface(std::shared_ptr<Interface> interface) override;
  void remove_interface(Interface& interface) override;
  std::vector<std::shared_ptr<Interface>> interfaces() const { return interfaces_; }
  bool has_interface(const Interface* interface) const;
  Interface* shared_instance_interface() const { return shared_instance_interface_; }

  // Everything that arrives from an interface starts here.
  void inbound(ByteView raw, Interface& from) override;
  // An interface (re)connected: it announces a tunnel when it wants one, and the watchers hear
  // of it.
  void interface_connected(Interface& interface) override;
  // Called on the core thread for every interface that connects; one watcher (the stack's).
  void set_connection_watcher(std::function<void(Interface&)> watcher) { on_interface_connected_ = std::move(watcher); }

  // Sends a packet built by this stack; returns whether it went out on some interface.
  // attached: send only there (path responses, link traffic).
  bool outbound(const Packet& packet, Interface* attached = nullptr);
  // The same for packed bytes whose hash is known (link packets sealed in place).
  bool outbound(ByteView raw, const Hash32& packet_hash, Interface* attached = nullptr);
  void transmit(Interface& interface, ByteView raw);

  // Destinations registered IN on this stack.
  void register_destination(const std::shared_ptr<DestinationState>& destination);
  // Drops the registry entry of a destination whose last handle is gone (unless a new destination
  // has taken the hash meanwhile).
  void forget_destination(const Hash16& hash);
  std::shared_ptr<DestinationState> find_destination(const Hash16& hash) const;
  // Builds and sends the announce of a local destination.
  void announce(DestinationState& destination, const std::optional<Bytes>& app_data,
                bool path_response = false, Interface* attached = nullptr);

  void register_announce_handler(std::shared_ptr<AnnounceHandler> handler);
  void deregister_announce_handler(const std::shared_ptr<AnnounceHandler>& handler);

  // Paths.
  bool has_path(const Hash16& destination) const;
  std::uint8_t hops_to(const Hash16& destination) const;
  std::optional<Hash16> next_hop(const Hash16& destination) const;
  Interface* next_hop_interface(const Hash16& destination) const;
  std::optional<std::size_t> next_hop_interface_hw_mtu(const Hash16& destination) const;
  double first_hop_timeout(const Hash16& destination) const;
  // See Transport::path_request_round_trip.
  double path_request_round_trip() const;
  bool expire_path(const Hash16& destination);
  void request_path(const Hash16& destination, Interface* on_interface = nullptr,
                    std::optional<Bytes> tag = std::nullopt);
  // Blocks a non-core thread until a path is known or the time-out passes.
  bool wait_for_path(const Hash16& destination, double timeout_seconds);

  // Links ending on this stack.
  void register_link(const std::shared_ptr<LinkState>& link);
  // A link we opened was never answered: the path may have gone stale, so look again
  // (as RNS/Transport.py, Transport.jobs, pending links).
  void link_request_failed(const Hash16& destination);
  void forget_link(const Hash16& link_id);
  std::shared_ptr<LinkState> find_link(const Hash16& link_id) const;
  std::size_t link_count() const { return links_.size(); }

  // The shared instance went away: links die with it and everything learned through it is void.
  void shared_connection_disappeared();
  // Reconnected to a shared instance: make our destinations known to it again.
  void shared_connection_reappeared();

  // Storage (a transport node that holds no shared instance's place keeps its tunnels across
  // restarts): writes storage/tunnels and the announces its paths name; reads them back.
  void save_tunnels();
  void load_tunnels();
  const TunnelTable& tunnels() const { return tunnels_; }

  // Counters for tests, tools and benchmarks.
  std::size_t path_count() const { return path_table_.size(); }
  // What status queries read (the shared instance's control socket): the path table and the
  // number of links this node carries for others.
  const HashMap16<PathEntry>& path_table() const { return path_table_; }
  std::size_t link_table_size() const { return link_table_.size(); }

 private:
  // Inbound stages, in the reference's order.
  bool packet_filter(const Packet& packet, const Hash32& hash) const;
  void forward_in_transport(const Packet& packet, Interface& from, bool to_local_client,
                            bool& link_request_handled);
  void forward_on_link_table(const Packet& packet, Interface& from);
  bool inbound_link_traffic(ByteView raw, Interface& from);
  Interface* link_table_next_interface(const LinkTableEntry& entry, const Interface& from, std::uint8_t hops) const;
  std::uint8_t hops_on_arrival(std::uint8_t hops, const Interface& from) const;
  // Contexts whose packets the duplicate filter always lets through (as the reference's).
  static bool never_filtered(std::uint8_t context);
  void handle_announce(Packet& packet, Interface& from);
  void handle_link_request(Packet& packet, Interface& from);
  void handle_data(const Packet& packet, Interface& from);
  void handle_proof(const Packet& packet, Interface& from, bool from_local_client,
                    bool for_local_client_link, bool proof_for_local_client);
  void handle_path_request(ByteView data, Interface& from);
  // Tunnels (transport_tunnels.cpp).
  void synthesize_tunnel(Interface& interface);
  void handle_tunnel_synthesis(ByteView data, Interface& from);
  void record_tunnel_path(const Interface& interface, const Hash16& destination, const PathEntry& entry);
  void cull_tunnels(double current);
  void release_unused_announces();
  bool load_cached_announce(const Hash32& packet_hash);
  bool clamp_link_request_mtu(Bytes& forwarded, const Packet& request, const Interface* previous_hop,
                              const Interface& next_hop) const;
  bool announce_allowed_on(const Interface& interface, const Hash16& destination) const;
  double extra_link_proof_timeout(const Interface* interface) const;
  bool is_control_destination(const Hash16& hash) const;
  void remember_packet_hash(const Hash32& hash);
  void answer_path_request(const Hash16& destination, bool from_local_client, Interface& from,
                           const std::optional<Hash16>& requestor, const Bytes& tag);

  // Announce machinery.
  void notify_announce_handlers(const Packet& announce, const Identity& identity,
                                const std::optional<Bytes>& app_data);
  void process_announce_table();

  // Periodic work.
  void schedule_jobs();
  void jobs();
  void cull_tables();
  void notify_path_waiters();

  bool is_local_client(const Interface* interface) const;
  bool for_local_client(const Packet& packet) const;

  core::Stack& stack_;
  Identity identity_;
  Hash16 identity_hash_;
  TransportSettings settings_;
  asio::steady_timer job_timer_;
  bool stopped_ = false;

  std::vector<std::shared_ptr<Interface>> interfaces_;
  std::vector<Interface*> local_client_interfaces_;
  Interface* shared_instance_interface_ = nullptr;

  HashMap16<std::weak_ptr<DestinationState>> destinations_;
  std::vector<std::shared_ptr<AnnounceHandler>> announce_handlers_;

  PacketHashlist packet_hashlist_;
  HashMap16<PathEntry> path_table_;
  HashMap16<AnnounceEntry> announce_table_;
  HashMap16<AnnounceEntry> held_announces_;
  HashMap32<Bytes> announce_cache_;  // raw announces (hops as received), for path responses
  HashMap16<ReverseEntry> reverse_table_;
  HashMap16<LinkTableEntry> link_table_;
  HashMap16<double> path_requests_;  // when we last asked for each destination
  HashMap16<DiscoveryRequest> discovery_path_requests_;
  HashMap16<Interface*> pending_local_path_requests_;
  std::vector<Bytes> discovery_pr_tags_;
  std::unordered_set<std::string> discovery_pr_tag_set_;

  HashMap16<std::shared_ptr<LinkState>> links_;
  TunnelTable tunnels_;
  std::function<void(Interface&)> on_interface_connected_;
  Bytes relay_buffer_;  // a carried packet whose hop count changes, rewritten (reused)

  double announces_last_checked_ = 0;
  double tables_last_culled_ = 0;
  double cache_last_cleaned_ = 0;

  // await_path support: waiters on other threads sleep until a path appears.
  std::mutex path_waiters_mutex_;
  std::condition_variable path_waiters_;
  std::uint64_t path_generation_ = 0;
};

}  // namespace RNS::transport
