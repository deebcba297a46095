/*
 * Turns a list of command-line arguments into an Options value, driven by one static table that
 * pairs each flag's name and help text with a function that checks and stores its value.
 * ParseOptions walks the arguments from left to right, finds the row for each name and hands the
 * value to that row's setter, which writes into the Options under construction. The first bad
 * argument ends the walk with an error outcome, and a help flag ends it as well. Usage prints the
 * same table, so a new row reaches both the parser and the help text.
 */
#include "transfer_server/options.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <optional>

#include "base/uuid.h"

namespace vexo::transfer_server {

namespace {

using Setter = std::function<Error(Options&, const std::string&)>;

// One row of the table. A null arg is more than a gap in the help text: it tells ParseOptions not
// to consume a value for the flag. The name is stored without dashes.
struct Flag {
  const char* name;
  const char* arg;  // nullptr for a boolean flag
  const char* usage;
  Setter set;
};

// Both bounds are inclusive. from_chars skips no blanks, takes no leading plus sign and stops at
// the first character that does not fit, so comparing end with the end of the text is what rejects
// "12x", which would otherwise read as 12. Empty text and numbers too large for int64_t are
// reported through ec.
Result<int64_t> parseInt(const std::string& text, int64_t lo, int64_t hi) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
    return Errorf("invalid value \"{}\": want an integer from {} to {}", text, lo, hi);
  }
  return v;
}

// The lambda copies the member pointer and the bounds, so it stays usable after this function
// returns. A rejected value leaves the field as it was.
Setter intFlag(int64_t Options::*field, int64_t lo, int64_t hi) {
  return [=](Options& o, const std::string& v) {
    auto n = parseInt(v, lo, hi);
    if (n.ok()) o.*field = *n;
    return n.error();
  };
}

Setter faultFlag(int64_t Faults::*field, int64_t lo, int64_t hi) {
  return [=](Options& o, const std::string& v) {
    auto n = parseInt(v, lo, hi);
    if (n.ok()) o.faults.*field = *n;
    return n.error();
  };
}

// The value is ignored because ParseOptions lets a boolean flag through only bare or with "true".
// A switch can therefore be turned on but not off again.
Setter faultSwitch(bool Faults::*field) {
  return [=](Options& o, const std::string&) {
    o.faults.*field = true;
    return Error();
  };
}

// Takes any text, the empty string included, and leaves it to ParseOptions to notice an empty cert
// or key.
Setter stringFlag(std::string Options::*field) {
  return [=](Options& o, const std::string& v) {
    o.*field = v;
    return Error();
  };
}

// An upper bound that leaves room for arithmetic: two such values add up to 2^41, far below the
// limit of int64_t.
constexpr int64_t kBig = int64_t{1} << 40;

// Built on the first call and kept until the program ends, so the pointers that find returns stay
// valid. Lower bounds carry meaning: abort-after goes down to -1, its off value, because 0 already
// asks for an abort after the start, and announce-total accepts 0 as a real total because its off
// value is -1.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> all = {
      {"host", "ADDR", "address to listen on (default 127.0.0.1)", stringFlag(&Options::host)},
      {"port", "PORT", "port to listen on; 0 picks a free one (default 0)",
       [](Options& o, const std::string& v) {
         // Options::port is an int, which intFlag's int64_t member pointer cannot address. The
         // range check keeps the cast from losing anything.
         auto n = parseInt(v, 0, 65535);
         if (n.ok()) o.port = static_cast<int>(*n);
         return n.error();
       }},
      {"cert", "FILE", "PEM certificate chain of the server", stringFlag(&Options::cert_file)},
      {"key", "FILE", "PEM private key of the server", stringFlag(&Options::key_file)},
      {"make-certs", "DIR",
       "write a throw-away ca.pem, cert.pem and key.pem (127.0.0.1, localhost) and exit",
       stringFlag(&Options::make_certs)},
      {"uploads", "DIR", "folder of uploads, one folder per transfer UUID (default uploads)",
       stringFlag(&Options::uploads)},
      {"downloads", "DIR", "folder of files served by asset id or file name (default downloads)",
       stringFlag(&Options::downloads)},
      {"chunk-size", "BYTES", "download chunk size (default 1048576)",
       intFlag(&Options::chunk_size, 1, kMaxChunkSize)},
      {"max-frame", "BYTES", "MaxFrameSize to announce and enforce (default: none)",
       intFlag(&Options::max_frame, 64, int64_t{64} << 20)},
      {"access", "ID:SECRET", "accepted credentials; repeat for more",
       [](Options& o, const std::string& v) {
         // Splitting at the first colon lets a secret contain colons: "a:b:c" gives the id "a" and
         // the secret "b:c".
         auto colon = v.find(':');
         if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) {
           return Error::New("want ID:SECRET with both parts non-empty");
         }
         // Repeated flags add entries, but a second secret for the same id replaces the first.
         o.access[v.substr(0, colon)] = v.substr(colon + 1);
         return Error();
       }},
      {"server-id", "UUID", "this server's id, the key of calls without credentials",
       [](Options& o, const std::string& v) {
         auto id = Uuid::Parse(v);
         if (!id.ok()) return Error::New("want a UUID");
         o.server_id = id->String();
         return Error();
       }},
      {"chunk-error", "N", "answer ERROR to upload data message N of a stream",
       faultFlag(&Faults::chunk_error, 0, kBig)},
      {"chunk-error-times", "M", "... and to the M-1 messages after it (default 1)",
       faultFlag(&Faults::chunk_error_times, 1, kBig)},
      {"post-upload-error", nullptr, "answer ERROR to the close message of every upload",
       faultSwitch(&Faults::post_upload_error)},
      {"download-error", "N", "answer download request N of a stream with Returned.Error",
       faultFlag(&Faults::download_error, 0, kBig)},
      {"bad-chunk-size", "N", "download chunk N claims a ChunkSize larger than its bytes",
       faultFlag(&Faults::bad_chunk_size, 0, kBig)},
      {"abort-after", "N", "abort each stream after answering N chunks (0: after the start)",
       faultFlag(&Faults::abort_after, -1, kBig)},
      {"rewind", "BYTES", "answer a resumed upload's StartFrom this many bytes early",
       faultFlag(&Faults::rewind, 0, kBig)},
      {"announce-total", "BYTES",
       "announce this TotalBytes for a download, whatever the file's size; serve the file",
       faultFlag(&Faults::announce_total, 0, kBig)},
      {"ignore-resume", nullptr, "serve downloads from byte 0, whatever StartFrom asks",
       faultSwitch(&Faults::ignore_resume)},
      {"garbage-answer", "N",
       "answer download request N with bytes that do not parse, then serve on",
       faultFlag(&Faults::garbage_answer, 0, kBig)},
      {"wrong-answer", "N", "answer download request N with a Received, then serve on",
       faultFlag(&Faults::wrong_answer, 0, kBig)},
      {"no-data-answer", "N",
       "answer download request N with a Returned without Data, then serve on",
       faultFlag(&Faults::no_data_answer, 0, kBig)},
      {"chunks-ahead", nullptr,
       "send every chunk left at a download's first request, then end it with OK",
       faultSwitch(&Faults::chunks_ahead)},
      {"silent-start", nullptr,
       "never answer a stream's start message, until the client ends the call",
       faultSwitch(&Faults::silent_start)},
      {"silent-chunk", "N",
       "never answer data message N of a stream (upload chunk or download request), likewise",
       faultFlag(&Faults::silent_chunk, 0, kBig)},
      {"silent-close", nullptr, "never answer an upload's COMPLETE close message, likewise",
       faultSwitch(&Faults::silent_close)},
      {"fault-streams", "N", "the faults above hit only the first N streams (default: all)",
       intFlag(&Options::fault_streams, 0, kBig)},
      {"chunk-delay-ms", "MS", "wait before answering each data or close message",
       intFlag(&Options::chunk_delay_ms, 0, 60'000)},
      {"drop-at-stream", "N", "drop all connections when stream N opens (once)",
       intFlag(&Options::drop_at_stream, 0, kBig)},
      {"drop-after-chunks", "N", "drop all connections after N chunks in all (once)",
       intFlag(&Options::drop_after_chunks, 0, kBig)},
      {"no-tls", nullptr,
       "accept TCP connections and never speak, so no TLS handshake completes; serve nothing",
       [](Options& o, const std::string&) {
         o.no_tls = true;
         return Error();
       }},
  };
  return all;
}

const Flag* find(std::string_view name) {
  for (const auto& f : flags()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string Usage() {
  std::string out =
      "Usage: transfer-server -cert FILE -key FILE [flags]\n"
      "A test transfer server over TLS. Prints \"listening on HOST:PORT\" on standard\n"
      "output and one line per transfer event on standard error (a stream that\n"
      "carries \"sentry-trace\" values journals them as trace stream=N values=...).\n"
      "SIGUSR1 drops all connections and serves on; SIGINT and SIGTERM end it.\n";
  for (const auto& f : flags()) {
    // fmt cannot format a null const char*, hence the empty string for boolean flags.
    out += fmt::format("  -{} {}\n    \t{}\n", f.name, f.arg ? f.arg : "", f.usage);
  }
  return out;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  // Returns a copy of out, so an error path is a single return statement. Options set before the
  // failure stay in the outcome.
  auto fail = [&](const std::string& line) {
    out.kind = ParseOutcome::kError;
    out.message = line + "\n" + Usage();
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The double dash has to be tested first, since it also starts with a single one. An argument
    // of dashes alone has no name and is refused below.
    size_t dashes = a.starts_with("--") ? 2 : a.starts_with("-") ? 1 : 0;
    if (dashes == 0 || a.size() == dashes) return fail(fmt::format("unexpected argument: {}", a));
    std::string_view name = a.substr(dashes);
    std::optional<std::string> value;
    // Only the first '=' separates, so "-key=a=b" yields the value "a=b". The value must be taken
    // before name is shortened. "-key=" gives an empty value, which still counts as present and
    // keeps the next argument from being consumed.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Help is not a row of the table, so it is handled before the lookup. It also returns before
    // the check for required flags.
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::kHelp;
      out.message = Usage();
      return out;
    }
    const Flag* f = find(name);
    if (!f) return fail(fmt::format("flag provided but not defined: -{}", name));
    if (f->arg == nullptr) {
      if (value && *value != "true") return fail(fmt::format("-{} takes no value", name));
    } else if (!value) {
      // The next argument is taken whatever it looks like, which is how "-abort-after -1" works.
      // Advancing i keeps the loop from reading the value as a flag.
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (Error err = f->set(out.options, value.value_or("")); err) {
      return fail(fmt::format("-{}: {}", name, err.Message()));
    }
  }
  const Options& o = out.options;
  // Checked after the loop so that flags may come in any order. Writing certificates needs no
  // existing ones, so -make-certs lifts the requirement.
  if (o.make_certs.empty() && (o.cert_file.empty() || o.key_file.empty())) {
    return fail("-cert and -key are required");
  }
  return out;
}

}  // namespace vexo::transfer_server
