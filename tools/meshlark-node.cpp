// meshlark-node: our Reticulum stack run as the machine's node and nothing else, as rnsd runs
// the reference's: it holds the shared instance for the machine's programs and, when its config
// says so, carries other nodes' traffic. Runs until SIGINT or SIGTERM, then saves its tables.
#include <csignal>
#include <optional>
#include <string>

#include <pthread.h>

#include "meshlark/log_lines.h"
#include "rns/log.h"
#include "rns/reticulum.h"
#include "tool_main.h"

namespace {

struct Arguments {
  std::optional<std::string> config;
  int verbose = 0;
  int quiet = 0;
};

// The stack's threads inherit the signal mask of the thread that starts it: blocked everywhere,
// the interrupts wait for sigwait here.
sigset_t interrupts() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

int run(const Arguments& arguments) {
  const sigset_t signals = interrupts();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  RNS::Reticulum::Options options;
  options.configdir = meshlark::tools::config_directory(arguments.config);
  options.verbosity = arguments.verbose - arguments.quiet;
  options.node = true;
  RNS::Reticulum node(options);
  const std::string version = std::string(meshlark::version);
  if (node.is_connected_to_shared_instance()) {
    RNS::log("Started meshlark-node " + version +
                 " attached to another shared instance; it takes the instance over when that one stops",
             RNS::LOG_WARNING);
  } else {
    RNS::log("Started meshlark-node " + version, RNS::LOG_NOTICE);
  }
  int received = 0;
  sigwait(&signals, &received);
  RNS::log(std::string("Stopping meshlark-node on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"), RNS::LOG_NOTICE);
  return 0;  // the stack saves its tables as it stops
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The Reticulum node of this machine: shares one stack with its programs", "meshlark-node"};
  Arguments arguments;
  meshlark::tools::add_config_option(app, arguments.config);
  app.add_flag("-v,--verbose", arguments.verbose, "Log more; repeat for more detail");
  app.add_flag("-q,--quiet", arguments.quiet, "Log less; repeat for less");
  meshlark::tools::add_version_flag(app);
  if (const auto status = meshlark::tools::parse_command_line(app, argc, argv)) return *status;
  try {
    return run(arguments);
  } catch (const std::exception& error) {
    meshlark::write_line(meshlark::LineStream::err, std::string("meshlark-node: ") + error.what());
    return 1;
  }
}
