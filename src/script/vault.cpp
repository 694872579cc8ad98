/*
 * Keeps the script list in memory and its sealed file in step. A load reads the file, publishes
 * the list under the state lock, marks it loaded and then starts the enabled scripts. A save
 * changes the list under that lock and then rewrites the whole file from a copy. Saving is refused
 * until a load has succeeded, so the load has to come first. Where several locks are held
 * together, they are taken in the order load, vault_write, state.
 */
#include "script/vault.h"

#include <algorithm>
#include <random>
#include <span>

#include "vault/sealed.h"
#include "vault/settings.h"
#include "vault/storage.h"
#include "zozi/zozi.h"

namespace vantrel::script {

namespace {

// The generator is thread_local and seeded once per thread, so drawing needs no lock.
std::uint32_t random_u32() {
    thread_local std::mt19937 rng{std::random_device{}()};
    return static_cast<std::uint32_t>(rng());
}

std::filesystem::path vault_path(const vault::Storage& storage) {
    return vault::storage_folder(storage) / kVaultFileName;
}

}  // namespace

Status load_and_resume_scripts(Engine& engine) {
    // One load at a time: two loads both passing the check below would each resume every
    // enabled script, and the later would drop a record saved after the earlier stored its list.
    std::lock_guard one_load(engine.load);
    {
        std::lock_guard lock(engine.state);
        if (engine.loaded) return {};
    }
    if (!engine.zozi) return fail("Storage isn't available");
    const auto storage = VANTREL_TRY_VALUE(zozi::storage_handle(*engine.zozi->history));
    if (!vault::read_storage_status(*storage).unlocked) return fail(vault::kStorageLockedText);
    auto plain = VANTREL_TRY_VALUE(vault::read_sealed_file(*storage, vault_path(*storage)));
    std::vector<ScriptDef> defs;
    // When the read yields no content, defs stays empty and the load still succeeds, which lets
    // the first script be saved.
    if (plain) {
        auto read = script_defs_from_text(
            std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        // Wiped before the parse result is examined, because the next line returns early on a
        // parse error. That return leaves loaded false, so writes stay refused and a later load
        // tries again.
        wipe_buffer(std::move(*plain));
        defs = VANTREL_TRY_VALUE(std::move(read));
    }
    if (engine.after_vault_read) engine.after_vault_read();
    // The ids are gathered before defs is moved into the engine below.
    std::vector<std::string> enabled;
    for (const auto& def : defs)
        if (def.enabled) enabled.push_back(def.id);
    {
        std::lock_guard lock(engine.state);
        engine.defs = std::move(defs);
        engine.loaded = true;
    }
    // Runs after the state lock is released, with the load lock still held. A script that can't
    // start gets an error in its log and the others still have their turn; the load itself reports
    // success.
    for (const auto& id : enabled) {
        emit_script_log(engine, id, "info",
                        "Resuming now that Vantrel has started (startup lines aren't run again)");
        const Status started = start_script(engine, id, StartupLines::skip);
        if (!started) emit_script_log(engine, id, "error", "Couldn't resume: " + started.message());
    }
    return {};
}

Status write_script_vault(Engine& engine) {
    // Held from the copy to the rename, so that a later list never lands before an earlier one.
    std::lock_guard one_write(engine.vault_write);
    std::vector<ScriptDef> copy;
    {
        std::lock_guard lock(engine.state);
        // A list that was never read from the vault would replace every stored script.
        if (!engine.loaded) return fail(std::string(kScriptsNotLoadedText));
        // Copied so that sealing and writing the file happen without holding the state lock.
        copy = engine.defs;
    }
    if (engine.vault_before_write) engine.vault_before_write();
    if (!engine.zozi) return fail("Storage isn't available");
    const auto storage = VANTREL_TRY_VALUE(zozi::storage_handle(*engine.zozi->history));
    std::string text = script_defs_to_text(copy);
    const Status written = vault::write_sealed_file(
        *storage, vault_path(*storage),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()));
    // The status is kept first so that the plain text is wiped whether or not the write succeeded.
    secure_zero(text.data(), text.capacity());
    return written;
}

Result<ScriptDef> put_script_def(Engine& engine, ScriptDef def) {
    def.send_interval_secs = bounded_send_interval(def.send_interval_secs);
    def.updated = engine.now_ms();
    {
        std::lock_guard lock(engine.state);
        if (!engine.loaded) return fail(std::string(kScriptsNotLoadedText));
        const auto taken = [&](const std::string& id) {
            return std::any_of(engine.defs.begin(), engine.defs.end(),
                               [&](const ScriptDef& d) { return d.id == id; });
        };
        // A new id that equals a stored one would replace that script: draw again.
        if (def.id.empty()) do
                def.id = script_id_text(random_u32());
            while (taken(def.id));
        // A known id is overwritten in place and keeps its position; an unknown one goes to the
        // end. With a and b stored, saving a replaces the first entry, and saving c gives a, b, c.
        auto it = std::find_if(engine.defs.begin(), engine.defs.end(),
                               [&](const ScriptDef& d) { return d.id == def.id; });
        if (it != engine.defs.end())
            *it = def;
        else
            engine.defs.push_back(def);
    }
    // Called with the state lock released, since write_script_vault takes it again for its copy.
    VANTREL_TRY(write_script_vault(engine));
    return def;
}

void forget_scripts(Engine& engine) {
    stop_all_scripts(engine);
    {
        // Taking both locks waits for a load or write in progress, so a load can't put old records
        // back after the clearing. A write that begins later finds loaded false and is refused.
        std::lock_guard one_load(engine.load);
        std::lock_guard one_write(engine.vault_write);
        std::lock_guard lock(engine.state);
        engine.defs.clear();
        engine.logs.clear();
        engine.errors.clear();
        engine.loaded = false;
    }
    emit_script_status(engine);
}

}  // namespace vantrel::script
