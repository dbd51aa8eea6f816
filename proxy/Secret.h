// Buffers for what carries a credential (a password, the Basic token, a request holding either):
// memory they give back is zeroed first, also the old block of every reallocation, so no copy of
// a secret lingers in freed heap memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace tavrel {

// Zeroes n bytes in a way the compiler may not drop as a dead store.
inline void WipeBytes(void* p, std::size_t n)
{
    volatile auto* v = static_cast<volatile unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0;
}

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        WipeBytes(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A string whose heap blocks are wiped when given back. A short text lives inside the object
// (no heap block): SecretText's destructor wipes that too.
class SecretText : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
public:
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
    using Base::Base;
    SecretText(const SecretText&) = default;
    SecretText& operator=(const SecretText&) = default;
    ~SecretText() { Wipe(); }
    void Wipe()
    {
        WipeBytes(data(), capacity());
        clear();
    }
};

}  // namespace tavrel
