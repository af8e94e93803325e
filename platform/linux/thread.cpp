#include "platform/thread.h"
#include "platform/thread_local.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <pthread.h>
#include <sched.h>

namespace platform {

unsigned long long ThreadSlot::key() {
    std::call_once(once_, [this] {
        pthread_key_t made;
        if (const int error = ::pthread_key_create(&made, destroy_); error != 0)
            throw std::system_error(error, std::generic_category(), "pthread_key_create");
        key_ = static_cast<unsigned long long>(made);
    });
    return key_;
}

void* ThreadSlot::get() noexcept {
    try {
        return ::pthread_getspecific(static_cast<pthread_key_t>(key()));
    } catch (...) {
        return nullptr; // no key could be made: set says why
    }
}

void ThreadSlot::set(void* value) {
    if (const int error = ::pthread_setspecific(static_cast<pthread_key_t>(key()), value); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_setspecific");
}

std::optional<std::size_t> available_parallelism() {
    // The set grows until it covers every CPU the kernel knows of.
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            if (count <= 0) return std::nullopt;
            return static_cast<std::size_t>(count);
        }
        int error = errno;
        CPU_FREE(set);
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

void set_current_thread_name(std::string_view name) noexcept {
    // Linux keeps 15 bytes and a terminating NUL; cut before a NUL of the
    // name and never inside a UTF-8 sequence.
    name = name.substr(0, name.find('\0'));
    std::size_t length = name.size();
    if (length > 15) {
        length = 15;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
    }
    char buf[16];
    name.copy(buf, length);
    buf[length] = '\0';
    ::pthread_setname_np(::pthread_self(), buf);
}

} // namespace platform
