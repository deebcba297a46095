#include "daemon/flags.h"

#include <fmt/format.h>

#include <functional>
#include <optional>

namespace vexo::daemon {

namespace {

struct FlagDef {
  const char* name;
  const char* usage;
  const char* default_value;
  std::string Flags::*field;
};

const FlagDef kFlags[] = {
    {"port", "The rpc port the application will listen on", "9091", &Flags::port},
    {"trusted-certs",
     "PEM file of certificates trusted for transfer servers that do not use the system roots",
     "", &Flags::trusted_certs},
};

const FlagDef* Find(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    out += fmt::format("  -{} string\n    \t{}", f.name, f.usage);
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
      value = std::string(body.substr(eq + 1));
    }
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::kHelp;
      out.message = Usage(program);
      return out;
    }
    const FlagDef* def = Find(name);
    if (!def) return fail(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    out.flags.*(def->field) = *value;
  }
  return out;
}

}  // namespace vexo::daemon
