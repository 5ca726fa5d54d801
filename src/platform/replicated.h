// Objects replicated per NUMA node. For now the holder keeps a single private
// copy that serves every node; the interface is the one the per-node,
// shared-memory version offers, so callers need not change when it lands.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <type_traits>

#include "platform/page_alloc.h"

namespace Brennvik {

class NumaReplicatedBase;

// Knows every replicated object so that a change of the processor
// configuration can make each of them redistribute itself.
class ReplicationContext {
public:
    ReplicationContext() = default;
    ReplicationContext(const ReplicationContext&) = delete;
    ReplicationContext& operator=(const ReplicationContext&) = delete;

    // An object still attached would be left pointing at a dead context.
    ~ReplicationContext() {
        if (!tracked.empty())
            std::_Exit(1);
    }

    void attach(NumaReplicatedBase* object) { tracked.insert(object); }
    void detach(NumaReplicatedBase* object) { tracked.erase(object); }
    std::size_t attached_count() const { return tracked.size(); }

    // Called after the processor configuration changed.
    inline void refresh_all();

private:
    std::set<NumaReplicatedBase*> tracked;
};

class NumaReplicatedBase {
public:
    explicit NumaReplicatedBase(ReplicationContext& ctx) : context(&ctx) { context->attach(this); }
    NumaReplicatedBase(const NumaReplicatedBase&) = delete;
    NumaReplicatedBase& operator=(const NumaReplicatedBase&) = delete;

    virtual void refresh_after_config_change() = 0;
    virtual ~NumaReplicatedBase() { context->detach(this); }

private:
    ReplicationContext* context;
};

inline void ReplicationContext::refresh_all() {
    for (NumaReplicatedBase* object : tracked)
        object->refresh_after_config_change();
}

// A read-only object of fixed size, copied byte for byte into every replica.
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
        instance.reset();
        instance = make_copy(source);
    }

    // The copy for node n, created on first use.
    const T* ensure_present(std::size_t /*node*/) const { return instance.get(); }

    const T& operator[](std::size_t node) const { return *ensure_present(node); }
    const T& operator*() const { return *instance; }
    const T* operator->() const { return instance.get(); }

    void refresh_after_config_change() override {
        if (instance) {
            std::unique_ptr<T, Release> block = make_copy(*instance);
            prepare_replicate_from(*block);
        }
    }

    std::size_t replica_count() const { return 1; }

    std::string replica_status_text(std::size_t i) const {
        return i == 0 && instance ? "Local memory." : "No allocation.";
    }

    // Empty when there is nothing to add to the status.
    std::string replica_error_text(std::size_t i) const {
        if (i != 0)
            return "";
        return instance ? "Shared memory not supported by the OS. Local allocation fallback."
                        : "Not initialized";
    }

private:
    struct Release {
        void operator()(T* p) const { page_aligned_free(p, sizeof(T)); }
    };

    static std::unique_ptr<T, Release> make_copy(const T& source) {
        static_assert(alignof(T) <= HugePageSize);
        void* raw = page_aligned_alloc(sizeof(T));
        if (!raw)
            throw std::bad_alloc();
        std::memcpy(raw, static_cast<const void*>(&source), sizeof(T));
        return std::unique_ptr<T, Release>(static_cast<T*>(raw));
    }

    std::unique_ptr<T, Release> instance;
    mutable std::mutex lazy_mutex;
};

}  // namespace Brennvik
