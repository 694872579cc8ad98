// YAML text from outside (configure files) read into the JSON value tree, on yaml-cpp's event
// parser so that the tree is built by us within bounds: exactly one document, mappings with
// scalar keys given once, core-schema scalars, nesting and alias expansion capped.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json_fwd.h"
#include "util/result.h"

namespace vantrel::backup {

struct YamlLimits {
    // Mappings and sequences may nest this deep; the document's own collection is level 1.
    std::size_t max_depth = 128;
    // What aliases may add to the tree altogether, counted as one per value plus the bytes of
    // every text they copy.
    std::size_t max_alias_expansion = 1u << 20;
};

// Mappings become objects, sequences arrays; plain scalars are null, booleans, integers
// (unsigned from 0 up, signed below; beyond 64 bits a float) or floats as the YAML 1.2 core
// schema resolves them, everything else (quoted scalars included) a text. Errors are the
// reader's sentence with " at line L column C" (both from 1).
Result<Json> parse_yaml_document(std::string_view text, const YamlLimits& limits = {});

}  // namespace vantrel::backup
