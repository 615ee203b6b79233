// The certificate control's pure rules, apart from Windows so that they
// also build natively (sanitizers):
//   - name lists: ";"-joined certificate names in a fixed buffer. Callers
//     hand the operations buffers of a fixed size they are not told of, so
//     every list is bounded: names go in whole, in order, and the first
//     name that does not fit is left out together with everything after it
//     (the list is "cut");
//   - the serial copy rule of the three serial sources;
//   - the result of the II delete walk.
#ifndef CONTROLS_KEYACCESS_NAME_LIST_H
#define CONTROLS_KEYACCESS_NAME_LIST_H

#include <stddef.h>
#include <stdint.h>

// The per-provider list of a name request, and the joined list the
// callers' buffers hold, in wide characters with the terminator.
enum : size_t { kProviderNameListChars = 512, kJoinedNameListChars = 1280 };
// The most names a list can hold (each name takes at least one character
// and a separator).
enum : size_t { kMaxListedNames = kJoinedNameListChars / 2 };

// A ";"-joined list of at most Capacity - 1 characters and its terminator,
// with where each name ends, so that lists can be joined name by name.
class NameList {
public:
    explicit NameList(size_t capacity = kJoinedNameListChars);

    // Appends name (length characters, no terminator needed) after a ";"
    // when the list is not empty. False, with the list unchanged and cut
    // set, when it would not fit or the list was cut before: nothing is
    // appended after a cut. An empty name is refused the same way (it
    // would make an empty field).
    bool Append(const wchar_t* name, size_t length);
    // Appends the names of other in order, as Append does; false when the
    // list was or became cut (the names that fitted stay).
    bool AppendAll(const NameList& other);
    // Empties the list (capacity kept).
    void Clear();

    const wchar_t* Text() const { return m_text; }  // always terminated
    size_t Length() const { return m_length; }      // characters without the terminator
    size_t Count() const { return m_count; }
    bool Cut() const { return m_cut; }
    size_t Capacity() const { return m_capacity; }
    // Name i (0-based) as a pointer into Text() and its length.
    const wchar_t* Name(size_t i, size_t* length) const;

    // Copies the text with its terminator into out, which holds capacity
    // characters; false (nothing written) when it does not fit.
    bool CopyTo(wchar_t* out, size_t capacity) const;

private:
    size_t m_capacity;
    size_t m_length = 0;
    size_t m_count = 0;
    bool m_cut = false;
    wchar_t m_text[kJoinedNameListChars];
    uint16_t m_ends[kMaxListedNames];
};

// The serial copy rule: serial with its terminator into out of len bytes.
// 7 for a null out or len <= 0; 14 (nothing written) when it does not fit;
// else 0.
int CopySerialText(const char* serial, char* out, int len);

// The II delete walk's result from its three flags and the result of its
// last slot-table call: 3 no token, else 4 no certificate, else 5 no match,
// else that result when it is 0 or 2, any other value 1.
int DeleteWalkResult(bool no_token, bool no_certificate, bool no_match, uint32_t last);

#endif
