#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "rns/bytes.h"
#include "rns/msgpack.h"
#include "rpc/traffic_meter.h"

namespace RNS::core {
class Stack;
}

namespace RNS::rpc {

// What a shared instance tells its local programs over the control socket, in the shapes and
// with the field names of the reference (RNS/Reticulum.py, Reticulum.rpc_loop and the get_*,
// drop_* and blackhole calls it serves). Lives on the stack's core thread and reads the stack's
// state directly.
class InstanceAnswers {
 public:
  explicit InstanceAnswers(core::Stack& stack);

  // The answers to one call, in the order the reference sends them (a call asks one thing, so
  // normally one). Empty when the call asks nothing this instance answers: the reference then
  // closes the connection without a word. Throws std::invalid_argument or MsgpackError for a
  // call missing what it must carry; the reference answers nothing then either.
  std::vector<MsgpackValue> answer(const MsgpackValue& call);

  MsgpackValue interface_stats() const;
  MsgpackValue path_table(std::optional<std::int64_t> max_hops) const;
  MsgpackValue rate_table() const;

  // Reads the interfaces' byte counters; the owner calls it about once a second.
  void sample_traffic();

 private:
  std::optional<MsgpackValue> answer_get(const MsgpackValue& call) const;
  std::optional<MsgpackValue> answer_drop(const MsgpackValue& call);
  MsgpackValue blackhole(const MsgpackValue& call);
  MsgpackValue unblackhole(const MsgpackValue& call);
  std::optional<MsgpackValue> destination_data(const MsgpackValue& call);
  std::optional<MsgpackValue> identity_data(const MsgpackValue& call);
  bool is_blackholed(const MsgpackValue& identity_hash) const;

  core::Stack& stack_;
  TrafficMeter meter_;
  double started_at_;  // wall clock
  // Identities blackholed by local programs (rnpath -B), kept as the reference reports them:
  // identity hash -> {"source", "until", "reason"}. Held in memory; this stack does not act on
  // them.
  MsgpackValue::Map blackholed_;
};

}  // namespace RNS::rpc
