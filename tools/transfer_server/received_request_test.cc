// Requests taken apart as the server receives them, against the library's
// own parser, whatever slices the framework happens to receive them in.
#include "transfer_server/received_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::transfer_server {
namespace {

namespace pkg = vexo::transfer_util::pkg;
using Req = pkg::TransferReq;

// `wire` in slices of `step` bytes (the last may be shorter).
grpc::ByteBuffer InSlices(const std::string& wire, size_t step) {
  // Ten bytes with a step of 4 become slices of 4, 4 and 2. Empty wire bytes give a buffer of no
  // slices.
  std::vector<grpc::Slice> slices;
  for (size_t at = 0; at < wire.size(); at += step) slices.emplace_back(wire.substr(at, step));
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// The size is set apart from the bytes, so a case can claim a count that does not match them.
Req Chunk(const std::string& bytes, int64_t size, const std::string& uuid) {
  Req r;
  r.mutable_datamsg()->mutable_data()->set_chunkdata(bytes);
  r.mutable_datamsg()->mutable_data()->set_chunksize(size);
  r.set_uuid(uuid);
  return r;
}

// The pattern runs 3, 10, 17 and on, wrapping at 256. Neighbouring bytes differ and high bytes
// occur, so a lost or swapped piece shows up in a comparison.
std::string Bytes(int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
  return s;
}

// The message and chunk a ReceivedRequest holds, put back together.
Req Reassembled(const ReceivedRequest& r) {
  Req out = r.Message();
  // Without this return, mutable_datamsg() below would create a data message, or a Data field,
  // that the request never had.
  if (!out.datamsg().has_data()) return out;
  std::string bytes;
  for (auto p : r.Chunk()) bytes.append(p.data(), p.size());
  out.mutable_datamsg()->mutable_data()->set_chunkdata(bytes);
  return out;
}

// Covers both ways through Parse: data messages take the short one, while the start, close and
// empty requests fall back to the library. Comparing serialized bytes also catches a field that is
// present when it should be absent.
TEST(ReceivedRequest, GivesWhatTheLibraryParsesInEverySlicing) {
  const std::string uuid = "2f1e0c4a-9b3d-4e5f-8a7b-6c5d4e3f2a10";
  std::vector<std::pair<std::string, Req>> cases;
  cases.emplace_back("empty chunk", Chunk("", 0, uuid));
  cases.emplace_back("one byte", Chunk("x", 1, uuid));
  cases.emplace_back("20000 bytes", Chunk(Bytes(20000), 20000, uuid));
  cases.emplace_back("size beyond the bytes", Chunk(Bytes(10), 11, uuid));
  cases.emplace_back("negative size", Chunk(Bytes(10), -5, ""));
  cases.emplace_back("no UUID", Chunk(Bytes(300), 300, ""));
  Req pause = Chunk("", 0, uuid);
  pause.mutable_datamsg()->set_action(Req::DataMessage::PAUSE);
  cases.emplace_back("pause", pause);
  Req odd = Chunk("ab", 2, uuid);
  // A negative enum value is sign-extended to a ten-byte varint, so this exercises the longest
  // varint and the narrowing back to int32_t.
  odd.mutable_datamsg()->set_action(static_cast<Req::DataMessage::DataAction>(-3));
  cases.emplace_back("unknown action", odd);
  Req start;
  start.mutable_startmsg()->set_totalbytes(99);
  start.mutable_startmsg()->set_metadata("{\"AssetID\":4}");
  start.set_uuid(uuid);
  cases.emplace_back("start", start);
  Req close;
  close.mutable_closemsg()->set_status(Req::CloseMessage::CANCEL);
  cases.emplace_back("close", close);
  Req bare;
  // The call alone marks the field as present; the wire is then a key and a length of 0.
  bare.mutable_datamsg();
  cases.emplace_back("data message without data", bare);
  cases.emplace_back("nothing", Req());

  for (const auto& [name, msg] : cases) {
    const std::string wire = msg.SerializeAsString();
    // The first step puts everything in one slice, and a step of 1 splits every multi-byte varint
    // and length. With 4096 the 20000-byte chunk spans five slices.
    for (size_t step : {wire.size() + 1, size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(name + ", slices of " + std::to_string(step));
      grpc::ByteBuffer buf = InSlices(wire, step);
      ReceivedRequest r;
      ASSERT_TRUE(r.Parse(&buf).ok());
      EXPECT_EQ(Reassembled(r).SerializeAsString(), wire);
      // For a request without a data message the accessors return defaults, so the expected count
      // is 0.
      EXPECT_EQ(r.ChunkBytes(), static_cast<int64_t>(msg.datamsg().data().chunkdata().size()));
      EXPECT_EQ(r.Message().datamsg().data().chunkdata(), "");
      EXPECT_EQ(buf.Length(), 0u);
    }
  }
}

TEST(ReceivedRequest, KeepsAChunkInTheSlicesItArrivedIn) {
  const std::string bytes = Bytes(50000);
  grpc::ByteBuffer buf = InSlices(Chunk(bytes, 50000, "u").SerializeAsString(), 16384);
  ReceivedRequest r;
  ASSERT_TRUE(r.Parse(&buf).ok());
  // The fields before the chunk take 16 bytes, so its pieces are 16368, 16384, 16384 and 864 bytes
  // long. A chunk parsed by the library would be a single piece.
  EXPECT_GE(r.Chunk().size(), 3u);  // pieces of the slices, not one copy
  EXPECT_EQ(Reassembled(r).datamsg().data().chunkdata(), bytes);
}

TEST(ReceivedRequest, UnusualEncodingsAreLeftToTheLibrary) {
  const std::string chunk = Chunk(Bytes(40), 40, "u").SerializeAsString();
  // A field the short way does not know, a field twice (the last counts),
  // and a UUID that is not ASCII.
  Req unknownField;
  unknownField.ParseFromString(chunk + std::string("\x28\x07", 2));  // field 5, varint 7
  const Req twice = Chunk("zz", 2, "second");
  Req twiceParsed;
  // Parsing two encodings joined together merges them, so the later values win. The short way has
  // already stored the first chunk when it meets the second DataMsg, which is why Parse must clear
  // the message and the pieces before falling back.
  twiceParsed.ParseFromString(chunk + twice.SerializeAsString());
  const Req accented = Chunk("a", 1, "caf\xc3\xa9");
  for (const auto& [wire, want] :
       std::vector<std::pair<std::string, Req>>{{chunk + std::string("\x28\x07", 2), unknownField},
                                                {chunk + twice.SerializeAsString(), twiceParsed},
                                                {accented.SerializeAsString(), accented}}) {
    grpc::ByteBuffer buf = InSlices(wire, 5);
    ReceivedRequest r;
    ASSERT_TRUE(r.Parse(&buf).ok());
    EXPECT_EQ(Reassembled(r).SerializeAsString(), want.SerializeAsString());
  }
}

// Giving up in the short way is not an error in itself; Parse fails only once the library has
// refused the bytes too. In the first case 51 bytes are cut to 41, leaving 39 where the outer
// length promises 46.
TEST(ReceivedRequest, MalformedBytesFailAsTheLibraryWould) {
  const std::string chunk = Chunk(Bytes(40), 40, "u").SerializeAsString();
  const std::vector<std::string> bad = {
      chunk.substr(0, chunk.size() - 10),    // cut short
      std::string("\x12\x7f", 2) + chunk,    // a length beyond the end
      std::string("\x12\x02\x12\x05xx", 6),  // inner length beyond the outer
      std::string(11, '\xff'),               // a varint that never ends
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& wire = bad[i];
    Req lib;
    // Guards the list itself: an entry that the library accepts would prove nothing about Parse.
    ASSERT_FALSE(lib.ParseFromString(wire));
    grpc::ByteBuffer buf = InSlices(wire, 2);
    ReceivedRequest r;
    EXPECT_FALSE(r.Parse(&buf).ok());
  }
}

}  // namespace
}  // namespace vexo::transfer_server
