#include "platform/Keyring.h"

#include <cstdlib>
#include <libsecret/secret.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char* SchemaName = "com.karvex.PravonaMiniClient.DataProtectionKey";
constexpr const char* PurposeAttribute = "purpose";
constexpr const char* PurposeValue = "data protection master key";
constexpr const char* ItemLabel = "Karvex Pravona mini client: data protection key";
constexpr const char* KeyContentType = "application/octet-stream";

const SecretSchema* KeySchema()
{
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = SchemaName;
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0].name = PurposeAttribute;
        value.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return value;
    }();
    return &schema;
}

struct TUnrefObject
{
    void operator()(gpointer AObject) const { g_object_unref(AObject); }
};
struct TFreeError
{
    void operator()(GError* AError) const { g_error_free(AError); }
};
struct TUnrefHashTable
{
    void operator()(GHashTable* ATable) const { g_hash_table_unref(ATable); }
};
struct TUnrefValue
{
    void operator()(SecretValue* AValue) const { secret_value_unref(AValue); }
};
struct TUnrefContext
{
    void operator()(GMainContext* AContext) const { g_main_context_unref(AContext); }
};
using TError = std::unique_ptr<GError, TFreeError>;
using TAttributes = std::unique_ptr<GHashTable, TUnrefHashTable>;
using TValue = std::unique_ptr<SecretValue, TUnrefValue>;

TAttributes KeyAttributes()
{
    // The table does not own its strings: they are constants.
    TAttributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>(PurposeAttribute),
                        const_cast<char*>(PurposeValue));
    return table;
}

std::string ErrorText(const TError& AError, const std::string& AFallback)
{
    return AError && AError->message != nullptr ? std::string(AError->message) : AFallback;
}

// The calls that wait now, so that the program's end can cancel them.
std::mutex TheCallsLock;
std::set<GCancellable*> TheCalls;
bool TheCallsEnded = false;

// One asynchronous call of the Secret Service, run to its end on a private main context of the
// calling thread, so that nothing else of the process is dispatched meanwhile and the wait can
// be bounded: at the deadline the call is cancelled (which also dismisses a pending prompt) and
// its cancelled completion is awaited.
class TBoundedCall
{
public:
    TBoundedCall() : FContext(g_main_context_new()), FCancellable(g_cancellable_new())
    {
        g_main_context_push_thread_default(FContext.get());
        std::lock_guard hold(TheCallsLock);
        TheCalls.insert(FCancellable.get());
        if (TheCallsEnded) {
            FEnded = true;
            g_cancellable_cancel(FCancellable.get());
        }
    }
    TBoundedCall(const TBoundedCall&) = delete;
    TBoundedCall& operator=(const TBoundedCall&) = delete;
    ~TBoundedCall()
    {
        {
            std::lock_guard hold(TheCallsLock);
            TheCalls.erase(FCancellable.get());
        }
        if (FResult != nullptr)
            g_object_unref(FResult);
        // Lets a late completion of a cancelled call run while the context is still ours.
        while (g_main_context_iteration(FContext.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(FContext.get());
    }

    GCancellable* Cancellable() const { return FCancellable.get(); }
    static void Done(GObject*, GAsyncResult* AResult, gpointer ASelf)
    {
        static_cast<TBoundedCall*>(ASelf)->FResult =
            static_cast<GAsyncResult*>(g_object_ref(AResult));
    }

    // The call's result after at most ATimeout (plus the time its cancellation takes); TimedOut
    // tells a cancelled call from one that failed by itself.
    GAsyncResult* Wait(std::chrono::milliseconds ATimeout)
    {
        GSource* timer = g_timeout_source_new(static_cast<guint>(ATimeout.count()));
        g_source_set_callback(
            timer,
            [](gpointer ASelf) -> gboolean {
                auto* self = static_cast<TBoundedCall*>(ASelf);
                self->FTimedOut = true;
                g_cancellable_cancel(self->FCancellable.get());
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer, FContext.get());
        while (FResult == nullptr)
            g_main_context_iteration(FContext.get(), TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        return FResult;
    }
    bool TimedOut() const { return FTimedOut; }
    // Cancelled because the program ends.
    bool Ended() const
    {
        std::lock_guard hold(TheCallsLock);
        return FEnded || TheCallsEnded;
    }

private:
    std::unique_ptr<GMainContext, TUnrefContext> FContext;
    std::unique_ptr<GCancellable, TUnrefObject> FCancellable;
    GAsyncResult* FResult = nullptr;
    bool FTimedOut = false;
    bool FEnded = false;
};

std::string Failure(const TBoundedCall& ACall, const TError& AError, const char* AWhat,
                    std::chrono::milliseconds ATimeout)
{
    if (ACall.Ended())
        return std::string("the keyring was not waited for to ") + AWhat +
               ": the program is ending";
    if (ACall.TimedOut())
        return std::string("the keyring did not ") + AWhat + " within " +
               std::to_string(ATimeout.count()) + " ms";
    return std::string("the keyring could not ") + AWhat + ": " +
           ErrorText(AError, "no reason given");
}

} // namespace

bool KeyringSessionBusPresent()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0')
        return true;
    // The bus that systemd's user manager keeps at a fixed place, used when no address is set.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/')
        return false;
    struct stat info
    {
    };
    return stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

TKeyringAnswer KeyringLookupKey(std::chrono::milliseconds ATimeout)
{
    TKeyringAnswer answer;
    if (!KeyringSessionBusPresent()) {
        answer.Reason = "there is no session bus";
        return answer;
    }
    TBoundedCall call;
    TAttributes attributes = KeyAttributes();
    // All items, locked ones too, so that a locked key is told from no key and never replaced.
    secret_service_search(nullptr, KeySchema(), attributes.get(),
                          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                         SECRET_SEARCH_LOAD_SECRETS),
                          call.Cancellable(), &TBoundedCall::Done, &call);
    GError* rawError = nullptr;
    GList* items = secret_service_search_finish(nullptr, call.Wait(ATimeout), &rawError);
    TError error(rawError);
    if (error) {
        answer.Reason = Failure(call, error, "answer", ATimeout);
        return answer;
    }
    answer.Status = TKeyringStatus::krNotFound;
    for (GList* entry = items; entry != nullptr; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        TValue value(secret_item_get_secret(item));
        if (!value) {
            if (answer.Status == TKeyringStatus::krNotFound) {
                answer.Status = TKeyringStatus::krLocked;
                answer.Reason = "the keyring stays locked";
            }
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        answer.Status = TKeyringStatus::krFound;
        answer.Key = TSecretBytes(reinterpret_cast<const std::uint8_t*>(bytes), length);
        answer.Reason.clear();
        break;
    }
    g_list_free_full(items, g_object_unref);
    return answer;
}

bool KeyringStoreKey(std::span<const std::uint8_t> AKey, std::chrono::milliseconds ATimeout,
                     std::string& AReason)
{
    if (!KeyringSessionBusPresent()) {
        AReason = "there is no session bus";
        return false;
    }
    // secret_value_new copies the bytes into memory that libsecret wipes when it frees it.
    TValue value(secret_value_new(reinterpret_cast<const gchar*>(AKey.data()),
                                  static_cast<gssize>(AKey.size()), KeyContentType));
    TBoundedCall call;
    TAttributes attributes = KeyAttributes();
    secret_service_store(nullptr, KeySchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                         ItemLabel, value.get(), call.Cancellable(), &TBoundedCall::Done, &call);
    GError* rawError = nullptr;
    const gboolean stored = secret_service_store_finish(nullptr, call.Wait(ATimeout), &rawError);
    TError error(rawError);
    if (stored)
        return true;
    AReason = Failure(call, error, "store the key", ATimeout);
    return false;
}

bool KeyringRemoveKey(std::chrono::milliseconds ATimeout, std::string& AReason)
{
    if (!KeyringSessionBusPresent()) {
        AReason = "there is no session bus";
        return false;
    }
    TBoundedCall call;
    TAttributes attributes = KeyAttributes();
    secret_service_clear(nullptr, KeySchema(), attributes.get(), call.Cancellable(),
                         &TBoundedCall::Done, &call);
    GError* rawError = nullptr;
    secret_service_clear_finish(nullptr, call.Wait(ATimeout), &rawError);
    TError error(rawError);
    if (!error)
        return true;
    AReason = Failure(call, error, "remove the key", ATimeout);
    return false;
}

void SetKeyringCallsEnded(bool AEnded)
{
    std::lock_guard hold(TheCallsLock);
    TheCallsEnded = AEnded;
    if (AEnded) {
        // g_cancellable_cancel runs no handler of ours under this lock: the waiting thread sees
        // the cancelled call on its own main context.
        for (GCancellable* call : TheCalls)
            g_cancellable_cancel(call);
    }
}
