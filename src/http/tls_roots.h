// The certificate authorities the HTTP client trusts: the public ones of Mozilla's list as
// Debian's ca-certificates package ships it, never the machine's own trust store (which may
// hold a local authority, such as a TLS-inspecting proxy's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantrel::http {

inline constexpr std::string_view kPublicRootsFolder = "/usr/share/ca-certificates/mozilla";
inline constexpr std::size_t kMaxRootFiles = 1000;
inline constexpr std::uintmax_t kMaxRootFileBytes = 64 << 10;

// The PEM bundle of the regular "*.crt" files of a folder, in name order: a sentence when the
// folder holds none, or more or larger files than any list of authorities has.
Result<std::string> read_root_bundle(const std::filesystem::path& folder);
// The bundle of kPublicRootsFolder, read once.
const Result<std::string>& public_roots();

}  // namespace vantrel::http
