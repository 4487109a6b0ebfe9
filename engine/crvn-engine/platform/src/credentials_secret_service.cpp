/*
 * Keeps credentials in the desktop keyring over libsecret and turns its asynchronous calls into
 * blocking ones with a deadline. connect() opens a service proxy on a main context of its own and
 * notes whether the default keyring is usable; read() and write() then reuse both under one mutex.
 * Each request goes through call(), which starts it, runs the context until its Completion is
 * filled or time runs out, and hands the result to the matching _finish function. Errors travel
 * back as CredentialError values, and a missing credential is an empty optional, not an error.
 */
#include <crvn/platform/credentials_secret_service.h>
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace crvn::platform {
namespace {

// A call that has not finished this long after its cancellation is given up;
// its late completion is then dropped.
constexpr std::chrono::milliseconds kCancelGrace{1000};

// Both read() and write() pass this one schema, so what is stored can be looked up again. The
// attribute names must match the keys that attributes() fills in, and the entry with a null name
// ends the list.
const SecretSchema* schema() {
    static const SecretSchema kSchema = {
        SecretServiceCredentialStore::kSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &kSchema;
}

// Carries the free function in its type, so the smart pointers below need no stored deleter.
// unique_ptr skips the deleter for null, so a _finish function's null result can be wrapped
// without a check.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using ObjectPtr = std::unique_ptr<GObject, Deleter<g_object_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using ContextPtr = std::unique_ptr<GMainContext, Deleter<g_main_context_unref>>;
using HashPtr = std::unique_ptr<GHashTable, Deleter<g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, Deleter<secret_value_unref>>;
using ResultPtr = std::unique_ptr<GAsyncResult, Deleter<g_object_unref>>;

// One asynchronous call's completion. The waiter owns it until it gives the
// call up; from then on the completion frees it.
struct Completion {
    // Null while the call is pending; afterwards it holds a reference that call() must release or
    // pass on.
    GAsyncResult* result = nullptr;
    bool abandoned = false;

    // GLib lends the result for the duration of the callback, so a reference is taken to keep it
    // for the _finish function. On an abandoned call nobody waits any more, and the completion
    // deletes itself instead.
    static void ready(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Completion*>(data);
        if (self->abandoned) {
            delete self;
            return;
        }
        self->result = G_ASYNC_RESULT(g_object_ref(result));
    }
};

gboolean set_flag(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// Runs the context until the completion arrives or the time is up.
void iterate_until(GMainContext* ctx, const Completion& c, std::chrono::milliseconds limit) {
    // The timer is attached to the same context as the call, so a blocking iteration wakes up even
    // if the service stays silent. One iteration may dispatch some unrelated source, such as a
    // proxy signal, hence the loop over both conditions.
    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(timer, set_flag, &expired, nullptr);
    g_source_attach(timer, ctx);
    while (!c.result && !expired) {
        g_main_context_iteration(ctx, TRUE);
    }
    // The context holds its own reference to the source, so unref alone would leave the timer
    // attached with a pointer to `expired`, which dies with this frame.
    g_source_destroy(timer);
    g_source_unref(timer);
}

CredentialError describe(std::string_view what, const GError* error) {
    return CredentialError{std::string(what) + ": " +
                           (error && error->message ? error->message : "unknown error")};
}

// Starts an asynchronous libsecret call on `ctx` and waits for it at most
// `limit`; a call still running then is cancelled. Returns its result for
// the matching _finish function.
template <typename Start>
std::expected<ResultPtr, CredentialError> call(GMainContext* ctx, std::chrono::milliseconds limit,
                                               std::string_view what, Start&& start) {
    // GLib delivers a completion to the context that is the thread's default when the call starts.
    // Without the push before start(), the callback would go to another context and iterate_until
    // would wait in vain.
    g_main_context_push_thread_default(ctx);
    ObjectPtr cancellable(G_OBJECT(g_cancellable_new()));
    // On the heap because the callback may run after this function has returned.
    auto* completion = new Completion;
    start(G_CANCELLABLE(cancellable.get()), &Completion::ready, completion);
    iterate_until(ctx, *completion, limit);
    bool timed_out = false;
    if (!completion->result) {
        timed_out = true;
        // Cancelling only asks for an early end; the completion still arrives through the context,
        // so it is run once more. The longest wait is thus `limit` plus the grace: 5000 ms becomes
        // about 6000 ms.
        g_cancellable_cancel(G_CANCELLABLE(cancellable.get()));
        iterate_until(ctx, *completion, kCancelGrace);
    }
    g_main_context_pop_thread_default(ctx);
    if (timed_out) {
        // A result that came in during the grace is dropped too, so passing `limit` is reported as
        // a timeout whatever the late outcome was.
        if (completion->result) {
            g_object_unref(completion->result);
            delete completion;
        } else {
            completion->abandoned = true;
        }
        return std::unexpected(CredentialError{std::string(what) +
                                               ": the Secret Service did not answer within " +
                                               std::to_string(limit.count()) + " ms"});
    }
    // Takes over the reference made in ready(). A result here means that the call ended, not that
    // it succeeded; that is for the _finish function to tell.
    ResultPtr result(completion->result);
    delete completion;
    return result;
}

HashPtr attributes(const CredentialName& name) {
    // No free functions are given, so destroying the table leaves its keys and values alone.
    HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    // The table borrows the texts; `name` outlives every use.
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(name.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"),
                        const_cast<char*>(name.user.c_str()));
    return table;
}

}  // namespace

// Members are destroyed in reverse order, so `service` goes before the `context` it depends on,
// also when connect() gives up halfway.
struct SecretServiceCredentialStore::Impl {
    // Calls are serialised: the context is iterated by one thread at a time.
    std::mutex mutex;
    ContextPtr context;
    ObjectPtr service;
    std::chrono::milliseconds call_timeout{};
    // Set once by connect() and not refreshed: a keyring locked or unlocked later does not change
    // it.
    bool ready = false;

    SecretService* secret_service() const { return SECRET_SERVICE(service.get()); }
};

SecretServiceCredentialStore::SecretServiceCredentialStore(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

SecretServiceCredentialStore::~SecretServiceCredentialStore() {
    if (impl_ && impl_->service.get()) {
        // The proxy's signal subscriptions belong to our context.
        g_main_context_push_thread_default(impl_->context.get());
        // Released here rather than by the member's own destruction, so that it happens while our
        // context is the thread's default.
        impl_->service.reset();
        g_main_context_pop_thread_default(impl_->context.get());
    }
}

// Only a failure to open the service fails the connection; trouble with the default keyring merely
// leaves `ready` false. The timeout applies to each of the two calls: with 2000 ms the whole can
// take about 5 s, 2 s for a slow opening and 3 s for a keyring lookup that times out and uses up
// its grace.
std::expected<std::unique_ptr<SecretServiceCredentialStore>, CredentialError>
SecretServiceCredentialStore::connect(std::chrono::milliseconds connect_timeout,
                                      std::chrono::milliseconds call_timeout) {
    // libsecret registers GObject types, which GLib (never unloaded) keeps
    // for good: libsecret must stay loaded too, or a library that opens this
    // code again after being closed registers them twice and hangs.
    static const bool pinned = [] {
        // RTLD_NOLOAD finds the copy already in memory instead of loading one, and RTLD_NODELETE
        // marks it as never to be unloaded. The static makes this happen once per process.
        return ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    (void)pinned;
    auto impl = std::make_unique<Impl>();
    impl->context = ContextPtr(g_main_context_new());
    impl->call_timeout = call_timeout;
    GMainContext* ctx = impl->context.get();

    // A private proxy rather than libsecret's shared one, so its signals are
    // delivered to our context and nothing outlives this store.
    auto opened = call(ctx, connect_timeout, "cannot reach the Secret Service",
                       [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                           secret_service_open(SECRET_TYPE_SERVICE, nullptr,
                                               SECRET_SERVICE_OPEN_SESSION, c, cb, data);
                       });
    if (!opened) {
        return std::unexpected(opened.error());
    }
    GError* raw = nullptr;
    SecretService* service = secret_service_open_finish(opened->get(), &raw);
    ErrorPtr error(raw);
    if (!service) {
        return std::unexpected(describe("cannot reach the Secret Service", error.get()));
    }
    // The store now owns the proxy; the raw `service` stays valid as a borrowed pointer for the
    // lookup below.
    impl->service = ObjectPtr(G_OBJECT(service));

    auto found = call(ctx, connect_timeout, "cannot read the default keyring",
                      [service](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                          secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, c, cb, data);
                      });
    if (found) {
        GError* alias_raw = nullptr;
        g_main_context_push_thread_default(ctx);
        SecretCollection* collection = secret_collection_for_alias_finish(found->get(), &alias_raw);
        ErrorPtr alias_error(alias_raw);
        // The finish call can return null without an error when no default keyring exists, so the
        // pointer is tested before the lock state.
        impl->ready = collection && !secret_collection_get_locked(collection);
        if (collection) {
            g_object_unref(collection);
        }
        g_main_context_pop_thread_default(ctx);
    }
    return std::unique_ptr<SecretServiceCredentialStore>(
        new SecretServiceCredentialStore(std::move(impl)));
}

bool SecretServiceCredentialStore::ready() const {
    return impl_->ready;
}

std::expected<std::optional<std::string>, CredentialError> SecretServiceCredentialStore::read(
    const CredentialName& name) {
    std::lock_guard lock(impl_->mutex);
    const HashPtr attrs = attributes(name);
    SecretService* service = impl_->secret_service();
    auto done = call(impl_->context.get(), impl_->call_timeout, "cannot read the keyring",
                     [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                         // The lambda may capture locals by reference because call() invokes it
                         // before returning.
                         secret_service_lookup(service, schema(), attrs.get(), c, cb, data);
                     });
    if (!done) {
        return std::unexpected(done.error());
    }
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_finish(service, done->get(), &raw));
    ErrorPtr error(raw);
    // The error has to be looked at first: a null value without an error means that no such
    // credential is stored, while with one it means that the lookup failed.
    if (error.get()) {
        return std::unexpected(describe("cannot read the keyring", error.get()));
    }
    if (!value.get()) {
        return std::optional<std::string>();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The bytes belong to `value`, so they are copied out before it is released. The explicit
    // length keeps zero bytes inside a secret.
    return std::optional<std::string>(std::string(bytes, length));
}

std::expected<void, CredentialError> SecretServiceCredentialStore::write(const CredentialName& name,
                                                                         std::string_view secret) {
    std::lock_guard lock(impl_->mutex);
    const HashPtr attrs = attributes(name);
    // secret_value_new copies the secret into memory libsecret wipes.
    ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // The label is what a keyring viewer shows; lookups go by schema and attributes.
    const std::string label = "Corvane credential " + name.target();
    SecretService* service = impl_->secret_service();
    auto done =
        call(impl_->context.get(), impl_->call_timeout, "cannot write the keyring",
             [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                 // An item with the same attributes is replaced, so writing a name twice leaves
                 // the newer secret.
                 secret_service_store(service, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                      label.c_str(), value.get(), c, cb, data);
             });
    if (!done) {
        return std::unexpected(done.error());
    }
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_finish(service, done->get(), &raw);
    ErrorPtr error(raw);
    if (!stored) {
        return std::unexpected(describe("cannot write the keyring", error.get()));
    }
    return {};
}

}  // namespace crvn::platform
