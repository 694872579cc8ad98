/*
 * Tests passphrase encryption in the age format in both directions, against itself and against the
 * age command line tool. The round trips aim at the edges of the 64 KiB chunks in which the
 * payload is sealed. The largest test takes one good file, alters it at computed offsets and
 * checks the exact message for each kind of damage. Those offsets depend on the header layout and
 * on the quick work factor that sealed() uses.
 */
#include "backup/age.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/tools.h"
#include "support/bytes.h"

namespace vantrel::backup {
namespace {

using testing::read_file;
using testing::run_age;
using testing::Scratch;
using testing::write_file;

using vantrel::testing::bytes_of;
std::string text_of(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The second term keeps the bytes from repeating every 256: byte 256 is 1, not 0 again. The second
// chunk starts with 5 where the first starts with 0, so swapped or repeated chunks would show.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    return text;
}

// Uses the quick work factor because each step up doubles the cost of scrypt. A failure is
// recorded and gives "", since ASSERT can't be used in a function that returns a value.
std::string sealed(const std::string& plain, const std::string& passphrase,
                   int work_factor = testing::kQuickWork) {
    auto out = age_encrypt(bytes_of(plain), passphrase, work_factor);
    EXPECT_TRUE(out) << out.message();
    return out ? text_of(*out) : "";
}

// Chunk edges: empty, one byte, exactly one chunk, one byte into a second chunk.
TEST(Age, RoundTripsAcrossChunkEdges) {
    // The last size makes three full chunks and a fourth of 3392 bytes.
    for (std::size_t size : {0u, 1u, 65536u, 65537u, 200000u}) {
        const std::string plain = pattern(size);
        auto opened = age_decrypt(bytes_of(sealed(plain, "pass")), "pass");
        ASSERT_TRUE(opened) << size << ": " << opened.message();
        EXPECT_EQ(text_of(*opened), plain) << size;
    }
}

TEST(Age, TheAgeToolOpensWhatWeWrite) {
    Scratch dir;
    const std::string plain = pattern(70000) + "\nend";
    auto file = age_encrypt(bytes_of(plain), "correct horse");  // the default work factor
    ASSERT_TRUE(file);
    const std::string text = text_of(*file);
    EXPECT_EQ(text.rfind("age-encryption.org/v1\n-> scrypt ", 0), 0u);
    // The work factor is the last field of the scrypt line, so this finds the default, 18.
    EXPECT_NE(text.find(" 18\n"), std::string::npos);
    write_file(dir / "x.age", text);
    ASSERT_EQ(run_age("correct horse",
                      "-d -o " + (dir / "x.out").string() + " " + (dir / "x.age").string()),
              0);
    EXPECT_EQ(read_file(dir / "x.out"), plain);
    EXPECT_NE(run_age("wrong horse",
                      "-d -o " + (dir / "y.out").string() + " " + (dir / "x.age").string()),
              0);
}

TEST(Age, WeOpenWhatTheAgeToolWrites) {
    Scratch dir;
    const std::string plain = pattern(140000);
    write_file(dir / "plain", plain);
    ASSERT_EQ(run_age("ünïcode pass",
                      "-p -o " + (dir / "x.age").string() + " " + (dir / "plain").string()),
              0);
    const std::string file = read_file(dir / "x.age");
    auto opened = age_decrypt(bytes_of(file), "ünïcode pass");
    ASSERT_TRUE(opened) << opened.message();
    EXPECT_EQ(text_of(*opened), plain);
    // Differs from the right passphrase only in the case of one letter.
    EXPECT_EQ(age_decrypt(bytes_of(file), "ünïcode Pass").message(), "Wrong passphrase");
}

// A missing pattern fails the test, because the unchanged text would otherwise pass for an altered
// one.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(Age, DamagedAndHostileFilesAreRefused) {
    const std::string plain = pattern(70000);
    const std::string good = sealed(plain, "pass");
    // From the newline found: 1 to step over it, 4 for "--- ", 43 for the 32-byte MAC in unpadded
    // base64 and 1 for its newline. The result is the offset of the first payload byte.
    const std::size_t header_end = good.find("\n--- ") + 1 + 4 + 43 + 1;  // through the MAC line
    // The version line takes 22 bytes with its newline, so the recipient line starts there.
    const std::string line2 = good.substr(22, good.find('\n', 22) - 22);  // "-> scrypt SALT 10"
    // "-> scrypt " is 10 characters long, and a 16-byte salt takes 22 in unpadded base64.
    const std::string salt = line2.substr(10, 22);
    const std::string header_prefix = "Not a readable encrypted backup: ";
    const std::string payload_text = "The encrypted backup is damaged or cut short";
    auto flipped = [&](std::size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    // Swaps one base64 letter for another, so the MAC still decodes and fails on its value.
    // Flipping a bit could turn 'A' into '@', which would be reported as malformed instead.
    auto flipped_mac = [&] {
        std::string s = good;
        const std::size_t at = s.find("\n--- ") + 5;
        s[at] = s[at] == 'A' ? 'B' : 'A';
        return s;
    };
    struct Case {
        const char* what;
        std::string file;
        std::string passphrase;
        std::string message;  // the whole text, or the header prefix and this ending
    };
    // The cut at the first chunk's end keeps the 16-byte nonce, 65536 bytes and their 16-byte tag.
    // That chunk is whole but not marked as the last, so the loss of the other 4464 bytes is
    // noticed. A work factor changed to 11 derives another key and so reads as a wrong passphrase,
    // while 23 and 99 are refused by the limit.
    const Case cases[] = {
        {"wrong passphrase", good, "Pass", "Wrong passphrase"},
        {"empty passphrase", good, "", "Wrong passphrase"},
        {"cut in the last chunk", good.substr(0, good.size() - 1), "pass", payload_text},
        {"cut at the first chunk's end", good.substr(0, header_end + 16 + 65536 + 16), "pass",
         payload_text},
        {"cut after the header", good.substr(0, header_end), "pass", payload_text},
        {"cut in the header", good.substr(0, 40), "pass",
         header_prefix + "its header is cut short or too long"},
        {"changed payload byte", flipped(good.size() - 100), "pass", payload_text},
        {"changed payload nonce", flipped(header_end + 3), "pass", payload_text},
        {"changed MAC", replace_once(good, "\n--- ", "\n--- A"), "pass",
         header_prefix + "its MAC is malformed"},
        {"changed work factor", replace_once(good, salt + " 10\n", salt + " 11\n"), "pass",
         "Wrong passphrase"},
        {"work factor 23", replace_once(good, salt + " 10\n", salt + " 23\n"), "pass",
         header_prefix + "it asks for a passphrase work factor of 23, above the limit of 22"},
        {"work factor 99", replace_once(good, salt + " 10\n", salt + " 99\n"), "pass",
         header_prefix + "it asks for a passphrase work factor of 99, above the limit of 22"},
        {"work factor with a leading zero", replace_once(good, salt + " 10\n", salt + " 010\n"),
         "pass", header_prefix + "its passphrase work factor is malformed"},
        {"a second recipient", replace_once(good, "\n---", "\n-> X25519 abc\nAAAA\n---"), "pass",
         header_prefix + "a passphrase recipient must be its only recipient"},
        {"a key recipient only", replace_once(good, "-> scrypt " + salt + " 10", "-> X25519 abc"),
         "pass", "Wrong passphrase"},
        {"changed MAC byte", flipped_mac(), "pass", header_prefix + "its header has been changed"},
        {"no end of header within 16 KiB",
         "age-encryption.org/v1\n-> x\n" + std::string(20000, 'A') + "\n", "pass",
         header_prefix + "its header is cut short or too long"},
        {"body line too long", "age-encryption.org/v1\n-> x\n" + std::string(65, 'A') + "\n",
         "pass", header_prefix + "a recipient body line is too long"},
        {"endless recipients",
         [] {
             // Each round adds a recipient with an empty body, 6 bytes in all, until the header is
             // past 16 KiB with no MAC line.
             std::string s = "age-encryption.org/v1\n";
             while (s.size() < 20000) s += "-> x\n\n";
             return s;
         }(),
         "pass", header_prefix + "its header is cut short or too long"},
        {"armoured form", "-----BEGIN AGE ENCRYPTED FILE-----\n", "pass",
         header_prefix + "it doesn't begin with the age version line"},
    };
    for (const auto& c : cases) {
        auto opened = age_decrypt(bytes_of(c.file), c.passphrase);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.message(), c.message) << c.what;
    }
}

// The writer keeps to the reader's upper limit, and 0 is refused as well.
TEST(Age, RefusesToWriteAWorkFactorItWouldNotRead) {
    EXPECT_FALSE(age_encrypt(bytes_of("x"), "p", kAgeMaxWorkFactor + 1));
    EXPECT_FALSE(age_encrypt(bytes_of("x"), "p", 0));
}

}  // namespace
}  // namespace vantrel::backup
