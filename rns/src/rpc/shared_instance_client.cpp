/*
 * Wraps InstanceControl for a program attached to a shared instance. Failed RPCs fall back to a
 * default or are ignored, and the atomic flag ensures only the first failure is logged, even
 * across threads.
 */
#include "rpc/shared_instance_client.h"

#include "rns/log.h"
#include "rns/reticulum.h"

namespace RNS::rpc {

SharedInstanceClient::SharedInstanceClient(RpcEndpoint endpoint) : control_(std::move(endpoint), TIMEOUT) {}

double SharedInstanceClient::first_hop_timeout(ByteView destination_hash) const {
  try {
    return control_.get_first_hop_timeout(destination_hash);
  } catch (const RpcError& error) {
    failed("getting first hop timeout", error);
    return Reticulum::DEFAULT_PER_HOP_TIMEOUT;
  }
}

void SharedInstanceClient::used_destination_data(ByteView destination_hash) const {
  try {
    control_.call(MsgpackValue::Map{{"destination_data", "used"}, {"destination_hash", destination_hash}});
  } catch (const RpcError& error) {
    failed("setting destination data use", error);
  }
}

bool SharedInstanceClient::held_by_program() const {
  try {
    const MsgpackValue answer = control_.call(MsgpackValue::Map{{"get", INSTANCE_HOLDER}});
    // A reference instance or node answers with something other than the string HELD_BY_PROGRAM,
    // or fails. Both cases read as false, and neither is logged.
    return answer.type() == MsgpackValue::Type::Str && answer.as_str() == HELD_BY_PROGRAM;
  } catch (const RpcError&) {
    return false;
  }
}

void SharedInstanceClient::failed(const std::string& while_doing, const RpcError& error) const {
  // exchange returns the previous value, so exactly one caller ever sees false and logs.
  if (failure_logged_.exchange(true)) return;
  log("Shared instance RPC failed while " + while_doing + ": " + error.what() +
          " (further failures are not logged)",
      LOG_ERROR);
}

}  // namespace RNS::rpc
