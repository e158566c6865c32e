/*
 * Derives everything about a record from its number, both the proxy log line that carries it and
 * the metrics file that must result. recordValues() is the common source: recordLine() wraps its
 * values in a randomly varied line, and expectedMetrics() lays them out as the full metrics text.
 * parseMetrics() goes the other way, taking the number from the version label and comparing the
 * whole text with the one expected for it. The noise and malformed lines supply input that carries
 * no valid record. No state is kept between calls except the caller's random generator.
 */
#include "tests/fault_soak/records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace fault_soak {
namespace {

using namespace std::string_literals;

constexpr std::array<const char*, 4> kColours = {"red", "green", "blue", "amber"};
constexpr std::array<const char*, 3> kSequences = {"solid", "blink", "pulse"};

// The distribution includes both bounds, hence n - 1; n must be at least 1, since 0 would wrap
// round.
size_t pick(std::mt19937_64& rng, size_t n) {
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// The metrics file's form of an integral value: fixed below a million, else the shortest
// round-trip digits in exponent form.
std::string integralValue(int64_t v) {
  if (v == 0) return "0.0";
  if (v < 1000000) return std::to_string(v) + ".0";
  // For 1234500 the exponent is 6 and the digits shrink to "12345", giving "1.2345e+06"; 1000000
  // leaves the single digit "1" and gives "1e+06", without a point.
  std::string digits = std::to_string(v);
  const int exponent = static_cast<int>(digits.size()) - 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out(1, digits[0]);
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += "e+";
  // The exponent has at least two digits.
  if (exponent < 10) out += '0';
  return out + std::to_string(exponent);
}

// Compared byte for byte by parseMetrics(), so the order of the lines, the help texts and the
// number forms all matter.
std::string expectedMetrics(int64_t n) {
  const RecordValues r = recordValues(n);
  return "# HELP blade_colours The currently configured colours for the Blade LED strip\n"
         "# TYPE blade_colours gauge\n"
         "blade_colours{colour=\"" +
         r.colour + "\",sequence=\"" + r.sequence +
         "\"} 1.0\n"
         "# HELP blade_fan_speed_rpm Current speed of the fan in the blade chassis\n"
         "# TYPE blade_fan_speed_rpm gauge\n"
         "blade_fan_speed_rpm{fan=\"1\"} " +
         integralValue(n) + "\nblade_fan_speed_rpm{fan=\"2\"} " +
         integralValue(std::stoll(r.fan2)) +
         "\n"
         "# HELP blade_firmware_version The firmware version currently deployed to the blade\n"
         "# TYPE blade_firmware_version gauge\n"
         "blade_firmware_version{version=\"" +
         r.v +
         "\"} 1.0\n"
         "# HELP blade_temperature_celcius Current temperature of the blade chassis\n"
         "# TYPE blade_temperature_celcius gauge\n"
         "blade_temperature_celcius " +
         r.temp + "\n";
}

std::string firstDifference(std::string_view got, std::string_view want) {
  size_t line = 1, i = 0;
  // Stops at the first differing byte, or at the end of the shorter text when it is a prefix of
  // the other; the newlines passed on the way give the line number.
  for (; i < got.size() && i < want.size() && got[i] == want[i]; ++i)
    if (got[i] == '\n') ++line;
  auto lineAt = [](std::string_view s, size_t at) {
    const size_t begin = s.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = begin == std::string_view::npos || at == 0 ? 0 : begin + 1;
    return std::string(s.substr(from, s.find('\n', from) - from));
  };
  return "line " + std::to_string(line) + " reads \"" + lineAt(got, i) + "\", expected \"" +
         lineAt(want, i) + "\"";
}

}  // namespace

const char* const kMalformedError = "invalid character 'b' looking for beginning of value";

RecordValues recordValues(int64_t n) {
  // Record 1234 gives t = 234 and temperature "23.4", fan2 "71755", colour "blue" (1234 % 4 = 2)
  // and sequence "blink" (1234 % 3 = 1). The temperature repeats every 1000 records and the colour
  // and sequence pair every 12, so only fan1 and v name the record outright.
  const int64_t t = n % 1000;
  // Built as new strings and moved in: g++ 12 at -O3 warns falsely (-Wrestrict) on a text
  // assigned to a member, or prefixed to a temporary.
  std::string v = "r";
  v += std::to_string(n);
  std::string temp = std::to_string(t / 10);
  temp += '.';
  temp += std::to_string(t % 10);
  return {std::to_string(n),
          std::to_string((n * 7919) % 100003),
          std::move(temp),
          std::move(v),
          kColours[static_cast<size_t>(n) % kColours.size()],
          kSequences[static_cast<size_t>(n) % kSequences.size()]};
}

std::string recordLine(int64_t n, std::mt19937_64& rng, size_t padding) {
  const RecordValues r = recordValues(n);
  // The pairs point into `r`, which must outlive them; shuffling moves the pointers, not the
  // strings.
  std::vector<std::pair<const char*, const std::string*>> fields = {
      {"fan1", &r.fan1}, {"fan2", &r.fan2},     {"temp", &r.temp},
      {"v", &r.v},       {"colour", &r.colour}, {"sequence", &r.sequence}};
  if (pick(rng, 4) == 0) std::shuffle(fields.begin(), fields.end(), rng);
  std::string object = "{";
  for (const auto& [key, value] : fields) {
    if (object.size() > 1) object += ',';
    object += '"';
    object += key;
    object += "\":\"";
    object += *value;
    object += '"';
  }
  object += '}';

  std::string line;
  if (padding > 0) {
    // The padding has neither a brace nor "fan1", so it cannot be taken for part of the object.
    line.assign(padding, 'p');
    line += ' ';
  }
  switch (pick(rng, 10)) {
    case 0:
      line += "2026/12/15 10:00:00 [proxy]\t\xff\xfe\xc3( blade status ";  // invalid UTF-8
      break;
    case 1:
      // The s suffix keeps the length: appended as a plain C string, the text would end at its
      // first NUL.
      line += "2026/12/15 10:00:00 [proxy] \0\0 blade status "s;  // NUL bytes
      break;
    case 2:
      line += "";  // the object alone
      break;
    default:
      line += "2026/12/15 10:00:00 [proxy] blade status ";
  }
  line += object;
  if (pick(rng, 8) == 0) line += " (polled)";
  if (pick(rng, 6) == 0) line += '\r';  // a carriage return stays in the line, after the "}"
  line += '\n';
  return line;
}

std::string noiseLine(std::mt19937_64& rng, bool hostile) {
  if (!hostile) {
    static const char* const kOrdinary[] = {
        "2026/12/15 10:00:00 [proxy] accepted connection from 10.0.0.7:51234\n",
        "2026/12/15 10:00:00 [proxy] upstream latency 12ms\n",
        "2026/12/15 10:00:00 [proxy] GET /healthz 200\n",
    };
    // The bound must match the number of entries above.
    return kOrdinary[pick(rng, 3)];
  }
  static const std::string kHostile[] = {
      "2026/12/15 10:00:00 [proxy] {\"status\":\"ok\",\"load\":\"3\"} no fan here\n",
      "2026/12/15 10:00:00 [proxy] fan1 fault cleared {\"ack\":\"1\"}\n",
      "2026/12/15 10:00:00 [proxy] {\"ack\":\"1\"} then fan1 fault\n",
      "2026/12/15 10:00:00 [proxy] } fan1 {\n",
      "2026/12/15 10:00:00 [proxy] {\"FAN1\":\"3\"}\n",
      "2026/12/15 10:00:00 [proxy] \xff\xfe\xc3\x28 \xed\xa0\x80 garbage\n",
      "2026/12/15 10:00:00 [proxy] nul \0 inside \0\0 a line\n"s,
      "2026/12/15 10:00:00 [proxy] windows line ending\r\n",
      "\n",
      "\n\n\n",
      "\r\n",
  };
  // An entry may hold several newlines, so one call can add more than one line to the log.
  return kHostile[pick(rng, std::size(kHostile))];
}

std::string longNoiseLine(size_t size) {
  // One byte is left for the newline, so sizes 0 and 1 both give a lone newline. Size 200 gives
  // 199 letters, with an 'f' at 0, 97 and 194.
  std::string line(size > 1 ? size - 1 : 0, 'x');
  for (size_t i = 0; i < line.size(); i += 97) line[i] = 'f';  // "f"s, never "fan1" or a brace
  line += '\n';
  return line;
}

// The value after "fan1" is a bare word, so a JSON decoder fails at its 'b', the character that
// kMalformedError names.
std::string malformedLine() {
  return "2026/12/15 10:00:00 [proxy] blade status {\"fan1\": broken}\n";
}

MetricsContent parseMetrics(std::string_view text) {
  constexpr std::string_view kVersion = "blade_firmware_version{version=\"r";
  const size_t at = text.find(kVersion);
  if (at == std::string_view::npos) {
    return {-1, "no firmware version line in " + std::to_string(text.size()) + " bytes"};
  }
  int64_t n = -1;
  const char* begin = text.data() + at + kVersion.size();
  // Parsing stops at the label's closing quote; a number too large for int64_t is reported through
  // `ec`.
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), n);
  if (ec != std::errc() || end == begin) return {-1, "no record number in the version label"};
  // The number alone proves little: rebuilding the whole file also catches a truncated text, extra
  // bytes, or fields taken from another record.
  const std::string want = expectedMetrics(n);
  if (text != want)
    return {-1,
            "not the file of record r" + std::to_string(n) + ": " + firstDifference(text, want)};
  return {n, ""};
}

}  // namespace fault_soak
