// The storage of a thread's queue: a ring of entries in one growing block (a power of two), so that
// posting and taking from the front cost no allocation once the ring has grown to the queue's
// usual depth.
// Internal to platform/; the caller holds the queue's lock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace win::detail {

template <class T>
class MessageRing {
public:
    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }

    T& operator[](std::size_t i) { return m_slots[(m_head + i) & m_mask]; }
    const T& operator[](std::size_t i) const { return m_slots[(m_head + i) & m_mask]; }

    // A new entry at the back for the caller to fill in (it holds what the slot held last).
    T& emplace_back()
    {
        if (m_count == m_capacity)
            Grow();
        T& slot = m_slots[(m_head + m_count) & m_mask];
        ++m_count;
        return slot;
    }

    void push_back(const T& value) { emplace_back() = value; }

    // Removes entry i, keeping the order of the others.
    void erase(std::size_t i)
    {
        if (i == 0) {
            m_head = (m_head + 1) & m_mask;
            --m_count;
            return;
        }
        for (std::size_t j = i; j + 1 < m_count; ++j)
            (*this)[j] = std::move((*this)[j + 1]);
        --m_count;
    }

    // Removes every entry for which pred holds, keeping the order of the others.
    template <class Pred>
    void erase_if(Pred pred)
    {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < m_count; ++i) {
            if (pred((*this)[i]))
                continue;
            if (kept != i)
                (*this)[kept] = std::move((*this)[i]);
            ++kept;
        }
        m_count = kept;
    }

    void clear()
    {
        m_head = 0;
        m_count = 0;
    }

private:
    void Grow()
    {
        const std::size_t capacity = m_capacity == 0 ? 64 : m_capacity * 2;
        std::vector<T> grown(capacity);
        for (std::size_t i = 0; i < m_count; ++i)
            grown[i] = std::move((*this)[i]);
        m_slots = std::move(grown);
        m_capacity = capacity;
        m_mask = capacity - 1;
        m_head = 0;
    }

    std::vector<T> m_slots;
    std::size_t m_capacity = 0;
    std::size_t m_mask = 0;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

}  // namespace win::detail
