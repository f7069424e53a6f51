// The AutoInterface as stacks use it: configuration, staying offline where nothing qualifies,
// and two stacks finding each other over a veth pair between network namespaces this test
// creates (skipped where namespaces cannot be made).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/stack.h"
#include "handle_access.h"
#include "interfaces/auto_interface.h"
#include "rns/destination.h"
#include "rns/identity.h"
#include "rns/link.h"
#include "rns/log.h"
#include "rns/transport.h"
#include "support/process.h"
#include "support/stacks.h"

using namespace std::chrono_literals;
using namespace RNS;
using testing_support::add_config_interfaces;
using testing_support::run_process;
using testing_support::TestStack;
using testing_support::wait_on_core;

namespace {

// Builds one enabled AutoInterface section named Auto under [interfaces]; the given keys are
// appended as further lines of that section, so each must end with a newline.
std::string auto_section(const std::string& keys) {
  return "[interfaces]\n[[Auto]]\ntype = AutoInterface\nenabled = yes\n" + keys;
}

// Keeps the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    // Log output goes to this callback until the destructor sends it back to stderr, so only lines
    // written while the capture lives are kept; the mutex guards the list against lines that may
    // arrive from the stack's threads while a test reads it.
    log_to_callback([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { log_to_stderr(); }
  // Returns copies of the captured lines containing part, in the order they were logged.
  std::vector<std::string> lines_with(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Asserts a stack's only interface stays offline with a single warning naming it.
void expect_quietly_offline(Reticulum& stack, const std::shared_ptr<Interface>& interface, LogCapture& logs) {
  // Each read goes through loop.call and uses its returned value, so the interface is reached
  // through the stack's loop rather than directly from the test thread.
  auto& automatic = static_cast<AutoInterface&>(*interface);
  auto& loop = RNS::HandleAccess::stack(stack)->loop;
  EXPECT_FALSE(loop.call([&] { return automatic.online; }));
  EXPECT_EQ(loop.call([&] { return automatic.startup_wait(); }), 0.0);
  EXPECT_TRUE(loop.call([&] { return automatic.adopted_devices(); }).empty());
  // Sending while offline must count as a drop; one 40-byte packet has to bring the count to
  // exactly one, so nothing was dropped before it.
  loop.call([&] { automatic.process_outgoing(Bytes(40, 0x00)); });
  EXPECT_EQ(loop.call([&] { return automatic.dropped; }), 1u);
  // The filter matches the interface's to_string, so exactly one line about this interface is
  // allowed, and it must be the offline warning.
  auto lines = logs.lines_with("AutoInterface[Auto]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Warning]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("stays offline"), std::string::npos) << lines[0];
}

}  // namespace

TEST(AutoInterfaceConfig, ReadsTheReferenceKeys) {
  TestStack stack;
  auto interface = add_config_interfaces(
      *stack, auto_section("group_id = meshlark\ndiscovery_scope = Site\nmulticast_address_type = permanent\n"
                           "devices = meshlark-none0\nbitrate = 5000000\n"));
  auto& automatic = static_cast<AutoInterface&>(*interface.at(0));
  // The address depends on group_id, discovery_scope and multicast_address_type together; the
  // defaults below give a different one.
  EXPECT_EQ(automatic.multicast_address(), "ff05:0:ce48:15f4:10c9:cb56:b8fa:9871");
  EXPECT_EQ(automatic.to_string(), "AutoInterface[Auto]");
  EXPECT_EQ(automatic.HW_MTU, 1196u);
  EXPECT_TRUE(automatic.FIXED_MTU);
  EXPECT_EQ(automatic.bitrate, 5'000'000u);

  auto defaults = add_config_interfaces(*stack, auto_section("devices = meshlark-none0\n"));
  EXPECT_EQ(static_cast<AutoInterface&>(*defaults.at(0)).multicast_address(), "ff12:0:d70b:fb1c:16e4:5e39:485e:31e1");

  // Each value alone must make add_config_interfaces throw std::runtime_error; the same stack
  // takes all three attempts.
  for (const char* keys : {"discovery_scope = planet\n", "discovery_port = 65535\n", "data_port = -1\n"}) {
    EXPECT_THROW(add_config_interfaces(*stack, auto_section(keys)), std::runtime_error) << keys;
  }
}

TEST(AutoInterfaceConfig, StaysOfflineWithOneWarningWhenNoDeviceQualifies) {
  TestStack stack;
  LogCapture logs;
  // The devices list names only meshlark-none0, so no device qualifies and the interface must stay
  // offline.
  auto interfaces = add_config_interfaces(*stack, auto_section("devices = meshlark-none0\n"));
  expect_quietly_offline(*stack, interfaces.at(0), logs);
}

// Two network namespaces joined by a veth pair, each end with a fixed link-local address (no
// duplicate address detection to wait for). Made with `ip`, removed when the test ends.
class Namespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating namespaces needs root; without it the test is skipped rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process id goes into every name so runs in parallel processes do not collide.
    const std::string id = std::to_string(getpid());
    for (const char side : {'a', 'b'}) {
      const std::string name = "mlk-" + id + "-" + side;
      if (run_process({"ip", "netns", "add", name}) != 0) GTEST_SKIP() << "cannot create network namespaces here";
      // A namespace is recorded only once made, so TearDown deletes just the ones that exist, also
      // when the second creation skips the test.
      created_.push_back(name);
      // Device names are mlk, the side letter and at most the last 8 digits of the pid, which
      // keeps them within the kernel's 15-character limit for interface names.
      devices_.push_back(std::string("mlk") + side + id.substr(id.size() > 8 ? id.size() - 8 : 0));
    }
  }
  void TearDown() override {
    for (const auto& name : created_) run_process({"ip", "netns", "del", name});
  }

  // Joins the two namespaces with a veth pair whose ends are fe80::a and fe80::b.
  bool link_namespaces() {
    // Both ends are created directly inside their namespaces, so neither appears in the test's own
    // namespace.
    if (run_process({"ip", "link", "add", devices_[0], "netns", created_[0], "type", "veth", "peer", "name",
                     devices_[1], "netns", created_[1]}) != 0) {
      return false;
    }
    for (std::size_t side = 0; side < 2; ++side) {
      const std::string address = side == 0 ? "fe80::a/64" : "fe80::b/64";
      // Per side: addrgenmode none stops the kernel adding its own link-local address, nodad makes
      // the fixed address usable at once, and the link comes up only after the address is set.
      for (const std::vector<std::string>& command :
           {std::vector<std::string>{"ip", "-n", created_[side], "link", "set", devices_[side], "addrgenmode", "none"},
            std::vector<std::string>{"ip", "-n", created_[side], "addr", "add", address, "dev", devices_[side], "nodad"},
            std::vector<std::string>{"ip", "-n", created_[side], "link", "set", devices_[side], "up"}}) {
        if (run_process(command) != 0) return false;
      }
    }
    return true;
  }

  // A stack whose core thread, and so every socket it opens, lives in the namespace.
  std::unique_ptr<TestStack> stack_in(const std::string& namespace_name) {
    std::unique_ptr<TestStack> made;
    // setns changes only the calling thread's namespace, so a fresh thread enters it and builds
    // the stack there; threads the stack starts inherit that namespace, and the test thread stays
    // where it was.
    std::thread maker([&] {
      const int fd = open(("/run/netns/" + namespace_name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      made = std::make_unique<TestStack>();
    });
    maker.join();
    // Null if the namespace could not be entered; callers assert on it.
    return made;
  }

  std::vector<std::string> created_;
  std::vector<std::string> devices_;
};

TEST_F(Namespaces, StaysOfflineWhereOnlyLoopbackExists) {
  auto stack = stack_in(created_[0]);
  ASSERT_TRUE(stack);
  LogCapture logs;
  // No devices key is given and the namespace has only loopback, so the interface must still find
  // nothing to adopt.
  auto interfaces = add_config_interfaces(**stack, auto_section(""));
  expect_quietly_offline(**stack, interfaces.at(0), logs);
}

TEST_F(Namespaces, TwoStacksDiscoverEachOtherAndLinkAtTheFixedMtu) {
  // Without the veth pair there is nothing to discover, so the test is skipped, not failed.
  if (!link_namespaces()) GTEST_SKIP() << "cannot create a veth pair between namespaces here";
  auto a = stack_in(created_[0]);
  auto b = stack_in(created_[1]);
  ASSERT_TRUE(a && b);
  const std::string section = auto_section("group_id = meshlark-test\n");
  auto at_a = std::static_pointer_cast<AutoInterface>(add_config_interfaces(**a, section).at(0));
  auto at_b = std::static_pointer_cast<AutoInterface>(add_config_interfaces(**b, section).at(0));
  auto& loop_a = RNS::HandleAccess::stack(**a)->loop;
  // Stack a adopts exactly its end of the veth pair, and with a device adopted the startup wait is
  // positive, unlike the 0.0 of an offline interface.
  EXPECT_EQ(loop_a.call([&] { return at_a->adopted_devices(); }), std::vector<std::string>{devices_[0]});
  EXPECT_GT(loop_a.call([&] { return at_a->startup_wait(); }), 0.0);
  // Discovery is mutual: each side must count exactly one peer before traffic is tried.
  ASSERT_TRUE(wait_on_core(**a, [&] { return at_a->peer_count() == 1; }));
  ASSERT_TRUE(wait_on_core(**b, [&] { return at_b->peer_count() == 1; }));

  Identity identity;
  Destination inbound(**a, identity, Destination::IN, Destination::SINGLE, "auto", {"test"});
  // The announce crosses the veth pair, so b learns the path one hop away and can recall the
  // identity used for the outbound destination.
  inbound.announce();
  ASSERT_TRUE(Transport::await_path(**b, inbound.hash(), 5.0));
  EXPECT_EQ(Transport::hops_to(**b, inbound.hash()), 1);

  Destination outbound(**b, Identity::recall(**b, inbound.hash()), Destination::OUT, Destination::SINGLE, "auto",
                       {"test"});
  std::promise<void> established;
  // The callback fires once the link is established; the promise lets the test wait at most 10 s
  // for it.
  Link link(outbound, [&](Link) { established.set_value(); });
  ASSERT_EQ(established.get_future().wait_for(10s), std::future_status::ready);
  // The established link's MTU equals the interface's fixed hardware MTU constant.
  EXPECT_EQ(link.mtu(), AutoInterface::HW_MTU_BYTES);
  link.teardown();
}
