/*
 * Pins down the behaviour of transfer items and the small types around them: state changes,
 * percentages, texts, credentials, metadata encoding, the final-event gate and service lookup.
 * Items are built through NewItem and driven directly, without a worker or a server; fakes for the
 * metadata record, speed record, manager and queue stand at the edges. Most tests walk a table of
 * cases and make a fresh item for each, because a Complete or Cancelled item cannot be moved on
 * with SetState.
 */
#include "transfer/transfer_item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transfer/queue.h"
#include "transfer/service_state.h"
#include "transfer/test_support.h"
#include "transfer/transfer_manager.h"

namespace vexo::transfer {
namespace {

// Dereferences the parse result unchecked, so pass only literals known to be valid UUIDs. The
// constants below call it during static initialisation.
Uuid MustParse(std::string_view text) { return *Uuid::Parse(text); }

const Uuid kItemID = MustParse("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
const Uuid kServerID = MustParse("123e4567-e89b-42d3-a456-426614174000");

std::shared_ptr<TransferItem> NewItem(TransferDirection d = TransferDirection::Upload,
                                      MetadataValue metadata = {}) {
  // Leaves completedBytes at its default of 0. Items made here share one id, so tests with several
  // items cannot tell them apart by it.
  return TransferItem::New(kItemID, d, "/data/in/photo.psd", "resp-1", std::move(metadata));
}

TEST(TransferTexts, StatesAndDirections) {
  // The numbers are the states' wire values, so reordering the enum fails here. 6 and 0xffffffff
  // lie outside it and must still give a text.
  const std::vector<std::pair<uint32_t, std::string>> states = {
      {0, "Queued"},   {1, "Processing"}, {2, "Paused"},  {3, "Errored"},
      {4, "Complete"}, {5, "Cancelled"},  {6, "Unknown"}, {0xffffffff, "Unknown"}};
  for (const auto& [v, text] : states) {
    EXPECT_EQ(String(static_cast<TransferState>(v)), text) << v;
  }
  EXPECT_EQ(String(TransferDirection::Download), "Download");
  EXPECT_EQ(String(TransferDirection::Upload), "Upload");
  EXPECT_EQ(String(static_cast<TransferDirection>(2)), "Unknown");
  // An empty Error means the service may run; the other two states are named in the message.
  EXPECT_EQ(canRun(kernel::State::kRunning), Error());
  EXPECT_EQ(canRun(kernel::State::kInitialised).Message(), "current state initialised");
  EXPECT_EQ(canRun(kernel::State::kStopped).Message(), "current state stopped");
}

TEST(ServerConnectionDetail, AddressAndText) {
  ServerConnectionDetail v6{"::1", "8080", kServerID, true};
  ServerConnectionDetail v4{"10.0.0.5", "443", kServerID, false};
  // Addr brackets the IPv6 host so that its colons cannot be confused with the one before the
  // port. String leaves the host bare, and the last field chooses between http and https.
  EXPECT_EQ(v6.Addr(), "[::1]:8080");
  EXPECT_EQ(v4.Addr(), "10.0.0.5:443");
  EXPECT_EQ(v4.String(), "http_10.0.0.5_443_123e4567-e89b-42d3-a456-426614174000");
  EXPECT_EQ(v6.String(), "https_::1_8080_123e4567-e89b-42d3-a456-426614174000");
  EXPECT_TRUE(ServerConnectionDetail{}.Empty());
  EXPECT_FALSE(v4.Empty());
}

TEST(TransferAccess, NoTextFormCarriesTheSecret) {
  transferAccess a("AKID", "s3cr3t-value");
  transferAccess b("AKID", "other-secret");
  EXPECT_EQ(a.accessID(), "AKID");
  EXPECT_EQ(a.secret(), "s3cr3t-value");
  // Covers the ways an object could reach a log or a map key: its own text, fmt formatting and the
  // cache key.
  for (const std::string& text : {a.String(), fmt::format("{}", a), a.CacheKey()}) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("AKID_", 0), 0u) << text;
  }
  // The key must depend on the secret without containing it: the same id with another secret gives
  // another key, while a separate object with equal credentials gives the same one.
  EXPECT_NE(a.CacheKey(), b.CacheKey());
  EXPECT_EQ(a.CacheKey(), transferAccess("AKID", "s3cr3t-value").CacheKey());
}

TEST(TransferItem, PercentageComplete) {
  struct Case {
    uint64_t total, done;
    TransferState state;
    int want;
  };
  // The rows sit on the edges: 999 of 1000 stays 99, 5000 of 1000 is capped, 1 of 3 truncates from
  // 33.3 to 33. A total of 0 gives 0 while Queued but 100 once Complete, and 10 of 1000 also shows
  // 100 when Complete.
  const Case cases[] = {
      {0, 0, TransferState::Queued, 0},           {1000, 500, TransferState::Processing, 50},
      {1000, 999, TransferState::Processing, 99}, {1000, 1000, TransferState::Queued, 100},
      {1000, 1000, TransferState::Errored, 100},  {1000, 5000, TransferState::Processing, 100},
      {1000, 10, TransferState::Complete, 100},   {0, 0, TransferState::Complete, 100},
      {3, 1, TransferState::Paused, 33},
  };
  for (const auto& c : cases) {
    auto item = NewItem();
    item->SetTotalBytes(c.total);
    item->SetCompletedBytes(c.done);
    item->SetState(c.state);
    EXPECT_EQ(item->percentageComplete(), c.want)
        << c.done << "/" << c.total << " " << String(c.state);
  }
}

TEST(TransferItem, TerminalStatesStay) {
  const TransferState all[] = {TransferState::Queued,   TransferState::Processing,
                               TransferState::Paused,   TransferState::Errored,
                               TransferState::Complete, TransferState::Cancelled};
  // Tries all 36 pairs, including a state set to itself. Errored is not terminal, so an Errored
  // item takes whatever state it is given next.
  for (TransferState from : all) {
    for (TransferState to : all) {
      auto item = NewItem();
      item->SetState(from);
      item->SetState(to);
      TransferState want = IsTerminal(from) ? from : to;
      EXPECT_EQ(item->State(), want) << String(from) << " -> " << String(to);
    }
  }
}

TEST(TransferItem, AServerConfirmationCompletesAllButAFailedItem) {
  const TransferState all[] = {TransferState::Queued,   TransferState::Processing,
                               TransferState::Paused,   TransferState::Errored,
                               TransferState::Complete, TransferState::Cancelled};
  for (TransferState from : all) {
    auto item = NewItem();
    item->SetState(from);
    item->SetConfirmed();
    // Cancelled becomes Complete here, a change that SetState refuses in the test above.
    TransferState want = from == TransferState::Errored ? from : TransferState::Complete;
    EXPECT_EQ(item->State(), want) << String(from);
  }
}

TEST(TransferItem, CredentialsAndServerSecret) {
  auto plain = NewItem();
  EXPECT_EQ(plain->AccessID(), "");
  EXPECT_EQ(plain->Access(), nullptr);
  // With neither credentials nor a server, the secret is the nil UUID's text, not an empty string.
  EXPECT_EQ(plain->Secret(), "00000000-0000-0000-0000-000000000000");
  plain->SetServerURL({"10.0.0.5", "443", kServerID, true});
  EXPECT_EQ(plain->Secret(), "123e4567-e89b-42d3-a456-426614174000");
  ASSERT_TRUE(plain->ServerURL().has_value());
  EXPECT_EQ(plain->ServerURL()->Addr(), "10.0.0.5:443");

  auto signed_item = NewItem();
  // An option is a plain callable, applied here by hand to an existing item.
  WithSecret("AKID", "the-secret")(*signed_item);
  signed_item->SetServerURL({"10.0.0.5", "443", kServerID, true});
  EXPECT_EQ(signed_item->AccessID(), "AKID");
  // The credentials win although a server is set as well.
  EXPECT_EQ(signed_item->Secret(), "the-secret");
  EXPECT_EQ(signed_item->String().find("the-secret"), std::string::npos);
}

TEST(TransferItem, TextAndProgressSnapshot) {
  auto item = NewItem(TransferDirection::Download);
  item->SetTotalBytes(1000);
  item->SetCompletedBytes(250);
  item->SetState(TransferState::Processing);
  EXPECT_EQ(item->String(),
            "TransferItem{6ba7b810-9dad-41d1-80b4-00c04fd430c8 25% - Download [Processing]}");

  // Wrapping puts context in front of the text but keeps the cause in the chain, so both the full
  // message and the Is check below must hold.
  Error err = Wrap(ErrUserCancelledTransfer(), "leaving download process loop");
  TransferItemProgress p = item->progress(err);
  item->SetState(TransferState::Errored);  // a snapshot does not follow the item
  // Still 1, Processing, although the item is Errored by now.
  EXPECT_EQ(p.State(), 1);
  EXPECT_EQ(p.StateValue(), TransferState::Processing);
  EXPECT_EQ(p.PercentageComplete(), 25u);
  EXPECT_EQ(p.ID(), "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  EXPECT_EQ(p.Filepath(), "/data/in/photo.psd");
  EXPECT_EQ(p.ResponseID(), "resp-1");
  EXPECT_EQ(p.Error(), "leaving download process loop: user has cancelled the transfer");
  EXPECT_TRUE(Is(p.Err(), ErrUserCancelledTransfer()));
  EXPECT_EQ(p.String(),
            "TransferItemProgress{6ba7b810-9dad-41d1-80b4-00c04fd430c8 25% - Processing}");
  EXPECT_EQ(item->progress().Error(), "");
  // Changes the id of this copy only; the snapshot has no link back to the item.
  p.SetID(kServerID);
  EXPECT_EQ(p.ID(), kServerID.String());
}

// A stand-in for the transfer metadata record.
struct FakeRecord {
  explicit FakeRecord(std::string j, Error e = {}) : json(std::move(j)), err(std::move(e)) {}
  std::string json;
  Error err;
  // Hands back the text as given, valid or not. A broken text therefore fails later, in
  // compaction, while a set error fails at once, in encoding.
  Result<std::string> MarshalJSON() const {
    if (err) return err;
    return json;
  }
};

// A record whose encoder cannot fail, as the transfer metadata record's.
struct PlainRecord {
  // Returns a bare string where FakeRecord returns a Result; MetadataValue has to take both forms.
  std::string MarshalJSON() const { return "{\"Filepath\":\"a<b\"}"; }
};

TEST(TransferItem, MetadataBytes) {
  testing::LogCapture logs;
  auto bytes = [](MetadataValue m) {
    return NewItem(TransferDirection::Upload, m)->metadataBytes(Background());
  };
  // Metadata that was never set encodes as JSON null, not as an empty text.
  EXPECT_EQ(bytes({}), "null\n");
  EXPECT_EQ(bytes(PlainRecord{}), "{\"Filepath\":\"a\\u003cb\"}\n");
  EXPECT_EQ(
      bytes(FakeRecord{R"({"AssetID":12,"Filepath":"R&D <1>.psd","CustomValues":null})"}),
      "{\"AssetID\":12,\"Filepath\":\"R\\u0026D \\u003c1\\u003e.psd\",\"CustomValues\":null}\n");
  // Whitespace goes outside strings but stays inside them, and numbers keep their spelling: -2.5e3
  // is not rewritten.
  EXPECT_EQ(bytes(FakeRecord{" { \"a\" : [ 1 , -2.5e3 , true ] ,\n\"b\":\"x y\\\"z\" } "}),
            "{\"a\":[1,-2.5e3,true],\"b\":\"x y\\\"z\"}\n");
  // The capture adds up over the whole test, so this zero has to be checked before the failing
  // cases below.
  EXPECT_EQ(logs.Count({"could not JSON encode TransferItem metadata"}), 0);

  // Truncated JSON passes the encoder and fails in compaction; the next case fails in the encoder
  // itself. Both give an empty text without the newline, and one log line each, hence the count of
  // 2.
  EXPECT_EQ(bytes(FakeRecord{"{\"a\":"}), "");
  EXPECT_EQ(bytes(FakeRecord{"", Error::New("no encoder")}), "");
  EXPECT_EQ(logs.Count({"level=error", "could not JSON encode TransferItem metadata", "Metadata="}),
            2);
  // Only the second failure carries this cause, so the count is 1 out of the 2 lines.
  EXPECT_EQ(logs.Count({"could not JSON encode TransferItem metadata", "error=\"no encoder\""}), 1);

  // The record comes back out unchanged for filters.
  auto item = NewItem(TransferDirection::Upload, FakeRecord{"{}"});
  ASSERT_NE(item->Metadata().Get<FakeRecord>(), nullptr);
  EXPECT_EQ(item->Metadata().Get<FakeRecord>()->json, "{}");
  // Asking for a type other than the stored one gives null instead of a conversion.
  EXPECT_EQ(item->Metadata().Get<std::string>(), nullptr);
}

TEST(CompactJSON, ValidAndInvalidTexts) {
  // Escapes already in the input stay as written, while a raw U+2028 character is turned into its
  // escape.
  const std::pair<std::string, std::string> valid[] = {
      {"0", "0"},
      {" \"\\u00e9\\n\" ", "\"\\u00e9\\n\""},
      {"[]", "[]"},
      {"{ }", "{}"},
      {"\"\xE2\x80\xA8\"", "\"\\u2028\""},
      {"{\"k\":{\"n\":[null,false,0.5,1E+2]}}", "{\"k\":{\"n\":[null,false,0.5,1E+2]}}"},
  };
  for (const auto& [in, want] : valid) {
    auto r = compactJSON(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Message();
    EXPECT_EQ(*r, want);
  }
  // Each text breaks one rule of the grammar, such as a trailing comma, a leading zero, a raw
  // newline inside a string, an unquoted key or text after the value.
  const std::string invalid[] = {"",     "{",     "[1,]",       "{\"a\" 1}", "01",
                                 "1.",   "tru",   "\"a\nb\"",   "\"\\x\"",   "\"\\u12g4\"",
                                 "[1]x", "{1:2}", "\"unclosed", "-",         "1e"};
  for (const auto& in : invalid) EXPECT_FALSE(compactJSON(in).ok()) << in;
  // Both texts are well formed, so depth alone decides: 900 levels must pass and 5000 must be
  // refused.
  EXPECT_TRUE(compactJSON(std::string(900, '[') + std::string(900, ']')).ok());
  EXPECT_FALSE(compactJSON(std::string(5000, '[') + std::string(5000, ']')).ok());
}

TEST(TransferItem, ExactlyOneFinalEvent) {
  // Repeated because one round may happen to run its threads one after another and show no race.
  for (int round = 0; round < 20; ++round) {
    auto item = NewItem();
    EXPECT_TRUE(item->canSend());
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] { winners += item->canSendFinal() ? 1 : 0; });
    }
    // The threads hold references to locals of this round, so they must be joined before the
    // counts are read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    // The claim is permanent: both checks stay false for the rest of the item's life.
    EXPECT_FALSE(item->canSend());
    EXPECT_FALSE(item->canSendFinal());
  }
}

TEST(TransferItem, SpeedRecordSeam) {
  // Each call appends one letter, so a single string comparison checks the calls, their number and
  // their order.
  struct Recorder : TransferSpeedi {
    void start() override { calls += "s"; }
    void pause() override { calls += "p"; }
    void stop(const Context&) override { calls += "x"; }
    std::string calls;
  };
  auto item = NewItem();
  item->speedStart();  // no record: nothing happens
  item->speedStop(Background());
  auto rec = std::make_shared<Recorder>();
  item->SetSpeedLogger(rec);
  item->speedStart();
  item->speedPause();
  item->speedStart();
  item->speedStop(Background());
  // Starts with the first call made after the record was attached; the two earlier calls were
  // dropped, not kept for later.
  EXPECT_EQ(rec->calls, "spsx");
}

// Only deleteTransfer records anything; the other overrides exist to satisfy the interface.
class FakeManager : public testing::FakeService<TransferManageri> {
 public:
  void CancelAll(const Context&) override {}
  void CancelByFilter(const Context&, const TransferFilterFunc&) override {}
  void CancelTransfer(const Context&, const Uuid&) override {}
  int Len() override { return 0; }
  void PauseTransfer(const Context&, const Uuid&) override {}
  void ResumeTransfer(const Context&, const Uuid&) override {}
  void addTransfer(std::shared_ptr<TransferItem>) override {}
  // Keeps the id, not the pointer, because the caller's item may be gone when the list is read.
  void deleteTransfer(const TransferItem* item) override { deleted.push_back(item->ID()); }
  Error CancelAllAndWait(const Context&) override { return {}; }
  Error WaitForLiveTransfers(const Context&) override { return {}; }

  std::vector<Uuid> deleted;
};

TEST(TransferItem, CloseRemovesFinishedItemsFromTheManager) {
  auto k = kernel::Kernel::New(Background());
  auto item = NewItem();
  item->SetState(TransferState::Errored);
  item->Close(k.get());  // no manager registered: nothing to do, no failure

  auto manager = std::make_shared<FakeManager>();
  // AddService returns an Error that converts to true on failure, so false means registered. The
  // cast hands it over as the interface type, while `manager` stays typed as the fake to read
  // `deleted`.
  ASSERT_FALSE(kernel::AddService(k.get(), ServiceKeyTransferManager,
                                  std::static_pointer_cast<TransferManageri>(manager)));
  const std::pair<TransferState, bool> cases[] = {
      {TransferState::Queued, false},  {TransferState::Processing, false},
      {TransferState::Paused, false},  {TransferState::Errored, true},
      {TransferState::Complete, true}, {TransferState::Cancelled, true}};
  for (const auto& [state, removed] : cases) {
    // One manager serves all the cases, so its list is emptied first; otherwise a removal in one
    // case would count in the next.
    manager->deleted.clear();
    auto it = NewItem();
    it->SetState(state);
    it->Close(k.get());
    EXPECT_EQ(manager->deleted.size(), removed ? 1u : 0u) << String(state);
  }
  k->StopAll(Background());
}

// Does nothing at all: the lookup test compares only which object comes back.
class FakeQueue : public Queuei {
 public:
  Error Run(const Context&, kernel::Kernel*) override { return {}; }
  kernel::State State() const override { return kernel::State::kRunning; }
  void Stop(const Context&) override {}
  void Add(const Context&, std::shared_ptr<TransferItem>) override {}
  int Len() override { return 0; }
  std::shared_ptr<TransferItem> Next(const Context&) override { return nullptr; }
};

TEST(QueueFromDirection, FindsTheQueueByKey) {
  auto k = kernel::Kernel::New(Background());
  // A kernel without the queue gives null, so this check has to come before the registrations.
  EXPECT_EQ(queueFromDirection(TransferDirection::Upload, k.get()), nullptr);
  std::shared_ptr<Queuei> up = std::make_shared<FakeQueue>();
  std::shared_ptr<Queuei> down = std::make_shared<FakeQueue>();
  ASSERT_FALSE(kernel::AddService(k.get(), ServiceKeyUploadQueue, up));
  ASSERT_FALSE(kernel::AddService(k.get(), ServiceKeyDownloadQueue, down));
  EXPECT_EQ(queueFromDirection(TransferDirection::Upload, k.get()), up);
  EXPECT_EQ(queueFromDirection(TransferDirection::Download, k.get()), down);
  // A value outside the enum falls to the download queue, not to null.
  EXPECT_EQ(queueFromDirection(static_cast<TransferDirection>(9), k.get()), down);
  // A null kernel is accepted and gives null, even though an upload queue is registered elsewhere.
  EXPECT_EQ(queueFromDirection(TransferDirection::Upload, nullptr), nullptr);
  k->StopAll(Background());
}

TEST(TransferKeys, NamesAsTheKernelKnowsThem) {
  // The names are spelled on their own and need not follow the identifiers: ServiceKeyClientAPI is
  // plain "API". Renaming a constant leaves this test passing; changing its text does not.
  EXPECT_EQ(ServiceKeyClientAPI.Name(), "API");
  EXPECT_EQ(ServiceKeyConnectionManager.Name(), "Connection Manager");
  EXPECT_EQ(ServiceKeyDownloadQueue.Name(), "Download Queue");
  EXPECT_EQ(ServiceKeyFilesystemManager.Name(), "Filesystem Manager");
  EXPECT_EQ(ServiceKeyResourceLimiter.Name(), "Resource Limiter");
  EXPECT_EQ(ServiceKeySubPub.Name(), "Sub Pub");
  EXPECT_EQ(ServiceKeyTransferFactory.Name(), "Transfer Factory");
  EXPECT_EQ(ServiceKeyTransferManager.Name(), "Transfer Manager");
  EXPECT_EQ(ServiceKeyTransferWorker.Name(), "Transfer Worker");
  EXPECT_EQ(ServiceKeyUploadQueue.Name(), "Upload Queue");
}

}  // namespace
}  // namespace vexo::transfer
