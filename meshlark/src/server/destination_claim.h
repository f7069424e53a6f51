#pragma once

#include <string>

#include "meshlark/io/bytes.h"
#include "meshlark/reticulum/reticulum.h"

namespace meshlark {

// A server's hold on its destination among the programs of this machine that use one Reticulum
// configuration (and so one shared instance): two servers with one identity file and port would
// publish one destination hash, and links would reach either at random. The hold is an abstract
// local socket name, so it ends with the object or with the process, however that ends; nothing
// is left on disk.
class DestinationClaim {
 public:
  // RuntimeError naming the destination, what it is, and what to change when another server of
  // this machine holds it. `what` describes it for that message ("HTTP.80 of the identity FILE").
  DestinationClaim(reticulum::Stack& stack, const Bytes& destination_hash, const std::string& what);
  ~DestinationClaim();
  DestinationClaim(const DestinationClaim&) = delete;
  DestinationClaim& operator=(const DestinationClaim&) = delete;

  [[nodiscard]] const Bytes& destination_hash() const noexcept { return _destination_hash; }

 private:
  Bytes _destination_hash;
  int _socket = -1;
};

}  // namespace meshlark
