#pragma once
// Singly linked lists of segments and fragments: each item owns the next one,
// the list owns the first, items are appended at the end.

#include <memory>

namespace Export {

template <class T>
class List;

template <class T>
class ListItem {
public:
    T* Next() const { return next_.get(); }

private:
    friend class List<T>;
    std::unique_ptr<T> next_;
};

template <class T>
class List {
public:
    List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    // Unlinks item by item so that a long list does not recurse on destruction.
    ~List() {
        while (first_) first_ = std::move(first_->next_);
    }

    T& Append(std::unique_ptr<T> item) {
        T* added = item.get();
        if (last_) last_->next_ = std::move(item);
        else first_ = std::move(item);
        last_ = added;
        ++count_;
        return *added;
    }

    T* First() const { return first_.get(); }
    int Count() const { return count_; }

private:
    std::unique_ptr<T> first_;
    T* last_ = nullptr;
    int count_ = 0;
};

} // namespace Export
