// meshlark-status: what a running shared instance (meshlark's own or the reference's rnsd)
// reports over its control socket: interfaces with their status and traffic, known paths, the
// number of links it carries. It asks the socket directly and attaches no stack of its own.
#include <cstdint>
#include <optional>
#include <string>

#include "rns/instance_control.h"
#include "rns/log.h"
#include "status_report.h"
#include "tool_main.h"

namespace {

struct Arguments {
  std::optional<std::string> config;
  bool paths = false;
  bool links = false;
  bool all = false;
  bool json = false;
  bool verbose = false;
};

int report(const Arguments& arguments) {
  using meshlark::LineStream;
  using meshlark::write_line;
  const auto endpoint = RNS::RpcEndpoint::from_config_dir(meshlark::tools::config_directory(arguments.config));
  if (arguments.verbose) write_line(LineStream::err, "Asking the shared instance at " + endpoint.display());
  const RNS::InstanceControl instance(endpoint);
  std::string text;
  if (arguments.paths) {
    const RNS::MsgpackValue table = instance.get_path_table();
    text = arguments.json ? meshlark::status::to_json(table) + "\n" : meshlark::status::render_paths(table);
  } else {
    RNS::MsgpackValue stats = instance.get_interface_stats();
    std::optional<std::uint64_t> link_count;
    if (arguments.links) link_count = instance.get_link_count();
    if (arguments.json) {
      if (link_count) stats.as_map().emplace_back("link_count", *link_count);
      text = meshlark::status::to_json(stats) + "\n";
    } else {
      text = meshlark::status::render_interfaces(stats, {arguments.all, link_count});
    }
  }
  // The report is several lines; it still leaves in one write. No paths known: no lines, as rnpath.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) write_line(LineStream::out, text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Status of the running Reticulum shared instance", "meshlark-status"};
  Arguments arguments;
  meshlark::tools::add_config_option(app, arguments.config);
  app.add_flag("-p,--paths", arguments.paths, "Show the known paths instead of the interfaces");
  app.add_flag("-l,--links", arguments.links, "Show the number of links the instance carries");
  app.add_flag("-a,--all", arguments.all, "Show every interface, spawned connections included");
  app.add_flag("-j,--json", arguments.json, "Print JSON, as rnstatus -j and rnpath -t -j do");
  app.add_flag("-v,--verbose", arguments.verbose, "Say which control socket is asked");
  meshlark::tools::add_version_flag(app);
  if (const auto status = meshlark::tools::parse_command_line(app, argc, argv)) return *status;
  RNS::set_loglevel(arguments.verbose ? RNS::LOG_VERBOSE : RNS::LOG_WARNING);
  try {
    return report(arguments);
  } catch (const RNS::RpcError& error) {
    meshlark::write_line(meshlark::LineStream::err,
                         std::string("meshlark-status: no shared instance could be asked: ") + error.what());
  } catch (const std::exception& error) {
    meshlark::write_line(meshlark::LineStream::err, std::string("meshlark-status: ") + error.what());
  }
  return 1;
}
