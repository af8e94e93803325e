#pragma once
// A per-thread object whose destructor runs on its own intact storage when
// its thread ends. With MinGW-w64's GCC a C++ `thread_local` of a type with a
// destructor is not that: its storage (emutls) is freed before its
// destructor runs, so the destructor reads memory that other threads may
// already have reused. Any per-thread state with a destructor uses this.
#include <mutex>

namespace platform {

// One pointer per thread, kept by the OS; `destroy` gets a thread's pointer
// when that thread ends. The key is made on first use and never deleted.
class ThreadSlot {
public:
    constexpr explicit ThreadSlot(void (*destroy)(void*) noexcept) noexcept : destroy_(destroy) {}
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    void* get() noexcept;
    // Throws std::bad_alloc or std::system_error when the OS refuses.
    void set(void* value);

private:
    unsigned long long key();

    void (*destroy_)(void*) noexcept;
    std::once_flag once_;
    unsigned long long key_ = 0;
};

// The calling thread's T, value-initialised on first use in that thread.
// Declare it `constinit` at namespace scope.
template <class T>
class ThreadLocal {
public:
    constexpr ThreadLocal() noexcept = default;

    T& get() {
        if (void* value = slot_.get()) return *static_cast<T*>(value);
        T* made = new T();
        try {
            slot_.set(made);
        } catch (...) {
            delete made;
            throw;
        }
        return *made;
    }
    T& operator*() { return get(); }
    T* operator->() { return &get(); }

private:
    static void destroy(void* value) noexcept { delete static_cast<T*>(value); }

    ThreadSlot slot_{&destroy};
};

} // namespace platform
