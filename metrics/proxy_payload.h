// The decoded status object of the blade chassis: what decoding makes of a payload text, and what
// the publisher takes.
#pragma once

#include <string>

namespace metrics {

// One status object. Every field is valid UTF-8, empty when its key was absent or null.
struct ProxyPayload {
  std::string Fan1;
  std::string Fan2;
  std::string Temp;
  std::string V;
  std::string Colour;
  std::string Sequence;

  bool operator==(const ProxyPayload&) const = default;
};

}  // namespace metrics
