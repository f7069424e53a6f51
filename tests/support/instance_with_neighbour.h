#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace testing_support {

// The config directory of a transport-enabled shared instance (answering probes) with a TCP
// server on a free port, and a neighbour behind that server: an rns-peer serving a destination.
// The test starts the instance itself (our meshlark-server, the reference's rnsd, ...).
struct InstanceWithNeighbour {
  InstanceWithNeighbour();

  // meshlark-status on the instance's directory, run to its end.
  Finished status(std::vector<std::string> arguments) const;
  // Starts the neighbour and waits until the instance reports the path to its destination.
  // False (with what went wrong in `failure`) when it does not come.
  bool start_neighbour(std::chrono::seconds limit = std::chrono::seconds(30));

  TempDir home;
  TempDir instance_dir;
  TempDir neighbour_dir;
  int port = 0;
  std::string instance_name;
  std::unique_ptr<ChildProcess> neighbour;
  std::string neighbour_destination;
  std::string failure;
};

}  // namespace testing_support
