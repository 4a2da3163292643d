#include "detect/described_files.h"

namespace ostrabel {

void DescribedFiles::Take(uint32_t position, const FileInformation& info) {
  Stripe& stripe = stripes_[position % kStripes];
  Description description;
  description.changeTime = info.changeTime;
  description.allocated = info.allocated;
  description.owner = info.owner;
  description.group = info.group;
  description.linkCount = info.linkCount;
  std::lock_guard<std::mutex> lock(stripe.mutex);
  stripe.descriptions.emplace(position, description);
}

bool DescribedFiles::Find(uint32_t position, Description* description) const {
  const Stripe& stripe = stripes_[position % kStripes];
  std::lock_guard<std::mutex> lock(stripe.mutex);
  auto found = stripe.descriptions.find(position);
  if (found == stripe.descriptions.end()) return false;
  *description = found->second;
  // Both were taken of the file as its facts describe it.
  if (position < own_.size()) description->own = own_[position];
  return true;
}

}  // namespace ostrabel
