/*
 * Checks how globally registered gRPC options are numbered, removed and ordered against the
 * caller's own. The registry outlives a single test, so each test hands back the ids it was given
 * at its end, and ids are compared with one another, not with fixed numbers.
 */
#include "transfer/rpc_options.h"

#include <gtest/gtest.h>

namespace vexo::transfer {
namespace {

TEST(RpcOptions, OneCounterNumbersBothRegistries) {
  int applied = 0;
  auto dial = AddGlobalDialOptions({[](DialSettings&) {}, [](DialSettings&) {}});
  ASSERT_EQ(dial.size(), 2u);
  EXPECT_EQ(dial[1], dial[0] + 1);
  auto server = AddGlobalServerOptions({[&](grpc::ServerBuilder&) { applied++; }});
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server[0], dial[1] + 1);

  grpc::ServerBuilder b;
  NewServer(b, {[&](grpc::ServerBuilder&) { applied += 10; }});
  // The registered option adds 1 and the caller's adds 10, so 11 shows that each ran once.
  EXPECT_EQ(applied, 11);
  RemoveGlobalServerOptions(server);
  RemoveGlobalServerOptions({9999});  // unknown ids are ignored
  NewServer(b);
  EXPECT_EQ(applied, 11);
  RemoveGlobalDialOptions(dial);
}

TEST(RpcOptions, DialPutsCallerOptionsFirst) {
  std::vector<std::string> order;
  auto ids = AddGlobalDialOptions({[&](DialSettings&) { order.push_back("registered"); }});
  // Nothing has to listen on this port, since the channel connects only on first use.
  auto ch = DialContext(Background(), "127.0.0.1:1",
                        {[&](DialSettings& s) {
                          order.push_back("caller");
                          s.credentials = grpc::InsecureChannelCredentials();
                        }});
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(order, (std::vector<std::string>{"caller", "registered"}));
  RemoveGlobalDialOptions(ids);
}

}  // namespace
}  // namespace vexo::transfer
