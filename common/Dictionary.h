#pragma once

#include "clsError.h"

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova {

// A string-keyed map that keeps insertion order. Keys compare exactly, letter
// case included. Reading the item of a missing key inserts it with the empty
// value; setting an existing key keeps its place. Find() is the lookup that
// never inserts.
template <typename V> class Dictionary {
public:
    using Entry = std::pair<const std::string, V>;
    using iterator = typename std::list<Entry>::iterator;
    using const_iterator = typename std::list<Entry>::const_iterator;

    static constexpr const char* kSource = "Dictionary";
    static constexpr const char* kDuplicateKey =
        "This key is already associated with an element of this collection";
    static constexpr const char* kNotFound = "Element not found";

    Dictionary() = default;
    Dictionary(const Dictionary& other) { *this = other; }
    Dictionary& operator=(const Dictionary& other) {
        if (this != &other) {
            RemoveAll();
            for (const auto& e : other.mEntries)
                Add(e.first, e.second);
        }
        return *this;
    }
    Dictionary(Dictionary&&) noexcept = default;
    Dictionary& operator=(Dictionary&&) noexcept = default;

    bool Exists(const std::string& key) const { return mIndex.find(key) != mIndex.end(); }

    void Add(const std::string& key, V value) {
        if (Exists(key)) throw clsError(kSource, kDuplicateKey);
        mEntries.emplace_back(key, std::move(value));
        mIndex.emplace(key, std::prev(mEntries.end()));
    }

    void Remove(const std::string& key) {
        auto it = mIndex.find(key);
        if (it == mIndex.end()) throw clsError(kSource, kNotFound);
        mEntries.erase(it->second);
        mIndex.erase(it);
    }

    void RemoveAll() {
        mIndex.clear();
        mEntries.clear();
    }

    // Read access that inserts a missing key with the empty value.
    V& Item(const std::string& key) {
        auto it = mIndex.find(key);
        if (it != mIndex.end()) return it->second->second;
        mEntries.emplace_back(key, V{});
        mIndex.emplace(key, std::prev(mEntries.end()));
        return mEntries.back().second;
    }

    // Set: a missing key is appended, an existing key keeps its place.
    void SetItem(const std::string& key, V value) { Item(key) = std::move(value); }

    // Lookup that never inserts; nullptr when the key is missing.
    V* Find(const std::string& key) {
        auto it = mIndex.find(key);
        return it == mIndex.end() ? nullptr : &it->second->second;
    }
    const V* Find(const std::string& key) const {
        auto it = mIndex.find(key);
        return it == mIndex.end() ? nullptr : &it->second->second;
    }

    std::size_t Count() const { return mEntries.size(); }

    std::vector<std::string> Keys() const {
        std::vector<std::string> keys;
        keys.reserve(mEntries.size());
        for (const auto& e : mEntries)
            keys.push_back(e.first);
        return keys;
    }

    std::vector<V> Items() const {
        std::vector<V> items;
        items.reserve(mEntries.size());
        for (const auto& e : mEntries)
            items.push_back(e.second);
        return items;
    }

    // The first entry in insertion order; the dictionary must not be empty.
    Entry& Front() { return mEntries.front(); }

    iterator begin() { return mEntries.begin(); }
    iterator end() { return mEntries.end(); }
    const_iterator begin() const { return mEntries.begin(); }
    const_iterator end() const { return mEntries.end(); }

private:
    std::list<Entry> mEntries;
    std::unordered_map<std::string, iterator> mIndex;
};

} // namespace kestrova
