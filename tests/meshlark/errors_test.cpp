// The HTTP library's one error root: what it throws on purpose is a meshlark::Error and, at once,
// the std exception of its family; a write on a closed link is a transport failure.
#include <gtest/gtest.h>

#include "meshlark/io/pipe_io.h"
#include "meshlark/meshlark.h"
#include "reticulum/stack_operations.h"
#include "support/error_roots.h"
#include "support/link_pair.h"

using namespace std::chrono_literals;
using testing_support::failure_through_root;
using testing_support::throws_a;

TEST(Errors, EveryFailureIsAMeshlarkErrorAndItsStdFamily) {
  // Each entry gives the message expected through meshlark::Error, an action that must throw it,
  // and a check that the same throw is also of the named std or library type.
  testing_support::expect_rooted_failures<meshlark::Error>({
      {"Invalid hexadecimal destination hash \"zz\": non-hexadecimal character in hex text",
       [] { (void)meshlark::reticulum::bytes_from_hex("zz"); }, throws_a<std::invalid_argument>},
      {"PipeIO capacity must be at least one byte", [] { meshlark::PipeIO pipe(0); },
       throws_a<std::invalid_argument>},
      {"No Reticulum stack is running", [] { (void)meshlark::reticulum::stack_or_default(nullptr); },
       throws_a<std::logic_error>},
      {"No path parameter \"id\" (the route's parameters: none)",
       [] { (void)meshlark::PathParams{}.get<std::int64_t>("id"); }, throws_a<std::out_of_range>},
      {"No data arrived within the read time-out",
       [] {
         meshlark::PipeIO pipe;
         // With nothing written to the pipe, a short read time-out makes read(1) fail quickly with
         // the time-out error.
         pipe.set_read_timeout(0.01);
         (void)pipe.read(1);
       },
       throws_a<std::runtime_error>},
      {"Invalid HTTP message (HPE_INVALID_METHOD): Invalid method encountered",
       [] {
         meshlark::RequestIO request;
         (void)request.write(meshlark::to_bytes("?? / HTTP/1.1\r\n\r\n"));
       },
       throws_a<meshlark::HttpParserError>},
  });
}

TEST(Errors, AWriteOnAClosedLinkIsATransportError) {
  testing_support::TestStack server;
  testing_support::TestStack client;
  RNS::connect_in_memory(*server, *client);
  testing_support::LinkPair pair(server, client);
  // The writer is taken from the channel while the link is still open; the teardown and the wait
  // after it make the later writes meet a link that is already closed.
  const auto writer = meshlark::reticulum::create_writer(pair.client_link().get_channel());
  pair.client_link().teardown();
  ASSERT_TRUE(pair.wait_client_closed(10s));
  EXPECT_EQ(failure_through_root<meshlark::Error>([&] { (void)writer->write(meshlark::to_bytes("late")); }),
            "Buffer write failed: the link is closed");
  // A second write checks the concrete type of the same failure whose message was checked through
  // the root above.
  EXPECT_TRUE(throws_a<meshlark::LinkClosedError>([&] { (void)writer->write(meshlark::to_bytes("late")); }));
}
