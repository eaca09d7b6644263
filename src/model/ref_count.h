// Intrusive reference count shared by every counted record, and the smart
// pointer over it.
//
// A record starts with count 1: its creator holds the first reference. A copy
// of a counted record copies the count with the other fields, so a copy kept
// by value is never deleted by a release as long as every holder releases
// only what it took.
#pragma once

#include <cstdint>
#include <utility>

class RefCount {
public:
    RefCount() : count_(1) {}
    RefCount(const RefCount& other) : count_(other.count_) {}
    RefCount& operator=(const RefCount& other) {
        count_ = other.count_;
        return *this;
    }
    virtual ~RefCount() = default;

    void add_ref() { ++count_; }

    // Deletes the record when the count was 1 before the decrement.
    void release() {
        if (count_-- == 1) delete this;
    }

    std::uint32_t count_;
};

// Takes a reference when built from a raw pointer or copied from another
// RefPtr, and releases it when destroyed. `adopt` wraps the creator's own
// first reference without taking another one.
template <typename T>
class RefPtr {
public:
    RefPtr() = default;
    explicit RefPtr(T* p) : p_(p) {
        if (p_) p_->add_ref();
    }
    RefPtr(const RefPtr& other) : p_(other.p_) {
        if (p_) p_->add_ref();
    }
    RefPtr(RefPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~RefPtr() {
        if (p_) p_->release();
    }
    RefPtr& operator=(const RefPtr& other) {
        // Take the new reference before releasing the old one: safe when
        // both name the same record.
        if (other.p_) other.p_->add_ref();
        T* old = std::exchange(p_, other.p_);
        if (old) old->release();
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            if (old) old->release();
        }
        return *this;
    }

    static RefPtr adopt(T* p) {
        RefPtr r;
        r.p_ = p;
        return r;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->release();
    }
    bool operator==(const RefPtr& other) const { return p_ == other.p_; }

private:
    T* p_ = nullptr;
};
