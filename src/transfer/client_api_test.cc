// The client API and the transfer factory over the real engine services, with
// no server known so that every new item stays in its queue to be looked at.
#include "transfer/client_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "transfer/filesystem_manager.h"
#include "transfer/scheduling_test_support.h"
#include "transfer/test_support.h"
#include "transfer/transfer_factory.h"

namespace vexo::transfer::testing {
namespace {

// The smallest metadata the tests can hand over; its own type lets a test ask for it back with
// Get<Metadata>().
struct Metadata {
  std::string MarshalJSON() const { return "{}"; }
};

void WriteBytes(const std::string& path, size_t n) {
  // The temporary stream closes at the end of the statement, so the file has its n bytes before a
  // transfer looks at it.
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

class ClientAPITest : public ::testing::Test {
 protected:
  // Each service is registered under its interface type and key, which is how the API finds it
  // later. An Error that tests false means success.
  void SetUp() override {
    EXPECT_FALSE(kernel::AddAndStartService<FilesystemManageri>(
        e.k.get(), ServiceKeyFilesystemManager, files));
    EXPECT_FALSE(
        kernel::AddAndStartService<TransferFactoryi>(e.k.get(), ServiceKeyTransferFactory, factory));
    EXPECT_FALSE(kernel::AddAndStartService<ClientAPIi>(e.k.get(), ServiceKeyClientAPI, api));
  }

  Uuid Upload(const std::string& path, std::vector<TransferOpt> opts = {}) {
    return api->UploadFile(Background(), path, "resp", Metadata{}, opts);
  }

  // Members are built in this order and destroyed in reverse, so the log capture and the folder
  // exist before the engine and outlast it.
  LogCapture logs;
  TempDir dir;
  Engine e{{.servers = 0}};
  std::shared_ptr<fileSystemManager> files = std::make_shared<fileSystemManager>();
  std::shared_ptr<transferFactory> factory = transferFactory::New();
  std::shared_ptr<clientAPI> api = clientAPI::New();
};

TEST_F(ClientAPITest, AnUploadIsRegisteredGivenItsCredentialsAndQueuedWithItsEvent) {
  // Subscribed before the upload, so that the event of the new item is not missed.
  auto sub = api->Subscribe(Background());
  ASSERT_TRUE(sub);
  WriteBytes(dir.Join("a.bin"), 20);
  const Uuid id = Upload(dir.Join("a.bin"), {WithSecret("access-1", "s3cret")});
  ASSERT_FALSE(id.IsNil());
  EXPECT_EQ(e.manager->Len(), 1);
  // The item is taken from the upload queue itself, which shows that it was queued and not merely
  // registered.
  auto item = e.up->Next(Background());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->ID(), id);
  EXPECT_EQ(item->AccessID(), "access-1");
  EXPECT_EQ(item->State(), TransferState::Queued);
  EXPECT_EQ(item->Direction(), TransferDirection::Upload);
  EXPECT_EQ(item->CompletedBytes(), 0u);
  EXPECT_TRUE(item->SpeedLogger());
  // The metadata must come back as the type that was passed in, not only as its JSON text.
  EXPECT_TRUE(item->Metadata().Get<Metadata>());

  auto ev = sub->Receive(Background());
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->UUID(), id);
  EXPECT_EQ(ev->StateValue(), TransferState::Queued);
  EXPECT_EQ(logs.Count({"level=info", "created new transfer item", id.String()}), 1);
}

TEST_F(ClientAPITest, UploadsThatCannotBeReadGetTheNilUUIDAndLeaveNoTrace) {
  auto sub = api->Subscribe(Background());
  // A path that does not exist and a folder, neither of which can be uploaded as a file.
  std::vector<std::string> sources = {dir.Join("missing.bin"), dir.path().string()};
  WriteBytes(dir.Join("locked.bin"), 5);
  // Root can read a file whatever its mode bits say, so the locked file is a valid case only for
  // other users.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.Join("locked.bin").c_str(), 0), 0);
    sources.push_back(dir.Join("locked.bin"));
  }
  for (const auto& path : sources) {
    EXPECT_TRUE(Upload(path).IsNil()) << path;
    // The space after the path ends the match. Without it the folder's path would also match the
    // line logged for missing.bin inside it, and the count would be 2.
    EXPECT_EQ(logs.Count({"level=error", "could not create transfer item", "SourcePath=" + path + " "}),
              1)
        << path;
  }
  EXPECT_EQ(e.manager->Len(), 0);
  EXPECT_EQ(e.up->Len(), 0);
  // Gives a wrongly sent event time to arrive; without the wait TryReceive could find nothing
  // merely because it asked too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sub->TryReceive());
}

TEST_F(ClientAPITest, ADownloadContinuesFromWhatIsAlreadyThere) {
  WriteBytes(dir.Join("partial.bin"), 300);
  // The file with 300 bytes starts at 300 completed bytes; the one that does not exist starts at
  // 0.
  for (auto [name, want] : {std::pair{"partial.bin", 300u}, std::pair{"new.bin", 0u}}) {
    const Uuid id = api->DownloadFile(Background(), dir.Join(name), "resp", Metadata{}, {});
    ASSERT_FALSE(id.IsNil());
    auto item = e.down->Next(Background());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->ID(), id);
    EXPECT_EQ(item->CompletedBytes(), want) << name;
    EXPECT_EQ(item->Direction(), TransferDirection::Download);
    // Downloads carry no speed logger, unlike the upload in the first test.
    EXPECT_FALSE(item->SpeedLogger());
  }
}

TEST_F(ClientAPITest, RequestsReachTheirServices) {
  WriteBytes(dir.Join("a.bin"), 1);
  WriteBytes(dir.Join("b.bin"), 1);
  const Uuid a = Upload(dir.Join("a.bin"));
  const Uuid b = Upload(dir.Join("b.bin"));
  // A braced list is evaluated left to right, so items[0] comes from the first Next and is a, and
  // items[1] is b.
  auto items = std::vector{e.up->Next(Background()), e.up->Next(Background())};
  // Next took both items out, so they are put back to have the requests below act on queued
  // transfers.
  for (const auto& item : items) e.up->Add(Background(), item);

  api->PauseTransfer(Background(), a);
  EXPECT_EQ(items[0]->State(), TransferState::Paused);
  api->ResumeTransfer(Background(), a);
  EXPECT_EQ(items[0]->State(), TransferState::Queued);
  // The filter selects b alone; a must stay queued, which tells this call from CancelAll.
  api->CancelByFilter(Background(), [b](const TransferItem& i) { return i.ID() == b; });
  EXPECT_EQ(items[0]->State(), TransferState::Queued);
  EXPECT_EQ(items[1]->State(), TransferState::Cancelled);
  api->CancelTransfer(Background(), a);
  EXPECT_EQ(items[0]->State(), TransferState::Cancelled);

  EXPECT_FALSE(api->SetWorkersPerServer(Background(), 4));
  EXPECT_EQ(e.limiter->WorkersPerServer(), 4);
  // The engine began with no servers, so a length of 2 shows that the list reached the connection
  // manager.
  api->SetURLs(Background(), {Server(1), Server(2)});
  EXPECT_EQ(e.servers->Len(), 2);
  EXPECT_FALSE(api->SetFileRoot(Background(), dir.path().string()));
  EXPECT_EQ(files->FileRoot(), dir.path().string());
}

TEST_F(ClientAPITest, AStoppedAPIRefusesEveryOperation) {
  // Only the API is stopped. The services behind it stay up, so the refusals below come from the
  // API's own state check.
  api->Stop(Background());
  // The file is readable, so the upload below has no other reason to fail.
  WriteBytes(dir.Join("a.bin"), 1);
  const std::string stopped = "error=\"current state stopped\"";
  struct Case {
    const char* text;
    std::function<void()> call;
  } cases[] = {
      {"could not perform cancel all action transfers", [&] { api->CancelAll(Background()); }},
      {"could not cancel transfer", [&] { api->CancelTransfer(Background(), Uuid::NewRandom()); }},
      {"could not close server connections", [&] { api->CloseConnections(Background()); }},
      {"could not pause transfer", [&] { api->PauseTransfer(Background(), Uuid::NewRandom()); }},
      {"could not resume transfer", [&] { api->ResumeTransfer(Background(), Uuid::NewRandom()); }},
      {"could not set URLs", [&] { api->SetURLs(Background(), {Server(1)}); }},
      {"could not subscribe", [&] { EXPECT_FALSE(api->Subscribe(Background())); }},
      {"could not upload file", [&] { EXPECT_TRUE(Upload(dir.Join("a.bin")).IsNil()); }},
      {"could not download file",
       [&] {
         EXPECT_TRUE(
             api->DownloadFile(Background(), dir.Join("d.bin"), "r", Metadata{}, {}).IsNil());
       }},
  };
  for (const auto& c : cases) {
    c.call();
    // The text and the cause must stand in the same error line, and exactly one line may carry
    // them: a second would mean that a caller logs what target has logged already.
    EXPECT_EQ(logs.Count({"level=error", std::string("msg=\"") + c.text + "\"", stopped}), 1)
        << c.text;
  }
  // Neither the upload nor the server list got through to the engine.
  EXPECT_EQ(e.manager->Len(), 0);
  EXPECT_EQ(e.servers->Len(), 0);

  // These two return their cause wrapped instead of an empty result, so the full text is checked.
  Error err = api->SetWorkersPerServer(Background(), 3);
  EXPECT_EQ(err.Message(), "client API service not running: current state stopped");
  err = api->SetFileRoot(Background(), dir.path().string());
  EXPECT_EQ(err.Message(), "could not set file root: current state stopped");
  // SetFileRoot logs its failure as well as returning it.
  EXPECT_EQ(logs.Count({"level=error", "msg=\"could not set file root\"", stopped}), 1);
}

TEST_F(ClientAPITest, AStoppedFactoryCreatesNothingAndSaysNothing) {
  // The API still runs and still finds the factory, so the nil UUID is the factory's own answer.
  factory->Stop(Background());
  WriteBytes(dir.Join("a.bin"), 1);
  EXPECT_TRUE(Upload(dir.Join("a.bin")).IsNil());
  EXPECT_EQ(e.manager->Len(), 0);
  // No error line at all: target logs only when the API is not running or the lookup fails, and
  // neither happens here.
  EXPECT_EQ(logs.Count({"level=error"}), 0);
}

}  // namespace
}  // namespace vexo::transfer::testing
