// Objects replicated per NUMA node: one read-only copy per node, made on the
// node on first use, and placed in shared memory so that engine processes of
// the same program with the same content on the same physical node share it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/fatal_exit.h"
#include "platform/memory.h"
#include "platform/numa.h"
#include "platform/page_alloc.h"
#include "platform/shared_memory.h"

namespace Brennvik {

class NumaReplicatedBase;

// The processor configuration and every replicated object that depends on it,
// so that a change of the configuration can make each of them redistribute
// itself.
class ReplicationContext {
public:
    explicit ReplicationContext(NumaConfig cfg = {}) : config(std::move(cfg)) {}
    ReplicationContext(const ReplicationContext&) = delete;
    ReplicationContext& operator=(const ReplicationContext&) = delete;

    // An object still attached would be left pointing at a dead context.
    ~ReplicationContext() {
        if (!tracked.empty())
            fatal_exit();
    }

    void attach(NumaReplicatedBase* object) { tracked.insert(object); }
    void detach(NumaReplicatedBase* object) { tracked.erase(object); }
    std::size_t attached_count() const { return tracked.size(); }

    const NumaConfig& get_numa_config() const { return config; }

    // Replaces the configuration, then rebuilds every attached object's copies.
    inline void set_numa_config(NumaConfig cfg);

    // Whether copies go to shared memory (one copy for all engines of the
    // program) or stay private to this process, where they get transparent
    // huge pages. Changing it rebuilds every attached object's copies.
    bool sharing() const { return share; }
    inline void set_sharing(bool on);

    // Identifies this program in the names of shared copies: processes of
    // other programs never share them. Tests choose their own value so that
    // their copies cannot meet an engine's.
    std::uint64_t program_hash = program_path_hash();

private:
    NumaConfig config;
    std::set<NumaReplicatedBase*> tracked;
    bool share = true;
};

class NumaReplicatedBase {
public:
    explicit NumaReplicatedBase(ReplicationContext& ctx) : context(&ctx) { context->attach(this); }
    NumaReplicatedBase(const NumaReplicatedBase&) = delete;
    NumaReplicatedBase& operator=(const NumaReplicatedBase&) = delete;

    virtual void refresh_after_config_change() = 0;
    virtual ~NumaReplicatedBase() { context->detach(this); }

protected:
    const ReplicationContext& get_context() const { return *context; }

private:
    ReplicationContext* context;
};

inline void ReplicationContext::set_numa_config(NumaConfig cfg) {
    config = std::move(cfg);
    for (NumaReplicatedBase* object : tracked)
        object->refresh_after_config_change();
}

inline void ReplicationContext::set_sharing(bool on) {
    if (on == share)
        return;
    share = on;
    for (NumaReplicatedBase* object : tracked)
        object->refresh_after_config_change();
}

// One copy of an object: in shared memory, or in private memory when shared
// memory failed or was not wanted.
template <typename T>
class SharedReplica {
public:
    // Tries the named shared object first, unless `share` is false.
    SharedReplica(const T& source, const std::string& name, bool share = true) : chosenLocal(!share) {
        if (share) {
            shared.open(name, &source, sizeof(T));
            if (shared.ok())
                return;
            failure = shared_memory_error_text(shared.status(), shared.detail());
            shared.release();
        }
        local = static_cast<T*>(large_pages_alloc(sizeof(T)));
        if (!local)
            fatal_alloc_failure(sizeof(T));
        std::memcpy(static_cast<void*>(local), static_cast<const void*>(&source), sizeof(T));
    }

    ~SharedReplica() { large_pages_free(local); }

    SharedReplica(const SharedReplica&) = delete;
    SharedReplica& operator=(const SharedReplica&) = delete;

    const T* get() const { return local ? local : static_cast<const T*>(shared.data()); }
    bool is_shared() const { return shared.ok(); }
    const std::string& shared_object_name() const { return shared.name(); }

    std::string status_text() const {
        if (local || shared.ok())
            return local ? "Local memory." : "Shared memory.";
        return "No allocation.";
    }
    std::string error_text() const {
        if (local)
            return chosenLocal ? "" : "Shared memory not supported by the OS. Local allocation fallback.";
        return shared_memory_error_text(shared.status(), shared.detail());
    }
    // Why the shared copy was not made; empty when it was.
    const std::string& shared_failure() const { return failure; }

private:
    SharedMemoryBlock shared;
    T* local = nullptr;
    bool chosenLocal;
    std::string failure;
};

// A read-only object of fixed size with a 64-bit content hash, copied byte for
// byte into one replica per NUMA node. The copy of node 0 is made at once, the
// others when a thread of their node first asks for them.
template <typename T>
class LazyNumaReplicatedSystemWide : public NumaReplicatedBase {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    LazyNumaReplicatedSystemWide(ReplicationContext& ctx, const T& source) : NumaReplicatedBase(ctx) {
        prepare_replicate_from(source);
    }

    ~LazyNumaReplicatedSystemWide() override = default;

    // Replaces every replica by a copy of source; the caller keeps source.
    void prepare_replicate_from(const T& source) {
        std::lock_guard lock(lazy_mutex);
        instances.clear();
        ready.reset();

        const NumaConfig& config = get_context().get_numa_config();
        const NumaConfig hardware = NumaConfig::build_from_system(false, false);
        contentHash = source.content_hash();
        const std::size_t slots = std::max<std::size_t>(config.num_nodes(), 1);
        names.clear();
        for (NumaIndex n = 0; n < slots; ++n)
            names.push_back(shared_object_name(contentHash, get_context().program_hash,
                                               numa_node_discriminator(config, n, hardware)));

        if (!config.is_affinity_overridden() && config.num_nodes() <= 1) {
            instances.resize(1);
            instances[0] = std::make_unique<SharedReplica<T>>(source, names[0], get_context().sharing());
        } else {
            instances.resize(slots);
            config.execute_on_numa_node(0, [&] {
                instances[0] = std::make_unique<SharedReplica<T>>(source, names[0], get_context().sharing());
            });
        }
        ready = std::make_unique<std::atomic<const T*>[]>(instances.size());
        ready[0].store(instances[0]->get(), std::memory_order_release);
    }

    // The copy for node n, created on a thread of that node on first use.
    const T* ensure_present(NumaIndex n) const {
        if (n >= instances.size())
            n = 0;
        if (const T* p = ready[n].load(std::memory_order_acquire))
            return p;
        std::lock_guard lock(lazy_mutex);
        if (!instances[n]) {
            const T& source = *instances[0]->get();
            get_context().get_numa_config().execute_on_numa_node(n, [&] {
                instances[n] = std::make_unique<SharedReplica<T>>(source, names[n], get_context().sharing());
            });
            ready[n].store(instances[n]->get(), std::memory_order_release);
        }
        return instances[n]->get();
    }

    const T& operator[](NumaIndex node) const { return *ensure_present(node); }
    const T& operator*() const { return *ensure_present(0); }
    const T* operator->() const { return ensure_present(0); }

    // Rebuilds the copies for the new configuration from node 0's bytes.
    void refresh_after_config_change() override {
        if (instances.empty() || !instances[0])
            return;
        void* raw = page_aligned_alloc(sizeof(T));
        if (!raw)
            fatal_alloc_failure(sizeof(T));
        std::memcpy(raw, static_cast<const void*>(instances[0]->get()), sizeof(T));
        prepare_replicate_from(*static_cast<const T*>(raw));
        page_aligned_free(raw, sizeof(T));
    }

    std::size_t replica_count() const { return instances.size(); }

    std::string replica_status_text(std::size_t i) const {
        std::lock_guard lock(lazy_mutex);
        return i < instances.size() && instances[i] ? instances[i]->status_text() : "No allocation.";
    }

    // Empty when there is nothing to add to the status.
    std::string replica_error_text(std::size_t i) const {
        std::lock_guard lock(lazy_mutex);
        return i < instances.size() && instances[i] ? instances[i]->error_text() : "";
    }

    // The replica of slot i, or null while it does not exist (tests and diagnostics).
    const SharedReplica<T>* replica(std::size_t i) const {
        std::lock_guard lock(lazy_mutex);
        return i < instances.size() ? instances[i].get() : nullptr;
    }

private:
    mutable std::vector<std::unique_ptr<SharedReplica<T>>> instances;
    mutable std::unique_ptr<std::atomic<const T*>[]> ready;
    std::vector<std::string> names;
    std::uint64_t contentHash = 0;
    mutable std::mutex lazy_mutex;
};

}  // namespace Brennvik
