/*
 * Runs the dialer against real server processes, first by calling getConn directly and then
 * through whole transfers driven by an engine's worker. Items that agree on server and credentials
 * are expected to get one cached connection, whose signer stamps its streams, and closing all
 * connections must empty that cache. Outcomes are checked from both ends: the item's state, final
 * event and captured log on the client, and the server's journal for what arrived. The last tests
 * cover which certificates a server is checked against and how the trusted bundle is loaded.
 */
#include "transfer/dialer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "signing/signing.h"
#include "transfer/test_support.h"
#include "transfer/worker_test_support.h"
#include "transfer_server/certificates.h"

namespace vexo::transfer {
namespace {

using testing::Engine;
using testing::Fixture;
using testing::JournalCount;
using testing::kAccessID;
using testing::kSecret;
using testing::kServerID;
using testing::Loopback;
using testing::Pattern;
using testing::RunAndAct;
using testing::ServerFlags;
using vexo::testing::TempDir;
using vexo::testing::TransferServerProcess;
using vexo::testing::WriteFile;

// A null access ID leaves the item without credentials, and the secret is then ignored. These
// items are only handed to getConn and never run, so the path "/x" need not exist.
std::shared_ptr<TransferItem> NewItem(const ServerConnectionDetail& server, const char* access,
                                      const char* secret) {
  auto item = TransferItem::New(Uuid::NewRandom(), TransferDirection::Upload, "/x", "", {});
  if (access != nullptr) WithSecret(access, secret)(*item);
  item->SetServerURL(server);
  return item;
}

TEST(DialerTest, ConnectionsAreSharedExactlyByServerAndCredentials) {
  TransferServerProcess srv(ServerFlags());
  connDialer cd(DialerConfig{srv.CaPem()});
  ServerConnectionDetail server = Loopback(srv);
  ServerConnectionDetail other = server;
  // Only the port differs, which is enough to require a separate connection. getConn must still
  // succeed for it, although this test starts no server there.
  other.port = "1";
  auto a = NewItem(server, kAccessID, kSecret);
  auto b = NewItem(server, kAccessID, kSecret);
  auto c = NewItem(server, kAccessID, "another secret");
  auto d = NewItem(server, nullptr, nullptr);
  auto e = NewItem(other, kAccessID, kSecret);

  auto ca = cd.getConn(Background(), a);
  auto cb = cd.getConn(Background(), b);
  ASSERT_TRUE(ca.ok() && cb.ok());
  EXPECT_EQ(*ca, *cb);
  for (const auto& item : {c, d, e}) {
    auto ci = cd.getConn(Background(), item);
    ASSERT_TRUE(ci.ok());
    EXPECT_NE(*ci, *ca);
  }
  // The loop compares c, d and e only with a's connection. This count shows that they also differ
  // from each other: one shared by a and b, plus three, makes 4.
  EXPECT_EQ(cd.Len(), 4u);
  // The key tells secrets apart without holding them.
  EXPECT_EQ(connectionStringKey(*a).find(kSecret), std::string::npos);
  EXPECT_NE(connectionStringKey(*a), connectionStringKey(*c));
  // Every stream on one connection carries the same time.
  EXPECT_EQ((*ca)->signer()->timeText(), (*cb)->signer()->timeText());
}

TEST(DialerTest, AnItemWithoutCredentialsIsSignedWithTheServerID) {
  Fixture f;
  WriteFile(f.dir.File("a"), Pattern(1000));
  auto item = f.engine.Item(TransferDirection::Upload, f.dir.File("a"), "{}", false);
  f.engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Complete);

  auto conn = f.engine.worker->dialer().getConn(Background(), item);
  ASSERT_TRUE(conn.ok());
  auto value = (*conn)->signer()->fnauth(transferMethod);
  ASSERT_TRUE(value.ok());
  // The expected header takes its time text from the same signer, because a time read afresh could
  // differ from the one that was signed.
  auto want =
      signing::AuthHeaderValue("", kServerID, transferMethod, (*conn)->signer()->timeText());
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(*value, *want);
  // With no access ID, nothing stands before the separator. This pins the format independently of
  // AuthHeaderValue, which built the expected value above.
  EXPECT_EQ(value->front(), ':');
}

TEST(DialerTest, BadCredentialsFailTheRunAndTheSecretIsNeverLogged) {
  // Declared before the fixture, so it is destroyed after it and also outlives the engine's
  // shutdown.
  testing::LogCapture logs;
  Fixture f;
  WriteFile(f.dir.File("a"), Pattern(1000));

  // An empty secret cannot sign: the stream is never opened.
  auto empty = f.engine.Item(TransferDirection::Upload, f.dir.File("a"), "{}", false);
  WithSecret(kAccessID, "")(*empty);
  f.engine.Run(empty);
  EXPECT_EQ(empty->State(), TransferState::Errored);
  auto ev = f.engine.Final(empty);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Error(), "empty secret provided");
  EXPECT_EQ(logs.Count({"could not sign grpc request", "empty secret provided"}), 1);
  // The count covers the whole journal so far, so it has to be taken before the later runs, which
  // do reach the server.
  EXPECT_EQ(JournalCount(f.srv, {"stream="}), 0);

  // A wrong secret is refused by the server.
  auto wrong = f.engine.Item(TransferDirection::Upload, f.dir.File("a"), "{}", false);
  WithSecret(kAccessID, "wrong-secret")(*wrong);
  f.engine.Run(wrong);
  EXPECT_EQ(wrong->State(), TransferState::Errored);
  // The server is a separate process, so its journal line may appear only after the client's run
  // has ended.
  EXPECT_TRUE(f.srv.WaitJournal("refused"));

  // The right one goes through.
  auto right = f.engine.Item(TransferDirection::Upload, f.dir.File("a"));
  f.engine.Run(right);
  EXPECT_EQ(right->State(), TransferState::Complete);

  // Scanned last, so that the lines of all three runs are covered.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;
  }
}

TEST(DialerTest, CloseConnectionsEndsOpenStreamsAndTheNextRunDialsAfresh) {
  testing::LogCapture logs;
  Fixture f({"-chunk-delay-ms", "3"});
  const std::string content = Pattern(300000);
  WriteFile(f.dir.File("a"), content);
  auto first = f.engine.Item(TransferDirection::Upload, f.dir.File("a"));
  // The connection is made before the run, and the server URL must be set first because it is part
  // of what getConn matches on. The run is then expected to reuse this connection, hence
  // ConnectionCount=1 below.
  auto before = f.engine.worker->dialer().getConn(Background(), [&] {
    first->SetServerURL(Loopback(f.srv));
    return first;
  }());
  ASSERT_TRUE(before.ok());

  // Closes the connections once a tenth of the 300,000 bytes is done, so the stream is certainly
  // open and unfinished data remains.
  RunAndAct(
      f.engine, first, [&] { return first->CompletedBytes() >= 30000; },
      [&] { f.engine.worker->CloseConnections(Background()); });
  EXPECT_EQ(first->State(), TransferState::Errored);
  EXPECT_EQ(f.engine.worker->dialer().Len(), 0u);
  EXPECT_EQ(logs.Count({"closing all server connections", "ConnectionCount=1"}), 1);
  EXPECT_EQ(logs.Count({"all server connections closed"}), 1);
  // Back at 0, so the aborted run has given up its place in the limiter.
  EXPECT_EQ(f.engine.limiter->current, 0);

  auto second = f.engine.Item(TransferDirection::Upload, f.dir.File("a"));
  f.engine.Run(second);
  EXPECT_EQ(second->State(), TransferState::Complete);
  EXPECT_TRUE(f.UploadedData(second) == content);
  // One creation comes from the getConn call before the first run and one from the second run. A
  // third would mean that the first run had not reused its connection.
  EXPECT_EQ(logs.Count({"creating new connection to server"}), 2);
  auto after = f.engine.worker->dialer().getConn(Background(), second);
  ASSERT_TRUE(after.ok());
  EXPECT_NE(*after, *before);
}

TEST(DialerTest, ServersMarkedIsSSLAreCheckedAgainstTheDefaultRoots) {
  TransferServerProcess srv(ServerFlags());
  // The framework reads its default roots once, at their first use.
  ASSERT_EQ(setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", srv.CaFile().c_str(), 1), 0);
  // The trusted bundle is empty, so a completed transfer can only rest on the default roots.
  Engine engine(Loopback(srv, true), "");
  TempDir dir;
  WriteFile(dir.File("a"), Pattern(20000));
  auto item = engine.Item(TransferDirection::Upload, dir.File("a"));
  engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Complete);
}

TEST(DialerTest, ServersWithoutIsSSLAreCheckedAgainstTheTrustedBundleOnly) {
  TransferServerProcess srv(ServerFlags());
  TempDir dir;
  WriteFile(dir.File("a"), Pattern(100));
  {
    Engine engine(Loopback(srv), "");
    auto item = engine.Item(TransferDirection::Upload, dir.File("a"));
    engine.Run(item);
    EXPECT_EQ(item->State(), TransferState::Errored);
    auto ev = engine.Final(item);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Error(),
              "could not initialise transfer item wrapper: could not dial server: no trusted "
              "certificates are configured for servers without IsSSL");
    // A failed dial must leave no entry behind in the cache.
    EXPECT_EQ(engine.worker->dialer().Len(), 0u);
  }
  {
    // This freshly made authority did not issue the server's certificate, so a bundle is present
    // here but does not match.
    auto foreign = transfer_server::MakeTestCertificates();
    ASSERT_TRUE(foreign.ok());
    Engine engine(Loopback(srv), foreign->ca_pem);
    auto item = engine.Item(TransferDirection::Upload, dir.File("a"));
    engine.Run(item);
    EXPECT_EQ(item->State(), TransferState::Errored);
    EXPECT_EQ(engine.limiter->current, 0);
  }
  // One server serves both cases, so this single count shows that neither opened a stream.
  EXPECT_EQ(JournalCount(srv, {"stream="}), 0);
}

TEST(DialerTest, TrustedBundleIsReadFromItsFile) {
  TempDir dir;
  // The content is no real certificate: FromFile is expected to pass the text on without parsing
  // it.
  WriteFile(dir.File("ca.pem"), "PEM");
  auto c = DialerConfig::FromFile(dir.File("ca.pem"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->trustedCerts, "PEM");
  // An empty path means that no bundle is configured, which is not an error.
  EXPECT_TRUE(DialerConfig::FromFile("")->trustedCerts.empty());
  auto missing = DialerConfig::FromFile(dir.File("none.pem"));
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix, which leaves the system's own error text after it
  // unchecked.
  EXPECT_EQ(missing.error().Message().rfind("could not read trusted certificates: ", 0), 0u)
      << missing.error().Message();
}

}  // namespace
}  // namespace vexo::transfer
