/*
 * Joins two Reticulum stacks through a pair of in-memory interfaces that can inject faults and
 * optionally model air time. Sending posts each frame, or sets a timer for it, on the peer stack's
 * event context; the peer then passes the frame to process_incoming. The two sides point at each
 * other through weak pointers. Each side has its own generator, seeded from the fault seed, so a
 * given seed reproduces the same fault choices.
 */
#include "rns/interfaces/memory_interface.h"

#include <optional>
#include <random>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "core/stack.h"
#include "handle_access.h"
#include "interfaces/air_schedule.h"
#include "rns/reticulum.h"

namespace RNS {

namespace {

class MemoryLink final : public MemoryInterface {
  using Clock = AirSchedule::Clock;

 public:
  MemoryLink(std::string name, std::shared_ptr<core::Stack> own, const MemoryLinkOptions& options,
             std::uint32_t seed, std::shared_ptr<AirSchedule> air)
      : MemoryInterface(std::move(name)),
        own_(std::move(own)),
        faults_(options.faults),
        random_(seed),
        air_(std::move(air)) {
    bitrate = options.bitrate;
    AUTOCONFIGURE_MTU = true;
    // The MTU follows the configured bitrate; for example, 3,000,000 gives 4,096.
    optimise_mtu();
    online = true;
  }

  void join(std::shared_ptr<MemoryLink> peer) { peer_ = std::move(peer); }

  void set_observer(Observer observer) override {
    own_->loop.call([&] { observer_ = std::move(observer); });
  }

  void inject(ByteView frame) override {
    // The frame is copied into owned bytes before it is handed to the loop.
    Bytes copy(frame.begin(), frame.end());
    own_->loop.call([&] { receive(copy); });
  }

  std::string to_string() const override { return "MemoryInterface[" + name + "]"; }

  void process_outgoing(ByteView raw) override {
    // A frame sent while offline counts as dropped, not as sent.
    if (!online) {
      ++dropped;
      return;
    }
    // Frames are counted as sent before faults apply, so frames lost on the way still count.
    count_sent(raw.size());
    if (observer_) observer_(raw);
    // A frame lost on the way took its air time all the same; one the full queue refused took none.
    std::optional<Clock::time_point> sent = Clock::now();
    // transmit gives the time the frame leaves, or nothing when the queue refused it.
    if (air_) sent = air_->transmit(raw.size(), *sent);
    if (!sent) {
      ++dropped;
      return;
    }
    // A fault drop is not counted in dropped.
    if (chance(faults_.drop)) return;
    const Clock::time_point arrival = *sent + faults_.delay;
    Bytes frame(raw.begin(), raw.end());
    // Both copies of a duplicated frame share one arrival time.
    int copies = chance(faults_.duplicate) ? 2 : 1;
    // The held frame is delivered after the current one and its copies, so the two swap order. All
    // of them arrive at the same time.
    if (held_) {
      // A frame held back for reordering goes out after this one.
      auto earlier = std::move(*held_);
      held_.reset();
      for (int i = 0; i < copies; ++i) deliver(frame, arrival);
      deliver(std::move(earlier), arrival);
      return;
    }
    // A frame is held only when none is already held, so at most one frame waits.
    if (chance(faults_.reorder)) {
      held_ = std::move(frame);
      return;
    }
    for (int i = 0; i < copies; ++i) deliver(frame, arrival);
  }

  // Called on this interface's own core thread.
  void receive(const Bytes& frame) {
    // Frames that arrive after detach are ignored.
    if (!detached) process_incoming(frame);
  }

 protected:
  void on_detached() override {
    if (held_) held_.reset();
  }

 private:
  bool chance(double probability) {
    // A zero probability returns false without drawing, so the generator advances only for faults
    // that are enabled.
    return probability > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < probability;
  }

  // Frames of one direction arrive in the order they were sent: their arrival times never
  // decrease, and the peer's timers fire in order of expiry.
  void deliver(Bytes frame, Clock::time_point arrival) {
    auto peer = peer_.lock();
    // If the peer is gone, the frame is silently lost.
    if (!peer) return;
    auto& context = peer->own_->loop.context();
    // A frame that is already due is posted instead of timed.
    if (arrival <= Clock::now()) {
      asio::post(context, [peer, frame = std::move(frame)] { peer->receive(frame); });
      return;
    }
    // The handler captures the timer, which keeps the timer alive until it fires.
    auto timer = std::make_shared<asio::steady_timer>(context, arrival);
    timer->async_wait([peer, timer, frame = std::move(frame)](const std::error_code& error) {
      if (!error) peer->receive(frame);
    });
  }

  std::shared_ptr<core::Stack> own_;
  std::weak_ptr<MemoryLink> peer_;
  Observer observer_;
  FaultModel faults_;
  std::mt19937 random_;
  std::optional<Bytes> held_;
  std::shared_ptr<AirSchedule> air_;  // absent: frames take no air time
};

}  // namespace

MemoryInterface::~MemoryInterface() = default;

std::pair<std::shared_ptr<MemoryInterface>, std::shared_ptr<MemoryInterface>> connect_in_memory(
    Reticulum& a, Reticulum& b, const MemoryLinkOptions& options) {
  std::shared_ptr<AirSchedule> left_air;
  std::shared_ptr<AirSchedule> right_air;
  if (options.air) {
    left_air = std::make_shared<AirSchedule>(options.bitrate, options.air->queue_limit);
    // A half-duplex medium carries one direction at a time.
    right_air = options.air->half_duplex ? left_air
                                         : std::make_shared<AirSchedule>(options.bitrate, options.air->queue_limit);
  }
  auto left = std::make_shared<MemoryLink>(options.name, HandleAccess::stack(a), options, options.faults.seed, left_air);
  // The seed plus one gives the second direction a different fault sequence.
  auto right =
      std::make_shared<MemoryLink>(options.name, HandleAccess::stack(b), options, options.faults.seed + 1, right_air);
  // Each side can only be joined after both exist. Weak pointers avoid a reference cycle.
  left->join(right);
  right->join(left);
  // The sides are added only after joining, so the first send already finds its peer.
  a.add_interface(left);
  b.add_interface(right);
  return {left, right};
}

}  // namespace RNS
