// The credential store on Linux: the freedesktop Secret Service through libsecret.
// Every call runs libsecret's asynchronous form on a private main context so that it can be
// cancelled: a desktop without a Secret Service (a headless box, CI) fails within seconds
// instead of waiting for D-Bus activation to time out.
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/credential_store.h"

namespace vantrel::platform {

namespace {

constexpr guint kConnectTimeoutMs = 3000;      // reaching the service
constexpr guint kSecretCallTimeoutMs = 60000;  // an operation, which may wait for an unlock prompt

// With SECRET_SCHEMA_NONE the schema's name takes part in matching, so an item another program
// stored under the same service and user isn't found. The entry with a null name ends the
// attribute list.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = {"org.vantrel.Credential",
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Looks for a bus address in the environment, then for the usual socket in the runtime folder.
// With neither, connect_service fails at once and doesn't spend its time-out.
bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // The error_code form returns false, without throwing, when the path can't be examined.
    return runtime != nullptr && *runtime != '\0' &&
           std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// Runs one asynchronous libsecret call to its end on a private main context; the call is
// cancelled when the time-out passes.
class PrivateCall {
  public:
    // An asynchronous call reports to the context that is thread-default when it starts, so this
    // object must be built before the call. Building, waiting and destroying must all happen on
    // the same thread.
    PrivateCall() : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~PrivateCall() {
        if (result_) g_object_unref(result_);
        // The pop has to match the constructor's push and come before the context is released.
        // PrivateCall objects on one thread must therefore end in reverse order of creation, which
        // local variables ensure.
        g_main_context_pop_thread_default(context_);
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }
    PrivateCall(const PrivateCall&) = delete;
    PrivateCall& operator=(const PrivateCall&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    static void done(GObject*, GAsyncResult* result, gpointer self) {
        auto* call = static_cast<PrivateCall*>(self);
        // GLib drops its own reference after the callback, so one is taken here to keep the result
        // for wait and the finish call. Setting result_ is also what ends the loop in wait.
        call->result_ = G_ASYNC_RESULT(g_object_ref(result));
    }
    // Waits for the callback; returns the result to finish the call with.
    GAsyncResult* wait(guint timeout_ms) {
        GSource* timer = g_timeout_source_new(timeout_ms);
        g_source_set_callback(
            timer,
            [](gpointer c) -> gboolean {
                // Cancelling only asks the call to stop. The loop below goes on until the callback
                // has arrived with the cancelled error, so no callback can reach a PrivateCall
                // that is already gone.
                g_cancellable_cancel(G_CANCELLABLE(c));
                return G_SOURCE_REMOVE;
            },
            cancellable_, nullptr);
        // Attached to the private context because that is the only one the loop runs; on the
        // default context the timer might never fire.
        g_source_attach(timer, context_);
        while (result_ == nullptr) g_main_context_iteration(context_, TRUE);
        // When the call ends first, the timer is still attached and has to be taken off; when it
        // has already fired, this does nothing.
        g_source_destroy(timer);
        g_source_unref(timer);
        // Still owned by this object, so the caller must not release it and must finish the call
        // while the object lives.
        return result_;
    }

  private:
    GMainContext* context_;
    GCancellable* cancellable_;
    GAsyncResult* result_ = nullptr;
};

// The sentence is ours; GLib's text is only the logged cause.
Error secret_error(GError* error, const char* sentence) {
    if (error == nullptr) return fail(sentence);
    // The timer in wait is the only thing that cancels these calls, so a cancelled error means the
    // time-out passed.
    const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // The message belongs to the error, so it is copied before the error is freed.
    std::string cause = error->message != nullptr ? error->message : "";
    g_error_free(error);
    if (timed_out) return fail("The system keyring didn't answer in time", std::move(cause));
    return fail(sentence, std::move(cause));
}

// Connects to the Secret Service with a short time-out; the service is cached by libsecret.
Result<SecretService*> connect_service() {
    if (!session_bus_configured())
        return fail("The system keyring isn't available (there is no desktop session bus)");
    PrivateCall call;
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &PrivateCall::done, &call);
    GError* error = nullptr;
    // On success the caller gets a reference of its own and has to release it with g_object_unref.
    SecretService* service = secret_service_get_finish(call.wait(kConnectTimeoutMs), &error);
    if (service == nullptr) return secret_error(error, "The system keyring isn't available");
    return service;
}

GHashTable* entry_attributes(const std::string& service, const std::string& user) {
    // The keys are string literals and aren't freed; the values are copies that g_free releases
    // together with the table.
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(attributes, const_cast<char*>("service"), g_strdup(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("user"), g_strdup(user.c_str()));
    return attributes;
}

// The three operations share one shape: connect, describe the entry by its attributes, run one
// PrivateCall, release what was made, and only then look at the outcome, so that early returns
// leak nothing. They block the calling thread, for up to about 3 s to connect and then 60 s for
// the operation.
class SecretServiceStore : public CredentialStore {
  public:
    Status set_secret(const std::string& service, const std::string& user,
                      std::span<const std::uint8_t> secret) override {
        // Connecting first lets an unreachable service fail after the short time-out; without this
        // step the long one, meant for unlock prompts, would apply.
        SecretService* connected = VANTREL_TRY_VALUE(connect_service());
        // The bytes are copied and their length is given, so a secret may contain zero bytes.
        SecretValue* value =
            secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                             static_cast<gssize>(secret.size()), "application/octet-stream");
        GHashTable* attributes = entry_attributes(service, user);
        // The label is only for people looking through their keyring; lookups go by the
        // attributes.
        const std::string label = service + " " + user;
        PrivateCall call;
        // An item in the default collection with the same attributes is updated, so setting a
        // secret twice leaves the newer one.
        secret_password_storev_binary(credential_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                      label.c_str(), value, call.cancellable(), &PrivateCall::done,
                                      &call);
        GError* error = nullptr;
        const gboolean stored =
            secret_password_store_finish(call.wait(kSecretCallTimeoutMs), &error);
        g_hash_table_unref(attributes);
        secret_value_unref(value);
        g_object_unref(connected);
        if (!stored) return secret_error(error, "The system keyring refused the secret");
        return {};
    }

    Result<SecureBytes> read_secret(const std::string& service, const std::string& user) override {
        SecretService* connected = VANTREL_TRY_VALUE(connect_service());
        GHashTable* attributes = entry_attributes(service, user);
        PrivateCall call;
        secret_password_lookupv(credential_schema(), attributes, call.cancellable(),
                                &PrivateCall::done, &call);
        GError* error = nullptr;
        SecretValue* value =
            secret_password_lookup_binary_finish(call.wait(kSecretCallTimeoutMs), &error);
        g_hash_table_unref(attributes);
        g_object_unref(connected);
        // Null has two meanings: with an error the lookup failed, and without one it worked but
        // nothing matched.
        if (value == nullptr) {
            if (error != nullptr) return secret_error(error, "The system keyring couldn't be read");
            return fail("No matching entry found in the system keyring");
        }
        gsize length = 0;
        // This points into `value`, so the bytes must be copied into `out` before the unref below.
        const gchar* data = secret_value_get(value, &length);
        SecureBytes out(reinterpret_cast<const std::uint8_t*>(data),
                        reinterpret_cast<const std::uint8_t*>(data) + length);
        secret_value_unref(value);  // libsecret wipes its copy
        return out;
    }

    Status delete_secret(const std::string& service, const std::string& user) override {
        SecretService* connected = VANTREL_TRY_VALUE(connect_service());
        GHashTable* attributes = entry_attributes(service, user);
        PrivateCall call;
        secret_password_clearv(credential_schema(), attributes, call.cancellable(),
                               &PrivateCall::done, &call);
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clear_finish(call.wait(kSecretCallTimeoutMs), &error);
        g_hash_table_unref(attributes);
        g_object_unref(connected);
        // The finish call returns false both for a failure and for no match, so the error is
        // tested first to tell them apart.
        if (error != nullptr) return secret_error(error, "The system keyring couldn't be changed");
        if (!removed) return fail("No matching entry found in the system keyring");
        return {};
    }
};

}  // namespace

// The store has no fields, so separate instances act on the same keyring and share nothing else.
std::shared_ptr<CredentialStore> system_credential_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace vantrel::platform
