// The program's application identifier. It also names the credential-store entry of the data
// key, so the program and the development tool must use this one constant.
#pragma once

namespace vantrel::vault {

inline constexpr char kApplicationId[] = "org.vantrel.mesh";

}  // namespace vantrel::vault
