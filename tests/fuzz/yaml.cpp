// The YAML reader of configure files and our block-style writer: every text the reader gives is
// valid UTF-8, and a tree it reads is written as text that reads back as the same tree.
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
    fuzz::check(*again == *tree, "written YAML reads back as another tree:\n" + written);
    return 0;
}
