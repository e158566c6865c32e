// The holders of spare watches, in the order they offered them.
#include "platform/watch_budget.h"

#include <algorithm>
#include <vector>

namespace platform {
namespace {

std::vector<SpareWatches*>& holders() {
  static std::vector<SpareWatches*> all;
  return all;
}

}  // namespace

void offerSpareWatches(SpareWatches& spare) {
  if (std::find(holders().begin(), holders().end(), &spare) == holders().end()) {
    holders().push_back(&spare);
  }
}

void withdrawSpareWatches(SpareWatches& spare) { std::erase(holders(), &spare); }

bool reclaimSpareWatches() {
  bool gave = false;
  // A copy: a holder may withdraw itself as it gives back.
  const std::vector<SpareWatches*> asked = holders();
  for (SpareWatches* spare : asked) gave = spare->giveBack() || gave;
  return gave;
}

}  // namespace platform
