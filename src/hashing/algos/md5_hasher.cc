/*
 * Turns a byte source into a hex MD5 string and finds candidates that share one. MD5Hex feeds a
 * single digest context, from memory or by successive reads, and Finish closes it. Hash wraps the
 * string as a typed hash, while CheckAll compares stored strings and reads no file data.
 */
#include "hashing/algos/md5_hasher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>
#include <span>

#include "base/hex.h"

namespace vexo::hashing::algos {

namespace {

// Ends the digest, so md takes no more data unless it is initialised again. Only the len bytes
// written are encoded: 16 for MD5, hence 32 characters.
std::string Finish(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  return HexString(std::span<const uint8_t>(digest, len));
}

}  // namespace

Result<std::string> MD5Hex(const imageio::ByteSource& file) {
  // Large enough to amortise the read calls, small enough to stay in cache.
  constexpr size_t kChunk = 256 * 1024;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
    return Error::New("md5: could not initialise digest");
  }
  // An empty span sends the source to the read loop below, where a first read of 0 bytes gives the
  // digest of no data.
  if (std::span<const uint8_t> bytes = file.InMemory(); !bytes.empty()) {
    // Digested where they lie, a chunk at a time so that an ended call stops.
    for (size_t at = 0; at < bytes.size(); at += kChunk) {
      if (Error e = file.context().Err()) return e;
      EVP_DigestUpdate(md.get(), bytes.data() + at, std::min(kChunk, bytes.size() - at));
    }
    return Finish(md.get());
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  uint64_t offset = 0;
  for (;;) {
    // Sources fail their reads once the call has ended; this also holds for
    // a source that does not.
    RETURN_IF_ERROR(file.context().Err());
    ASSIGN_OR_RETURN(auto n, file.ReadAt(offset, buf.get(), kChunk));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.get(), n);
    // Advances by what was read, not by kChunk, so a short read neither skips nor repeats bytes.
    offset += n;
  }
  return Finish(md.get());
}

Result<HashOutcome> FileMD5::Hash(const imageio::ByteSource& file, const HasherConfig&,
                                  const SourceTypeSet& generated) const {
  if (generated.count(kMD5SourceType)) return HashOutcome{{}, true};
  ASSIGN_OR_RETURN(auto hex, MD5Hex(file));
  auto h = std::make_shared<hashing::Hash>();
  h->Value = std::move(hex);
  h->SourceType = kMD5SourceType;
  return HashOutcome{{std::move(h)}, true};
}

Result<std::vector<Id>> FileMD5::CheckAll(const HashList& hashes, const HashCheck& check,
                                          const HasherConfig&) const {
  auto values = [](const HashList& l) {
    std::set<std::string> v;
    for (const auto& h : l) {
      if (h && h->SourceType == kMD5SourceType) v.insert(h->Value);
    }
    return v;
  };
  const std::set<std::string> reference = values(hashes);
  std::vector<Id> ids;
  if (reference.empty()) return ids;
  for (const auto& [id, candidate] : check.PotentialMatches) {
    for (const auto& v : values(candidate)) {
      if (reference.count(v)) {
        ids.push_back(id);
        // One shared value is enough; going on could add the same id twice.
        break;
      }
    }
  }
  return ids;
}

}  // namespace vexo::hashing::algos
