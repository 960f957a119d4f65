// Version texts of the form MAJOR.MINOR.PATCH[-PRE][+BUILD]: numbers without
// leading zeros, then optional dot-separated identifiers of ASCII letters,
// digits and '-'. One linear pass, no recursion, so a hostile peer's text of
// any length is checked in bounded stack. Pure.
#pragma once

#include <string_view>

namespace vorn {

bool is_semver(std::string_view text);

}  // namespace vorn
