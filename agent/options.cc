/*
 * Turns the arguments into an Options value, a help request or an error text, and renders the
 * usage listing. Both directions read one table, kOptions: the parser finds a name there and
 * stores the value through the row's member pointer, and the listing prints the rows in order.
 * Another text option therefore needs a field and a row, with no change to the loop. Nothing is
 * printed here; the caller acts on the outcome.
 */
#include "agent/options.h"

namespace agent {
namespace {

struct OptionInfo {
  const char* name;
  const char* help;
  const char* defaultValue;
  std::string Options::*field;
};

// In byte order of their names, which is the order of the usage listing.
const OptionInfo kOptions[] = {
    {"log_directory", "The directory to watch for log files", kDefaultLogDirectory,
     &Options::log_directory},
    {"metrics_filename", "The file to output metrics", kDefaultMetricsFilename,
     &Options::metrics_filename},
};

// Double-quoted with backslash escapes, as the listing shows defaults.
std::string quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as negative: they are copied as they are,
  // while a tab becomes \x09.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

ParsedCommandLine bad(std::string message) {
  ParsedCommandLine result;
  result.outcome = ParsedCommandLine::Outcome::kBad;
  result.error = std::move(message);
  return result;
}

}  // namespace

ParsedCommandLine parseCommandLine(std::span<const std::string_view> args) {
  ParsedCommandLine result;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // An empty argument or a lone "-" is no option, so it ends the parsing without an error.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is itself consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad("bad flag syntax: " + std::string(arg));
    }
    // From here i is the argument after the option, which may be its value.
    ++i;
    bool hasValue = false;
    std::string_view value;
    // The first character of a name is never the "=" that starts a value.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      // Taken before name is cut short, since both are views of the same text. Only the first "="
      // splits: "-log_directory=/a=b" gives "/a=b".
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionInfo* option = nullptr;
    for (const OptionInfo& o : kOptions) {
      if (name == o.name) option = &o;
    }
    if (option == nullptr) {
      // Help ends the parsing at once, so a bad option after it goes unreported, while one before
      // it has already returned kBad.
      if (name == "help" || name == "h") {
        result.outcome = ParsedCommandLine::Outcome::kHelp;
        return result;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i == args.size()) return bad("flag needs an argument: -" + std::string(name));
      // The next argument is the value whatever it looks like, even if it starts with a dash.
      value = args[i++];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    result.options.*(option->field) = std::string(value);
  }
  return result;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of ";
  text.append(program);
  text += ":\n";
  for (const OptionInfo& o : kOptions) {
    text += "  -";
    text += o.name;
    text += " string\n    \t";
    text += o.help;
    text += " (default ";
    text += quote(o.defaultValue);
    text += ")\n";
  }
  return text;
}

}  // namespace agent
