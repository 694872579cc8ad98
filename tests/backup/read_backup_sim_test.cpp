// read_backup against the simulated radio: the canned messages and ringtone it already holds
// are left out of the plan.
#include "backup/read_backup.h"

#include <gtest/gtest.h>

#include "backup/tools.h"
#include "radio/requests_fixture.h"

namespace vantrel::backup {
namespace {

using ReadBackupScenario = radio::testing::RequestScenario;

TEST_F(ReadBackupScenario, LeavesOutTheExtrasTheRadioHolds) {
    start();
    testing::Scratch scratch;
    const auto plan_of = [&](const std::string& yaml, std::optional<std::uint32_t> dest) {
        testing::write_file(scratch / "x.yaml", "# x\n" + yaml);
        auto answer = result_of(spawn(read_backup(radio, (scratch / "x.yaml").string(), std::nullopt, dest)));
        EXPECT_TRUE(answer) << answer.message();
        return answer ? Json::parse(answer->text)["changes"] : Json();
    };
    const Json ringtone = {{{"kind", "ringtone"}, {"value", "other"}}};
    // The simulated radio's canned messages are "Hi|Bye|Yes|No".
    EXPECT_EQ(plan_of("canned_messages: Hi|Bye|Yes|No\nringtone: other\n", std::nullopt), ringtone);
    EXPECT_EQ(plan_of("canned_messages: Hi|Bye|Yes|No\nringtone: other\n", node(0)), ringtone);
    EXPECT_EQ(plan_of("canned_messages: Hi|Bye\n", std::nullopt),
              (Json{{{"kind", "cannedMessages"}, {"value", "Hi|Bye"}}}));
}

}  // namespace
}  // namespace vantrel::backup
