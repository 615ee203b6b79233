// The authority's certificate and envelope texts: not there yet.
#include "plugins/enrollment/envelope_text.h"

#include <string.h>

#include <new>

void WipeBytes(void* data, size_t n) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (n-- > 0) {
        *p++ = 0;
    }
}

KeyBytes::KeyBytes(KeyBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

KeyBytes& KeyBytes::operator=(KeyBytes&& other) noexcept {
    if (this != &other) {
        Clear();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

bool KeyBytes::Resize(size_t n) {
    Clear();
    if (n == 0) {
        return true;
    }
    data_ = new (std::nothrow) uint8_t[n]();
    if (data_ == nullptr) {
        return false;
    }
    size_ = n;
    return true;
}

bool KeyBytes::Assign(const uint8_t* data, size_t n) {
    if (!Resize(n)) {
        return false;
    }
    if (n > 0) {
        memcpy(data_, data, n);
    }
    return true;
}

void KeyBytes::Clear() {
    if (data_ != nullptr) {
        WipeBytes(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}
