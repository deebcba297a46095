/*
 * Turns the daemon's command-line arguments into a Flags value, or into a help or error message to
 * print. One static table drives both parsing and the usage text, so a new flag needs a row there
 * and a field in Flags. ParseFlags walks the arguments, looks each name up in the table and lets
 * the row's setter convert and store the value. A setter reports a bad value as an Error, which
 * ParseFlags turns into a message followed by the usage.
 */
#include "daemon/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace vexo::daemon {

namespace {

using Setter = std::function<Error(Flags&, const std::string&)>;

struct FlagDef {
  const char* name;
  const char* type;  // as the usage shows it
  const char* usage;
  const char* default_value;
  Setter set;
};

// Stores the value unchecked, so an empty or non-numeric port passes here.
Setter text(std::string Flags::*field) {
  return [field](Flags& f, const std::string& v) {
    f.*field = v;
    return Error();
  };
}

Error setStallTimeout(Flags& f, const std::string& v) {
  auto d = ParseDuration(v);
  if (!d.ok()) return d.error();
  // Rounds up, so a tiny non-zero duration such as 1ns becomes 1ms and not 0, which would mean no
  // limit.
  f.stall_timeout = std::chrono::ceil<std::chrono::milliseconds>(*d);
  return {};
}

// The defaults here are display text for Usage; the values in force without a flag are the
// initializers in Flags. Change both together: "2m0s" here is 120'000 ms there.
const FlagDef kFlags[] = {
    {"port", "string", "The rpc port the application will listen on", "9091", text(&Flags::port)},
    {"stall-timeout", "duration",
     "How long a transfer server may keep a transfer waiting for an answer before the transfer "
     "fails; 0 waits for ever",
     "2m0s", setStallTimeout},
    {"trusted-certs", "string",
     "PEM file of certificates trusted for transfer servers that do not use the system roots", "",
     text(&Flags::trusted_certs)},
};

// One "<number><unit>" of a duration at the front of `rest`, taken off it.
Result<double> durationPart(std::string_view& rest) {
  size_t digits = 0;
  while (digits < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[digits])) ||
                                  rest[digits] == '.')) {
    ++digits;
  }
  const std::string number(rest.substr(0, digits));
  // A sign is not a digit, so "-1s" yields an empty number and is refused here.
  if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) {
    return Error::New("invalid duration");
  }
  rest.remove_prefix(digits);
  static const std::pair<std::string_view, double> units[] = {
      {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  // "ms" comes before "m", so that "m" never takes the "m" of "ms".
  for (const auto& [unit, ns] : units) {
    if (rest.starts_with(unit)) {
      rest.remove_prefix(unit.size());
      return std::stod(number) * ns;
    }
  }
  return Error::New(rest.empty() ? "missing unit in duration" : "unknown unit in duration");
}

const FlagDef* Find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(const std::string& text) {
  // Zero alone may go without a unit; "5" reaches durationPart and fails there for the missing
  // one.
  if (text == "0") return std::chrono::nanoseconds(0);
  std::string_view rest(text);
  if (rest.empty()) return Errorf("invalid duration \"{}\"", text);
  // Parts add up in nanoseconds: "2m30s" gives 120e9 + 30e9 = 150e9.
  double ns = 0;
  while (!rest.empty()) {
    auto part = durationPart(rest);
    if (!part.ok()) return Errorf("{} \"{}\"", part.error().Message(), text);
    ns += *part;
  }
  // Past a few centuries the count would overflow.
  if (ns > 9e18) return Errorf("invalid duration \"{}\"", text);
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    out += fmt::format("  -{} {}\n    \t{}", f.name, f.type, f.usage);
    if (*f.default_value) out += fmt::format(" (default \"{}\")", f.default_value);
    out += '\n';
  }
  return out;
}

ParseOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome out;
  auto fail = [&](std::string line) {
    out.kind = ParseOutcome::kError;
    out.message = line + "\n" + Usage(program);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" also ends the flags. What follows is neither parsed nor reported.
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" terminator
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", a));
    }
    std::string_view name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      // "-port=" gives an empty value, which counts as given, so the next argument is not
      // consumed.
      value = std::string(body.substr(eq + 1));
    }
    // Help wins as soon as it is reached, even over bad flags later in the line.
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::kHelp;
      out.message = Usage(program);
      return out;
    }
    const FlagDef* def = Find(name);
    if (!def) return fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even if it starts with a dash: "-port -h" sets the port to
      // "-h".
      value = args[++i];
    }
    // Setters run in argument order, so a repeated flag keeps its last value.
    if (Error err = def->set(out.flags, *value); err) {
      return fail(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, err.Message()));
    }
  }
  return out;
}

}  // namespace vexo::daemon
