/*
 * Sets up a shared instance with a TCP server and a neighbour that dials it, writing both config
 * directories in the constructor. The test starts the instance itself; start_neighbour then
 * launches the neighbour and polls meshlark-status until the instance reports the neighbour's
 * path.
 */
#include "support/instance_with_neighbour.h"

#include <thread>

#include "support/peer_configs.h"

namespace testing_support {

InstanceWithNeighbour::InstanceWithNeighbour()
    : port(free_tcp_port()), instance_name(unique_instance_name("status")) {
  write_shared_instance_config(instance_dir, {instance_name, true, true, port});
  write_tcp_client_config(neighbour_dir, port);
}

Finished InstanceWithNeighbour::status(std::vector<std::string> arguments) const {
  arguments.insert(arguments.end(), {"--config", instance_dir.str()});
  return run_to_end(MESHLARK_STATUS_PATH, arguments, {}, std::chrono::seconds(30));
}

bool InstanceWithNeighbour::start_neighbour(std::chrono::seconds limit) {
  neighbour = std::make_unique<ChildProcess>(RNS_PEER_PATH,
                                             std::vector<std::string>{"serve", "--config", neighbour_dir.str()});
  // Without a "destination " line within 20 seconds this stays empty, and the neighbour counts as
  // not started.
  neighbour_destination = neighbour->wait_for_line("destination ", std::chrono::seconds(20)).value_or("");
  if (neighbour_destination.empty()) {
    failure = "the neighbour did not start: " + neighbour->errors();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Finished paths;
  while (std::chrono::steady_clock::now() < deadline) {
    paths = status({"-p"});
    if (paths.out.find(neighbour_destination) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // `paths` holds the last status run, so the message shows what the instance last reported.
  failure = "the instance never reported the neighbour's path: " + paths.out + paths.err;
  return false;
}

}  // namespace testing_support
