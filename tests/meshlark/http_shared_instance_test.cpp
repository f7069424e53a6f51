// Many programs behind one shared instance ask for the same server at once: every one of them
// gets its answer, and the instance sends one search toward the server for all of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "rns/transport.h"
#include "support/http_stacks.h"

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Number of programs that attach to the shared instance and ask the server at the same moment.
constexpr int kClients = 10;
constexpr int kPort = 80;

// The process id plus a per-process counter keep instances from colliding across processes and
// across both parameter runs; the second call in process 4321 gives "meshlark-test-4321-2".
std::string unique_instance_name() {
  static std::atomic<int> counter{0};
  return "meshlark-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// A stack that holds, or attaches to, the shared instance of that name; no other interfaces.
std::unique_ptr<RNS::Reticulum> sharing_stack(const TempDir& dir, const std::string& instance_name) {
  // The config file is written before the stack is built, so the stack reads share_instance and
  // the name; the empty interfaces section adds no links of its own.
  std::ofstream(dir / "config") << "[reticulum]\n  share_instance = Yes\n  instance_name = " << instance_name
                                << "\n[interfaces]\n";
  RNS::Reticulum::Options options;
  options.configdir = dir.str();
  // The only links are the in-memory ones the test adds itself.
  options.use_config_interfaces = false;
  options.make_default = false;
  options.loglevel = RNS::LOG_WARNING;
  return std::make_unique<RNS::Reticulum>(options);
}

// Whether the instance knew the server's path before the programs asked.
class ProgramsAskingTogether : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(ProgramsAskingTogether, AllGetTheirResponseAndTheInstanceSearchesOnce) {
  const bool path_known = GetParam();
  TemporaryHome home;
  CapturedLines lines;
  TempDir instance_dir;
  const std::string instance_name = unique_instance_name();
  auto instance = sharing_stack(instance_dir, instance_name);
  // The first stack built with this name must hold the instance; the client stacks built later
  // attach to it instead.
  ASSERT_TRUE(instance->is_shared_instance());

  TestStack server_stack;
  meshlark::HttpServer server(kPort, (home.dir() / "server-identity").string(), 60.0, 30.0,
                              server_stack.reticulum.get());
  server.set_default_handler([](meshlark::RequestIO&, meshlark::Response& response, const meshlark::PathParams&) {
    response.body(meshlark::to_bytes("served"));
  });
  std::pair<std::shared_ptr<RNS::MemoryInterface>, std::shared_ptr<RNS::MemoryInterface>> link;
  // The order decides the case: with the link up first, the server's announce crosses it and the
  // instance learns the path; started first, the announce is lost and the instance must search.
  if (path_known) {
    link = RNS::connect_in_memory(*instance, *server_stack);
    server.start();
  } else {
    server.start();  // its announce goes nowhere
    link = RNS::connect_in_memory(*instance, *server_stack);
  }
  const std::string hash = *server.destination_hash();
  if (path_known) {
    // The test waits for the announce to arrive, so it cannot race the programs' requests and be
    // mistaken for a missing path.
    ASSERT_TRUE(wait_on_core(*instance, [&] { return RNS::Transport::has_path(*instance, RNS::from_hex(hash)); }));
  }
  std::atomic<int> searches{0};
  // The observer goes on only now, so it counts only path requests that the programs' requests
  // cause on the instance's end of the link.
  link.first->set_observer([&](RNS::ByteView frame) { searches += is_path_request(frame) ? 1 : 0; });

  std::vector<std::unique_ptr<TempDir>> client_dirs;
  std::vector<std::unique_ptr<RNS::Reticulum>> clients;
  for (int i = 0; i < kClients; ++i) {
    client_dirs.push_back(std::make_unique<TempDir>());
    clients.push_back(sharing_stack(*client_dirs.back(), instance_name));
    ASSERT_TRUE(clients.back()->is_connected_to_shared_instance());
  }

  // Every thread blocks on one shared future, and set_value releases them together so their
  // requests overlap.
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  std::vector<std::future<std::string>> outcomes;
  for (int i = 0; i < kClients; ++i) {
    outcomes.push_back(std::async(std::launch::async, [&, i] {
      started.wait();
      try {
        meshlark::HttpClient client(std::string_view(hash), kPort, (home.dir() / ("client-" + std::to_string(i))).string(),
                                    10.0, 60.0, 30.0, clients[i].get());
        auto response = client.get("/");
        return std::to_string(response->status()) + " " + read_body(*response);
      } catch (const std::exception& error) {
        return std::string(error.what());
      }
    }));
  }
  const auto asked = std::chrono::steady_clock::now();
  go.set_value();
  for (auto& outcome : outcomes) EXPECT_EQ(outcome.get(), "200 served");
  // Elapsed time is truncated to whole seconds: after 2.7 s the bound is 1 + 2 = 3 searches when
  // the path was unknown, and 0 when it was known.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
  // The instance forwards a search at most once a second, however many programs ask.
  EXPECT_LE(searches.load(), path_known ? 0 : 1 + static_cast<int>(seconds.count()));
}

// The parameter names the two runs PathKnown and PathUnknown in test output.
INSTANTIATE_TEST_SUITE_P(SharedInstance, ProgramsAskingTogether, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& tested) { return tested.param ? "PathKnown" : "PathUnknown"; });
