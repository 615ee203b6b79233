/*
 * Joins names into one wide buffer, separated by ';', and records where each name ends so that
 * Name can slice them back out. The first refused Append marks the list cut, and every later
 * Append fails until Clear. The file also holds the serial copy rule and the mapping of a delete
 * walk's flags to result codes.
 */
#include "controls/keyaccess/name_list.h"

#include <string.h>

NameList::NameList(size_t capacity)
    : m_capacity(capacity == 0 || capacity > kJoinedNameListChars ? kJoinedNameListChars : capacity) {
    m_text[0] = 0;
}

bool NameList::Append(const wchar_t* name, size_t length) {
    if (m_cut) {
        return false;
    }
    const size_t separator = m_count > 0 ? 1 : 0;
    // The text, separator and terminator must fit: with capacity 10, 5 characters held and one
    // name already, 10-1-5-1 leaves 3, so a 4-character name is refused.
    if (name == nullptr || length == 0 || m_count >= kMaxListedNames ||
        length > m_capacity - 1 - m_length - separator || m_length + separator >= m_capacity) {
        m_cut = true;
        return false;
    }
    if (separator != 0) {
        m_text[m_length++] = L';';
    }
    memcpy(m_text + m_length, name, length * sizeof(wchar_t));
    m_length += length;
    m_text[m_length] = 0;
    m_ends[m_count++] = static_cast<uint16_t>(m_length);
    return true;
}

bool NameList::AppendAll(const NameList& other) {
    for (size_t i = 0; i < other.m_count; ++i) {
        size_t length = 0;
        const wchar_t* name = other.Name(i, &length);
        if (!Append(name, length)) {
            return false;
        }
    }
    return !m_cut;
}

void NameList::Clear() {
    m_length = 0;
    m_count = 0;
    m_cut = false;
    m_text[0] = 0;
}

const wchar_t* NameList::Name(size_t i, size_t* length) const {
    if (i >= m_count) {
        *length = 0;
        return nullptr;
    }
    // A stored end is exclusive, so the next name starts one past it, after the ';'.
    const size_t begin = i == 0 ? 0 : m_ends[i - 1] + 1u;
    *length = m_ends[i] - begin;
    return m_text + begin;
}

bool NameList::CopyTo(wchar_t* out, size_t capacity) const {
    if (out == nullptr || m_length + 1 > capacity) {
        return false;
    }
    memcpy(out, m_text, (m_length + 1) * sizeof(wchar_t));
    return true;
}

int CopySerialText(const char* serial, char* out, int len) {
    if (out == nullptr || len <= 0) {
        return 7;
    }
    const size_t n = serial != nullptr ? strlen(serial) : 0;
    // The terminator counts, so serial "AB" needs len 3.
    if (n + 1 > static_cast<size_t>(len)) {
        return 14;
    }
    memcpy(out, serial != nullptr ? serial : "", n + 1);
    return 0;
}

int DeleteWalkResult(bool no_token, bool no_certificate, bool no_match, uint32_t last) {
    if (no_token) {
        return 3;
    }
    if (no_certificate) {
        return 4;
    }
    if (no_match) {
        return 5;
    }
    // A last result of 0 or 2 passes through; any other value becomes 1.
    return last == 0 || last == 2 ? static_cast<int>(last) : 1;
}
