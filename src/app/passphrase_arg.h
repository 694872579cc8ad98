// A passphrase as a command's argument: read within the vault's bounds for its use, and its
// characters zeroed whenever a copy goes (moved-from ones included), so that the argument
// leaves nothing of it behind once the command has handed it on.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app/dispatcher.h"
#include "util/secure.h"
#include "vault/passphrase.h"

namespace vantrel::app {

template <vault::PassphraseUse U>
class PassphraseArg {
  public:
    PassphraseArg() = default;
    explicit PassphraseArg(std::string text) noexcept : text_(std::move(text)) {}
    PassphraseArg(PassphraseArg&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    PassphraseArg& operator=(PassphraseArg&& other) noexcept {
        if (this != &other) {
            wipe();
            text_ = std::move(other.text_);
            other.wipe();
        }
        return *this;
    }
    PassphraseArg(const PassphraseArg&) = delete;
    PassphraseArg& operator=(const PassphraseArg&) = delete;
    ~PassphraseArg() { wipe(); }

    // The text for the subsystem, which owns (and wipes) it from here on.
    std::string take() && {
        std::string out = std::move(text_);
        wipe();
        return out;
    }

  private:
    void wipe() noexcept {
        secure_zero(text_.data(), text_.capacity());
        text_.clear();
    }
    std::string text_;
};

// A passphrase being checked against a stored one, and one being chosen.
using Passphrase = PassphraseArg<vault::PassphraseUse::check>;
using NewPassphrase = PassphraseArg<vault::PassphraseUse::choose>;

template <vault::PassphraseUse U>
std::optional<std::string> take_passphrase(std::optional<PassphraseArg<U>>& given) {
    if (!given) return std::nullopt;
    return std::move(*given).take();
}

template <vault::PassphraseUse U>
struct ArgReader<PassphraseArg<U>> {
    static Result<PassphraseArg<U>> read(const Json& v) {
        if (!v.is_string()) return json::argument_type_error(v, "a string");
        const auto& text = v.get_ref<const std::string&>();
        VANTREL_TRY(vault::passphrase_fault(text, U));
        return PassphraseArg<U>(text);
    }
};

}  // namespace vantrel::app
