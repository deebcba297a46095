#include "transfer_server/received_request.h"

#include <optional>
#include <string>

namespace vexo::transfer_server {

namespace {

namespace pkg = vexo::transfer_util::pkg;

// Field keys, (number << 3) | wire type: 0 for varints, 2 for
// length-delimited fields.
constexpr uint64_t kDataMsgKey = (2 << 3) | 2;    // TransferReq.DataMsg
constexpr uint64_t kUUIDKey = (4 << 3) | 2;       // TransferReq.UUID
constexpr uint64_t kActionKey = (1 << 3) | 0;     // DataMessage.Action
constexpr uint64_t kDataKey = (2 << 3) | 2;       // DataMessage.Data
constexpr uint64_t kChunkSizeKey = (1 << 3) | 0;  // ChunkData.ChunkSize
constexpr uint64_t kChunkDataKey = (2 << 3) | 2;  // ChunkData.ChunkData

// Reads the bytes of a list of slices in order. Every read is bounded by
// `end`, a position counted from the start of the first slice.
class SliceCursor {
 public:
  explicit SliceCursor(const std::vector<grpc::Slice>& slices) : slices_(slices) {
    for (const auto& s : slices) size_ += s.size();
  }
  size_t pos() const { return pos_; }
  size_t size() const { return size_; }

  std::optional<uint64_t> Varint(size_t end) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = byte(end);
      if (!b) return std::nullopt;
      v |= static_cast<uint64_t>(*b & 0x7f) << shift;
      if ((*b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  // The end of a length-delimited field whose length comes next.
  std::optional<size_t> FieldEnd(size_t end) {
    auto len = Varint(end);
    if (!len || *len > end - pos_) return std::nullopt;
    return pos_ + *len;
  }

  // The next `n` bytes (they lie before `end`) as pieces of the slices.
  void Pieces(size_t n, std::vector<std::span<const char>>* out) {
    while (n > 0) {
      const auto& s = slices_[index_];
      const size_t take = std::min(n, s.size() - offset_);
      out->emplace_back(reinterpret_cast<const char*>(s.begin()) + offset_, take);
      advance(take);
      n -= take;
    }
  }

  void Copy(size_t n, std::string* out) {
    std::vector<std::span<const char>> pieces;
    Pieces(n, &pieces);
    out->clear();
    for (auto p : pieces) out->append(p.data(), p.size());
  }

 private:
  std::optional<uint8_t> byte(size_t end) {
    if (pos_ >= end) return std::nullopt;
    uint8_t b = slices_[index_].begin()[offset_];
    advance(1);
    return b;
  }
  void advance(size_t n) {
    pos_ += n;
    offset_ += n;
    while (index_ < slices_.size() && offset_ == slices_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }

  const std::vector<grpc::Slice>& slices_;
  size_t index_ = 0, offset_ = 0, pos_ = 0, size_ = 0;
};

// The short way, for the encoding an upload chunk has: DataMsg {Action,
// Data {ChunkSize, ChunkData}} and UUID, each field at most once. False for
// anything else, which the library then parses.
class ChunkParser {
 public:
  ChunkParser(SliceCursor& c, pkg::TransferReq* msg, std::vector<std::span<const char>>* chunk)
      : c_(c), msg_(msg), chunk_(chunk) {}

  bool Request() {
    bool data = false, uuid = false;
    while (c_.pos() < c_.size()) {
      auto key = c_.Varint(c_.size());
      if (key == kDataMsgKey && !data) {
        data = true;
        if (!dataMessage()) return false;
      } else if (key == kUUIDKey && !uuid) {
        uuid = true;
        auto end = c_.FieldEnd(c_.size());
        if (!end) return false;
        std::string* text = msg_->mutable_uuid();
        c_.Copy(*end - c_.pos(), text);
        // ASCII is valid UTF-8; anything else the library checks.
        for (char ch : *text)
          if (static_cast<unsigned char>(ch) >= 0x80) return false;
      } else {
        return false;
      }
    }
    return data;
  }

 private:
  bool dataMessage() {
    auto end = c_.FieldEnd(c_.size());
    if (!end) return false;
    pkg::TransferReq::DataMessage* m = msg_->mutable_datamsg();
    bool action = false, data = false;
    while (c_.pos() < *end) {
      auto key = c_.Varint(*end);
      if (key == kActionKey && !action) {
        action = true;
        auto v = c_.Varint(*end);
        if (!v) return false;
        m->set_action(
            static_cast<pkg::TransferReq::DataMessage::DataAction>(static_cast<int32_t>(*v)));
      } else if (key == kDataKey && !data) {
        data = true;
        if (!chunkData(m->mutable_data(), *end)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  bool chunkData(pkg::ChunkData* d, size_t outer) {
    auto end = c_.FieldEnd(outer);
    if (!end) return false;
    bool size = false, bytes = false;
    while (c_.pos() < *end) {
      auto key = c_.Varint(*end);
      if (key == kChunkSizeKey && !size) {
        size = true;
        auto v = c_.Varint(*end);
        if (!v) return false;
        d->set_chunksize(static_cast<int64_t>(*v));
      } else if (key == kChunkDataKey && !bytes) {
        bytes = true;
        auto e = c_.FieldEnd(*end);
        if (!e) return false;
        c_.Pieces(*e - c_.pos(), chunk_);
      } else {
        return false;
      }
    }
    return true;
  }

  SliceCursor& c_;
  pkg::TransferReq* msg_;
  std::vector<std::span<const char>>* chunk_;
};

}  // namespace

grpc::Status ReceivedRequest::Parse(grpc::ByteBuffer* buffer) {
  msg_.Clear();
  slices_.clear();
  chunk_.clear();
  owned_.clear();
  grpc::Status dumped = buffer->Dump(&slices_);
  buffer->Clear();
  if (!dumped.ok()) return dumped;
  SliceCursor c(slices_);
  if (ChunkParser(c, &msg_, &chunk_).Request()) return grpc::Status::OK;

  msg_.Clear();
  chunk_.clear();
  std::string whole;
  whole.reserve(c.size());
  for (const auto& s : slices_) whole.append(reinterpret_cast<const char*>(s.begin()), s.size());
  slices_.clear();
  if (!msg_.ParseFromString(whole)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "could not parse the request");
  }
  // Chunk() is where the bytes are, whichever way the message was parsed.
  if (msg_.has_datamsg() && msg_.datamsg().has_data()) {
    owned_ = std::move(*msg_.mutable_datamsg()->mutable_data()->mutable_chunkdata());
    msg_.mutable_datamsg()->mutable_data()->clear_chunkdata();
    if (!owned_.empty()) chunk_.emplace_back(owned_.data(), owned_.size());
  }
  return grpc::Status::OK;
}

int64_t ReceivedRequest::ChunkBytes() const {
  int64_t n = 0;
  for (auto p : chunk_) n += static_cast<int64_t>(p.size());
  return n;
}

}  // namespace vexo::transfer_server
