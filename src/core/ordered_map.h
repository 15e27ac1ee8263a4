// A small map that keeps insertion order: the configuration's sections and
// the effective connection profiles are ordered, and they are tiny.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel {

template <class T>
class OrderedMap {
public:
    using Entry = std::pair<std::string, T>;

    // Replaces an existing entry in its place, or appends a new one.
    void set(std::string key, T value) {
        for (auto& e : entries_) {
            if (e.first == key) {
                e.second = std::move(value);
                return;
            }
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }

    const T* find(std::string_view key) const {
        for (auto const& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }

    bool erase(std::string_view key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.erase(it);
                return true;
            }
        }
        return false;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool operator==(const OrderedMap&) const = default;

private:
    std::vector<Entry> entries_;
};

}  // namespace tovrel
