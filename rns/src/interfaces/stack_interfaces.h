#pragma once

#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "rns/interfaces/interface.h"
#include "rns/reticulum_config.h"

namespace RNS {

// Builds the enabled interfaces a config file lists (TCP client and server, UDP, Auto), with the
// settings every interface shares applied (mode, outgoing, bitrate, announce cap, access code).
// Types this stack does not implement are skipped with a warning. An interface that cannot be
// built (a port already taken, a bad value) throws std::runtime_error naming it, as the
// reference refuses to start then. `synchronous_start` false: client interfaces connect once
// attached, without holding up the caller (a program taking a shared instance's place).
std::vector<std::shared_ptr<Interface>> interfaces_from_config(const ReticulumConfig& config,
                                                               asio::io_context& context,
                                                               bool synchronous_start = true);

}  // namespace RNS
