/*
 * Descriptions are appended to one of 64 lists, chosen by position, and Settle later sorts each
 * list so that Find can search the one list a position can be in by halves. A Find before Settle,
 * or after a later Take, could miss entries.
 */
#include "detect/described_files.h"

#include <algorithm>

namespace ostrabel {

// Appends even where the position has an entry already; the duplicates stay, and Find gives the
// first one taken.
void DescribedFiles::Take(uint32_t position, const FileInformation& info) {
  Stripe& stripe = stripes_[position % kStripes];
  const Described described{position,       info.owner,      info.group,
                            info.linkCount, info.changeTime, info.allocated};
  // The entry is built before the lock is taken, so that only the append holds up other threads.
  std::lock_guard<std::mutex> lock(stripe.mutex);
  stripe.descriptions.push_back(described);
}

void DescribedFiles::Settle() {
  for (Stripe& stripe : stripes_) {
    std::lock_guard<std::mutex> lock(stripe.mutex);
    std::vector<Described>& descriptions = stripe.descriptions;
    // Stable: of two descriptions of one file, the first taken is its own.
    std::stable_sort(
        descriptions.begin(), descriptions.end(),
        [](const Described& a, const Described& b) { return a.position < b.position; });
  }
}

bool DescribedFiles::Find(uint32_t position, Description* description) const {
  const Stripe& stripe = stripes_[position % kStripes];
  std::lock_guard<std::mutex> lock(stripe.mutex);
  const std::vector<Described>& descriptions = stripe.descriptions;
  auto found = std::lower_bound(
      descriptions.begin(), descriptions.end(), position,
      [](const Described& described, uint32_t at) { return described.position < at; });
  // The search stops at the first position not below the one asked: with 2 and 130 in stripe 2,
  // asking for 66 stops at 130, so equality must be checked. On false, the caller's description is
  // left untouched.
  if (found == descriptions.end() || found->position != position) return false;
  description->changeTime = found->changeTime;
  description->allocated = found->allocated;
  description->owner = found->owner;
  description->group = found->group;
  description->linkCount = found->linkCount;
  // Both were taken of the file as its facts describe it.
  description->own = position < own_.size() ? own_[position] : -1;
  return true;
}

}  // namespace ostrabel
