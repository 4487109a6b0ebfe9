// DNS-SD through Avahi's embeddable core: a responder and browser inside our
// process on an AvahiThreadedPoll, with no daemon and no D-Bus, so it runs in
// any network namespace and beside another mDNS stack on the same host.
// Every call from the engine's thread takes the poll's lock; Avahi's
// callbacks run on the poll thread and only fill the event queue.

#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <crvn/common/log.h>
#include <crvn/discovery/mdns.h>
#include <crvn/discovery/pairing_tcp.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "mdns_query_filter.h"

namespace crvn::discovery {
namespace {

// A flood of answers must not grow memory without bound; events past this
// many wait nowhere and are counted as lost.
constexpr std::size_t kMaxQueuedEvents = 1024;

// Avahi takes the type and the domain as separate arguments, so "_http._tcp.local." has to be
// passed as "_http._tcp".
std::string avahi_type(std::string_view service_type) {
    std::string type(service_type);
    for (const std::string_view suffix : {".local.", ".local"}) {
        if (type.ends_with(suffix)) {
            type.resize(type.size() - suffix.size());
            break;
        }
    }
    return type;
}

// Avahi's levels grow with verbosity, so this lets errors and warnings through and drops notices,
// info and debug text.
void quiet_log(AvahiLogLevel level, const char* text) {
    if (level <= AVAHI_LOG_WARN) {
        log::debug(kDiscoveryLogTarget, "avahi", {{"text", text != nullptr ? text : ""}});
    }
}

// Owns the poll, the server and every group, browser and resolver made on it. Its address is
// handed to Avahi as callback data, so the object must stay where it is until shutdown has run.
class AvahiResponder final : public MdnsResponder {
  public:
    AvahiResponder() = default;
    ~AvahiResponder() override { shutdown(); }

    // Has to succeed before any other call. On failure it returns with whatever was already
    // created still held, and the destructor's shutdown releases it.
    std::expected<void, std::string> open(const std::string& host_label) {
        avahi_set_log_function(quiet_log);
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) {
            return std::unexpected(std::string("threaded poll could not be created"));
        }
        AvahiServerConfig config;
        avahi_server_config_init(&config);
        // The configuration owns this string and frees it with Avahi's allocator, so it must come
        // from avahi_strdup.
        config.host_name = avahi_strdup(host_label.c_str());
        config.use_ipv4 = 1;
        config.use_ipv6 = 0;
        config.publish_hinfo = 0;
        config.publish_workstation = 0;
        // Services are registered without a host of their own and point at this server's host
        // name; its address records are what make them reachable.
        config.publish_addresses = 1;
        config.publish_domain = 0;
        config.disallow_other_stacks = 0;
        config.enable_wide_area = 0;
        config.enable_reflector = 0;
        int error = 0;
        server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config,
                                   &AvahiResponder::on_server, this, &error);
        // The server keeps its own copy of the configuration, so this one is freed whether or not
        // creation worked.
        avahi_server_config_free(&config);
        if (server_ == nullptr) {
            return std::unexpected(std::string(avahi_strerror(error)));
        }
        // The server's sockets exist now, before it reads a single query.
        restrict_unicast_queries();
        if (avahi_threaded_poll_start(poll_) < 0) {
            return std::unexpected(std::string("threaded poll could not be started"));
        }
        // Set only once the thread runs. Lock and shutdown both use it to decide whether there is
        // a thread to exclude or stop.
        started_ = true;
        return {};
    }

    // Announces a service and returns the full name that unregister expects. Any failure before
    // the table is updated leaves an earlier registration of the same name in place.
    std::expected<std::string, std::string> register_service(const ServiceDescription& d) override {
        Lock lock(*this);
        if (server_ == nullptr) {
            return std::unexpected(std::string("responder is shut down"));
        }
        AvahiSEntryGroup* group = avahi_s_entry_group_new(server_, &AvahiResponder::on_group, this);
        if (group == nullptr) {
            return std::unexpected(std::string(avahi_strerror(avahi_server_errno(server_))));
        }
        AvahiStringList* txt = nullptr;
        // avahi prepends, so the properties go in from the last.
        for (auto it = d.txt.rbegin(); it != d.txt.rend(); ++it) {
            txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
        }
        const std::string type = avahi_type(kServiceType);
        // The null domain and host mean the server's defaults. The unspecified interface publishes
        // on all that Avahi uses, over IPv4 only.
        const int rc = avahi_server_add_service_strlst(
            server_, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
            d.label.c_str(), type.c_str(), nullptr, nullptr, d.port, txt);
        // Avahi has copied the strings into its record, so the list is freed on success and
        // failure alike.
        avahi_string_list_free(txt);
        if (rc < 0) {
            avahi_s_entry_group_free(group);
            return std::unexpected(std::string(avahi_strerror(rc)));
        }
        // Before the server is running its host name is still being probed and may change. A group
        // registered that early waits in uncommitted_ until on_server commits it.
        if (running_) {
            avahi_s_entry_group_commit(group);
        } else {
            uncommitted_.insert(group);
        }
        const std::string full_name = d.label + "." + std::string(kServiceType);
        if (const auto old = groups_.find(full_name); old != groups_.end()) {
            // The old group must leave uncommitted_ before it is freed, or on_server would later
            // commit a dangling pointer.
            uncommitted_.erase(old->second);
            avahi_s_entry_group_free(old->second);
        }
        groups_[full_name] = group;
        return full_name;
    }

    // An unknown name is ignored, so a repeated call does no harm. Freeing the group withdraws its
    // records.
    void unregister(const std::string& full_name) override {
        Lock lock(*this);
        if (const auto it = groups_.find(full_name); it != groups_.end()) {
            uncommitted_.erase(it->second);
            avahi_s_entry_group_free(it->second);
            groups_.erase(it);
        }
    }

    std::expected<void, std::string> browse(std::string_view service_type) override {
        Lock lock(*this);
        if (server_ == nullptr) {
            return std::unexpected(std::string("responder is shut down"));
        }
        // Stored before the browser exists because on_browse copies it into the found and removed
        // events.
        browse_type_ = std::string(service_type);
        const std::string type = avahi_type(service_type);
        browser_ = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                               type.c_str(), nullptr, AvahiLookupFlags(0),
                                               &AvahiResponder::on_browse, this);
        if (browser_ == nullptr) {
            return std::unexpected(std::string(avahi_strerror(avahi_server_errno(server_))));
        }
        return {};
    }

    // Takes only the queue's mutex, not the poll's lock, so draining events does not wait for
    // Avahi's work. Events come out in the order they were pushed, and none means empty for now.
    std::optional<MdnsEvent> try_take_event() override {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) {
            return std::nullopt;
        }
        MdnsEvent event = std::move(queue_.front());
        queue_.pop_front();
        return event;
    }

    // Can be called repeatedly and after a partly failed open: a null poll_ marks the end state,
    // and each later step checks what exists. Afterwards register_service and browse return an
    // error, while events already queued can still be taken.
    void shutdown() override {
        if (poll_ == nullptr) {
            return;
        }
        if (started_) {
            // Called without the poll's lock on purpose: stopping waits for the poll thread, which
            // may need that lock to finish.
            avahi_threaded_poll_stop(poll_);
            started_ = false;
        }
        // The poll thread has ended: nothing runs a callback any more.
        for (auto& [key, resolver] : resolvers_) {
            avahi_s_service_resolver_free(resolver);
        }
        resolvers_.clear();
        if (browser_ != nullptr) {
            avahi_s_service_browser_free(browser_);
            browser_ = nullptr;
        }
        for (auto& [name, group] : groups_) {
            avahi_s_entry_group_free(group);
        }
        groups_.clear();
        uncommitted_.clear();
        if (server_ != nullptr) {
            avahi_server_free(server_);
            server_ = nullptr;
        }
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
    }

  private:
    // Holds the poll's lock while the engine's thread changes Avahi state.
    struct Lock {
        // Without a running poll thread there is nobody to exclude, and after shutdown poll_ is
        // null, so the guard then does nothing. The pointer is kept so that the destructor unlocks
        // exactly what was locked.
        explicit Lock(AvahiResponder& r) : poll(r.started_ ? r.poll_ : nullptr) {
            if (poll != nullptr) {
                avahi_threaded_poll_lock(poll);
            }
        }
        ~Lock() {
            if (poll != nullptr) {
                avahi_threaded_poll_unlock(poll);
            }
        }
        AvahiThreadedPoll* poll;
    };

    using ResolverKey = std::tuple<std::string, AvahiIfIndex, AvahiProtocol>;

    // When the queue is full the new event is dropped and the older ones keep their places.
    // Callbacks may hold the poll's lock here, while try_take_event never takes it, so the two
    // locks cannot be acquired in opposite orders.
    void push(MdnsEvent event) {
        std::lock_guard lock(queue_mutex_);
        if (queue_.size() < kMaxQueuedEvents) {
            queue_.push_back(std::move(event));
        }
    }

    // Builds names in the same form as register_service, so our own service shows up in browse
    // results under the name we were given for it.
    std::string full_name_of(const char* name) const {
        return std::string(name != nullptr ? name : "") + "." + std::string(kServiceType);
    }

    // The collision branch starts a new round of probing under another name; groups still
    // uncommitted are then committed once the running state arrives.
    static void on_server(AvahiServer* s, AvahiServerState state, void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        if (state == AVAHI_SERVER_RUNNING) {
            self->running_ = true;
            for (AvahiSEntryGroup* group : self->uncommitted_) {
                avahi_s_entry_group_commit(group);
            }
            self->uncommitted_.clear();
        } else if (state == AVAHI_SERVER_COLLISION) {
            // Another host answers to our name: take the next alternative.
            char* next = avahi_alternative_host_name(avahi_server_get_host_name(s));
            // The server copies the name, so the string from Avahi's allocator is freed right
            // after.
            avahi_server_set_host_name(s, next);
            avahi_free(next);
        }
    }

    // Only reports the trouble to the engine as an event; no other service name is tried here.
    static void on_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state,
                         void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            self->push(MdnsOther{"service name collision"});
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            self->push(MdnsOther{"service registration failed"});
        }
    }

    // Avahi reports a service once per interface and protocol, so one name can produce several
    // found and removed events.
    static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                const std::string full = self->full_name_of(name);
                self->push(MdnsFound{self->browse_type_, full});
                const ResolverKey key{full, interface, protocol};
                // A second resolver under the same key would overwrite the first pointer, which
                // could then no longer be freed.
                if (!self->resolvers_.contains(key)) {
                    AvahiSServiceResolver* r = avahi_s_service_resolver_new(
                        self->server_, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                        AvahiLookupFlags(0), &AvahiResponder::on_resolve, self);
                    if (r != nullptr) {
                        // The resolver stays open after its first answer, so later changes of
                        // address, port or TXT data arrive through on_resolve as well. If creation
                        // failed nothing is stored, and a later report of the service tries again.
                        self->resolvers_[key] = r;
                    }
                }
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                const std::string full = self->full_name_of(name);
                self->push(MdnsRemoved{self->browse_type_, full});
                const ResolverKey key{full, interface, protocol};
                if (const auto it = self->resolvers_.find(key); it != self->resolvers_.end()) {
                    avahi_s_service_resolver_free(it->second);
                    self->resolvers_.erase(it);
                }
                self->addresses_.erase(full);
                break;
            }
            case AVAHI_BROWSER_ALL_FOR_NOW:
                self->push(MdnsOther{"search all for now"});
                break;
            // Only a hint that the cached answers have been delivered; there is nothing for the
            // engine to act on.
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
            case AVAHI_BROWSER_FAILURE:
                self->push(MdnsOther{"search stopped"});
                break;
        }
    }

    static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol,
                           AvahiResolverEvent event, const char* name, const char*, const char*,
                           const char*, const AvahiAddress* address, uint16_t port,
                           AvahiStringList* txt, AvahiLookupResultFlags, void* self_ptr) {
        auto* self = static_cast<AvahiResponder*>(self_ptr);
        const std::string full = self->full_name_of(name);
        if (event != AVAHI_RESOLVER_FOUND) {
            self->push(MdnsOther{"resolve failed " + full});
            return;
        }
        auto& known = self->addresses_[full];
        if (address != nullptr) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            known.insert(text);
        }
        std::vector<std::string> strings;
        for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
            // The size is passed explicitly because a TXT string is raw bytes and may contain a
            // NUL.
            strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                                 avahi_string_list_get_size(l));
        }
        self->push(MdnsResolved{full, port, std::vector<std::string>(known.begin(), known.end()),
                                parse_txt_strings(strings)});
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiServer* server_ = nullptr;
    AvahiSServiceBrowser* browser_ = nullptr;
    bool started_ = false;
    bool running_ = false;  // written on the poll thread under its lock
    std::string browse_type_;
    // Owns the groups, keyed by the full name that register_service returned.
    std::map<std::string, AvahiSEntryGroup*> groups_;
    // Not an owner: these groups are in groups_ too, and are waiting for the server to run.
    std::set<AvahiSEntryGroup*> uncommitted_;
    // Keyed by interface and protocol as well as name, so the removal on one interface ends only
    // that interface's resolver.
    std::map<ResolverKey, AvahiSServiceResolver*> resolvers_;
    std::map<std::string, std::set<std::string>> addresses_;
    // Guards queue_ alone; the other members rely on the poll's lock.
    std::mutex queue_mutex_;
    std::deque<MdnsEvent> queue_;
};

}  // namespace

// The caller gets either a running responder or the reason as text; on failure the half-opened
// object is cleaned up by its destructor on return.
std::expected<std::unique_ptr<MdnsResponder>, std::string> make_avahi_responder(
    std::string host_label) {
    auto responder = std::make_unique<AvahiResponder>();
    if (auto opened = responder->open(host_label); !opened) {
        return std::unexpected(opened.error());
    }
    return std::unique_ptr<MdnsResponder>(std::move(responder));
}

}  // namespace crvn::discovery
