// The YAML reader of configure files and our block-style writer: every text the reader gives is
// valid UTF-8, and a tree it reads is written as text that reads back as the same tree.
#include <cmath>

#include <nlohmann/json.hpp>

#include "backup/configure_yaml.h"
#include "backup/yaml_tree.h"
#include "fuzz_target.h"
#include "util/utf8.h"

namespace {
namespace yaml_fuzz {

using vantrel::Json;

bool texts_valid(const Json& value) {
    if (value.is_string()) return vantrel::utf8::valid(value.get_ref<const std::string&>());
    if (value.is_array()) {
        for (const auto& element : value)
            if (!texts_valid(element)) return false;
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            if (!vantrel::utf8::valid(key) || !texts_valid(member)) return false;
    }
    return true;
}

// Equal trees, where a NaN equals a NaN (".nan" reads as one).
bool same(const Json& a, const Json& b) {
    if (a.is_number_float() && std::isnan(a.get<double>()))
        return b.is_number_float() && std::isnan(b.get<double>());
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same(*x, *y)) return false;
        return true;
    }
    return a == b;
}

}  // namespace yaml_fuzz
}  // namespace

VANTREL_FUZZ_TARGET(yaml) {
    using namespace vantrel;
    auto tree = backup::parse_yaml_document(fuzz::text_of(data, size));
    if (!tree) return 0;
    fuzz::check(yaml_fuzz::texts_valid(*tree), "a text read from YAML is not UTF-8");
    const std::string written = backup::yaml_block_text(*tree);
    auto again = backup::parse_yaml_document(written);
    fuzz::check(again.ok(), "written YAML does not read back: " +
                                (again.ok() ? std::string() : again.message()) + "\n" + written);
    fuzz::check(yaml_fuzz::same(*again, *tree),
                "written YAML reads back as another tree:\n" + written);
    return 0;
}
