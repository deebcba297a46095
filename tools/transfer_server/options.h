// Command line of the test transfer server: single-dash flags
// (-port 0, -port=0, --port 0); a flag without a value is a boolean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace vexo::transfer_server {

// The largest message the daemon sends or accepts; download chunks leave room
// for the envelope of the message that carries them.
inline constexpr int64_t kMessageLimit = 3'999'744;
inline constexpr int64_t kMaxChunkSize = kMessageLimit - 64;
// Freed memory the server keeps for reuse (see KeepStreamingBuffersForReuse):
// a few dozen chunks' worth, so that it never trims and refaults its heap.
inline constexpr size_t kKeptFreeBytes = size_t{256} << 20;

// Misbehaviour on purpose, for tests of the client. Counts are 1-based; 0
// (or -1 for abort_after) leaves a fault off.
struct Faults {
  int64_t chunk_error = 0;        // upload data message that is answered ERROR
  int64_t chunk_error_times = 1;  // ... and how many messages from it on
  bool post_upload_error = false;
  int64_t download_error = 0;   // download request answered with Returned.Error
  int64_t bad_chunk_size = 0;   // download chunk whose ChunkSize exceeds its bytes
  int64_t abort_after = -1;     // chunks answered before the stream is aborted
  int64_t rewind = 0;           // bytes a resumed upload's StartFrom is set back
  int64_t announce_total = -1;  // TotalBytes of a download's start answer
  bool ignore_resume = false;   // downloads are served from byte 0
  // Download requests answered with something other than their chunk, which
  // the next request gets instead.
  int64_t garbage_answer = 0;  // bytes that do not parse as a TransferResp
  int64_t wrong_answer = 0;    // a Received
  int64_t no_data_answer = 0;  // a Returned without Data
  bool chunks_ahead = false;   // the first download request gets every chunk, then OK
  // Messages never answered: the stream stays open, the server sends nothing
  // more, until the client ends the call.
  bool silent_start = false;
  int64_t silent_chunk = 0;   // data message: upload chunk or download request
  bool silent_close = false;  // an upload's COMPLETE close message
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert_file, key_file;
  std::string make_certs;  // write a throw-away CA and certificate here and exit
  std::string uploads = "uploads";
  std::string downloads = "downloads";
  int64_t chunk_size = 1 << 20;
  int64_t max_frame = 0;                      // announced in start answers and enforced when > 0
  std::map<std::string, std::string> access;  // access id -> secret
  std::string server_id;                      // key of calls without credentials
  Faults faults;
  int64_t fault_streams = 0;  // faults hit only the first N streams; 0: all
  int64_t chunk_delay_ms = 0;
  int64_t drop_at_stream = 0;
  int64_t drop_after_chunks = 0;
  bool no_tls = false;  // accept TCP connections and never speak
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Options options;
  std::string message;  // for kHelp and kError: what to print
};

ParseOutcome ParseOptions(const std::vector<std::string>& args);
std::string Usage();

}  // namespace vexo::transfer_server
