// A map from text keys to values whose lookups ignore the case of the key (ASCII).
//
// Entries keep the order in which their keys were first inserted; each remembers the key as it
// was last written. Used for HTTP header maps, where "content-type" and "Content-Type" are one
// header.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/format.hpp"

namespace quillet {

// ASCII lower-case form of a key.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

template <class V>
class CaseInsensitiveDict {
    struct Entry {
        std::string lower;
        std::pair<std::string, V> item;  // key as last written, value
    };
    using List = std::list<Entry>;

  public:
    using key_type = std::string;
    using mapped_type = V;
    using value_type = std::pair<std::string, V>;

    // Iterates over (key as last written, value) in first-insertion order.
    template <bool Const>
    class basic_iterator {
        using It =
            std::conditional_t<Const, typename List::const_iterator, typename List::iterator>;

      public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = std::pair<std::string, V>;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;

        basic_iterator() = default;
        explicit basic_iterator(It it) : it_(it) {}
        // A mutable iterator converts to a const one.
        template <bool C = Const, std::enable_if_t<C, int> = 0>
        basic_iterator(const basic_iterator<false>& o) : it_(o.base()) {}

        reference operator*() const { return it_->item; }
        pointer operator->() const { return &it_->item; }
        basic_iterator& operator++() {
            ++it_;
            return *this;
        }
        basic_iterator operator++(int) {
            auto t = *this;
            ++it_;
            return t;
        }
        basic_iterator& operator--() {
            --it_;
            return *this;
        }
        basic_iterator operator--(int) {
            auto t = *this;
            --it_;
            return t;
        }
        bool operator==(const basic_iterator& o) const { return it_ == o.it_; }
        It base() const { return it_; }

      private:
        It it_{};
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    CaseInsensitiveDict() = default;
    // From a list of pairs (later duplicates, in any case, replace earlier ones).
    CaseInsensitiveDict(std::initializer_list<std::pair<std::string, V>> items) {
        for (const auto& [k, v] : items) set(k, v);
    }
    // From any other map or range of (key, value) pairs, plus further named entries.
    template <class Range, class = decltype(std::begin(std::declval<const Range&>())),
              class = std::enable_if_t<!std::is_same_v<std::decay_t<Range>, CaseInsensitiveDict>>>
    explicit CaseInsensitiveDict(const Range& items,
                                 std::initializer_list<std::pair<std::string, V>> more = {}) {
        for (const auto& [k, v] : items) set(std::string(k), V(v));
        for (const auto& [k, v] : more) set(k, v);
    }

    CaseInsensitiveDict(const CaseInsensitiveDict& o) : entries_(o.entries_) { reindex(); }
    CaseInsensitiveDict(CaseInsensitiveDict&& o) noexcept
        : entries_(std::move(o.entries_)), index_(std::move(o.index_)) {}
    CaseInsensitiveDict& operator=(const CaseInsensitiveDict& o) {
        if (this != &o) {
            entries_ = o.entries_;
            reindex();
        }
        return *this;
    }
    CaseInsensitiveDict& operator=(CaseInsensitiveDict&& o) noexcept {
        entries_ = std::move(o.entries_);
        index_ = std::move(o.index_);
        return *this;
    }

    // Sets the value; the entry keeps its position and takes `key` as its written form.
    void set(const std::string& key, V value) {
        auto lower = ascii_lower(key);
        auto it = index_.find(lower);
        if (it != index_.end()) {
            it->second->item.first = key;
            it->second->item.second = std::move(value);
            return;
        }
        entries_.push_back(Entry{lower, {key, std::move(value)}});
        index_.emplace(std::move(lower), std::prev(entries_.end()));
    }
    // The value for `key`, inserted with a default value when missing (the key as written here
    // becomes the written form in either case, as an assignment through it would make it).
    V& operator[](const std::string& key) {
        auto lower = ascii_lower(key);
        auto it = index_.find(lower);
        if (it != index_.end()) {
            it->second->item.first = key;
            return it->second->item.second;
        }
        entries_.push_back(Entry{lower, {key, V{}}});
        index_.emplace(std::move(lower), std::prev(entries_.end()));
        return entries_.back().item.second;
    }
    // The value for `key`; std::out_of_range when missing.
    const V& at(std::string_view key) const {
        auto it = index_.find(ascii_lower(key));
        if (it == index_.end()) throw std::out_of_range("key not found: " + std::string(key));
        return it->second->item.second;
    }
    V& at(std::string_view key) {
        auto it = index_.find(ascii_lower(key));
        if (it == index_.end()) throw std::out_of_range("key not found: " + std::string(key));
        return it->second->item.second;
    }
    // The value for `key`, or `fallback` when missing.
    V get(std::string_view key, V fallback) const {
        auto it = index_.find(ascii_lower(key));
        return it == index_.end() ? std::move(fallback) : it->second->item.second;
    }
    const V* find(std::string_view key) const {
        auto it = index_.find(ascii_lower(key));
        return it == index_.end() ? nullptr : &it->second->item.second;
    }
    bool contains(std::string_view key) const { return index_.count(ascii_lower(key)) != 0; }
    // Removes `key`; std::out_of_range when missing.
    void erase(std::string_view key) {
        auto it = index_.find(ascii_lower(key));
        if (it == index_.end()) throw std::out_of_range("key not found: " + std::string(key));
        entries_.erase(it->second);
        index_.erase(it);
    }
    void clear() {
        entries_.clear();
        index_.clear();
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return iterator(entries_.begin()); }
    iterator end() { return iterator(entries_.end()); }
    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }

    // The keys as last written, in order.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& e : entries_) out.push_back(e.item.first);
        return out;
    }
    // (lower-case key, value) pairs, in order.
    std::vector<std::pair<std::string, V>> lower_items() const {
        std::vector<std::pair<std::string, V>> out;
        for (const auto& e : entries_) out.emplace_back(e.lower, e.item.second);
        return out;
    }

    // An independent map with the same entries.
    CaseInsensitiveDict copy() const { return *this; }

    // Equal when both hold the same lower-case keys with equal values (order does not matter).
    // `other` may be any map or range of (key, value) pairs.
    template <class Map>
    bool equals(const Map& other) const {
        CaseInsensitiveDict o;
        for (const auto& [k, v] : other) o.set(std::string(k), V(v));
        if (o.size() != size()) return false;
        for (const auto& e : entries_) {
            auto it = o.index_.find(e.lower);
            if (it == o.index_.end() || !(it->second->item.second == e.item.second)) return false;
        }
        return true;
    }
    bool operator==(const CaseInsensitiveDict& o) const { return equals(o); }
    template <class Map, class = decltype(std::begin(std::declval<const Map&>())),
              class = std::enable_if_t<!std::is_same_v<Map, CaseInsensitiveDict>>>
    bool operator==(const Map& o) const {
        return equals(o);
    }

    // Reads like a plain map of the written keys to their values: {'Key': 'value', 'N': 3}.
    std::string str() const {
        std::string out = "{";
        bool first = true;
        for (const auto& e : entries_) {
            if (!first) out += ", ";
            first = false;
            out += log::quote(e.item.first);
            out += ": ";
            out += repr(e.item.second);
        }
        return out + "}";
    }

  private:
    static std::string repr(const V& v) {
        if constexpr (std::is_convertible_v<const V&, std::string_view>) {
            return log::quote(std::string_view(v));
        } else if constexpr (std::is_same_v<V, bool>) {
            return v ? "True" : "False";
        } else if constexpr (std::is_arithmetic_v<V>) {
            return log::FmtArg(v).repr();
        } else {
            return v.str();
        }
    }
    void reindex() {
        index_.clear();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) index_.emplace(it->lower, it);
    }

    List entries_;
    std::unordered_map<std::string, typename List::iterator> index_;
};

}  // namespace quillet
