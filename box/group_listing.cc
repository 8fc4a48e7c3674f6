/*
 * Reads the listing of the named groups through a gate made for this one call; a failed call or a
 * std::exception gives "", never a partial listing.
 */
#include "group_listing.h"

#include <cstdio>
#include <exception>

#include "paramgate.h"

namespace box {

std::string GroupListing(const char* groups) {
  void* gate = nullptr;
  std::string listing;
  try {
    if (ParamGate_Create(&gate, groups) != PG_OK || gate == nullptr) return "";
    if (ParamGate_Get(gate, listing) != PG_OK) listing.clear();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s group: %s\n", groups, e.what());
    listing.clear();
  }
  if (gate != nullptr) ParamGate_Delete(&gate);
  return listing;
}

}  // namespace box
