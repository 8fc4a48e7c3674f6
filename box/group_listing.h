#pragma once

#include <string>

namespace box {

// The listing of comma-separated parameter groups through libparamgate, as
// the parameter CGI gives it; "" when the agent cannot give it.
std::string GroupListing(const char* groups);

}  // namespace box
